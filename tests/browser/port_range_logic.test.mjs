// The port range test's page rules in Node: telling the agent's stream from an older agent's
// pass-through answer, the grid as lines arrive, the verdict, and the summary's finding.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { importPage } from './page_modules.mjs';

const { isRangeLine, rangeStates, rangeVerdict, portStates } = await importPage('port_grid.js');
const { runPortRange } = await importPage('port_range_client.js');
const { diagnose } = await importPage('diagnosis.js');

const PORTS = Array.from({ length: 51 }, (_, i) => 15000 + 100 * i);
const ADVICE = "Open UDP ports 16100-16300 and 18000 (outgoing, and the answers to them) in this PC's firewall and in the router, or ask the network's administrator to.";

// A finished document: states by port (default open after one try).
function doc(over = {}, extra = {}) {
  const Ports = PORTS.map((Port) => ({ Port, State: 'open', Tries: 1, Received: '', ...(over[Port] || {}) }));
  return { Ports, Blocked: [], Changed: [], Tries: 5, WaitMs: 1000, Success: false, Verdict: '', Advice: '', ...extra };
}

test('range lines are told from anything else an agent may answer', () => {
  assert.equal(isRangeLine({ Port: 15000, State: 'open', Tries: 1, Received: '' }), true);
  assert.equal(isRangeLine({ Port: 15000, State: 'retrying', Tries: 2, Received: '' }), true);
  assert.equal(isRangeLine(doc()), true);
  for (const other of [null, 'text', 42, {}, { PortTests: [], StatusText: '', Success: true }, { Port: 15000, State: 'maybe', Tries: 1 },
    { Port: '15000', State: 'open', Tries: 1 }, { Ladder: [] }]) {
    assert.equal(isRangeLine(other), false, JSON.stringify(other));
  }
});

test('the grid fills in as lines arrive: waiting, retrying, then passed or blocked', () => {
  const states = rangeStates([
    { Port: 15000, State: 'open', Tries: 1 },
    { Port: 15100, State: 'retrying', Tries: 2 },
    { Port: 15200, State: 'blocked', Tries: 5 },
    { Port: 15300, State: 'changed', Tries: 5 },
    { Port: 15400, State: 'open', Tries: 3 },
  ]);
  assert.deepEqual(states.slice(0, 6).map((s) => s.state), ['passed', 'retrying', 'blocked', 'blocked', 'passed', 'waiting']);
  assert.equal(states[2].detail, 'no echo in 5 tries each, 1 s apart');
  assert.equal(states[3].detail, 'the echo came back changed');
  assert.equal(states[4].detail, 'echo came back (try 3)');
  assert.equal(states.filter((s) => s.state === 'waiting').length, 46);
  // A finished document through the one-shot probe's reader gives the same states.
  assert.deepEqual(portStates(doc({ 15200: { State: 'blocked', Tries: 5 } }, { Blocked: ['15200'] })).map((s) => s.state)[2], 'blocked');
});

test('the verdict: blocked only after every try, ranges named with what to open', () => {
  const cases = [
    { name: 'all passed', d: doc({}, { Success: true }), tone: 'good',
      text: 'All 51 ports passed: UDP on ports 15000 to 20000 reaches the test peer and comes back.' },
    { name: 'lost datagrams, all passed in the end', d: doc({ 15500: { Tries: 2 }, 19000: { Tries: 3 } }, { Success: true }), tone: 'good',
      text: 'All 51 ports passed: UDP on ports 15000 to 20000 reaches the test peer and comes back. 2 ports passed only after a retry: the line loses some datagrams (the call quality test measures how many).' },
    { name: 'two ranges', d: doc({ 16100: { State: 'blocked', Tries: 5 }, 16200: { State: 'blocked', Tries: 5 }, 16300: { State: 'blocked', Tries: 5 }, 18000: { State: 'blocked', Tries: 5 } },
      { Blocked: ['16100-16300', '18000'], Advice: ADVICE }), tone: 'bad',
      text: 'UDP ports 16100-16300 and 18000 are blocked: no echo in 5 tries each, 1 s apart. 47 of 51 ports passed.', advice: ADVICE },
    { name: 'one port', d: doc({ 18000: { State: 'blocked', Tries: 5 } }, { Blocked: ['18000'] }), tone: 'bad',
      text: 'UDP port 18000 is blocked: no echo in 5 tries each, 1 s apart. 50 of 51 ports passed.' },
    { name: 'changed', d: doc({ 17000: { State: 'changed', Tries: 5, Received: 'x' } }, { Changed: ['17000'] }), tone: 'bad',
      text: 'The echo on port 17000 came back changed: a device on the way rewrites UDP. 50 of 51 ports passed.' },
    { name: 'silent everywhere', d: doc(Object.fromEntries(PORTS.map((p) => [p, { State: 'blocked', Tries: 5 }])), { Blocked: ['15000-20000'] }), tone: 'bad',
      text: 'No port from 15000 to 20000 answered in 5 tries each, 1 s apart: the test peer is silent on UDP, or a firewall on the way drops all of it.' },
  ];
  for (const c of cases) {
    const v = rangeVerdict(c.d);
    assert.equal(v.tone, c.tone, c.name);
    assert.equal(v.text, c.text, c.name);
    if (c.advice) assert.equal(v.advice, c.advice, c.name);
    // "blocked" appears only where the agent named a port after all its tries.
    if (!c.d.Blocked.length) assert.doesNotMatch(v.text, /blocked/, c.name);
  }
});

