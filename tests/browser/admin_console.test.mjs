// The admin page as an operator uses it: save and status in view at two
// window sizes, the keyboard alone, an automated accessibility check, the
// password dialog, refusals explained, and texts that read well.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

import { LEAVE_OPEN, PASSWORD, httpGet } from './fixtures.mjs';
import {
  everyKindOfPool, expand, expectToast, here, jsonView, listenerCount, oneBackend, openAdmin, pageTest, saveAndAnswer,
  tripRefusedBackend,
} from './page_steps.mjs';

const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 600, height: 900 };
const artifacts = process.env.JUNCTION_BROWSER_ARTIFACTS ?? path.join(here, 'artifacts');
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// everyKindOfPool with enough path routes that neither the form nor the
// status column fits in the window.
function tallConfig(place) {
  const config = everyKindOfPool(place);
  const backend = { url: place.url('alpha'), weight: 1 };
  for (let i = 0; i < 7; i++) config.listeners[0].routes.push({ prefix: `/r${i}`, backends: [backend, backend] });
  return config;
}

async function inViewport(page, selector) {
  return page.locator(selector).evaluate((node) => {
    const box = node.getBoundingClientRect();
    return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
  });
}

async function scrollToBottom(page) {
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  return page.evaluate(() => window.scrollY);
}

pageTest('save, its result and the status stay in view while the form scrolls, wide and narrow', async (t) => {
  const admin = await openAdmin(t, tallConfig, { backends: ['alpha', 'beta'] });
  const { page } = admin;
  fs.mkdirSync(artifacts, { recursive: true });
  await listenerCount(page, 1);
  await expand(page, 0);
  await tripRefusedBackend(admin);

  for (const viewport of [WIDE, NARROW]) {
    const size = `${viewport.width}x${viewport.height}`;
    await page.setViewportSize(viewport);
    const scrolled = await scrollToBottom(page);
    assert.ok(scrolled > 0, `${size}: the form is taller than the window`);
    for (const control of ['#save', '#reload', '#tab-form', '#tab-json']) {
      assert.ok(await inViewport(page, control), `${size}: ${control} in view at the bottom of the form`);
    }

    await saveAndAnswer(admin);
    await expectToast(page, 'success', '已应用');
    assert.equal(await page.evaluate(() => window.scrollY), scrolled, `${size}: saving does not scroll`);
    assert.ok(await inViewport(page, '#toast'), `${size}: the toast in view`);
    await page.screenshot({ path: path.join(artifacts, `admin-${size}-scrolled.png`) });
  }

  // Wide: the status column stays beside the form and scrolls within itself.
  await page.setViewportSize(WIDE);
  await scrollToBottom(page);
  assert.ok(await inViewport(page, '#status-panel'), 'the whole status column in view');
  const barBottom = (await page.locator('#actionbar').boundingBox()).y + (await page.locator('#actionbar').boundingBox()).height;
  assert.ok((await page.locator('#status-panel').boundingBox()).y >= barBottom, 'the status column is not under the bar');
  const column = await page.locator('#status-panel').evaluate((panel) => {
    const before = panel.scrollHeight > panel.clientHeight;
    panel.scrollTop = panel.scrollHeight;
    return { scrolls: before, scrolledTo: panel.scrollTop };
  });
  assert.ok(column.scrolls && column.scrolledTo > 0, 'a status column taller than the window scrolls within itself');

  // Narrow: the status sits under the form; the bar sums it up and leads to
  // it. (The saves above ended the cooldown.)
  await page.setViewportSize(NARROW);
  await tripRefusedBackend(admin);
  await page.evaluate(() => window.scrollTo(0, 0));
  assert.equal(await page.isVisible('#status-jump'), true);
  assert.match(await page.textContent('#status-jump'), /^状态: \d+ 健康 · 1 冷却中 · 1 已禁用$/);
  await page.click('#status-jump');
  await page.waitForFunction(() => {
    const box = document.querySelector('#status-panel').getBoundingClientRect();
    return box.top >= 0 && box.top < window.innerHeight / 2;
  });
  await page.setViewportSize(WIDE);
  assert.equal(await page.isVisible('#status-jump'), false, 'beside the form the summary is not needed');
});

