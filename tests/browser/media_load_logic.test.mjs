// The busy-line and marking rules of the call quality section, run in Node from the page's
// files: the grade's sentence to act on for each direction, the phases side by side, the
// marking each way, and what the support report carries.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { dscpAdvice, dscpRow, loadAdvice, phaseRows } from '../../page/media_load.js';
import { mediaRun } from '../../page/media_verdict.js';
import { clearRuns, recordRun, reportText } from '../../page/test_report.js';

const direction = (dscp) => ({ Received: 750, Lost: 0, LossPct: 0, MaxBurst: 0, BurstR: 1, Reordered: 0, Duplicates: 0, JitterMs: 1.2, PdvP99Ms: 9.4, Dscp: dscp });
const phase = (rtt, mos) => ({ RttMs: { Median: rtt, P95: rtt + 12 }, Up: { JitterMs: 1.1, LossPct: 0, PdvP99Ms: 4 }, Down: { JitterMs: 0.9, LossPct: 0.4, PdvP99Ms: 3 }, Mos: mos });

// A 15 s test with an upload beside it that added 180 ms; the download lost its EF marking.
function loaded({ direction: dir = 'up', added = 180.4, grade = 'C', error = '' } = {}) {
  return {
    Sent: 750,
    RttMs: { Min: 20, Median: 150, P95: 210, Max: 230 },
    Up: direction({ Sent: 46, Received: 46, Changed: false }),
    Down: direction({ Sent: 46, Received: 0, Changed: true }),
    Quality: { DelayMs: 120, BufferMs: 40, R: 80.1, Mos: 4.03, MosNoPlc: 3.9, Rating: 'good' },
    PerSecond: [{ T: 1, RttMs: 21, JitterMs: 1, UpLost: 0, DownLost: 0, Loaded: false }],
    SenderJitterMs: 0.3,
    Idle: phase(21.2, 4.38),
    Loaded: grade === null ? { RttMs: { Median: null, P95: null }, Up: { JitterMs: null, LossPct: null, PdvP99Ms: null }, Down: { JitterMs: null, LossPct: null, PdvP99Ms: null }, Mos: null } : phase(201.6, 3.7),
    Load: { Direction: dir, Streams: grade === null ? 0 : 4, UpMbps: grade === null ? null : 7.6, DownMbps: null, Seconds: 9.8 },
    Bufferbloat: { AddedRttMs: grade === null ? null : added, Grade: grade },
    Error: error,
  };
}

test('the grade gives one sentence to act on, naming what to limit', () => {
  const cases = [
    [loaded(), 'bad', 'Your line adds 180 ms when busy (grade C): enable SQM / smart queue management on the router, or limit uploads during calls.'],
    [loaded({ direction: 'down', added: 420, grade: 'F' }), 'bad', 'Your line adds 420 ms when busy (grade F): enable SQM / smart queue management on the router, or limit downloads during calls.'],
    [loaded({ direction: 'both', added: 41.6, grade: 'B' }), 'warn', 'Your line adds 42 ms when busy (grade B): enable SQM / smart queue management on the router, or limit large uploads and downloads during calls.'],
    [loaded({ added: 3.2, grade: 'A+' }), 'good', 'Your line stays responsive when busy: it adds only 3 ms under load (grade A+).'],
    [loaded({ added: -0.8, grade: 'A+' }), 'good', 'Your line stays responsive when busy: it adds only 0 ms under load (grade A+).'],
    [loaded({ grade: null, error: 'the load did not start: the test peer refused the load' }), 'warn',
      'The load could not be measured beside the call (the load did not start: the test peer refused the load): the figures are those of an idle line only.'],
  ];
  for (const [doc, tone, sentence] of cases) {
    assert.deepEqual(loadAdvice(doc), { tone, sentence });
  }
  const idle = loaded();
  delete idle.Bufferbloat;
  assert.equal(loadAdvice(idle), null);
});

test('the idle and the loaded figures side by side, and the marking each way', () => {
  const rows = phaseRows(loaded());
  assert.deepEqual(rows[0], ['Round trip, median', '21.2 ms', '202 ms']);
  assert.deepEqual(rows.at(-1), ['MOS', '4.38', '3.70']);
  assert.deepEqual(phaseRows(loaded({ grade: null }))[0], ['Round trip, median', '21.2 ms', '–']);
  assert.deepEqual(dscpRow(loaded()), ['Priority marking (DSCP)', 'DSCP 46 sent, 46 arrived', 'DSCP 46 sent, 0 arrived (changed on the way)']);
  assert.equal(dscpAdvice(loaded()), 'The network changes the voice priority marking on the download (DSCP 46 sent, 0 arrived): routers after that point will not give calls priority.');
  const unknown = loaded();
  unknown.Up.Dscp = { Sent: null, Received: null, Changed: null };
  unknown.Down.Dscp = { Sent: null, Received: 46, Changed: null };
  assert.deepEqual(dscpRow(unknown), ['Priority marking (DSCP)', 'not set by the system, arrival unknown', 'not set by the system, 46 arrived']);
  assert.equal(dscpAdvice(unknown), null);
});

test('the support report carries the load, both phases, the grade and the marking', () => {
  clearRuns();
  recordRun(mediaRun(loaded()));
  const text = reportText({ agentVersion: 'testtool 0.1.0', page: 'http://127.0.0.1:8080/', time: new Date('2027-01-04T08:00:00Z') });
  for (const line of [
    'Your line adds 180 ms when busy (grade C)',
    'The network changes the voice priority marking on the download',
    'Load: upload, 4 connections, up 7.6 Mbit/s, down –, 9.8 s',
    'Idle: round trip 21.2 ms, MOS 4.38',
    'Loaded: round trip 202 ms, MOS 3.70',
    'Bufferbloat: adds 180 ms, grade C',
    'Priority marking, download: DSCP 46 sent, 0 arrived (changed on the way)',
  ]) {
    assert.ok(text.includes(line), `${line}\n---\n${text}`);
  }
});
