// The call quality section's own rules, run in Node from the page's files: the sentence for
// each kind of result, the figures table, the report entry, the stream's lines, the plot's
// scale and the gauge's angle.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { importPage } from './page_modules.mjs';

const { takeLines } = await importPage('media_client.js');
const { gaugeAngle } = await importPage('media_gauge.js');
const { PLOT, drawingWidth, position, yMax } = await importPage('media_plot.js');
const { cutOff, directionRows, mediaAdvice, mediaRun, rttText } = await importPage('media_verdict.js');
const { clearRuns, recordRun, reportJson, reportText } = await importPage('test_report.js');

function direction(over = {}) {
  return { Received: 1000, Lost: 0, LossPct: 0, MaxBurst: 0, BurstR: 1, Reordered: 0, Duplicates: 0, JitterMs: 0.8, PdvP99Ms: 3.1, ...over };
}

function doc(over = {}) {
  return {
    Sent: 1000,
    RttMs: { Min: 18.2, Median: 21.4, P95: 30.2, Max: 44.9 },
    Up: direction(over.Up),
    Down: direction(over.Down),
    Quality: { DelayMs: 50.7, BufferMs: 20, R: 92, Mos: 4.38, MosNoPlc: 4.38, Rating: 'good', ...over.Quality },
    PerSecond: [{ T: 1, RttMs: 21.4, JitterMs: 0.8, UpLost: 0, DownLost: 0 }],
    SenderJitterMs: over.SenderJitterMs ?? 0.4,
    Error: over.Error ?? '',
    ...(over.RttMs ? { RttMs: over.RttMs } : {}),
  };
}

const noPath = (error) => doc({
  Quality: { DelayMs: null, BufferMs: null, R: null, Mos: null, MosNoPlc: null, Rating: 'no media path' },
  Up: { Received: 0, Lost: null, LossPct: null, MaxBurst: null, BurstR: null, Reordered: null, Duplicates: null, JitterMs: null, PdvP99Ms: null },
  Down: { Received: 0, Lost: null, LossPct: null, MaxBurst: null, BurstR: null, Reordered: null, Duplicates: null, JitterMs: null, PdvP99Ms: null },
  RttMs: { Min: null, Median: null, P95: null, Max: null },
  Error: error,
});

test('one plain sentence for each kind of result', () => {
  const cases = [
    [doc(), 'good', /^Your connection carries voice well/],
    [doc({ Up: { Lost: 20, LossPct: 2, MaxBurst: 4, BurstR: 2.6 }, Quality: { Rating: 'acceptable' } }), 'warn',
      /^Upload loses 2.0% of packets in bursts: usually Wi-Fi or a saturated upload\./],
    [doc({ Down: { Lost: 31, LossPct: 3.1, MaxBurst: 1, BurstR: 1.0 }, Quality: { Rating: 'poor' } }), 'bad',
      /^Download loses 3.1% of packets here and there: often a weak Wi-Fi signal or a faulty cable/],
    // The larger loss is named when both directions lose.
    [doc({ Up: { LossPct: 1.2, BurstR: 1 }, Down: { LossPct: 5, BurstR: 3 }, Quality: { Rating: 'bad' } }), 'bad', /^Download loses 5.0%/],
    [doc({ Down: { JitterMs: 14.2, PdvP99Ms: 61 } }), 'good', /^The delay on the download varies a lot \(up to 61.0 ms\)/],
    [doc({ RttMs: { Min: 290, Median: 340, P95: 360, Max: 400 }, Quality: { Rating: 'acceptable' } }), 'warn', /^A round trip takes 340 ms/],
    // Packets out of order are named, at the summary's edges (1 % a warning, 5 % bad).
    [doc({ Down: { Reordered: 270 } }), 'bad', /^27 % of the packets on the download arrived out of order: the jitter buffer must wait for them or drop them/],
    [doc({ Up: { Reordered: 10 } }), 'warn', /^1 % of the packets on the upload arrived out of order/],
    [doc({ Up: { Reordered: 9 } }), 'good', /^Your connection carries voice well/],
    [doc({ SenderJitterMs: 25 }), 'good', /^This computer was too busy to send voice on time \(up to 25.0 ms late\)/],
    [noPath('no answer from the test peer at 192.0.2.1:5004 to 12 open requests within 3 s: UDP to port 5004 is blocked on the way, or the test peer is down'), 'bad',
      /^No voice traffic got through to the test peer and back/],
    [noPath('the test peer at 192.0.2.1:5004 received 150 of the 150 packets sent in 3 s, but none of its answers came back: UDP from the test peer to this computer is blocked on the way'), 'bad',
      /^Voice reaches the test peer, but nothing comes back: calls would have one-way audio \(you are heard, but hear nothing\)/],
    [noPath('the test peer at 192.0.2.1:5004 answered the open request, but received none of the 150 packets sent in 3 s'), 'bad',
      /^Voice from this computer never reaches the test peer/],
  ];
  for (const [d, tone, sentence] of cases) {
    const advice = mediaAdvice(d);
    assert.equal(advice.tone, tone, advice.sentence);
    assert.match(advice.sentence, sentence);
  }
});