// Presses Tab (or Shift+Tab) until `selector` has the focus; fails after
// `limit` presses.
async function tabTo(page, selector, { back = false, limit = 120 } = {}) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) return;
  }
  assert.fail(`Tab never reached ${selector}`);
}

const focused = (page) => page.evaluate(() => {
  const node = document.activeElement;
  const style = getComputedStyle(node);
  return {
    key: node.dataset.key ?? node.id,
    expanded: node.getAttribute('aria-expanded'),
    ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
  };
});

pageTest('every control is reached with Tab and works with Enter and Space, with a visible focus ring', async (t) => {
  const admin = await openAdmin(t, ({ listen, url }) => ({
    cooldown_seconds: 30,
    listeners: [{
      listen,
      backends: [{ url: url('alpha'), weight: 1 }, { url: url('beta'), weight: 1 }],
      routes: [{ prefix: '/p', backends: [{ url: url('alpha'), weight: 1 }] }],
    }],
  }), { backends: ['alpha', 'beta'] });
  const { page } = admin;
  await listenerCount(page, 1);

  // Card headers are buttons that say whether they are open, and keep the
  // focus across the redraw they cause.
  await tabTo(page, '#proxy-card .card-toggle');
  assert.deepEqual(await focused(page), { key: 'proxy/toggle', expanded: 'false', ring: true });
  await page.keyboard.press('Enter');
  assert.deepEqual(await focused(page), { key: 'proxy/toggle', expanded: 'true', ring: true });
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).key, 'proxy/switch');
  await page.keyboard.press('Space');
  assert.equal(await page.getAttribute('#proxy-card .switch', 'aria-checked'), 'true');
  assert.equal(await page.isEnabled('input[name=https_proxy]'), true);
  assert.equal((await focused(page)).key, 'proxy/switch');

  await tabTo(page, '.listener .card-toggle');
  await page.keyboard.press('Space');
  assert.deepEqual(await focused(page), { key: 'listeners/0/toggle', expanded: 'true', ring: true });

  await tabTo(page, '.backend .headers-toggle');
  await page.keyboard.press('Enter');
  assert.equal((await focused(page)).expanded, 'true');
  await tabTo(page, '.add-header');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.header-row').count(), 1);
  assert.equal((await focused(page)).key, 'listeners/0/backends/0/headers/add');

  await tabTo(page, '.backend .toggle');
  await page.keyboard.press('Space');
  assert.equal(await page.locator('.backend .toggle').nth(1).textContent(), '已禁用');
  assert.equal((await focused(page)).key, 'listeners/0/backends/1/enabled');

  // Deleting a row hands the focus to the row that took its place, and
  // deleting the last one to its list's add button.
  await tabTo(page, '[data-key="listeners/0/backends/0/delete"]', { back: true });
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.backend .toggle').first().textContent(), '已禁用');
  assert.equal((await focused(page)).key, 'listeners/0/backends/0/delete');
  await page.keyboard.press('Enter');
  assert.equal((await focused(page)).key, 'listeners/0/backends/add');

  // Every control of the page, once, in one round of Tab, each with its ring.
  const controls = await page.evaluate(() => {
    const all = [...document.querySelectorAll('button, input, select, textarea, a[href]')]
      .filter((node) => !node.disabled && node.getClientRects().length > 0 && !node.closest('dialog'));
    all.forEach((node, i) => { node.dataset.probe = String(i); });
    return all.length;
  });
  await page.evaluate(() => document.activeElement.blur());
  const reached = new Set();
  for (let i = 0; i < controls + 5; i++) {
    await page.keyboard.press('Tab');
    const probe = await page.evaluate(() => document.activeElement?.dataset.probe);
    if (probe === undefined) continue;
    reached.add(probe);
    assert.equal((await focused(page)).ring, true, `no focus ring on control ${probe}`);
  }
  assert.equal(reached.size, controls, 'controls that Tab never reaches');

  await tabTo(page, '#save');
  const answered = page.waitForResponse((r) => r.request().method() === 'POST');
  await page.keyboard.press('Enter');
  assert.equal((await answered).status(), 200);
  const stored = admin.junction.readConfig().listeners[0];
  assert.deepEqual(stored.backends ?? [], [], "both default backends were deleted");
  assert.equal(admin.junction.readConfig().proxy.https_proxy, 'http://10.0.0.1:7280');
});

