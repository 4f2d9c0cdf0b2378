// The summary box at the top of the page: draws a diagnosis (diagnosis.js) and gives each
// section's box the colour of its worst finding.
import { sectionTone, sentenceTone } from './diagnosis.js';

// The verdict box of each test's section.
export const SECTION_BOX = {
  alg: 'alg-verdict',
  ports: 'ports-verdict',
  'alg-variants': 'algv-verdict',
  'sip-size': 'size-verdict',
  'nat-keepalive': 'nat-verdict',
  'nat-behavior': 'natb-verdict',
  media: 'media-verdict',
};

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// One finding as a list item: the symptom, where, what to do, its figures and targets.
function findingItem(f) {
  const li = el('li', `finding ${f.severity}`);
  li.dataset.kind = f.kind;
  li.dataset.test = f.test;
  li.append(el('p', 'symptom', f.symptom));
  const where = el('p', 'where');
  where.append(el('strong', '', 'Where: '), f.place);
  const todo = el('p', 'todo');
  todo.append(el('strong', '', 'What to do: '), f.action);
  li.append(where, todo);
  if (f.figures.length) {
    const ul = el('ul', 'figures');
    for (const [label, value] of f.figures) ul.append(el('li', '', `${label}: ${value}`));
    li.append(ul);
  }
  if (f.targets.length) li.append(el('p', 'targets', `Judged by: ${f.targets.join('; ')}.`));
  return li;
}

export function drawSummary(box, d) {
  box.replaceChildren();
  box.hidden = false;
  const head = el('p', `headline ${d.tone}`, d.headline);
  head.id = 'summary-headline';
  box.append(head);
  if (d.findings.length) {
    const ol = el('ol', 'findings');
    ol.id = 'summary-findings';
    ol.append(...d.findings.map(findingItem));
    box.append(ol);
  }
  const tests = el('ul', 'tests');
  tests.id = 'summary-tests';
  for (const t of d.tests) {
    const li = el('li', `test ${t.state}`, `${t.title}: ${t.text}`);
    li.dataset.test = t.id;
    li.dataset.state = t.state;
    tests.append(li);
  }
  box.append(tests);
}

// Each section's box takes the colour of its worst finding (never better than its own).
export function colourSections(doc, d) {
  for (const [test, id] of Object.entries(SECTION_BOX)) {
    const box = doc.getElementById(id);
    if (!box || box.hidden) continue;
    const shown = ['bad', 'warn', 'good'].find((t) => box.classList.contains(t)) || 'good';
    const own = sectionTone(shown, [{ severity: sentenceTone(box.textContent) }]);
    const findings = d.findings.filter((f) => f.test === test || (f.test === 'peer' && f.figures.some(([title]) => title === d.tests.find((x) => x.id === test)?.title)));
    const tone = sectionTone(own, findings);
    box.classList.remove('good', 'warn', 'bad');
    box.classList.add(tone);
  }
}
