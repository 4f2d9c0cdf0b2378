// The call quality test through the agent: /mediaTest with stream=1, one JSON document a line,
// a progress row a second and the result last.
import { AgentError } from './agent_client.js';
import { agentRequestOptions } from './local_access.js';

// Splits what has arrived into complete lines; returns them and the unfinished rest.
export function takeLines(buffer) {
  const parts = buffer.split('\n');
  const rest = parts.pop();
  return { lines: parts.filter((l) => l.trim() !== ''), rest };
}

function refusal(status, text) {
  const reason = text.split('\n').map((l) => l.trim()).find((l) => l !== '') || '';
  if (status === 409) return new AgentError('status', 'A call quality test is already running, from this page or another one. Wait until it has ended, then try again.');
  if (status === 502) {
    return new AgentError('peer', `The agent could not reach the test peer${reason ? ` (${reason})` : ''}. The test peer's host may be wrong or unreachable from this network.`);
  }
  return new AgentError('status', `The agent refused the call quality test (${status}${reason ? `: ${reason}` : ''}).`);
}

// Runs the test; onRow(row) for each progress row; resolves with the result document.
// load: 'none', 'up', 'down' or 'both'; dscp: the media packets' marking (the agent's
// default, 46, when not given).
export async function runMediaTest(base, { seconds = 20, ptime = 20, load = 'none', dscp } = {}, onRow = () => {}) {
  const extra = (load && load !== 'none' ? `&load=${load}` : '') + (dscp !== undefined ? `&dscp=${dscp}` : '');
  const path = `/mediaTest?seconds=${seconds}&ptime=${ptime}&stream=1${extra}`;
  let response;
  try {
    response = await fetch(base + path, agentRequestOptions(base));
  } catch {
    throw new AgentError('unreachable', `The page could not reach the agent at ${base}. Check that the agent is still running, then try again.`);
  }
  if (!response.ok) throw refusal(response.status, await response.text().catch(() => ''));

  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  let result = null;
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch {
      throw new AgentError('unreachable', 'The connection to the agent broke off during the call quality test. Check that the agent is still running, then try again.');
    }
    buffer += decoder.decode(chunk.value || new Uint8Array(), { stream: !chunk.done });
    const { lines, rest } = takeLines(chunk.done ? buffer + '\n' : buffer);
    buffer = rest;
    for (const line of lines) {
      let doc;
      try {
        doc = JSON.parse(line);
      } catch {
        throw new AgentError('unreadable', `The agent's answer to ${path} could not be read.`);
      }
      if ('Sent' in doc) result = doc;
      else onRow(doc);
    }
    if (chunk.done) break;
  }
  if (!result) throw new AgentError('unreadable', 'The agent ended the call quality test without a result.');
  return result;
}
