// The call quality section in Chromium against the real agent and test peer: the live plot
// while it runs, the gauge, the figures and the sentence after it; a peer without a media
// service; a return path cut by nftables after the first second; and the report of every
// run, copied and downloaded.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';

import { PAGE_URL, launchBrowser, screenshot, startAgent, startPeer, track } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openPage(t) {
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: PAGE_URL.replace(/\/$/, '') });
  const page = await browser.context.newPage();
  t.after(() => page.close());
  assert.equal((await page.goto(PAGE_URL)).status(), 200);
  await page.locator('#agent-status', { hasText: 'The agent is running' }).waitFor();
  return page;
}

// From now on, in this test's network namespace, every datagram from the media port is
// dropped once `bytes` of them (IP packets) have passed: the return path is cut.
function cutReturnPath(t, bytes) {
  const nft = (script) => execFileSync('nft', ['-f', '-'], { input: script });
  nft(`add table inet testtool_media_cut
add chain inet testtool_media_cut out { type filter hook output priority 0; }
add rule inet testtool_media_cut out udp sport 5004 quota over ${bytes} bytes drop
`);
  t.after(() => nft('delete table inet testtool_media_cut\n'));
}

async function runMedia(page, seconds) {
  await page.selectOption('#media-seconds', String(seconds));
  await page.click('#media-run');
  await page.locator('#media-verdict').waitFor({ state: 'visible', timeout: (seconds + 20) * 1000 });
  return page.locator('#media-verdict').innerText();
}

test('call quality: a live plot while it runs, then gauge, figures and a sentence; the report of all runs', async (t) => {
  const start = track(t);
  await start(startPeer());
  await start(startAgent());
  const page = await openPage(t);

  await page.click('#alg-run');
  await page.locator('#alg-verdict').waitFor({ state: 'visible', timeout: 20000 });

  await page.selectOption('#media-seconds', '10');
  await page.click('#media-run');
  assert.equal(await page.locator('#alg-run').isDisabled(), true);
  // Points appear second by second while the test still runs.
  await page.waitForFunction(() => document.querySelectorAll('#media-plot .rtt circle').length >= 2, null, { timeout: 15000 });
  assert.equal(await page.locator('#media-progress').isVisible(), true);
  assert.match(await page.locator('#media-elapsed').innerText(), /of 10 seconds measured/);
  await page.locator('#media-verdict').waitFor({ state: 'visible', timeout: 30000 });

  // A clean path; on a loaded test machine the page may rightly blame the busy computer.
  const clean = /^(Your connection carries voice well|This computer was too busy to send voice on time)/;
  assert.match(await page.locator('#media-verdict').innerText(), clean);
  assert.equal(await page.locator('#media-rating').textContent(), 'Good');
  assert.match(await page.locator('#media-mos').textContent(), /^4\.[34]\d$/);
  assert.equal(await page.locator('#media-plot .rtt circle').count(), 10);
  assert.equal(await page.locator('#media-plot .jitter circle').count(), 10);
  assert.equal(await page.locator('#media-plot .loss').count(), 0);
  assert.equal(await page.locator('#media-rows tr').count(), 8);  // the marking's row last
  assert.match(await page.locator('#media-rows tr').nth(7).innerText(), /^Priority marking \(DSCP\)\s+DSCP 46 sent, 46 arrived\s+DSCP 46 sent, 46 arrived$/);
  assert.match(await page.locator('#media-rows tr').nth(0).innerText(), /Packets received\s+500\s+500/);
  assert.match(await page.locator('#media-rtt').innerText(), /^Round trip: [\d.]+ ms typical/);
  assert.match(await page.locator('#media .fineprint').innerText(), /E-model \(ITU-T G\.107.*G\.711/s);
  assert.equal(await page.locator('#media-run').isDisabled(), false);
  await screenshot(page, 'call-quality');

  await page.click('#report-copy');
  await page.locator('#report-status', { hasText: 'Copied' }).waitFor();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /^VoIP network test results\nTime: \S+\nAgent: testtool \d+\.\d+\.\d+\nPage: http:\/\/127\.0\.0\.1:8080\/\n/);
  assert.match(copied, /\nSIP ALG \(\S+\)\n  No SIP ALG seen/);
  // The options first, in the page's own words.
  assert.match(copied, /\nCall quality \(\S+\)\n  (Your connection carries voice well|This computer was too busy).*\n  Length: 10 seconds\n  Line: idle\n  Priority marking: voice \(DSCP 46, EF\)\n  Rating: Good\n  MOS \(E-model, G\.711\): 4\.\d\d/);
  assert.match(copied, /\n  Packets sent: 500\n/);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#report-download')]);
  assert.equal(download.suggestedFilename(), 'voip-test-results.json');
  const report = JSON.parse(await readFile(await download.path(), 'utf8'));
  assert.match(report.agentVersion, /^testtool /);
  assert.deepEqual(report.tests.map((r) => r.id), ['alg', 'media']);
  assert.equal(report.tests[1].data.Sent, 500);
  assert.equal(report.tests[1].data.PerSecond.length, 10);
});

