// The admin page in a real browser against a real junction: what the page
// shows, what it sends, and what reaches config.json.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { freePort, httpGet, httpPost, sleep, startJunction, waitUntil } from './fixtures.mjs';
import {
  GREEN, GREY, RED, TEXT, everyKindOfPool, expand, expectToast, here, jsonView, listenerCount, oneBackend, openAdmin,
  pageTest, saveAndAnswer, tripRefusedBackend,
} from './page_steps.mjs';

pageTest('the page is served from memory byte for byte, as HTML, on any method', async (t) => {
  const port = await freePort();
  const junction = await startJunction({
    cooldown_seconds: 30, listeners: [{ listen: `127.0.0.1:${port}`, backends: [{ url: 'http://127.0.0.1:9', weight: 1 }] }],
  }, port);
  t.after(() => junction.stop());
  const source = fs.readFileSync(path.join(here, '../../src/admin/page.html'), 'utf8');

  const served = await httpGet(`${junction.base}/ruv`);
  assert.equal(served.status, 200);
  assert.equal(served.headers['content-type'], 'text/html; charset=utf-8');
  assert.ok(served.body === source, 'the served page differs from page.html');
  assert.equal((await httpPost(`${junction.base}/ruv`, '')).body, source);
});

pageTest('a file in the older single-listener form is edited as one listener and saved in listener form', async (t) => {
  const admin = await openAdmin(t, ({ listen, url }) => ({
    cooldown_seconds: 7, listen, backends: [{ url: url('alpha'), weight: 2 }],
  }), { backends: ['alpha', 'beta'] });
  const { page, listen, url } = admin;

  await listenerCount(page, 1);
  assert.equal(await page.inputValue('.listen-input'), listen);
  await expand(page, 0);
  assert.equal(await page.inputValue('.backend .url'), url('alpha'));
  assert.equal(await page.inputValue('.backend .weight'), '2');
  await page.fill('.backend .url', url('beta'));

  const sent = await saveAndAnswer(admin);
  assert.deepEqual(sent, {
    cooldown_seconds: 7,
    listeners: [{ listen, backends: [{ url: url('beta'), weight: 2 }], routes: [], cookie_routes: [], body_routes: [] }],
  });
  await expectToast(page, 'success', '已应用');
  assert.equal(admin.browser.prompts.length, 1, 'the password typed on load is reused for the save');

  const stored = admin.junction.readConfig();
  assert.equal(stored.listen, undefined);
  assert.equal(stored.listeners[0].backends[0].url, url('beta'));
  assert.equal((await httpGet(`${admin.junction.base}/anything`)).body, 'beta');

  // The save is followed by a status refresh well before the 10 s period.
  await page.waitForFunction((u) => document.querySelector('#status-list').textContent.includes(u), url('beta'),
    { timeout: 3000 });
});

pageTest('weight 0 is shown and sent as 1 from the form, but sent as 0 from the unchanged JSON view', async (t) => {
  const admin = await openAdmin(t, ({ listen, url }) => ({
    cooldown_seconds: 30, listeners: [{ listen, backends: [{ url: url('alpha'), weight: 0 }] }],
  }), { backends: ['alpha'] });
  const { page } = admin;
  const storedWeight = () => admin.junction.readConfig().listeners[0].backends[0].weight;

  await listenerCount(page, 1);
  await expand(page, 0);
  assert.equal(await page.inputValue('.backend .weight'), '1');

  // Reloading while the JSON view is shown puts the file's text there as it is.
  await page.click('#tab-json');
  await page.click('#reload');
  await page.waitForFunction(() => document.querySelector('#json-text').value.includes('"weight": 0'));
  assert.equal((await saveAndAnswer(admin)).listeners[0].backends[0].weight, 0);
  assert.equal(storedWeight(), 0);

  await page.click('#tab-form');
  await expand(page, 0);
  assert.equal(await page.inputValue('.backend .weight'), '1');
  assert.equal((await saveAndAnswer(admin)).listeners[0].backends[0].weight, 1);
  assert.equal(storedWeight(), 1);
  assert.equal(admin.browser.prompts.length, 1);
});

pageTest('a JSON syntax error shows a toast, keeps the JSON view and neither prompts nor sends', async (t) => {
  const admin = await openAdmin(t, oneBackend, { backends: ['alpha'], answers: [null] });
  const { page, browser } = admin;

  // The load prompt was cancelled, so no password is held and a save would ask.
  await expectToast(page, 'error', '加载失败');
  assert.equal(browser.prompts.length, 1);

  await page.click('#tab-json');
  await page.fill('#json-text', '{"cooldown_seconds": 30,');
  await page.click('#save');
  await expectToast(page, 'error', 'JSON 格式错误');

  await page.click('#tab-form');
  await expectToast(page, 'error', 'JSON 格式错误');
  assert.equal(await page.isVisible('#json-text'), true);
  assert.equal(await page.isVisible('#form-view'), false);

  assert.equal(browser.prompts.length, 1);
  assert.equal(browser.posts().length, 0);
});

