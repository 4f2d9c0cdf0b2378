// The SIP ALG variants: what each variant's outcome says, and one verdict over all of them.
import { compareInvites } from './invite_diff.js';

// The line the agent adds so that the test peer's answer fits; the peer leaves it out of its copy.
function withoutPadding(text) {
  return text.replace(/(^|\n)X-Padding:[^\n]*\n/i, '$1');
}

function label(v) {
  const ends = v.LineEnds === 'LF' ? 'LF line ends, the basic test' : 'CR LF line ends';
  return `${v.Method} over ${v.Transport} to port ${v.DstPort} (${ends})`;
}

// What the TLS variant's certificate says: {tone: 'good'|'bad'|'unknown', text}, or null for
// a variant without TLS findings.
export function tlsVerdict(v) {
  const tls = v && v.Tls;
  if (!tls) return null;
  if (!tls.Reached) {
    return { tone: 'bad', text: 'SIP over TLS does not get through to port 5061: something on the way blocks it, so phones cannot use TLS to a provider on that port.' };
  }
  if (tls.Intercepted) {
    const who = tls.Subject ? ` (its certificate names ${tls.Subject})` : '';
    return { tone: 'bad', text: `A device on the way replaced the provider's certificate: SIP over TLS is intercepted${who}. Phones that check the certificate will not connect; turn off TLS or SSL inspection for SIP in your firewall.` };
  }
  if (!tls.PeerFingerprint) {
    return { tone: 'unknown', text: 'SIP over TLS gets through, but the test peer did not tell its certificate over UDP, so whether a device on the way replaced it cannot be told.' };
  }
  return { tone: 'good', text: "SIP over TLS gets through with the provider's own certificate: nothing on the way intercepts it." };
}

// One row per variant: {label, outcome, changes, error, certificate, variant}; changes as
// compareInvites gives them, for a rewritten one; certificate the TLS verdict or null.
export function variantRows(result) {
  return (result.Variants || []).map((v) => ({
    label: label(v),
    outcome: v.Outcome,
    error: v.Error || '',
    certificate: tlsVerdict(v),
    changes: v.Outcome === 'rewritten' && v.Received !== ''
      ? compareInvites(withoutPadding(v.Sent), v.Received).changes
      : [],
    variant: v,
  }));
}

// The baseline in the form of the SIP ALG probe's document, to show it as that probe does.
export function baselineAsAlgResult(result) {
  const b = (result.Variants || [])[0];
  if (!b) return { Payload: '', Received: '', ReceivedRaw: '' };
  return { Payload: b.Sent, Received: b.Received, ReceivedRaw: b.Outcome === 'no reply' ? '' : b.Received };
}

const is = (v, transport, port) => v.Transport === transport && v.DstPort === port;

// What the SIP ALG probe and the variants tell together of UDP port 5060: {tries, answered}
// (INVITEs and REGISTERs sent there, and how many the test peer answered). Either document may
// be null. One unanswered datagram among answered ones is a lost datagram, not a blocked port.
export function udp5060(algResult, variantsResult) {
  let tries = 0;
  let answered = 0;
  if (algResult) {
    tries++;
    if (algResult.ReceivedRaw !== '') answered++;
  }
  for (const v of variantsResult?.Variants || []) {
    if (!is(v, 'UDP', 5060)) continue;
    tries++;
    if (v.Outcome !== 'no reply') answered++;
  }
  return { tries, answered };
}

// The SIP ALG probe's box when its INVITE got no answer, judged with everything UDP port 5060
// did on this page (udp5060 above): {tone, text}.
export function silentProbeVerdict({ tries, answered }) {
  const head = 'No answer from the test peer on UDP port 5060 within 5 seconds, so this test cannot tell whether a SIP ALG is present.';
  if (answered > 0) {
    return { tone: 'warn', text: `${head} ${answered} of the ${tries} SIP messages sent to UDP port 5060 on this page got an answer: the port is open, and this INVITE was lost on the way. Run this test again.` };
  }
  if (tries > 1) {
    return { tone: 'bad', text: `${head} None of the ${tries} SIP messages sent to UDP port 5060 on this page got an answer: something on the way drops SIP on that port, or the test peer is down.` };
  }
  return { tone: 'warn', text: `${head} It sends one INVITE once, and one lost datagram is not a blocked port: run it again, or run the variants below, which try port 5060 again.` };
}

