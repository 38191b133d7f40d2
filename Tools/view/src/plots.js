// Live plots of the last WINDOW_S seconds on the arm's clock. Behind the
// curves: the grip held as a blue strip along the bottom, drag as an orange
// strip along the top (apart, so both read at once), and the stretches
// without states (the stream stale) in grey over the whole height.
import uPlot from 'uplot';

export const WINDOW_S = 10;
const COLOURS = ['#e53935', '#43a047', '#1e88e5', '#fb8c00', '#8e24aa', '#00897b'];
// Each band: its colour and the part of the plot's height it covers (from,
// to, 0 at the top). The page's legend uses the same colours.
export const BANDS = {
  drag: { colour: 'rgba(255, 152, 0, 0.45)', from: 0, to: 0.12 },
  grip: { colour: 'rgba(33, 150, 243, 0.45)', from: 0.88, to: 1 },
  stale: { colour: 'rgba(96, 96, 96, 0.28)', from: 0, to: 1 },
};

// Columns of samples: t (s), then one array per curve, and the flags per
// sample. Old samples are dropped from the front in blocks, not one by one.
export class Series {
  constructor(curves) {
    this.t = []; this.y = Array.from({ length: curves }, () => []);
    this.grip = []; this.drag = []; this.stale = [];
  }
  // staleBefore: no state came for a while before this one; the gap since
  // the previous sample is shaded.
  push(t, values, grip, drag, staleBefore = false) {
    if (staleBefore && this.t.length) this.stale[this.stale.length - 1] = true;
    this.t.push(t);
    values.forEach((v, i) => this.y[i].push(v));
    this.grip.push(grip); this.drag.push(drag); this.stale.push(false);
    if (this.t.length > 64 && t - this.t[64] > WINDOW_S) this.trim(t - WINDOW_S);
  }
  trim(from) {
    let n = 0;
    while (n < this.t.length && this.t[n] < from) n++;
    for (const a of [this.t, ...this.y, this.grip, this.drag, this.stale]) a.splice(0, n);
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
    for (const [key, band] of Object.entries(BANDS)) {
      ctx.fillStyle = band.colour;
      // A stale flag marks the gap after its sample, up to the next one.
      for (const [a, b] of runs(series.t, series[key])) {
        const x0 = u.valToPos(a, 'x', true), x1 = u.valToPos(b, 'x', true);
        ctx.fillRect(x0, top + band.from * height, Math.max(1, x1 - x0), (band.to - band.from) * height);
      }
    }
    ctx.restore();
  };
}

export function makePlot(el, series, labels, width, unit) {
  const opts = {
    width, height: 240,
    scales: { x: { time: false } },
    // Seconds before the newest sample, on the arm's clock.
    axes: [{ label: 'time (s), 0 = the newest state', labelSize: 20,
      values: (u, splits) => splits.map((v) => String(Math.round(v - u.scales.x.max) || 0)) },
    { label: unit, labelSize: 20 }],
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
