// The live plot of the call quality test: round-trip time and jitter per second as lines, and
// a mark for each second that lost packets, upload marks along the top, download marks along
// the bottom; none for a second whose upload losses are unknown (null). Plain SVG, drawn at the
// scale it is shown at (down to a phone's width), so that its labels keep their size.
const SVG = 'http://www.w3.org/2000/svg';
// left: room for the longest y label ("10000 ms") at 12 px.
export const PLOT = { width: 600, height: 220, left: 60, right: 12, top: 20, bottom: 30 };
const SCALE_STEPS = [10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000];

// The top of the y axis in ms: the first round step at least 10 % above every value.
export function yMax(rows) {
  const values = rows.flatMap((r) => [r.RttMs, r.JitterMs]).filter((v) => v !== null && v !== undefined);
  const top = Math.max(0, ...values) * 1.1;
  return SCALE_STEPS.find((s) => s >= top) || SCALE_STEPS[SCALE_STEPS.length - 1];
}

// The drawing's width for an element drawn `shown` pixels wide: the drawing keeps the screen's
// scale down to a phone's width, so that its labels stay at their size in pixels.
export function drawingWidth(shown) {
  return shown > 0 ? Math.round(Math.min(PLOT.width, Math.max(MIN_WIDTH, shown))) : PLOT.width;
}
const MIN_WIDTH = 300;

// Plot coordinates of second t and a value in ms, in a drawing `width` wide.
export function position(t, ms, seconds, top, width = PLOT.width) {
  const w = width - PLOT.left - PLOT.right;
  const h = PLOT.height - PLOT.top - PLOT.bottom;
  return {
    x: PLOT.left + (w * t) / Math.max(seconds, 1),
    y: PLOT.top + h - (h * Math.min(ms, top)) / top,
  };
}

function el(name, attrs = {}, text = '') {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  if (text) e.textContent = text;
  return e;
}

function series(rows, key, seconds, top, cls, width) {
  const points = rows.filter((r) => r[key] !== null && r[key] !== undefined).map((r) => ({ t: r.T, ...position(r.T, r[key], seconds, top, width), v: r[key] }));
  const g = el('g', { class: cls });
  if (points.length > 1) g.append(el('polyline', { points: points.map((p) => `${p.x.toFixed(1)},${p.y.toFixed(1)}`).join(' ') }));
  for (const p of points) {
    const dot = el('circle', { cx: p.x.toFixed(1), cy: p.y.toFixed(1), r: 3, 'data-t': p.t });
    dot.append(el('title', {}, `second ${p.t}: ${p.v.toFixed(1)} ms`));
    g.append(dot);
  }
  return g;
}

function lossMark(t, lost, seconds, up, width) {
  const { x } = position(t - 0.5, 0, seconds, 1, width);
  const y = up ? PLOT.top - 12 : PLOT.height - PLOT.bottom - 10;
  const shape = up ? `${x - 5},${y} ${x + 5},${y} ${x},${y + 8}` : `${x - 5},${y + 8} ${x + 5},${y + 8} ${x},${y}`;
  const mark = el('polygon', { points: shape, class: `loss ${up ? 'up' : 'down'}`, 'data-t': t, 'data-lost': lost });
  mark.append(el('title', {}, `second ${t}: ${lost} packet${lost === 1 ? '' : 's'} lost on the ${up ? 'upload' : 'download'}`));
  return mark;
}

// Draws the rows so far into the svg element, for a test of `seconds`.
export function drawPlot(svg, rows, seconds) {
  const top = yMax(rows);
  const width = drawingWidth(svg.getBoundingClientRect().width);
  svg.replaceChildren();
  svg.setAttribute('viewBox', `0 0 ${width} ${PLOT.height}`);
  const axes = el('g', { class: 'axes' });
  for (const ms of [0, top / 2, top]) {
    const { y } = position(0, ms, seconds, top, width);
    axes.append(el('line', { x1: PLOT.left, x2: width - PLOT.right, y1: y, y2: y }));
    axes.append(el('text', { x: PLOT.left - 6, y: y + 4, 'text-anchor': 'end' }, `${ms} ms`));
  }
  const every = seconds > 30 ? 10 : 5;
  for (let t = 0; t <= seconds; t += every) {
    const { x } = position(t, 0, seconds, top, width);
    axes.append(el('text', { x, y: PLOT.height - 10, 'text-anchor': 'middle' }, `${t} s`));
  }
  svg.append(axes);
  svg.append(series(rows, 'RttMs', seconds, top, 'rtt', width), series(rows, 'JitterMs', seconds, top, 'jitter', width));
  for (const r of rows) {
    if (r.UpLost > 0) svg.append(lossMark(r.T, r.UpLost, seconds, true, width));
    if (r.DownLost > 0) svg.append(lossMark(r.T, r.DownLost, seconds, false, width));
  }
}
