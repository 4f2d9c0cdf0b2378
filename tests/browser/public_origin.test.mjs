// The page served over https from an origin Chromium treats as public (the test site), so its
// requests to the agent on 127.0.0.1:8000 stand behind the Local Network Access permission:
// nothing before the user's Start while the browser would ask, every test once allowed, a
// refusal told apart from an absent agent, the permission's fallbacks; and the demo's page on
// 127.0.0.1 as before.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, createPublicKey } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { PAGE_URL, launchBrowser, screenshot, startAgent, startPeer, track } from './harness.mjs';
import { importPage } from './page_modules.mjs';

const SITE_HOST = '127.0.0.2';
const SITE_PORT = 8443;
const SITE = `https://${SITE_HOST}:${SITE_PORT}`;
const pageDir = fileURLToPath(new URL('../../page/', import.meta.url));

// A self-signed certificate for the site's address; Chromium trusts its key by hash, so the
// page is a secure context as on the real site.
function makeCertificate() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'testtool-site-'));
  try {
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'), '-days', '2',
      '-subj', `/CN=${SITE_HOST}`, '-addext', `subjectAltName=IP:${SITE_HOST}`,
    ], { stdio: 'ignore' });
    const key = readFileSync(path.join(dir, 'key.pem'));
    const cert = readFileSync(path.join(dir, 'cert.pem'));
    const spki = createPublicKey(cert).export({ type: 'spki', format: 'der' });
    return { key, cert, spkiHash: createHash('sha256').update(spki).digest('base64') };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

// The page's folder over https, as the test site serves it.
function startSite(tls) {
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    const name = decodeURIComponent(new URL(req.url, SITE).pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(pageDir, name);
    if (!file.startsWith(pageDir) || name.includes('..')) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(SITE_PORT, SITE_HOST, () => resolve(server)));
}

// An agent of the test's own on 127.0.0.1:8000 that counts what reaches it.
async function startCountingAgent(t) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    res.setHeader('Access-Control-Allow-Origin', req.headers.origin || '*');
    res.end(req.url === '/version' ? 'testtool 0.0.0\n' : 'pong\n');
  });
  await new Promise((resolve) => server.listen(8000, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  }));
  return requests;
}

let tls;
let site;
before(async () => {
  tls = makeCertificate();
  site = await startSite(tls);
});
after(() => {
  site?.closeAllConnections();
  site?.close();
});

// A browser that treats the site as public, with the options of every fetch the page makes
// recorded in window.agentFetches.
async function publicBrowser(t) {
  const browser = await launchBrowser({
    extraArgs: [
      `--ip-address-space-overrides=${SITE_HOST}:${SITE_PORT}=public`,
      `--ignore-certificate-errors-spki-list=${tls.spkiHash}`,
    ],
  });
  t.after(() => browser.close());
  await browser.context.addInitScript(() => {
    window.agentFetches = [];
    const original = window.fetch;
    window.fetch = (input, init) => {
      window.agentFetches.push({ url: String(input), targetAddressSpace: init?.targetAddressSpace ?? null });
      return original(input, init);
    };
  });
  return browser;
}

// Sets the permission for the site as the user's answer to the browser's question would.
async function setAccess(browser, page, setting) {
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Browser.setPermission', { permission: { name: 'loopback-network' }, setting, origin: SITE });
}

async function openPage(browser, t, url = `${SITE}/`) {
  const page = await browser.context.newPage();
  t.after(() => page.close());
  const response = await page.goto(url);
  assert.equal(response.status(), 200);
  return page;
}

async function accessState(page, name = 'loopback-network') {
  return page.evaluate(async (n) => (await navigator.permissions.query({ name: n })).state, name);
}

const agentStatus = (page) => page.locator('#agent-status').innerText();

