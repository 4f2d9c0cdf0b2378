// The summary at the top of the page in Chromium: real runs against a peer that rewrites like a
// SIP ALG and a peer whose test ports are silent, and the agent's answers put in place for what a namespace
// cannot show (a symmetric NAT, a weak Wi-Fi, a busy line): the findings, their order, their
// places, and no red for what did not run.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { AGENT_URL, PAGE_URL, launchBrowser, screenshot, startAgent, startPeer, track } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const json = (body) => (route) => route.fulfill({
  status: 200, contentType: 'text/plain; charset=utf-8', headers: { 'Access-Control-Allow-Origin': '*' }, body: JSON.stringify(body),
});

const NET_WIRED = { LocalAddress: '192.168.1.20', Interface: 'eth0', InterfaceKind: 'wired', Gateway: '192.168.1.1', WifiSignal: null, WifiRssiDbm: null, Ipv6: false, Error: null };
const NET_WEAK_WIFI = { ...NET_WIRED, Interface: 'wlan0', InterfaceKind: 'wifi', WifiSignal: 28, WifiRssiDbm: -86 };

async function openPage(t, net, { width = 1100 } = {}) {
  const page = await browser.context.newPage();
  t.after(() => page.close());
  await page.setViewportSize({ width, height: 900 });
  if (net) await page.route(`${AGENT_URL}netInfo`, json(net));
  await page.goto(PAGE_URL);
  await page.locator('#agent-status', { hasText: 'The agent is running' }).waitFor();
  return page;
}

async function summary(page) {
  return page.evaluate(() => ({
    headline: document.querySelector('#summary-headline')?.className,
    text: document.querySelector('#summary-box').innerText,
    findings: [...document.querySelectorAll('#summary-findings > li')].map((li) => ({
      kind: li.dataset.kind, test: li.dataset.test, severity: li.className.replace('finding ', ''), text: li.innerText,
    })),
    tests: Object.fromEntries([...document.querySelectorAll('#summary-tests li')].map((li) => [li.dataset.test, li.dataset.state])),
  }));
}

function noRedForNotRun(s) {
  for (const [id, state] of Object.entries(s.tests)) if (state === 'not-run') assert.ok(!s.findings.some((f) => f.test === id), id);
}

