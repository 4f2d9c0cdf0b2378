// Compares the INVITE as the agent sent it with the INVITE as the test peer received it.

// Splits a SIP message into lines (LF or CR LF) and tells each line's section and key:
// the start line, a header by its lower-case name, or an SDP line by its type ("a=" lines by
// their attribute and payload number).
function parseLines(text) {
  const lines = text.split('\n').map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l));
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  let inBody = false;
  return lines.map((line, index) => {
    if (index === 0) return { text: line, key: 'start', name: 'Request line', value: line };
    if (!inBody && line === '') {
      inBody = true;
      return { text: line, key: 'blank', name: 'Empty line', value: '' };
    }
    if (!inBody) {
      const colon = line.indexOf(':');
      const name = colon < 0 ? line : line.slice(0, colon).trim();
      const value = colon < 0 ? '' : line.slice(colon + 1).trim();
      return { text: line, key: 'h:' + name.toLowerCase(), name, value };
    }
    const type = line.slice(0, 2);
    const key = type === 'a=' ? line.split(' ')[0] : type;
    return { text: line, key: 'b:' + key, name: `SDP ${type} line`, value: line.slice(2) };
  });
}

// Longest common subsequence of two line lists, as pairs of indexes.
function commonLines(a, b) {
  const n = a.length;
  const m = b.length;
  const len = Array.from({ length: n + 1 }, () => new Array(m + 1).fill(0));
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      len[i][j] = a[i].text === b[j].text ? len[i + 1][j + 1] + 1 : Math.max(len[i + 1][j], len[i][j + 1]);
    }
  }
  const pairs = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i].text === b[j].text) {
      pairs.push([i++, j++]);
    } else if (len[i + 1][j] >= len[i][j + 1]) {
      i++;
    } else {
      j++;
    }
  }
  return pairs;
}

// Rows for a side-by-side view and the list of changes.
// rows: {kind: 'same'|'changed'|'removed'|'added', sent, received} (texts, or null)
// changes: {name, old, new, kind} with old/new the values after the header name or SDP type.
export function compareInvites(sentText, receivedText) {
  const sent = parseLines(sentText);
  const received = parseLines(receivedText);
  const rows = [];
  const changes = [];

  const flushGap = (deleted, inserted) => {
    const used = new Set();
    for (const d of deleted) {
      const match = inserted.findIndex((ins, k) => !used.has(k) && ins.key === d.key);
      if (match >= 0) {
        used.add(match);
        const r = inserted[match];
        rows.push({ kind: 'changed', sent: d.text, received: r.text });
        changes.push({ kind: 'changed', name: d.name, old: d.value, new: r.value });
      } else {
        rows.push({ kind: 'removed', sent: d.text, received: null });
        changes.push({ kind: 'removed', name: d.name, old: d.value, new: null });
      }
    }
    inserted.forEach((r, k) => {
      if (used.has(k)) return;
      rows.push({ kind: 'added', sent: null, received: r.text });
      changes.push({ kind: 'added', name: r.name, old: null, new: r.value });
    });
  };

  let i = 0;
  let j = 0;
  for (const [si, rj] of [...commonLines(sent, received), [sent.length, received.length]]) {
    flushGap(sent.slice(i, si), received.slice(j, rj));
    if (si < sent.length) rows.push({ kind: 'same', sent: sent[si].text, received: received[rj].text });
    i = si + 1;
    j = rj + 1;
  }
  return { rows, changes };
}

// The verdict of a SIP ALG probe result: {kind: 'none'|'rewritten'|'no-answer'|'unreadable', changes, rows}.
export function algVerdict(result) {
  if (result.ReceivedRaw === '') return { kind: 'no-answer', changes: [], rows: [] };
  if (result.Received === '') return { kind: 'unreadable', changes: [], rows: [] };
  const { rows, changes } = compareInvites(result.Payload, result.Received);
  return { kind: changes.length === 0 ? 'none' : 'rewritten', changes, rows };
}

// The part of two texts that differs: lengths of the common start and end.
export function differingSpan(a, b) {
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let end = 0;
  while (end < a.length - start && end < b.length - start && a[a.length - 1 - end] === b[b.length - 1 - end]) end++;
  return { start, end };
}
