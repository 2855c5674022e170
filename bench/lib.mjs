// Shared helpers of the bench drivers: run the engine on a free loopback port, talk
// HTTP to it, time things, print tables.
import { spawn, spawnSync } from 'node:child_process';
import http from 'node:http';

export function startEngine(enginePath) {
  return new Promise((resolve, reject) => {
    const child = spawn(enginePath, ['0'], { stdio: ['ignore', 'ignore', 'pipe'] });
    let text = '';
    child.stderr.on('data', (d) => {
      text += d.toString();
      const m = text.match(/Listening on http:\/\/127\.0\.0\.1:(\d+)/);
      if (m && text.includes('Ready.')) {
        child.stderr.removeAllListeners('data');
        child.stderr.resume(); // keep draining the console
        resolve({ child, port: Number(m[1]) });
      }
    });
    child.on('exit', (code) => reject(new Error(`engine exited ${code}: ${text}`)));
  });
}

// POST; resolves with { status, body: Buffer, firstChunkMs, totalMs }.
export function post(port, path, body) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    let firstChunkMs = null;
    const req = http.request({ host: '127.0.0.1', port, path, method: 'POST',
      headers: { 'Content-Length': body.length } }, (res) => {
      const parts = [];
      res.on('data', (d) => { if (firstChunkMs === null) firstChunkMs = performance.now() - t0; parts.push(d); });
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts), firstChunkMs,
        totalMs: performance.now() - t0 }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

export function get(port, path) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve(Buffer.concat(parts).toString()));
    }).on('error', reject);
  });
}

// Runs a program that prints one JSON line; returns the parsed line.
export function runJson(program, args) {
  const r = spawnSync(program, args, { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (r.status !== 0) throw new Error(`${program} ${args.join(' ')} failed: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

export const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
export const fmt = (x, digits = 0) => (x === null || x === undefined || Number.isNaN(x) ? '-' : x.toFixed(digits));

export function table(headers, rows) {
  const widths = headers.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  const line = (cells) => cells.map((c, i) => String(c).padStart(widths[i])).join('  ');
  console.log(line(headers));
  for (const r of rows) console.log(line(r));
}
