// The 51 ports of the UDP port probe and what a result says about each.

export const PROBE_PORTS = Array.from({ length: 51 }, (_, i) => 15000 + 100 * i);

// [{port, state: 'passed'|'blocked'|'untried', detail}] for a portTestResult document (or a
// finished /portRange document).
export function portStates(result) {
  if (isRangeResult(result)) return rangeStates(result.Ports, result);
  const tried = new Map((result.PortTests || []).map((t) => [t.Port, t]));
  return PROBE_PORTS.map((port) => {
    const t = tried.get(port);
    if (!t) return { port, state: 'untried', detail: 'not tried' };
    if (t.Received === t.Send) return { port, state: 'passed', detail: 'echo came back' };
    const detail = t.Received === '' ? 'no echo within 5 seconds' : 'the echo came back changed';
    return { port, state: 'blocked', detail };
  });
}

// One sentence about the whole probe.
export function portSummary(states) {
  const passed = states.filter((s) => s.state === 'passed').length;
  const blocked = states.find((s) => s.state === 'blocked');
  if (!blocked && passed === states.length) {
    return `All ${passed} ports passed: UDP on ports 15000 to 20000 reaches the test peer and comes back.`;
  }
  if (!blocked) return `The agent's answer covered only ${passed} of ${states.length} ports.`;
  const untried = states.filter((s) => s.state === 'untried').length;
  const before = passed === 1 ? '1 port passed before it' : `${passed} ports passed before it`;
  // The probe tries each port once: one lost datagram is not yet a blocked port.
  const what = blocked.detail.startsWith('no echo')
    ? `Port ${blocked.port} did not answer once (${blocked.detail}); run the test again to confirm`
    : `Port ${blocked.port} is blocked: ${blocked.detail}`;
  return `${what}. ${before}; the ${untried} after it were not tried.`;
}

// The box's tone: a changed echo is a fault, a single silent port only a warning.
export function portTone(states) {
  const blocked = states.find((s) => s.state === 'blocked');
  if (blocked) return blocked.detail.startsWith('no echo') ? 'warn' : 'bad';
  return states.every((s) => s.state === 'passed') ? 'good' : 'bad';
}

// --- the port range test (/portRange): every port, each tried up to five times ---

const RANGE_STATES = new Set(['open', 'retrying', 'blocked', 'changed']);

// A line of /portRange's stream: one port's progress, or the final document.
export function isRangeLine(value) {
  if (!value || typeof value !== 'object') return false;
  if (Array.isArray(value.Ports) && Array.isArray(value.Blocked)) return true;
  return Number.isInteger(value.Port) && RANGE_STATES.has(value.State) && Number.isInteger(value.Tries);
}

export function isRangeResult(result) {
  return !!result && Array.isArray(result.Ports) && Array.isArray(result.Blocked);
}

// "5 tries each, 1 s apart" from the document's Tries and WaitMs.
export function triesText(result) {
  const tries = result?.Tries ?? 5;
  const ms = result?.WaitMs ?? 1000;
  const wait = ms % 1000 === 0 ? `${ms / 1000} s` : `${ms} ms`;
  return tries === 1 ? `1 try, ${wait}` : `${tries} tries each, ${wait} apart`;
}

// The grid from the port lines seen so far (or the document's Ports): a port is blocked
// only once the agent gave up on it after all its tries.
export function rangeStates(entries, result = null) {
  const seen = new Map((entries || []).map((e) => [e.Port, e]));
  return PROBE_PORTS.map((port) => {
    const e = seen.get(port);
    if (!e) return { port, state: 'waiting', detail: 'testing' };
    const again = e.Tries > 1 ? ` (try ${e.Tries})` : '';
    switch (e.State) {
      case 'open': return { port, state: 'passed', detail: `echo came back${again}` };
      case 'retrying': return { port, state: 'retrying', detail: `no echo yet, trying again${again}` };
      case 'changed': return { port, state: 'blocked', detail: 'the echo came back changed' };
      default: return { port, state: 'blocked', detail: `no echo in ${triesText(result)}` };
    }
  });
}

// "ports 16100-16300 and 18000", "port 18000".
export function portsText(runs) {
  const one = runs.length === 1 && !runs[0].includes('-');
  const list = runs.length <= 1 ? runs.join('') : `${runs.slice(0, -1).join(', ')} and ${runs[runs.length - 1]}`;
  return `${one ? 'port' : 'ports'} ${list}`;
}

// What a finished range run found: {passed, total, retried, blocked, changed, silent}.
export function rangeFacts(result) {
  const ports = result.Ports || [];
  const passed = ports.filter((p) => p.State === 'open').length;
  return {
    passed,
    total: ports.length,
    retried: ports.filter((p) => p.State === 'open' && p.Tries > 1).length,
    blocked: result.Blocked || [],
    changed: result.Changed || [],
    // Nothing came back at all: the peer, or everything to it, is silent.
    silent: ports.length > 0 && passed === 0 && !(result.Changed || []).length,
  };
}

// {tone, text, advice} for a finished range run. Never "blocked" before every try went
// unanswered: the agent only names a port once it has.
export function rangeVerdict(result) {
  const f = rangeFacts(result);
  const tries = triesText(result);
  if (f.silent) {
    return {
      tone: 'bad',
      text: `No port from 15000 to 20000 answered in ${tries}: the test peer is silent on UDP, or a firewall on the way drops all of it.`,
      advice: result.Advice || '',
    };
  }
  if (!f.blocked.length && !f.changed.length) {
    const lossy = f.retried
      ? ` ${f.retried === 1 ? '1 port' : `${f.retried} ports`} passed only after a retry: the line loses some datagrams (the call quality test measures how many).`
      : '';
    return { tone: 'good', text: `All ${f.passed} ports passed: UDP on ports 15000 to 20000 reaches the test peer and comes back.${lossy}`, advice: '' };
  }
  const parts = [];
  if (f.blocked.length) {
    const are = f.blocked.length === 1 && !f.blocked[0].includes('-') ? 'is' : 'are';
    const what = portsText(f.blocked);
    parts.push(`UDP ${what} ${are} blocked: no echo in ${tries}.`);
  }
  if (f.changed.length) parts.push(`The echo on ${portsText(f.changed)} came back changed: a device on the way rewrites UDP.`);
  parts.push(`${f.passed} of ${f.total} ports passed.`);
  return { tone: 'bad', text: parts.join(' '), advice: result.Advice || '' };
}
