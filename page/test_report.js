// Every test run on this page so far, for a support ticket: each section records its latest
// run here; the summary is plain text and the same content is offered as JSON.

const runs = new Map();  // id -> run; a test run again replaces its earlier run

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
}

export function recordedRuns() {
  return [...runs.values()];
}

export function clearRuns() {
  runs.clear();
}

// The plain-text summary. meta: { agentVersion, page, time, localAccess } (time: a Date;
// localAccess: the Local Network Access permission's state, when known).
export function reportText(meta, list = recordedRuns()) {
  const lines = [
    'VoIP network test results',
    `Time: ${meta.time.toISOString()}`,
    `Agent: ${meta.agentVersion || 'unknown'}`,
  ];
  if (meta.page) lines.push(`Page: ${meta.page}`);
  if (meta.localAccess && meta.localAccess !== 'unknown') lines.push(`Local network access: ${meta.localAccess}`);
  if (!list.length) lines.push('', 'No test has been run yet.');
  for (const run of list) {
    lines.push('', `${run.title} (${run.time})`, `  ${run.verdict}`);
    for (const [label, value] of run.figures) lines.push(`  ${label}: ${value}`);
  }
  return lines.join('\n') + '\n';
}

// The same report as a JSON document.
export function reportJson(meta, list = recordedRuns()) {
  return JSON.stringify(
    {
      time: meta.time.toISOString(),
      agentVersion: meta.agentVersion || null,
      page: meta.page || null,
      localAccess: meta.localAccess && meta.localAccess !== 'unknown' ? meta.localAccess : null,
      tests: list,
    },
    null,
    2,
  );
}
