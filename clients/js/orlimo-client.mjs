// The engine's protocol on the browser's side (and Node's): one ES module, no build step.
//
//   import { OrlimoClient } from './orlimo-client.mjs';
//   const engine = new OrlimoClient();                 // http://127.0.0.1:8765
//   for await (const item of engine.streamStep(bytes)) ...
//
// Every call takes an AbortSignal ({ signal }); aborting a STEP import makes the engine
// stop it at once. Engine errors become OrlimoError (message and HTTP status); a network
// failure says that the engine is not running and where it was looked for.

const decoder = new TextDecoder('utf-8');

export class OrlimoError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'OrlimoError';
    this.status = status;
  }
}

const OPS = { union: 0, subtract: 1, intersect: 2 };

function opCode(op) {
  if (typeof op === 'number') return op;
  if (!(op in OPS)) throw new TypeError(`unknown boolean operation "${op}" (union, subtract or intersect)`);
  return OPS[op];
}

// Little-endian writer into a growing buffer.
class Writer {
  constructor(size = 1024) {
    this.bytes = new Uint8Array(size);
    this.view = new DataView(this.bytes.buffer);
    this.length = 0;
  }
  reserve(n) {
    if (this.length + n <= this.bytes.length) return;
    const grown = new Uint8Array(Math.max(this.bytes.length * 2, this.length + n));
    grown.set(this.bytes.subarray(0, this.length));
    this.bytes = grown;
    this.view = new DataView(grown.buffer);
  }
  u32(v) { this.reserve(4); this.view.setUint32(this.length, v, true); this.length += 4; }
  f32(v) { this.reserve(4); this.view.setFloat32(this.length, v, true); this.length += 4; }
  f32s(values) { this.reserve(4 * values.length); for (const v of values) this.f32(v); }
  u32s(values) { this.reserve(4 * values.length); for (const v of values) this.u32(v); }
  ascii(text) { this.reserve(text.length); for (const c of text) this.bytes[this.length++] = c.charCodeAt(0); }
  // A mesh record: vertCount, triCount, positions, indices.
  mesh(mesh) {
    const positions = mesh.positions, indices = mesh.indices;
    if (positions.length % 3 || indices.length % 3) throw new TypeError('positions and indices come in threes');
    this.u32(positions.length / 3);
    this.u32(indices.length / 3);
    this.f32s(positions);
    this.u32s(indices);
  }
  done() { return this.bytes.subarray(0, this.length); }
}

// Arrays out of a reply, copied: stream records leave them unaligned.
function floats(bytes, offset, count) {
  return new Float32Array(bytes.slice(offset, offset + 4 * count).buffer);
}
function uints(bytes, offset, count) {
  return new Uint32Array(bytes.slice(offset, offset + 4 * count).buffer);
}
function u32At(bytes, offset) {
  return new DataView(bytes.buffer, bytes.byteOffset).getUint32(offset, true);
}

function colourOf(color) {
  if (!color) return { color: null, alpha: 1 };
  return { color: { r: color.r, g: color.g, b: color.b }, alpha: color.a ?? 1 };
}
function faceRangesOf(faces) {
  return (faces ?? []).map(([r, g, b, firstIndex, indexCount, a = 1]) => ({ r, g, b, a, firstIndex, indexCount }));
}

// Query text of the STEP endpoints' live tuning.
function tuningQuery(tuning = {}) {
  const keys = ['deviation', 'budget', 'deflection', 'k'];
  const parts = keys.filter((k) => tuning[k] !== undefined).map((k) => `${k}=${encodeURIComponent(tuning[k])}`);
  return parts.length ? `?${parts.join('&')}` : '';
}

export class OrlimoClient {
  constructor({ baseUrl = 'http://127.0.0.1:8765', fetch = globalThis.fetch.bind(globalThis) } = {}) {
    this.baseUrl = baseUrl.replace(/\/+$/, '');
    this.fetch = fetch;
  }

