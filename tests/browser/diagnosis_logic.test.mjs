// The summary's rules, run in Node from the page's files: the bands at their edges, the
// findings a set of results gives, their order, their places, and what did not run.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { importPage } from './page_modules.mjs';

const {
  BURST_BANDS, BURST_WINDOW_PACKETS, JITTER_BANDS, LOSS_BANDS, R_BANDS, RTT_BANDS, TARGETS, burstBand, diagnose, hostOf,
  isPrivateOrCgnat, jitterBand, lossBand, rBand, resultsFromRuns, rttBand, sectionTone, sentenceTone,
} = await importPage('diagnosis.js');
const { silentProbeVerdict, udp5060, variantsVerdict } = await importPage('alg_variants.js');

test('bands: each edge value belongs to the band above it, no value falls between bands', () => {
  const cases = [
    [lossBand, 0, 'good'], [lossBand, 0.999, 'good'], [lossBand, 1, 'warn'], [lossBand, 4.999, 'warn'], [lossBand, 5, 'bad'], [lossBand, 100, 'bad'],
    [burstBand, 0, 'good'], [burstBand, 9.99, 'good'], [burstBand, 29.99, 'warn'], [burstBand, 30, 'bad'],
    [jitterBand, 29.99, 'good'], [jitterBand, 30, 'warn'], [jitterBand, 49.9, 'warn'], [jitterBand, 50, 'bad'],
    [rttBand, 99.9, 'good'], [rttBand, 100, 'warn'], [rttBand, 299.9, 'warn'], [rttBand, 300, 'bad'],
    [rBand, 93.2, 'good'], [rBand, 80, 'good'], [rBand, 79.99, 'warn'], [rBand, 70, 'warn'], [rBand, 69.9, 'bad'], [rBand, 0, 'bad'], [rBand, -5, 'bad'],
  ];
  for (const [fn, value, tone] of cases) assert.equal(fn(value).tone, tone, `${fn.name}(${value})`);
  for (const bands of [LOSS_BANDS, BURST_BANDS, JITTER_BANDS, RTT_BANDS]) {
    assert.equal(bands.at(-1).upTo, Infinity);
    for (let i = 1; i < bands.length; i++) assert.ok(bands[i].upTo > bands[i - 1].upTo);
  }
  assert.equal(R_BANDS.at(-1).from, -Infinity);
  assert.equal(rBand(90).label, 'best (R 90 or more)');
  assert.equal(rBand(89.99).label, 'high (R 80 to under 90)');
});

test('the 200 ms burst band: one lost packet of the window\'s 10 is no burst, two are; the target is quoted as published', () => {
  // The window holds 10 packets at 50 a second: its figure moves in steps of 10 %.
  const cases = [
    [0, 10, 'good'], [10, 10, 'good'], [10.01, 10, 'warn'], [20, 10, 'warn'], [29.99, 10, 'warn'], [30, 10, 'bad'], [100, 10, 'bad'],
    // A window of 20 packets: one is 5 %, two are 10 %, which is no longer under 10 %.
    [5, 20, 'good'], [9.99, 20, 'good'], [10, 20, 'warn'],
  ];
  for (const [pct, packets, tone] of cases) assert.equal(burstBand(pct, packets).tone, tone, `${pct} % of ${packets}`);
  assert.equal(BURST_WINDOW_PACKETS, 10);
  assert.equal(burstBand(10).label, "one packet of the window's 10: not a burst");
  assert.equal(burstBand(5).label, 'under 10 %');
  assert.equal(TARGETS.burst, 'burst loss under 10 % in any 200 ms');
  const run = (burst) => diagnose({ media: { data: media({ Up: { Worst15sLossPct: 0.2, Worst200msBurstLossPct: burst } }) } }, NET_WIRED);
  assert.deepEqual(run(10).findings, []);
  const two = run(20).findings;
  assert.equal(two.length, 1);
  assert.equal(two[0].severity, 'warn');
  assert.ok(two[0].figures.some(([l, v]) => /200-ms burst loss, upload/.test(l) && v === '20 % (more than one packet, under 30 %)'));
});

