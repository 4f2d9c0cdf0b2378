// The page's own rules (comparing INVITEs, the port grid), run in Node from the page's files.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { importPage } from './page_modules.mjs';

const { algVerdict, compareInvites, differingSpan } = await importPage('invite_diff.js');
const { portStates, portSummary } = await importPage('port_grid.js');

const sent = 'INVITE sip:6000@peer SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.2:5000;branch=x\nFrom: <sip:a@10.0.0.2:5000>\nContent-Length: 3\n\nv=0\nc=IN IP4 10.0.0.2\n';

test('an unchanged INVITE: no changes, every line the same', () => {
  const v = algVerdict({ Payload: sent, Received: sent, ReceivedRaw: 'x' });
  assert.equal(v.kind, 'none');
  assert.ok(v.rows.every((r) => r.kind === 'same'));
  assert.equal(v.rows.length, 7);
});

test('changed, removed and added lines are named by header or SDP type', () => {
  const received = sent
    .replace('UDP 10.0.0.2:5000', 'UDP 198.51.100.9:6000')
    .replace('From: <sip:a@10.0.0.2:5000>\n', '')
    .replace('c=IN IP4 10.0.0.2', 'c=IN IP4 198.51.100.9\na=nortpproxy:yes');
  const { changes, rows } = compareInvites(sent, received);
  assert.deepEqual(changes, [
    { kind: 'changed', name: 'Via', old: 'SIP/2.0/UDP 10.0.0.2:5000;branch=x', new: 'SIP/2.0/UDP 198.51.100.9:6000;branch=x' },
    { kind: 'removed', name: 'From', old: '<sip:a@10.0.0.2:5000>', new: null },
    { kind: 'changed', name: 'SDP c= line', old: 'IN IP4 10.0.0.2', new: 'IN IP4 198.51.100.9' },
    { kind: 'added', name: 'SDP a= line', old: null, new: 'nortpproxy:yes' },
  ]);
  assert.deepEqual(rows.map((r) => r.kind), ['same', 'changed', 'removed', 'same', 'same', 'same', 'changed', 'added']);
  assert.equal(algVerdict({ Payload: sent, Received: received, ReceivedRaw: 'x' }).kind, 'rewritten');
});

test('CR LF line ends in the received copy are not a change', () => {
  assert.deepEqual(compareInvites(sent, sent.replaceAll('\n', '\r\n')).changes, []);
});

test('no answer and an unreadable answer are told apart', () => {
  assert.equal(algVerdict({ Payload: sent, Received: '', ReceivedRaw: '' }).kind, 'no-answer');
  assert.equal(algVerdict({ Payload: sent, Received: '', ReceivedRaw: 'SIP/2.0 200 OK' }).kind, 'unreadable');
});

test('the differing span of two lines', () => {
  assert.deepEqual(differingSpan('c=IN IP4 10.0.0.2', 'c=IN IP4 198.51.100.9'), { start: 10, end: 0 });
  assert.deepEqual(differingSpan('abcabc', 'abcXabc'), { start: 3, end: 3 });
  assert.deepEqual(differingSpan('same', 'same'), { start: 4, end: 0 });
});

test('port grid: passed, the first failing port blocked, the rest not tried', () => {
  const tests = [15000, 15100].map((p) => ({ Port: p, Send: `test payload, port ${p}`, Received: `test payload, port ${p}` }));
  tests.push({ Port: 15200, Send: 'test payload, port 15200', Received: 'TEST PAYLOAD, PORT 15200' });
  const states = portStates({ PortTests: tests, Success: false });
  assert.deepEqual(states.slice(0, 4).map((s) => s.state), ['passed', 'passed', 'blocked', 'untried']);
  assert.equal(states.length, 51);
  assert.equal(portSummary(states), 'Port 15200 is blocked: the echo came back changed. 2 ports passed before it; the 48 after it were not tried.');
});
