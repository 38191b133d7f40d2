// The arm live: states from the server's /events stream drive the 3D arm,
// the plots and the health table; the buttons post the safe requests.
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import URDFLoader from 'urdf-loader';
import { BANDS, Series, makePlot, redraw } from './plots.js';
import { CONTACT_COLOURS, ContactMarks } from './contact.js';

const JOINTS = ['joint1', 'joint2', 'joint3', 'joint4', 'joint5', 'joint6'];
// What each joint turns (the host library's JOINT_NAMES), joint 1 first.
const JOINT_NAMES = ['base', 'shoulder', 'elbow', 'wrist roll', 'wrist pitch', 'tool roll'];
// The motors' fault codes as the board reports them.
const FAULTS = {
  4001: 'over-current', 4002: 'overload', 4003: 'over-voltage', 4004: 'under-voltage',
  4005: 'coil over-temperature', 4006: 'MOS over-temperature', 5003: 'communication lost',
};
const PLOT_EVERY_MS = 100;
// Fields drawn elsewhere on the page; every other field of the message is
// listed under Health by its name, so new fields show as they land.
const SHOWN_ELSEWHERE = new Set(['angle', 'pose', 'timestamp']);
const ALARM = /fault|error|overrun|offline/i;

// What a test (or a curious person at the console) reads back.
const view = window.quorbilantView = {
  connected: false, states: 0, latest: null, displayed: null, frames: 0, force: null, shapes: 0,
  staleGaps: 0, recording: false, boxAt: null, contact: null, contactFading: 0,
  followerAngles: () => null, toolAt: () => null,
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
camera.position.set(0.95, 0.55, 1.0);
const controls = new OrbitControls(camera, renderer.domElement);
controls.target.set(0, 0.05, 0);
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
let follower = null;
// The force at the leader's tool, in the base frame (the world group's).
const arrow = new THREE.ArrowHelper(new THREE.Vector3(1, 0, 0), new THREE.Vector3(), 0.1, 0xd32f2f);
arrow.visible = false;
world.add(arrow);

// The contact the arm renders: its surface, normal, proxy and tool point.
const contactMarks = new ContactMarks(world, $('contact-readout'), $('contact-words'));
for (const [key, colour] of Object.entries(CONTACT_COLOURS)) {
  for (const el of document.querySelectorAll(`#contact-readout .${key}`)) el.style.color = `#${colour.toString(16).padStart(6, '0')}`;
}

const MODEL = 'model/quorbilant_arm.urdf';
const modelError = (err) => console.error('cannot load the arm model', err);
new URDFLoader().load(MODEL, (r) => {
  robot = r;
  world.add(robot);
  view.jointAngles = () => JOINTS.map((j) => robot.joints[j].angle);
  // The model's tool point in the base frame, as the page draws it.
  view.toolAt = () => {
    robot.updateMatrixWorld(true);
    return world.worldToLocal(robot.links.tool.getWorldPosition(new THREE.Vector3())).toArray();
  };
}, undefined, modelError);

// The follower of a teleoperation: the same arm, translucent, shown while
// its events come.
const FOLLOWER_TIMEOUT_MS = 1000;
new URDFLoader().load(MODEL, (r) => {
  follower = r;
  const glass = new THREE.MeshStandardMaterial({ color: 0x1e88e5, transparent: true, opacity: 0.35, depthWrite: false });
  follower.traverse((o) => { if (o.isMesh) o.material = glass; });
  follower.visible = false;
  world.add(follower);
  view.followerAngles = () => (follower.visible ? JOINTS.map((j) => follower.joints[j].angle) : null);
}, undefined, modelError);

const solid = new THREE.MeshStandardMaterial({ color: 0x8d6e63, transparent: true, opacity: 0.3, side: THREE.DoubleSide, depthWrite: false });
const shapes = new THREE.Group();
world.add(shapes);
let boxMesh = null;
function showEnvironment(list) {
  shapes.clear();
  boxMesh = null;
  for (const s of list) {
    let m;
    if (s.kind === 'plane') {
      m = new THREE.Mesh(new THREE.PlaneGeometry(0.8, 0.8), solid);
      m.quaternion.setFromUnitVectors(new THREE.Vector3(0, 0, 1), new THREE.Vector3(...s.normal));
      m.position.set(...s.point);
    } else if (s.kind === 'box') {
      m = new THREE.Mesh(new THREE.BoxGeometry(...s.half.map((h) => 2 * h)), solid);
      m.position.set(...s.center);
      boxMesh = m;
    } else continue;
    shapes.add(m);
  }
  view.shapes = list.length;
}

// ---- plots --------------------------------------------------------------------
const angles = new Series(6);
const force = new Series(4);
const width = Math.max(420, (window.innerWidth - 80) / 2);
const anglePlot = makePlot($('plot-angles'), angles, JOINT_NAMES.map((n, i) => `${i + 1} ${n}`), width, 'angle (rad)');
const forcePlot = makePlot($('plot-force'), force, ['Fx', 'Fy', 'Fz', '|F|'], width, 'force (N)');
for (const [key, band] of Object.entries(BANDS)) {
  for (const el of document.querySelectorAll(`.key.${key}`)) el.style.background = band.colour;
}
let staleBefore = false;
view.axisLabels = () => [anglePlot.axes[0].label, anglePlot.axes[1].label, forcePlot.axes[1].label];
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
// A value that calls for attention: a fault, error or overrun that is set,
// or something not online.
function alarming(name, text) {
  return (ALARM.test(name) && text !== '' && text !== 'false' && text !== '0') ||
    (/online$/i.test(name) && text === 'false');
}

// Rows [name, text, alarm] of a field: nested messages by path, and one row
// per element of a list of messages (a motor each), its fields side by side.
function flatten(prefix, v, out) {
  if (Array.isArray(v) && v.length && typeof v[0] === 'object') {
    v.forEach((item, i) => {
      const parts = flatten('', item, []);
      out.push([`${prefix}[${i}]`, parts.map(([k, t]) => `${k} ${t}`).join('  '),
        parts.some(([k, t]) => alarming(k, t))]);
    });
  } else if (v && typeof v === 'object' && !Array.isArray(v)) {
    for (const [k, x] of Object.entries(v)) flatten(prefix ? `${prefix}.${k}` : k, x, out);
  } else {
    const text = Array.isArray(v) ? v.join(', ') : String(v);
    out.push([prefix, text, alarming(prefix, text)]);
  }
  return out;
}

// ---- the arm in words ---------------------------------------------------------
function word(id, text, bad = false) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
  el.parentElement.classList.toggle('alarm', bad);
}

