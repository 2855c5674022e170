// Soak: many mixed requests in sequence against one engine, its memory read every 1,000.
// Ping, log tail, small booleans, smoothing, repair, and a small STEP import every 50th
// request. Every request must succeed; the server's and the import worker's resident
// sizes must stay flat after the warm-up (within 10% of the figures at request 2,000).
//
// Usage: node soak.mjs <engine> <small STEP file> [requests]
import { readFileSync } from 'node:fs';
import { startEngine, post, get } from './lib.mjs';

const [enginePath, stepFile, countArg = '10000'] = process.argv.slice(2);
const count = Number(countArg);
const step = readFileSync(stepFile);

const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
const f32 = (v) => { const b = Buffer.alloc(4); b.writeFloatLE(v); return b; };
function cube(x, y, z, s = 1) {
  const p = [];
  for (let k = 0; k < 8; ++k) p.push(x + (k & 1 ? s : 0), y + (k & 2 ? s : 0), z + (k & 4 ? s : 0));
  const i = [0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5];
  return { p, i };
}
const record = (m) => Buffer.concat([u32(m.p.length / 3), u32(m.i.length / 3), ...m.p.map(f32), ...m.i.map(u32)]);
const soup = (m) => Buffer.concat([u32(m.i.length), ...m.i.flatMap((v) => [0, 1, 2].map((c) => f32(m.p[3 * v + c])))]);
const csg = Buffer.concat([u32(0), u32(3), u32(0), record(cube(0, 0, 0)), record(cube(0.5, 0.5, 0.5)), record(cube(1, 1, 0))]);
const smooth = Buffer.concat([f32(30), u32(2), record(cube(0, 0, 0)), record(cube(3, 0, 0, 2))]);
const repair = Buffer.concat([u32(2), soup(cube(0, 0, 0)), soup(cube(1, 0, 0))]);

function rssKb(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/VmRSS:\s+(\d+)/)[1]);
}
function workerPid(pid) {
  const children = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/);
  return Number(children[0]);
}

const { child, port } = await startEngine(enginePath);
let failures = 0;
const samples = [];
const t0 = performance.now();
for (let n = 1; n <= count; ++n) {
  let ok;
  if (n % 50 === 0) ok = (await post(port, '/step', step)).status === 200;
  else {
    switch (n % 5) {
      case 0: ok = (await get(port, '/ping')).includes('"engine"'); break;
      case 1: ok = (await get(port, '/log?n=20')).length > 0; break;
      case 2: ok = (await post(port, '/csg', csg)).status === 200; break;
      case 3: ok = (await post(port, '/smooth', smooth)).status === 200; break;
      default: ok = (await post(port, '/repair', repair)).status === 200;
    }
  }
  if (!ok) ++failures;
  if (n % 1000 === 0) {
    const sample = { n, serverKb: rssKb(child.pid), workerKb: rssKb(workerPid(child.pid)),
      seconds: (performance.now() - t0) / 1000 };
    samples.push(sample);
    console.log(`${String(n).padStart(6)} requests  server ${(sample.serverKb / 1024).toFixed(1)} MB  ` +
      `worker ${(sample.workerKb / 1024).toFixed(1)} MB  ${sample.seconds.toFixed(0)} s  failures ${failures}`);
  }
}
child.kill('SIGKILL');
const base = samples.find((s) => s.n === 2000) ?? samples[0];
const drift = (key) => Math.max(...samples.filter((s) => s.n >= base.n).map((s) => s[key] / base[key])) - 1;
const serverDrift = drift('serverKb'), workerDrift = drift('workerKb');
console.log(`failures: ${failures}; growth after warm-up: server ${(100 * serverDrift).toFixed(1)}%, ` +
  `worker ${(100 * workerDrift).toFixed(1)}%`);
process.exit(failures === 0 && serverDrift <= 0.1 && workerDrift <= 0.1 ? 0 : 1);
