// The NAT keep-alive test: the ladder as it resolves, and what its lifetime means for a phone.
import { AgentError } from './agent_client.js';
import { agentRequestOptions } from './local_access.js';
import { chosenOptions } from './test_report.js';

export const RUNGS = [5, 10, 15, 20, 25, 30, 40, 50, 60, 75, 90, 105, 120];

// [{idle, state: 'alive'|'dead'|'untried'}] for the rungs resolved so far.
export function ladderStates(ladder) {
  const seen = new Map((ladder || []).map((r) => [r.IdleS, r]));
  return RUNGS.map((idle) => {
    const r = seen.get(idle);
    return { idle, state: r ? (r.Alive ? 'alive' : 'dead') : 'untried' };
  });
}

// The sentence for a finished run.
export function keepaliveSentence(result) {
  if (result.Error) return `The test could not measure your router: ${result.Error}.`;
  const min = result.LifetimeMinS;
  const max = result.LifetimeMaxS;
  const keep = result.SuggestedKeepaliveS;
  if (max === 0) {
    return `Your router kept idle connections for at least ${min} seconds: a NAT keep-alive of ${keep} seconds is plenty.`;
  }
  if (min === 0) {
    return `Your router forgets idle connections within ${max} seconds: set the phone's NAT keep-alive as short as it allows, or use SIP over TCP, or incoming calls will be missed.`;
  }
  return `Your router forgets idle connections after ${min} to ${max} seconds: set the phone's NAT keep-alive to ${keep} seconds or incoming calls will be missed.`;
}

// GETs the path and hands each complete line to onLine as it arrives; the last line is returned.
export async function callAgentLines(base, path, onLine) {
  let response;
  try {
    response = await fetch(base + path, agentRequestOptions(base));
  } catch {
    throw new AgentError('unreachable', `The page could not reach the agent at ${base}. Check that the agent is still running, then try again.`);
  }
  if (response.status === 502) {
    const reason = (await response.text()).split('\n')[0].trim();
    throw new AgentError('peer', `The agent could not reach the test peer${reason ? ` (${reason})` : ''}. The test peer's host may be wrong or unreachable from this network.`);
  }
  if (response.status === 409) {
    throw new AgentError('status', 'This test is already running in another window or tab; wait for it to finish.');
  }
  if (!response.ok) throw new AgentError('status', `The agent answered ${path} with status ${response.status}.`);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let pending = '';
  let last = null;
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch {
      throw new AgentError('unreachable', 'The connection to the agent broke off during the test.');
    }
    if (chunk.done) break;
    pending += decoder.decode(chunk.value, { stream: true });
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (!line.trim()) continue;
      let value;
      try {
        value = JSON.parse(line);
      } catch {
        throw new AgentError('unreadable', `The agent's answer to ${path} could not be read.`);
      }
      last = value;
      onLine(value);
    }
  }
  if (!last) throw new AgentError('unreadable', `The agent's answer to ${path} was empty.`);
  return last;
}

// --- the section on the page ---

function drawLadder(list, states) {
  list.replaceChildren();
  for (const { idle, state } of states) {
    const li = document.createElement('li');
    li.className = `cell ${state}`;
    li.dataset.idle = String(idle);
    li.dataset.state = state;
    li.title = `${idle} s idle: ${state === 'untried' ? 'not tried' : state}`;
    li.textContent = `${idle} s`;
    list.append(li);
  }
}

// Wires the keep-alive button. app: {base, begin, end, showVerdict, failed, sentence, record}.
export function setupNatKeepalive(app) {
  const $ = (id) => document.getElementById(id);
  drawLadder($('nat-ladder'), ladderStates([]));
  $('nat-run').addEventListener('click', async () => {
    app.begin();
    const resolved = [];
    drawLadder($('nat-ladder'), ladderStates([]));
    $('nat-verdict').hidden = true;
    $('nat-progress').hidden = false;
    const started = Date.now();
    const tick = () => {
      $('nat-elapsed').textContent = `Testing… ${Math.floor((Date.now() - started) / 1000)} s so far; this takes up to about 2 minutes.`;
    };
    tick();
    const ticker = setInterval(tick, 1000);
    const pattern = $('nat-stream').checked ? '&pattern=stream' : '';
    try {
      const result = await callAgentLines(app.base, `/natLifetime?stream=1${pattern}`, (line) => {
        if (line.Ladder) return;
        resolved.push(line);
        drawLadder($('nat-ladder'), ladderStates(resolved));
      });
      drawLadder($('nat-ladder'), ladderStates(result.Ladder));
      const sentence = keepaliveSentence(result);
      const good = !result.Error && (result.LifetimeMaxS === 0 || result.LifetimeMinS >= 60);
      app.showVerdict($('nat-verdict'), good ? 'good' : 'bad', sentence);
      app.record({
        id: 'nat-keepalive',
        title: 'NAT keep-alive',
        verdict: sentence,
        // A failed run measured nothing: no "at least 0 s".
        figures: result.Error ? chosenOptions(document, ['nat-stream']) : [
          ['Idle connections kept', result.LifetimeMaxS ? `${result.LifetimeMinS} to ${result.LifetimeMaxS} s` : `at least ${result.LifetimeMinS} s`],
          ['Suggested NAT keep-alive', `${result.SuggestedKeepaliveS} s`],
          ...chosenOptions(document, ['nat-stream']),
        ],
        data: result,
      });
    } catch (error) {
      app.showVerdict($('nat-verdict'), 'bad', app.sentence(error));
      app.failed(error);
    } finally {
      clearInterval(ticker);
      $('nat-progress').hidden = true;
      app.end();
    }
  });
}
