// The engine's protocol on the browser's side (and Node's): one ES module, no build step.
//
//   import { OrlimoClient } from './orlimo-client.mjs';
//   const engine = new OrlimoClient();                 // http://127.0.0.1:8765
//   for await (const item of engine.streamStep(bytes)) ...
//
// Every call takes an AbortSignal ({ signal }); aborting a STEP import makes the engine
// stop it at once, and the call rejects with the signal's own reason (an AbortError, a
// TimeoutError from AbortSignal.timeout, or whatever was passed to abort()). Everything
// else becomes an OrlimoError whose `code` says what happened:
//   'unreachable'  nothing answers at the base URL (the engine is not running there)
//   'refused'      the engine answers, but the browser withheld its reply: the page's
//                  origin is not allowed (--allow-origin) or the local-network permission
//                  was denied
//   'http'         the engine answered with an error (`status` and its message)
//   'stream'       an import failed after its stream had begun (the stream's error record)
//   'malformed'    a reply that is cut short or does not have the layout it should

const decoder = new TextDecoder('utf-8', { fatal: false });

export class OrlimoError extends Error {
  constructor(message, status, code = status === 0 ? 'unreachable' : 'http') {
    super(message);
    this.name = 'OrlimoError';
    this.status = status;
    this.code = code;
  }
}