test('the permission not yet given: nothing reaches the agent before Start, then every request runs', async (t) => {
  const requests = await startCountingAgent(t);
  const browser = await publicBrowser(t);
  const page = await openPage(browser, t);
  assert.equal(await page.evaluate(() => window.isSecureContext), true);
  assert.equal(await accessState(page), 'prompt');
  await page.locator('#agent-start').waitFor();
  assert.match(await agentStatus(page), /Press Start/);
  await sleep(5000);  // longer than the page's look-again interval
  assert.deepEqual(requests, []);
  assert.deepEqual(await page.evaluate(() => window.agentFetches), []);
  assert.equal(await page.locator('#alg-run').isDisabled(), true);
  await screenshot(page, 'public-before-start');

  // The user presses Start and allows access when the browser asks.
  await setAccess(browser, page, 'granted');
  if (await page.locator('#agent-start').isVisible()) await page.click('#agent-start');
  await page.locator('#agent-status', { hasText: 'The agent is running' }).waitFor();
  assert.ok(requests.includes('/ping'), JSON.stringify(requests));
  assert.equal(await page.locator('#agent-start-box').isHidden(), true);
  const fetches = await page.evaluate(() => window.agentFetches);
  assert.ok(fetches.length >= 1);
  for (const f of fetches) assert.equal(f.targetAddressSpace, 'loopback', JSON.stringify(f));
});

test('the permission granted: the page starts at once and every test runs, each request marked loopback', async (t) => {
  const start = track(t);
  await start(startPeer(['-natForget', '4']));
  // The real agent, whose origin policy allows the site's origin (its testServer value).
  await start(startAgent(['-udpTestHost', '127.0.0.1', '-testServer', SITE]));
  const browser = await publicBrowser(t);
  await browser.context.grantPermissions(['local-network-access'], { origin: SITE });
  const page = await openPage(browser, t);
  assert.equal(await accessState(page), 'granted');
  await page.locator('#agent-status', { hasText: 'The agent is running' }).waitFor();
  assert.equal(await page.locator('#agent-start-box').isHidden(), true);

  await page.click('#alg-run');
  await page.locator('#alg-verdict', { hasText: 'No SIP ALG seen' }).waitFor({ timeout: 20000 });
  await page.click('#ports-run');
  await page.locator('#ports-verdict', { hasText: 'All 51 ports passed' }).waitFor({ timeout: 60000 });
  await page.click('#algv-run');
  await page.locator('#algv-verdict').waitFor({ timeout: 30000 });
  await page.click('#nat-run');
  await page.locator('#nat-verdict').waitFor({ timeout: 120000 });
  await page.selectOption('#media-seconds', '10');
  await page.click('#media-run');
  await page.locator('#media-verdict').waitFor({ timeout: 40000 });
  assert.equal(await page.locator('#media-figures').isVisible(), true);
  for (const id of ['#alg-verdict', '#ports-verdict', '#algv-verdict', '#nat-verdict', '#media-verdict']) {
    assert.doesNotMatch(await page.locator(id).innerText(), /could not reach the agent|refused/, id);
  }
  await screenshot(page, 'public-granted-all-tests');

  const fetches = await page.evaluate(() => window.agentFetches);
  const paths = fetches.map((f) => new URL(f.url).pathname);
  for (const p of ['/ping', '/version', '/algTest', '/portRange', '/algVariants', '/natLifetime', '/mediaTest']) {
    assert.ok(paths.includes(p), `${p} not requested: ${paths}`);
  }
  for (const f of fetches) assert.equal(f.targetAddressSpace, 'loopback', JSON.stringify(f));
});

test('the permission refused: the page says so and how to allow it, and sends nothing', async (t) => {
  const requests = await startCountingAgent(t);
  const browser = await publicBrowser(t);
  const page = await browser.context.newPage();
  t.after(() => page.close());
  await setAccess(browser, page, 'denied');
  await page.goto(`${SITE}/`);
  assert.equal(await accessState(page), 'denied');
  await page.locator('#agent-refused').waitFor();
  const status = await agentStatus(page);
  assert.match(status, /refused/);
  assert.doesNotMatch(status, /not running/);
  const how = await page.locator('#agent-refused').innerText();
  for (const words of [/lock icon/, /Site settings/, /Local network access/, /Allow/, /Reload/]) assert.match(how, words);
  assert.equal(await page.locator('#agent-help').isHidden(), true);
  assert.equal(await page.locator('#agent-start-box').isHidden(), true);
  assert.equal(await page.locator('#alg-run').isDisabled(), true);
  await sleep(5000);
  assert.deepEqual(requests, []);
  await screenshot(page, 'public-refused');

  // Allowed later in the site's settings: the page finds the agent at once.
  await setAccess(browser, page, 'granted');
  await page.locator('#agent-status', { hasText: 'The agent is running' }).waitFor();
  assert.equal(await page.locator('#agent-refused').isHidden(), true);
});

