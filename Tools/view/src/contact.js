// The contact the arm renders, from the state's `contact` field (present
// only while the arm renders one): the surface as a patch of its plane
// around the proxy with its outward normal, the proxy (where the wall's
// spring pulls the tool) and the tool point the arm measures, the line
// between them (the penetration), and a readout over the scene. All in the
// base frame of the group it is given (the frame of force requests).
import * as THREE from 'three';

const PATCH_M = 0.16;
const NORMAL_M = 0.06;
export const CONTACT_COLOURS = { surface: 0xff9800, proxy: 0x2e7d32, tool: 0x6a1b9a };
const Z = new THREE.Vector3(0, 0, 1);

// Drawn over everything: the tool point is inside the arm's own tool.
function onTop(object) {
  object.material.depthTest = false;
  object.renderOrder = 10;
  return object;
}

function dot(colour) {
  return onTop(new THREE.Mesh(new THREE.SphereGeometry(0.009, 16, 12), new THREE.MeshBasicMaterial({ color: colour })));
}

// The readout's words: the stiffness the motors give, how far the tool is
// in (or off the surface, where no spring acts), and the fade once the
// host stopped renewing the contact.
export function contactWords(c) {
  const mm = c.depth * 1000;
  const where = mm > 0 ? `${Math.round(c.stiffness)} N/m, ${mm.toFixed(1)} mm in` : `${(-mm).toFixed(1)} mm off the surface`;
  return `contact: ${where}${c.fade < 1 ? `, fading (${Math.round(c.fade * 100)} %)` : ''}`;
}

export class ContactMarks {
  constructor(parent, readout, words) {
    this.group = new THREE.Group();
    this.group.visible = false;
    parent.add(this.group);
    this.patch = new THREE.Mesh(new THREE.PlaneGeometry(PATCH_M, PATCH_M), new THREE.MeshStandardMaterial({
      color: CONTACT_COLOURS.surface, transparent: true, opacity: 0.4, side: THREE.DoubleSide, depthWrite: false }));
    this.normal = new THREE.ArrowHelper(Z, new THREE.Vector3(), NORMAL_M, CONTACT_COLOURS.surface, 0.015, 0.01);
    this.proxy = dot(CONTACT_COLOURS.proxy);
    this.tool = dot(CONTACT_COLOURS.tool);
    this.line = onTop(new THREE.Line(new THREE.BufferGeometry().setFromPoints([new THREE.Vector3(), new THREE.Vector3()]),
      new THREE.LineBasicMaterial({ color: CONTACT_COLOURS.tool })));
    this.line.frustumCulled = false;
    this.group.add(this.patch, this.normal, this.proxy, this.tool, this.line);
    this.readout = readout;
    this.words = words;
  }

  // c: the state's contact field, or undefined. Returns what is drawn (for
  // the page's read-back), null when nothing is.
  show(c) {
    const drawn = c && c.normal?.length === 3 && c.proxy?.length === 3;
    this.group.visible = Boolean(drawn);
    this.readout.hidden = !drawn;
    if (!drawn) return null;
    const n = new THREE.Vector3(...c.normal).normalize();
    const proxy = new THREE.Vector3(...c.proxy);
    const tool = proxy.clone().addScaledVector(n, -c.depth);
    this.patch.position.copy(proxy);
    this.patch.quaternion.setFromUnitVectors(Z, n);
    this.patch.material.opacity = 0.15 + 0.25 * c.fade;
    this.normal.position.copy(proxy);
    this.normal.setDirection(n);
    this.proxy.position.copy(proxy);
    this.tool.position.copy(tool);
    const ends = this.line.geometry.attributes.position;
    ends.setXYZ(0, proxy.x, proxy.y, proxy.z);
    ends.setXYZ(1, tool.x, tool.y, tool.z);
    ends.needsUpdate = true;
    const text = contactWords(c);
    if (this.words.textContent !== text) this.words.textContent = text;
    return { fade: c.fade, depth: c.depth, stiffness: c.stiffness, normal: n.toArray(), proxy: proxy.toArray(),
      tool: tool.toArray(), text };
  }
}
