// The large message section: its verdict rules in Node from the page's file, then the page in
// Chromium against the real agent and test peer (every size passes on loopback; a peer that
// keeps port 5060 silent answers none).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PAGE_URL, launchBrowser, screenshot, startAgent, startPeer, track } from './harness.mjs';
import { importPage } from './page_modules.mjs';

const { sizeFigures, sizeRows, sizeVerdict } = await importPage('sip_size.js');

const SIZES = [500, 1000, 1300, 1400, 1472, 1500, 2000, 4000, 8000];
// A document whose sizes pass up to `up` and `down` bytes, the rest lost.
function result(up, down, extra = {}) {
  return {
    Sizes: SIZES.map((Size) => ({ Size, Up: Size <= up ? 'ok' : 'lost', Down: Size <= down ? 'ok' : 'lost' })),
    LargestUp: up || null,
    LargestDown: down || null,
    FragmentsPassUp: up ? up > 1472 : null,
    FragmentsPassDown: down ? down > 1472 : null,
    PathMtuUp: up ? 1500 : null,
    PathMtuDown: down ? 1500 : null,
    Error: '',
    ...extra,
  };
}

test('size verdict: what is lost or changed which way, and what to do', () => {
  const cases = [
    [result(8000, 8000), 'good', /^SIP messages of every size up to 8,000 bytes pass both ways unchanged, IP fragments included\.$/, []],
    [result(1472, 8000), 'bad', /^Messages over 1,472 bytes are lost on the way to the provider\.$/,
      [/^Use SIP over TCP or TLS, or let the phone offer fewer codecs/]],
    [result(1300, 1300), 'bad', /^Messages over 1,300 bytes are lost on the way to the provider; messages over 1,300 bytes are lost on the way from the provider\.$/,
      [/SIP over TCP or TLS/]],
    [result(8000, 1472), 'bad', /^Messages over 1,472 bytes are lost on the way from the provider\.$/, [/fewer codecs/]],
    [result(0, 0, { Error: 'no answer from the test peer at p:5060' }), 'bad', /^No message of the size test got an answer/,
      [/^no answer from the test peer/]],
  ];
  for (const [doc, tone, text, advice] of cases) {
    const v = sizeVerdict(doc);
    assert.equal(v.tone, tone, v.text);
    assert.match(v.text, text);
    assert.equal(v.advice.length, advice.length, v.advice.join('|'));
    advice.forEach((a, i) => assert.match(v.advice[i], a));
  }
  const changed = result(8000, 8000);
  changed.Sizes = changed.Sizes.map((r) => ({ ...r, Up: 'changed' }));
  changed.LargestUp = null;
  const v = sizeVerdict(changed);
  assert.equal(v.tone, 'bad');
  assert.match(v.text, /^Every message was changed on the way \(a SIP ALG/);
  assert.match(v.advice[0], /^Turn off "SIP ALG"/);
});

test('size figures and rows', () => {
  assert.deepEqual(sizeRows(result(1300, 8000))[3], { size: 1400, up: 'lost', down: 'ok' });
  assert.deepEqual(sizeFigures(result(1300, 8000)), [
    ['Largest message to the provider', '1,300 bytes'],
    ['Largest message from the provider', '8,000 bytes'],
    ['IP fragments pass (to / from the provider)', 'no / yes'],
    ['Path MTU (to / from the provider)', '1,500 bytes / 1,500 bytes'],
  ]);
  assert.deepEqual(sizeFigures(result(0, 0)).map(([, v]) => v), ['unknown', 'unknown', 'unknown / unknown', 'unknown / unknown']);
});

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openPage(t) {
  const page = await browser.context.newPage();
  t.after(() => page.close());
  await page.goto(PAGE_URL);
  await page.locator('#agent-status', { hasText: 'The agent is running' }).waitFor();
  return page;
}

async function runSizes(page) {
  await page.click('#size-run');
  await page.locator('#size-verdict').waitFor({ state: 'visible', timeout: 30000 });
  const rows = await page.$$eval('#size-rows tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText)));
  return { verdict: await page.locator('#size-verdict').innerText(), rows };
}

test('large messages on the page: a row per size, the verdict and the report', async (t) => {
  const start = track(t);
  await start(startPeer());
  await start(startAgent());
  const page = await openPage(t);
  const { verdict, rows } = await runSizes(page);
  assert.equal(rows.length, 9);
  assert.deepEqual(rows[0], ['500 bytes', 'ok', 'ok']);
  assert.deepEqual(rows[8], ['8,000 bytes', 'ok', 'ok']);
  assert.match(verdict, /SIP messages of every size up to 8,000 bytes pass both ways unchanged/);
  assert.match(verdict, /Path MTU \(to \/ from the provider\): 1,500 bytes \/ 1,500 bytes/);
  const recorded = await page.evaluate(async () => (await import('./test_report.js')).recordedRuns()
    .map((r) => [r.id, r.figures.length, r.data.LargestUp]));
  assert.deepEqual(recorded, [['sip-size', 13, 8000]]);
  await screenshot(page, 'sip-size');
});

test('large messages on the page: a peer silent on 5060 answers none', async (t) => {
  const start = track(t);
  await start(startPeer(['-silent', '5060']));
  await start(startAgent());
  const page = await openPage(t);
  const { verdict, rows } = await runSizes(page);
  assert.deepEqual(rows.map((r) => r.slice(1).join(' ')), Array(9).fill('lost lost'));
  assert.match(verdict, /^No message of the size test got an answer from the test peer/);
  assert.match(verdict, /no answer from the test peer at 127\.0\.0\.1:5060/);
});
