// The test page: finds the agent, runs the tests through it, shows what they found and keeps
// every run for the report.
import { agentBase, AgentError, callAgent, callAgentJson } from './agent_client.js';
import { setupAlgVariants, silentProbeVerdict, udp5060 } from './alg_variants.js';
import { algVerdict, differingSpan } from './invite_diff.js';
import { isRefused, needsGesture, readAccess, REFUSED_SENTENCE } from './local_access.js';
import { runMediaTest } from './media_client.js';
import { drawGauge } from './media_gauge.js';
import { drawPlot } from './media_plot.js';
import { dscpAdvice, dscpRow, loadAdvice, phaseRows } from './media_load.js';
import { directionRows, mediaAdvice, mediaRun, rttText } from './media_verdict.js';
import { setupNatBehavior } from './nat_behavior.js';
import { setupNatKeepalive } from './nat_keepalive.js';
import { setupSipSize } from './sip_size.js';
import { PROBE_PORTS, portStates, portSummary, portTone, rangeFacts, rangeStates, rangeVerdict, triesText } from './port_grid.js';
import { runPortRange } from './port_range_client.js';
import { chosenOptions, onRecord, recordedRuns, recordRun, reportJson, reportText } from './test_report.js';
import { diagnose, resultsFromRuns } from './diagnosis.js';
import { colourSections, drawSummary } from './summary_view.js';

const base = agentBase(window.location);
const $ = (id) => document.getElementById(id);
const RECHECK_MS = 4000;

let agentFound = false;
let agentVersion = null;
let recheckTimer = null;
let running = 0;
let lastPortsPassed;  // the port probe's last outcome on this page
let access = { state: 'unknown', status: null };  // the Local Network Access permission
let algProbeRan = false;  // the SIP ALG probe itself has run on this page
let algProbeDoc = null;  // the probe's last document
let variantsDoc = null;  // the variants' last document
let variants = null;  // the variants section (its verdict redrawn when the probe adds to it)
let allRunning = false;  // "Run all" is going through the tests
let idleWaiters = [];  // resolved when no test runs
let netInfo = null;  // the agent's /netInfo, once read
let findings = [];  // the summary's, for the report

function sentence(error) {
  return error instanceof AgentError ? error.message : `Something went wrong in this page: ${error}.`;
}

// After a probe failed: when the agent itself did not answer, look for it again, which tells
// the user how to start it (or how to allow the browser to reach it).
function afterFailure(error) {
  if (error instanceof AgentError && ['unreachable', 'refused'].includes(error.kind)) checkAgent();
}

// A box holding a sentence, optionally a list under it and a closing sentence.
function showVerdict(box, tone, text, items = [], closing = '') {
  box.replaceChildren();
  box.className = `verdict ${tone}`;
  const p = document.createElement('p');
  p.textContent = text;
  box.append(p);
  if (items.length) {
    const ul = document.createElement('ul');
    ul.append(...items);
    box.append(ul);
  }
  if (closing) {
    const last = document.createElement('p');
    last.textContent = closing;
    box.append(last);
  }
  box.hidden = false;
}

function setButtons() {
  for (const id of ['alg-run', 'ports-run', 'algv-run', 'size-run', 'nat-run', 'natb-run', 'media-run']) $(id).disabled = !agentFound || running > 0;
  $('run-all').disabled = running > 0 || allRunning;
  if (running === 0) {
    const waiting = idleWaiters;
    idleWaiters = [];
    for (const resolve of waiting) resolve();
  }
}

// Resolves once no test runs.
function idle() {
  return running === 0 ? Promise.resolve() : new Promise((resolve) => idleWaiters.push(resolve));
}

// --- agent ---

// Looking again on a timer must not make the browser ask for the permission by itself: only
// when it will not ask (granted, a browser without it, or a page on this computer).
function mayRecheck() {
  return !needsGesture(access.state, window.location.hostname);
}

