// The NAT behaviour section: its words for each kind of router (in Node, from the page's
// module), then in Chromium against the real agent and a test peer with two addresses, and
// with the agent's answer for a symmetric NAT put in its place.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PAGE_URL, AGENT_URL, launchBrowser, screenshot, startAgent, startPeer, track } from './harness.mjs';
import { importPage } from './page_modules.mjs';

const { natBehaviorFigures, natBehaviorRows, natBehaviorSummary } = await importPage('nat_behavior.js');

const run = (mapping, filtering, preserved, hairpin) => ({
  LocalAddress: '192.168.1.20:40000', MappedAddress: '203.0.113.5:40000', Mapping: mapping, Filtering: filtering,
  PortPreserved: preserved, Hairpinning: hairpin, Tests: [],
});
const doc = (mapping, filtering, extra = {}) => ({
  Server: '198.51.100.2:3478', OtherAddress: '198.51.100.3:3479', LocalAddress: '192.168.1.20:40000',
  MappedAddress: '203.0.113.5:40000', BehindNat: true, Mapping: mapping, Filtering: filtering,
  PortPreserved: true, Hairpinning: false, Stable: true,
  Runs: [run(mapping, filtering, true, false), run(mapping, filtering, true, false), run(mapping, filtering, true, false)],
  Error: '', ...extra,
});
const symmetric = doc('address-and-port-dependent', 'address-and-port-dependent', {
  MappedAddress: '203.0.113.5:61000', PortPreserved: false, Stable: false,
  Runs: [run('address-and-port-dependent', 'address-and-port-dependent', false, false)],
});

test('each kind of router in plain words, with what it means for calls', () => {
  const sym = natBehaviorSummary(symmetric);
  assert.equal(sym.tone, 'bad');
  assert.match(sym.sentence, /new public port/);
  assert.ok(sym.points.some((p) => p.includes("media from the provider may never reach you; ask your provider for an SBC or symmetric RTP, or change the router's NAT mode")));
  assert.ok(sym.points.some((p) => /changes the local port/.test(p)));
  assert.ok(sym.points.some((p) => /did not agree/.test(p)));

  const cone = natBehaviorSummary(doc('endpoint-independent', 'endpoint-independent', { Hairpinning: true }));
  assert.equal(cone.tone, 'good');
  assert.ok(cone.points.some((p) => /\(hairpinning\)/.test(p)));
  assert.equal(natBehaviorSummary(doc('endpoint-independent', 'address-and-port-dependent')).tone, 'warn');

  const open = natBehaviorSummary(doc('endpoint-independent', 'endpoint-independent', {
    BehindNat: false, MappedAddress: '192.168.1.20:40000', Hairpinning: null,
  }));
  assert.match(open.sentence, /no NAT/);
  assert.ok(!open.points.some((p) => /hairpinning/.test(p)));

  const silent = natBehaviorSummary({ ...doc('unknown', 'unknown'), MappedAddress: '', Runs: [run('unknown', 'unknown', null, null)], Error: 'no answer from the STUN server at 198.51.100.2:3478' });
  assert.equal(silent.tone, 'bad');
  assert.equal(silent.sentence, 'The test could not measure your router: no answer from the STUN server at 198.51.100.2:3478.');

  assert.deepEqual(Object.fromEntries(natBehaviorFigures(symmetric)), {
    'Public address': '203.0.113.5:61000', 'Behind a NAT': 'yes', Mapping: 'address-and-port-dependent',
    Filtering: 'address-and-port-dependent', 'Port kept': 'no', Hairpinning: 'no', 'Runs agree': 'no',
    'STUN server': '198.51.100.2:3478 and 198.51.100.3:3479',
  });
  assert.deepEqual(natBehaviorRows(symmetric)[0], ['1', '192.168.1.20:40000', '203.0.113.5:40000',
    'address-and-port-dependent', 'address-and-port-dependent', 'no', 'no']);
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

async function reportText(page) {
  return page.evaluate(async () => {
    const report = await import('./test_report.js');
    return report.reportText({ time: new Date(0), agentVersion: 'x' });
  });
}

test('against a peer with two addresses on this computer: no NAT, three runs, on the report', async (t) => {
  const start = track(t);
  await start(startPeer(['-stunAddr2', '127.0.0.2']));
  await start(startAgent());
  const page = await openPage(t);
  await page.click('#natb-run');
  await page.locator('#natb-verdict').waitFor({ state: 'visible', timeout: 20000 });
  assert.equal(await page.locator('#natb-verdict').getAttribute('class'), 'verdict good');
  assert.match(await page.locator('#natb-verdict').innerText(), /There is no NAT between this computer and the Internet/);
  const rows = await page.$$eval('#natb-rows tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText)));
  assert.equal(rows.length, 3);
  for (const row of rows) assert.deepEqual(row.slice(3), ['endpoint-independent', 'endpoint-independent', 'yes', '–']);
  assert.match(await reportText(page), /\nNAT behaviour \(\S+\)\n  There is no NAT[^\n]*\n  Public address: 127\.0\.0\.1:\d+\n  Behind a NAT: no\n  Mapping: endpoint-independent\n/);
  assert.equal(await page.locator('#natb-run').isDisabled(), false);
  await screenshot(page, 'nat-behavior-open');
});

test('a symmetric NAT: the advice for calls, and the report carries it', async (t) => {
  const start = track(t);
  await start(startPeer());
  await start(startAgent());
  const page = await openPage(t);
  await page.route(`${AGENT_URL}natBehavior`, (route) => route.fulfill({
    status: 200, contentType: 'text/plain; charset=utf-8', headers: { 'Access-Control-Allow-Origin': '*' },
    body: JSON.stringify(symmetric),
  }));
  await page.click('#natb-run');
  await page.locator('#natb-verdict').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#natb-verdict').getAttribute('class'), 'verdict bad');
  const text = await page.locator('#natb-verdict').innerText();
  assert.match(text, /ask your provider for an SBC or symmetric RTP, or change the router's NAT mode/);
  assert.match(text, /Your router translates 192\.168\.1\.20:40000 to the public address 203\.0\.113\.5:61000/);
  assert.match(await reportText(page), /\nNAT behaviour \(\S+\)\n  Your router gives each destination a new public port[^\n]*\n[\s\S]*  Port kept: no\n/);
  await screenshot(page, 'nat-behavior-symmetric');
});
