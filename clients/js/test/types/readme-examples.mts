// The README's examples as a TypeScript user writes them, checked with --strict under
// nodenext and bundler resolution (test/check-types.mjs). Never run.
import { OrlimoClient, OrlimoError, type StepMesh, type SolidResult, type StreamProgress } from '../../orlimo-client.mjs';

export async function readme(bytes: Uint8Array): Promise<void> {
  const engine = new OrlimoClient();
  const meshes: StepMesh[] = [];
  const onProgress = (p: StreamProgress) => console.log(p.phase, p.fraction, p.bodiesDone ?? 0);
  for await (const item of engine.streamStep(bytes, {}, { onProgress })) {
    if (item.end) break;
    meshes.push(item);
    const first: number = item.positions[0];
    console.log(item.name, first);
  }
  const ping = await engine.ping();
  const cores: number = ping.cores;
  console.log(ping.version, cores);

  const smoothed = await engine.smooth(meshes, { creaseDeg: 40, signal: AbortSignal.timeout(5000) });
  const older = await engine.smooth(meshes, 30);
  console.log(smoothed.meshes[0].normals.length, older.smoothMs);

  try {
    const union: SolidResult = await engine.csg('union', meshes);
    if (!union.manifold) console.log(union.reason ?? 'no reason given', union.operands?.[0]?.reason);
  } catch (error) {
    if (error instanceof OrlimoError && error.code === 'unreachable') console.log('start the engine');
    else if (error instanceof DOMException && error.name === 'TimeoutError') console.log('took too long');
    else throw error;
  }
}
