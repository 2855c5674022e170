// A long history of mixed mesh requests against one engine, as a front end sends them:
// booleans on scenes of touching and overlapping boxes (half of them under one rotation,
// rounded to float32), CSG trees of such scenes, repairs of their soups and smoothing.
// Memory damaged by one request would surface in a later one in the same worker, so the
// requests run in one engine, one after another; every reply must be a 200.
//
// Usage: node mesh-history.mjs <engine> [requests] [seed]
// Exits 1 on any failed request (its kind and the engine's error are printed); the body of
// each failed request is written to history-<seed>-<request>.bin beside, and SAVE=<request>
// writes that one whatever its reply (to replay a request that damaged memory silently).
import { writeFileSync } from 'node:fs';
import { startEngine, post } from './lib.mjs';

const [enginePath, countArg = '10000', seedArg = '1'] = process.argv.slice(2);
const count = Number(countArg);

// xorshift32: the same history for the same seed.
let state = Number(seedArg) >>> 0 || 1;
const next = () => { state ^= state << 13; state >>>= 0; state ^= state >>> 17; state ^= state << 5; state >>>= 0; return state / 4294967296; };
const int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));

const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
const f32s = (xs) => { const b = Buffer.alloc(4 * xs.length); xs.forEach((x, k) => b.writeFloatLE(x, 4 * k)); return b; };
const u32s = (xs) => { const b = Buffer.alloc(4 * xs.length); xs.forEach((x, k) => b.writeUInt32LE(x, 4 * k)); return b; };

function placement(rotated) {
  if (!rotated) return (p) => p;
  const g = () => { const u = next() || 1e-12, v = next(); return Math.sqrt(-2 * Math.log(u)) * Math.cos(2 * Math.PI * v); };
  let [w, x, y, z] = [g(), g(), g(), g()];
  const l = Math.hypot(w, x, y, z); w /= l; x /= l; y /= l; z /= l;
  const r = [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
    [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
    [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]];
  const t = [next() * 20 - 10, next() * 20 - 10, next() * 20 - 10];
  return ([a, b, c]) => r.map((row, k) => row[0] * a + row[1] * b + row[2] * c + t[k]);
}

const FACES = [0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5];
// One operand: one to three boxes on a half-unit grid, joined into one indexed mesh.
function operand(place) {
  const p = [], i = [];
  for (let b = int(1, 3); b > 0; --b) {
    const lo = [0, 1, 2].map(() => int(0, 7)), hi = lo.map((l) => Math.min(8, l + int(1, 4)));
    const base = p.length / 3;
    for (let k = 0; k < 8; ++k)
      p.push(...place([0, 1, 2].map((a) => ((k >> a) & 1 ? hi[a] : lo[a]) * 0.5)));
    i.push(...FACES.map((v) => base + v));
  }
  return { p, i };
}
const record = (m) => Buffer.concat([u32(m.p.length / 3), u32(m.i.length / 3), f32s(m.p), u32s(m.i)]);
const soup = (m) => Buffer.concat([u32(m.i.length), f32s(m.i.flatMap((v) => [m.p[3 * v], m.p[3 * v + 1], m.p[3 * v + 2]]))]);

function csgRequest() {
  const place = placement(next() < 0.5);
  const n = int(2, 4), op = int(0, 2);
  const solids = op === 1 ? int(1, n - 1) : 0;
  const ops = Array.from({ length: n }, () => operand(place));
  return ['/csg', Buffer.concat([u32(op), u32(n), u32(solids), ...ops.map(record)])];
}
function treeNode(place, depth) {
  if (depth === 0 || next() < 0.3) return Buffer.concat([u32(0), record(operand(place))]);
  const op = int(0, 2), children = int(1, 3);
  const solids = op === 1 && children >= 2 ? int(1, children - 1) : 0;
  const kids = Array.from({ length: children }, () => treeNode(place, depth - 1));
  return Buffer.concat([u32(1), u32(op), u32(solids), u32(children), ...kids]);
}
function treeRequest() {
  const place = placement(next() < 0.5);
  const op = int(0, 2);
  const kids = [treeNode(place, 2), treeNode(place, 2)];
  return ['/csgtree', Buffer.concat([Buffer.from('CTRE'), u32(1), u32(1), u32(op), u32(op === 1 ? 1 : 0), u32(2), ...kids])];
}
function repairRequest() {
  const place = placement(next() < 0.5);
  const n = int(1, 3);
  return ['/repair', Buffer.concat([u32(n), ...Array.from({ length: n }, () => soup(operand(place)))])];
}
function smoothRequest() {
  const place = placement(next() < 0.5);
  const n = int(1, 3);
  return ['/smooth', Buffer.concat([f32s([int(10, 90)]), u32(n), ...Array.from({ length: n }, () => record(operand(place)))])];
}

const { child, port } = await startEngine(enginePath);
const counts = {};
let failures = 0;
const t0 = performance.now();
for (let k = 0; k < count; ++k) {
  const draw = next();
  const [path, body] = draw < 0.55 ? csgRequest() : draw < 0.8 ? treeRequest() : draw < 0.92 ? repairRequest() : smoothRequest();
  const reply = await post(port, path, body);
  counts[path] = (counts[path] || 0) + 1;
  const save = () => writeFileSync(`history-${seedArg}-${k}.bin`, Buffer.concat([Buffer.from(`${path}\n`), body]));
  if (reply.status !== 200) {
    ++failures;
    console.log(`request ${k} ${path}: ${reply.status} ${reply.body.toString().slice(0, 200)}`);
    save();
  } else if (process.env.SAVE === String(k)) {
    save();
  }
  if ((k + 1) % 1000 === 0) console.log(`${k + 1} requests, ${failures} failed, ${((performance.now() - t0) / 1000).toFixed(0)} s`);
}
child.kill();
console.log(`${count} requests (${Object.entries(counts).map(([p, n]) => `${p} ${n}`).join(', ')}), ${failures} failed`);
process.exit(failures ? 1 : 0);
