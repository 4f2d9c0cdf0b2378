// The SIP over TLS row of the variants section: the certificate verdict and what the verdict
// over all variants and the support report make of it, run in Node from the page's files.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { importPage } from './page_modules.mjs';

const { tlsVerdict, variantRows, variantsVerdict } = await importPage('alg_variants.js');

const sent = 'OPTIONS sip:p SIP/2.0\r\nVia: SIP/2.0/TLS 192.0.2.10:40000\r\nContent-Length: 0\r\n\r\n';
const udp = { Transport: 'UDP', Method: 'INVITE', LineEnds: 'CRLF', DstPort: 5080, Outcome: 'same', Error: '', Sent: sent, Received: sent };
const tls = (Outcome, Tls) => ({ Transport: 'TLS', Method: 'OPTIONS', LineEnds: 'CRLF', DstPort: 5061, Outcome, Error: '',
  Sent: Outcome === 'no reply' ? '' : sent, Received: Outcome === 'no reply' ? '' : sent, Tls });
const peer = 'a'.repeat(64);

test('TLS row: the certificate verdict for each finding', () => {
  const cases = [
    [tls('same', { Reached: true, Fingerprint: peer, Subject: 'CN=testpeer', PeerFingerprint: peer, Intercepted: false }),
      'good', /^SIP over TLS gets through with the provider's own certificate/],
    [tls('same', { Reached: true, Fingerprint: 'b'.repeat(64), Subject: 'CN=Firewall CA', PeerFingerprint: peer, Intercepted: true }),
      'bad', /^A device on the way replaced the provider's certificate: SIP over TLS is intercepted \(its certificate names CN=Firewall CA\)\./],
    [tls('no reply', { Reached: false, Fingerprint: '', Subject: '', PeerFingerprint: peer, Intercepted: false }),
      'bad', /^SIP over TLS does not get through to port 5061/],
    [tls('same', { Reached: true, Fingerprint: peer, Subject: '', PeerFingerprint: '', Intercepted: false }),
      'unknown', /cannot be told\.$/],
  ];
  for (const [variant, tone, text] of cases) {
    const v = tlsVerdict(variant);
    assert.equal(v.tone, tone, JSON.stringify(variant.Tls));
    assert.match(v.text, text);
  }
  assert.equal(tlsVerdict(udp), null);
  const rows = variantRows({ Variants: [udp, cases[1][0]] });
  assert.equal(rows[0].certificate, null);
  assert.equal(rows[1].label, 'OPTIONS over TLS to port 5061 (CR LF line ends)');
});

test('an interception is a finding beside the ALG verdict, a blocked 5061 an unanswered variant', () => {
  const intercepted = variantsVerdict({ Variants: [udp, tls('same', { Reached: true, Fingerprint: 'b'.repeat(64), Subject: '', PeerFingerprint: peer, Intercepted: true })] });
  assert.equal(intercepted.tone, 'good');
  assert.match(intercepted.text, /^No SIP ALG seen: all 2 variants/);
  assert.equal(intercepted.advice.length, 1);
  assert.match(intercepted.advice[0], /SIP over TLS is intercepted\. Phones that check/);
  const blocked = variantsVerdict({ Variants: [udp, tls('no reply', { Reached: false, Fingerprint: '', Subject: '', PeerFingerprint: peer, Intercepted: false })] });
  assert.match(blocked.text, /^No variant was rewritten, but 1 got no answer: OPTIONS over TLS to port 5061/);
});