// {tone: 'good'|'warn'|'bad', text, advice: [sentences]}. portsPassed: the port probe's last
// result on this page (true, false, or undefined when it has not run); algResult: the SIP ALG
// probe's last document on this page, or null.
export function variantsVerdict(result, portsPassed, algResult = null) {
  const rows = variantRows(result);
  const touched = rows.filter((r) => r.outcome === 'rewritten');
  const answered = rows.filter((r) => r.outcome !== 'no reply');
  const advice = [];
  const udp5060 = rows.filter((r) => is(r.variant, 'UDP', 5060));
  const silent5060 = udp5060.length > 0 && udp5060.every((r) => r.outcome === 'no reply');

  if (answered.length === 0) {
    return {
      tone: 'bad',
      text: 'No variant got an answer from the test peer, so the test cannot tell whether a SIP ALG is present.',
      advice: portsPassed === true ? ['UDP reaches the test peer on other ports, so a firewall on the way probably drops SIP.'] : [],
    };
  }
  if (touched.length) {
    advice.push('Turn off "SIP ALG" (also called "SIP helper" or "SIP passthrough") in your router, then run this test again.');
    const alternatives = [];
    const other = rows.find((r) => is(r.variant, 'UDP', 5080));
    if (other && other.outcome === 'same') alternatives.push('another SIP port (5080 passed untouched)');
    const tcp = rows.find((r) => r.variant.Transport === 'TCP');
    if (tcp && tcp.outcome === 'same') alternatives.push('SIP over TCP or TLS (TCP passed untouched)');
    else alternatives.push('SIP over TLS');
    advice.push(`If you cannot turn it off, use ${alternatives.join(' or ')} if your provider offers it.`);
  }
  const intercepted = rows.find((r) => r.certificate && r.variant.Tls.Intercepted);
  if (intercepted) advice.push(intercepted.certificate.text);
  if (silent5060 && algResult && algResult.ReceivedRaw !== '') {
    advice.push('UDP port 5060 gave no answer to these variants, but it answered the SIP ALG test: datagrams were lost on the way, the port is not blocked. Run the variants again.');
  } else if (silent5060) {
    advice.push(portsPassed === true
      ? 'UDP port 5060 gets no answer while the port test passed: a firewall on the way drops SIP.'
      : 'UDP port 5060 gets no answer: a firewall on the way may drop SIP (run the port test to compare).');
  }
  if (touched.length) {
    return { tone: 'bad', text: `A SIP ALG rewrote ${touched.length} of ${rows.length} variants: ${touched.map((r) => r.label).join('; ')}.`, advice };
  }
  const missing = rows.filter((r) => r.outcome === 'no reply');
  if (missing.length) {
    // A variant whose transport and port answered another variant lost a datagram; a
    // transport or port that never answered is what a firewall does.
    const lost = missing.filter((m) => answered.some((a) => is(a.variant, m.variant.Transport, m.variant.DstPort)));
    const text = `No variant was rewritten, but ${missing.length} got no answer: ${missing.map((r) => r.label).join('; ')}.`;
    if (lost.length === missing.length) {
      advice.push('Their port answered other variants: datagrams were lost on the way, not a blocked port. Run the test again.');
      return { tone: 'warn', text, advice };
    }
    return { tone: 'bad', text, advice };
  }
  return { tone: 'good', text: `No SIP ALG seen: all ${rows.length} variants reached the test peer unchanged.`, advice };
}

// --- the section on the page ---

function changeText(c) {
  if (c.kind === 'changed') return `${c.name}: ${c.old} → ${c.new}`;
  if (c.kind === 'removed') return `${c.name} removed: ${c.old}`;
  return `${c.name} added: ${c.new}`;
}

function drawRows(tbody, rows) {
  tbody.replaceChildren();
  for (const row of rows) {
    const tr = document.createElement('tr');
    tr.className = row.outcome.replace(' ', '-');
    tr.dataset.outcome = row.outcome;
    const name = document.createElement('td');
    name.textContent = row.label;
    const outcome = document.createElement('td');
    outcome.textContent = row.outcome;
    const detail = document.createElement('td');
    if (row.certificate) {
      const p = document.createElement('p');
      p.className = `certificate ${row.certificate.tone}`;
      p.textContent = row.certificate.text;
      detail.append(p);
    }
    if (row.error) {
      detail.append(row.error);
    } else if (row.changes.length) {
      const ul = document.createElement('ul');
      for (const c of row.changes) {
        const li = document.createElement('li');
        li.textContent = changeText(c);
        ul.append(li);
      }
      detail.append(ul);
    }
    tr.append(name, outcome, detail);
    tbody.append(tr);
  }
}

// Wires the variants button. app: {base, callJson, begin, end, showVerdict,
// showBaseline(algDoc, variantsDoc), portsPassed, algResult (the probe's last document or
// null), failed, sentence, record}.
export function setupAlgVariants(app) {
  const $ = (id) => document.getElementById(id);
  let last = null;  // the last document, to judge again when the probe adds to it
  const drawVerdict = (result) => {
    const verdict = variantsVerdict(result, app.portsPassed(), app.algResult?.() ?? null);
    const items = verdict.advice.map((a) => {
      const li = document.createElement('li');
      li.textContent = a;
      return li;
    });
    app.showVerdict($('algv-verdict'), verdict.tone, verdict.text, items);
    return verdict;
  };
  $('algv-run').addEventListener('click', async () => {
    app.begin();
    $('algv-busy').hidden = false;
    $('algv-verdict').hidden = true;
    $('algv-table').hidden = true;
    try {
      const result = await app.callJson(app.base, '/algVariants');
      last = result;
      app.showBaseline(baselineAsAlgResult(result), result);
      const verdict = drawVerdict(result);
      const rows = variantRows(result);
      drawRows($('algv-rows'), rows);
      $('algv-table').hidden = false;
      app.record({
        id: 'alg-variants',
        title: 'SIP ALG variants',
        verdict: [verdict.text, ...verdict.advice].join(' '),
        figures: rows.map((r) => [r.label, r.outcome + (r.error ? ` (${r.error})` : '') +
          (r.certificate ? `; ${r.certificate.text}` : '')]),
        data: result,
      });
    } catch (error) {
      app.showVerdict($('algv-verdict'), 'bad', app.sentence(error));
      app.failed(error);
    } finally {
      $('algv-busy').hidden = true;
      app.end();
    }
  });
  return {
    // Draws the verdict again (after the probe ran), so that the two boxes agree.
    refresh() {
      if (last && !$('algv-verdict').hidden) drawVerdict(last);
    },
  };
}