pageTest('a wrong password shows "invalid password"; cancelling the prompt sends nothing', async (t) => {
  const admin = await openAdmin(t, oneBackend, { backends: ['alpha'], answers: ['wrong', null] });
  const { page, browser, junction } = admin;
  const original = junction.readConfigText();

  // Load: the wrong password is refused and the page asks again.
  await expectToast(page, 'error', '加载失败');
  assert.equal(browser.prompts.length, 2);
  assert.equal(await page.locator('.listener').count(), 0);

  browser.answer('also-wrong');
  await saveAndAnswer(admin, 401);
  await expectToast(page, 'error', 'invalid password');
  assert.equal(browser.posts()[0].headers()['x-admin-password'], 'also-wrong');

  // The refused password is forgotten, so this save asks again; cancelled.
  await page.click('#save');
  await waitUntil(() => browser.prompts.length === 4, 'the save to ask for the password');
  await page.evaluate(() => 0);
  await sleep(200);
  assert.equal(browser.posts().length, 1);
  assert.equal(junction.readConfigText(), original);
});

pageTest('a listener added after two gets port 18003 and headers are added as X-Custom-2, X-Custom-3', async (t) => {
  const admin = await openAdmin(t, ({ listens, url }) => ({
    cooldown_seconds: 30,
    listeners: [
      { listen: listens[0], backends: [{ url: url('alpha'), weight: 1, headers: { Authorization: 'Bearer t' } }] },
      { listen: listens[1], backends: [{ url: url('beta'), weight: 1 }] },
    ],
  }), { backends: ['alpha', 'beta'], ports: 2 });
  const { page, url } = admin;

  await listenerCount(page, 2);
  await page.click('#add-listener');
  await listenerCount(page, 3);
  assert.equal(await page.locator('.listen-input').nth(2).inputValue(), ':18003');

  await expand(page, 0);
  await page.click('.headers-toggle');
  await page.click('.add-header');
  await page.click('.add-header');
  const names = await page.locator('.header-row .name').evaluateAll((inputs) => inputs.map((i) => i.value));
  assert.deepEqual(names, ['Authorization', 'X-Custom-2', 'X-Custom-3']);
  assert.equal(await page.textContent('.headers-toggle'), 'Headers (3)');
  await page.locator('.header-row .value').nth(2).fill('three');

  // A backend without Authorization gets that header first.
  await expand(page, 1);
  await page.locator('.headers-toggle').nth(1).click();
  await page.locator('.add-header').nth(1).click();
  assert.equal(await page.locator('.headers-toggle').nth(1).textContent(), 'Headers (1)');

  const sent = await saveAndAnswer(admin);
  const headers = sent.listeners[0].backends[0].headers;
  assert.deepEqual(Object.entries(headers), [['Authorization', 'Bearer t'], ['X-Custom-2', ''], ['X-Custom-3', 'three']]);
  assert.deepEqual(sent.listeners[1].backends[0], { url: url('beta'), weight: 1, headers: { Authorization: 'Bearer sk-xxxx' } });
  assert.deepEqual(sent.listeners[2], {
    listen: ':18003',
    backends: [{ url: 'http://127.0.0.1:8080', weight: 1, headers: { Authorization: 'Bearer sk-xxxx' } }],
    routes: [], cookie_routes: [], body_routes: [],
  });

  const stored = admin.junction.readConfig();
  assert.equal(stored.listeners[2].listen, ':18003');
  assert.deepEqual(stored.listeners[0].backends[0].headers, headers);
});

pageTest('the cooldown field and the proxy switch reach the JSON view', async (t) => {
  const admin = await openAdmin(t, ({ listen, url }) => ({
    cooldown_seconds: 12, listeners: [{ listen, backends: [{ url: url('alpha'), weight: 1 }] }],
  }), { backends: ['alpha'] });
  const { page } = admin;
  await listenerCount(page, 1);

  // Entries that are not a positive number keep the previous value.
  for (const [typed, expected] of [['0', 12], ['-5', 12], ['', 12], ['45', 45]]) {
    await page.fill('#cooldown', typed);
    assert.equal((await jsonView(page)).cooldown_seconds, expected, `cooldown field "${typed}"`);
    await page.click('#tab-form');
  }

  await page.click('#proxy-card .card-head strong');
  assert.equal(await page.isDisabled('input[name=https_proxy]'), true);
  await page.click('#proxy-card .switch');
  assert.equal(await page.textContent('#proxy-card .tag'), '已启用');
  assert.equal(await page.inputValue('input[name=https_proxy]'), 'http://10.0.0.1:7280');
  assert.equal(await page.isDisabled('input[name=https_proxy]'), false);
  assert.deepEqual((await jsonView(page)).proxy, { https_proxy: 'http://10.0.0.1:7280', http_proxy: '', no_proxy: '' });

  await page.click('#tab-form');
  await page.click('#proxy-card .switch');
  assert.equal(await page.textContent('#proxy-card .tag'), '未启用');
  assert.equal('proxy' in await jsonView(page), false);
  assert.equal(admin.browser.posts().length, 0);
});