function motorWords(m) {
  if (!m.online) return [m.fault ? `offline, ${FAULTS[m.fault] || 'fault ' + m.fault}` : 'offline, no answer', true];
  if (m.fault) return [`fault: ${FAULTS[m.fault] || m.fault} (${m.fault}), ${m.temperature} °C`, true];
  return [`ok, ${m.temperature} °C`, false];
}

function showWords(ev) {
  const f = ev.fields;
  word('w-grip', ev.grip_held ? 'yes' : 'no');
  word('w-arm', { drag: 'free to drag', sync: 'moving to a pose', idle: ev.holding ? 'holding' : 'free' }[ev.mode] ||
    (ev.holding ? 'holding' : 'free'));
  word('w-force', f.isForceFeedbackOpen ? 'on' : 'off');
  const motors = f.motors || [];
  for (let i = 0; i < 6; i++) {
    const [text, bad] = motors[i] ? motorWords(motors[i]) : ['not reported', false];
    word(`w-motor${i + 1}`, text, bad);
  }
  const bus = f.bus || {};
  word('w-bus', `${bus.missed_replies || 0} missed replies, ${bus.errors || 0} errors, ${bus.tx_refused || 0} refused`,
    Number(bus.errors || 0) > 0 || Number(bus.tx_refused || 0) > 0);
  word('w-cycles', `${f.overruns || 0} of ${f.cycles || 0} overran`, Number(f.overruns || 0) > 0);
}

const rows = new Map();
function showHealth(fields) {
  const body = $('health').tBodies[0];
  const seen = new Set();
  for (const [k, v] of Object.entries(fields)) {
    if (SHOWN_ELSEWHERE.has(k)) continue;
    for (const [name, text, bad] of flatten(k, v, [])) {
      seen.add(name);
      let row = rows.get(name);
      if (!row) {
        row = body.insertRow();
        row.id = 'health-' + name;
        const joint = /^motors\[(\d)\]$/.exec(name);
        row.insertCell().textContent = joint ? `${name} joint ${+joint[1] + 1} ${JOINT_NAMES[+joint[1]]}` : name;
        row.insertCell();
        rows.set(name, row);
      }
      if (row.cells[1].textContent !== text) row.cells[1].textContent = text;
      row.classList.toggle('alarm', bad);
    }
  }
  // A field the message carries only at times (the contact) leaves with it.
  for (const [name, row] of rows) {
    if (!seen.has(name)) { row.remove(); rows.delete(name); }
  }
}

// ---- the stream ---------------------------------------------------------------
function setLink(ok, text) {
  view.connected = ok;
  $('link').textContent = text;
  $('link').className = ok ? 'ok' : 'bad';
}