function showRefused() {
  agentFound = false;
  const status = $('agent-status');
  status.className = 'status bad';
  status.textContent = REFUSED_SENTENCE;
  $('agent-help').hidden = true;
  $('agent-start-box').hidden = true;
  $('agent-refused').hidden = false;
  setButtons();
}

async function checkAgent() {
  clearTimeout(recheckTimer);
  $('agent-start-box').hidden = true;
  const status = $('agent-status');
  // Refused, a request would not leave the browser: say so without one.
  if (isRefused(access.state, window.location.hostname)) {
    showRefused();
    return;
  }
  $('agent-refused').hidden = true;
  try {
    const body = await callAgent(base, '/ping');
    if (body.trim() !== 'pong') throw new AgentError('status', `Something answers at ${base}, but it is not the agent.`);
    agentFound = true;
    status.className = 'status ok';
    status.textContent = `The agent is running (${base || window.location.origin}).`;
    $('agent-help').hidden = true;
    // Older agents have no /version; the report then says so.
    callAgent(base, '/version').then((v) => { agentVersion = v.trim(); }, () => { agentVersion = null; });
    callAgentJson(base, '/netInfo').then((n) => { netInfo = n; refreshSummary(); }, () => { netInfo = null; });
  } catch (error) {
    if (error instanceof AgentError && error.kind === 'refused') {
      showRefused();
      return;
    }
    agentFound = false;
    status.className = 'status bad';
    status.textContent = error instanceof AgentError && error.kind === 'unreachable'
      ? `The agent is not running, or this browser may not reach it at ${base}.`
      : sentence(error);
    $('agent-help').hidden = false;
    if (mayRecheck()) recheckTimer = setTimeout(checkAgent, RECHECK_MS);
  }
  setButtons();
}

// --- SIP ALG probe ---

function lineCell(text, other, side) {
  const td = document.createElement('td');
  td.className = side;
  if (text === null) return td;
  if (other === null) {
    td.textContent = text;
    return td;
  }
  const { start, end } = differingSpan(text, other);
  const mark = document.createElement('mark');
  mark.textContent = text.slice(start, text.length - end);
  td.append(text.slice(0, start), mark, text.slice(text.length - end));
  return td;
}

function changeItem(change) {
  const li = document.createElement('li');
  const name = document.createElement('strong');
  name.textContent = change.name;
  const code = (text) => {
    const c = document.createElement('code');
    c.textContent = text;
    return c;
  };
  if (change.kind === 'changed') {
    li.append(name, ': ', code(change.old), ' became ', code(change.new));
  } else if (change.kind === 'removed') {
    li.append(name, ' was removed: ', code(change.old));
  } else {
    li.append(name, ' was added: ', code(change.new));
  }
  return li;
}

// The summary from every recorded run; each finding keeps the time of the run it comes from.
function refreshSummary() {
  const runs = recordedRuns();
  const d = diagnose(resultsFromRuns(runs), netInfo);
  const timeOf = new Map(runs.map((r) => [r.id, r.time]));
  findings = d.findings.map((f) => ({ ...f, time: timeOf.get(f.test) || null }));
  if (runs.length) drawSummary($('summary-box'), d);
  colourSections(document, d);
  $('headline').className = `headline ${d.tone}`;
  $('headline').textContent = d.answer;
}

