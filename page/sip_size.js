// The SIP message size test: a row per size with both directions, the largest that passes
// each way, and what to do about messages that are lost or changed.

const n = (v) => v.toLocaleString('en-US');

// One row per size: {size, up, down}.
export function sizeRows(result) {
  return (result.Sizes || []).map((r) => ({ size: r.Size, up: r.Up, down: r.Down }));
}

// The rows lost one way, or null when none was.
function lostAbove(rows, key) {
  const lost = rows.filter((r) => r[key] === 'lost');
  return lost.length ? lost : null;
}

// {tone: 'good'|'bad', text, advice: [sentences]}.
export function sizeVerdict(result) {
  const rows = sizeRows(result);
  const answered = rows.filter((r) => r.up !== 'lost' || r.down !== 'lost');
  if (!rows.length || !answered.length) {
    return {
      tone: 'bad',
      text: 'No message of the size test got an answer from the test peer, so nothing is known about large SIP messages.',
      advice: result.Error ? [result.Error] : [],
    };
  }
  const advice = [];
  const problems = [];
  const lostUp = lostAbove(rows, 'up');
  const lostDown = lostAbove(rows, 'down');
  if (lostUp) {
    const passed = result.LargestUp;
    problems.push(passed
      ? `Messages over ${n(passed)} bytes are lost on the way to the provider`
      : 'Messages are lost on the way to the provider');
  }
  if (lostDown) {
    const passed = result.LargestDown;
    problems.push(passed
      ? `messages over ${n(passed)} bytes are lost on the way from the provider`
      : 'messages are lost on the way from the provider');
  }
  const changed = rows.filter((r) => r.up === 'changed' || r.down === 'changed');
  if (changed.length) {
    problems.push(`${changed.length === rows.length ? 'every message was' : `messages of ${changed.map((r) => n(r.size)).join(', ')} bytes were`} changed on the way (a SIP ALG in the router does this)`);
    advice.push('Turn off "SIP ALG" (also called "SIP helper") in your router, then run this test again.');
  }
  if (lostUp || lostDown) {
    advice.unshift('Use SIP over TCP or TLS, or let the phone offer fewer codecs, so that its messages stay small.');
  }
  if (problems.length) {
    const text = problems.join('; ');
    return { tone: 'bad', text: text.charAt(0).toUpperCase() + text.slice(1) + '.', advice };
  }
  const largest = Math.max(...rows.map((r) => r.size));
  return {
    tone: 'good',
    text: `SIP messages of every size up to ${n(largest)} bytes pass both ways unchanged${result.FragmentsPassUp && result.FragmentsPassDown ? ', IP fragments included' : ''}.`,
    advice,
  };
}

const yesNo = (v) => (v === true ? 'yes' : v === false ? 'no' : 'unknown');
const bytes = (v) => (v == null ? 'unknown' : `${n(v)} bytes`);

// The key figures as label/value pairs, for the page and the report.
export function sizeFigures(result) {
  return [
    ['Largest message to the provider', bytes(result.LargestUp)],
    ['Largest message from the provider', bytes(result.LargestDown)],
    ['IP fragments pass (to / from the provider)', `${yesNo(result.FragmentsPassUp)} / ${yesNo(result.FragmentsPassDown)}`],
    ['Path MTU (to / from the provider)', `${bytes(result.PathMtuUp)} / ${bytes(result.PathMtuDown)}`],
  ];
}

// --- the section on the page ---

function drawRows(tbody, rows) {
  tbody.replaceChildren();
  for (const row of rows) {
    const tr = document.createElement('tr');
    tr.dataset.size = String(row.size);
    const cells = [`${n(row.size)} bytes`, row.up, row.down];
    cells.forEach((text, i) => {
      const td = document.createElement('td');
      td.textContent = text;
      if (i > 0) td.className = text;
      tr.append(td);
    });
    tbody.append(tr);
  }
}

// Wires the size test's button. app: as for the SIP ALG variants.
export function setupSipSize(app) {
  const $ = (id) => document.getElementById(id);
  $('size-run').addEventListener('click', async () => {
    app.begin();
    $('size-busy').hidden = false;
    $('size-verdict').hidden = true;
    $('size-table').hidden = true;
    try {
      const result = await app.callJson(app.base, '/sipSizeTest');
      const verdict = sizeVerdict(result);
      const figures = sizeFigures(result);
      const items = [...verdict.advice, ...figures.map(([label, value]) => `${label}: ${value}`)].map((a) => {
        const li = document.createElement('li');
        li.textContent = a;
        return li;
      });
      app.showVerdict($('size-verdict'), verdict.tone, verdict.text, items);
      const rows = sizeRows(result);
      drawRows($('size-rows'), rows);
      $('size-table').hidden = false;
      app.record({
        id: 'sip-size',
        title: 'Large SIP messages',
        verdict: [verdict.text, ...verdict.advice].join(' '),
        figures: [...rows.map((r) => [`${n(r.size)} bytes`, `to the provider ${r.up}, from the provider ${r.down}`]), ...figures],
        data: result,
      });
    } catch (error) {
      app.showVerdict($('size-verdict'), 'bad', app.sentence(error));
      app.failed(error);
    } finally {
      $('size-busy').hidden = true;
      app.end();
    }
  });
}