test('an ALG that writes a private address, and a symmetric NAT: one-way audio, the ALG behind another NAT', async (t) => {
  const start = track(t);
  // An address as long as the agent's own (see page.test.mjs): a private one.
  await start(startPeer(['-alg', 'rewrite', '-algAddr', '10.0.0.99']));
  await start(startAgent());
  const page = await openPage(t, NET_WIRED);
  assert.match(await page.locator('#summary-box').innerText(), /No test has run yet/);

  await page.click('#alg-run');
  await page.locator('#alg-verdict').waitFor({ state: 'visible', timeout: 20000 });
  let s = await summary(page);
  assert.equal(s.headline, 'headline bad');
  assert.equal(s.findings.length, 1);
  assert.equal(s.findings[0].kind, 'oneWay');
  assert.match(s.findings[0].text, /The other side cannot hear you/);
  // Without the public address yet, still a private address written by the ALG.
  assert.match(s.findings[0].text, /Where: a router behind another NAT: the ALG wrote 10\.0\.0\.99/);
  assert.match(s.findings[0].text, /Via changed: .*127\.0\.0\.1.*→.*10\.0\.0\.99/);
  assert.equal(s.tests.alg, 'bad');
  for (const id of ['ports', 'alg-variants', 'sip-size', 'nat-keepalive', 'nat-behavior', 'media']) assert.equal(s.tests[id], 'not-run');
  noRedForNotRun(s);

  await page.route(`${AGENT_URL}natBehavior`, json({
    Server: '198.51.100.2:3478', LocalAddress: '192.168.1.20:40000', MappedAddress: '203.0.113.5:61000', BehindNat: true,
    Mapping: 'address-and-port-dependent', Filtering: 'address-and-port-dependent', PortPreserved: false, Hairpinning: false, Stable: false,
    Runs: [{ LocalAddress: '192.168.1.20:40000', MappedAddress: '203.0.113.5:61000', Mapping: 'address-and-port-dependent', Filtering: 'address-and-port-dependent', PortPreserved: false, Hairpinning: false, Tests: [] }],
    Error: '',
  }));
  await page.click('#natb-run');
  await page.locator('#natb-verdict').waitFor({ state: 'visible' });
  s = await summary(page);
  assert.deepEqual(s.findings.map((f) => [f.kind, f.test]), [['oneWay', 'alg'], ['oneWay', 'nat-behavior']]);
  assert.match(s.findings[0].text, /not your public address 203\.0\.113\.5/);
  assert.match(s.findings[1].text, /one-way audio/);
  assert.match(s.findings[1].text, /Where: the router at your gateway's address \(192\.168\.1\.1\)/);

  // The report carries the findings with their figures; addresses can be left out.
  const report = await page.evaluate(async () => {
    const r = await import('./test_report.js');
    return r.reportText({ time: new Date(0), findings: (await import('./diagnosis.js')).diagnose(
      (await import('./diagnosis.js')).resultsFromRuns(r.recordedRuns())).findings, hideAddresses: true });
  });
  assert.match(report, /Findings, worst for calls first:\n1\. The other side cannot hear you/);
  assert.doesNotMatch(report, /10\.0\.0\.99|203\.0\.113\.5/);
  await screenshot(page, 'summary-alg-symmetric');
});

test('a silent test peer is said once, and what did not run stays grey', async (t) => {
  const start = track(t);
  // The peer serves the page, so "down" is a peer whose test ports are silent: all of them,
  // since the port test tries every one.
  const echoPorts = Array.from({ length: 51 }, (_, i) => 15000 + 100 * i);
  await start(startPeer(['-silent', ['5060', ...echoPorts].join(',')]));
  await start(startAgent());
  const page = await openPage(t, NET_WIRED);
  await page.click('#alg-run');
  await page.locator('#alg-verdict').waitFor({ state: 'visible', timeout: 20000 });
  await page.click('#ports-run');
  await page.locator('#ports-verdict').waitFor({ state: 'visible', timeout: 60000 });
  const s = await summary(page);
  assert.equal(s.findings.length, 1, JSON.stringify(s.findings));
  assert.equal(s.findings[0].kind, 'peer');
  assert.match(s.findings[0].text, /the test peer is unreachable/);
  assert.match(s.findings[0].text, /refused|silent/);
  assert.doesNotMatch(s.text, /is blocked/);
  assert.doesNotMatch(await page.locator('#ports-verdict').innerText(), /is blocked/);
  assert.equal(s.tests.media, 'not-run');
  noRedForNotRun(s);
  assert.equal(await page.locator('#summary-tests li.not-run').count(), 5);
  // The report speaks one language: the agent's Danish status text stays out.
  const report = await page.evaluate(async () => (await import('./test_report.js')).reportJson({ time: new Date(0) }));
  assert.match(report, /"First port that failed",\s*"15000"/);
  assert.doesNotMatch(report, /blokeret|Mindst/);
  await screenshot(page, 'summary-peer-down');
});

test('a busy line on a weak Wi-Fi: choppy voice at the Wi-Fi with the targets named; a short NAT keep-alive; a phone screen', async (t) => {
  const start = track(t);
  await start(startPeer());
  await start(startAgent());
  const page = await openPage(t, NET_WEAK_WIFI, { width: 390 });
  const dir = (over) => ({ Received: 1450, Lost: 50, LossPct: 3.3, MaxBurst: 9, BurstR: 2, Reordered: 0, Duplicates: 0, JitterMs: 24, PdvP99Ms: 140, ...over });
  await page.evaluate(async ([up, down]) => {
    const r = await import('./test_report.js');
    r.recordRun({ id: 'media', title: 'Call quality', verdict: 'fixture', data: {
      Sent: 1500, RttMs: { Min: 20, Median: 180, P95: 400, Max: 700 }, Up: up, Down: down,
      Quality: { DelayMs: 210, BufferMs: 60, R: 64, Mos: 3.3, MosNoPlc: 3.1, Rating: 'poor' }, PerSecond: [], Error: '' } });
    r.recordRun({ id: 'nat-keepalive', title: 'NAT keep-alive', verdict: 'fixture', data: { LifetimeMinS: 20, LifetimeMaxS: 25, SuggestedKeepaliveS: 15, Error: '' } });
  }, [dir({ Worst15sLossPct: 8.1, Worst200msBurstLossPct: 45, Worst15sJitterMs: 71 }), dir({ Reordered: 391 })]);
  const s = await summary(page);
  assert.deepEqual(s.findings.map((f) => f.kind), ['incoming', 'choppy', 'delay']);
  const choppy = s.findings[1];
  assert.equal(choppy.severity, 'bad');
  assert.match(choppy.text, /Where: your PC's Wi-Fi \(signal 28 of 100\)/);
  assert.match(choppy.text, /closer to the Wi-Fi access point or use a cable/);
  for (const target of ['loss under 1 % in any 15 s', 'burst loss under 10 % in any 200 ms', 'jitter under 30 ms in any 15 s', 'E-model rating R of 80 or more']) {
    assert.ok(choppy.text.includes(target), target);
  }
  assert.match(choppy.text, /Reordered, download \(their voice\): 27 %/);
  assert.match(s.findings[2].text, /round trip under 100 ms/);
  assert.match(s.findings[0].text, /Incoming calls do not ring/);
  // Nothing widens the page on a phone, not even the variants table.
  await page.click('#algv-run');
  await page.locator('#algv-table').waitFor({ state: 'visible', timeout: 30000 });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390);
  await screenshot(page, 'summary-busy-weak-wifi-phone');
});

test('box colours follow the worst finding: a good rating whose delay varies a lot is not green, nor a long round trip', async (t) => {
  const start = track(t);
  await start(startPeer());
  await start(startAgent());
  const page = await openPage(t, NET_WIRED);
  const dir = (over) => ({ Received: 1000, Lost: 0, LossPct: 0, MaxBurst: 0, BurstR: 1, Reordered: 0, Duplicates: 0, JitterMs: 4, PdvP99Ms: 12,
    Worst15sLossPct: 0, Worst200msBurstLossPct: 0, Worst15sJitterMs: 5, ...over });
  const doc = (over) => ({ Sent: 1000, RttMs: { Min: 20, Median: 24, P95: 30, Max: 40 }, Up: dir(over.Up), Down: dir(over.Down),
    Quality: { DelayMs: 60, BufferMs: 40, R: 88, Mos: 4.3, MosNoPlc: 4.2, Rating: 'good' }, PerSecond: [{ T: 1, RttMs: 24, JitterMs: 4, UpLost: 0, DownLost: 0 }],
    SenderJitterMs: 0.2, Error: '', ...over.top });
  const cases = [
    [doc({ Down: { PdvP99Ms: 61 } }), /varies a lot/, 'warn'],
    [doc({ top: { RttMs: { Min: 300, Median: 375, P95: 400, Max: 420 } } }), /talk over each other/, 'bad'],
    [doc({}), /carries voice well/, 'good'],
  ];
  for (const [body, words, tone] of cases) {
    await page.unroute(`${AGENT_URL}mediaTest**`);
    await page.route(`${AGENT_URL}mediaTest**`, (route) => route.fulfill({
      status: 200, contentType: 'text/plain; charset=utf-8', headers: { 'Access-Control-Allow-Origin': '*' }, body: JSON.stringify(body) + '\n',
    }));
    await page.click('#media-run');
    await page.locator('#media-verdict', { hasText: words }).waitFor({ timeout: 30000 });
    await page.waitForFunction(() => !document.querySelector('#media-run').disabled);
    assert.equal(await page.locator('#media-verdict').getAttribute('class'), `verdict ${tone}`, String(words));
    const s = await summary(page);
    assert.equal(s.headline, `headline ${tone}`);
  }
  await screenshot(page, 'summary-box-colours');
});
