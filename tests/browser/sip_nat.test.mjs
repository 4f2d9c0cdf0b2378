// The SIP ALG variants and NAT keep-alive sections in Chromium against the real agent and test
// peer: a peer that rewrites like an ALG on port 5060 and forgets idle rungs like a router, and
// a peer behind a firewall that drops SIP.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PAGE_URL, launchBrowser, screenshot, startAgent, startPeer } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function track(t) {
  const running = [];
  t.after(async () => { for (const p of running.reverse()) await p.stop(); });
  return async (starting) => { const p = await starting; running.push(p); return p; };
}

async function openPage(t) {
  const page = await browser.context.newPage();
  t.after(() => page.close());
  await page.goto(PAGE_URL);
  await page.locator('#agent-status', { hasText: 'The agent is running' }).waitFor();
  return page;
}

async function runVariants(page) {
  await page.click('#algv-run');
  await page.locator('#algv-verdict').waitFor({ state: 'visible', timeout: 30000 });
  const rows = await page.$$eval('#algv-rows tr', (trs) => trs.map((tr) => [tr.cells[0].innerText, tr.dataset.outcome, tr.cells[2].innerText]));
  return { verdict: await page.locator('#algv-verdict').innerText(), rows };
}

test('ALG on port 5060 and a router that forgets after 12 s: rows, advice and keep-alive', async (t) => {
  const start = track(t);
  await start(startPeer(['-alg', 'rewrite', '-algAddr', '203.0.113.7', '-natForget', '12']));
  await start(startAgent());
  const page = await openPage(t);

  const { verdict, rows } = await runVariants(page);
  assert.deepEqual(rows.map(([, outcome]) => outcome), ['rewritten', 'rewritten', 'rewritten', 'rewritten', 'same', 'same']);
  assert.match(rows[0][0], /^INVITE over UDP to port 5060 \(LF line ends/);
  assert.match(rows[2][0], /^INVITE over TCP to port 5060/);
  assert.match(rows[3][0], /^REGISTER over UDP to port 5060/);
  assert.match(rows[4][0], /^INVITE over UDP to port 5080/);
  assert.match(rows[1][2], /Via: SIP\/2\.0\/UDP 127\.0\.0\.1:\d+.* → SIP\/2\.0\/UDP 203\.0\.113\.7:\d+/);
  assert.match(rows[1][2], /SDP c= line: IN IP4 127\.0\.0\.1 → IN IP4 203\.0\.113\.7/);
  assert.equal(rows[4][2], '');
  assert.match(verdict, /A SIP ALG rewrote 4 of 6 variants/);
  assert.match(verdict, /Turn off "SIP ALG"/);
  assert.match(verdict, /another SIP port \(5080 passed untouched\)/);
  // The baseline shows as the single probe shows it.
  assert.match(await page.locator('#alg-verdict').innerText(), /A SIP ALG rewrote the INVITE/);
  assert.ok(await page.locator('#alg-rows tr.changed').count() > 0);

  await page.click('#nat-run');
  await page.locator('#nat-progress').waitFor({ state: 'visible' });
  // Rungs show as they resolve, before the test ends.
  await page.locator('#nat-ladder li[data-idle="5"][data-state="alive"]').waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#nat-verdict').isVisible(), false);
  await page.locator('#nat-verdict').waitFor({ state: 'visible', timeout: 60000 });
  assert.equal(await page.locator('#nat-verdict').innerText(),
    "Your router forgets idle connections after 10 to 15 seconds: set the phone's NAT keep-alive to 5 seconds or incoming calls will be missed.");
  const ladder = await page.$$eval('#nat-ladder li', (cells) => cells.map((c) => [Number(c.dataset.idle), c.dataset.state]));
  assert.deepEqual(ladder.slice(0, 5), [[5, 'alive'], [10, 'alive'], [15, 'dead'], [20, 'dead'], [25, 'untried']]);

  // Both runs are on the page's report, and the variants' baseline as the SIP ALG section's run.
  const recorded = await page.evaluate(async () => (await import('./test_report.js')).recordedRuns().map((r) => [r.id, r.figures.length]));
  assert.deepEqual(recorded, [['alg', 1], ['alg-variants', 6], ['nat-keepalive', 3]]);
  await screenshot(page, 'sip-variants-and-nat');
});

test('a firewall that drops SIP: 5060 unanswered while the port test passes', async (t) => {
  const start = track(t);
  await start(startPeer(['-silent', '5060']));
  await start(startAgent());
  const page = await openPage(t);

  await page.click('#ports-run');
  await page.locator('#ports-verdict', { hasText: 'All 51 ports passed' }).waitFor({ timeout: 60000 });
  const { verdict, rows } = await runVariants(page);
  assert.deepEqual(rows.map(([, outcome]) => outcome), ['no reply', 'no reply', 'no reply', 'no reply', 'same', 'same']);
  assert.match(verdict, /UDP port 5060 gets no answer while the port test passed: a firewall on the way drops SIP\./);
  await screenshot(page, 'sip-variants-firewall');
});
