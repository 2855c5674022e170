// Streams a STEP file through the engine and shows each body as its record arrives, in
// the colours the engine decided; a button smooths the normals through /smooth.
// Query: ?engine=http://127.0.0.1:8765 (the default), &load=<url of a STEP file> to open
// one at start (the browser test uses it).
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { OrlimoClient } from '../../clients/js/orlimo-client.mjs';

const params = new URLSearchParams(location.search);
const engine = new OrlimoClient({ baseUrl: params.get('engine') ?? 'http://127.0.0.1:8765' });
const status = document.getElementById('status');
const progressBar = document.getElementById('progress');
const metadataBox = document.getElementById('metadata');
const smoothButton = document.getElementById('smooth');

const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
renderer.setPixelRatio(devicePixelRatio);
document.getElementById('view').appendChild(renderer.domElement);
const scene = new THREE.Scene();
scene.background = new THREE.Color(0x20242a);
const camera = new THREE.PerspectiveCamera(45, 1, 0.1, 1e7);
const controls = new OrbitControls(camera, renderer.domElement);
scene.add(new THREE.HemisphereLight(0xffffff, 0x404050, 1.2));
const sun = new THREE.DirectionalLight(0xffffff, 1.5);
scene.add(sun);
const model = new THREE.Group();
scene.add(model);

function resize() {
  renderer.setSize(innerWidth, innerHeight);
  camera.aspect = innerWidth / innerHeight;
  camera.updateProjectionMatrix();
}
addEventListener('resize', resize);
resize();
renderer.setAnimationLoop(() => {
  sun.position.copy(camera.position);
  controls.update();
  renderer.render(scene, camera);
});

// One body: its own colour, or per-face colours as vertex colours of split triangles.
function objectOf(mesh) {
  const geometry = new THREE.BufferGeometry();
  let material;
  if (mesh.faceRanges.length) {
    // Every triangle gets its own corners so that each face keeps its colour.
    const positions = new Float32Array(mesh.indices.length * 3);
    const colours = new Float32Array(mesh.indices.length * 3);
    for (const range of mesh.faceRanges)
      for (let i = range.firstIndex; i < range.firstIndex + range.indexCount; ++i) {
        positions.set(mesh.positions.subarray(3 * mesh.indices[i], 3 * mesh.indices[i] + 3), 3 * i);
        colours.set([range.r, range.g, range.b], 3 * i);
      }
    geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
    geometry.setAttribute('color', new THREE.BufferAttribute(colours, 3));
    material = new THREE.MeshStandardMaterial({ vertexColors: true, metalness: 0.1, roughness: 0.6 });
  } else {
    geometry.setAttribute('position', new THREE.BufferAttribute(mesh.positions, 3));
    geometry.setIndex(new THREE.BufferAttribute(mesh.indices, 1));
    const c = mesh.color ?? { r: 0.7, g: 0.7, b: 0.72 };
    material = new THREE.MeshStandardMaterial({ color: new THREE.Color().setRGB(c.r, c.g, c.b, THREE.SRGBColorSpace),
      metalness: 0.1, roughness: 0.6, transparent: mesh.alpha < 1, opacity: mesh.alpha });
  }
  geometry.computeVertexNormals();
  const object = new THREE.Mesh(geometry, material);
  object.userData.source = mesh;
  return object;
}

function frame() {
  const box = new THREE.Box3().setFromObject(model);
  if (box.isEmpty()) return;
  const centre = box.getCenter(new THREE.Vector3());
  const size = box.getSize(new THREE.Vector3()).length();
  controls.target.copy(centre);
  camera.position.copy(centre).add(new THREE.Vector3(0.6, 0.5, 0.8).multiplyScalar(size));
  camera.near = size / 1000;
  camera.far = size * 100;
  camera.updateProjectionMatrix();
}

export const state = { meshes: 0, done: false, error: null, progress: [] };
window.viewerState = state;

async function open(bytes, name) {
  model.clear();
  Object.assign(state, { meshes: 0, done: false, error: null, progress: [] });
  smoothButton.disabled = true;
  metadataBox.textContent = '';
  const t0 = performance.now();
  status.textContent = `${name}: importing...`;
  // The engine says where the import is: reading, the transfer (most of a large file's
  // time, before any body can come), then the bodies meshed out of their total.
  const phases = { reading: 'reading the file', transfer: 'building the model', meshing: 'meshing' };
  const onProgress = (p) => {
    state.progress.push(p);
    progressBar.hidden = false;
    progressBar.value = p.phase === 'reading' ? 0 : p.fraction;
    const bodies = p.bodiesTotal ? ` ${p.bodiesDone} of ${p.bodiesTotal} bodies` : '';
    status.textContent = `${name}: ${phases[p.phase] ?? p.phase} ${Math.round(100 * p.fraction)}%${bodies}`;
  };
  try {
    for await (const item of engine.streamStep(bytes, {}, { onProgress })) {
      if (item.end) {
        status.textContent = `${name}: ${item.meshCount} bodies, ${item.tessMs.toFixed(0)} ms in the engine, ` +
          `${(performance.now() - t0).toFixed(0)} ms here`;
        break;
      }
      model.add(objectOf(item));
      state.meshes += 1;
      if (state.meshes === 1) frame();
    }
    frame();
    const head = new TextDecoder().decode(bytes.slice(0, 8192));
    const field = head.match(/FILE_NAME\s*\(\s*'([^']*)'\s*,\s*'([^']*)'/);
    metadataBox.textContent = field ? `file: ${field[1]}\ntimestamp: ${field[2]}` : '';
    smoothButton.disabled = false;
  } catch (error) {
    state.error = String(error.message ?? error);
    status.textContent = `${name}: ${state.error}`;
  }
  progressBar.hidden = true;
  state.done = true;
}

smoothButton.addEventListener('click', async () => {
  const objects = model.children.filter((o) => !o.userData.source.faceRanges.length);
  const t0 = performance.now();
  const { meshes } = await engine.smooth(objects.map((o) => o.userData.source), 30);
  meshes.forEach((m, i) => {
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(m.positions, 3));
    geometry.setAttribute('normal', new THREE.BufferAttribute(m.normals, 3));
    geometry.setIndex(new THREE.BufferAttribute(m.indices, 1));
    objects[i].geometry.dispose();
    objects[i].geometry = geometry;
  });
  status.textContent += `\nsmoothed ${meshes.length} bodies in ${(performance.now() - t0).toFixed(0)} ms`;
});

const drop = document.getElementById('drop');
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', async (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  const file = e.dataTransfer.files[0];
  if (file) open(new Uint8Array(await file.arrayBuffer()), file.name);
});
document.getElementById('pick').addEventListener('change', async (e) => {
  const file = e.target.files[0];
  if (file) open(new Uint8Array(await file.arrayBuffer()), file.name);
});

engine.ping().then((p) => { status.textContent = `Engine ${p.version} ready (OpenCASCADE ${p.occt}). Drop a STEP file.`; },
  (e) => { status.textContent = e.message; });

if (params.get('load')) {
  const url = params.get('load');
  fetch(url).then((r) => r.arrayBuffer()).then((b) => open(new Uint8Array(b), url.split('/').pop()));
}