// A 10-second test at 20 ms whose answers stopped coming back during second `after + 1`:
// the upload's losses unknown (upLost null), or told by the test peer's totals.
function cut({ after = 1, upLost = null, way = 'down' } = {}) {
  const lostAfter = 500 - 50 * after - 3;
  const upload = upLost === null
    ? { Received: null, Lost: null, LossPct: null, MaxBurst: null, BurstR: null }
    : { Received: 500 - upLost, Lost: upLost, LossPct: upLost / 5, MaxBurst: upLost, BurstR: upLost ? 50 : 1 };
  const d = doc({
    Up: upload,
    Down: way === 'up' ? { Received: 53 } : { Received: 53, Lost: lostAfter, LossPct: 89.4, MaxBurst: lostAfter, BurstR: 40 },
    Quality: { Rating: 'bad', R: 20, Mos: 1.5, MosNoPlc: 1.2 },
  });
  d.Sent = 500;
  d.PerSecond = Array.from({ length: 10 }, (_, i) => {
    const t = i + 1;
    const before = t <= after;
    const lostHere = before ? 0 : t === after + 1 ? 47 : 50;
    return {
      T: t,
      RttMs: t <= after + 1 ? 21 : null,
      JitterMs: 0.8,
      UpLost: upLost === null && !before ? null : way === 'up' ? lostHere : 0,
      DownLost: way === 'up' ? 0 : lostHere,
    };
  });
  return d;
}

