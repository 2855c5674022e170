// Type-checks the README's examples against orlimo-client.d.mts with tsc --strict, under
// the module resolutions TypeScript users have (node16/nodenext and bundler).
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const tsc = join(here, '..', 'node_modules', 'typescript', 'bin', 'tsc');
const file = join(here, 'types', 'readme-examples.mts');
for (const [module, resolution] of [['nodenext', 'nodenext'], ['esnext', 'bundler']]) {
  execFileSync(process.execPath, [tsc, '--strict', '--noEmit', '--target', 'es2022', '--lib', 'es2022,dom,dom.iterable,dom.asynciterable',
                                  '--module', module, '--moduleResolution', resolution, file], { stdio: 'inherit' });
  console.log(`types: ${module}/${resolution} ok`);
}