test('addresses: private and carrier-grade NAT ranges at their edges', () => {
  const cases = [
    ['10.0.0.1', true], ['9.255.255.255', false], ['172.16.0.1', true], ['172.31.255.255', true], ['172.32.0.1', false],
    ['192.168.1.1', true], ['192.169.0.1', false], ['100.64.0.1', true], ['100.127.255.255', true], ['100.128.0.1', false],
    ['203.0.113.5', false], ['fe80::1', false], ['', false],
  ];
  for (const [a, want] of cases) assert.equal(isPrivateOrCgnat(a), want, a);
  assert.equal(hostOf('203.0.113.5:4000'), '203.0.113.5');
  assert.equal(hostOf('[2001:db8::1]:5060'), '2001:db8::1');
});

const INVITE = (host) => [
  'INVITE sip:echo@198.51.100.7 SIP/2.0',
  `Via: SIP/2.0/UDP ${host}:5060;branch=z9hG4bK1`,
  `Contact: <sip:user@${host}:5060>`,
  'Content-Length: 0', '', ''].join('\r\n');

const alg = (written) => ({ Payload: INVITE('192.168.1.20'), Received: INVITE(written), ReceivedRaw: 'x' });
const allPorts = () => ({ PortTests: Array.from({ length: 51 }, (_, i) => ({ Port: 15000 + 100 * i, Send: 'a', Received: 'a' })) });
const natb = (over = {}) => ({ Runs: [{}], MappedAddress: '203.0.113.5:40000', Mapping: 'endpoint-independent', Filtering: 'endpoint-independent', BehindNat: true, Stable: true, Error: '', ...over });
const dir = (over = {}) => ({ Received: 1000, Lost: 0, LossPct: 0, Reordered: 0, JitterMs: 2, ...over });
const media = (over = {}) => ({ Up: dir(over.Up), Down: dir(over.Down), RttMs: { Median: over.rtt ?? 20 }, Quality: { R: over.R ?? 92, Rating: 'good' }, Error: '' });
const NET_WIRED = { LocalAddress: '192.168.1.20', InterfaceKind: 'wired', Gateway: '192.168.1.1', WifiSignal: null };

test('nothing ran: no red, and the summary says what did not run', () => {
  const d = diagnose({});
  assert.equal(d.tone, 'none');
  assert.ok(d.tests.every((t) => t.state === 'not-run'));
});

test('all clear only when every test that ran passed; tests that did not run say so', () => {
  const d = diagnose({ ports: { data: allPorts() }, media: { data: media() } }, NET_WIRED);
  assert.equal(d.tone, 'good');
  assert.deepEqual(d.findings, []);
  assert.match(d.headline, /All clear in the 2 tests that ran; 5 did not run/);
  assert.equal(d.tests.find((t) => t.id === 'alg').state, 'not-run');
  const failed = diagnose({ ports: { data: allPorts() }, alg: { error: 'The agent answered /algTest with status 500.' } });
  assert.equal(failed.tone, 'warn');
  assert.equal(failed.tests.find((t) => t.id === 'alg').state, 'could-not-run');
});

