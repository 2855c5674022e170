// The client module against a real engine on a free loopback port.
// ORLIMO_ENGINE: the engine executable; ORLIMO_STEP_FIXTURES: the folder of the STEP
// fixtures the build writes (tests/support/make_step_fixtures.cpp).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { OrlimoClient, OrlimoError } from '../orlimo-client.mjs';
import { startEngine } from './engine.mjs';

const fixtures = process.env.ORLIMO_STEP_FIXTURES;
let engine, client, baseUrl;

before(async () => {
  ({ engine, baseUrl } = await startEngine());
  client = new OrlimoClient({ baseUrl });
});
after(() => engine.kill('SIGKILL'));

const cube = (x = 0, y = 0, z = 0, s = 1) => {
  const positions = [];
  for (let k = 0; k < 8; ++k) positions.push(x + (k & 1 ? s : 0), y + (k & 2 ? s : 0), z + (k & 4 ? s : 0));
  const indices = [0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5];
  return { positions: new Float32Array(positions), indices: new Uint32Array(indices) };
};
const soupOf = (m) => new Float32Array([...m.indices].flatMap((v) => [...m.positions.subarray(3 * v, 3 * v + 3)]));
const step = (name) => readFileSync(join(fixtures, name));

test('ping and log', async () => {
  const ping = await client.ping();
  assert.equal(ping.engine, 'tervane-orlimo-engine');
  assert.equal(ping.protocol, 'TMSH1');
  assert.match(await client.log(5), /\[OK\] Ready\./);
});

test('importStep decodes names, colours, alpha, face ranges and metadata', async () => {
  const result = await client.importStep(step('assembly.step'));
  assert.equal(result.meshes.length, 4);
  const blocks = result.meshes.filter((m) => m.name === 'Block');
  assert.deepEqual(blocks.map((m) => m.color), [{ r: 1, g: 0, b: 0 }, { r: 0, g: 0, b: 1 }]);
  const glass = result.meshes.find((m) => m.name === 'Scheibe \u00d840');
  assert.equal(glass.alpha, 0.4);
  const shaft = result.meshes.find((m) => m.name === 'Welle');
  assert.deepEqual(shaft.faceRanges[0], { r: 0, g: 1, b: 0, a: 1, firstIndex: 0, indexCount: shaft.faceRanges[0].indexCount });
  assert.equal(shaft.faceRanges.reduce((n, f) => n + f.indexCount, 0), shaft.indices.length);
  for (const m of result.meshes) {
    assert.ok(m.positions instanceof Float32Array && m.indices instanceof Uint32Array);
    assert.ok(Math.max(...m.indices) < m.positions.length / 3);
  }
  assert.equal(result.metadata.originatingSystem, 'Open CASCADE 7.6');
  assert.equal(result.faceCount, shaft.faceRanges.length);
  assert.ok(result.tessMs > 0);
});

// Bodies in pieces of a few bytes: records straddle every read.
function trickling(fetchImpl) {
  return async (url, options) => {
    const response = await fetchImpl(url, options);
    const source = response.body.getReader();
    let size = 1;
    const body = new ReadableStream({
      async pull(controller) {
        const { value, done } = await source.read();
        if (done) { controller.close(); return; }
        for (let at = 0; at < value.length; at += size, size = 1 + (size % 7)) controller.enqueue(value.slice(at, at + size));
      },
    });
    return new Response(body, { status: response.status, headers: response.headers });
  };
}

test('streamStep yields the same meshes, read in tiny pieces, then the end figures', async () => {
  const whole = await client.importStep(step('assembly.step'));
  const slow = new OrlimoClient({ baseUrl, fetch: trickling(globalThis.fetch) });
  const items = [];
  for await (const item of slow.streamStep(step('assembly.step'))) items.push(item);
  const end = items.pop();
  assert.deepEqual({ end: end.end, meshCount: end.meshCount }, { end: true, meshCount: 4 });
  const key = (m) => `${m.name}:${m.positions.length}:${m.indices.length}:${m.positions[0]}`;
  assert.deepEqual(items.map(key).sort(), whole.meshes.map(key).sort());
  assert.ok(items.every((m) => m.alpha === 1));

  // With onProgress the same meshes arrive, and where the import was comes between them.
  const progress = [];
  const withProgress = [];
  for await (const item of slow.streamStep(step('assembly.step'), {}, { onProgress: (p) => progress.push(p) }))
    withProgress.push(item);
  assert.deepEqual(withProgress.slice(0, -1).map(key).sort(), whole.meshes.map(key).sort());
  assert.deepEqual(progress.at(-1), { phase: 'meshing', fraction: 1, bodiesDone: 4, bodiesTotal: 4 });
  assert.deepEqual([...new Set(progress.map((p) => p.phase))], ['reading', 'transfer', 'meshing']);
});

