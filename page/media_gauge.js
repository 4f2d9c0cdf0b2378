// The MOS gauge: a half circle from 1 (left) to 4.5 (right) in the colours of the ratings, a
// needle at the MOS and the rating under it. Plain SVG.
import { MOS_BOUNDS, RATING_TEXT } from './media_verdict.js';

const SVG = 'http://www.w3.org/2000/svg';
const C = { x: 110, y: 105, r: 85 };
const MOS_MIN = 1;
const MOS_MAX = 4.5;

// Degrees from straight up: -90 at MOS 1, +90 at 4.5.
export function gaugeAngle(mos) {
  const clamped = Math.min(MOS_MAX, Math.max(MOS_MIN, mos));
  return -90 + (180 * (clamped - MOS_MIN)) / (MOS_MAX - MOS_MIN);
}

function point(angle, r = C.r) {
  const rad = (angle * Math.PI) / 180;
  return { x: C.x + r * Math.sin(rad), y: C.y - r * Math.cos(rad) };
}

function el(name, attrs = {}, text = '') {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  if (text) e.textContent = text;
  return e;
}

function band(from, to, cls) {
  const a = point(gaugeAngle(from));
  const b = point(gaugeAngle(to));
  return el('path', { d: `M ${a.x.toFixed(1)} ${a.y.toFixed(1)} A ${C.r} ${C.r} 0 0 1 ${b.x.toFixed(1)} ${b.y.toFixed(1)}`, class: `band ${cls}` });
}

// mos: a number, or null when nothing was measured.
export function drawGauge(svg, mos, rating) {
  svg.replaceChildren();
  svg.setAttribute('viewBox', '0 0 220 140');
  svg.append(
    band(MOS_MIN, MOS_BOUNDS.poor, 'bad'),
    band(MOS_BOUNDS.poor, MOS_BOUNDS.acceptable, 'poor'),
    band(MOS_BOUNDS.acceptable, MOS_BOUNDS.good, 'acceptable'),
    band(MOS_BOUNDS.good, MOS_MAX, 'good'),
  );
  if (mos !== null && mos !== undefined) {
    const tip = point(gaugeAngle(mos), C.r - 12);
    svg.append(el('line', { x1: C.x, y1: C.y, x2: tip.x.toFixed(1), y2: tip.y.toFixed(1), class: 'needle' }));
    svg.append(el('circle', { cx: C.x, cy: C.y, r: 5, class: 'needle' }));
  }
  svg.append(el('text', { x: C.x, y: C.y + 28, 'text-anchor': 'middle', class: 'mos', id: 'media-mos' }, mos === null || mos === undefined ? '–' : mos.toFixed(2)));
  svg.append(el('text', { x: C.x, y: C.y - 30, 'text-anchor': 'middle', class: `rating ${rating.replaceAll(' ', '-')}`, id: 'media-rating' }, RATING_TEXT[rating] || rating));
}