// Runs axe-core on the page as it stands; returns the serious and critical
// violations, one line each.
async function seriousViolations(page) {
  if (!await page.evaluate(() => 'axe' in window)) await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(async () => (await window.axe.run(document)).violations);
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

pageTest('axe-core finds no serious violation in any state of the page, text contrast included', async (t) => {
  const admin = await openAdmin(t, everyKindOfPool, { backends: ['alpha', 'beta'], answers: [LEAVE_OPEN] });
  const { page } = admin;
  const states = {};

  states['password dialog'] = await seriousViolations(page);
  await page.fill('#password-input', PASSWORD);
  await page.press('#password-input', 'Enter');
  await listenerCount(page, 1);
  await tripRefusedBackend(admin);
  states['loaded, collapsed'] = await seriousViolations(page);

  await page.click('#proxy-card .card-toggle');
  await expand(page, 0);
  await page.locator('.headers-toggle').nth(3).click();
  await page.locator('.backend .toggle').nth(1).click();
  states['expanded, proxy off, a backend disabled'] = await seriousViolations(page);

  await page.click('#proxy-card .switch');
  await page.fill('.listen-input', '');
  await saveAndAnswer(admin, 400);
  await expectToast(page, 'error', '监听地址不能为空');
  states['proxy on, refusal toast'] = await seriousViolations(page);

  await page.setViewportSize(NARROW);
  await page.click('#tab-json');
  states['JSON view, narrow'] = await seriousViolations(page);

  for (const [state, found] of Object.entries(states)) assert.deepEqual(found, [], state);
});

// Contrast of a text colour against what is painted behind it, by the
// formula of the contrast guidelines.
function contrastOf(page, selector) {
  return page.locator(selector).first().evaluate((node) => {
    const rgb = (css) => css.match(/[\d.]+/g).map(Number);
    const luminance = ([r, g, b]) => {
      const [R, G, B] = [r, g, b].map((c) => {
        const v = c / 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * R + 0.7152 * G + 0.0722 * B;
    };
    let opacity = 1;
    let background = null;
    for (let at = node; at; at = at.parentElement) {
      const style = getComputedStyle(at);
      opacity *= Number(style.opacity);
      const colour = rgb(style.backgroundColor);
      if (!background && (colour.length === 3 || colour[3] === 1)) background = colour.slice(0, 3);
    }
    // Faded text is blended into its background.
    const text = rgb(getComputedStyle(node).color).slice(0, 3).map((c, i) => c * opacity + background[i] * (1 - opacity));
    const [hi, lo] = [luminance(text), luminance(background)].sort((a, b) => b - a);
    return (hi + 0.05) / (lo + 0.05);
  });
}

pageTest('placeholders read as examples, rows align whatever their headers, and switched-off fields stay readable', async (t) => {
  const admin = await openAdmin(t, ({ listen, url }) => ({
    cooldown_seconds: 30,
    listeners: [{
      listen,
      backends: [
        { url: url('alpha'), weight: 1 },
        { url: url('alpha'), weight: 1, headers: { Authorization: 'Bearer t', 'X-Custom-2': 'x' } },
        { url: url('alpha'), weight: 1, disabled: true,
          headers: Object.fromEntries(Array.from({ length: 12 }, (_, i) => [`X-H-${i}`, 'v'])) },
      ],
      cookie_routes: [{ cookie: 'role', value: '', backends: [{ url: url('alpha'), weight: 1 }] }],
      body_routes: [{ field: 'model', value: '', backends: [{ url: url('alpha'), weight: 1 }] }],
    }],
  }), { backends: ['alpha'] });
  const { page } = admin;
  await listenerCount(page, 1);
  await page.click('#proxy-card .card-toggle');
  await expand(page, 0);
  await page.fill('.listen-input', '');

  const placeholders = await page.locator('input[placeholder]').evaluateAll((inputs) => inputs.map((input) => ({
    text: input.placeholder,
    italic: getComputedStyle(input, '::placeholder').fontStyle === 'italic',
  })));
  assert.ok(placeholders.length >= 8, 'the listener, URL, route and proxy fields have placeholders');
  for (const { text, italic } of placeholders) {
    assert.match(text, /例|留空/, `placeholder "${text}" is not marked as an example`);
    assert.equal(italic, true, `placeholder "${text}" looks like a value`);
  }
  assert.equal(await page.getAttribute('.listen-input', 'placeholder'), '例 :18001');

  for (const viewport of [WIDE, NARROW]) {
    await page.setViewportSize(viewport);
    const columns = await page.locator('.group').first().locator('.backend').evaluateAll((rows) => rows.map((row) => {
      const edges = (selector) => {
        const box = row.querySelector(selector).getBoundingClientRect();
        return [Math.round(box.left), Math.round(box.right)];
      };
      return ['.url', '.weight', '.headers-toggle', '.toggle', '.danger'].map(edges);
    }));
    assert.deepEqual(await page.locator('.headers-toggle').evaluateAll((b) => b.slice(0, 3).map((n) => n.textContent)),
      ['Headers', 'Headers (2)', 'Headers (12)']);
    assert.deepEqual(columns[1], columns[0], `${viewport.width} px: a row with headers is aligned with one without`);
    assert.deepEqual(columns[2], columns[0], `${viewport.width} px: a row with 12 headers is aligned with one without`);
  }

  // Off, the proxy fields take no input but stay readable.
  assert.equal(await page.isDisabled('input[name=https_proxy]'), true);
  await page.click('#proxy-card .switch');
  await page.click('#proxy-card .switch');
  for (const field of ['https_proxy', 'no_proxy']) {
    const ratio = await contrastOf(page, `input[name=${field}]`);
    assert.ok(ratio >= 3, `${field} when off: contrast ${ratio.toFixed(2)} is below 3:1`);
  }
  assert.ok(await contrastOf(page, '.backend.off .url') >= 4.5, 'a disabled backend\'s URL is dimmed, not faded');
});

pageTest('the password is typed masked in the page\'s own dialog, kept in memory only, and asked again when refused', async (t) => {
  const admin = await openAdmin(t, oneBackend, { backends: ['alpha'], answers: [LEAVE_OPEN, LEAVE_OPEN] });
  const { page, browser } = admin;

  // The dialog has the focus on a masked field; typing and Enter answer it.
  assert.equal(await page.getAttribute('#password-input', 'type'), 'password');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'password-input');
  assert.equal(browser.prompts[0], '请输入管理密码以读取配置:');
  await page.keyboard.type('not-it');
  await page.keyboard.press('Enter');

  await page.waitForSelector('#password-dialog[open]');
  assert.equal(browser.prompts.length, 2);
  assert.match(browser.prompts[1], /密码错误 \(invalid password\)/);
  assert.equal(await page.inputValue('#password-input'), '', 'the refused password is not shown again');
  await page.keyboard.type(PASSWORD);
  await page.keyboard.press('Enter');
  await listenerCount(page, 1);

  const kept = await page.evaluate(() => ({
    field: document.querySelector('#password-input').value,
    storage: localStorage.length + sessionStorage.length,
    cookies: document.cookie,
    url: location.href,
    markup: document.documentElement.outerHTML,
  }));
  assert.deepEqual({ ...kept, markup: undefined, url: undefined }, { field: '', storage: 0, cookies: '', markup: undefined, url: undefined });
  assert.ok(!kept.url.includes(PASSWORD) && !kept.markup.includes(PASSWORD), 'the password is held in memory only');

  // Saving reuses it; no native prompt was ever shown.
  const sent = await saveAndAnswer(admin);
  assert.equal(sent.listeners.length, 1);
  assert.equal(browser.posts()[0].headers()['x-admin-password'], PASSWORD);
  assert.deepEqual(browser.nativeDialogs, []);
});

pageTest('the cancel button of the password dialog ends the save without a word', async (t) => {
  const admin = await openAdmin(t, oneBackend, { backends: ['alpha'], answers: [null] });
  const { page, browser } = admin;
  await expectToast(page, 'error', '加载失败');
  browser.answer(LEAVE_OPEN);
  await page.click('#save');
  await page.waitForSelector('#password-dialog[open]');
  await page.click('#password-cancel');
  await page.waitForSelector('#password-dialog:not([open])', { state: 'attached' });
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
  assert.equal(browser.posts().length, 0);
  assert.equal(await page.isEnabled('#save'), true);
});

pageTest('a refused save says in Chinese what to fix, followed by the server\'s own text', async (t) => {
  const admin = await openAdmin(t, oneBackend, { backends: ['alpha'] });
  const { page, listen, url } = admin;
  await listenerCount(page, 1);
  const backends = [{ url: url('alpha'), weight: 1 }];
  const cases = [
    [{ listeners: [{ listen: '', backends }] }, 400,
      '监听地址不能为空。', 'each listener requires "listen"'],
    [{}, 400, '至少需要一个监听端口。', 'listeners must not be empty'],
    [{ listeners: [{ listen, cookie_routes: [{ cookie: 'c', value: '', backends }] }] }, 400,
      `监听端口 ${listen} 至少需要一个默认后端或一条前缀路由（仅有 Cookie 或 Body 路由不够）。`,
      `listener ${listen} has no backends and no routes`],
    [{ cooldown_seconds: 'soon', listeners: [{ listen, backends }] }, 400,
      '配置的格式或字段类型不正确，请在 JSON 视图中检查。', 'invalid JSON: '],
    [{ listeners: [{ listen, backends: [{ url: 'http://[::1', weight: 1 }] }] }, 500,
      '配置无法应用：请检查后端 URL、代理 URL 和路由前缀是否有效。', 'reload failed: '],
    ...[
      [{ balance: 'fastest' }, `listener ${listen}: unknown balance "fastest"`],
      [{ routes: [{ prefix: '/v1', backends: [{ url: url('alpha'), weight: 1, max_in_flight: -1 }] }] },
        `listener ${listen} route /v1 backend ${url('alpha')}: max_in_flight must not be negative`],
    ].map(([members, server]) => [{ listeners: [{ listen, backends, ...members }] }, 500,
      `监听端口 ${listen} 的后端池策略无效：balance 只能是 rotation 或 least_requests，重试状态码须在 100–599 之间，秒数和 max_in_flight 不能为负。`,
      `reload failed: ${server}`]),
  ];

  await page.click('#tab-json');
  for (const [config, status, explained, server] of cases) {
    await page.fill('#json-text', JSON.stringify(config));
    const answered = page.waitForResponse((r) => r.request().method() === 'POST');
    await page.click('#save');
    const response = await answered;
    assert.equal(response.status(), status, server);
    await expectToast(page, 'error', explained);
    const [first, second] = (await page.textContent('#toast')).split('\n');
    assert.equal(first, `保存失败：${explained}`);
    assert.equal(second, (await response.text()).trim());
    assert.ok(second.startsWith(server), second);
  }
});

// Live figures as GET /ruv/stats gives them; answered here by the test in
// the shape the server writes.
function statsFor({ listen, url, refused }, time) {
  return {
    time,
    interval_seconds: 5,
    listeners: [{ listen, rate: 12.5, series: [0, 5, 20, 12.5] }],
    backends: [
      { url: url('alpha'), rate: 12.5, series: [0, 5, 20, 12.5], error_rate: 0.02, p50_ms: 3.25, p99_ms: 41 },
      { url: refused, rate: 0.2, series: [0.2, 0.2, 0, 0], error_rate: 1 },
    ],
  };
}

// The server's clock as a report would read it `seconds` before the end of
// the cooldown the status panel shows.
async function timeBeforeCooldownEnds(page, seconds) {
  const deadUntil = await page.locator('.node.cooldown .tag.red').textContent();
  const [h, m, s] = deadUntil.replace('冷却至 ', '').split(':').map(Number);
  return new Date(0, 0, 1, h, m, s - seconds).toTimeString().slice(0, 8);
}

pageTest('live figures: rates with sparklines, error rate and answer times, and a cooldown counting down', async (t) => {
  const admin = await openAdmin(t, everyKindOfPool, { backends: ['alpha', 'beta'] });
  const { page } = admin;
  await tripRefusedBackend(admin);
  const deadUntil = await page.locator('.node.cooldown .tag.red').textContent();
  const serverNow = await timeBeforeCooldownEnds(page, 20);
  await page.route('**/ruv/stats', (route) => route.fulfill({ json: statsFor(admin, serverNow) }));
  await page.click('#refresh-status');
  // Drawn from this answer, not from the server's own figures already shown.
  await page.waitForFunction(() => document.querySelector('.listener-figures .rate')?.textContent === '13 req/s');

  assert.deepEqual(await page.locator('.listener-figures').allTextContents(), [`${admin.listen}13 req/s`]);
  const alpha = page.locator('.pool').nth(3).locator('.node').nth(1);
  assert.equal(await alpha.locator('.figures').textContent(), '13 req/s错误 2.0%p50 3.3 msp99 41 ms');
  assert.equal(await alpha.locator('.figures .spark polyline').getAttribute('points'), '0.0,19.0 32.0,14.5 64.0,1.0 96.0,7.8');
  assert.equal(await page.locator('.listener-figures .spark').count(), 1);
  assert.equal(await page.locator('.node.disabled .figures').count(), 0, 'a disabled backend has no figures');

  const countdown = page.locator('.node.cooldown .countdown');
  assert.match(await countdown.textContent(), /^剩 (19|20) 秒$/);
  const style = await countdown.evaluate((node) => getComputedStyle(node));
  assert.ok(Number(style.fontWeight) >= 700, 'the countdown stands out');
  const first = Number((await countdown.textContent()).match(/\d+/)[0]);
  await page.waitForFunction((n) => Number(document.querySelector('.countdown').textContent.match(/\d+/)[0]) < n, first,
    { timeout: 3000 });
  assert.deepEqual(await seriousViolations(page), []);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.locator('#status-panel').screenshot({ path: path.join(artifacts, 'admin-live-figures.png') });

  // Without the stats, the panel is drawn as before.
  await page.unroute('**/ruv/stats');
  await page.route('**/ruv/stats', (route) => route.fulfill({ status: 404, body: '404 page not found\n' }));
  await page.click('#refresh-status');
  await page.waitForFunction(() => document.querySelectorAll('.figures, .listener-figures, .countdown').length === 0);
  assert.equal(await page.locator('.node.cooldown .tag.red').textContent(), deadUntil);
});

pageTest('live figures of limited pools: attempts in flight, the cooldown\'s reason, answers, retries and busy refusals', async (t) => {
  const admin = await openAdmin(t, everyKindOfPool, { backends: ['alpha', 'beta'] });
  const { page } = admin;
  await tripRefusedBackend(admin);
  const stats = statsFor(admin, await timeBeforeCooldownEnds(page, 12));
  Object.assign(stats.listeners[0], { busy: 2.5, queue_p99_ms: 180 });
  Object.assign(stats.backends[0], {
    in_flight: 5, max_in_flight: 5, answers: { '2xx': 80, '4xx': 10, '5xx': 2 }, retries: { status: 3, resent: 1 },
  });
  const until = (await page.locator('.node.cooldown .tag.red').textContent()).replace('冷却至 ', '');
  Object.assign(stats.backends[1], { in_flight: 0, cooldown: { reason: 'status 429', until } });
  await page.route('**/ruv/stats', (route) => route.fulfill({ json: stats }));
  await page.click('#refresh-status');
  await page.waitForFunction(() => document.querySelector('.cooldown-reason')?.textContent === 'status 429');

  assert.deepEqual(await page.locator('.listener-figures').allTextContents(),
    [`${admin.listen}13 req/s繁忙拒绝 2.5/s排队 p99 180 ms`]);
  const alpha = page.locator('.pool').nth(3).locator('.node').nth(1);
  assert.equal(await alpha.locator('.figures').textContent(), '13 req/s错误 2.0%p50 3.3 msp99 41 ms在途 5 / 5');
  assert.equal(await alpha.locator('.in-flight.bad').count(), 1, 'a backend at its limit stands out');
  assert.equal(await alpha.locator('.answers').textContent(), '应答 2xx 80 · 4xx 10 · 5xx 2重试 status 3 · resent 1');

  // The reason sits between the cooldown's end and its countdown; no
  // limit and nothing in flight: no in-flight figure.
  const cooling = page.locator('.node.cooldown');
  assert.deepEqual(await cooling.locator('.row > span').allTextContents().then((texts) => texts.slice(1, 3)),
    [await cooling.locator('.tag.red').textContent(), 'status 429']);
  assert.match(await cooling.locator('.countdown').textContent(), /^剩 1[12] 秒$/);
  assert.equal(await cooling.locator('.in-flight').count(), 0);
  assert.equal(await cooling.locator('.answers').count(), 0, 'no answers, no line');
  assert.equal(await page.locator('.node.disabled .answers').count(), 0);
  assert.deepEqual(await seriousViolations(page), []);
  fs.mkdirSync(artifacts, { recursive: true });
  await page.locator('#status-panel').screenshot({ path: path.join(artifacts, 'admin-limited-pools.png') });
});

pageTest('live figures from the server itself, and the page asks for nothing but its own four paths', async (t) => {
  const admin = await openAdmin(t, everyKindOfPool, { backends: ['alpha', 'beta'] });
  const { page, browser } = admin;
  for (let i = 0; i < 4; i++) assert.equal((await httpGet(`${admin.junction.base}/<i>p`)).body, 'alpha');
  await tripRefusedBackend(admin);
  await page.waitForSelector('.figures');

  const [rate] = await page.locator('.listener-figures .rate').allTextContents();
  assert.ok(parseFloat(rate) > 0, `the listener's rate: ${rate}`);
  const alpha = page.locator('.pool').nth(3).locator('.node').nth(1);
  assert.match(await alpha.locator('.figures').textContent(), /^[\d.]+ req\/s错误 0\.0%p50 [\d.]+ msp99 [\d.]+ ms$/);
  assert.match(await page.locator('.node.cooldown .figures').textContent(), /错误 100%/);
  assert.match(await page.locator('.node.cooldown .countdown').textContent(), /^剩 \d+ 秒$/);
  assert.equal(await page.locator('.node.cooldown .cooldown-reason').textContent(), 'transport', 'no answer came');
  // Sparklines only once there are two intervals to join (none in the first five seconds).
  for (const points of await page.locator('.spark polyline').evaluateAll((lines) => lines.map((l) => l.getAttribute('points')))) {
    assert.ok(points.split(' ').length >= 2, `a sparkline of ${points}`);
  }

  await saveAndAnswer(admin);
  await page.click('#reload');
  await page.click('#refresh-status');
  await page.waitForSelector('.figures');
  const asked = new Set(browser.requests.map((r) => new URL(r.url()).pathname));
  assert.deepEqual([...asked].sort(), ['/ruv', '/ruv/config', '/ruv/stats', '/ruv/status']);
});

pageTest('over https on a TLS listener: the page loads, calls the API, shows live figures and keeps tls on save', async (t) => {
  const admin = await openAdmin(t, oneBackend, { backends: ['alpha'], tls: true });
  const { page, junction } = admin;
  assert.equal(new URL(page.url()).protocol, 'https:');
  await listenerCount(page, 1);
  const tls = { cert_file: admin.tls.cert, key_file: admin.tls.key };
  assert.deepEqual((await jsonView(page)).listeners[0].tls, tls, 'the configuration read over https');

  for (let i = 0; i < 4; i++) assert.equal((await httpGet(`${junction.base}/x`, { ca: admin.tls.ca })).body, 'alpha');
  await page.click('#refresh-status');
  await page.waitForFunction(() => parseFloat(document.querySelector('.listener-figures .rate')?.textContent) > 0);
  assert.match(await page.locator('.node .figures').first().textContent(), /^[\d.]+ req\/s错误 0\.0%/);

  await page.click('#tab-form');
  const sent = await saveAndAnswer(admin);
  assert.deepEqual(sent.listeners[0].tls, tls, 'a member the form does not show is sent back');
  await expectToast(page, 'success', '已应用');
  assert.deepEqual(junction.readConfig().listeners[0].tls, tls);
});
