// The port test on the page in Chromium against the real agent and test peer: the grid fills
// in while ports resolve, a silent port is tried again before it is called blocked, blocked
// ports are named as ranges with what to open, and an older agent without /portRange (whose
// pass-through hands the path to the test server) gets the one-shot /portTest.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { PAGE_URL, launchBrowser, screenshot, startAgent, startPeer, track } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openPage(t, url = PAGE_URL) {
  const page = await browser.context.newPage();
  t.after(() => page.close());
  const paths = [];
  page.on('request', (r) => { if (r.url().includes(':8000/') || r.url().includes(':8001/')) paths.push(new URL(r.url()).pathname); });
  const response = await page.goto(url);
  assert.equal(response.status(), 200);
  await page.locator('#agent-status', { hasText: 'The agent is running' }).waitFor();
  return { page, paths };
}

const cells = (page) => page.$$eval('#ports-grid li', (list) => list.map((c) => [Number(c.dataset.port), c.dataset.state, c.title]));
const count = (states, state) => states.filter(([, s]) => s === state).length;

test('the grid fills in live; silent ports are tried again, then named as ranges with what to open', async (t) => {
  const start = track(t);
  await start(startPeer(['-silent', '5060,16100,16200,16300,18000']));
  await start(startAgent());
  const { page, paths } = await openPage(t);

  await page.click('#ports-run');
  // Live: ports pass while others still wait, and the verdict is not out yet.
  await page.locator('#ports-grid li[data-state="passed"]').first().waitFor({ timeout: 5000 });
  let live = await cells(page);
  assert.ok(count(live, 'waiting') > 10, JSON.stringify(live));
  assert.equal(await page.locator('#ports-verdict').isVisible(), false);
  assert.match(await page.locator('#ports-elapsed').innerText(), /^Testing 51 ports, up to 5 tries each… \d+ of 51 done/);
  // A silent port is shown as being tried again, never as blocked before its last try.
  await page.locator('#ports-grid li[data-port="16100"][data-state="retrying"]').waitFor({ timeout: 10000 });
  live = await cells(page);
  assert.equal(count(live, 'blocked'), 0, JSON.stringify(live));
  await screenshot(page, 'port-range-live');

  await page.locator('#ports-verdict').waitFor({ state: 'visible', timeout: 60000 });
  const verdict = await page.locator('#ports-verdict').innerText();
  assert.match(verdict, /^UDP ports 16100-16300 and 18000 are blocked: no echo in 5 tries each, 1 s apart\. 47 of 51 ports passed\./);
  assert.match(verdict, /Open UDP ports 16100-16300 and 18000 \(outgoing, and the answers to them\) in this PC's firewall and in the router/);
  assert.equal(await page.locator('#ports-verdict').getAttribute('class'), 'verdict bad');
  const done = await cells(page);
  assert.deepEqual(done.filter(([, s]) => s === 'blocked').map(([p, , title]) => [p, title]),
    [16100, 16200, 16300, 18000].map((p) => [p, `${p}: no echo in 5 tries each, 1 s apart`]));
  assert.equal(count(done, 'passed'), 47);
  assert.ok(paths.includes('/portRange') && !paths.includes('/portTest'), paths.join(' '));

  // The summary says the same, with the ranges and the tries as its figures.
  const report = await page.evaluate(async () => (await import('./test_report.js')).reportText({ time: new Date(0) }));
  assert.match(report, /Blocked ports: 16100-16300, 18000/);
  assert.match(report, /Tries per port: 5 tries each, 1 s apart/);
  await screenshot(page, 'port-range-blocked');
});

// An agent of before /portRange: everything goes to the real agent except that path, which
// goes to the test server as the old agent's pass-through sends it (no origin header added).
function olderAgent(t) {
  const server = http.createServer((req, res) => {
    const old = req.url.startsWith('/portRange');
    const port = old ? 8080 : 8000;
    const headers = { ...req.headers, host: `127.0.0.1:${port}` };
    if (old) delete headers.origin;
    const up = http.request({ host: '127.0.0.1', port, method: req.method, path: req.url, headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    up.on('error', () => { res.writeHead(502); res.end(); });
    req.pipe(up);
  });
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return new Promise((resolve) => server.listen(8001, '127.0.0.1', resolve));
}

test('an older agent without /portRange: the page falls back to the one-shot probe', async (t) => {
  const start = track(t);
  await start(startPeer(['-silent', '15500']));
  await start(startAgent());
  await olderAgent(t);
  const { page, paths } = await openPage(t, `${PAGE_URL}?agent=http://127.0.0.1:8001`);

  await page.click('#ports-run');
  await page.locator('#ports-verdict').waitFor({ state: 'visible', timeout: 60000 });
  assert.match(await page.locator('#ports-verdict').innerText(),
    /^Port 15500 did not answer once \(no echo within 5 seconds\); run the test again to confirm\. 5 ports passed before it; the 45 after it were not tried\./);
  const states = await cells(page);
  assert.deepEqual(states.filter(([, s]) => s === 'blocked').map(([p]) => p), [15500]);
  assert.equal(count(states, 'untried'), 45);
  assert.ok(paths.includes('/portRange') && paths.includes('/portTest') && paths.includes('/ping'), paths.join(' '));
  await screenshot(page, 'port-range-older-agent');
});
