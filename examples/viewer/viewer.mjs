// Streams a STEP file through the engine and shows each body as its record arrives, in
// the colours the engine decided, with the import's progress, a part list (names,
// colours, visibility, selection), names on hover, fit to view, cancel, and a button that
// smooths the normals through /smooth.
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

export const state = { meshes: 0, done: false, error: null, progress: [], parts: 0 };
window.viewerState = state;

const partsList = document.getElementById('parts');
const cancelButton = document.getElementById('cancel');
const tooltip = document.getElementById('tooltip');
let running = null; // the import under way: { controller }

// A part list row per body: its colour, its name, a box that shows or hides it; a click
// selects the body (it glows) and a second click clears the selection.
let selected = null;
function select(object) {
  if (selected) selected.material.emissive?.setHex(0x000000);
  selected = selected === object ? null : object;
  if (selected) selected.material.emissive?.setHex(0x444422);
  for (const row of partsList.children) row.classList.toggle('selected', row.object === selected);
}
function partRow(object) {
  const source = object.userData.source;
  const row = document.createElement('li');
  row.object = object;
  const shown = document.createElement('input');
  shown.type = 'checkbox';
  shown.checked = object.visible;
  shown.title = 'show or hide';
  shown.addEventListener('click', (e) => { e.stopPropagation(); object.visible = shown.checked; });
  const swatch = document.createElement('span');
  swatch.className = 'swatch';
  const c = source.color ?? (source.faceRanges[0] ?? { r: 0.7, g: 0.7, b: 0.72 });
  swatch.style.background = `rgb(${255 * c.r}, ${255 * c.g}, ${255 * c.b})`;
  row.append(shown, swatch, document.createTextNode(source.name || '(no name)'));
  row.addEventListener('click', () => select(object));
  return row;
}
function listParts() {
  partsList.replaceChildren(...model.children.map(partRow));
  state.parts = partsList.children.length;
}
function addPart(object) {
  partsList.append(partRow(object));
  state.parts = partsList.children.length;
}

// The body under the pointer names itself. A ray test reads every triangle it may hit, so
// moves are coalesced to one test a frame.
const raycaster = new THREE.Raycaster();
let hover = null; // the latest pointer event not yet tested
function nameUnderPointer() {
  const e = hover;
  hover = null;
  const pointer = new THREE.Vector2((e.clientX / innerWidth) * 2 - 1, -(e.clientY / innerHeight) * 2 + 1);
  raycaster.setFromCamera(pointer, camera);
  const hit = raycaster.intersectObjects(model.children.filter((o) => o.visible), false)[0];
  tooltip.hidden = !hit;
  if (!hit) return;
  tooltip.textContent = hit.object.userData.source.name || '(no name)';
  tooltip.style.left = `${e.clientX + 14}px`;
  tooltip.style.top = `${e.clientY + 10}px`;
}
renderer.domElement.addEventListener('pointermove', (e) => {
  if (!hover) requestAnimationFrame(nameUnderPointer);
  hover = e;
});
renderer.domElement.addEventListener('pointerleave', () => { tooltip.hidden = true; });

// What a failed call means for the person in front of the viewer.
function explain(error) {
  if (error?.code === 'unreachable')
    return `The engine is not running at ${engine.baseUrl}. Start it with \`make run\` in the project folder ` +
           '(or ./build/src/orlimo-engine), then drop the file again.';
  return String(error?.message ?? error);
}