function malformed(what) {
  return new OrlimoError(`malformed reply from the engine: ${what}`, 200, 'malformed');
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

// Every read of a reply is checked against the bytes there are: a reply cut short is an
// OrlimoError, never short arrays or a RangeError from inside a decoder.
function need(bytes, offset, length, what) {
  if (!Number.isSafeInteger(offset) || !Number.isSafeInteger(length) || offset < 0 || length < 0 ||
      offset + length > bytes.length)
    throw malformed(`${what} runs past the end of the reply (${bytes.length} bytes)`);
}
function count(value, what) {
  if (!Number.isSafeInteger(value) || value < 0) throw malformed(`${what} is not a count`);
  return value;
}
// Arrays out of a reply, copied: stream records leave them unaligned.
function floats(bytes, offset, n, what = 'positions') {
  need(bytes, offset, 4 * count(n, what), what);
  return new Float32Array(bytes.slice(offset, offset + 4 * n).buffer);
}
function uints(bytes, offset, n, what = 'indices') {
  need(bytes, offset, 4 * count(n, what), what);
  return new Uint32Array(bytes.slice(offset, offset + 4 * n).buffer);
}
function u32At(bytes, offset, what = 'a length') {
  need(bytes, offset, 4, what);
  return new DataView(bytes.buffer, bytes.byteOffset).getUint32(offset, true);
}
function jsonAt(bytes, offset, length, what) {
  need(bytes, offset, length, what);
  try {
    return JSON.parse(decoder.decode(bytes.subarray(offset, offset + length)));
  } catch {
    throw malformed(`${what} is not JSON`);
  }
}

function colourOf(color) {
  if (!color) return { color: null, alpha: 1 };
  return { color: { r: color.r, g: color.g, b: color.b }, alpha: color.a ?? 1 };
}
function faceRangesOf(faces) {
  return (faces ?? []).map(([r, g, b, firstIndex, indexCount, a = 1]) => ({ r, g, b, a, firstIndex, indexCount }));
}

// The vertex and index counts of each mesh of a /smooth or /repair reply, checked.
function listed(json) {
  if (!Array.isArray(json.counts) || !Array.isArray(json.idxCounts) || json.counts.length !== json.idxCounts.length)
    throw malformed('the reply does not list its meshes\' counts');
  return json.counts.map((n, i) => [count(n, 'a vertex count'), count(json.idxCounts[i], 'an index count')]);
}

// Query text of the STEP endpoints' live tuning (and of a stream's progress records).
function tuningQuery(tuning = {}, progress = false) {
  const keys = ['deviation', 'budget', 'deflection', 'k'];
  const parts = keys.filter((k) => tuning[k] !== undefined).map((k) => `${k}=${encodeURIComponent(tuning[k])}`);
  if (progress) parts.push('progress=1');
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
      if (signal?.aborted) throw signal.reason ?? error;
      throw await this.#unreachable(error);
    }
    if (!response.ok) {
      const text = await response.text();
      let message = text;
      try { message = JSON.parse(text).error ?? text; } catch { /* a plain-text answer */ }
      throw new OrlimoError(message || `HTTP ${response.status}`, response.status, 'http');
    }
    return response;
  }

  // A fetch that failed: a browser says no more than "failed to fetch" for an engine that
  // is not there and for a reply it withheld. An opaque request (which no CORS rule
  // withholds) tells them apart; Node names the socket's error itself.
  async #unreachable(error) {
    const socketCode = error?.cause?.code;
    let answers = false;
    const inNode = typeof globalThis.process?.versions?.node === 'string';
    if (!socketCode && !inNode) {
      try {
        await this.fetch(`${this.baseUrl}/ping`, { mode: 'no-cors', signal: AbortSignal.timeout(2000) });
        answers = true;
      } catch { /* nothing there, or the local-network permission blocks even this */ }
    }
    if (answers)
      return new OrlimoError(`the browser refused the engine's reply at ${this.baseUrl}: start the engine with ` +
                             `--allow-origin ${globalThis.location?.origin ?? '<this page\'s origin>'}, or grant the ` +
                             `page access to the local network (${error?.message ?? error})`, 0, 'refused');
    return new OrlimoError(`orlimo-engine is not running on ${this.baseUrl}: start it with \`make run\` ` +
                           `(${socketCode ?? error?.message ?? error})`, 0, 'unreachable');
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
      throw malformed('not a TMSH1 document');
    const jsonLength = u32At(doc, 8);
    const json = jsonAt(doc, 16, jsonLength, 'the document\'s JSON');
    const binary = 16 + jsonLength;
    need(doc, binary, u32At(doc, 12), 'the binary section');
    if (!Array.isArray(json.meshes)) throw malformed('the document lists no meshes');
    const meshes = json.meshes.map((m) => ({
      end: false,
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
  // An error record is thrown as an OrlimoError. With onProgress, the engine also sends
  // where the import is ({ phase: 'reading' | 'transfer' | 'meshing', fraction,
  // bodiesDone?, bodiesTotal? }, a few a second) and onProgress is called with each.
  async *streamStep(bytes, tuning = {}, { signal, onProgress } = {}) {
    const path = `/stepstream${tuningQuery(tuning, typeof onProgress === 'function')}`;
    const response = await this.#request(path, { method: 'POST', body: bytes, signal });
    const reader = response.body.getReader();
    let drained = false;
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
          const record = jsonAt(view, 4, jsonLength, 'a stream record');
          if (record.progress) {
            start += 4 + jsonLength;
            const { phase, fraction, bodiesDone, bodiesTotal } = record;
            onProgress?.({ phase, fraction, ...(bodiesTotal !== undefined && { bodiesDone, bodiesTotal }) });
            continue;
          }
          if (record.end) {
            // Read on to the stream's own end, so that the request ends as it should
            // rather than as a cancelled one (which DevTools shows as aborted).
            for (let next = await reader.read(); !next.done; next = await reader.read()) { /* the last chunk */ }
            drained = true;
            if (record.error !== undefined) throw new OrlimoError(record.error, 200, 'stream');
            yield { end: true, meshCount: record.meshCount, tessMs: record.tessMs };
            return;
          }
          const size = 4 + jsonLength + 4 * count(record.posCount, 'posCount') + 4 * count(record.idxCount, 'idxCount');
          if (view.length < size) break;
          const positionsAt = 4 + jsonLength;
          const mesh = {
            end: false,
            name: record.name,
            ...colourOf(record.color),
            positions: floats(view, positionsAt, record.posCount),
            indices: uints(view, positionsAt + 4 * record.posCount, record.idxCount),
            faceRanges: faceRangesOf(record.faces),
          };
          start += size;
          yield mesh;
        }
        let next;
        try {
          next = await reader.read();
        } catch (error) {
          if (signal?.aborted) throw signal.reason ?? error;
          throw new OrlimoError(`the engine's stream broke off (${error?.message ?? error})`, 200, 'malformed');
        }
        if (next.done) throw malformed('the stream ended without its end record');
        append(next.value);
      }
    } finally {
      if (!drained) reader.cancel().catch(() => {});
    }
  }

  // Reply of /csg and /csgtree: u32 L, JSON, vertices, triangles.
  // Why a result is empty or not a valid solid, when the engine says: its "warning", and
  // the refused operands ("operands", "leaves") with their reasons, are kept as sent.
  static #solid(reply) {
    const jsonLength = u32At(reply, 0);
    const json = jsonAt(reply, 4, jsonLength, 'the reply\'s JSON');
    const at = 4 + jsonLength;
    const vertCount = count(json.vertCount, 'vertCount'), triCount = count(json.triCount, 'triCount');
    const result = {
      ...json,
      reason: json.warning ?? null,
      positions: floats(reply, at, 3 * vertCount),
      indices: uints(reply, at + 12 * vertCount, 3 * triCount),
    };
    if (json.idCount !== undefined) {
      // Asked with { ids: true }: per result triangle, u32 operand (leaf) and u32 triangle.
      const n = count(json.idCount, 'idCount');
      if (n !== triCount) throw malformed(`idCount ${n} is not triCount ${triCount}`);
      const pairs = uints(reply, at + 12 * vertCount + 12 * triCount, 2 * n, 'ids');
      result.ids = { operand: pairs.filter((_, i) => i % 2 === 0), triangle: pairs.filter((_, i) => i % 2 === 1) };
    }
    return result;
  }

  // POST /csg: meshes combined with one operation ('union', 'subtract', 'intersect' or 0-2).
  // solidsCount: for subtract, how many leading meshes form the solid side (default 1).
  // ids: also where each result triangle came from (result.ids, see docs/protocol.md).
  async csg(op, meshes, { solidsCount, legacy = false, ids = false, signal } = {}) {
    const code = opCode(op);
    const w = new Writer();
    w.u32(code);
    w.u32(meshes.length);
    w.u32(solidsCount ?? (code === 1 ? 1 : 0));
    for (const mesh of meshes) w.mesh(mesh);
    const query = [legacy ? 'legacy=1' : '', ids ? 'ids=1' : ''].filter(Boolean).join('&');
    const reply = await this.#bytes(`/csg${query ? `?${query}` : ''}`, { method: 'POST', body: w.done(), signal });
    return OrlimoClient.#solid(reply);
  }

  // POST /csgtree: a tree of plain objects. A leaf is a mesh ({ positions, indices }); an
  // inner node is { op, children, solidsCount? }.
  async csgTree(tree, { ids = false, signal } = {}) {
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
    const reply = await this.#bytes(`/csgtree${ids ? '?ids=1' : ''}`, { method: 'POST', body: w.done(), signal });
    return OrlimoClient.#solid(reply);
  }

  // POST /smooth: indexed meshes with per-vertex normals, sharp beyond the crease angle
  // (degrees): smooth(meshes, { creaseDeg: 30, signal }), or smooth(meshes, 30, { signal }).
  async smooth(meshes, creaseOrOptions = {}, maybeOptions = {}) {
    const options = typeof creaseOrOptions === 'number' ? { ...maybeOptions, creaseDeg: creaseOrOptions } : creaseOrOptions;
    const { creaseDeg = 30, signal } = options;
    const w = new Writer();
    w.f32(creaseDeg);
    w.u32(meshes.length);
    for (const mesh of meshes) w.mesh(mesh);
    const reply = await this.#bytes('/smooth', { method: 'POST', body: w.done(), signal });
    const jsonLength = u32At(reply, 0);
    const json = jsonAt(reply, 4, jsonLength, 'the reply\'s JSON');
    let at = 4 + jsonLength;
    const out = listed(json).map(([n, idx]) => {
      const positions = floats(reply, at, 3 * n);
      const normals = floats(reply, at + 12 * n, 3 * n, 'normals');
      const indices = uints(reply, at + 24 * n, idx);
      at += 24 * n + 4 * idx;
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
    const json = jsonAt(reply, 4, jsonLength, 'the reply\'s JSON');
    let at = 4 + jsonLength;
    const out = listed(json).map(([n, idx]) => {
      const positions = floats(reply, at, 3 * n);
      const indices = uints(reply, at + 12 * n, idx);
      at += 12 * n + 4 * idx;
      return { positions, indices };
    });
    return { meshes: out, repairedCount: json.repairedCount, repairMs: json.repairMs };
  }
}
