// Two engine builds on the same STEP files: a digest of each /step document (its JSON with
// the timing field "tessMs" taken out, and its binary section) and of each /stepstream's
// mesh records (in any order; the end record, which carries times, left out), and whether they agree.
// For a change that must not change what the engine answers (a new reader, new scheduling).
//
// Usage: node document-digests.mjs <engine A> <engine B> <corpus dir> [file filter]
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startEngine, post, table } from './lib.mjs';

const [engineA, engineB, corpus, filter = ''] = process.argv.slice(2);
const files = readdirSync(corpus).filter((f) => /\.(stp|step)$/i.test(f) && f.includes(filter)).sort();

const digest = (...parts) => {
  const hash = createHash('sha256');
  for (const part of parts) hash.update(part);
  return hash.digest('hex').slice(0, 12);
};

function documentDigest(reply) {
  if (reply.status !== 200) return `status ${reply.status}: ${digest(reply.body)}`;
  const body = reply.body;
  const jsonLength = body.readUInt32LE(8);
  const json = body.subarray(16, 16 + jsonLength).toString().trimEnd().replace(/"tessMs":[-0-9.e+]+,?/, '');
  return digest(json, body.subarray(16 + jsonLength));
}

// The stream's body without HTTP chunking: u32-length JSON heads, each followed by a mesh's
// binary data; the end and error records are JSON only. Bodies come in the order they
// finish, so the records' own digests are sorted first.
function streamDigest(reply) {
  if (reply.status !== 200) return `status ${reply.status}: ${digest(reply.body)}`;
  const body = reply.body;
  const meshes = [];
  for (let at = 0; at + 4 <= body.length;) {
    const length = body.readUInt32LE(at);
    const head = JSON.parse(body.subarray(at + 4, at + 4 + length).toString());
    at += 4 + length;
    if (head.end || head.error || head.progress) {
      if (head.error) meshes.push(head.error);
      continue;
    }
    const bytes = head.posCount * 4 + head.idxCount * 4;
    meshes.push(digest(body.subarray(at - 4 - length, at + bytes)));
    at += bytes;
  }
  return digest(...meshes.sort());
}

const a = await startEngine(engineA);
const b = await startEngine(engineB);
const rows = [];
let differing = 0;
for (const file of files) {
  const bytes = readFileSync(join(corpus, file));
  const [docA, docB] = [documentDigest(await post(a.port, '/step', bytes)), documentDigest(await post(b.port, '/step', bytes))];
  const [streamA, streamB] = [streamDigest(await post(a.port, '/stepstream', bytes)),
    streamDigest(await post(b.port, '/stepstream', bytes))];
  const same = docA === docB && streamA === streamB;
  if (!same) ++differing;
  rows.push([file.slice(0, 34), docA, docB, streamA, streamB, same ? 'same' : 'DIFFERENT']);
}
a.child.kill();
b.child.kill();
table(['file', 'document A', 'document B', 'stream A', 'stream B', ''], rows);
console.log(`${files.length - differing} of ${files.length} files answered the same`);
process.exitCode = differing ? 1 : 0;