test('Start, and the browser refuses when it asks: the refusal is told, not a missing agent', async (t) => {
  const requests = await startCountingAgent(t);
  const browser = await publicBrowser(t);
  const page = await openPage(browser, t);
  await page.click('#agent-start');
  // Headless Chromium answers its own question with a refusal.
  await page.locator('#agent-refused').waitFor();
  assert.equal(await accessState(page), 'denied');
  assert.match(await agentStatus(page), /refused/);
  assert.equal(await page.locator('#agent-help').isHidden(), true);
  assert.deepEqual(requests, []);
});

test('Run all is a gesture as Start is: nothing before it; refused when the browser asks, then allowed, every test in turn', async (t) => {
  const requests = await startCountingAgent(t);
  const browser = await publicBrowser(t);
  const page = await openPage(browser, t);
  await page.locator('#agent-start').waitFor();
  assert.equal(await page.locator('#run-all').isDisabled(), false);
  await sleep(1000);
  assert.deepEqual(await page.evaluate(() => window.agentFetches), []);
  // Pressed: the page looks for the agent; headless Chromium answers its own question "no".
  await page.click('#run-all');
  await page.locator('#run-all-status', { hasText: 'does not let this page reach the agent' }).waitFor();
  assert.match(await page.locator('#run-all-status').innerText(), /says how to allow it/);
  assert.deepEqual((await page.evaluate(() => window.agentFetches)).map((f) => [new URL(f.url).pathname, f.targetAddressSpace]), [['/ping', 'loopback']]);
  assert.deepEqual(requests, []);
  // Allowed in the site's settings: the agent is found, and Run all goes through every test
  // (this agent answers "pong" to all, so each fails at once and the next follows).
  await setAccess(browser, page, 'granted');
  await page.locator('#agent-status', { hasText: 'The agent is running' }).waitFor();
  await page.click('#run-all');
  await page.locator('#run-all-status', { hasText: 'All 7 tests ran' }).waitFor({ timeout: 30000 });
  const routes = requests.map((u) => new URL(u, SITE).pathname).filter((p) => !['/ping', '/version', '/netInfo'].includes(p) && !/^\/port/i.test(p));
  assert.deepEqual(routes, ['/algTest', '/algVariants', '/sipSizeTest', '/natBehavior', '/mediaTest', '/natLifetime']);
  for (const f of await page.evaluate(() => window.agentFetches)) assert.equal(f.targetAddressSpace, 'loopback', JSON.stringify(f));
});

test('the permission granted but no agent: the agent needs a PC, and where to get it', async (t) => {
  const browser = await publicBrowser(t);
  await browser.context.grantPermissions(['local-network-access'], { origin: SITE });
  const page = await openPage(browser, t);
  await page.locator('#agent-help').waitFor();
  assert.match(await agentStatus(page), /The agent is not running/);
  assert.match(await page.locator('#agent-help').innerText(), /runs on a PC .*not on a phone or tablet/);
  assert.equal(await page.locator('#agent-download').getAttribute('href'), '/download/');
  assert.equal(await page.locator('#agent-refused').isHidden(), true);
});

// The permission's names as a browser may know them, simulated by replacing the query.
async function withPermissionNames(browser, states) {
  await browser.context.addInitScript((known) => {
    const query = async ({ name }) => {
      if (!(name in known)) throw new TypeError(`The provided value '${name}' is not a valid enum value`);
      return { state: known[name], onchange: null };
    };
    Object.defineProperty(navigator.permissions, 'query', { value: query });
  }, states);
}

