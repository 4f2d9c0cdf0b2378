// The 51 ports of the UDP port probe and what a result says about each.

export const PROBE_PORTS = Array.from({ length: 51 }, (_, i) => 15000 + 100 * i);

// [{port, state: 'passed'|'blocked'|'untried', detail}] for a portTestResult document.
export function portStates(result) {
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
