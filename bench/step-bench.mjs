// STEP import benchmark: the engine's POST /step round trip and first /stepstream record,
// against the toolkit floor (bench/step_floor) and the browser-side peer (occt-import-js).
//
// Usage: node step-bench.mjs <engine> <step_floor> <corpus dir> [repeats] [file filter]
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startEngine, post, get, runJson, median, fmt, table } from './lib.mjs';

const [enginePath, floorPath, corpus, repeatsArg = '3', filter = ''] = process.argv.slice(2);
const repeats = Number(repeatsArg);
const here = fileURLToPath(new URL('.', import.meta.url));
// Files the toolkit cannot import (tessellated-only geometry, a crash) have no timing.
const skipped = new Set(['bug33638.stp', 'bug33665.step', 'nist_ftc_08_asme1_ap242-e1-tg.stp']);
const files = readdirSync(corpus).filter((f) => /\.(stp|step)$/i.test(f) && !skipped.has(f) && f.includes(filter)).sort();

const rows = [];
const ratios = { floor: [], peer: [] };
for (const file of files) {
  const body = readFileSync(join(corpus, file));
  const { child, port } = await startEngine(enginePath);
  const step = [], first = [], stream = [];
  let meshes = 0;
  for (let i = 0; i < repeats; ++i) {
    const r = await post(port, '/step', body);
    if (r.status !== 200) throw new Error(`${file}: /step answered ${r.status}`);
    step.push(r.totalMs);
    const j = JSON.parse(r.body.subarray(16, 16 + r.body.readUInt32LE(8)).toString());
    meshes = j.meshCount;
    const s = await post(port, '/stepstream', body);
    first.push(s.firstChunkMs); // the head leaves first; the first body chunk is the first record
    stream.push(s.totalMs);
  }
  const log = await get(port, '/log?n=0');
  const rss = [...log.matchAll(/\[MEMORY\] import process peak RSS=(\d+) MB/g)].map((m) => Number(m[1]));
  child.kill('SIGKILL');

  const floor = [];
  let floorRss = 0;
  for (let i = 0; i < repeats; ++i) {
    const f = runJson(floorPath, [join(corpus, file)]);
    floor.push(f.totalMs);
    floorRss = Math.max(floorRss, f.maxRssKb / 1024);
  }
  let peer = null;
  try { peer = runJson('node', [join(here, 'peer-occt.mjs'), join(corpus, file), String(repeats)]); } catch { peer = null; }

  const engineMs = median(step);
  const floorMs = median(floor);
  const peerMs = peer && peer.success ? peer.warmMs : null;
  ratios.floor.push(engineMs / floorMs);
  if (peerMs && meshes > 1) ratios.peer.push(engineMs / peerMs);
  rows.push([file.slice(0, 34), meshes, fmt(engineMs), fmt(floorMs), fmt(engineMs / floorMs, 2), fmt(peerMs),
    peerMs ? fmt(engineMs / peerMs, 2) : '-', fmt(median(first)), fmt(median(first) / median(stream), 2),
    fmt(Math.max(...rss)), fmt(floorRss), fmt(Math.max(...rss) / floorRss, 2), peer ? fmt(peer.maxRssKb / 1024) : '-']);
}

console.log(`STEP import, median of ${repeats} runs (ms); RSS in MB (engine: its import process)`);
table(['file', 'meshes', 'engine', 'floor', 'e/floor', 'peer', 'e/peer', 'first rec', 'first/all', 'eRSS', 'fRSS',
  'e/fRSS', 'pRSS'], rows);
console.log(`engine/floor: median ${fmt(median(ratios.floor), 2)}, worst ${fmt(Math.max(...ratios.floor), 2)}`);
if (ratios.peer.length)
  console.log(`engine/peer (multi-body files): median ${fmt(median(ratios.peer), 2)}, worst ${fmt(Math.max(...ratios.peer), 2)}`);
