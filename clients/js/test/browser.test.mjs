// A real browser: the system's Chromium, headless, driven over the DevTools protocol on a
// pipe. A page served from another loopback origin than the engine's imports the module,
// streams a STEP file and runs a union; the viewer loads a STEP file (its part list, its
// progress, a file that fails and an import cancelled keep the model, and the console
// stays clean) and its picture is checked not to be empty (and saved as a screenshot).
// Skips, saying why, where Chromium cannot start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serve } from '../../../examples/viewer/serve.mjs';
import { startEngine } from './engine.mjs';

const chromiumPath = ['chromium', 'chromium-browser', 'google-chrome']
  .map((name) => spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).stdout.trim())
  .find((path) => path);

// A DevTools session over --remote-debugging-pipe: JSON messages ended by a NUL byte.
class Browser {
  static async launch() {
    const profile = mkdtempSync(join(tmpdir(), 'orlimo-chromium-'));
    const child = spawn(chromiumPath, ['--headless=new', '--remote-debugging-pipe', '--no-sandbox', '--no-first-run',
      '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--window-size=800,600', `--user-data-dir=${profile}`,
      'about:blank'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
    const browser = new Browser(child, profile);
    const { targetInfos } = await browser.send('Target.getTargets');
    const page = targetInfos.find((t) => t.type === 'page');
    const { sessionId } = await browser.send('Target.attachToTarget', { targetId: page.targetId, flatten: true });
    browser.session = sessionId;
    await browser.send('Runtime.enable', {}, sessionId);
    await browser.send('Log.enable', {}, sessionId);
    return browser;
  }
  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.next = 1;
    this.pending = new Map();
    this.events = []; // what the page reported without being asked (console, log entries)
    let buffer = '';
    child.stdio[4].on('data', (data) => {
      buffer += data.toString();
      for (let end = buffer.indexOf('\0'); end >= 0; end = buffer.indexOf('\0')) {
        const message = JSON.parse(buffer.slice(0, end));
        buffer = buffer.slice(end + 1);
        if (message.method) {
          this.events.push(message);
          continue;
        }
        const waiting = this.pending.get(message.id);
        if (!waiting) continue;
        this.pending.delete(message.id);
        if (message.error) waiting.reject(new Error(message.error.message));
        else waiting.resolve(message.result);
      }
    });
    this.exited = new Promise((resolve) => child.on('exit', resolve));
  }
  send(method, params = {}, sessionId = undefined) {
    const id = this.next++;
    const reply = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    this.child.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${method}: no answer in 30 s`)), 30000);
      timer.unref();
    });
    return Promise.race([reply, this.exited.then(() => { throw new Error('Chromium exited'); }), late])
      .finally(() => clearTimeout(timer));
  }
  async evaluate(expression) {
    const { result, exceptionDetails } = await this.send('Runtime.evaluate',
      { expression, returnByValue: true, awaitPromise: true }, this.session);
    if (exceptionDetails) throw new Error(exceptionDetails.text);
    return result.value;
  }
  // Navigates, then waits (bounded) until `ready` evaluates to something truthy.
  async open(url, ready, seconds = 60) {
    const { errorText } = await this.send('Page.navigate', { url }, this.session);
    if (errorText) throw new Error(`${url}: ${errorText}`);
    for (const until = Date.now() + seconds * 1000; Date.now() < until;) {
      const value = await this.evaluate(ready).catch(() => undefined);
      if (value) return value;
      await new Promise((r) => setTimeout(r, 100));
    }
    const shown = await this.evaluate('location.href + " " + document.readyState + " " + (document.body && document.body.innerText)').catch((e) => String(e));
    throw new Error(`${url}: not ready after ${seconds} s; the page shows: ${shown}`);
  }
  // Asks the browser to quit, so that its helper processes end with it; kills it when it
  // does not. A profile folder that cannot be removed yet is left to the system's tmp.
  async close() {
    const wait = (ms) => Promise.race([this.exited, new Promise((r) => setTimeout(r, ms).unref())]);
    await Promise.race([this.send('Browser.close').catch(() => {}), wait(5000)]);
    await wait(5000);
    this.child.kill('SIGKILL');
    await wait(2000);
    try {
      rmSync(this.profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    } catch { /* still written to by a helper that outlived the browser */ }
  }
}

let engine, baseUrl, site, browser, skipReason = null;

// Bounded: a browser that stops answering fails the test instead of holding the suite.
const limits = { timeout: 240000 };

before(async () => {
  if (!chromiumPath) { skipReason = 'no chromium on this machine (scripts/install-deps.sh installs it)'; return; }
  try {
    browser = await Browser.launch();
  } catch (error) {
    skipReason = `chromium could not start: ${error.message}`;
    return;
  }
  ({ engine, baseUrl } = await startEngine());
  site = await serve(0, process.env.ORLIMO_STEP_FIXTURES);
}, limits);
after(async () => {
  engine?.kill('SIGKILL');
  site?.closeAllConnections?.();
  site?.close();
  await browser?.close();
}, limits);

const pageOrigin = () => `http://127.0.0.1:${site.address().port}`;

test('a page from another origin streams a STEP file and runs a union', limits, async (t) => {
  if (skipReason) { t.skip(skipReason); return; }
  const url = `${pageOrigin()}/clients/js/test/browser-page.html?engine=${encodeURIComponent(baseUrl)}` +
    `&step=${encodeURIComponent('/files/assembly.step')}`;
  const result = await browser.open(url, 'window.__result');
  assert.equal(result.error, undefined);
  assert.notEqual(result.origin, baseUrl);
  assert.deepEqual([...result.names].sort(), ['Block', 'Block', 'Scheibe \u00d840', 'Welle']);
  assert.equal(result.end.meshCount, 4);
  assert.equal(result.manifold, true);
  assert.ok(Math.abs(result.volume - 1.875) < 1e-5);

  // From the same page: an engine that does not list its origin, and one that is not
  // there, are told apart.
  const { engine: strict, baseUrl: strictUrl } = await startEngine(['--allow-origin', 'http://localhost:1']);
  try {
    const codes = await browser.evaluate(`(async () => {
      const { OrlimoClient } = await import('/clients/js/orlimo-client.mjs');
      const code = (url) => new OrlimoClient({ baseUrl: url }).ping().then(() => 'answered', (e) => e.code);
      return [await code('${strictUrl}'), await code('http://127.0.0.1:9')];
    })()`);
    assert.deepEqual(codes, ['refused', 'unreachable']);
  } finally {
    strict.kill('SIGKILL');
  }
});

test('the viewer shows a STEP file', limits, async (t) => {
  if (skipReason) { t.skip(skipReason); return; }
  if (!existsSync(join(process.cwd(), 'examples/viewer/node_modules/three')) &&
      !existsSync(new URL('../../../examples/viewer/node_modules/three', import.meta.url))) {
    t.skip('three.js is not installed in examples/viewer (scripts/install-deps.sh runs npm ci there)');
    return;
  }
  const corpus = process.env.ORLIMO_STEP_CORPUS;
  const model = corpus && existsSync(join(corpus, '13_5_hinge_l_assy.stp')) ? null : '/files/assembly.step';
  let server = site;
  if (!model) server = await serve(0, corpus); // a real CAD file when the corpus is there
  const load = model ?? '/files/13_5_hinge_l_assy.stp';
  const url = `http://127.0.0.1:${server.address().port}/examples/viewer/?engine=${encodeURIComponent(baseUrl)}` +
    `&load=${encodeURIComponent(load)}`;
  const before = browser.events.length; // what the earlier page reported is not the viewer's
  const state = await browser.open(url, 'window.viewerState && window.viewerState.done && window.viewerState');
  assert.equal(state.error, null);
  assert.ok(state.meshes > 0);
  // The progress bar was fed: the meshing phase counted every body; the part list holds them.
  assert.deepEqual(state.progress.at(-1), { phase: 'meshing', fraction: 1, bodiesDone: state.meshes, bodiesTotal: state.meshes });
  assert.equal(await browser.evaluate("document.querySelectorAll('#parts li').length"), state.meshes);
  // A file that is no STEP file fails, says so, and leaves the model as it was.
  const failed = await browser.evaluate("window.viewerOpen('/examples/viewer/index.html').then(() => window.viewerState)");
  assert.match(failed.error, /STEP parsing failed/);
  assert.equal(await browser.evaluate("document.querySelectorAll('#parts li').length"), state.meshes);
  // Cancel during a longer import (a real file, when the corpus is there): the model before
  // it stays.
  if (!model) {
    const cancelled = await browser.evaluate(`(async () => {
      const s = window.viewerState, wait = () => new Promise((r) => setTimeout(r, 5));
      window.viewerOpen('/files/bug31670_russian.stp');
      while (s.done || s.progress.length === 0) await wait();
      document.getElementById('cancel').click();
      while (!s.done) await wait();
      return s.error;
    })()`);
    assert.equal(cancelled, 'cancelled');
    assert.equal(await browser.evaluate("document.querySelectorAll('#parts li').length"), state.meshes);
  }
  // Nothing went wrong on the way: no exception, no error in the console or the network log
  // (a favicon 404, a stream ended by cancelling it).
  const complaints = browser.events.slice(before).filter((e) => e.method === 'Runtime.exceptionThrown' ||
    (e.method === 'Log.entryAdded' && e.params.entry.level === 'error') ||
    (e.method === 'Runtime.consoleAPICalled' && e.params.type === 'error'));
  assert.deepEqual(complaints.map((e) => JSON.stringify(e.params).slice(0, 200)), []);
  await new Promise((r) => setTimeout(r, 500)); // a few frames after the last body
  // Pixels that differ from the background: a model, not an empty scene.
  const drawn = await browser.evaluate(`(() => {
    const gl = document.querySelector('canvas');
    const c = document.createElement('canvas');
    c.width = gl.width; c.height = gl.height;
    const g = c.getContext('2d');
    g.drawImage(gl, 0, 0);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < px.length; i += 4)
      if (Math.abs(px[i] - 0x20) + Math.abs(px[i + 1] - 0x24) + Math.abs(px[i + 2] - 0x2a) > 30) ++n;
    return n / (px.length / 4);
  })()`);
  assert.ok(drawn > 0.01, `only ${(100 * drawn).toFixed(2)}% of the picture shows the model`);
  const { data } = await browser.send('Page.captureScreenshot', { format: 'png' }, browser.session);
  writeFileSync(join(process.env.ORLIMO_SCREENSHOT_DIR ?? tmpdir(), 'viewer.png'), Buffer.from(data, 'base64'));
  if (server !== site) {
    server.closeAllConnections?.();
    server.close();
  }
});
