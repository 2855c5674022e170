// Mesh-service benchmark: the engine's /csg, /csgtree and /smooth (and its welding and
// smoothing in process) against Manifold's own WebAssembly build (manifold-3d) and
// three.js (BufferGeometryUtils.mergeVertices, toCreasedNormals), on the same inputs.
//
// Usage: node mesh-bench.mjs <engine> <weld_smooth_timing> [repeats]
//   CASES=<text> runs only the boolean cases whose label contains it.
import { writeFileSync, mkdtempSync } from 'node:fs';
import { availableParallelism, cpus, tmpdir } from 'node:os';
import { join } from 'node:path';
import Module from 'manifold-3d';
import * as THREE from 'three';
import { mergeVertices, toCreasedNormals } from 'three/examples/jsm/utils/BufferGeometryUtils.js';
import { startEngine, post, runJson, median, fmt, table } from './lib.mjs';

const [enginePath, timingPath, repeatsArg = '3'] = process.argv.slice(2);
const repeats = Number(repeatsArg);
// Both sides run on the cores this process may use (the engine inherits them): pin the
// whole run with taskset, as bench/README.md does.
console.log(`cores: ${availableParallelism()} (of ${cpus().length})`);

// UV sphere: 2n(n-1) triangles, outward.
function sphere(n, r = 1, c = [0, 0, 0]) {
  const pos = [c[0], c[1], c[2] + r];
  for (let i = 1; i < n; ++i) {
    const t = (Math.PI * i) / n;
    for (let j = 0; j < n; ++j) {
      const p = (2 * Math.PI * j) / n;
      pos.push(c[0] + r * Math.sin(t) * Math.cos(p), c[1] + r * Math.sin(t) * Math.sin(p), c[2] + r * Math.cos(t));
    }
  }
  pos.push(c[0], c[1], c[2] - r);
  const idx = [];
  const ring = (i, j) => 1 + (i - 1) * n + (j % n);
  const south = 1 + (n - 1) * n;
  for (let j = 0; j < n; ++j) idx.push(0, ring(1, j), ring(1, j + 1));
  for (let i = 1; i < n - 1; ++i)
    for (let j = 0; j < n; ++j) idx.push(ring(i, j), ring(i + 1, j), ring(i + 1, j + 1), ring(i, j), ring(i + 1, j + 1), ring(i, j + 1));
  for (let j = 0; j < n; ++j) idx.push(ring(n - 1, j), south, ring(n - 1, j + 1));
  return { pos: new Float32Array(pos), idx: new Uint32Array(idx) };
}

function cube(x, y, z, s = 1) {
  const pos = [];
  for (let k = 0; k < 8; ++k) pos.push(x + (k & 1 ? s : 0), y + (k & 2 ? s : 0), z + (k & 4 ? s : 0));
  const idx = [0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5];
  return { pos: new Float32Array(pos), idx: new Uint32Array(idx) };
}

let seed = 12345;
const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const scattered = (count, box) => Array.from({ length: count }, () => sphere(12, 1, [random() * box, random() * box, random() * box]));

function record(m) {
  const head = Buffer.alloc(8);
  head.writeUInt32LE(m.pos.length / 3, 0);
  head.writeUInt32LE(m.idx.length / 3, 4);
  return Buffer.concat([head, Buffer.from(m.pos.buffer, m.pos.byteOffset, m.pos.byteLength),
    Buffer.from(m.idx.buffer, m.idx.byteOffset, m.idx.byteLength)]);
}
function csgBody(op, meshes, solids = 0) {
  const head = Buffer.alloc(12);
  head.writeUInt32LE(op, 0);
  head.writeUInt32LE(meshes.length, 4);
  head.writeUInt32LE(solids, 8);
  return Buffer.concat([head, ...meshes.map(record)]);
}
function csgTreeBody(op, meshes) {
  const head = Buffer.alloc(24);
  head.write('CTRE', 0);
  head.writeUInt32LE(1, 4);
  head.writeUInt32LE(1, 8);
  head.writeUInt32LE(op, 12);
  head.writeUInt32LE(0, 16);
  head.writeUInt32LE(meshes.length, 20);
  const kind = Buffer.alloc(4);
  return Buffer.concat([head, ...meshes.flatMap((m) => [kind, record(m)])]);
}
function replyJson(body) {
  const l = body.readUInt32LE(0);
  return JSON.parse(body.subarray(4, 4 + l).toString());
}