// record: false when the variants test shows its baseline here after the probe has run (the
// probe's own result and time stay in the report).
function showAlg(result, record = true) {
  const verdict = algVerdict(result);
  const box = $('alg-verdict');
  let sentence;
  if (verdict.kind === 'no-answer') {
    // Judged with what port 5060 did in the variants too: one lost datagram is no block.
    const silent = silentProbeVerdict(udp5060(algProbeDoc, variantsDoc));
    sentence = silent.text;
    showVerdict(box, silent.tone, sentence);
  } else if (verdict.kind === 'unreadable') {
    sentence = 'The test peer answered, but not in the expected form, so the INVITE as it arrived cannot be shown.';
    showVerdict(box, 'bad', sentence);
  } else if (verdict.kind === 'none') {
    sentence = 'No SIP ALG seen: the INVITE reached the test peer unchanged.';
    showVerdict(box, 'good', sentence);
  } else {
    sentence = 'A SIP ALG rewrote the INVITE on the way.';
    showVerdict(box, 'bad', 'A SIP ALG rewrote the INVITE on the way:', verdict.changes.map(changeItem),
      'Turn off "SIP ALG" (also called "SIP helper" or "SIP passthrough") in your router, then run this test again.');
  }
  const changes = (verdict.changes || []).map((c) => `${c.name} ${c.kind}: ${c.old ?? '(none)'} → ${c.new ?? '(removed)'}`);
  if (record) recordRun({ id: 'alg', title: 'SIP ALG', verdict: sentence, figures: changes.length ? [['Changes', changes.join('; ')]] : [], data: result });

  const rows = $('alg-rows');
  rows.replaceChildren();
  for (const row of verdict.rows) {
    const tr = document.createElement('tr');
    tr.className = row.kind;
    const marked = row.kind === 'changed';
    tr.append(lineCell(row.sent, marked ? row.received : null, 'sent'),
      lineCell(row.received, marked ? row.sent : null, 'received'));
    rows.append(tr);
  }
  $('alg-compare').hidden = verdict.rows.length === 0;
}

async function runAlg() {
  running++;
  setButtons();
  $('alg-busy').hidden = false;
  $('alg-verdict').hidden = true;
  $('alg-compare').hidden = true;
  try {
    algProbeRan = true;
    algProbeDoc = await callAgentJson(base, '/algTest');
    variants?.refresh();
    showAlg(algProbeDoc);
  } catch (error) {
    showVerdict($('alg-verdict'), 'bad', sentence(error));
    recordRun({ id: 'alg', title: 'SIP ALG', verdict: sentence(error) });
    afterFailure(error);
  } finally {
    $('alg-busy').hidden = true;
    running--;
    setButtons();
  }
}

// --- UDP port probe ---

function drawGrid(states) {
  const grid = $('ports-grid');
  grid.replaceChildren();
  for (const { port, state, detail } of states) {
    const li = document.createElement('li');
    li.className = `cell ${state}`;
    li.dataset.port = String(port);
    li.dataset.state = state;
    li.title = `${port}: ${detail}`;
    li.textContent = String(port);
    grid.append(li);
  }
}

