// The summary after real runs on impaired lines in Chromium. A lossy line: the seeded
// impairment relay in front of the test peer's media service, and nftables dropping one SIP
// datagram. A busy line: the userspace bottleneck (a fixed rate with a tail-drop queue behind
// NFQUEUE) on the way out of loopback, as the busy-line integration tests put it on their
// router. The findings, their order, their places, the figures beside what the tools did, and
// no red for what did not run.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { AGENT_URL, PAGE_URL, artifacts, launchBrowser, screenshot, startAgent, startPeer, startTool, track } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// What /netInfo would say on a wired PC at home (this namespace has only loopback).
const NET_WIRED = { LocalAddress: '192.168.1.20', Interface: 'eth0', InterfaceKind: 'wired', Gateway: '192.168.1.1', WifiSignal: null, WifiRssiDbm: null, Ipv6: false, Error: null };

async function openPage(t, { width = 1100 } = {}) {
  const page = await browser.context.newPage();
  t.after(() => page.close());
  await page.setViewportSize({ width, height: 900 });
  await page.route(`${AGENT_URL}netInfo`, (route) => route.fulfill({
    status: 200, contentType: 'text/plain; charset=utf-8', headers: { 'Access-Control-Allow-Origin': '*' }, body: JSON.stringify(NET_WIRED),
  }));
  await page.goto(PAGE_URL);
  await page.locator('#agent-status', { hasText: 'The agent is running' }).waitFor();
  return page;
}

async function summary(page) {
  return page.evaluate(() => ({
    headline: document.querySelector('#headline').className,
    answer: document.querySelector('#headline').textContent,
    findings: [...document.querySelectorAll('#summary-findings > li')].map((li) => ({
      kind: li.dataset.kind, test: li.dataset.test, severity: li.className.replace('finding ', ''), text: li.innerText,
    })),
    tests: Object.fromEntries([...document.querySelectorAll('#summary-tests li')].map((li) => [li.dataset.test, li.dataset.state])),
    text: document.querySelector('#summary-box').innerText,
  }));
}

function noRedForNotRun(s) {
  for (const [id, state] of Object.entries(s.tests)) {
    if (state === 'not-run') assert.ok(!s.findings.some((f) => f.test === id), id);
  }
}

function nft(script) {
  return execFileSync('nft', ['-f', '-'], { input: script });
}

// From now on the next datagram to UDP port 5060 is dropped, and only that one.
function dropNextSipDatagram(t) {
  nft(`add table inet testtool_sip_loss
add chain inet testtool_sip_loss out { type filter hook output priority 0; }
add rule inet testtool_sip_loss out udp dport 5060 numgen inc mod 1000000 0 counter drop
`);
  t.after(() => nft('delete table inet testtool_sip_loss\n'));
  return () => Number(/counter packets (\d+)/.exec(execFileSync('nft', ['list', 'table', 'inet', 'testtool_sip_loss']).toString())[1]);
}

// "up: media 500, dropped 12, ..." of a stopped relay: {up: {media, dropped}, down: {...}}.
function relayTally(stderr) {
  const out = {};
  for (const m of stderr.matchAll(/^(up|down): media (\d+), dropped (\d+)/gm)) out[m[1]] = { media: Number(m[2]), dropped: Number(m[3]) };
  return out;
}

async function runMedia(page, { seconds, load = 'none' }) {
  await page.selectOption('#media-seconds', String(seconds));
  await page.selectOption('#media-load', load);
  await page.click('#media-run');
  await page.locator('#media-verdict').waitFor({ state: 'visible', timeout: (Math.max(15, seconds) + 30) * 1000 });
  await page.waitForFunction(() => !document.querySelector('#media-run').disabled);
}