const wasm = await Module();
wasm.setup();
const { Manifold, Mesh } = wasm;
const toManifold = (m) => new Manifold(new Mesh({ numProp: 3, vertProperties: m.pos, triVerts: m.idx }));
function manifoldRun(op, meshes, solids = 1) {
  const t0 = performance.now();
  const ms = meshes.map(toManifold);
  let r;
  if (op === 0) r = Manifold.union(ms);
  else if (op === 1) r = Manifold.difference(solids === 1 ? ms[0] : Manifold.union(ms.slice(0, solids)), Manifold.union(ms.slice(solids)));
  else r = Manifold.intersection(ms);
  const out = r.getMesh();
  const ms_ = performance.now() - t0;
  const volume = r.volume();
  for (const m of ms) m.delete();
  r.delete();
  return { ms: ms_, volume, tris: out.triVerts.length / 3 };
}

// A plate with 4 x 4 holes of 32 segments: flat faces cut many times.
function plateWithHoles() {
  const plate = cube(0, 0, 0, 1);
  plate.pos = plate.pos.map((v, i) => (i % 3 === 2 ? v : v * 10));
  const holes = [];
  for (let i = 0; i < 4; ++i)
    for (let j = 0; j < 4; ++j) {
      const n = 32, pos = [], idx = [];
      for (let ring = 0; ring < 2; ++ring)
        for (let k = 0; k < n; ++k) {
          const a = (2 * Math.PI * k) / n;
          pos.push(1.25 + 2.5 * i + 0.8 * Math.cos(a), 1.25 + 2.5 * j + 0.8 * Math.sin(a), ring ? 2 : -1);
        }
      pos.push(1.25 + 2.5 * i, 1.25 + 2.5 * j, -1, 1.25 + 2.5 * i, 1.25 + 2.5 * j, 2);
      for (let k = 0; k < n; ++k) {
        const l = (k + 1) % n;
        idx.push(k, l, n + l, k, n + l, n + k, 2 * n, l, k, 2 * n + 1, n + k, n + l);
      }
      holes.push({ pos: new Float32Array(pos), idx: new Uint32Array(idx) });
    }
  return [plate, ...holes];
}

// A right prism over a regular n-gon from z0 to z1, its caps fanned from their centres
// (as three.js builds a cylinder): a shaft, a collar.
function prism(n, z0, z1, r = 1) {
  const pos = [], idx = [];
  for (const z of [z0, z1])
    for (let k = 0; k < n; ++k) pos.push(r * Math.cos((2 * Math.PI * k) / n), r * Math.sin((2 * Math.PI * k) / n), z);
  pos.push(0, 0, z0, 0, 0, z1);
  for (let k = 0; k < n; ++k) {
    const l = (k + 1) % n;
    idx.push(k, l, n + l, k, n + l, n + k, 2 * n, l, k, 2 * n + 1, n + k, n + l);
  }
  return { pos: new Float32Array(pos), idx: new Uint32Array(idx) };
}

const { child, port } = await startEngine(enginePath);
const cases = [];
const s20 = [sphere(100), sphere(100, 1, [0.5, 0.3, 0.2])];
const s200 = [sphere(317), sphere(317, 1, [0.5, 0.3, 0.2])];
for (const [label, pair] of [['2 spheres 20k', s20], ['2 spheres 200k', s200]])
  for (const [opName, op] of [['union', 0], ['subtract', 1], ['intersect', 2]])
    cases.push({ label: `${label} ${opName}`, op, meshes: pair, solids: 1, target: 1.2 });
