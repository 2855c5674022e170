// The STEP importer a browser front end would otherwise use (occt-import-js, the toolkit
// compiled to WebAssembly), kept warm under Node: one JSON request per line on standard
// input ({"file":..., "deflection": mm}), one JSON line back per import
// ({"success", "ms", "meshes", "triangles", "maxRssKb"}).
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import occtimportjs from 'occt-import-js';

const occt = await occtimportjs();
const files = new Map(); // the bytes stay read: only the import is timed
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const { file, deflection } = JSON.parse(line);
  if (!files.has(file)) files.set(file, new Uint8Array(readFileSync(file)));
  // The engine's angle (28.5 degrees) and an absolute deflection chosen per file so that
  // both sides make the same number of triangles.
  const params = { linearUnit: 'millimeter', linearDeflectionType: 'absolute_value', linearDeflection: deflection,
    angularDeflection: 0.497419 };
  const t0 = performance.now();
  const result = occt.ReadStepFile(files.get(file), params);
  const ms = performance.now() - t0;
  const triangles = result.success ? result.meshes.reduce((n, m) => n + m.index.array.length / 3, 0) : 0;
  process.stdout.write(JSON.stringify({ success: result.success, ms, meshes: result.success ? result.meshes.length : 0,
    triangles, maxRssKb: process.resourceUsage().maxRSS }) + '\n');
}