test('a stream that nothing came back for from some second on: one-way audio, not upload loss', () => {
  // Nothing came back after second 2 (second 2 had 3 answers), and no totals either.
  const unknown = cut();
  assert.deepEqual(cutOff(unknown), { after: 2, way: 'down', upKnown: false });
  let advice = mediaAdvice(unknown);
  assert.equal(advice.tone, 'bad');
  assert.match(advice.sentence, /^Nothing came back from the test peer after second 2: calls would have one-way audio from then on\. UDP from the test peer to this computer stopped getting through \(the return path\)\. The test peer's count never came back either, so whether your voice still reached it is unknown\.$/);
  assert.doesNotMatch(advice.sentence, /Upload loses/);
  // The peer's totals came back: it kept receiving.
  advice = mediaAdvice(cut({ upLost: 0 }));
  assert.match(advice.sentence, /^Nothing came back from the test peer after second 2: .* The test peer kept receiving your voice: you are heard, but hear nothing\.$/);
  // The peer's totals tell it stopped receiving: the way out was cut.
  const out = cut({ upLost: 447, way: 'up' });
  assert.deepEqual(cutOff(out), { after: 2, way: 'up', upKnown: true });
  assert.match(mediaAdvice(out).sentence, /^Voice from this computer stopped reaching the test peer after second 2: calls would have one-way audio from then on \(you hear, but are not heard\)\./);
  // A stream that came back to its end, and a last row of a packet or two without an answer,
  // are no cut.
  assert.equal(cutOff(doc()), null);
  const tail = doc();
  tail.PerSecond = [{ T: 1, RttMs: 21, JitterMs: 1, UpLost: 0, DownLost: 0 }, { T: 2, RttMs: null, JitterMs: 1, UpLost: 0, DownLost: 1 }];
  assert.equal(cutOff(tail), null);
  // The figures and the report: dashes for what is unknown, never "null".
  const rows = directionRows(unknown);
  assert.deepEqual(rows.slice(0, 3).map((r) => r[1]), ['–', '–', '–']);
  const upload = mediaRun(unknown).figures.find(([label]) => label === 'Upload');
  assert.deepEqual(upload, ['Upload', 'lost –, jitter 0.80 ms, longest burst –']);
  assert.ok(!JSON.stringify(mediaRun(unknown).figures).includes('null'));
});

test('figures per direction, and dashes where nothing was measured', () => {
  const rows = directionRows(doc({ Up: { Lost: 12, LossPct: 1.2, MaxBurst: 3, BurstR: 2.25 } }));
  assert.deepEqual(rows[1], ['Lost', '12 (1.2 %)', '0 (0.0 %)']);
  assert.deepEqual(rows[2], ['Longest loss burst', '3 (burst ratio 2.25)', '–']);
  assert.deepEqual(rows[3], ['Jitter (RFC 3550)', '0.80 ms', '0.80 ms']);
  assert.equal(rows.length, 7);
  const none = directionRows(noPath('x'));
  assert.deepEqual(none.map((r) => r[1]), ['0', '–', '–', '–', '–', '–', '–']);
  assert.equal(rttText(doc()), 'Round trip: 21.4 ms typical (min 18.2 ms, 95 % below 30.2 ms, max 44.9 ms).');
  assert.equal(rttText(noPath('x')), 'Round trip: no packet came back.');
});

test('the report lists the call quality run with its key figures beside the other tests', () => {
  clearRuns();
  recordRun({ id: 'alg', title: 'SIP ALG', verdict: 'No SIP ALG seen: the INVITE reached the test peer unchanged.' }, new Date('2026-12-16T10:00:00Z'));
  recordRun(mediaRun(doc()), new Date('2026-12-16T10:01:00Z'));
  const text = reportText({ agentVersion: 'testtool 0.1.0', page: 'http://127.0.0.1:8080/', time: new Date('2026-12-16T10:02:00Z') });
  assert.match(text, /^VoIP network test results\nTime: 2026-12-16T10:02:00.000Z\nAgent: testtool 0.1.0\n/);
  assert.match(text, /\nCall quality \(2026-12-16T10:01:00.000Z\)\n  Your connection carries voice well/);
  assert.match(text, /\n  MOS \(E-model, G.711\): 4.38 \(without loss concealment 4.38\), R 92.0\n/);
  assert.match(text, /\n  Upload: lost 0.0 %, jitter 0.80 ms, longest burst 0\n/);
  const json = JSON.parse(reportJson({ agentVersion: 'testtool 0.1.0', time: new Date() }));
  assert.deepEqual(json.tests.map((t) => t.id), ['alg', 'media']);
  assert.equal(json.tests[1].data.Quality.Mos, 4.38);
  // A run without a result: the error is its verdict, and no MOS is claimed.
  const failed = mediaRun(noPath('no answer'));
  assert.ok(!failed.figures.some(([label]) => label.startsWith('MOS')));
  assert.deepEqual(failed.figures.at(-1), ['Error', 'no answer']);
  clearRuns();
});

test('stream lines are taken whole; a cut line waits for its end', () => {
  assert.deepEqual(takeLines('{"T":1}\n{"T":2}\n{"Se'), { lines: ['{"T":1}', '{"T":2}'], rest: '{"Se' });
  assert.deepEqual(takeLines('\n\n'), { lines: [], rest: '' });
  assert.deepEqual(takeLines('{"T":3}'), { lines: [], rest: '{"T":3}' });
});

test('the plot scale and the gauge angle', () => {
  assert.equal(yMax([]), 10);
  assert.equal(yMax([{ RttMs: 21, JitterMs: 1 }]), 50);
  assert.equal(yMax([{ RttMs: null, JitterMs: 95 }]), 200);  // 95 * 1.1 > 100
  assert.equal(yMax([{ RttMs: 99999, JitterMs: 0 }]), 10000);
  const a = position(0, 0, 10, 50);
  const b = position(10, 50, 10, 50);
  assert.ok(a.x < b.x && a.y > b.y);
  assert.equal(position(5, 500, 10, 50).y, b.y);  // clipped at the top
  // Drawn at the width it is shown, between a phone's and the full drawing's; a hidden plot
  // (0 px) at the full width. The last second ends at the drawing's right margin.
  for (const [shown, want] of [[0, 600], [250, 300], [300, 300], [342.4, 342], [600, 600], [1200, 600]]) assert.equal(drawingWidth(shown), want, String(shown));
  assert.equal(position(10, 0, 10, 50, 300).x, 300 - PLOT.right);
  assert.equal(position(0, 0, 10, 50, 300).x, PLOT.left);
  assert.equal(gaugeAngle(1), -90);
  assert.equal(gaugeAngle(4.5), 90);
  assert.equal(gaugeAngle(2.75), 0);
  assert.equal(gaugeAngle(null ?? 0), -90);
  assert.equal(gaugeAngle(9), 90);
});
