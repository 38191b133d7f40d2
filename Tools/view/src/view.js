// The arm live: states from the server's /events stream drive the 3D arm,
// the plots and the health table; the buttons post the safe requests.
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import URDFLoader from 'urdf-loader';
import { Series, makePlot, redraw } from './plots.js';

const JOINTS = ['joint1', 'joint2', 'joint3', 'joint4', 'joint5', 'joint6'];
const PLOT_EVERY_MS = 100;
// Fields drawn elsewhere on the page; every other field of the message is
// listed under Health by its name, so new fields show as they land.
const SHOWN_ELSEWHERE = new Set(['angle', 'pose', 'timestamp']);
const ALARM = /fault|error|overrun|offline/i;

// What a test (or a curious person at the console) reads back.
const view = window.quorbilantView = {
  connected: false, states: 0, latest: null, displayed: null, frames: 0,
  maxAgeMs: 0, resetStats() { this.maxAgeMs = 0; this.frames = 0; },
  jointAngles: () => null,
};

const $ = (id) => document.getElementById(id);

// ---- the scene --------------------------------------------------------------
const holder = $('scene');
const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
renderer.setSize(holder.clientWidth, holder.clientHeight);
holder.appendChild(renderer.domElement);
const scene = new THREE.Scene();
scene.background = new THREE.Color(0xffffff);
const camera = new THREE.PerspectiveCamera(40, holder.clientWidth / holder.clientHeight, 0.01, 10);
camera.position.set(0.75, 0.6, 0.85);
const controls = new OrbitControls(camera, renderer.domElement);
controls.target.set(0, 0.22, 0);
controls.update();
scene.add(new THREE.HemisphereLight(0xffffff, 0x667788, 2.2));
const sun = new THREE.DirectionalLight(0xffffff, 1.5);
sun.position.set(1, 2, 1);
scene.add(sun);
scene.add(new THREE.GridHelper(1, 20, 0x999999, 0xdddddd));

// The model's frame has z up; the scene's has y up.
const world = new THREE.Group();
world.rotation.x = -Math.PI / 2;
scene.add(world);

let robot = null;
const arrow = new THREE.ArrowHelper(new THREE.Vector3(1, 0, 0), new THREE.Vector3(), 0.1, 0xd32f2f);
arrow.visible = false;

new URDFLoader().load('model/quorbilant_arm.urdf', (r) => {
  robot = r;
  world.add(robot);
  const links = Object.values(robot.links);
  links[links.length - 1].add(arrow);  // the last link carries the tool
  view.jointAngles = () => JOINTS.map((j) => robot.joints[j].angle);
}, undefined, (err) => console.error('cannot load the arm model', err));

// ---- plots --------------------------------------------------------------------
const angles = new Series(6);
const force = new Series(4);
const width = Math.max(420, (window.innerWidth - 80) / 2);
const anglePlot = makePlot($('plot-angles'), angles, JOINTS.map((_, i) => `joint ${i + 1}`), width);
const forcePlot = makePlot($('plot-force'), force, ['Fx', 'Fy', 'Fz', '|F|'], width);
let lastPlot = 0;

// The rendered force, when the message carries one: a field named for a
// force with x, y, z.
function forceOf(fields) {
  for (const [k, v] of Object.entries(fields)) {
    if (/force/i.test(k) && v && typeof v === 'object' && 'x' in v) return [v.x, v.y, v.z];
  }
  return null;
}

// ---- health -------------------------------------------------------------------
function flatten(prefix, v, out) {
  if (Array.isArray(v) && v.length && typeof v[0] === 'object') {
    v.forEach((item, i) => flatten(`${prefix}[${i}]`, item, out));
  } else if (v && typeof v === 'object' && !Array.isArray(v)) {
    for (const [k, x] of Object.entries(v)) flatten(prefix ? `${prefix}.${k}` : k, x, out);
  } else {
    out.push([prefix, Array.isArray(v) ? v.join(', ') : String(v)]);
  }
  return out;
}

const rows = new Map();
function showHealth(fields) {
  const body = $('health').tBodies[0];
  for (const [k, v] of Object.entries(fields)) {
    if (SHOWN_ELSEWHERE.has(k)) continue;
    for (const [name, text] of flatten(k, v, [])) {
      let row = rows.get(name);
      if (!row) {
        row = body.insertRow();
        row.id = 'health-' + name;
        row.insertCell().textContent = name;
        row.insertCell();
        rows.set(name, row);
      }
      row.cells[1].textContent = text;
      const bad = ALARM.test(name) && text !== '' && text !== 'false' && text !== '0';
      row.classList.toggle('alarm', bad);
    }
  }
}

// ---- the stream ---------------------------------------------------------------
function setLink(ok, text) {
  view.connected = ok;
  $('link').textContent = text;
  $('link').className = ok ? 'ok' : 'bad';
}

let pending = null;
const events = new EventSource('events');
events.onmessage = (m) => {
  const ev = JSON.parse(m.data);
  if (ev.type === 'status') {
    setLink(ev.connected, ev.connected ? 'connected' : 'disconnected');
    $('link').title = ev.detail;
    return;
  }
  const stale = $('stale');
  stale.hidden = !ev.stale;
  if (ev.stale) {
    stale.textContent = `stale: no state for ${Math.round(Date.now() - ev.host_ms)} ms`;
    return;
  }
  view.states++;
  view.latest = ev;
  pending = ev;
  const t = Number(ev.fields.timestamp) / 1000;
  const drag = ev.mode === 'drag';
  angles.push(t, ev.angles, ev.grip_held, drag);
  const f = forceOf(ev.fields);
  $('force-note').hidden = f !== null;
  if (f) force.push(t, [...f, Math.hypot(...f)], ev.grip_held, drag);
};
events.onerror = () => setLink(false, 'disconnected');

function display(ev) {
  if (robot) JOINTS.forEach((j, i) => robot.setJointValue(j, ev.angles[i] ?? 0));
  const f = forceOf(ev.fields);
  arrow.visible = f !== null && Math.hypot(...f) > 1e-3;
  if (arrow.visible) {
    const n = Math.hypot(...f);
    arrow.setDirection(new THREE.Vector3(...f).divideScalar(n));
    arrow.setLength(Math.min(0.3, 0.02 + n * 0.005));
  }
  $('mode').textContent = `${ev.mode}${ev.holding ? ', holding' : ', free'}${ev.grip_held ? ', grip held' : ''}`;
  showHealth(ev.fields);
  view.displayed = ev;
}

function frame(now) {
  if (pending) { display(pending); pending = null; }
  if (view.displayed) view.maxAgeMs = Math.max(view.maxAgeMs, Date.now() - view.displayed.host_ms);
  renderer.render(scene, camera);
  view.frames++;
  if (now - lastPlot > PLOT_EVERY_MS) {
    redraw(anglePlot, angles);
    redraw(forcePlot, force);
    lastPlot = now;
  }
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);

// ---- requests -----------------------------------------------------------------
for (const b of document.querySelectorAll('button[data-request]')) {
  b.addEventListener('click', async () => {
    const name = b.dataset.request;
    const out = $('answer-' + name);
    out.textContent = '…';
    out.className = 'answer';
    try {
      const r = await fetch('request/' + name, { method: 'POST' });
      const body = await r.json();
      out.textContent = body.answer;
      out.className = 'answer ' + (body.ok ? 'ok' : 'bad');
    } catch (e) {
      out.textContent = 'no answer from the view server';
      out.className = 'answer bad';
    }
  });
}