cases.push({ label: 'batch union 100 spheres', op: 0, meshes: scattered(100, 6), target: 2.0 });
cases.push({ label: 'batch union 1000 spheres', op: 0, meshes: scattered(1000, 14), target: 2.0 });
const grid = [];
for (let i = 0; i < 10; ++i) for (let j = 0; j < 10; ++j) for (let k = 0; k < 10; ++k) grid.push(cube(0.7 * i, 0.7 * j, 0.7 * k));
cases.push({ label: 'batch union 10x10x10 cubes', op: 0, meshes: grid, target: 4.0 });
const apart = [];
for (let i = 0; i < 20; ++i) for (let j = 0; j < 20; ++j) for (let k = 0; k < 20; ++k) apart.push(cube(2 * i, 2 * j, 2 * k));
cases.push({ label: 'batch union 8000 disjoint cubes', op: 0, meshes: apart, target: 2.0 });
cases.push({ label: 'plate minus 16 holes', op: 1, meshes: plateWithHoles(), solids: 1, target: 2.0 });
// Coincident faces: two prisms stacked cap to cap, and a prism united with its copy.
for (const n of [32, 64, 96, 128, 256, 512, 1024]) {
  cases.push({ label: `${n}-gon prisms stacked`, op: 0, meshes: [prism(n, 0, 1), prism(n, 1, 2)], target: 2.0 });
  cases.push({ label: `${n}-gon prism and its copy`, op: 0, meshes: [prism(n, 0, 1), prism(n, 0, 1)], target: 2.0 });
}

// Each side is warmed by one untimed run, then the two alternate run for run, so that
// neither is measured cold nor in a quieter stretch of the machine than the other.
// One row: the engine's endpoint against manifold-3d on the same meshes.
async function compare(label, path, body, peerRun, target) {
  const engineRun = async () => {
    const r = await post(port, path, body);
    if (r.status !== 200) return { ms: r.totalMs, failed: `${r.status} ${JSON.parse(r.body).error ?? ''}` };
    return { ms: r.totalMs, reply: replyJson(r.body) };
  };
  const first = await engineRun();
  if (first.failed) {
    // Past the time limit: one failure is the answer; it is not run again.
    const peerResult = peerRun();
    return [label, `FAILED after ${fmt(first.ms)}`, '-', fmt(peerResult.ms), fmt(peerResult.ms), '-', `<= ${target}`,
      '-', '-', fmt(peerResult.volume, 4), '-', peerResult.tris];
  }
  let reply = first.reply;
  let peerResult = peerRun();
  const engine = [], peer = [];
  for (let i = 0; i < repeats; ++i) {
    const e = await engineRun();
    engine.push(e.ms);
    reply = e.reply;
    peerResult = peerRun();
    peer.push(peerResult.ms);
  }
  const e = median(engine), p = median(peer);
  return [label, fmt(Math.min(...engine)), fmt(e), fmt(Math.min(...peer)), fmt(p), fmt(e / p, 2), `<= ${target}`,
    reply.manifold ? 'yes' : 'NO', fmt(reply.volume, 4), fmt(peerResult.volume, 4), reply.triCount, peerResult.tris];
}

const rows = [];
for (const c of cases.filter((c) => c.label.includes(process.env.CASES ?? '')))
  rows.push(await compare(c.label, '/csg', csgBody(c.op, c.meshes, c.solids ?? 0),
    () => manifoldRun(c.op, c.meshes, c.solids ?? 1), c.target));
