// Every test run on this page so far, for a support ticket: each section records its latest
// run here; the summary is plain text and the same content is offered as JSON.

const runs = new Map();  // id -> run; a test run again replaces its earlier run
const listeners = [];

// fn() is called after every recorded run.
export function onRecord(fn) {
  listeners.push(fn);
}

// run: { id, title, verdict, figures: [[label, value], ...], data }
// id names the test ("alg", "ports", ...); title is what the page calls it; verdict one
// sentence; figures the key numbers as label/value pairs; data the agent's document.
export function recordRun(run, when = new Date()) {
  runs.set(run.id, {
    id: run.id,
    title: run.title,
    verdict: run.verdict,
    figures: run.figures || [],
    data: run.data ?? null,
    time: when.toISOString(),
  });
  for (const fn of listeners) fn();
}

export function recordedRuns() {
  return [...runs.values()];
}

export function clearRuns() {
  runs.clear();
}

// The options a run used, in the page's own words, so that the report and the page say the
// same: [[label, choice]] for each control id; a select gives its label and the chosen
// option's text, a checkbox its label and "on" or "off".
export function chosenOptions(doc, ids) {
  const words = (node) => (node ? node.textContent.replace(/\s+/g, ' ').trim() : '');
  return ids.map((id) => {
    const control = doc.getElementById(id);
    if (control.type === 'checkbox') return [words(control.closest('label')), control.checked ? 'on' : 'off'];
    return [words(doc.querySelector(`label[for="${id}"]`)), words(control.selectedOptions[0])];
  });
}

// IPv4 and IPv6 addresses in a text, for a report that leaves them out.
const ADDRESS = /\b\d{1,3}(?:\.\d{1,3}){3}\b|\b(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}\b|(?:\b[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*)?::(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*\b)?/gi;
export function withoutAddresses(text) {
  return text.replace(ADDRESS, '(address left out)');
}

// The plain-text summary. meta: { agentVersion, page, time, localAccess, testHost, browser,
// timeZone, findings, hideAddresses } (time: a Date; localAccess: the Local Network Access
// permission's state, when known; findings: the summary's, see diagnosis.js).
export function reportText(meta, list = recordedRuns()) {
  const lines = [
    'VoIP network test results',
    `Time: ${meta.time.toISOString()}`,
    `Agent: ${meta.agentVersion || 'unknown'}`,
  ];
  if (meta.page) lines.push(`Page: ${meta.page}`);
  if (meta.localAccess && meta.localAccess !== 'unknown') lines.push(`Local network access: ${meta.localAccess}`);
  if (meta.timeZone) lines.push(`Time zone of this computer: ${meta.timeZone} (the times here are UTC)`);
  if (meta.testHost) lines.push(`Test site: ${meta.testHost}`);
  if (meta.browser) lines.push(`Browser and OS: ${meta.browser}`);
  if (meta.findings && meta.findings.length) {
    lines.push('', 'Findings, worst for calls first:');
    meta.findings.forEach((f, i) => {
      lines.push(`${i + 1}. ${f.symptom}`, `   Where: ${f.place}`, `   What to do: ${f.action}`);
      for (const [label, value] of f.figures) lines.push(`   ${label}: ${value}`);
      if (f.targets.length) lines.push(`   Judged by: ${f.targets.join('; ')}`);
      if (f.time) lines.push(`   Measured: ${f.time}`);
    });
  }
  if (!list.length) lines.push('', 'No test has been run yet.');
  for (const run of list) {
    lines.push('', `${run.title} (${run.time})`, `  ${run.verdict}`);
    for (const [label, value] of run.figures) lines.push(`  ${label}: ${value}`);
  }
  const text = lines.join('\n') + '\n';
  return meta.hideAddresses ? withoutAddresses(text) : text;
}

// The same report as a JSON document.
export function reportJson(meta, list = recordedRuns()) {
  const json = JSON.stringify(
    {
      time: meta.time.toISOString(),
      agentVersion: meta.agentVersion || null,
      page: meta.page || null,
      localAccess: meta.localAccess && meta.localAccess !== 'unknown' ? meta.localAccess : null,
      testHost: meta.testHost || null,
      browser: meta.browser || null,
      timeZone: meta.timeZone || null,
      findings: meta.findings || [],
      tests: list,
    },
    null,
    2,
  );
  return meta.hideAddresses ? withoutAddresses(json) : json;
}