test('the summary agrees with the section: a blocked range is a finding, lost datagrams are not, a silent peer is said once', () => {
  const blocked = diagnose({ ports: { data: doc({ 16100: { State: 'blocked', Tries: 5 } }, { Blocked: ['16100'], Advice: 'Open UDP port 16100.' }) } });
  assert.equal(blocked.findings.length, 1);
  assert.equal(blocked.findings[0].severity, 'bad');
  assert.equal(blocked.findings[0].action, 'Open UDP port 16100.');
  assert.deepEqual(blocked.findings[0].figures[0], ['Blocked ports', '16100']);

  const lossy = diagnose({ ports: { data: doc({ 15500: { Tries: 3 } }, { Success: true }) } });
  assert.deepEqual(lossy.findings, []);
  assert.equal(lossy.tests.find((x) => x.id === 'ports').state, 'passed');

  const silent = diagnose({ ports: { data: doc(Object.fromEntries(PORTS.map((p) => [p, { State: 'blocked', Tries: 5 }])), { Blocked: ['15000-20000'] }) } });
  assert.equal(silent.findings.length, 1);
  assert.equal(silent.findings[0].kind, 'peer');
});

// fetch answers in turn: a Response, or an Error to throw.
function fakeFetch(t, answers) {
  const calls = [];
  const saved = globalThis.fetch;
  globalThis.fetch = async (url) => {
    calls.push(new URL(url).pathname);
    const a = answers.shift();
    if (a instanceof Error) throw a;
    return a;
  };
  t.after(() => { globalThis.fetch = saved; });
  return calls;
}

function streamOf(text) {
  const bytes = new TextEncoder().encode(text);
  // In small pieces, a line split across them.
  const pieces = [];
  for (let i = 0; i < bytes.length; i += 7) pieces.push(bytes.slice(i, i + 7));
  return new Response(new ReadableStream({ pull(c) { if (pieces.length) c.enqueue(pieces.shift()); else c.close(); } }), { status: 200 });
}

test('the agent\'s stream: each port line handed on, the document returned', async (t) => {
  const d = doc({}, { Success: true });
  fakeFetch(t, [streamOf('{"Port":15000,"State":"open","Tries":1,"Received":""}\n{"Port":15100,"State":"retrying","Tries":2,"Received":""}\n' + JSON.stringify(d) + '\n')]);
  const lines = [];
  const result = await runPortRange('http://127.0.0.1:8000', (l) => lines.push(l));
  assert.deepEqual(lines.map((l) => [l.Port, l.State]), [[15000, 'open'], [15100, 'retrying']]);
  assert.equal(result.Ports.length, 51);
});

test('an older agent\'s pass-through answer means no such route; the agent\'s own errors stay errors', async (t) => {
  const notOurs = [
    ['the test server\'s 404', () => [new Response('<html>not found</html>', { status: 404 })]],
    ['a page of the test server', () => [streamOf('<!doctype html>\n<html></html>\n')]],
    ['JSON of another kind', () => [streamOf('{"PortTests":[],"StatusText":"","Success":true}\n')]],
    ['an empty answer', () => [new Response('', { status: 200 })]],
    ['the pass-through\'s own 502', () => [new Response('', { status: 502 })]],
    ['unreadable cross-origin, while /ping answers', () => [new TypeError('Failed to fetch'), new Response('pong\n', { status: 200 })]],
  ];
  for (const [name, answers] of notOurs) {
    fakeFetch(t, answers());
    assert.equal(await runPortRange('http://127.0.0.1:8000', () => assert.fail(name)), null, name);
  }

  const errors = [
    ['the agent gone', [new TypeError('Failed to fetch'), new TypeError('Failed to fetch')], 'unreachable'],
    ['the peer not dialled', [new Response('dial udp: lookup nosuchhost.invalid: no such host\n', { status: 502 })], 'peer'],
    ['a run in another tab', [new Response('a run is already in progress\n', { status: 409 })], 'status'],
    ['a stream cut short', [streamOf('{"Port":15000,"State":"open","Tries":1,"Received":""}\n')], 'unreachable'],
    ['garbage after a good line', [streamOf('{"Port":15000,"State":"open","Tries":1,"Received":""}\n<html>\n')], 'unreadable'],
  ];
  for (const [name, answers, kind] of errors) {
    fakeFetch(t, answers);
    await assert.rejects(runPortRange('http://127.0.0.1:8000', () => {}), (e) => e.kind === kind, name);
  }
});