test('errors: engine messages with their status, stream error records, an engine that is not running', async () => {
  await assert.rejects(client.importStep(new TextEncoder().encode('not a STEP file')),
    (e) => e instanceof OrlimoError && e.status === 500 && e.message === 'STEP parsing failed (native reader)');
  await assert.rejects(async () => { for await (const _ of client.streamStep(new Uint8Array(0))); },
    (e) => e instanceof OrlimoError && e.message === 'STEP parsing failed (native reader)');
  await assert.rejects(client.csg('union', [cube()]), (e) => e.status === 500 && /at least 2 operands/.test(e.message));
  await assert.rejects(client.csg('join', [cube(), cube()]), TypeError);
  const nowhere = new OrlimoClient({ baseUrl: 'http://127.0.0.1:9' });
  await assert.rejects(nowhere.ping(), (e) => e.status === 0 && e.code === 'unreachable' &&
    /not running on http:\/\/127\.0\.0\.1:9/.test(e.message));
});

test('aborts reject with the reason they were given', async () => {
  const cancel = new AbortController();
  const reason = new Error('user pressed Cancel');
  cancel.abort(reason);
  await assert.rejects(client.ping({ signal: cancel.signal }), (e) => e === reason);
  const timeout = AbortSignal.timeout(1);
  await new Promise((resolve) => setTimeout(resolve, 20));
  await assert.rejects(client.csg('union', [cube(), cube()], { signal: timeout }), (e) => e.name === 'TimeoutError');
});

// Replies cut short anywhere, from an engine that is not this one: every cut is an
// OrlimoError of code 'malformed', never short arrays or an exception from a decoder.
test('truncated replies are malformed replies', async () => {
  const cutAt = (bytes, n) => async () => new Response(bytes.slice(0, n), { status: 200 });
  const capture = async (call) => {
    let body;
    const recording = new OrlimoClient({ baseUrl, fetch: async (...args) => {
      const response = await fetch(...args);
      body = new Uint8Array(await response.arrayBuffer());
      return new Response(body.slice(), { status: response.status });
    } });
    await call(recording);
    return body;
  };
  const calls = {
    importStep: (c) => c.importStep(step('assembly.step')),
    streamStep: async (c) => { for await (const _ of c.streamStep(step('assembly.step'))); },
    csg: (c) => c.csg('union', [cube(), cube(0.5, 0.5, 0.5)]),
    smooth: (c) => c.smooth([cube()], { creaseDeg: 30 }),
    repair: (c) => c.repair([soupOf(cube())]),
  };
  for (const [name, call] of Object.entries(calls)) {
    const whole = await capture(call);
    const cuts = new Set([0, 3, 4, 9, 17, 40, 200, 1000, whole.length >> 1, whole.length - 1]);
    for (const n of cuts) {
      if (n >= whole.length) continue;
      const cut = new OrlimoClient({ baseUrl, fetch: cutAt(whole, n) });
      await assert.rejects(call(cut), (e) => e instanceof OrlimoError && e.code === 'malformed', `${name} cut at ${n}`);
    }
  }
});

