// Live plots of the last WINDOW_S seconds on the arm's clock, with the grip
// and drag states as shaded bands behind the curves.
import uPlot from 'uplot';

export const WINDOW_S = 10;
const COLOURS = ['#e53935', '#43a047', '#1e88e5', '#fb8c00', '#8e24aa', '#00897b'];
const BANDS = { grip: 'rgba(33, 150, 243, 0.18)', drag: 'rgba(255, 152, 0, 0.22)' };

// Columns of samples: t (s), then one array per curve, and the flags per
// sample. Old samples are dropped from the front in blocks, not one by one.
export class Series {
  constructor(curves) {
    this.t = []; this.y = Array.from({ length: curves }, () => []);
    this.grip = []; this.drag = [];
  }
  push(t, values, grip, drag) {
    this.t.push(t);
    values.forEach((v, i) => this.y[i].push(v));
    this.grip.push(grip); this.drag.push(drag);
    if (this.t.length > 64 && t - this.t[64] > WINDOW_S) this.trim(t - WINDOW_S);
  }
  trim(from) {
    let n = 0;
    while (n < this.t.length && this.t[n] < from) n++;
    for (const a of [this.t, ...this.y, this.grip, this.drag]) a.splice(0, n);
  }
  data() { return [this.t, ...this.y]; }
}

// Runs of true flags as [t0, t1] pairs.
function runs(t, flags) {
  const out = [];
  let start = null;
  for (let i = 0; i < t.length; i++) {
    if (flags[i] && start === null) start = t[i];
    if (!flags[i] && start !== null) { out.push([start, t[i]]); start = null; }
  }
  if (start !== null && t.length) out.push([start, t[t.length - 1]]);
  return out;
}

function shade(series) {
  return (u) => {
    const { ctx } = u;
    const { top, height } = u.bbox;
    ctx.save();
    for (const [key, colour] of Object.entries(BANDS)) {
      ctx.fillStyle = colour;
      for (const [a, b] of runs(series.t, series[key])) {
        const x0 = u.valToPos(a, 'x', true), x1 = u.valToPos(b, 'x', true);
        ctx.fillRect(x0, top, Math.max(1, x1 - x0), height);
      }
    }
    ctx.restore();
  };
}

export function makePlot(el, series, labels, width) {
  const opts = {
    width, height: 220,
    scales: { x: { time: false } },
    // Seconds before the newest sample.
    axes: [{ label: 's', values: (u, splits) => splits.map((v) => String(Math.round(v - u.scales.x.max) || 0)) }, {}],
    legend: { live: false },
    cursor: { show: false },
    series: [{ label: 't' }, ...labels.map((label, i) => ({ label, stroke: COLOURS[i % COLOURS.length], width: 1.5 }))],
    hooks: { drawAxes: [shade(series)] },
  };
  return new uPlot(opts, series.data(), el);
}

// The x range follows the newest sample: the window ends at the last one.
export function redraw(plot, series) {
  if (!series.t.length) return;
  const end = series.t[series.t.length - 1];
  plot.batch(() => {
    plot.setData(series.data(), false);
    plot.setScale('x', { min: end - WINDOW_S, max: end });
  });
}
