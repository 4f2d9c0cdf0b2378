// The NAT behaviour section: the router's mapping and filtering (RFC 5780), port preservation
// and hairpinning, in plain words with what each means for calls.
import { AgentError } from './agent_client.js';

const MAPPING = {
  'endpoint-independent': 'The router keeps one public address and port for all destinations (endpoint-independent mapping): the public address a phone learns holds for the provider as well.',
  'address-dependent': "A new public port for each destination address (address-dependent mapping): media from the provider may never reach you; ask your provider for an SBC or symmetric RTP, or change the router's NAT mode.",
  'address-and-port-dependent': "A new public port for each destination (address-and-port-dependent mapping, a \"symmetric\" NAT): media from the provider may never reach you; ask your provider for an SBC or symmetric RTP, or change the router's NAT mode.",
  unknown: 'How the router maps connections could not be tested.',
};

const FILTERING = {
  'endpoint-independent': 'Once the phone has sent, anyone may send back to it (endpoint-independent filtering): incoming media gets through.',
  'address-dependent': 'Only addresses the phone has sent to may send back (address-dependent filtering): media from another server of the provider is dropped until the phone sends to it.',
  'address-and-port-dependent': 'Only the exact address and port the phone has sent to may send back (address-and-port-dependent filtering): media arrives only when the far end sends from where the phone sends to (symmetric RTP); otherwise one-way audio.',
  unknown: 'How the router filters incoming datagrams could not be tested.',
};

const SHORT = {
  'endpoint-independent': 'endpoint-independent',
  'address-dependent': 'address-dependent',
  'address-and-port-dependent': 'address-and-port-dependent',
  unknown: 'not tested',
};

function yesNo(value, yes, no, none = 'not measured') {
  return value === true ? yes : value === false ? no : none;
}

// { tone: 'good'|'warn'|'bad', sentence, points: [sentence, ...] } for a finished run.
export function natBehaviorSummary(doc) {
  if (!doc.Runs || !doc.Runs.length || (!doc.MappedAddress && doc.Error)) {
    return { tone: 'bad', sentence: `The test could not measure your router: ${doc.Error || 'no answer'}.`, points: [] };
  }
  const points = [];
  if (!doc.BehindNat) {
    points.push(`No NAT: this computer's address ${doc.LocalAddress} is the one the Internet sees.`);
  } else {
    points.push(`Your router translates ${doc.LocalAddress} to the public address ${doc.MappedAddress}.`);
  }
  points.push(MAPPING[doc.Mapping] || MAPPING.unknown);
  points.push(FILTERING[doc.Filtering] || FILTERING.unknown);
  if (doc.PortPreserved === false) {
    points.push('The router changes the local port: a phone that writes its local port into SIP (without STUN or rport) gets no answers.');
  }
  if (doc.Hairpinning === false) {
    points.push("Two phones behind this router cannot reach each other's public address (no hairpinning): calls between them need the provider to relay the media.");
  } else if (doc.Hairpinning === true) {
    points.push("Two phones behind this router can reach each other's public address (hairpinning).");
  }
  if (!doc.Stable) {
    points.push('The three runs did not agree: the router behaves differently from one connection to the next; the stricter result counts.');
  }
  if (doc.Error) points.push(`${doc.Error}.`);

  const symmetric = doc.Mapping === 'address-dependent' || doc.Mapping === 'address-and-port-dependent';
  let tone = 'good';
  let sentence = 'Your router handles UDP the way VoIP needs: media can find its way in both directions.';
  if (symmetric) {
    tone = 'bad';
    sentence = 'Your router gives each destination a new public port: calls are likely to have one-way or no audio unless the provider works around it.';
  } else if (doc.Filtering === 'address-and-port-dependent' || doc.Mapping === 'unknown' || !doc.Stable) {
    tone = 'warn';
    sentence = doc.Mapping === 'unknown'
      ? 'The router could only be tested in part.'
      : 'Your router keeps one public port per connection but lets only the far end it talks to send back: calls work when the provider sends media from where the phone sends it (most do).';
  }
  if (!doc.BehindNat && doc.Filtering === 'endpoint-independent') {
    sentence = 'There is no NAT between this computer and the Internet: nothing in the way of media.';
  }
  return { tone, sentence, points };
}

// Label and value pairs for the support report.
export function natBehaviorFigures(doc) {
  return [
    ['Public address', doc.MappedAddress || 'unknown'],
    ['Behind a NAT', doc.BehindNat ? 'yes' : 'no'],
    ['Mapping', SHORT[doc.Mapping] || doc.Mapping],
    ['Filtering', SHORT[doc.Filtering] || doc.Filtering],
    ['Port kept', yesNo(doc.PortPreserved, 'yes', 'no')],
    ['Hairpinning', yesNo(doc.Hairpinning, 'yes', 'no')],
    ['Runs agree', doc.Stable ? 'yes' : 'no'],
    ['STUN server', doc.OtherAddress ? `${doc.Server} and ${doc.OtherAddress}` : doc.Server],
  ];
}

// One row per run: local address, public address, mapping, filtering, port kept, hairpinning.
export function natBehaviorRows(doc) {
  return (doc.Runs || []).map((run, i) => [
    String(i + 1), run.LocalAddress, run.MappedAddress || 'no answer', SHORT[run.Mapping] || run.Mapping,
    SHORT[run.Filtering] || run.Filtering, yesNo(run.PortPreserved, 'yes', 'no', '–'), yesNo(run.Hairpinning, 'yes', 'no', '–'),
  ]);
}

// --- the section on the page ---

// Wires the button. app: {base, callJson, begin, end, showVerdict, failed, sentence, record}.
export function setupNatBehavior(app) {
  const $ = (id) => document.getElementById(id);
  $('natb-run').addEventListener('click', async () => {
    app.begin();
    $('natb-verdict').hidden = true;
    $('natb-runs').hidden = true;
    $('natb-busy').hidden = false;
    try {
      const doc = await app.callJson(app.base, '/natBehavior');
      const { tone, sentence, points } = natBehaviorSummary(doc);
      const items = points.map((text) => {
        const li = document.createElement('li');
        li.textContent = text;
        return li;
      });
      app.showVerdict($('natb-verdict'), tone, sentence, items);
      const body = $('natb-rows');
      body.replaceChildren();
      for (const cells of natBehaviorRows(doc)) {
        const tr = document.createElement('tr');
        for (const text of cells) {
          const td = document.createElement('td');
          td.textContent = text;
          tr.append(td);
        }
        body.append(tr);
      }
      $('natb-runs').hidden = body.children.length === 0;
      app.record({ id: 'nat-behavior', title: 'NAT behaviour', verdict: sentence, figures: natBehaviorFigures(doc), data: doc });
    } catch (error) {
      const text = error instanceof AgentError && error.kind === 'status' && /409/.test(error.message)
        ? 'This test is already running in another window or tab; wait for it to finish.'
        : app.sentence(error);
      app.showVerdict($('natb-verdict'), 'bad', text);
      app.failed(error);
    } finally {
      $('natb-busy').hidden = true;
      app.end();
    }
  });
}
