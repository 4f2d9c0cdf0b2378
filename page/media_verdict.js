// What a call quality result means for the user: the rating, one plain sentence to act on,
// the figures per direction, and the key figures for the report. Pure: documents in, text out.

import { dscpAdvice, loadAdvice, loadFigures } from './media_load.js';

export const RATING_TEXT = {
  good: 'Good',
  acceptable: 'Acceptable',
  poor: 'Poor',
  bad: 'Bad',
  'no media path': 'No voice path',
};

// The MOS at the R bounds of the ratings (R 60, 70, 80), for the gauge's bands.
export const MOS_BOUNDS = { poor: 3.1, acceptable: 3.597, good: 4.024 };

const LOSS_NOTABLE_PCT = 1;
const BURSTY = 1.5;
const JITTER_NOTABLE_MS = 10;
const PDV_NOTABLE_MS = 40;
const RTT_NOTABLE_MS = 300;
const SENDER_LATE_MS = 10;
const REORDER_NOTABLE_PCT = 1;
const REORDER_BAD_PCT = 5;

function ms(value) {
  if (value === null || value === undefined) return '–';
  if (value >= 100) return `${Math.round(value)} ms`;
  return `${value.toFixed(value < 1 ? 2 : 1)} ms`;
}

function pct(value) {
  return value === null || value === undefined ? '–' : `${value.toFixed(value >= 10 ? 0 : 1)} %`;
}

function count(value) {
  return value === null || value === undefined ? '–' : String(value);
}

// When nothing came back for the last seconds of the test (no round trip in them, at least
// a second's worth of packets): { after: the last second with a round trip, way: 'up' when
// the test peer's totals tell that it stopped receiving, else 'down', upKnown }. Null when
// the stream went on to the end.
export function cutOff(doc) {
  const rows = doc.PerSecond || [];
  let last = rows.length - 1;
  while (last >= 0 && (rows[last].RttMs === null || rows[last].RttMs === undefined)) last--;
  if (last < 0 || last === rows.length - 1) return null;
  const after = rows.slice(last + 1);
  const lostUp = after.reduce((n, r) => n + (r.UpLost || 0), 0);
  const lost = after.reduce((n, r) => n + (r.UpLost || 0) + (r.DownLost || 0), 0);
  const perSecond = doc.Sent / Math.max(rows.length, 1);
  if (lost < perSecond / 2) return null;
  return { after: rows[last].T, way: lostUp > 0 ? 'up' : 'down', upKnown: doc.Up.Lost !== null };
}

// { tone: 'good'|'warn'|'bad', sentence } for a MediaTest document.
export function mediaAdvice(doc) {
  if (doc.Quality.Rating === 'no media path') {
    const error = doc.Error || '';
    if (error.includes('none of its answers came back')) {
      return { tone: 'bad', sentence: 'Voice reaches the test peer, but nothing comes back: calls would have one-way audio (you are heard, but hear nothing). A firewall or router on the way drops UDP coming in.' };
    }
    if (error.includes('received none of the')) {
      return { tone: 'bad', sentence: 'Voice from this computer never reaches the test peer: calls would have one-way audio (you hear, but are not heard). A firewall or router on the way drops UDP going out.' };
    }
    return { tone: 'bad', sentence: 'No voice traffic got through to the test peer and back: calls would connect without sound. A firewall or router may block UDP, or the test peer is down.' };
  }
  const tone = { good: 'good', acceptable: 'warn' }[doc.Quality.Rating] || 'bad';
  const cut = cutOff(doc);
  if (cut && cut.way === 'up') {
    return { tone: 'bad', sentence: `Voice from this computer stopped reaching the test peer after second ${cut.after}: calls would have one-way audio from then on (you hear, but are not heard). UDP from this computer to the test peer stopped getting through on the way.` };
  }
  if (cut) {
    const heard = cut.upKnown
      ? 'The test peer kept receiving your voice: you are heard, but hear nothing.'
      : 'The test peer\'s count never came back either, so whether your voice still reached it is unknown.';
    return { tone: 'bad', sentence: `Nothing came back from the test peer after second ${cut.after}: calls would have one-way audio from then on. UDP from the test peer to this computer stopped getting through (the return path). ${heard}` };
  }
  const lossy = ['Up', 'Down']
    .map((dir) => ({ dir, d: doc[dir] }))
    .filter(({ d }) => d.LossPct >= LOSS_NOTABLE_PCT)
    .sort((a, b) => b.d.LossPct - a.d.LossPct);
  if (lossy.length) {
    const { dir, d } = lossy[0];
    const way = dir === 'Up' ? 'Upload' : 'Download';
    const how = d.BurstR !== null && d.BurstR >= BURSTY
      ? `in bursts: usually Wi-Fi or a saturated ${dir === 'Up' ? 'upload' : 'download'}`
      : 'here and there: often a weak Wi-Fi signal or a faulty cable';
    return { tone, sentence: `${way} loses ${pct(d.LossPct).replace(' %', '%')} of packets ${how}. Voice will break up.` };
  }
  const jittery = ['Up', 'Down'].find((dir) => doc[dir].JitterMs >= JITTER_NOTABLE_MS || doc[dir].PdvP99Ms >= PDV_NOTABLE_MS);
  if (jittery) {
    const way = jittery === 'Up' ? 'upload' : 'download';
    return { tone, sentence: `The delay on the ${way} varies a lot (up to ${ms(doc[jittery].PdvP99Ms)}): other traffic competes with voice. Pause large transfers and video, or turn on QoS in your router.` };
  }
  // Out of order: a jitter buffer waits for such packets or drops them (1 % a warning, 5 % bad,
  // as the summary judges it).
  const reordered = ['Down', 'Up']
    .map((dir) => ({ dir, share: doc[dir].Received ? (100 * (doc[dir].Reordered || 0)) / doc[dir].Received : 0 }))
    .sort((a, b) => b.share - a.share)[0];
  if (reordered.share >= REORDER_NOTABLE_PCT) {
    const way = reordered.dir === 'Up' ? 'upload' : 'download';
    const least = reordered.share >= REORDER_BAD_PCT ? 'bad' : 'warn';
    return { tone: tone === 'bad' || least === 'bad' ? 'bad' : 'warn', sentence: `${Math.round(reordered.share)} % of the packets on the ${way} arrived out of order: the jitter buffer must wait for them or drop them, which can make voice choppy. Links that spread packets over several paths (bonded lines, some mobile and Wi-Fi links, a VPN) do this.` };
  }
  if (doc.RttMs.Median >= RTT_NOTABLE_MS) {
    return { tone, sentence: `A round trip takes ${ms(doc.RttMs.Median)}: people will talk over each other. Satellite or mobile links, VPNs and distant servers cause this.` };
  }
  if (doc.SenderJitterMs >= SENDER_LATE_MS) {
    return { tone, sentence: `This computer was too busy to send voice on time (up to ${ms(doc.SenderJitterMs)} late), so the figures may look worse than your connection is: close heavy programs and test again.` };
  }
  if (tone === 'good') {
    return { tone, sentence: 'Your connection carries voice well: no notable loss, delay or jitter in either direction.' };
  }
  return { tone, sentence: `Calls will work, but with delay: the whole way, with the jitter buffer, takes ${ms(doc.Quality.DelayMs)} one way.` };
}

