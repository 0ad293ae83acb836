// The admin page in a real browser against a real junction: what the page
// shows, what it sends, and what reaches config.json.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  PASSWORD, freePort, httpGet, httpPost, openBrowser, sleep, startBackends, startJunction, unavailableReason, waitUntil,
} from './fixtures.mjs';

const skipReason = await unavailableReason();
if (skipReason) console.log(`# SKIP browser tests: ${skipReason}`);
const pageTest = (name, fn) => test(name, { skip: skipReason ?? false, timeout: 60000 }, fn);

const GREEN = 'rgb(63, 185, 80)';
const RED = 'rgb(248, 81, 73)';
const GREY = 'rgb(110, 118, 129)';

// One junction listening on 127.0.0.1 with the config that `makeConfig`
// builds from its address and the fake backends' URLs, and a browser on the
// page with the password prompts answered from `answers`.
async function openAdmin(t, makeConfig, { backends = [], answers = [PASSWORD], viewport, ports = 1 } = {}) {
  const fakes = await startBackends(...backends);
  t.after(() => fakes.close());
  const listen = [];
  for (let i = 0; i < ports; i++) listen.push(`127.0.0.1:${await freePort()}`);
  const refused = `http://127.0.0.1:${await freePort()}`;
  const config = makeConfig({ listen: listen[0], listens: listen, url: fakes.url, refused });
  const junction = await startJunction(config, Number(listen[0].split(':')[1]));
  t.after(() => junction.stop());
  const browser = await openBrowser({ viewport });
  t.after(() => browser.close());

  browser.answer(...answers);
  const page = browser.page;
  // Loading ends with a configuration read, or with the prompt cancelled.
  const configRead = page.waitForResponse((r) => new URL(r.url()).pathname === '/ruv/config' && r.status() !== 401);
  const cancelled = page.waitForFunction(() => document.querySelector('#toast.error'));
  await page.goto(`${junction.base}/ruv`);
  await Promise.race([configRead, cancelled]);
  configRead.catch(() => {});
  cancelled.catch(() => {});
  return { junction, browser, page, listen: listen[0], listens: listen, url: fakes.url, refused };
}

async function listenerCount(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('.listener').length === n, count);
}

async function expectToast(page, kind, text) {
  await page.waitForFunction(([k, s]) => {
    const toast = document.querySelector('#toast.shown');
    return toast && toast.classList.contains(k) && toast.textContent.includes(s);
  }, [kind, text]);
}

// Clicks save and waits for the server's answer; returns the JSON body sent.
async function saveAndAnswer(admin, expectedStatus = 200) {
  const answered = admin.page.waitForResponse((r) => r.request().method() === 'POST');
  await admin.page.click('#save');
  const response = await answered;
  assert.equal(response.status(), expectedStatus, await response.text());
  return response.request().postDataJSON();
}

async function expand(page, listenerIndex) {
  await page.locator('.listener .tag').nth(listenerIndex).click();
}

async function jsonView(page) {
  await page.click('#tab-json');
  return JSON.parse(await page.inputValue('#json-text'));
}

pageTest('the page is served from memory byte for byte, as HTML, on any method', async (t) => {
  const port = await freePort();
  const junction = await startJunction({
    cooldown_seconds: 30, listeners: [{ listen: `127.0.0.1:${port}`, backends: [{ url: 'http://127.0.0.1:9', weight: 1 }] }],
  }, port);
  t.after(() => junction.stop());
  const source = fs.readFileSync(path.join(import.meta.dirname, '../../src/admin/page.html'), 'utf8');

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
  const admin = await openAdmin(t, ({ listen, url }) => ({
    cooldown_seconds: 30, listeners: [{ listen, backends: [{ url: url('alpha'), weight: 1 }] }],
  }), { backends: ['alpha'], answers: [null] });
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
  const admin = await openAdmin(t, ({ listen, url }) => ({
    cooldown_seconds: 30, listeners: [{ listen, backends: [{ url: url('alpha'), weight: 1 }] }],
  }), { backends: ['alpha'], answers: ['wrong', null] });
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

// A listener with every kind of pool, values holding markup, a backend that
// refuses connections and a disabled one.
function everyKindOfPool({ listen, url, refused }) {
  return {
    cooldown_seconds: 300,
    listeners: [{
      listen,
      backends: [{ url: refused, weight: 1 }, { url: url('alpha'), weight: 1 }, { url: url('beta'), weight: 1, disabled: true }],
      routes: [{ prefix: '/<i>p', backends: [{ url: url('alpha'), weight: 1, headers: { Authorization: 'Bearer t' } }] }],
      cookie_routes: [
        { cookie: 'role', value: '<b>dev</b>&co', backends: [{ url: url('alpha'), weight: 1 }] },
        { cookie: 'any', value: '', backends: [{ url: url('alpha'), weight: 3 }] },
      ],
      body_routes: [{ field: 'a.b', value: '', backends: [{ url: url('alpha'), weight: 1 }] }],
    }],
  };
}

// Rotation over the default pool's two live slots: one of two requests tries
// the refused backend first, which puts it into cooldown and fails over to
// alpha. The status panel is then refreshed to show it.
async function tripRefusedBackend(admin) {
  for (let i = 0; i < 2; i++) assert.equal((await httpGet(`${admin.junction.base}/`)).body, 'alpha');
  await admin.page.click('#refresh-status');
  await admin.page.waitForSelector('.node.cooldown');
}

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
    stateColour: getComputedStyle(card.querySelectorAll('.tag')[1]).color,
    opacity: getComputedStyle(card).opacity,
  })));
  assert.equal(nodes.length, 3);
  assert.equal(nodes[0].url, refused);
  assert.equal(nodes[0].tags[0], 'weight 1');
  assert.match(nodes[0].tags[1], /^冷却至 \d\d:\d\d:\d\d$/);
  assert.deepEqual([nodes[0].edge, nodes[0].stateColour], [RED, RED]);
  assert.deepEqual({ ...nodes[1], url: undefined }, {
    url: undefined, tags: ['weight 1', '健康'], edge: GREEN, stateColour: GREEN, opacity: '1' });
  assert.equal(nodes[1].url, url('alpha'));
  assert.deepEqual({ ...nodes[2], url: undefined }, {
    url: undefined, tags: ['weight 0', '已禁用'], edge: GREY, stateColour: GREY, opacity: '0.5' });

  assert.match(await page.textContent('#refreshed'), /^上次刷新: \d\d:\d\d:\d\d$/);
});

pageTest('the layout puts the status panel beside the form when wide and below it when narrow', async (t) => {
  const admin = await openAdmin(t, everyKindOfPool, { backends: ['alpha', 'beta'] });
  const { page, browser, junction } = admin;
  const artifacts = process.env.JUNCTION_BROWSER_ARTIFACTS ?? path.join(import.meta.dirname, 'artifacts');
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