function elapsedText(ms) {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// The port range test where the agent has it (the grid fills in as ports resolve, and a port
// is blocked only after all its tries); the one-shot /portTest of an older agent otherwise.
async function runPorts() {
  running++;
  setButtons();
  drawGrid(rangeStates([]));
  $('ports-verdict').hidden = true;
  $('ports-progress').hidden = false;
  const started = Date.now();
  const live = new Map();
  let oneShot = false;
  const tick = () => {
    const done = [...live.values()].filter((l) => l.State !== 'retrying').length;
    $('ports-elapsed').textContent = oneShot
      ? `Testing 51 ports… ${elapsedText(Date.now() - started)} so far. This usually takes a few seconds, at most about 4 minutes.`
      : `Testing 51 ports, up to 5 tries each… ${done} of 51 done, ${elapsedText(Date.now() - started)} so far. This takes about 7 seconds, up to about 35 when ports are blocked.`;
  };
  tick();
  const ticker = setInterval(tick, 1000);
  try {
    const range = await runPortRange(base, (line) => {
      live.set(line.Port, line);
      drawGrid(rangeStates([...live.values()]));
      tick();
    });
    if (range) {
      showRange(range);
    } else {
      oneShot = true;
      drawGrid(PROBE_PORTS.map((port) => ({ port, state: 'waiting', detail: 'testing' })));
      tick();
      showOneShot(await callAgentJson(base, '/portTest'));
    }
  } catch (error) {
    drawGrid(PROBE_PORTS.map((port) => ({ port, state: 'untried', detail: 'not tried' })));
    showVerdict($('ports-verdict'), 'bad', sentence(error));
    recordRun({ id: 'ports', title: 'UDP ports', verdict: sentence(error) });
    afterFailure(error);
  } finally {
    clearInterval(ticker);
    $('ports-progress').hidden = true;
    running--;
    setButtons();
  }
}

function showRange(result) {
  const states = rangeStates(result.Ports, result);
  drawGrid(states);
  const v = rangeVerdict(result);
  const f = rangeFacts(result);
  lastPortsPassed = f.passed === f.total;
  showVerdict($('ports-verdict'), v.tone, v.text, [], v.advice);
  const failed = states.find((s) => s.state === 'blocked');
  recordRun({
    id: 'ports',
    title: 'UDP ports',
    verdict: v.advice ? `${v.text} ${v.advice}` : v.text,
    figures: [
      ['Ports passed', `${f.passed} of ${f.total}`],
      ...(f.blocked.length ? [['Blocked ports', f.blocked.join(', ')]] : []),
      ...(f.changed.length ? [['Ports whose echo came back changed', f.changed.join(', ')]] : []),
      ...(failed ? [['First port that failed', String(failed.port)]] : []),
      ['Tries per port', triesText(result)],
      ...(f.retried ? [['Ports that passed only after a retry', String(f.retried)]] : []),
    ],
    data: result,
  });
}

function showOneShot(result) {
  const states = portStates(result);
  drawGrid(states);
  const ok = states.every((s) => s.state === 'passed');
  lastPortsPassed = ok;
  showVerdict($('ports-verdict'), portTone(states), portSummary(states));
  const passed = states.filter((s) => s.state === 'passed').length;
  const blocked = states.find((s) => s.state === 'blocked');
  recordRun({
    id: 'ports',
    title: 'UDP ports',
    verdict: portSummary(states),
    figures: [['Ports passed', `${passed} of ${states.length}`], ...(blocked ? [['First port that failed', String(blocked.port)]] : [])],
    // The agent's StatusText is a fixed Danish sentence; the verdict above says it in English.
    data: { ...result, StatusText: undefined },
  });
}

// --- call quality ---

// Table rows of [label, ...cells].
function fillRows(body, rows) {
  body.replaceChildren();
  for (const [label, ...cells] of rows) {
    const tr = document.createElement('tr');
    const th = document.createElement('th');
    th.scope = 'row';
    th.textContent = label;
    tr.append(th);
    for (const text of cells) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.append(td);
    }
    body.append(tr);
  }
}

function showMedia(doc, seconds) {
  const advice = mediaAdvice(doc);
  showVerdict($('media-verdict'), advice.tone, advice.sentence, [], doc.Error ? `Details: ${doc.Error}.` : '');
  drawGauge($('media-gauge'), doc.Quality.Mos, doc.Quality.Rating);
  drawPlot($('media-plot'), doc.PerSecond, seconds);
  $('media-rtt').textContent = rttText(doc);
  $('media-rtt').hidden = false;
  fillRows($('media-rows'), doc.Up && doc.Up.Dscp ? [...directionRows(doc), dscpRow(doc)] : directionRows(doc));
  // The busy line: the grade's sentence, the marking's, and the two phases side by side.
  const bloat = loadAdvice(doc);
  const marking = dscpAdvice(doc);
  $('media-bloat').textContent = [bloat?.sentence, marking].filter(Boolean).join(' ');
  $('media-bloat').className = `verdict ${bloat ? bloat.tone : 'warn'}`;
  $('media-bloat').hidden = !bloat && !marking;
  $('media-phases').hidden = !doc.Idle;
  if (doc.Idle) fillRows($('media-phase-rows'), phaseRows(doc));
  // Without a voice path there is nothing to plot or to list per direction.
  const measured = doc.Quality.Rating !== 'no media path';
  $('media-figures').hidden = !measured;
  $('media-plot-figure').hidden = !measured;
  // The options in the page's words; the length that ran when a busy line lengthened it.
  const run = mediaRun(doc);
  const options = chosenOptions(document, ['media-seconds', 'media-load', 'media-dscp']);
  if (seconds !== Number($('media-seconds').value)) options[0][1] += ` (${seconds} seconds ran: a busy line needs at least 15)`;
  recordRun({ ...run, figures: [...options, ...run.figures] });
}