test('csg, csgTree, smooth and repair', async () => {
  const union = await client.csg('union', [cube(), cube(0.5, 0.5, 0.5)]);
  assert.equal(union.manifold, true);
  assert.ok(Math.abs(union.volume - 1.875) < 1e-5);
  assert.equal(union.positions.length, 3 * union.vertCount);
  assert.equal(union.indices.length, 3 * union.triCount);

  const cut = await client.csg('subtract', [cube(0, 0, 0, 2), cube(1, 1, 1, 2)], { legacy: true });
  assert.ok(Math.abs(cut.volume - 7) < 1e-5);

  const tree = await client.csgTree({ op: 'subtract', children: [cube(0, 0, 0, 2), { op: 'union', children: [cube(1, 1, 1), cube(-1, -1, -1, 1.5)] }] });
  assert.ok(Math.abs(tree.volume - (8 - 1 - 0.125)) < 1e-5);
  assert.equal(tree.leafCount, 3);

  const smooth = await client.smooth([cube(), cube(3, 0, 0, 2)], 30);
  assert.deepEqual((await client.smooth([cube()], { creaseDeg: 30 })).meshes[0].positions, smooth.meshes[0].positions);
  assert.equal(smooth.meshes.length, 2);
  assert.equal(smooth.meshes[0].positions.length, smooth.meshes[0].normals.length);
  assert.equal(smooth.meshes[0].positions.length, 3 * 24); // sharp cube edges: 4 corners per face

  const repaired = await client.repair([soupOf(cube()), { positions: soupOf(cube(5, 0, 0)) }]);
  assert.equal(repaired.repairedCount, 2);
  assert.equal(repaired.meshes[0].positions.length, 3 * 8);
});

test('a union of coloured operands is recoloured from where its triangles came from', async () => {
  const red = cube(), blue = cube(0.5, 0.5, 0.5);
  const colours = [[1, 0, 0], [0, 0, 1]];
  for (const result of [await client.csg('union', [red, blue], { ids: true }),
    await client.csgTree({ op: 'union', children: [red, blue] }, { ids: true })]) {
    assert.equal(result.idCount, result.triCount);
    assert.ok(result.ids.operand instanceof Uint32Array && result.ids.triangle instanceof Uint32Array);
    assert.equal(result.ids.operand.length, result.triCount);
    // One colour per result triangle, from its operand; each triangle lies in the plane of
    // the operand triangle it names (the cubes' faces are axis planes).
    const painted = Array.from(result.ids.operand, (o) => colours[o]);
    assert.deepEqual(new Set(painted), new Set(colours));
    for (let t = 0; t < result.triCount; ++t) {
      const source = [red, blue][result.ids.operand[t]];
      const corner = (mesh, tri, k) => mesh.positions.slice(3 * mesh.indices[3 * tri + k], 3 * mesh.indices[3 * tri + k] + 3);
      const s = [0, 1, 2].map((k) => corner(source, result.ids.triangle[t], k));
      const axis = [0, 1, 2].find((i) => s[0][i] === s[1][i] && s[1][i] === s[2][i]);
      for (let k = 0; k < 3; ++k) assert.equal(corner(result, t, k)[axis], s[0][axis], `triangle ${t}`);
    }
  }
  const plain = await client.csg('union', [red, blue]);
  assert.equal(plain.ids, undefined);
});

test('an aborted stream frees the engine at once', async () => {
  // Imports run one at a time, and nothing but the stream says whether this one has begun:
  // its head, which the engine sends as the import starts, says so.
  let headArrived;
  const started = new Promise((resolve) => { headArrived = resolve; });
  const watching = new OrlimoClient({
    baseUrl,
    fetch: async (...args) => { const response = await fetch(...args); headArrived(); return response; },
  });
  const leftBefore = (await client.log(0)).split('[POST /stepstream] client left after').length;
  const controller = new AbortController();
  // A fine deflection without a budget: the import runs for seconds unless stopped.
  const stream = watching.streamStep(step('assembly.step'), { deflection: 0.000001, budget: 0 }, { signal: controller.signal });
  const consumed = (async () => { for await (const _ of stream); })();
  await started;
  controller.abort();
  await assert.rejects(consumed, (e) => e.name === 'AbortError');
  // The engine stops the import and says so (the log is answered at once, even while an
  // import runs, so it is asked until the line is there).
  let left = leftBefore;
  for (let tries = 0; tries < 200 && left === leftBefore; ++tries) {
    left = (await client.log(0)).split('[POST /stepstream] client left after').length;
    if (left === leftBefore) await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.equal(left, leftBefore + 1);
  assert.equal((await client.ping()).engine, 'tervane-orlimo-engine');
});