pageTest('the status panel draws every pool with its values as text and a refused backend in cooldown', async (t) => {
  const admin = await openAdmin(t, everyKindOfPool, { backends: ['alpha', 'beta'] });
  const { page, listen, url, refused } = admin;

  await tripRefusedBackend(admin);

  const heads = await page.locator('.pool-head').allTextContents();
  assert.deepEqual(heads, [
    `${listen} cookie role=<b>dev</b>&co`,
    `${listen} cookie any=*`,
    `${listen} body a.b=*`,
    `${listen} default`,
    `${listen} /<i>p/* (前缀已剥离)`,
  ]);
  assert.equal(await page.locator('#status-list b, #status-list i').count(), 0, 'values are never markup');

  const nodes = await page.locator('.pool').nth(3).locator('.node').evaluateAll((cards) => cards.map((card) => ({
    url: card.querySelector('.node-url').textContent,
    tags: [...card.querySelectorAll('.tag')].map((tag) => tag.textContent),
    edge: getComputedStyle(card).borderLeftColor,
    stateColour: getComputedStyle([...card.querySelectorAll('.tag')].pop()).color,
    textColour: getComputedStyle(card).color,
  })));
  assert.equal(nodes.length, 3);
  assert.equal(nodes[0].url, refused);
  assert.equal(nodes[0].tags[0], 'weight 1');
  assert.match(nodes[0].tags[1], /^冷却至 \d\d:\d\d:\d\d$/);
  assert.deepEqual([nodes[0].edge, nodes[0].stateColour], [RED, RED]);
  assert.deepEqual({ ...nodes[1], url: undefined }, {
    url: undefined, tags: ['weight 1', '健康'], edge: GREEN, stateColour: GREEN, textColour: TEXT });
  assert.equal(nodes[1].url, url('alpha'));
  // A disabled backend says so in place of its weight (0 slots), dimmed.
  assert.deepEqual({ ...nodes[2], url: undefined }, {
    url: undefined, tags: ['已禁用'], edge: GREY, stateColour: GREY, textColour: GREY });

  assert.match(await page.textContent('#refreshed'), /^上次刷新: \d\d:\d\d:\d\d$/);
});

pageTest('the layout puts the status panel beside the form when wide and below it when narrow', async (t) => {
  const admin = await openAdmin(t, everyKindOfPool, { backends: ['alpha', 'beta'] });
  const { page, browser, junction } = admin;
  const artifacts = process.env.JUNCTION_BROWSER_ARTIFACTS ?? path.join(here, 'artifacts');
  fs.mkdirSync(artifacts, { recursive: true });

  assert.equal(await page.title(), 'Proxy Admin');
  assert.equal(await page.textContent('h1'), 'Proxy Admin');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');

  await listenerCount(page, 1);
  await expand(page, 0);
  await page.locator('.headers-toggle').nth(3).click();
  await tripRefusedBackend(admin);
  const boxes = async () => ({
    form: await page.locator('#config-panel').boundingBox(),
    status: await page.locator('#status-panel').boundingBox(),
  });

  const wide = await boxes();
  assert.equal(wide.status.width, 360);
  assert.equal(wide.status.x - (wide.form.x + wide.form.width), 20);
  assert.equal(wide.status.x + wide.status.width - wide.form.x, 1200);
  await page.screenshot({ path: path.join(artifacts, 'admin-1280x800.png'), fullPage: true });

  await page.setViewportSize({ width: 600, height: 900 });
  const narrow = await boxes();
  assert.ok(narrow.status.y >= narrow.form.y + narrow.form.height, 'the status panel is below the form');
  assert.equal(narrow.status.width, narrow.form.width);
  await page.screenshot({ path: path.join(artifacts, 'admin-600x900.png'), fullPage: true });

  const fontFamily = await page.evaluate(() => getComputedStyle(document.querySelector('input')).fontFamily);
  assert.match(fontFamily, /monospace$/);
  const elsewhere = browser.requests.filter((r) => !r.url().startsWith(`${junction.base}/ruv`));
  assert.deepEqual(elsewhere.map((r) => r.url()), [], 'the page loads nothing from elsewhere');
});

// `config` as junction writes config.json, for a config whose members are
// already in the file's order: JSON.stringify's layout with <, > and & escaped.
function writtenForm(config) {
  return JSON.stringify(config, null, 2).replace(/[<>&]/g, (c) => `\\u00${c.charCodeAt(0).toString(16)}`);
}