test('a lossy line: choppy voice on the provider\'s path with the relay\'s losses; one lost INVITE is not a blocked port in either SIP ALG box', async (t) => {
  const start = track(t);
  // The media service behind the relay, which loses 5 % each way with a fixed seed; every
  // other service of the peer answers directly.
  await start(startPeer(['-media', '5006']));
  const relay = await start(startTool('impair_relay', ['--listen', '127.0.0.1:5004', '--to', '127.0.0.1:5006', '--seed', '27',
    '--up', 'loss=5', '--down', 'loss=5'], 'relaying'));
  await start(startAgent());
  const page = await openPage(t);

  // The variants first: UDP port 5060 answers them all.
  await page.click('#algv-run');
  await page.locator('#algv-table').waitFor({ state: 'visible', timeout: 30000 });
  assert.equal(await page.locator('#algv-rows tr.no-reply').count(), 0);
  assert.match(await page.locator('#algv-verdict').innerText(), /^No SIP ALG seen/);

  // Then the probe's one INVITE is lost on the way.
  const dropped = dropNextSipDatagram(t);
  await page.click('#alg-run');
  await page.locator('#alg-verdict').waitFor({ state: 'visible', timeout: 20000 });
  assert.equal(dropped(), 1);
  const algBox = await page.locator('#alg-verdict').innerText();
  assert.match(algBox, /^No answer from the test peer on UDP port 5060 within 5 seconds/);
  assert.match(algBox, /3 of the 4 SIP messages sent to UDP port 5060 on this page got an answer: the port is open, and this INVITE was lost on the way/);
  assert.doesNotMatch(algBox, /blocked on the way|may be blocked/);
  assert.equal(await page.locator('#alg-verdict').getAttribute('class'), 'verdict warn');
  // The variants' box still agrees: nothing there says the port is blocked.
  assert.doesNotMatch(await page.locator('#algv-verdict').innerText(), /blocked|firewall/);

  await runMedia(page, { seconds: 10 });
  await relay.stop();
  const tally = relayTally(relay.stderr);
  assert.equal(tally.up.media, 500, relay.stderr);
  assert.ok(tally.up.dropped > 10 && tally.down.dropped > 10, relay.stderr);
  // The page's loss is the relay's: what it dropped up, and down of what it passed up.
  const lostRow = await page.locator('#media-rows tr').nth(1).innerText();
  const [, upLost, downLost] = /^Lost\t(\d+) \([\d.]+ %\)\t(\d+) \([\d.]+ %\)$/.exec(lostRow) || [];
  assert.equal(Number(upLost), tally.up.dropped, lostRow);
  assert.equal(Number(downLost), tally.down.dropped, lostRow);
  assert.match(await page.locator('#media-verdict').innerText(), /loses [\d.]+% of packets .*Voice will break up/);

  const s = await summary(page);
  // Choppy voice first (it harms every call), the lost INVITE after it.
  assert.deepEqual(s.findings.map((f) => [f.kind, f.test]), [['choppy', 'media'], ['other', 'alg']], JSON.stringify(s.findings));
  const [choppy, sip] = s.findings;
  assert.equal(choppy.severity, 'bad');
  assert.match(choppy.text, /^Choppy or broken-up voice during calls/);
  assert.match(choppy.text, /Where: the line between the router at your gateway's address \(192\.168\.1\.1\) and the provider \(the provider's path\)/);
  // A 10 s run is one 15 s window: its worst 15 s loss is the relay's share.
  assert.ok(choppy.text.includes(`Loss, upload (your voice): ${Math.round(1000 * tally.up.dropped / 500) / 10} %`), choppy.text);
  for (const target of ['loss under 1 % in any 15 s', 'burst loss under 10 % in any 200 ms', 'jitter under 30 ms in any 15 s']) {
    assert.ok(choppy.text.includes(target), target);
  }
  assert.equal(sip.severity, 'warn');
  assert.match(sip.text, /UDP port 5060 answered 3 of 4 SIP messages: the port is open and the rest were lost on the way, not blocked/);
  assert.doesNotMatch(s.text, /is blocked|may be blocked/);
  assert.equal(s.tests.alg, 'warn');
  assert.equal(s.tests['alg-variants'], 'passed');
  assert.equal(s.tests.media, 'bad');
  for (const id of ['ports', 'sip-size', 'nat-keepalive', 'nat-behavior']) assert.equal(s.tests[id], 'not-run', id);
  noRedForNotRun(s);
  // The answer at the top is the worst finding.
  assert.equal(s.headline, 'headline bad');
  assert.equal(s.answer, 'Choppy or broken-up voice during calls (and 1 more problem below).');
  assert.equal(await page.locator('#media-verdict').getAttribute('class'), 'verdict bad');
  await screenshot(page, 'lossy-line');
});

