// The summary at the top of the page: every test that ran, combined into findings a person can
// act on (the symptom they know, where it sits as far as the results tell, what to do), worst
// for calls first, and the thresholds they were judged by.
import { algVerdict } from './invite_diff.js';
import { udp5060, variantRows } from './alg_variants.js';
import { isRangeResult, portStates, portsText, rangeFacts, triesText } from './port_grid.js';

// --- thresholds ---

// A scale of bands: [{upTo, tone, label}], each band holding the values below its upTo (the
// last one's upTo is Infinity), so every value falls into exactly one band.
function bandOf(value, bands) {
  return bands.find((b) => value < b.upTo);
}

export const LOSS_BANDS = [
  { upTo: 1, tone: 'good', label: 'under 1 %' },
  { upTo: 5, tone: 'warn', label: '1 % to under 5 %' },
  { upTo: Infinity, tone: 'bad', label: '5 % or more' },
];
export const BURST_BANDS = [
  { upTo: 10, tone: 'good', label: 'under 10 %' },
  { upTo: 30, tone: 'warn', label: 'more than one packet, under 30 %' },
  { upTo: Infinity, tone: 'bad', label: '30 % or more' },
];
// The burst figure's 200 ms window holds 10 packets at the test's 50 packets a second, so one
// lost packet is already 10 %. The codec's loss concealment hides a single lost packet, and
// one packet is no burst: a window is judged a burst only when more than one of its packets
// was lost, so one lost packet in a window is good.
export const BURST_WINDOW_PACKETS = 10;
export const JITTER_BANDS = [
  { upTo: 30, tone: 'good', label: 'under 30 ms' },
  { upTo: 50, tone: 'warn', label: '30 ms to under 50 ms' },
  { upTo: Infinity, tone: 'bad', label: '50 ms or more' },
];
export const RTT_BANDS = [
  { upTo: 100, tone: 'good', label: 'under 100 ms' },
  { upTo: 300, tone: 'warn', label: '100 ms to under 300 ms' },
  { upTo: Infinity, tone: 'bad', label: '300 ms or more' },
];
// The E-model's rating R (ITU-T G.107 / G.109), higher is better: bands by the lower edge.
export const R_BANDS = [
  { from: 90, tone: 'good', label: 'best (R 90 or more)' },
  { from: 80, tone: 'good', label: 'high (R 80 to under 90)' },
  { from: 70, tone: 'warn', label: 'medium (R 70 to under 80)' },
  { from: 60, tone: 'bad', label: 'low (R 60 to under 70)' },
  { from: 50, tone: 'bad', label: 'poor (R 50 to under 60)' },
  { from: -Infinity, tone: 'bad', label: 'not recommended (R under 50)' },
];

export const lossBand = (pct) => bandOf(pct, LOSS_BANDS);
export function burstBand(pct, packets = BURST_WINDOW_PACKETS) {
  if (pct >= BURST_BANDS[0].upTo && (pct * packets) / 100 <= 1 + 1e-9) {
    return { tone: 'good', label: `one packet of the window's ${packets}: not a burst` };
  }
  return bandOf(pct, BURST_BANDS);
}
export const jitterBand = (ms) => bandOf(ms, JITTER_BANDS);
export const rttBand = (ms) => bandOf(ms, RTT_BANDS);
export const rBand = (r) => R_BANDS.find((b) => r >= b.from);

// The targets the page names beside a finding.
export const TARGETS = {
  loss15: 'loss under 1 % in any 15 s',
  lossAll: 'loss under 1 % over the whole test',
  burst: 'burst loss under 10 % in any 200 ms',
  jitter15: 'jitter under 30 ms in any 15 s',
  jitterAll: 'jitter under 30 ms over the whole test',
  rtt: 'round trip under 100 ms',
  r: 'E-model rating R of 80 or more',
  pdv: 'delay variation (99th percentile) under 40 ms, what a jitter buffer absorbs',
  bloat: 'round trip added by a busy line under 30 ms (grade A; under 60 ms, grade B, a warning)',
};
const PDV_MS = 40;

// --- addresses ---

function ipv4(text) {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(text || '').trim());
  return m ? m.slice(1).map(Number) : null;
}