// Opens a STEP file (a File or a Blob, sent as it is: a copied array of a large file would
// hold the page up). A new file stops the one under way; the scene changes once the new
// file's first body arrives, and goes back to the old model when the import fails or is
// cancelled before it ends.
async function open(file, name) {
  running?.controller.abort(new DOMException('another file was opened', 'AbortError'));
  const run = { controller: new AbortController() };
  running = run;
  const previous = [...model.children];
  const incoming = [];
  Object.assign(state, { meshes: 0, done: false, error: null, progress: [] });
  smoothButton.disabled = true;
  cancelButton.disabled = false;
  const t0 = performance.now();
  status.textContent = `${name}: importing...`;
  const phases = { reading: 'reading the file', transfer: 'building the model', meshing: 'meshing' };
  const onProgress = (p) => {
    if (running !== run) return;
    state.progress.push(p);
    progressBar.hidden = false;
    progressBar.value = p.fraction;
    const bodies = p.bodiesTotal ? ` ${p.bodiesDone} of ${p.bodiesTotal} bodies` : '';
    status.textContent = `${name}: ${phases[p.phase] ?? p.phase} ${Math.round(100 * p.fraction)}%${bodies}`;
  };
  const restore = () => {
    model.clear();
    model.add(...previous);
    listParts();
  };
  try {
    for await (const item of engine.streamStep(file, {}, { signal: run.controller.signal, onProgress })) {
      if (item.end) {
        status.textContent = `${name}: ${item.meshCount} bodies, ${item.tessMs.toFixed(0)} ms in the engine, ` +
          `${(performance.now() - t0).toFixed(0)} ms here`;
        break;
      }
      incoming.push(objectOf(item));
      state.meshes += 1;
      if (incoming.length === 1) {
        model.clear();
        select(null);
      }
      model.add(incoming.at(-1));
      if (incoming.length === 1) {
        frame();
        listParts();
      } else {
        addPart(incoming.at(-1));
      }
    }
    if (incoming.length === 0) restore();
    for (const object of previous) object.geometry.dispose();
    frame();
    const head = await file.slice(0, 8192).text();
    const field = head.match(/FILE_NAME\s*\(\s*'([^']*)'\s*,\s*'([^']*)'/);
    metadataBox.textContent = field ? `file: ${field[1]}\ntimestamp: ${field[2]}` : '';
    smoothButton.disabled = model.children.length === 0;
  } catch (error) {
    for (const object of incoming) object.geometry.dispose();
    if (running !== run) return; // replaced by the next file, which says what it does
    restore();
    const cancelled = error?.name === 'AbortError';
    state.error = cancelled ? 'cancelled' : explain(error);
    status.textContent = cancelled ? `${name}: cancelled; the model before it stays.`
                                   : `${name}: ${state.error}${previous.length ? ' (the model before it stays)' : ''}`;
    smoothButton.disabled = model.children.length === 0;
  } finally {
    if (running === run) {
      running = null;
      cancelButton.disabled = true;
      progressBar.hidden = true;
      state.done = true;
    }
  }
}

cancelButton.addEventListener('click', () => running?.controller.abort(new DOMException('cancelled', 'AbortError')));
document.getElementById('fit').addEventListener('click', frame);

smoothButton.addEventListener('click', async () => {
  const objects = model.children.filter((o) => !o.userData.source.faceRanges.length);
  const t0 = performance.now();
  smoothButton.disabled = true;
  try {
    const { meshes } = await engine.smooth(objects.map((o) => o.userData.source), { creaseDeg: 30 });
    meshes.forEach((m, i) => {
      const geometry = new THREE.BufferGeometry();
      geometry.setAttribute('position', new THREE.BufferAttribute(m.positions, 3));
      geometry.setAttribute('normal', new THREE.BufferAttribute(m.normals, 3));
      geometry.setIndex(new THREE.BufferAttribute(m.indices, 1));
      objects[i].geometry.dispose();
      objects[i].geometry = geometry;
    });
    status.textContent += `\nsmoothed ${meshes.length} bodies in ${(performance.now() - t0).toFixed(0)} ms`;
  } catch (error) {
    status.textContent += `\nsmoothing failed: ${explain(error)}`;
  }
  smoothButton.disabled = false;
});

// A file dropped anywhere on the page opens; the drop box only shows where.
const drop = document.getElementById('drop');
document.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
document.addEventListener('dragleave', (e) => { if (!e.relatedTarget) drop.classList.remove('over'); });
document.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  const file = e.dataTransfer.files[0];
  if (file) open(file, file.name);
});
document.getElementById('pick').addEventListener('change', (e) => {
  const file = e.target.files[0];
  if (file) open(file, file.name);
});

engine.ping().then((p) => { status.textContent = `Engine ${p.version} ready (OpenCASCADE ${p.occt}). Drop a STEP file.`; },
  (e) => { status.textContent = explain(e); });

// The browser test opens files by URL: window.viewerOpen(url) as a drop would.
window.viewerOpen = async (url) => open(await (await fetch(url)).blob(), url.split('/').pop());
if (params.get('load')) window.viewerOpen(params.get('load'));
