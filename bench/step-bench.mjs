// STEP import benchmark: the engine's POST /step round trip and first /stepstream record,
// against the toolkit floor (bench/step_floor) and the browser-side peer (occt-import-js).
//
// All three make the same triangles: the floor uses the engine's deflection rule, and the
// peer's one absolute deflection per file is searched until its triangle count is within
// 2% of the engine's (cached in bench/.peer-deflections.json). Each side is warmed on the
// file first, then the three run interleaved, run for run; min and median are reported.
//
// Usage: node step-bench.mjs <engine> <step_floor> <corpus dir> [repeats] [file filter]
// EXCLUDE=<text> leaves out the files whose name contains it (EXCLUDE=video for a short run).
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startEngine, post, get, runJson, median, fmt, table } from './lib.mjs';

const [enginePath, floorPath, corpus, repeatsArg = '3', filter = ''] = process.argv.slice(2);
const repeats = Number(repeatsArg);
const here = fileURLToPath(new URL('.', import.meta.url));
// Files the toolkit cannot import (tessellated-only geometry, a crash) have no timing.
const skipped = new Set(['bug33638.stp', 'bug33665.step', 'nist_ftc_08_asme1_ap242-e1-tg.stp']);
const excluded = process.env.EXCLUDE;
const files = readdirSync(corpus).filter((f) => /\.(stp|step)$/i.test(f) && !skipped.has(f) && f.includes(filter) &&
  !(excluded && f.includes(excluded))).sort();

// The peer, one warm process for the whole run.
const peerProcess = spawn('node', [join(here, 'peer-occt.mjs')], { stdio: ['pipe', 'pipe', 'inherit'] });
const peerLines = createInterface({ input: peerProcess.stdout })[Symbol.asyncIterator]();
async function peer(file, deflection) {
  peerProcess.stdin.write(JSON.stringify({ file, deflection }) + '\n');
  // The toolkit inside the peer prints its own diagnostics on the same output.
  for (;;) {
    const { value, done } = await peerLines.next();
    if (done) throw new Error('the peer ended');
    if (value.startsWith('{"success"')) return JSON.parse(value);
  }
}

// The peer's deflection for a file: a search in log space for the triangle count.
const cachePath = join(here, '.peer-deflections.json');
const cache = existsSync(cachePath) ? JSON.parse(readFileSync(cachePath, 'utf8')) : {};
async function peerDeflection(file, size, triangles) {
  const key = `${file.split("/").pop()}:${size}:${triangles}`;
  if (cache[key]) return cache[key];
  let best = { d: 0.05, err: Infinity };
  let lo = null, hi = null; // lo: too many triangles (too fine), hi: too few
  let d = 0.05;
  for (let step = 0; step < 14; ++step) {
    const r = await peer(file, d);
    if (!r.success) break;
    const err = r.triangles / triangles - 1;
    if (Math.abs(err) < Math.abs(best.err)) best = { d, err };
    if (Math.abs(err) <= 0.02) break;
    if (err > 0) lo = d; else hi = d;
    d = lo !== null && hi !== null ? Math.sqrt(lo * hi) : (err > 0 ? d * 4 : d / 4);
  }
  cache[key] = best;
  writeFileSync(cachePath, JSON.stringify(cache, null, 1));
  return best;
}

const triangleCount = (document) => {
  const j = JSON.parse(document.subarray(16, 16 + document.readUInt32LE(8)).toString());
  return { meshes: j.meshCount, triangles: j.meshes.reduce((n, m) => n + m.idxCount / 3, 0) };
};
const minOf = (xs) => Math.min(...xs);

