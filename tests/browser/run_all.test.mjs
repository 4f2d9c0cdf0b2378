// "Run all tests" in Chromium against the real agent and test peer: every test once, one at a
// time, in its order, the buttons held while it runs, and the one-line answer at the top.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { AGENT_URL, PAGE_URL, launchBrowser, screenshot, startAgent, startPeer, track } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The tests' own routes (not the agent's look-up: /ping, /version, /netInfo).
const LOOKUP = new Set(['/ping', '/version', '/netInfo']);

test('Run all: every test once, one at a time, quick ones first; the answer at the top is the worst finding', async (t) => {
  const start = track(t);
  // A router that forgets idle mappings after 20 s, so that the keep-alive ladder ends soon
  // and has something to find.
  await start(startPeer(['-natForget', '20']));
  await start(startAgent());
  const page = await browser.context.newPage();
  t.after(() => page.close());

  // Each test route's request in the order the page sent them. Whether two ran at once is
  // read from the browser's own timings afterwards: the finished events reach this process
  // later than the page sees the answer end, so counting them would race the next request.
  const order = [];
  const requests = [];
  const routeOf = (request) => {
    if (!request.url().startsWith(AGENT_URL)) return null;
    const p = new URL(request.url()).pathname;
    return LOOKUP.has(p) ? null : p;
  };
  page.on('request', (r) => {
    const p = routeOf(r);
    if (!p) return;
    order.push(p);
    requests.push(r);
  });

  await page.goto(PAGE_URL);
  await page.locator('#agent-status', { hasText: 'The agent is running' }).waitFor();
  assert.match(await page.locator('#headline').innerText(), /^No test has run yet: press "Run all tests"/);
  await page.click('#run-all');
  await page.locator('#run-all-status', { hasText: /^Running [1-7] of 7: / }).waitFor();
  assert.equal(await page.locator('#run-all').isDisabled(), true);
  for (const id of ['#alg-run', '#media-run', '#nat-run']) assert.equal(await page.locator(id).isDisabled(), true, id);
  await page.locator('#run-all-status', { hasText: 'All 7 tests ran' }).waitFor({ timeout: 240000 });
  assert.equal(await page.locator('#run-all').isDisabled(), false);

  // One at a time: each request starts once the one before it has ended. The browser stamps
  // a request's end in its network process, a little after the page may already have read
  // the whole answer, so a few milliseconds' overlap is that stamp; a test started without
  // waiting for the last one starts before that one's answer has even begun.
  const spans = requests.map((r) => {
    const t = r.timing();
    return {
      path: new URL(r.url()).pathname,
      start: t.startTime,
      answered: t.responseStart >= 0 ? t.startTime + t.responseStart : Infinity,
      end: t.responseEnd >= 0 ? t.startTime + t.responseEnd : Infinity,
    };
  });
  for (let i = 1; i < spans.length; i++) {
    const before = spans[i - 1];
    assert.ok(spans[i].start >= Math.max(before.answered, before.end - 20),
      `${spans[i].path} started before ${before.path} ended: ${JSON.stringify(spans)}`);
  }
  // The port section's route is that section's own; the others by name.
  const named = order.filter((p) => !/^\/port/i.test(p));
  assert.deepEqual(named, ['/algTest', '/algVariants', '/sipSizeTest', '/natBehavior', '/mediaTest', '/natLifetime'], String(order));
  const ports = order.findIndex((p) => /^\/port/i.test(p));
  assert.ok(ports > order.indexOf('/natBehavior') && ports < order.indexOf('/mediaTest'), String(order));

  // Every section ran and was recorded, in that order.
  const runs = await page.evaluate(async () => (await import('./test_report.js')).recordedRuns().map((r) => r.id));
  assert.deepEqual(runs, ['alg', 'alg-variants', 'sip-size', 'nat-behavior', 'ports', 'media', 'nat-keepalive']);
  const tests = await page.evaluate(() => [...document.querySelectorAll('#summary-tests li')].map((li) => li.dataset.state));
  assert.equal(tests.length, 7);
  assert.ok(!tests.includes('not-run'), String(tests));

  // The router forgets after 20 s: incoming calls, the worst finding here, and the answer.
  const first = await page.locator('#summary-findings > li').first();
  assert.equal(await first.getAttribute('data-kind'), 'incoming');
  const symptom = await first.locator('.symptom').innerText();
  assert.match(symptom, /^Incoming calls do not ring/);
  const answer = await page.locator('#headline').innerText();
  assert.ok(answer.startsWith(symptom), answer);
  assert.equal(await page.locator('#headline').getAttribute('class'), 'headline bad');
  await screenshot(page, 'run-all');
});