test('a busy line through a queue of 100 kB at 1 MB/s: choppy audio when someone uploads, at the router\'s queue, on a phone screen', async (t) => {
  const start = track(t);
  // Packets of an ordinary link's size, so that the queue holds many of them.
  execFileSync('ip', ['link', 'set', 'lo', 'mtu', '1500']);
  t.after(() => execFileSync('ip', ['link', 'set', 'lo', 'mtu', '65536']));
  // Upload (to the media and load ports) in queue 1, download (from them) in queue 0. This
  // kernel's nftables queues through the xtables target, which iptables-nft writes.
  const rules = [
    ['-p', 'udp', '--dport', '5004', '--queue-num', '1'], ['-p', 'tcp', '--dport', '5005', '--queue-num', '1'],
    ['-p', 'udp', '--sport', '5004', '--queue-num', '0'], ['-p', 'tcp', '--sport', '5005', '--queue-num', '0'],
  ].map(([proto, p, dir, port, q, num]) => ['OUTPUT', '-o', 'lo', proto, p, dir, port, '-j', 'NFQUEUE', q, num]);
  const link = await start(startTool('queue_link', ['--rate', '1000000', '--limit', '100000', '--skip', '7', '0', '1'], 'queueing 0 1'));
  for (const rule of rules) execFileSync('iptables', ['-A', ...rule]);
  t.after(() => { for (const rule of rules) execFileSync('iptables', ['-D', ...rule]); });
  await start(startPeer());
  await start(startAgent());
  const page = await openPage(t, { width: 390 });

  await runMedia(page, { seconds: 10, load: 'up' });
  const bloat = await page.locator('#media-bloat').innerText();
  const [, added, grade] = /^Your line adds (\d+) ms when busy \(grade ([BCDF])\)/.exec(bloat) || [];
  assert.ok(added, bloat);
  await link.stop();
  // The queue really held the upload's media packets about as long as the page says it added.
  const held = Number((/^queue 1: median ([\d.]+) ms, count [1-9]/m.exec(link.stderr) || [])[1]);
  assert.ok(held > 30, link.stderr);
  assert.ok(Math.abs(Number(added) - held) < Math.max(25, 0.4 * held), `added ${added} ms, held ${held} ms`);

  const s = await summary(page);
  assert.equal(s.findings.length, 1, JSON.stringify(s.findings));
  const [f] = s.findings;
  assert.equal(f.kind, 'choppy');
  assert.equal(f.severity, grade === 'B' ? 'warn' : 'bad');
  assert.match(f.text, /^Choppy audio and a delay when someone uploads/);
  assert.match(f.text, /Where: the queue of the router at your gateway's address \(192\.168\.1\.1\) or of the modem behind it: it fills when the line is busy/);
  assert.match(f.text, /What to do: Turn on SQM/);
  assert.ok(f.text.includes(`Round trip added by the busy line: ${added} ms (grade ${grade})`), f.text);
  assert.match(f.text, /Judged by: round trip added by a busy line under 30 ms/);
  // The idle line is fast: no finding of a long delay.
  assert.ok(!s.findings.some((x) => x.kind === 'delay'));
  assert.equal(s.tests.media, f.severity);
  assert.equal(Object.values(s.tests).filter((x) => x === 'not-run').length, 6);
  noRedForNotRun(s);
  assert.equal(await page.locator('#media-verdict').getAttribute('class'), `verdict ${f.severity}`);

  // The report says the options in the page's words, and the length that ran.
  const report = await page.evaluate(async () => (await import('./test_report.js')).reportText({ time: new Date(0) }));
  assert.match(report, /\n  Length: 10 seconds \(15 seconds ran: a busy line needs at least 15\)\n  Line: busy: upload\n  Priority marking: voice \(DSCP 46, EF\)\n/);
  assert.match(report, /\n  Load: upload, 4 connections/);

  // On a phone nothing widens the page, and the plot's labels keep a readable size.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390);
  const labelPx = await page.evaluate(() => Math.min(...[...document.querySelectorAll('#media-plot .axes text')].map((e) => e.getBoundingClientRect().height)));
  assert.ok(labelPx >= 10, `plot labels ${labelPx} px high`);
  const clipped = await page.evaluate(() => {
    const box = document.querySelector('#media-plot').getBoundingClientRect();
    return [...document.querySelectorAll('#media-plot .axes text')].filter((e) => e.getBoundingClientRect().left < box.left - 0.5).length;
  });
  assert.equal(clipped, 0);
  await screenshot(page, 'busy-line-phone');
  await page.locator('#media-plot-figure').screenshot({ path: path.join(artifacts, 'busy-line-phone-plot.png') });
});
