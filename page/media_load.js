// The call quality test with a load beside it, and the voice marking: the idle and the loaded
// figures side by side, the bufferbloat grade with one sentence to act on, what became of the
// DSCP each way, and the key figures for the report. Pure: documents in, text out.

function ms(value) {
  if (value === null || value === undefined) return '–';
  if (value >= 100) return `${Math.round(value)} ms`;
  return `${value.toFixed(value < 1 ? 2 : 1)} ms`;
}

function pct(value) {
  return value === null || value === undefined ? '–' : `${value.toFixed(value >= 10 ? 0 : 1)} %`;
}

function mos(value) {
  return value === null || value === undefined ? '–' : value.toFixed(2);
}

function mbps(value) {
  return value === null || value === undefined ? '–' : `${value.toFixed(1)} Mbit/s`;
}

// The page's words for the load's direction (its "Line" options).
const DIRECTION_WORDS = { up: 'upload', down: 'download', both: 'both ways' };

const WHAT_TO_LIMIT = { up: 'limit uploads', down: 'limit downloads', both: 'limit large uploads and downloads' };

// { tone, sentence } for the busy line; null for a test without a load.
export function loadAdvice(doc) {
  if (!doc.Bufferbloat) return null;
  const { AddedRttMs: added, Grade: grade } = doc.Bufferbloat;
  if (grade === null || added === null) {
    const why = doc.Error ? ` (${doc.Error})` : '';
    return { tone: 'warn', sentence: `The load could not be measured beside the call${why}: the figures are those of an idle line only.` };
  }
  const shown = Math.max(0, Math.round(added));
  if (grade === 'A+' || grade === 'A') {
    return { tone: 'good', sentence: `Your line stays responsive when busy: it adds only ${shown} ms under load (grade ${grade}).` };
  }
  const limit = WHAT_TO_LIMIT[doc.Load.Direction] || WHAT_TO_LIMIT.both;
  return {
    tone: grade === 'B' ? 'warn' : 'bad',
    sentence: `Your line adds ${shown} ms when busy (grade ${grade}): enable SQM / smart queue management on the router, or ${limit} during calls.`,
  };
}

// Rows [label, idle, loaded] for the table side by side.
export function phaseRows(doc) {
  const both = (f) => [f(doc.Idle), f(doc.Loaded)];
  return [
    ['Round trip, median', ...both((p) => ms(p.RttMs.Median))],
    ['Round trip, 95 %', ...both((p) => ms(p.RttMs.P95))],
    ['Upload jitter', ...both((p) => ms(p.Up.JitterMs))],
    ['Download jitter', ...both((p) => ms(p.Down.JitterMs))],
    ['Upload loss', ...both((p) => pct(p.Up.LossPct))],
    ['Download loss', ...both((p) => pct(p.Down.LossPct))],
    ['Delay variation, 99 %, up / down', ...both((p) => `${ms(p.Up.PdvP99Ms)} / ${ms(p.Down.PdvP99Ms)}`)],
    ['MOS', ...both((p) => mos(p.Mos))],
  ];
}

function marking(d) {
  if (!d || !d.Dscp) return '–';
  const { Sent: sent, Received: received, Changed: changed } = d.Dscp;
  const s = sent === null ? 'not set by the system' : `DSCP ${sent} sent`;
  const r = received === null ? 'arrival unknown' : `${received} arrived`;
  return `${s}, ${r}${changed ? ' (changed on the way)' : ''}`;
}

// The figures table's row of the marking: [label, upload, download].
export function dscpRow(doc) {
  return ['Priority marking (DSCP)', marking(doc.Up), marking(doc.Down)];
}

// A sentence when the path clears or changes the voice marking; null otherwise.
export function dscpAdvice(doc) {
  const changed = ['Up', 'Down'].filter((dir) => doc[dir] && doc[dir].Dscp && doc[dir].Dscp.Changed === true);
  if (!changed.length) return null;
  const ways = changed.map((dir) => (dir === 'Up' ? 'upload' : 'download')).join(' and the ');
  const d = doc[changed[0]].Dscp;
  return `The network changes the voice priority marking on the ${ways} (DSCP ${d.Sent} sent, ${d.Received} arrived): routers after that point will not give calls priority.`;
}

// The report's figures for the load and the marking.
export function loadFigures(doc) {
  const figures = [];
  if (doc.Bufferbloat) {
    const l = doc.Load;
    figures.push(
      ['Load', `${DIRECTION_WORDS[l.Direction] || l.Direction}, ${l.Streams} connections, up ${mbps(l.UpMbps)}, down ${mbps(l.DownMbps)}, ${l.Seconds.toFixed(1)} s`],
      ['Idle', `round trip ${ms(doc.Idle.RttMs.Median)}, MOS ${mos(doc.Idle.Mos)}`],
      ['Loaded', `round trip ${ms(doc.Loaded.RttMs.Median)}, MOS ${mos(doc.Loaded.Mos)}`],
      ['Bufferbloat', doc.Bufferbloat.Grade === null ? '–' : `adds ${ms(doc.Bufferbloat.AddedRttMs)}, grade ${doc.Bufferbloat.Grade}`],
    );
  }
  if (doc.Up && doc.Up.Dscp) figures.push(['Priority marking, upload', marking(doc.Up)], ['Priority marking, download', marking(doc.Down)]);
  return figures;
}