// 10/8, 172.16/12, 192.168/16 and the carrier-grade NAT range 100.64/10.
export function isPrivateOrCgnat(text) {
  const a = ipv4(text);
  if (!a) return false;
  return a[0] === 10 || (a[0] === 172 && a[1] >= 16 && a[1] < 32) || (a[0] === 192 && a[1] === 168) ||
    (a[0] === 100 && a[1] >= 64 && a[1] < 128);
}

// The host of "host:port", "host" or "[v6]:port".
export function hostOf(address) {
  const s = String(address || '');
  const v6 = /^\[([^\]]+)\]/.exec(s);
  if (v6) return v6[1];
  return s.includes(':') && s.indexOf(':') === s.lastIndexOf(':') ? s.slice(0, s.indexOf(':')) : s;
}

const IPV4_IN_TEXT = /\b(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\b/g;

// The IPv4 addresses an ALG wrote into the message (the new values of its changes).
export function writtenAddresses(changes) {
  const out = new Set();
  for (const c of changes) for (const m of String(c.new ?? '').matchAll(IPV4_IN_TEXT)) out.add(m[1]);
  return [...out];
}

// --- places ---

const WEAK_WIFI = 50;  // WifiSignal (0 to 100) under this is a weak signal

function gatewayPlace(net) {
  return net && net.Gateway ? `the router at your gateway's address (${net.Gateway})` : 'your router';
}

function wifiWeak(net) {
  return !!net && net.InterfaceKind === 'wifi' && typeof net.WifiSignal === 'number' && net.WifiSignal < WEAK_WIFI;
}

function linePlace(net) {
  if (wifiWeak(net)) return `your PC's Wi-Fi (signal ${net.WifiSignal} of 100)`;
  if (net && net.InterfaceKind === 'wifi') return `your PC's Wi-Fi or the line beyond ${gatewayPlace(net)}`;
  return `the line between ${gatewayPlace(net)} and the provider (the provider's path)`;
}

// --- findings ---

// Impact on calls, worst first.
const RANK = { peer: 0, oneWay: 1, drop: 2, register: 3, incoming: 4, choppy: 5, delay: 6, other: 7 };

function finding(kind, severity, symptom, place, action, extra = {}) {
  return { kind, rank: RANK[kind], severity, symptom, place, action, figures: [], targets: [], ...extra };
}

const PEER_SILENT = /no answer|no reply|timed out|timeout|within \d+ seconds|unreachable|no media path/i;
const REFUSED = /refused/i;

// What each test tells about whether the test peer answers at all: 'answered', 'silent',
// 'refused' or null (the test did not run or tells nothing).
function peerState(id, r) {
  if (!r) return null;
  if (r.error) return REFUSED.test(r.error) ? 'refused' : (/test peer/i.test(r.error) ? 'silent' : null);
  const d = r.data;
  const err = String(d.Error || '');
  if (REFUSED.test(err)) return 'refused';
  switch (id) {
    case 'alg': return d.ReceivedRaw === '' ? 'silent' : 'answered';
    case 'ports': return portStates(d).some((s) => s.state === 'passed') ? 'answered' : 'silent';
    case 'alg-variants': return (d.Variants || []).some((v) => v.Outcome !== 'no reply') ? 'answered' : 'silent';
    case 'sip-size': return (d.Sizes || []).some((s) => s.Up !== 'lost' || s.Down !== 'lost') ? 'answered' : 'silent';
    case 'media': return d.Up && d.Up.Received > 0 ? 'answered' : (err || d.Quality?.Rating === 'no media path' ? 'silent' : null);
    case 'nat-behavior': return d.MappedAddress ? 'answered' : (err ? 'silent' : null);
    case 'nat-keepalive': return err ? (PEER_SILENT.test(err) || /test peer/i.test(err) ? 'silent' : null) : 'answered';
    default: return null;
  }
}

function algFindings(r, net, mapped) {
  const v = algVerdict(r.data);
  if (v.kind !== 'rewritten') return [];
  const written = writtenAddresses(v.changes);
  const inner = written.filter((a) => isPrivateOrCgnat(a) && a !== mapped && a !== net?.LocalAddress);
  const place = inner.length
    ? `a router behind another NAT: the ALG wrote ${inner.join(', ')}, a private address${mapped ? ` and not your public address ${mapped}` : ''}, so it sits on a router whose outside is itself behind another NAT (for example your own router behind the provider's box)`
    : gatewayPlace(net);
  return [finding('oneWay', 'bad',
    'The other side cannot hear you, or calls drop after about 30 s',
    place,
    'Turn off "SIP ALG" (also called "SIP helper" or "SIP passthrough") in that router, or use SIP over TLS; then run the test again.',
    { test: 'alg', figures: v.changes.map((c) => [`${c.name} ${c.kind}`, `${c.old ?? '(none)'} → ${c.new ?? '(removed)'}`]) })];
}

// UDP port 5060 as the SIP ALG probe and the variants saw it together: silence among answers is
// a lost datagram, silence everywhere (while the peer answers elsewhere) a firewall.
function sip5060Findings(results, net) {
  const alg = results.alg?.data || null;
  const variants = results['alg-variants']?.data || null;
  const { tries, answered } = udp5060(alg, variants);
  if (!tries || answered === tries) return [];
  const test = alg && alg.ReceivedRaw === '' ? 'alg' : 'alg-variants';
  const figures = [['SIP messages to UDP port 5060 answered', `${answered} of ${tries}`]];
  if (answered > 0) {
    return [finding('other', 'warn', 'Perhaps: now and then a SIP message is lost on the way', linePlace(net),
      `UDP port 5060 answered ${answered} of ${tries} SIP messages: the port is open and the rest were lost on the way, not blocked. Run the ${test === 'alg' ? 'SIP ALG test' : 'variants'} again; if messages keep getting lost, the call quality test shows how lossy the line is.`,
      { test, figures })];
  }
  if (tries === 1) {
    return [finding('register', 'warn', 'Perhaps: phones cannot register over UDP (SIP on port 5060 got no answer)', linePlace(net),
      'The SIP ALG test sends one INVITE once, and one lost datagram is not a blocked port: run it again, or run the SIP ALG variants, which try port 5060 again.',
      { test, figures })];
  }
  return [finding('register', 'bad', 'Phones using SIP over UDP cannot register or call', `a firewall on the way: ${gatewayPlace(net)} or the provider's path`,
    'UDP port 5060 never answered while the test peer answered elsewhere: something drops SIP on that port. Allow UDP port 5060 out in the firewall, or use SIP over TCP or TLS, or another port, if your provider offers it.',
    { test, figures })];
}

function variantsFindings(r, net, algRan) {
  const rows = variantRows(r.data);
  const touched = rows.filter((x) => x.outcome === 'rewritten');
  const out = [];
  if (touched.length && !algRan) {
    out.push(finding('oneWay', 'bad', 'The other side cannot hear you, or calls drop after about 30 s', gatewayPlace(net),
      'Turn off "SIP ALG" in your router, or use a transport that passed untouched (SIP over TLS).',
      { test: 'alg-variants', figures: touched.map((x) => [x.label, 'rewritten']) }));
  }
  const intercepted = rows.find((x) => x.certificate && x.variant.Tls && x.variant.Tls.Intercepted);
  if (intercepted) {
    out.push(finding('register', 'bad', 'Phones using SIP over TLS cannot register', 'a device on the way that opens encrypted connections (a firewall or security software)',
      intercepted.certificate.text, { test: 'alg-variants' }));
  }
  return out;
}

// The port range test names a port blocked only after all its tries went unanswered.
function rangeFindings(d, net) {
  const f = rangeFacts(d);
  const out = [];
  if (f.blocked.length) {
    out.push(finding('oneWay', 'bad', 'The other side cannot hear you on calls whose voice uses the blocked ports',
      `a firewall on the way: this PC's own or ${gatewayPlace(net)}`,
      d.Advice || `Open UDP ${portsText(f.blocked)} in the firewall.`,
      { test: 'ports', figures: [['Blocked ports', f.blocked.join(', ')], ['Tries per port', triesText(d)], ['Ports passed', `${f.passed} of ${f.total}`]] }));
  }
  if (f.changed.length) {
    out.push(finding('oneWay', 'bad', 'The other side cannot hear you', gatewayPlace(net),
      `The echo on ${portsText(f.changed)} came back changed: a device on the way rewrites voice packets. Look for a "SIP ALG" or media helper in your router and turn it off.`,
      { test: 'ports', figures: [['Ports changed', f.changed.join(', ')]] }));
  }
  return out;
}

function portsFindings(r, net) {
  if (isRangeResult(r.data)) return rangeFindings(r.data, net);
  const states = portStates(r.data);
  const blocked = states.find((s) => s.state === 'blocked');
  if (!blocked) return [];
  const passed = states.filter((s) => s.state === 'passed').length;
  // The probe stops at the first silent port without a retry: one lost datagram is not a block.
  if (blocked.detail.startsWith('no echo')) {
    return [finding('oneWay', 'warn', 'Perhaps: the other side cannot hear you on some calls',
      `on the way to the test peer (${linePlace(net)})`,
      `Port ${blocked.port} did not answer once; run the port test again to confirm. A single lost datagram is not a blocked port.`,
      { test: 'ports', figures: [['Ports passed', `${passed} of ${states.length}`], ['Port that did not answer', String(blocked.port)]] })];
  }
  return [finding('oneWay', 'bad', 'The other side cannot hear you', gatewayPlace(net),
    `Port ${blocked.port}'s echo came back changed: a device on the way rewrites voice packets. Look for a "SIP ALG" or media helper in your router and turn it off.`,
    { test: 'ports', figures: [['Port changed', String(blocked.port)]] })];
}

function natBehaviorFindings(r, net) {
  const d = r.data;
  if (!d.Runs || !d.Runs.length || !d.MappedAddress) return [];
  const symmetric = d.Mapping === 'address-dependent' || d.Mapping === 'address-and-port-dependent';
  if (!symmetric) return [];
  return [finding('oneWay', 'bad', 'The other side cannot hear you (one-way audio) when calls go direct',
    gatewayPlace(net),
    'Your router gives every destination a new port (a "symmetric" NAT). Use a provider that relays the voice (a media proxy or TURN), or set the router\'s NAT to keep one port per device (often called "full cone" or "endpoint-independent"), or forward the phone\'s ports.',
    { test: 'nat-behavior', figures: [['Mapping', d.Mapping], ['Filtering', d.Filtering]] })];
}

function keepaliveFindings(r, net) {
  const d = r.data;
  if (d.Error || !(d.LifetimeMaxS > 0) || d.LifetimeMinS >= 60) return [];
  const after = d.LifetimeMinS ? `${d.LifetimeMinS} to ${d.LifetimeMaxS} s` : `${d.LifetimeMaxS} s`;
  return [finding('incoming', d.LifetimeMaxS <= 30 ? 'bad' : 'warn',
    `Incoming calls do not ring; calls on hold drop after about ${d.LifetimeMaxS} s`, gatewayPlace(net),
    d.LifetimeMinS
      ? `Set the phone's NAT keep-alive to ${d.SuggestedKeepaliveS} s, or use SIP over TCP.`
      : 'Set the phone\'s NAT keep-alive as short as it allows, or use SIP over TCP.',
    { test: 'nat-keepalive', figures: [['Idle connections forgotten after', after], ['Suggested keep-alive', `${d.SuggestedKeepaliveS} s`]] })];
}

function sizeFindings(r, net) {
  const d = r.data;
  const sizes = d.Sizes || [];
  const lost = sizes.filter((s) => s.Up === 'lost' || s.Down === 'lost');
  if (!lost.length || lost.length === sizes.length) return [];
  const figures = [];
  if (d.LargestUp) figures.push(['Largest that reached the provider', `${d.LargestUp} bytes`]);
  if (d.LargestDown) figures.push(['Largest that came back', `${d.LargestDown} bytes`]);
  return [finding('register', 'bad', 'Some phones cannot register, and some calls do not set up',
    `${gatewayPlace(net)} or the provider's path (large UDP messages are dropped)`,
    'Use SIP over TCP or TLS, or have the phone send smaller messages (fewer codecs); check that the router does not drop fragmented UDP.',
    { test: 'sip-size', figures })];
}

// The per-direction figures of the call quality test: the window figures when the agent gives
// them, else the whole test's.
function directionFigures(dir) {
  if (!dir || !(dir.Received > 0)) return null;
  const windowed = typeof dir.Worst15sLossPct === 'number';
  return {
    loss: windowed ? dir.Worst15sLossPct : dir.LossPct,
    lossTarget: windowed ? TARGETS.loss15 : TARGETS.lossAll,
    burst: typeof dir.Worst200msBurstLossPct === 'number' ? dir.Worst200msBurstLossPct : null,
    jitter: typeof dir.Worst15sJitterMs === 'number' ? dir.Worst15sJitterMs : dir.JitterMs,
    jitterTarget: typeof dir.Worst15sJitterMs === 'number' ? TARGETS.jitter15 : TARGETS.jitterAll,
    reorderedPct: dir.Received ? (100 * (dir.Reordered || 0)) / dir.Received : 0,
  };
}

const worse = (a, b) => (a === 'bad' || b === 'bad' ? 'bad' : a === 'warn' || b === 'warn' ? 'warn' : 'good');
const fmt = (v, unit) => `${Math.round(v * 10) / 10}${unit}`;

function mediaFindings(r, net) {
  const d = r.data;
  const out = [];
  let choppy = 'good';
  const figures = [];
  const targets = [];
  for (const [name, dir] of [['upload (your voice)', d.Up], ['download (their voice)', d.Down]]) {
    const f = directionFigures(dir);
    if (!f) continue;
    const l = lossBand(f.loss);
    choppy = worse(choppy, l.tone);
    figures.push([`Loss, ${name}`, `${fmt(f.loss, ' %')} (${l.label})`]);
    if (!targets.includes(f.lossTarget)) targets.push(f.lossTarget);
    if (f.burst !== null) {
      const b = burstBand(f.burst);
      choppy = worse(choppy, b.tone);
      figures.push([`Worst 200-ms burst loss, ${name}`, `${fmt(f.burst, ' %')} (${b.label})`]);
      if (!targets.includes(TARGETS.burst)) targets.push(TARGETS.burst);
    }
    if (typeof f.jitter === 'number') {
      const j = jitterBand(f.jitter);
      choppy = worse(choppy, j.tone);
      figures.push([`Jitter, ${name}`, `${fmt(f.jitter, ' ms')} (${j.label})`]);
      if (!targets.includes(f.jitterTarget)) targets.push(f.jitterTarget);
    }
    if (f.reorderedPct >= 1) {
      choppy = worse(choppy, f.reorderedPct >= 5 ? 'bad' : 'warn');
      figures.push([`Reordered, ${name}`, fmt(f.reorderedPct, ' %')]);
    }
  }
  if (d.Quality && typeof d.Quality.R === 'number') {
    const b = rBand(d.Quality.R);
    figures.push(['E-model rating', `R ${Math.round(d.Quality.R)}: ${b.label}`]);
    targets.push(TARGETS.r);
    choppy = worse(choppy, b.tone === 'good' ? 'good' : 'warn');
  }
  // A busy line that adds delay: the queue of the router or modem fills; what the stream
  // lost or varied meanwhile belongs to the same finding.
  const bloat = d.Bufferbloat && typeof d.Bufferbloat.AddedRttMs === 'number' && d.Bufferbloat.Grade ? d.Bufferbloat : null;
  const bloatTone = !bloat ? 'good' : ['A+', 'A'].includes(bloat.Grade) ? 'good' : bloat.Grade === 'B' ? 'warn' : 'bad';
  if (bloatTone !== 'good') {
    const dirn = d.Load?.Direction;
    const who = dirn === 'up' ? 'uploads' : dirn === 'down' ? 'downloads or streams' : 'uploads or downloads';
    out.push(finding('choppy', worse(bloatTone, choppy), `Choppy audio and a delay when someone ${who}`,
      `the queue of ${gatewayPlace(net)} or of the modem behind it: it fills when the line is busy`,
      `Turn on SQM (smart queue management) or QoS for voice in that router, or limit ${dirn === 'down' ? 'downloads' : 'uploads'} during calls.`,
      { test: 'media',
        figures: [['Round trip added by the busy line', `${Math.max(0, Math.round(bloat.AddedRttMs))} ms (grade ${bloat.Grade})`],
          ...(d.Idle && d.Loaded ? [['Round trip (median), idle / busy', `${fmt(d.Idle.RttMs.Median, ' ms')} / ${fmt(d.Loaded.RttMs.Median, ' ms')}`]] : []),
          ...figures],
        targets: [TARGETS.bloat, ...targets] }));
  } else if (choppy !== 'good') {
    const weak = wifiWeak(net);
    out.push(finding('choppy', choppy, 'Choppy or broken-up voice during calls', linePlace(net),
      weak ? 'Move closer to the Wi-Fi access point or use a cable, then run the test again.'
        : 'Run the test again while nobody else uploads or streams; if it stays, tell the provider with these figures.',
      { test: 'media', figures, targets }));
  }
  const pdvDirs = [['upload', d.Up], ['download', d.Down]].filter(([, x]) => x && typeof x.PdvP99Ms === 'number' && x.PdvP99Ms >= PDV_MS);
  if (pdvDirs.length && choppy === 'good' && bloatTone === 'good') {
    out.push(finding('choppy', 'warn', 'Choppy audio when someone uploads or streams: the delay varies a lot', linePlace(net),
      'Pause large transfers and video during calls, or turn on QoS (traffic priority for voice) in your router.',
      { test: 'media', figures: pdvDirs.map(([name, x]) => [`Delay variation (99th percentile), ${name}`, fmt(x.PdvP99Ms, ' ms')]), targets: [TARGETS.pdv] }));
  }
  // With a load, the line's own delay is the idle phase's; the busy phase's is the finding above.
  const rttOf = d.Idle ? d.Idle.RttMs : d.RttMs;
  const rtt = rttOf && typeof rttOf.Median === 'number' ? rttOf.Median : null;
  if (rtt !== null) {
    const b = rttBand(rtt);
    if (b.tone !== 'good') {
      out.push(finding('delay', b.tone, b.tone === 'bad' ? 'People will talk over each other (a long delay)' : 'A noticeable delay in conversation',
        "the provider's path", 'Choose a provider with a server nearer to you, or check for a VPN or a long route.',
        { test: 'media', figures: [[d.Idle ? 'Round trip (median), idle line' : 'Round trip (median)', `${fmt(rtt, ' ms')} (${b.label})`]], targets: [TARGETS.rtt] }));
    }
  }
  return out;
}

export const TEST_TITLES = {
  alg: 'SIP ALG',
  ports: 'UDP ports',
  'alg-variants': 'SIP ALG variants',
  'sip-size': 'Large SIP messages',
  'nat-keepalive': 'NAT keep-alive',
  'nat-behavior': 'NAT behaviour',
  media: 'Call quality',
};

// A test that ran without a finding but could measure only part of what it tests: why, or null.
const PARTIAL = {
  'nat-behavior': (d) => (d.MappedAddress && d.Mapping === 'unknown' ? 'how the router maps ports could not be measured' : null),
};

const FINDERS = {
  alg: algFindings,
  ports: portsFindings,
  'sip-size': sizeFindings,
  'nat-keepalive': keepaliveFindings,
  'nat-behavior': natBehaviorFindings,
  media: mediaFindings,
};

// results: {id: {data} | {error: sentence}} for the tests that ran (a missing id did not run);
// net: the /netInfo document or null. Answers {tone, headline, findings, tests}: findings
// worst for calls first; tests one line per test, 'not-run' for those that did not run
// (never red); tone 'good' only when every test that ran passed.
export function diagnose(results, net = null) {
  const ids = Object.keys(TEST_TITLES);
  const peer = ids.map((id) => [id, peerState(id, results[id])]).filter(([, s]) => s);
  const answered = peer.some(([, s]) => s === 'answered');
  const unreachable = !answered && peer.length > 0;
  const findings = [];
  const failedOf = new Set();
  if (unreachable) {
    const refused = peer.some(([, s]) => s === 'refused');
    findings.push(finding('peer', 'bad', 'Nothing can be tested: the test peer is unreachable',
      refused ? 'the test peer refused the connection (nothing listens there)' : 'the test peer did not answer at all (silent)',
      refused ? 'The test peer is not running at that address; check the agent\'s peer setting or try later.'
        : 'Check that this PC is online; a firewall on this PC or the network may drop everything to the test peer. Try again later.',
      { test: 'peer', figures: peer.map(([id, s]) => [TEST_TITLES[id], s]) }));
    for (const [id] of peer) failedOf.add(id);
  }
  const mapped = results['nat-behavior']?.data?.MappedAddress ? hostOf(results['nat-behavior'].data.MappedAddress) : null;
  for (const id of ids) {
    const r = results[id];
    if (!r || r.error || failedOf.has(id)) continue;
    if (id === 'alg-variants') findings.push(...variantsFindings(r, net, !!results.alg?.data && algVerdict(results.alg.data).kind === 'rewritten'));
    else findings.push(...FINDERS[id](r, net, mapped));
  }
  if (!unreachable && !failedOf.has('alg') && !results.alg?.error) findings.push(...sip5060Findings(results, net));
  findings.sort((a, b) => a.rank - b.rank || (a.severity === b.severity ? 0 : a.severity === 'bad' ? -1 : 1));

  const tests = ids.map((id) => {
    const r = results[id];
    if (!r) return { id, title: TEST_TITLES[id], state: 'not-run', text: 'not run' };
    if (r.error && !failedOf.has(id)) return { id, title: TEST_TITLES[id], state: 'could-not-run', text: `could not run: ${r.error}` };
    const own = findings.filter((f) => f.test === id || (f.test === 'peer' && failedOf.has(id)));
    const part = !own.length && r.data && PARTIAL[id]?.(r.data);
    if (part) return { id, title: TEST_TITLES[id], state: 'partial', text: `tested in part: ${part}` };
    if (!own.length) return { id, title: TEST_TITLES[id], state: 'passed', text: 'passed' };
    const tone = own.some((f) => f.severity === 'bad') ? 'bad' : 'warn';
    return { id, title: TEST_TITLES[id], state: tone, text: own[0].symptom };
  });
  const ran = tests.filter((t) => t.state !== 'not-run');
  let tone;
  let headline;
  if (!ran.length) {
    tone = 'none';
    headline = 'No test has run yet.';
  } else if (findings.length) {
    tone = findings.some((f) => f.severity === 'bad') ? 'bad' : 'warn';
    headline = `${findings.length === 1 ? '1 problem' : `${findings.length} problems`} found; the worst for calls first.`;
  } else if (ran.some((t) => t.state === 'could-not-run' || t.state === 'partial')) {
    tone = 'warn';
    headline = 'No problem found by the tests that finished, but some could not run or ran only in part.';
  } else {
    tone = 'good';
    headline = ran.length === ids.length ? 'All clear: every test passed.' : `All clear in the ${ran.length === 1 ? 'one test' : `${ran.length} tests`} that ran; ${ids.length - ran.length} did not run.`;
  }
  return { tone, headline, answer: answerLine(tone, findings, ran.length, ids.length), findings, tests };
}

// The one-line answer at the top of the page.
function answerLine(tone, findings, ran, all) {
  if (tone === 'none') return 'No test has run yet: press "Run all tests", or run the tests one by one below.';
  if (findings.length) {
    const more = findings.length - 1;
    return `${findings[0].symptom}${more ? ` (and ${more === 1 ? '1 more problem' : `${more} more problems`} below)` : ''}.`;
  }
  if (tone === 'warn') return 'No problem found, but some tests could not run or ran only in part: see below.';
  return ran === all ? 'Your connection is ready for calls: every test passed.'
    : `No problem found in the ${ran === 1 ? 'one test' : `${ran} tests`} that ran; ${all - ran} did not run.`;
}

// The results map of diagnose() from the report's recorded runs ({id, verdict, data}).
export function resultsFromRuns(runs) {
  const out = {};
  for (const run of runs) {
    if (!(run.id in TEST_TITLES)) continue;
    out[run.id] = run.data ? { data: run.data } : { error: run.verdict };
  }
  return out;
}

// The least tone a section's own sentence allows: a box never shows green (or yellow) beside
// words that name a fault.
const BAD_WORDS = /break up|one-way audio|talk over each other|cannot hear|never reaches|nothing comes back|is blocked/i;
const WARN_WORDS = /varies a lot|too busy|with delay|did not answer once|may be blocked|missed/i;
export function sentenceTone(text) {
  if (BAD_WORDS.test(text)) return 'bad';
  if (WARN_WORDS.test(text)) return 'warn';
  return 'good';
}

// A box tone for a section from the worst of its findings and its own tone.
export function sectionTone(own, findings) {
  const order = { good: 0, warn: 1, bad: 2 };
  let t = own;
  for (const f of findings) if (order[f.severity] > (order[t] ?? 0)) t = f.severity;
  return t;
}
