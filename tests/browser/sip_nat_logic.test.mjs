// The rules of the SIP ALG variants and NAT keep-alive sections, run in Node from the page's files.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { importPage } from './page_modules.mjs';

const { baselineAsAlgResult, variantRows, variantsVerdict } = await importPage('alg_variants.js');
const { keepaliveSentence, ladderStates } = await importPage('nat_keepalive.js');

const msg = (addr, pad = '') => `INVITE sip:6000@p SIP/2.0\r\nVia: SIP/2.0/UDP ${addr}:5062\r\n${pad}Content-Length: 0\r\n\r\n`;
const variant = (Transport, Method, LineEnds, DstPort, Outcome, seen = '192.0.2.10', Error = '') => {
  const pad = Transport === 'UDP' && LineEnds === 'CRLF' ? 'X-Padding: xxxx\r\n' : '';
  return {
    Transport, Method, LineEnds, DstPort, Outcome, Error,
    Sent: msg('192.0.2.10', pad),
    Received: Outcome === 'no reply' ? '' : msg(seen),
  };
};
const run = (outcomes, seen = '198.51.100.1') => ({
  Variants: [
    variant('UDP', 'INVITE', 'LF', 5060, outcomes[0], outcomes[0] === 'rewritten' ? seen : undefined),
    variant('UDP', 'INVITE', 'CRLF', 5060, outcomes[1], outcomes[1] === 'rewritten' ? seen : undefined),
    variant('TCP', 'INVITE', 'CRLF', 5060, outcomes[2], outcomes[2] === 'rewritten' ? seen : undefined),
    variant('UDP', 'REGISTER', 'CRLF', 5060, outcomes[3], outcomes[3] === 'rewritten' ? seen : undefined),
    variant('UDP', 'INVITE', 'CRLF', 5080, outcomes[4], outcomes[4] === 'rewritten' ? seen : undefined),
  ],
});

test('variants: rows name each change; the padding line is no change', () => {
  const rows = variantRows(run(['same', 'rewritten', 'same', 'same', 'same']));
  assert.deepEqual(rows[1].changes, [{ kind: 'changed', name: 'Via', old: 'SIP/2.0/UDP 192.0.2.10:5062', new: 'SIP/2.0/UDP 198.51.100.1:5062' }]);
  assert.deepEqual(rows[4].changes, []);
  assert.equal(rows[0].label, 'INVITE over UDP to port 5060 (LF line ends, the basic test)');
  assert.deepEqual(baselineAsAlgResult(run(['no reply', 'same', 'same', 'same', 'same'])).ReceivedRaw, '');
});

test('variants verdict: what an ALG touched and what to do', () => {
  const cases = [
    [['same', 'same', 'same', 'same', 'same'], undefined, 'good', /^No SIP ALG seen: all 5 variants/, []],
    [['same', 'rewritten', 'rewritten', 'rewritten', 'same'], undefined, 'bad', /^A SIP ALG rewrote 3 of 5 variants/,
      [/^Turn off "SIP ALG"/, /another SIP port \(5080 passed untouched\) or SIP over TLS/]],
    [['rewritten', 'rewritten', 'same', 'rewritten', 'rewritten'], undefined, 'bad', /rewrote 4 of 5/,
      [/^Turn off/, /use SIP over TCP or TLS \(TCP passed untouched\)/]],
    [['no reply', 'no reply', 'same', 'no reply', 'same'], true, 'bad', /^No variant was rewritten, but 3 got no answer/,
      [/a firewall on the way drops SIP\.$/]],
    [['no reply', 'no reply', 'same', 'no reply', 'same'], undefined, 'bad', /3 got no answer/, [/run the port test to compare/]],
    [['no reply', 'no reply', 'no reply', 'no reply', 'no reply'], true, 'bad', /^No variant got an answer/, [/probably drops SIP/]],
  ];
  for (const [outcomes, ports, tone, text, advice] of cases) {
    const v = variantsVerdict(run(outcomes), ports);
    assert.equal(v.tone, tone, outcomes.join());
    assert.match(v.text, text);
    assert.equal(v.advice.length, advice.length, JSON.stringify(v.advice));
    advice.forEach((a, i) => assert.match(v.advice[i], a));
  }
});

test('keep-alive: the sentence for each kind of ladder, and the bar', () => {
  assert.equal(keepaliveSentence({ LifetimeMinS: 25, LifetimeMaxS: 30, SuggestedKeepaliveS: 12, Error: '' }),
    "Your router forgets idle connections after 25 to 30 seconds: set the phone's NAT keep-alive to 12 seconds or incoming calls will be missed.");
  assert.match(keepaliveSentence({ LifetimeMinS: 120, LifetimeMaxS: 0, SuggestedKeepaliveS: 30, Error: '' }), /at least 120 seconds: a NAT keep-alive of 30 seconds is plenty/);
  assert.match(keepaliveSentence({ LifetimeMinS: 0, LifetimeMaxS: 5, SuggestedKeepaliveS: 0, Error: '' }), /within 5 seconds: set the phone's NAT keep-alive as short as it allows/);
  assert.match(keepaliveSentence({ Error: 'no answer from the test peer on UDP port 5070' }), /could not measure your router: no answer/);
  const states = ladderStates([{ IdleS: 5, Alive: true }, { IdleS: 10, Alive: false }]);
  assert.equal(states.length, 13);
  assert.deepEqual(states.slice(0, 3).map((s) => s.state), ['alive', 'dead', 'untried']);
});