async function runMedia() {
  running++;
  setButtons();
  const load = $('media-load').value;
  const dscp = Number($('media-dscp').value);
  // A busy line needs time for both phases: at least 15 seconds.
  const seconds = load === 'none' ? Number($('media-seconds').value) : Math.max(15, Number($('media-seconds').value));
  const rows = [];
  $('media-bloat').hidden = true;
  $('media-phases').hidden = true;
  $('media-verdict').hidden = true;
  $('media-figures').hidden = true;
  $('media-rtt').hidden = true;
  $('media-results').hidden = false;
  $('media-plot-figure').hidden = false;
  drawGauge($('media-gauge'), null, 'no media path');
  $('media-rating').textContent = 'Measuring…';
  drawPlot($('media-plot'), rows, seconds);
  $('media-bar').max = seconds;
  $('media-bar').value = 0;
  $('media-elapsed').textContent = `Measuring for ${seconds} seconds…`;
  $('media-progress').hidden = false;
  try {
    const doc = await runMediaTest(base, { seconds, load, dscp: dscp === 46 ? undefined : dscp }, (row) => {
      rows.push(row);
      drawPlot($('media-plot'), rows, seconds);
      $('media-bar').value = row.T;
      $('media-elapsed').textContent = `${row.T} of ${seconds} seconds measured…`;
    });
    showMedia(doc, seconds);
  } catch (error) {
    $('media-results').hidden = true;
    showVerdict($('media-verdict'), 'bad', sentence(error));
    recordRun({ id: 'media', title: 'Call quality', verdict: sentence(error) });
    afterFailure(error);
  } finally {
    $('media-progress').hidden = true;
    running--;
    setButtons();
  }
}

// --- report ---

function reportMeta() {
  return {
    agentVersion,
    page: window.location.href,
    time: new Date(),
    localAccess: access.state,
    testHost: window.location.host,
    browser: navigator.userAgent,
    timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    findings,
    hideAddresses: $('report-hide-addresses').checked,
  };
}

async function copyReport() {
  const text = reportText(reportMeta());
  const status = $('report-status');
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Without the clipboard interface (an insecure origin, or a browser that refuses): the
    // old way through a selected text area.
    const area = document.createElement('textarea');
    area.value = text;
    document.body.append(area);
    area.select();
    const copied = document.execCommand('copy');
    area.remove();
    if (!copied) {
      status.textContent = 'This browser did not allow copying; use "Download as JSON" instead.';
      return;
    }
  }
  status.textContent = 'Copied to the clipboard: paste it into your support ticket.';
}

function downloadReport() {
  const blob = new Blob([reportJson(reportMeta())], { type: 'application/json' });
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = 'voip-test-results.json';
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  $('report-status').textContent = 'Downloaded voip-test-results.json.';
}

// --- run all ---

// Every test one at a time, quick ones first so that the summary fills early, the two that
// take longest (call quality, NAT keep-alive) last. Sections wired by their own modules run
// through their buttons.
const clickAndWait = async (id) => { $(id).click(); await idle(); };
const RUN_ALL = [
  ['SIP ALG', runAlg],
  ['SIP ALG variants', () => clickAndWait('algv-run')],
  ['Large SIP messages', () => clickAndWait('size-run')],
  ['NAT behaviour', () => clickAndWait('natb-run')],
  ['UDP ports', async () => { await runPorts(); await idle(); }],
  ['Call quality', async () => { await runMedia(); await idle(); }],
  ['NAT keep-alive', () => clickAndWait('nat-run')],
];