test('an ALG that wrote a private address other than the public one sits behind another NAT', () => {
  const d = diagnose({ alg: { data: alg('10.0.0.2') }, 'nat-behavior': { data: natb() } }, NET_WIRED);
  assert.equal(d.findings.length, 1);
  const [f] = d.findings;
  assert.equal(f.severity, 'bad');
  assert.match(f.symptom, /cannot hear you/);
  assert.match(f.place, /behind another NAT: the ALG wrote 10\.0\.0\.2.*not your public address 203\.0\.113\.5/);
  assert.ok(f.figures.some(([label, value]) => /Via changed/.test(label) && /192\.168\.1\.20:5060.*→.*10\.0\.0\.2:5060/.test(value)));
  // The public address written: the router at the gateway.
  const pub = diagnose({ alg: { data: alg('203.0.113.5') }, 'nat-behavior': { data: natb() } }, NET_WIRED);
  assert.match(pub.findings[0].place, /router at your gateway's address \(192\.168\.1\.1\)/);
});

test('findings come worst for calls first: one-way audio, then registration, then choppy voice, then delay', () => {
  const d = diagnose({
    media: { data: media({ Up: { Worst15sLossPct: 6, Worst200msBurstLossPct: 40 }, rtt: 375 }) },
    'sip-size': { data: { Sizes: [{ Size: 1000, Up: 'same', Down: 'same' }, { Size: 3000, Up: 'lost', Down: 'same' }], LargestUp: 1000, LargestDown: 3000 } },
    'nat-behavior': { data: natb({ Mapping: 'address-and-port-dependent' }) },
    'nat-keepalive': { data: { LifetimeMinS: 20, LifetimeMaxS: 25, SuggestedKeepaliveS: 15, Error: '' } },
  }, NET_WIRED);
  assert.deepEqual(d.findings.map((f) => f.kind), ['oneWay', 'register', 'incoming', 'choppy', 'delay']);
  assert.match(d.findings[0].action, /symmetric/);
  const choppy = d.findings[3];
  assert.ok(choppy.targets.includes('loss under 1 % in any 15 s'));
  assert.ok(choppy.targets.includes('burst loss under 10 % in any 200 ms'));
  assert.match(d.findings[4].symptom, /talk over each other/);
  assert.equal(d.tone, 'bad');
});

test('jitter bursts on a weak Wi-Fi point at the Wi-Fi; on a cable at the provider\'s path', () => {
  const jittery = { media: { data: media({ Up: { Worst15sJitterMs: 65 } }) } };
  const wifi = diagnose(jittery, { ...NET_WIRED, InterfaceKind: 'wifi', WifiSignal: 30 });
  assert.match(wifi.findings[0].place, /your PC's Wi-Fi \(signal 30 of 100\)/);
  assert.match(wifi.findings[0].action, /closer to the Wi-Fi/);
  assert.ok(wifi.findings[0].targets.includes('jitter under 30 ms in any 15 s'));
  const wired = diagnose(jittery, NET_WIRED);
  assert.match(wired.findings[0].place, /provider's path/);
  // 27 % reordered is mentioned even with no loss.
  const reordered = diagnose({ media: { data: media({ Down: { Reordered: 270 } }) } }, NET_WIRED);
  assert.ok(reordered.findings[0].figures.some(([l, v]) => /Reordered/.test(l) && v === '27 %'));
});

test('an unreachable peer is said once, refused or silent, not once per test', () => {
  const silent = diagnose({
    alg: { data: { Payload: 'x', Received: '', ReceivedRaw: '' } },
    ports: { data: { PortTests: [{ Port: 15000, Send: 'a', Received: '' }] } },
    media: { data: { Up: { Received: 0 }, Down: { Received: 0 }, RttMs: {}, Quality: { R: null, Rating: 'no media path' }, Error: 'no answer from the test peer' } },
  });
  assert.equal(silent.findings.length, 1);
  assert.equal(silent.findings[0].kind, 'peer');
  assert.match(silent.findings[0].place, /silent/);
  const refused = diagnose({ 'nat-keepalive': { data: { Error: 'connect: Connection refused', LifetimeMinS: 0, LifetimeMaxS: 0 } }, alg: { data: { Payload: 'x', Received: '', ReceivedRaw: '' } } });
  assert.equal(refused.findings.length, 1);
  assert.match(refused.findings[0].place, /refused/);
});

test('one silent port is not called blocked', () => {
  const ports = allPorts();
  ports.PortTests = ports.PortTests.slice(0, 12);
  ports.PortTests[11].Received = '';
  const d = diagnose({ ports: { data: ports } });
  assert.equal(d.findings[0].severity, 'warn');
  assert.match(d.findings[0].action, /Port 16100 did not answer once; run the port test again to confirm/);
  assert.doesNotMatch(JSON.stringify(d), /is blocked/);
});

test('the results come from the recorded runs; a section\'s tone is its worst finding', () => {
  const r = resultsFromRuns([{ id: 'alg', verdict: 'x', data: null }, { id: 'media', verdict: 'y', data: { a: 1 } }, { id: 'other', data: {} }]);
  assert.deepEqual(r, { alg: { error: 'x' }, media: { data: { a: 1 } } });
  assert.equal(sectionTone('good', [{ severity: 'warn' }]), 'warn');
  assert.equal(sectionTone('warn', [{ severity: 'bad' }, { severity: 'warn' }]), 'bad');
  assert.equal(sectionTone('bad', []), 'bad');
});

const { clearRuns, recordRun, reportJson, reportText, withoutAddresses } = await importPage('test_report.js');

test('the report holds the findings with figures and targets, the test host, browser and time zone; addresses can be left out', () => {
  clearRuns();
  const data = { alg: { data: alg('10.0.0.2') }, 'nat-behavior': { data: natb() } };
  recordRun({ id: 'alg', title: 'SIP ALG', verdict: 'A SIP ALG rewrote the INVITE on the way.', data: data.alg.data }, new Date('2027-01-04T08:00:00Z'));
  const { findings } = diagnose(data, NET_WIRED);
  const meta = { agentVersion: 'testtool 1.2', time: new Date('2027-01-04T08:01:00Z'), testHost: 'peer.example.net', browser: 'Mozilla/5.0 (X11; Linux x86_64) Chrome/142', timeZone: 'Europe/Copenhagen', findings };
  const text = reportText(meta);
  for (const want of [/Time: 2027-01-04T08:01:00\.000Z\nAgent: testtool 1\.2\nTime zone of this computer: Europe\/Copenhagen \(the times here are UTC\)/, /Test site: peer\.example\.net/,
    /Browser and OS: .*Linux.*Chrome/, /1\. The other side cannot hear you/, /Where: a router behind another NAT/, /Via changed: .*192\.168\.1\.20:5060.*→.*10\.0\.0\.2:5060/]) {
    assert.match(text, want);
  }
  const hidden = reportText({ ...meta, hideAddresses: true });
  assert.doesNotMatch(hidden, /192\.168|10\.0\.0\.2|203\.0\.113/);
  assert.match(hidden, /Time: 2027-01-04T08:01:00\.000Z/);
  const json = JSON.parse(reportJson({ ...meta, hideAddresses: true }));
  assert.equal(json.timeZone, 'Europe/Copenhagen');
  assert.equal(json.findings[0].kind, 'oneWay');
  assert.doesNotMatch(JSON.stringify(json), /192\.168\.1\.20/);
  assert.equal(withoutAddresses('to [2001:db8::5]:5060 and fe80::1 at 08:01:00'), 'to [(address left out)]:5060 and (address left out) at 08:01:00');
  clearRuns();
});

test('a box is never greener than its own words, and a varying delay is a finding', () => {
  const cases = [
    ['The delay on the download varies a lot (up to 61.0 ms): other traffic competes with voice.', 'warn'],
    ['A round trip takes 375 ms: people will talk over each other.', 'bad'],
    ['Upload loses 3.2% of packets here and there: often a weak Wi-Fi signal. Voice will break up.', 'bad'],
    ['Port 16100 did not answer once (no echo within 5 seconds); run the test again to confirm.', 'warn'],
    ['Your connection carries voice well: no notable loss, delay or jitter in either direction.', 'good'],
    ['No SIP ALG seen: the INVITE reached the test peer unchanged.', 'good'],
  ];
  for (const [text, tone] of cases) assert.equal(sentenceTone(text), tone, text);
  const d = diagnose({ media: { data: media({ Down: { PdvP99Ms: 61 } }) } }, NET_WIRED);
  assert.equal(d.findings.length, 1);
  assert.equal(d.findings[0].severity, 'warn');
  assert.match(d.findings[0].symptom, /Choppy audio when someone uploads/);
  assert.match(d.findings[0].targets[0], /under 40 ms/);
  assert.equal(diagnose({ media: { data: media({ Down: { PdvP99Ms: 39.9 } }) } }, NET_WIRED).findings.length, 0);
});

// The variants' document: [transport, port, outcome] per variant, the baseline first.
const variantsDoc = (rows) => ({
  Variants: rows.map(([Transport, DstPort, Outcome], i) => ({
    Method: i === 2 ? 'REGISTER' : 'INVITE', Transport, DstPort, LineEnds: i === 0 ? 'LF' : 'CRLF', Outcome,
    Sent: INVITE('192.168.1.20'), Received: Outcome === 'no reply' ? '' : INVITE('192.168.1.20'), Error: '',
  })),
});
const ALL_ANSWERED = [['UDP', 5060, 'same'], ['UDP', 5060, 'same'], ['UDP', 5060, 'same'], ['TCP', 5060, 'same'], ['UDP', 5080, 'same']];
const SILENT_5060 = [['UDP', 5060, 'no reply'], ['UDP', 5060, 'no reply'], ['UDP', 5060, 'no reply'], ['TCP', 5060, 'same'], ['UDP', 5080, 'same']];
const silentAlg = { Payload: 'x', Received: '', ReceivedRaw: '' };

test('UDP port 5060 as both SIP ALG tests saw it: a lost INVITE among answers is not a block, silence everywhere is', () => {
  const cases = [
    // [name, results, kind, severity, words]
    ['probe lost, variants answered', { alg: { data: silentAlg }, 'alg-variants': { data: variantsDoc(ALL_ANSWERED) } }, 'other', 'warn', /answered 3 of 4 SIP messages: the port is open/],
    ['probe lost, nothing else on 5060', { alg: { data: silentAlg }, ports: { data: allPorts() } }, 'register', 'warn', /one lost datagram is not a blocked port/],
    ['probe and every UDP 5060 variant silent, TCP answered', { alg: { data: silentAlg }, 'alg-variants': { data: variantsDoc(SILENT_5060) } }, 'register', 'bad', /never answered while the test peer answered elsewhere/],
    ['probe answered, one variant lost', { alg: { data: alg('192.168.1.20') }, 'alg-variants': { data: variantsDoc([['UDP', 5060, 'no reply'], ...ALL_ANSWERED.slice(1)]) } }, 'other', 'warn', /answered 3 of 4/],
  ];
  for (const [name, results, kind, severity, words] of cases) {
    const d = diagnose(results, NET_WIRED);
    assert.equal(d.findings.length, 1, `${name}: ${JSON.stringify(d.findings)}`);
    assert.equal(d.findings[0].kind, kind, name);
    assert.equal(d.findings[0].severity, severity, name);
    assert.match(d.findings[0].action, words, name);
    assert.doesNotMatch(JSON.stringify(d), /is blocked|may be blocked/, name);
  }
  assert.deepEqual(diagnose({ alg: { data: alg('192.168.1.20') }, 'alg-variants': { data: variantsDoc(ALL_ANSWERED) } }, NET_WIRED).findings, []);
  assert.deepEqual(udp5060(silentAlg, variantsDoc(SILENT_5060)), { tries: 4, answered: 0 });
  assert.deepEqual(udp5060(null, null), { tries: 0, answered: 0 });
});

test('the SIP ALG boxes agree: the probe\'s box knows what the variants got on 5060, and the other way round', () => {
  const lost = silentProbeVerdict(udp5060(silentAlg, variantsDoc(ALL_ANSWERED)));
  assert.equal(lost.tone, 'warn');
  assert.match(lost.text, /3 of the 4 SIP messages sent to UDP port 5060 on this page got an answer: the port is open/);
  const alone = silentProbeVerdict(udp5060(silentAlg, null));
  assert.equal(alone.tone, 'warn');
  assert.match(alone.text, /one lost datagram is not a blocked port/);
  const none = silentProbeVerdict(udp5060(silentAlg, variantsDoc(SILENT_5060)));
  assert.equal(none.tone, 'bad');
  assert.match(none.text, /None of the 4 SIP messages/);
  for (const v of [lost, alone, none]) assert.doesNotMatch(v.text, /blocked on the way|may be blocked/);
  // The variants silent on UDP 5060 after the probe got an answer there: lost, not a firewall.
  const after = variantsVerdict(variantsDoc(SILENT_5060), undefined, alg('192.168.1.20'));
  assert.ok(after.advice.some((a) => /answered the SIP ALG test: datagrams were lost on the way, the port is not blocked/.test(a)), after.advice.join(' '));
  assert.ok(!after.advice.some((a) => /firewall/.test(a)));
  assert.ok(variantsVerdict(variantsDoc(SILENT_5060), true).advice.some((a) => /a firewall on the way drops SIP/.test(a)));
  // One variant lost where its port answered others: a warning, not a failure.
  const oneLost = variantsVerdict(variantsDoc([['UDP', 5060, 'no reply'], ...ALL_ANSWERED.slice(1)]));
  assert.equal(oneLost.tone, 'warn');
  assert.match(oneLost.advice.join(' '), /datagrams were lost on the way, not a blocked port/);
  // A transport that never answered stays a failure.
  assert.equal(variantsVerdict(variantsDoc([...ALL_ANSWERED.slice(0, 3), ['TCP', 5060, 'no reply'], ['UDP', 5080, 'same']])).tone, 'bad');
});

test('a busy line that adds delay: choppy audio when someone uploads, at the router\'s queue; the delay finding uses the idle line', () => {
  // The whole run's delay variation and median round trip carry the busy phase's queue.
  const loaded = (added) => media({ Up: { Worst15sLossPct: 0, Worst200msBurstLossPct: 0, Worst15sJitterMs: 8, PdvP99Ms: added / 2 }, rtt: 21 + added / 2 });
  const doc = (grade, added, dirn = 'up') => ({ ...loaded(added), Idle: { RttMs: { Median: 21, P95: 25 } }, Loaded: { RttMs: { Median: 21 + added, P95: 30 + added } },
    Load: { Direction: dirn, Streams: 4, UpMbps: 7.6, DownMbps: null, Seconds: 10 }, Bufferbloat: { AddedRttMs: added, Grade: grade } });
  const cases = [
    ['A', 12, 'up', []],
    ['B', 45, 'up', [['choppy', 'warn', /when someone uploads$/]]],
    ['C', 180, 'up', [['choppy', 'bad', /when someone uploads$/]]],
    ['F', 600, 'down', [['choppy', 'bad', /when someone downloads or streams$/]]],
  ];
  for (const [grade, added, dirn, want] of cases) {
    const d = diagnose({ media: { data: doc(grade, added, dirn) } }, NET_WIRED);
    // Jitter-buffer-sized variation under load belongs to the busy line's finding; no delay
    // finding, since the idle line's round trip is 21 ms.
    assert.deepEqual(d.findings.map((f) => [f.kind, f.severity]), want.map(([k, s]) => [k, s]), grade);
    if (!want.length) continue;
    const [f] = d.findings;
    assert.match(f.symptom, want[0][2]);
    assert.match(f.place, /the queue of the router at your gateway's address \(192\.168\.1\.1\)/);
    assert.match(f.action, /SQM/);
    assert.ok(f.figures.some(([l, v]) => l === 'Round trip added by the busy line' && v === `${added} ms (grade ${grade})`));
    assert.equal(f.targets[0], TARGETS.bloat);
  }
});

test('the one-line answer at the top: the worst finding, how many more, or all clear', () => {
  assert.match(diagnose({}).answer, /^No test has run yet/);
  const two = diagnose({ alg: { data: alg('10.0.0.2') }, 'nat-behavior': { data: natb({ Mapping: 'address-and-port-dependent' }) } }, NET_WIRED);
  assert.equal(two.answer, 'The other side cannot hear you, or calls drop after about 30 s (and 1 more problem below).');
  assert.equal(diagnose({ ports: { data: allPorts() } }).answer, 'No problem found in the one test that ran; 6 did not run.');
  const all = {
    alg: { data: alg('192.168.1.20') }, ports: { data: allPorts() }, 'alg-variants': { data: variantsDoc(ALL_ANSWERED) },
    'sip-size': { data: { Sizes: [{ Size: 500, Up: 'same', Down: 'same' }] } }, 'nat-keepalive': { data: { LifetimeMinS: 120, LifetimeMaxS: 0, SuggestedKeepaliveS: 25, Error: '' } },
    'nat-behavior': { data: natb() }, media: { data: media() },
  };
  const clear = diagnose(all, NET_WIRED);
  assert.deepEqual(clear.findings, []);
  assert.equal(clear.answer, 'Your connection is ready for calls: every test passed.');
  // A STUN server with one address: the mapping untested is no pass (and no red).
  const part = diagnose({ ...all, 'nat-behavior': { data: natb({ Mapping: 'unknown' }) } }, NET_WIRED);
  assert.equal(part.tone, 'warn');
  assert.equal(part.tests.find((x) => x.id === 'nat-behavior').state, 'partial');
  assert.match(part.tests.find((x) => x.id === 'nat-behavior').text, /^tested in part: how the router maps ports could not be measured/);
  assert.equal(part.answer, 'No problem found, but some tests could not run or ran only in part: see below.');
});
