// Fixtures for driving the admin page: loopback backends that answer with
// their own name, a junction process in a scratch folder, a certificate for
// a TLS listener, and a headless Chromium with a fresh profile. Every wait is bounded and every process
// started here is ended by its PID.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const PASSWORD = 'page-test-secret';
// An answer that leaves the password dialog open for the test to handle.
export const LEAVE_OPEN = Symbol('leave the password dialog open');
const START_TIMEOUT_MS = 10000;
const REQUEST_TIMEOUT_MS = 5000;

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `probe` until it returns a truthy value or the time is up.
export async function waitUntil(probe, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A port on 127.0.0.1 that nothing listens on once this returns; used both
// for the proxy's own listeners and as a backend that refuses connections.
// It lies below the system's ephemeral range, so no socket bound to port 0
// (a backend here, or in a test running beside) takes it before the proxy
// binds it; 20000-25999 are the other tests' (see tests/common/free_port.cpp).
const handedOut = new Set();
export async function freePort() {
  for (;;) {
    const port = 26000 + Math.floor(Math.random() * 2000);
    if (handedOut.has(port)) continue;
    const server = net.createServer();
    const bound = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => resolve(true));
    });
    if (!bound) continue;
    await new Promise((resolve) => server.close(resolve));
    handedOut.add(port);
    return port;
  }
}

// Starts one HTTP server per name; each answers every request with its name.
export async function startBackends(...names) {
  const backends = {};
  for (const name of names) {
    const server = http.createServer((req, res) => {
      req.resume();
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(name);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    backends[name] = { server, url: `http://127.0.0.1:${server.address().port}` };
  }
  return {
    url: (name) => backends[name].url,
    close: () => Object.values(backends).forEach(({ server }) => {
      server.closeAllConnections();
      server.close();
    }),
  };
}

// An https URL is verified against `ca` alone.
function httpRequest(url, method, body, { ca } = {}) {
  const client = url.startsWith('https:') ? https : http;
  return new Promise((resolve, reject) => {
    const req = client.request(url, { method, timeout: REQUEST_TIMEOUT_MS, ca }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('timeout', () => req.destroy(new Error(`no answer from ${url}`)));
    req.on('error', reject);
    req.end(body);
  });
}

export const httpGet = (url, options) => httpRequest(url, 'GET', undefined, options);
export const httpPost = (url, body) => httpRequest(url, 'POST', body);

// Why the tests cannot run, or null when they can.
export async function unavailableReason() {
  const binary = process.env.JUNCTION_BINARY;
  if (!binary || !fs.existsSync(binary)) return 'JUNCTION_BINARY does not name a built junction binary';
  const port = await freePort();
  const junction = await startJunction({ cooldown_seconds: 30, listeners: [{ listen: `127.0.0.1:${port}`, backends: [{ url: 'http://127.0.0.1:9', weight: 1 }] }] }, port)
    .catch((err) => err);
  if (junction instanceof Error) return `junction does not start: ${junction.message}`;
  try {
    const page = await httpGet(`${junction.base}/ruv`);
    return page.status === 200 ? null : `junction does not serve /ruv (status ${page.status})`;
  } finally {
    junction.stop();
  }
}

// A certificate authority and a certificate it signs for 127.0.0.1, made
// with the openssl command in a scratch folder: the authority's PEM (`ca`),
// the certificate's and key's paths, and `remove` for the folder.
export function makeCertificate() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'junction-pki-'));
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
  const newKey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...newKey, '-days', '2', '-keyout', file('ca.key'), '-out', file('ca.pem'), '-subj', '/CN=test ca');
  openssl('req', ...newKey, '-keyout', file('site.key'), '-out', file('site.csr'), '-subj', '/CN=127.0.0.1');
  fs.writeFileSync(file('site.ext'), 'subjectAltName=IP:127.0.0.1\n');
  openssl('x509', '-req', '-in', file('site.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-CAcreateserial',
    '-days', '2', '-out', file('site.pem'), '-extfile', file('site.ext'));
  return {
    ca: fs.readFileSync(file('ca.pem')),
    cert: file('site.pem'),
    key: file('site.key'),
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

// Runs the junction binary in a scratch folder holding `config` as
// config.json; `port` is the listener the tests talk to, over https trusting
// `ca` when one is given.
export async function startJunction(config, port, { ca } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'junction-page-'));
  const configPath = path.join(dir, 'config.json');
  fs.writeFileSync(configPath, typeof config === 'string' ? config : JSON.stringify(config, null, 2));
  const child = spawn(process.env.JUNCTION_BINARY, [], {
    cwd: dir,
    env: { ...process.env, JUNCTION_ADMIN_PASSWORD: PASSWORD },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { log += chunk; });

  const base = `${ca ? 'https' : 'http'}://127.0.0.1:${port}`;
  const stop = () => {
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    await waitUntil(async () => {
      if (child.exitCode !== null) throw new Error(`exited with ${child.exitCode}: ${log}`);
      return httpGet(`${base}/ruv/status`, { ca }).then(() => true, () => false);
    }, 'junction to answer', START_TIMEOUT_MS);
  } catch (err) {
    stop();
    throw err;
  }
  return {
    base,
    log: () => log,
    readConfig: () => JSON.parse(fs.readFileSync(configPath, 'utf8')),
    readConfigText: () => fs.readFileSync(configPath, 'utf8'),
    stop,
  };
}

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-quic',
];

// Reports every opening of a modal dialog in the page to the test, with the
// text of the dialog's label (the question asked).
function reportModalDialogs() {
  const showModal = HTMLDialogElement.prototype.showModal;
  HTMLDialogElement.prototype.showModal = function reported() {
    showModal.call(this);
    window.modalDialogShown(this.querySelector('label')?.textContent ?? '');
  };
}

// A headless Chromium with a profile of its own, and one page in it that
// records every request and answers the page's password dialog from
// `answers` in turn, as a person would with the keyboard: typing the answer
// and Enter, or Escape for a null answer (dialogs beyond the list are
// cancelled; LEAVE_OPEN leaves one to the test). Native dialogs
// (window.prompt and the like) are dismissed and recorded in nativeDialogs.
// `ignoreHTTPSErrors` lets it take a certificate of a test authority.
export async function openBrowser({ viewport = { width: 1280, height: 800 }, ignoreHTTPSErrors = false } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'junction-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
    ignoreHTTPSErrors,
    timeout: START_TIMEOUT_MS,
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(REQUEST_TIMEOUT_MS);

  const requests = [];
  page.on('request', (req) => requests.push(req));
  const nativeDialogs = [];
  page.on('dialog', async (dialog) => {
    nativeDialogs.push(dialog.message());
    await dialog.dismiss();
  });

  const prompts = [];
  const answers = [];
  let answering = Promise.resolve();
  const answerDialog = async (answer) => {
    if (answer === LEAVE_OPEN) return;
    const field = page.locator('#password-input');
    if (answer === undefined || answer === null) {
      await field.press('Escape');
    } else {
      await field.fill(answer);
      await field.press('Enter');
    }
  };
  await page.exposeFunction('modalDialogShown', (question) => {
    prompts.push(question);
    const answer = answers.shift();
    // Answered after this call returns: the page is not held up meanwhile.
    answering = answering.then(() => answerDialog(answer)).catch(() => {});
  });
  await page.addInitScript(reportModalDialogs);

  return {
    page,
    prompts,
    nativeDialogs,
    // Queues answers for the next password prompts.
    answer: (...next) => answers.push(...next),
    posts: () => requests.filter((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/ruv/config'),
    requests,
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
