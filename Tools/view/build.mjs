// Copies the page and the packages it imports into dist/, the folder
// `armctl view` serves: ES modules as they are, joined by the page's import
// map, so nothing is fetched from the internet when the page runs.
import { cpSync, mkdirSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, 'dist');
const files = {
  'src/index.html': 'index.html',
  'src/view.js': 'view.js',
  'src/plots.js': 'plots.js',
  'src/contact.js': 'contact.js',
  'src/style.css': 'style.css',
  'node_modules/three/build/three.module.js': 'lib/three/build/three.module.js',
  'node_modules/three/examples/jsm/loaders/STLLoader.js': 'lib/three/examples/jsm/loaders/STLLoader.js',
  'node_modules/three/examples/jsm/loaders/ColladaLoader.js': 'lib/three/examples/jsm/loaders/ColladaLoader.js',
  'node_modules/three/examples/jsm/loaders/TGALoader.js': 'lib/three/examples/jsm/loaders/TGALoader.js',
  'node_modules/three/examples/jsm/controls/OrbitControls.js': 'lib/three/examples/jsm/controls/OrbitControls.js',
  'node_modules/urdf-loader/src/URDFLoader.js': 'lib/urdf-loader/URDFLoader.js',
  'node_modules/urdf-loader/src/URDFClasses.js': 'lib/urdf-loader/URDFClasses.js',
  'node_modules/uplot/dist/uPlot.esm.js': 'lib/uplot/uPlot.esm.js',
  'node_modules/uplot/dist/uPlot.min.css': 'lib/uplot/uPlot.min.css',
  '../model/quorbilant_arm.urdf': 'model/quorbilant_arm.urdf',
};

rmSync(dist, { recursive: true, force: true });
for (const [from, to] of Object.entries(files)) {
  mkdirSync(dirname(join(dist, to)), { recursive: true });
  cpSync(join(here, from), join(dist, to));
}
console.log(`view: page built in ${dist}`);
