// The admin page driven in a browser against a real junction: opening it on
// a configuration, and the steps the tests take on it.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  LEAVE_OPEN, PASSWORD, freePort, httpGet, makeCertificate, openBrowser, startBackends, startJunction,
  unavailableReason,
} from './fixtures.mjs';

export const here = path.dirname(fileURLToPath(import.meta.url));
const skipReason = await unavailableReason();
if (skipReason) console.log(`# SKIP browser tests: ${skipReason}`);
export const pageTest = (name, fn) => test(name, { skip: skipReason ?? false, timeout: 60000 }, fn);

export const GREEN = 'rgb(63, 185, 80)';
export const RED = 'rgb(248, 81, 73)';
export const GREY = 'rgb(139, 148, 158)';
export const TEXT = 'rgb(215, 218, 224)';

// One junction listening on 127.0.0.1 with the config that `makeConfig`
// builds from its address and the fake backends' URLs, and a browser on the
// page with the password dialogs answered from `answers`. When the first
// answer is LEAVE_OPEN, this returns as soon as the dialog asks. With `tls`
// the first listener serves https with a certificate made for the test
// (`admin.tls`), which the browser takes without checking.
export async function openAdmin(t, makeConfig, { backends = [], answers = [PASSWORD], viewport, ports = 1, tls = false } = {}) {
  const fakes = await startBackends(...backends);
  t.after(() => fakes.close());
  const listen = [];
  for (let i = 0; i < ports; i++) listen.push(`127.0.0.1:${await freePort()}`);
  const refused = `http://127.0.0.1:${await freePort()}`;
  const config = makeConfig({ listen: listen[0], listens: listen, url: fakes.url, refused });
  const certificate = tls ? makeCertificate() : null;
  if (certificate) {
    t.after(() => certificate.remove());
    config.listeners[0].tls = { cert_file: certificate.cert, key_file: certificate.key };
  }
  const junction = await startJunction(config, Number(listen[0].split(':')[1]), { ca: certificate?.ca });
  t.after(() => junction.stop());
  const browser = await openBrowser({ viewport, ignoreHTTPSErrors: tls });
  t.after(() => browser.close());

  browser.answer(...answers);
  const page = browser.page;
  const admin = { junction, browser, page, listen: listen[0], listens: listen, url: fakes.url, refused, tls: certificate };
  if (answers[0] === LEAVE_OPEN) {
    await page.goto(`${junction.base}/ruv`);
    await page.waitForSelector('#password-dialog[open]');
    return admin;
  }
  // Loading ends with a configuration read, or with the prompt cancelled.
  const configRead = page.waitForResponse((r) => new URL(r.url()).pathname === '/ruv/config' && r.status() !== 401);
  const cancelled = page.waitForFunction(() => document.querySelector('#toast.error'));
  await page.goto(`${junction.base}/ruv`);
  await Promise.race([configRead, cancelled]);
  configRead.catch(() => {});
  cancelled.catch(() => {});
  return admin;
}

export async function listenerCount(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('.listener').length === n, count);
}

export async function expectToast(page, kind, text) {
  await page.waitForFunction(([k, s]) => {
    const toast = document.querySelector('#toast.shown');
    return toast && toast.classList.contains(k) && toast.textContent.includes(s);
  }, [kind, text]);
}

// Clicks save and waits for the server's answer; returns the JSON body sent.
export async function saveAndAnswer(admin, expectedStatus = 200) {
  const answered = admin.page.waitForResponse((r) => r.request().method() === 'POST');
  await admin.page.click('#save');
  const response = await answered;
  assert.equal(response.status(), expectedStatus, await response.text());
  return response.request().postDataJSON();
}

export async function expand(page, listenerIndex) {
  await page.locator('.listener .tag').nth(listenerIndex).click();
}

export async function jsonView(page) {
  await page.click('#tab-json');
  return JSON.parse(await page.inputValue('#json-text'));
}

// One listener whose default pool is the fake backend alpha.
export function oneBackend({ listen, url }) {
  return { cooldown_seconds: 30, listeners: [{ listen, backends: [{ url: url('alpha'), weight: 1 }] }] };
}

// A listener with every kind of pool, values holding markup, a backend that
// refuses connections and a disabled one.
export function everyKindOfPool({ listen, url, refused }) {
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
export async function tripRefusedBackend(admin) {
  for (let i = 0; i < 2; i++) assert.equal((await httpGet(`${admin.junction.base}/`)).body, 'alpha');
  await admin.page.click('#refresh-status');
  await admin.page.waitForSelector('.node.cooldown');
}