// Rows of the figures table: [label, upload, download].
export function directionRows(doc) {
  const both = (f) => [f(doc.Up), f(doc.Down)];
  const burst = (d) => (d.MaxBurst ? `${d.MaxBurst} (burst ratio ${d.BurstR === null ? '–' : d.BurstR.toFixed(2)})` : '–');
  return [
    ['Packets received', ...both((d) => count(d.Received))],
    ['Lost', ...both((d) => (d.Lost === null ? '–' : `${d.Lost} (${pct(d.LossPct)})`))],
    ['Longest loss burst', ...both(burst)],
    ['Jitter (RFC 3550)', ...both((d) => ms(d.JitterMs))],
    ['Delay variation, 99 %', ...both((d) => ms(d.PdvP99Ms))],
    ['Out of order', ...both((d) => count(d.Reordered))],
    ['Duplicated', ...both((d) => count(d.Duplicates))],
  ];
}

export function rttText(doc) {
  const r = doc.RttMs;
  if (r.Median === null) return 'Round trip: no packet came back.';
  return `Round trip: ${ms(r.Median)} typical (min ${ms(r.Min)}, 95 % below ${ms(r.P95)}, max ${ms(r.Max)}).`;
}

// The run as the report lists it.
export function mediaRun(doc) {
  const q = doc.Quality;
  const figures = [['Rating', RATING_TEXT[q.Rating] || q.Rating]];
  if (q.Mos !== null) {
    figures.push(
      ['MOS (E-model, G.711)', `${q.Mos.toFixed(2)} (without loss concealment ${q.MosNoPlc.toFixed(2)}), R ${q.R.toFixed(1)}`],
      ['Round trip', `median ${ms(doc.RttMs.Median)}, p95 ${ms(doc.RttMs.P95)}`],
      ['Upload', `lost ${pct(doc.Up.LossPct)}, jitter ${ms(doc.Up.JitterMs)}, longest burst ${count(doc.Up.MaxBurst)}`],
      ['Download', `lost ${pct(doc.Down.LossPct)}, jitter ${ms(doc.Down.JitterMs)}, longest burst ${count(doc.Down.MaxBurst)}`],
    );
  }
  figures.push(...loadFigures(doc));
  figures.push(['Packets sent', String(doc.Sent)], ['Sender lateness p99', ms(doc.SenderJitterMs)]);
  if (doc.Error) figures.push(['Error', doc.Error]);
  const more = [loadAdvice(doc)?.sentence, dscpAdvice(doc)].filter(Boolean);
  const verdict = [mediaAdvice(doc).sentence, ...more].join(' ');
  return { id: 'media', title: 'Call quality', verdict, figures, data: doc };
}
