// Calls to the local agent, with every failure turned into one plain sentence.
import { agentRequestOptions, HOW_TO_ALLOW, isRefused, readAccess, REFUSED_SENTENCE } from './local_access.js';

// The agent's address: the page's own origin when the agent served the page, else the
// agent's fixed address. "?agent=URL" overrides both.
export function agentBase(location) {
  const override = new URLSearchParams(location.search).get('agent');
  if (override) return override.replace(/\/+$/, '');
  const own = location.port === '8000' && ['127.0.0.1', 'localhost'].includes(location.hostname);
  return own ? location.origin : 'http://127.0.0.1:8000';
}

// kind: 'unreachable' (no answer at all), 'refused' (the browser's Local Network Access
// permission was refused), 'peer' (the agent's 502), 'status' or 'unreadable'.
export class AgentError extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind;
  }
}

function firstLine(text) {
  return text.split('\n').map((l) => l.trim()).find((l) => l !== '') || '';
}

// GETs the path from the agent and returns the body text; throws AgentError with a sentence.
export async function callAgent(base, path) {
  let response;
  let text;
  try {
    response = await fetch(base + path, agentRequestOptions(base));
    text = await response.text();
  } catch {
    const { state } = await readAccess();
    if (isRefused(state, globalThis.location?.hostname ?? '')) throw new AgentError('refused', `${REFUSED_SENTENCE} ${HOW_TO_ALLOW}`);
    throw new AgentError(
      'unreachable',
      `The page could not reach the agent at ${base}. Check that the agent is still running, then try again.`,
    );
  }
  if (response.status === 502) {
    const reason = firstLine(text);
    throw new AgentError(
      'peer',
      `The agent could not reach the test peer${reason ? ` (${reason})` : ''}. The test peer's host may be wrong or unreachable from this network.`,
    );
  }
  if (!response.ok) {
    throw new AgentError('status', `The agent answered ${path} with status ${response.status}${response.statusText ? ' ' + response.statusText : ''}.`);
  }
  return text;
}

// callAgent, then the body read as JSON.
export async function callAgentJson(base, path) {
  const text = await callAgent(base, path);
  try {
    return JSON.parse(text);
  } catch {
    throw new AgentError('unreadable', `The agent's answer to ${path} could not be read.`);
  }
}