test('a peer without the media service: no voice path, said plainly, after about 3 seconds', async (t) => {
  const start = track(t);
  await start(startPeer(['-media', '0']));
  await start(startAgent());
  const page = await openPage(t);
  const began = Date.now();
  const verdict = await runMedia(page, 20);
  assert.ok(Date.now() - began < 15000, 'ended early');
  assert.match(verdict, /^No voice traffic got through to the test peer and back/);
  assert.match(verdict, /Details: no answer from the test peer at 127\.0\.0\.1:5004/);
  assert.equal(await page.locator('#media-results').isVisible(), true);
  assert.equal(await page.locator('#media-rating').textContent(), 'No voice path');
  assert.equal(await page.locator('#media-mos').textContent(), '–');
  assert.match(await page.locator('#media-rtt').innerText(), /no packet came back/);
  assert.equal(await page.locator('#media-plot').isVisible(), false);
  assert.equal(await page.locator('#media-figures').isVisible(), false);
  await screenshot(page, 'call-quality-no-path');
});

test('call quality: answers that stop coming back after second 1 are one-way audio, not upload loss', async (t) => {
  const start = track(t);
  await start(startPeer());
  await start(startAgent());
  // The open answer (100 bytes with its IP and UDP headers) and the answers to the first
  // second's 50 packets (200 bytes each) pass; nothing after them, the close answer neither.
  cutReturnPath(t, 100 + 50 * 200 + 100);
  const page = await openPage(t);
  const verdict = await runMedia(page, 10);
  assert.match(verdict, /^Nothing came back from the test peer after second 1: calls would have one-way audio from then on\. UDP from the test peer to this computer stopped getting through \(the return path\)\./);
  assert.doesNotMatch(verdict, /Upload loses/);
  // No upload marks for the seconds nothing told of; a download mark for each of them.
  assert.equal(await page.locator('#media-plot .loss.up').count(), 0);
  assert.equal(await page.locator('#media-plot .loss.down').count(), 9);
  assert.match(await page.locator('#media-plot .loss.down').first().locator('title').textContent(), /^second 2: 50 packets lost on the download$/);
  assert.match(await page.locator('#media-rows tr').nth(0).innerText(), /Packets received\s+–\s+50/);
  assert.match(await page.locator('#media-rows tr').nth(1).innerText(), /Lost\s+–\s+450 \(90 %\)/);
  await screenshot(page, 'call-quality-return-path-cut');
});

test('call quality on a busy line: the idle and busy figures side by side, the grade, the marking each way', async (t) => {
  const start = track(t);
  await start(startPeer());
  await start(startAgent());
  const page = await openPage(t);
  await page.selectOption('#media-load', 'up');
  // The shortest length offered is lengthened to the 15 s a busy line needs.
  await runMedia(page, 10);
  await page.locator('#media-bloat').waitFor({ state: 'visible' });
  // Loopback keeps no queue: the line stays responsive, and the marking arrives unchanged.
  assert.match(await page.locator('#media-bloat').innerText(), /^Your line stays responsive when busy: it adds only \d+ ms under load \(grade A\+?\)\.$/);
  assert.equal(await page.locator('#media-phases').isVisible(), true);
  assert.equal(await page.locator('#media-phase-rows tr').count(), 8);
  assert.match(await page.locator('#media-phase-rows tr').first().innerText(), /^Round trip, median\t[\d.]+ ms\t[\d.]+ ms$/);
  assert.match(await page.locator('#media-rows').innerText(), /Priority marking \(DSCP\)\tDSCP 46 sent, 46 arrived\tDSCP 46 sent, 46 arrived/);
  assert.equal(await page.locator('#media-bar').getAttribute('max'), '15');
  await screenshot(page, 'media-busy-line');
});