if (!process.env.CASES) {
  const spheres = scattered(1000, 14);
  rows.push(await compare('csgtree union 1000 spheres', '/csgtree', csgTreeBody(0, spheres),
    () => manifoldRun(0, spheres), 2.0));

  // 999,999 empty leaves under one union: no peer, the engine's own time.
  const leaves = 999999;
  const head = Buffer.alloc(24);
  head.write('CTRE', 0);
  head.writeUInt32LE(1, 4);
  head.writeUInt32LE(1, 8);
  head.writeUInt32LE(0, 12);
  head.writeUInt32LE(0, 16);
  head.writeUInt32LE(leaves, 20);
  const emptyBody = Buffer.concat([head, Buffer.alloc(12 * leaves)]); // kind 0, no vertices, no triangles
  const times = [];
  for (let i = 0; i <= repeats; ++i) times.push((await post(port, '/csgtree', emptyBody)).totalMs);
  times.shift(); // warm-up
  rows.push([`csgtree ${leaves} empty leaves`, fmt(Math.min(...times)), fmt(median(times)), '-', '-', '-', '< 2000 ms',
    '-', '-', '-', '-', '-']);
}
console.log(`Booleans, ${repeats} interleaved runs each after one warm-up (ms). engine = HTTP round trip; ` +
  'ratio = median / median');
table(['case', 'engine min', 'median', 'manifold-3d min', 'median', 'ratio', 'target', 'manifold', 'volume',
  'peer volume', 'triangles', 'peer triangles'], rows);

// Welding and smoothing a 1M-triangle soup.
const big = sphere(708);
const soup = new Float32Array(big.idx.length * 3);
big.idx.forEach((v, i) => soup.set(big.pos.subarray(3 * v, 3 * v + 3), 3 * i));
const trivial = new Uint32Array(big.idx.length).map((_, i) => i);
const dir = mkdtempSync(join(tmpdir(), 'orlimo-bench-'));
const meshFile = join(dir, 'soup.bin');
const head = Buffer.alloc(8);
head.writeUInt32LE(soup.length / 3, 0);
head.writeUInt32LE(trivial.length / 3, 4);
writeFileSync(meshFile, Buffer.concat([head, Buffer.from(soup.buffer), Buffer.from(trivial.buffer)]));
const inProcess = runJson(timingPath, [meshFile, '30', String(repeats)]);

const smoothBody = Buffer.concat([Buffer.from(new Float32Array([30]).buffer), Buffer.from(new Uint32Array([1]).buffer),
  record({ pos: soup, idx: trivial })]);
const smoothHttp = median(await Promise.all([0].map(async () => {
  const t = [];
  for (let i = 0; i < repeats; ++i) t.push((await post(port, '/smooth', smoothBody)).totalMs);
  return median(t);
})));
child.kill('SIGKILL');

const geometry = () => { const g = new THREE.BufferGeometry(); g.setAttribute('position', new THREE.BufferAttribute(soup.slice(), 3)); return g; };
const merge = [], crease = [];
for (let i = 0; i < repeats; ++i) {
  let g = geometry();
  let t0 = performance.now();
  mergeVertices(g);
  merge.push(performance.now() - t0);
  g = geometry();
  t0 = performance.now();
  toCreasedNormals(g, Math.PI / 6);
  crease.push(performance.now() - t0);
}
console.log(`\nWelding and smoothing, ${trivial.length / 3} triangles as a soup, best/median of ${repeats} (ms)`);
table(['operation', 'engine', 'three.js', 'speed-up', 'target'], [
  ['weld (in process)', fmt(inProcess.weldMs, 1), fmt(median(merge)), fmt(median(merge) / inProcess.weldMs, 1), '>= 10'],
  ['smooth 30deg (in process)', fmt(inProcess.smoothMs, 1), fmt(median(crease)), fmt(median(crease) / inProcess.smoothMs, 1), '>= 10'],
  ['smooth 30deg (POST /smooth)', fmt(smoothHttp), fmt(median(crease)), fmt(median(crease) / smoothHttp, 1), '>= 10'],
]);
