// The port range test through the agent: /portRange with stream=1, one JSON line per port as
// it resolves (and per retry), then the document. An older agent has no such route and hands
// the path to the test server: that answer is told apart from the agent's own and the caller
// falls back to the one-shot /portTest.
import { AgentError, callAgent } from './agent_client.js';
import { agentRequestOptions, HOW_TO_ALLOW, isRefused, readAccess, REFUSED_SENTENCE } from './local_access.js';
import { isRangeLine, isRangeResult } from './port_grid.js';

const UNREACHABLE = (base) => `The page could not reach the agent at ${base}. Check that the agent is still running, then try again.`;

// Whether the agent answers its /ping: then a failed request reached an agent without the
// route (its pass-through's answer carries no header that lets the page read it).
async function agentAlive(base) {
  try {
    return (await callAgent(base, '/ping')).trim() === 'pong';
  } catch {
    return false;
  }
}

// The final document, or null when the agent does not have the route. onLine gets each
// port's line as it arrives.
export async function runPortRange(base, onLine) {
  let response;
  try {
    response = await fetch(`${base}/portRange?stream=1`, agentRequestOptions(base));
  } catch {
    const { state } = await readAccess();
    if (isRefused(state, globalThis.location?.hostname ?? '')) throw new AgentError('refused', `${REFUSED_SENTENCE} ${HOW_TO_ALLOW}`);
    if (await agentAlive(base)) return null;
    throw new AgentError('unreachable', UNREACHABLE(base));
  }
  if (response.status === 409) {
    throw new AgentError('status', 'The port test is already running in another window or tab; wait for it to finish.');
  }
  if (response.status === 502) {
    const reason = (await response.text()).split('\n')[0].trim();
    // The agent's own 502 names the failed dial; a pass-through's has no such text.
    if (!reason.startsWith('dial udp')) return null;
    throw new AgentError('peer', `The agent could not reach the test peer (${reason}). The test peer's host may be wrong or unreachable from this network.`);
  }
  if (!response.ok) return null;

  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let pending = '';
  let first = true;
  let last = null;
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch {
      throw new AgentError('unreachable', 'The connection to the agent broke off during the test.');
    }
    if (!chunk.done) pending += decoder.decode(chunk.value, { stream: true });
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0 || (chunk.done && pending.trim())) {
      const line = nl >= 0 ? pending.slice(0, nl) : pending;
      pending = nl >= 0 ? pending.slice(nl + 1) : '';
      if (!line.trim()) continue;
      let value;
      try {
        value = JSON.parse(line);
      } catch {
        value = undefined;
      }
      if (!isRangeLine(value)) {
        // Not the agent's: the first line decides.
        if (first) {
          reader.cancel().catch(() => {});
          return null;
        }
        throw new AgentError('unreadable', "The agent's answer to /portRange could not be read.");
      }
      first = false;
      last = value;
      if (!isRangeResult(value)) onLine(value);
    }
    if (chunk.done) break;
  }
  if (first) return null;
  if (!isRangeResult(last)) throw new AgentError('unreachable', 'The connection to the agent broke off during the test.');
  return last;
}
