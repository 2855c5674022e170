// Two engine builds on the same STEP files, interleaved import for import (A, B, A, B ...)
// after one warm-up import each: the /step round trip (min and median ms of each, and B's
// median over A's) and each import's peak RSS (median MB, from the "[MEMORY]" log line).
// For a change that must make imports faster without making them larger.
//
// Usage: node engine-ab.mjs <engine A> <engine B> file.step...   (REPS=5 imports each)
import { readFileSync } from 'node:fs';
import { startEngine, post, get, median, fmt, table } from './lib.mjs';

const [engineA, engineB, ...files] = process.argv.slice(2);
const repeats = Number(process.env.REPS ?? 5);

async function peakRss(engine) {
  const log = await get(engine.port, '/log?n=0');
  const peaks = [...log.matchAll(/\[MEMORY\] import process peak RSS=(\d+) MB/g)];
  return peaks.length ? Number(peaks[peaks.length - 1][1]) : NaN;
}

const a = await startEngine(engineA);
const b = await startEngine(engineB);
const rows = [];
for (const file of files) {
  const body = readFileSync(file);
  await post(a.port, '/step', body);
  await post(b.port, '/step', body);
  const times = { a: [], b: [] }, rss = { a: [], b: [] };
  for (let i = 0; i < repeats; ++i) {
    for (const [side, engine] of [['a', a], ['b', b]]) {
      times[side].push((await post(engine.port, '/step', body)).totalMs);
      rss[side].push(await peakRss(engine));
    }
  }
  rows.push([file.split('/').pop().slice(0, 34), `${fmt(Math.min(...times.a))}/${fmt(median(times.a))}`,
    `${fmt(Math.min(...times.b))}/${fmt(median(times.b))}`, fmt(median(times.b) / median(times.a), 2),
    fmt(median(rss.a)), fmt(median(rss.b))]);
}
a.child.kill();
b.child.kill();
table(['file', 'A ms', 'B ms', 'B/A', 'A RSS', 'B RSS'], rows);