test('the earlier permission name, and a browser that knows neither', async (t) => {
  await t.test('only local-network-access, refused: the refusal is told', async (t2) => {
    const requests = await startCountingAgent(t2);
    const browser = await publicBrowser(t2);
    await withPermissionNames(browser, { 'local-network-access': 'denied' });
    const page = await openPage(browser, t2);
    await page.locator('#agent-refused').waitFor();
    assert.match(await agentStatus(page), /refused/);
    assert.deepEqual(requests, []);
  });
  await t.test('only local-network-access, to be asked: Start first', async (t2) => {
    const requests = await startCountingAgent(t2);
    const browser = await publicBrowser(t2);
    await withPermissionNames(browser, { 'local-network-access': 'prompt' });
    const page = await openPage(browser, t2);
    await page.locator('#agent-start').waitFor();
    await sleep(1000);
    assert.deepEqual(requests, []);
  });
  await t.test('neither name: the page calls the agent at once, as before', async (t2) => {
    const requests = await startCountingAgent(t2);
    const browser = await publicBrowser(t2);
    await browser.context.grantPermissions(['local-network-access'], { origin: SITE });
    await withPermissionNames(browser, {});
    const page = await openPage(browser, t2);
    await page.locator('#agent-status', { hasText: 'The agent is running' }).waitFor();
    assert.ok(requests.includes('/ping'));
    assert.equal(await page.locator('#agent-start-box').isHidden(), true);
  });
});

test('the demo page on 127.0.0.1: no permission, no Start, the agent found at once', async (t) => {
  const start = track(t);
  await start(startPeer());
  await start(startAgent());
  const browser = await publicBrowser(t);
  const page = await openPage(browser, t, PAGE_URL);
  assert.equal(await accessState(page), 'prompt');
  await page.locator('#agent-status', { hasText: 'The agent is running' }).waitFor();
  assert.equal(await page.locator('#agent-start-box').isHidden(), true);
  await page.click('#alg-run');
  await page.locator('#alg-verdict', { hasText: 'No SIP ALG seen' }).waitFor({ timeout: 20000 });
  const fetches = await page.evaluate(() => window.agentFetches);
  for (const f of fetches) assert.equal(f.targetAddressSpace, 'loopback', JSON.stringify(f));
});

test('which pages wait for Start, and which requests are marked loopback', async () => {
  const { agentRequestOptions, isRefused, needsGesture, readAccess } = await importPage('local_access.js');
  const cases = [
    // state, page host, waits for Start, a failure is a refusal
    ['prompt', 'voiptest.example.com', true, false],
    ['prompt', '127.0.0.1', false, false],
    ['prompt', 'localhost', false, false],
    ['prompt', '192.168.1.20', true, false],
    ['prompt', '127.0.0.2', true, false],  // as a public site in these tests
    ['granted', 'voiptest.example.com', false, false],
    ['denied', 'voiptest.example.com', false, true],
    ['denied', '127.0.0.1', false, false],
    ['unknown', 'voiptest.example.com', false, false],
  ];
  for (const [state, host, gesture, refused] of cases) {
    assert.equal(needsGesture(state, host), gesture, `${state} ${host}`);
    assert.equal(isRefused(state, host), refused, `${state} ${host}`);
  }
  assert.equal(agentRequestOptions('http://127.0.0.1:8000').targetAddressSpace, 'loopback');
  assert.equal(agentRequestOptions('http://localhost:8000').targetAddressSpace, 'loopback');
  assert.equal(agentRequestOptions('http://192.0.2.7:8000').targetAddressSpace, undefined);
  assert.equal(agentRequestOptions('').cache, 'no-store');

  const names = [];
  const permissions = (known) => ({
    async query({ name }) {
      names.push(name);
      if (!(name in known)) throw new TypeError('unknown');
      return { state: known[name] };
    },
  });
  assert.equal((await readAccess(permissions({ 'loopback-network': 'granted', 'local-network-access': 'denied' }))).state, 'granted');
  assert.equal((await readAccess(permissions({ 'local-network-access': 'denied' }))).state, 'denied');
  assert.deepEqual(names.slice(-2), ['loopback-network', 'local-network-access']);
  assert.equal((await readAccess(permissions({}))).state, 'unknown');
  assert.equal((await readAccess(permissions({ 'loopback-network': 'weird' }))).state, 'unknown');
  assert.equal((await readAccess(undefined)).state, 'unknown');
});