// The button is a user gesture: on a public site that has not been allowed yet, it looks for
// the agent first, as Start does, and the browser may ask for the permission then.
async function runAll() {
  if (running > 0 || allRunning) return;
  allRunning = true;
  setButtons();
  const status = $('run-all-status');
  try {
    if (!agentFound) {
      $('agent-status').textContent = `Looking for the agent at ${base}…`;
      await checkAgent();
    }
    if (!agentFound) {
      status.textContent = !$('agent-refused').hidden
        ? 'This browser does not let this page reach the agent: "1. Agent" below says how to allow it.'
        : 'The agent did not answer: "1. Agent" below says how to start it.';
      return;
    }
    for (const [i, [title, run]] of RUN_ALL.entries()) {
      status.textContent = `Running ${i + 1} of ${RUN_ALL.length}: ${title}…`;
      await run();
      if (!agentFound) {
        status.textContent = `Stopped after ${title}: the agent stopped answering.`;
        return;
      }
    }
    status.textContent = `All ${RUN_ALL.length} tests ran; the summary above combines them.`;
  } finally {
    allRunning = false;
    setButtons();
  }
}

// --- start ---

drawGrid(PROBE_PORTS.map((port) => ({ port, state: 'untried', detail: 'not tried' })));
$('agent-retry').addEventListener('click', checkAgent);
$('alg-run').addEventListener('click', runAlg);
$('ports-run').addEventListener('click', runPorts);
const sectionHooks = {
  base,
  callJson: callAgentJson,
  begin() { running++; setButtons(); },
  end() { running--; setButtons(); },
  showVerdict,
  // The variants' baseline stands for the probe only until the probe itself has run; a
  // baseline that got no answer does not hide the probe's answered INVITE.
  showBaseline: (baseline, doc) => {
    variantsDoc = doc;
    const kept = baseline.ReceivedRaw === '' && algProbeDoc && algProbeDoc.ReceivedRaw !== '';
    showAlg(kept ? algProbeDoc : baseline, !algProbeRan);
  },
  portsPassed: () => lastPortsPassed,
  algResult: () => algProbeDoc,
  failed: afterFailure,
  sentence,
  record: recordRun,
};
variants = setupAlgVariants(sectionHooks);
setupSipSize(sectionHooks);
setupNatKeepalive(sectionHooks);
setupNatBehavior(sectionHooks);
$('media-run').addEventListener('click', runMedia);
$('run-all').addEventListener('click', runAll);
$('report-copy').addEventListener('click', copyReport);
onRecord(refreshSummary);
$('report-download').addEventListener('click', downloadReport);

// On a public site, while the browser would still ask for the permission, nothing goes to
// the agent before the user presses Start; a change of the permission (in the site's
// settings, or the answer to the browser's question) is acted on at once.
async function startPage() {
  access = await readAccess();
  if (access.status) {
    access.status.onchange = () => {
      access.state = access.status.state;
      if (access.state === 'granted' && !agentFound) checkAgent();
      if (isRefused(access.state, window.location.hostname)) showRefused();
    };
  }
  if (needsGesture(access.state, window.location.hostname)) {
    $('agent-status').className = 'status';
    $('agent-status').textContent = 'Press Start to look for the agent on this computer.';
    $('agent-start-box').hidden = false;
    return;
  }
  $('agent-status').textContent = `Looking for the agent at ${base}…`;
  checkAgent();
}

$('agent-start').addEventListener('click', () => {
  $('agent-status').textContent = `Looking for the agent at ${base}…`;
  checkAgent();
});
startPage();