const { child, port } = await startEngine(enginePath);
const rows = [];
const ratios = { floor: [], peer: [], floorPeer: [], first: [] };
for (const file of files) {
  const path = join(corpus, file);
  const body = readFileSync(path);
  // Warm-up runs, which also give the triangle counts.
  const warm = await post(port, '/step', body);
  if (warm.status !== 200) throw new Error(`${file}: /step answered ${warm.status}`);
  const { meshes, triangles } = triangleCount(warm.body);
  const floorWarm = runJson(floorPath, [path]);
  const target = await peerDeflection(path, body.length, triangles);
  const peerWarm = await peer(path, target.d);

  const step = [], first = [], floor = [], peerMs = [], floorRead = [], floorFirst = [];
  let floorRss = 0, peerRss = 0;
  for (let i = 0; i < repeats; ++i) {
    step.push((await post(port, '/step', body)).totalMs);
    const s = await post(port, '/stepstream', body);
    first.push(s.firstChunkMs); // the head leaves first; the first body chunk is the first record
    const f = runJson(floorPath, [path]);
    floor.push(f.totalMs);
    floorRead.push(f.readMs + f.transferMs);
    floorFirst.push(f.readMs + f.transferMs + f.firstBodyMs);
    floorRss = Math.max(floorRss, f.maxRssKb / 1024);
    if (peerWarm.success) {
      const p = await peer(path, target.d);
      peerMs.push(p.ms);
      peerRss = Math.max(peerRss, p.maxRssKb / 1024);
    }
  }
  const log = await get(port, '/log?n=0');
  const rss = [...log.matchAll(/\[MEMORY\] import process peak RSS=(\d+) MB/g)].map((m) => Number(m[1]));
  const engineRss = Math.max(...rss.slice(-2 * repeats));

  ratios.floor.push(median(step) / median(floor));
  if (peerMs.length && meshes > 1) {
    ratios.peer.push(median(step) / median(peerMs));
    ratios.floorPeer.push(median(floor) / median(peerMs));
  }
  ratios.first.push(median(first) / median(floorFirst));
  rows.push([file.slice(0, 30), meshes, triangles, fmt(floorWarm.triangles / triangles, 3),
    peerWarm.success ? fmt(peerWarm.triangles / triangles, 3) : '-',
    `${fmt(minOf(step))}/${fmt(median(step))}`, `${fmt(minOf(floor))}/${fmt(median(floor))}`,
    fmt(median(step) / median(floor), 2),
    peerMs.length ? `${fmt(minOf(peerMs))}/${fmt(median(peerMs))}` : '-',
    peerMs.length ? fmt(median(step) / median(peerMs), 2) : '-',
    fmt(median(first)), fmt(median(floorRead)), fmt(median(floorFirst)), fmt(engineRss), fmt(floorRss), fmt(engineRss / floorRss, 2)]);
}
child.kill('SIGKILL');
peerProcess.stdin.end();

console.log(`STEP import, ${repeats} interleaved runs after one warm-up each; times min/median ms; RSS in MB`);
console.log('(tri f/e, tri p/e: triangle counts of floor and peer over the engine\'s; first rec: first /stepstream');
console.log(' record; f read: the floor\'s read and transfer; f first: that plus its first body meshed;');
console.log(' eRSS: the engine import\'s own peak)');
table(['file', 'meshes', 'triangles', 'tri f/e', 'tri p/e', 'engine', 'floor', 'e/floor', 'peer', 'e/peer',
  'first rec', 'f read', 'f first', 'eRSS', 'fRSS', 'e/fRSS'], rows);
console.log(`engine/floor: median ${fmt(median(ratios.floor), 2)}, worst ${fmt(Math.max(...ratios.floor), 2)}`);
if (ratios.peer.length)
  console.log(`engine/peer (multi-body files): median ${fmt(median(ratios.peer), 2)}, worst ${fmt(Math.max(...ratios.peer), 2)}` +
    `; floor/peer: median ${fmt(median(ratios.floorPeer), 2)}`);
console.log(`first record / floor read+transfer+first body: median ${fmt(median(ratios.first), 2)}, worst ${fmt(Math.max(...ratios.first), 2)}`);
