// Starts the built engine (ORLIMO_ENGINE) on a free loopback port for a test file.
import { spawn } from 'node:child_process';

export async function startEngine(args = []) {
  const engine = spawn(process.env.ORLIMO_ENGINE, ['0', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    engine.stderr.on('data', (d) => {
      text += d;
      const m = text.match(/Listening on http:\/\/127\.0\.0\.1:(\d+)/);
      if (m && text.includes('Ready.')) { engine.stderr.resume(); resolve(Number(m[1])); }
    });
    engine.on('exit', (code) => reject(new Error(`engine exited ${code}: ${text}`)));
  });
  return { engine, baseUrl: `http://127.0.0.1:${port}` };
}
