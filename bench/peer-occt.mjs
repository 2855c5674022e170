// The STEP importer a browser front end would otherwise use (occt-import-js, the toolkit
// compiled to WebAssembly), run under Node on one file: a cold import, then warm ones.
// Prints one JSON line.
import { readFileSync } from 'node:fs';
import occtimportjs from 'occt-import-js';

const [file, repeats = '3'] = process.argv.slice(2);
const occt = await occtimportjs();
const bytes = new Uint8Array(readFileSync(file));
// Comparable to the engine: deflection a thousandth of the model size, ~28.5 degrees.
const params = { linearUnit: 'millimeter', linearDeflectionType: 'bounding_box_ratio', linearDeflection: 0.001,
  angularDeflection: 0.5 };
const times = [];
let result;
for (let i = 0; i <= Number(repeats); ++i) {
  const t0 = performance.now();
  result = occt.ReadStepFile(bytes, params);
  times.push(performance.now() - t0);
}
const warm = times.slice(1).sort((a, b) => a - b);
const triangles = result.success ? result.meshes.reduce((n, m) => n + m.index.array.length / 3, 0) : 0;
console.log(JSON.stringify({ success: result.success, coldMs: times[0], warmMs: warm[Math.floor(warm.length / 2)],
  meshes: result.success ? result.meshes.length : 0, triangles, maxRssKb: process.resourceUsage().maxRSS }));