let pending = null;
let pendingFollower = null;
let lastFollower = null;
const events = new EventSource('events');
events.onmessage = (m) => {
  const ev = JSON.parse(m.data);
  if (ev.type === 'environment') return showEnvironment(ev.shapes);
  if (ev.type === 'follower') {
    pendingFollower = lastFollower = ev;
    if (ev.box && boxMesh) { boxMesh.position.set(...ev.box); view.boxAt = ev.box; }
    const s = view.latest;
    if (s) {
      const t = Number(s.fields.timestamp) / 1000 + (ev.host_ms - s.host_ms) / 1000;
      force.push(t, [...ev.force, Math.hypot(...ev.force)], s.grip_held, s.mode === 'drag');
      $('force-note').hidden = true;
    }
    return;
  }
  if (ev.type === 'status') {
    setLink(ev.connected, ev.connected ? 'connected' : 'disconnected');
    $('link').title = ev.detail;
    return;
  }
  const stale = $('stale');
  stale.hidden = !ev.stale;
  if (ev.stale) {
    stale.textContent = `stale: no state for ${Math.round(Date.now() - ev.host_ms)} ms`;
    if (!staleBefore) view.staleGaps++;
    staleBefore = true;
    return;
  }
  view.states++;
  view.latest = ev;
  if (ev.fields.contact && ev.fields.contact.fade < 1) view.contactFading++;
  pending = ev;
  const t = Number(ev.fields.timestamp) / 1000;
  const drag = ev.mode === 'drag';
  angles.push(t, ev.angles, ev.grip_held, drag, staleBefore);
  const f = forceOf(ev.fields);
  if (f) force.push(t, [...f, Math.hypot(...f)], ev.grip_held, drag, staleBefore);
  staleBefore = false;
  $('force-note').hidden = f !== null || lastFollower !== null;
};
events.onerror = () => setLink(false, 'disconnected');

// The force drawn: the follower's contact while a teleoperation runs here,
// else one the state message carries.
function shownForce(ev) {
  if (lastFollower && Date.now() - lastFollower.host_ms < FOLLOWER_TIMEOUT_MS) return lastFollower.force;
  return forceOf(ev.fields);
}

const toolAt = new THREE.Vector3();
function display(ev) {
  if (robot) JOINTS.forEach((j, i) => robot.setJointValue(j, ev.angles[i] ?? 0));
  const f = shownForce(ev);
  const n = f ? Math.hypot(...f) : 0;
  arrow.visible = robot !== null && n > 1e-3;
  if (arrow.visible) {
    robot.updateMatrixWorld(true);
    robot.links.tool.getWorldPosition(toolAt);
    arrow.position.copy(world.worldToLocal(toolAt));
    arrow.setDirection(new THREE.Vector3(...f).divideScalar(n));
    arrow.setLength(Math.min(0.3, 0.03 + n * 0.01));
  }
  view.force = f;
  view.contact = contactMarks.show(ev.fields.contact);
  $('mode').textContent = `${ev.mode}${ev.holding ? ', holding' : ', free'}${ev.grip_held ? ', grip held' : ''}`;
  showWords(ev);
  showHealth(ev.fields);
  view.displayed = ev;
}

function frame(now) {
  if (pending) { display(pending); pending = null; }
  if (follower) {
    if (pendingFollower) {
      JOINTS.forEach((j, i) => follower.setJointValue(j, pendingFollower.angles[i]));
      pendingFollower = null;
    }
    follower.visible = lastFollower !== null && Date.now() - lastFollower.host_ms < FOLLOWER_TIMEOUT_MS;
  }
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
// What a button that changes the arm for good asks first.
const CONFIRM = {
  zero: 'Take the arm\'s present posture as every joint\'s zero?\n\nThe motors keep it: every angle is measured ' +
    'from here afterwards. (armctl calibrate checks the pose first.)',
};

for (const b of document.querySelectorAll('button[data-request]')) {
  b.addEventListener('click', async () => {
    const name = b.dataset.request;
    const out = $('answer-' + name);
    if (CONFIRM[name] && !window.confirm(CONFIRM[name])) {
      out.textContent = 'not sent';
      out.className = 'answer';
      return;
    }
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

// ---- recording ----------------------------------------------------------------
const recordButton = $('record');
recordButton.addEventListener('click', async () => {
  const out = $('answer-record');
  out.textContent = '…';
  try {
    const r = await fetch(view.recording ? 'record/stop' : 'record/start', { method: 'POST' });
    const body = await r.json();
    if (body.ok) view.recording = !view.recording;
    out.textContent = body.answer;
    out.className = 'answer ' + (body.ok ? 'ok' : 'bad');
  } catch (e) {
    out.textContent = 'no answer from the view server';
    out.className = 'answer bad';
  }
  recordButton.textContent = view.recording ? 'stop recording' : 'record';
  recordButton.classList.toggle('recording', view.recording);
});