const POOL_MEMBERS = /"(balance|retry_statuses|response_timeout_seconds|queue_seconds|max_in_flight)"/;

pageTest('a file without the pool policy members is saved from the form and the JSON view byte for byte', async (t) => {
  const admin = await openAdmin(t, (place) => writtenForm({
    cooldown_seconds: 300, proxy: {}, listeners: everyKindOfPool(place).listeners,
  }), { backends: ['alpha', 'beta'] });
  const { page, junction } = admin;
  const original = junction.readConfigText();
  assert.match(original, /\\u003cb\\u003edev/, 'the fixture is in the written form');
  await listenerCount(page, 1);

  const fromForm = await saveAndAnswer(admin);
  assert.doesNotMatch(JSON.stringify(fromForm), POOL_MEMBERS);
  assert.equal(junction.readConfigText(), original);

  await page.click('#tab-json');
  await saveAndAnswer(admin);
  assert.equal(junction.readConfigText(), original);
});

pageTest('the pool policy and the in-flight caps are edited in the form, kept by the JSON view and saved', async (t) => {
  const admin = await openAdmin(t, ({ listen, url }) => ({
    cooldown_seconds: 30,
    listeners: [{
      listen,
      backends: [{ url: url('alpha'), weight: 1, max_in_flight: 3, later_member: 7 }],
      routes: [{ prefix: '/v1', backends: [{ url: url('beta'), weight: 1 }], later_member: 'r' }],
      balance: 'rotation',
      later_member: { nested: [1] },
    }],
    later_member: true,
  }), { backends: ['alpha', 'beta'] });
  const { page, url } = admin;
  const field = (name) => page.locator(`[data-key="listeners/0/${name}"]`);
  await listenerCount(page, 1);
  await expand(page, 0);

  // As loaded: "rotation" is the default choice; an unset cap is an empty field.
  assert.equal(await field('balance').inputValue(), '');
  assert.deepEqual(await field('balance').locator('option').allTextContents(),
    ['rotation：按权重轮流（默认）', 'least_requests：在途请求最少的后端优先']);
  assert.equal(await field('backends/0/max_in_flight').inputValue(), '3');
  assert.equal(await field('routes/0/backends/0/max_in_flight').inputValue(), '');
  assert.equal(await field('retry_statuses').inputValue(), '');

  await field('balance').selectOption('least_requests');
  await field('retry_statuses').fill('429, 503,');
  await field('response_timeout_seconds').fill('30');
  await field('queue_seconds').fill('5');
  await field('backends/0/max_in_flight').fill('');
  await field('routes/0/backends/0/max_in_flight').fill('2');

  const edited = {
    listen: admin.listen,
    backends: [{ url: url('alpha'), weight: 1, later_member: 7 }],
    routes: [{ prefix: '/v1', backends: [{ url: url('beta'), weight: 1, max_in_flight: 2 }], later_member: 'r' }],
    cookie_routes: [],
    body_routes: [],
    balance: 'least_requests',
    retry_statuses: [429, 503],
    response_timeout_seconds: 30,
    queue_seconds: 5,
    later_member: { nested: [1] },
  };
  const shown = await jsonView(page);
  assert.deepEqual(shown.listeners, [edited]);
  assert.equal(shown.later_member, true, 'a member the page does not show is kept');

  // Back in the form, every value is read again from the JSON view.
  await page.click('#tab-form');
  await expand(page, 0);
  assert.equal(await field('balance').inputValue(), 'least_requests');
  assert.equal(await field('retry_statuses').inputValue(), '429, 503');
  assert.equal(await field('response_timeout_seconds').inputValue(), '30');
  assert.equal(await field('queue_seconds').inputValue(), '5');
  assert.equal(await field('routes/0/backends/0/max_in_flight').inputValue(), '2');

  const sent = await saveAndAnswer(admin);
  assert.deepEqual(sent.listeners, [edited]);
  assert.equal(sent.later_member, true);
  const stored = admin.junction.readConfig().listeners[0];
  assert.deepEqual(Object.keys(stored),
    ['listen', 'backends', 'routes', 'balance', 'retry_statuses', 'response_timeout_seconds', 'queue_seconds']);
  assert.deepEqual(stored.retry_statuses, [429, 503]);
  assert.equal(stored.routes[0].backends[0].max_in_flight, 2);
  assert.equal('max_in_flight' in stored.backends[0], false, 'an emptied cap is left out');

  // Choosing the default again leaves the member out.
  await field('balance').selectOption('');
  await field('queue_seconds').fill('');
  const reset = await saveAndAnswer(admin);
  assert.equal('balance' in reset.listeners[0], false);
  assert.equal('queue_seconds' in reset.listeners[0], false);
});