  async #request(path, { method = 'GET', body, signal } = {}) {
    let response;
    try {
      response = await this.fetch(this.baseUrl + path, { method, body, signal });
    } catch (error) {
      if (error?.name === 'AbortError') throw error;
      throw new OrlimoError(`orlimo-engine is not running on ${this.baseUrl} (${error?.message ?? error})`, 0);
    }
    if (!response.ok) {
      const text = await response.text();
      let message = text;
      try { message = JSON.parse(text).error ?? text; } catch { /* a plain-text answer */ }
      throw new OrlimoError(message || `HTTP ${response.status}`, response.status);
    }
    return response;
  }

  async #bytes(path, options) {
    const response = await this.#request(path, options);
    return new Uint8Array(await response.arrayBuffer());
  }

  // GET /ping: identity, memory, cores, runaway meshers, deviation.
  async ping({ signal } = {}) {
    return (await this.#request('/ping', { signal })).json();
  }

  // GET /log: the last n lines of the engine's log (0: all of them).
  async log(n = 2000, { signal } = {}) {
    return (await this.#request(`/log?n=${n}`, { signal })).text();
  }

  // POST /step: the whole import as one TMSH1 document.
  async importStep(bytes, tuning = {}, { signal } = {}) {
    const doc = await this.#bytes(`/step${tuningQuery(tuning)}`, { method: 'POST', body: bytes, signal });
    if (doc.length < 16 || decoder.decode(doc.subarray(0, 4)) !== 'TMSH' || u32At(doc, 4) !== 1)
      throw new OrlimoError('not a TMSH1 document', 200);
    const jsonLength = u32At(doc, 8);
    const json = JSON.parse(decoder.decode(doc.subarray(16, 16 + jsonLength)));
    const binary = 16 + jsonLength;
    const meshes = json.meshes.map((m) => ({
      name: m.name,
      ...colourOf(m.color),
      positions: floats(doc, binary + m.posOffset, m.posCount),
      indices: uints(doc, binary + m.idxOffset, m.idxCount),
      faceRanges: faceRangesOf(m.faces),
    }));
    const faceCount = meshes.reduce((n, m) => n + m.faceRanges.length, 0);
    return { meshes, metadata: json.metadata ?? null, faceCount, tessMs: json.tessMs };
  }

  // POST /stepstream: each mesh as its record arrives, then { end: true, meshCount, tessMs }.
  // An error record is thrown as an OrlimoError.
  async *streamStep(bytes, tuning = {}, { signal } = {}) {
    const response = await this.#request(`/stepstream${tuningQuery(tuning)}`, { method: 'POST', body: bytes, signal });
    const reader = response.body.getReader();
    // Received bytes not yet consumed: buffer[start, end). Grows by doubling, so a large
    // record read in many small pieces costs linear time.
    let buffer = new Uint8Array(1 << 16);
    let start = 0, end = 0;
    const append = (chunk) => {
      if (end + chunk.length > buffer.length) {
        const live = end - start;
        const next = live + chunk.length > buffer.length ? new Uint8Array(2 * (live + chunk.length)) : buffer;
        if (next !== buffer) next.set(buffer.subarray(start, end));
        else buffer.copyWithin(0, start, end);
        buffer = next;
        start = 0;
        end = live;
      }
      buffer.set(chunk, end);
      end += chunk.length;
    };
    try {
      for (;;) {
        // Whole records first: a read may hold several, or a piece of one.
        while (end - start >= 4) {
          const view = buffer.subarray(start, end);
          const jsonLength = u32At(view, 0);
          if (view.length < 4 + jsonLength) break;
          const record = JSON.parse(decoder.decode(view.subarray(4, 4 + jsonLength)));
          if (record.end) {
            if (record.error !== undefined) throw new OrlimoError(record.error, 200);
            yield { end: true, meshCount: record.meshCount, tessMs: record.tessMs };
            return;
          }
          const size = 4 + jsonLength + 4 * record.posCount + 4 * record.idxCount;
          if (view.length < size) break;
          const positionsAt = 4 + jsonLength;
          const mesh = {
            name: record.name,
            ...colourOf(record.color),
            positions: floats(view, positionsAt, record.posCount),
            indices: uints(view, positionsAt + 4 * record.posCount, record.idxCount),
            faceRanges: faceRangesOf(record.faces),
          };
          start += size;
          yield mesh;
        }
        const { value, done } = await reader.read();
        if (done) throw new OrlimoError('the stream ended without its end record', 200);
        append(value);
      }
    } finally {
      reader.cancel().catch(() => {});
    }
  }

  // Reply of /csg and /csgtree: u32 L, JSON, vertices, triangles.
  static #solid(reply) {
    const jsonLength = u32At(reply, 0);
    const json = JSON.parse(decoder.decode(reply.subarray(4, 4 + jsonLength)));
    const at = 4 + jsonLength;
    return {
      ...json,
      positions: floats(reply, at, 3 * json.vertCount),
      indices: uints(reply, at + 12 * json.vertCount, 3 * json.triCount),
    };
  }

  // POST /csg: meshes combined with one operation ('union', 'subtract', 'intersect' or 0-2).
  // solidsCount: for subtract, how many leading meshes form the solid side (default 1).
  async csg(op, meshes, { solidsCount, legacy = false, signal } = {}) {
    const code = opCode(op);
    const w = new Writer();
    w.u32(code);
    w.u32(meshes.length);
    w.u32(solidsCount ?? (code === 1 ? 1 : 0));
    for (const mesh of meshes) w.mesh(mesh);
    const reply = await this.#bytes(`/csg${legacy ? '?legacy=1' : ''}`, { method: 'POST', body: w.done(), signal });
    return OrlimoClient.#solid(reply);
  }

  // POST /csgtree: a tree of plain objects. A leaf is a mesh ({ positions, indices }); an
  // inner node is { op, children, solidsCount? }.
  async csgTree(tree, { signal } = {}) {
    const w = new Writer();
    w.ascii('CTRE');
    w.u32(1);
    const node = (n) => {
      if (n.children === undefined) {
        w.u32(0);
        w.mesh(n);
        return;
      }
      const code = opCode(n.op);
      w.u32(1);
      w.u32(code);
      w.u32(n.solidsCount ?? (code === 1 ? 1 : 0));
      w.u32(n.children.length);
      n.children.forEach(node);
    };
    node(tree);
    const reply = await this.#bytes('/csgtree', { method: 'POST', body: w.done(), signal });
    return OrlimoClient.#solid(reply);
  }

  // POST /smooth: indexed meshes with per-vertex normals, sharp beyond creaseDeg.
  async smooth(meshes, creaseDeg = 30, { signal } = {}) {
    const w = new Writer();
    w.f32(creaseDeg);
    w.u32(meshes.length);
    for (const mesh of meshes) w.mesh(mesh);
    const reply = await this.#bytes('/smooth', { method: 'POST', body: w.done(), signal });
    const jsonLength = u32At(reply, 0);
    const json = JSON.parse(decoder.decode(reply.subarray(4, 4 + jsonLength)));
    let at = 4 + jsonLength;
    const out = json.counts.map((count, i) => {
      const positions = floats(reply, at, 3 * count);
      const normals = floats(reply, at + 12 * count, 3 * count);
      const indices = uints(reply, at + 24 * count, json.idxCounts[i]);
      at += 24 * count + 4 * json.idxCounts[i];
      return { positions, normals, indices };
    });
    return { meshes: out, smoothMs: json.smoothMs };
  }

  // POST /repair: triangle soups (every three vertices a triangle) back as indexed meshes.
  async repair(soups, { signal } = {}) {
    const w = new Writer();
    w.u32(soups.length);
    for (const soup of soups) {
      const positions = soup.positions ?? soup;
      if (positions.length % 9) throw new TypeError('a soup holds whole triangles (9 numbers each)');
      w.u32(positions.length / 3);
      w.f32s(positions);
    }
    const reply = await this.#bytes('/repair', { method: 'POST', body: w.done(), signal });
    const jsonLength = u32At(reply, 0);
    const json = JSON.parse(decoder.decode(reply.subarray(4, 4 + jsonLength)));
    let at = 4 + jsonLength;
    const out = json.counts.map((count, i) => {
      const positions = floats(reply, at, 3 * count);
      const indices = uints(reply, at + 12 * count, json.idxCounts[i]);
      at += 12 * count + 4 * json.idxCounts[i];
      return { positions, indices };
    });
    return { meshes: out, repairedCount: json.repairedCount, repairMs: json.repairMs };
  }
}
