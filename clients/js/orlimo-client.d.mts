// Types of orlimo-client.mjs: the engine's protocol on the browser's side. TypeScript
// finds this file beside the module under every module resolution (node16, nodenext,
// bundler).

/** What went wrong; see orlimo-client.mjs. Aborts are not OrlimoErrors: a call rejects with the signal's own reason. */
export type OrlimoErrorCode = 'unreachable' | 'refused' | 'http' | 'stream' | 'malformed';

export class OrlimoError extends Error {
  /** HTTP status of the engine's answer; 0 when no answer arrived; 200 for an error inside a reply that began well. */
  readonly status: number;
  readonly code: OrlimoErrorCode;
}

export type BooleanOp = 'union' | 'subtract' | 'intersect' | 0 | 1 | 2;

export interface Rgb { r: number; g: number; b: number }

/** Indexed triangle mesh: x, y, z per vertex; three indices per triangle. */
export interface MeshInput {
  positions: Float32Array | ArrayLike<number>;
  indices: Uint32Array | ArrayLike<number>;
}

/** Live tuning of the STEP endpoints (persists in the engine for later imports). */
export interface StepTuning {
  /** Body deflection as a percentage of its size (0 < v < 100). */
  deviation?: number;
  /** Triangle budget per body; 0 switches it off. */
  budget?: number;
  /** Deflection for this import in mm; <= 0 asks for the adaptive rule. */
  deflection?: number;
  /** Deviation as a fraction (0 < v < 1). */
  k?: number;
}

export interface FaceRange extends Rgb {
  /** Opacity 0..1 (always 1 in streamed meshes: the stream carries no alpha). */
  a: number;
  /** First index entry of the face in the mesh's indices, and how many (three per triangle). */
  firstIndex: number;
  indexCount: number;
}

export interface StepMesh {
  /** Always false: a mesh, where the stream's last item (StreamEnd) has true. */
  end: false;
  name: string;
  /** sRGB 0..1; null when the file gives the body no colour. */
  color: Rgb | null;
  /** 0..1 (always 1 in streamed meshes). */
  alpha: number;
  positions: Float32Array;
  indices: Uint32Array;
  /** Faces with their own colour; empty when the mesh has one colour. */
  faceRanges: FaceRange[];
}

export interface StepMetadata {
  file: string; timestamp: string; author: string; organization: string; originatingSystem: string; schema: string;
}

export interface StepImport {
  meshes: StepMesh[];
  metadata: StepMetadata | null;
  /** Faces that carry their own colour range, over all meshes. */
  faceCount: number;
  tessMs: number;
}

export interface StreamEnd { end: true; meshCount: number; tessMs: number }

/** Where a streamed import is: a few a second, each phase in order, its fraction never going back. */
export interface StreamProgress {
  phase: 'reading' | 'transfer' | 'meshing';
  /** 0..1 of the phase (reading: the share of the file's text read). */
  fraction: number;
  /** Meshing only: bodies done and their total. */
  bodiesDone?: number;
  bodiesTotal?: number;
}

export interface StreamOptions extends CallOptions {
  /** Asks the engine for progress records (?progress=1) and is called with each. */
  onProgress?: (progress: StreamProgress) => void;
}

/** An operand (/csg) or leaf (/csgtree) the kernel refused, and why. */
export interface RefusedInput {
  index: number;
  /** The status code (see the README's status codes). */
  status: number;
  reason: string;
}

export interface SolidResult {
  success: true;
  vertCount: number;
  triCount: number;
  volume: number;
  surfaceArea: number;
  /** false when the kernel could not produce a valid solid (see the README's status codes). */
  manifold: boolean;
  isEmpty: boolean;
  genus: number;
  csgMs: number;
  /** /csg only. */
  operandCount?: number;
  /** /csgtree only. */
  nodeCount?: number;
  leafCount?: number;
  /** Why the result is empty or not a valid solid, when the engine says; null otherwise. */
  reason: string | null;
  /** The engine's own text of it (same as reason). */
  warning?: string;
  /** Refused operands (/csg) or leaves (/csgtree); absent when none was refused. */
  operands?: RefusedInput[];
  leaves?: RefusedInput[];
  positions: Float32Array;
  indices: Uint32Array;
  /** Asked with `ids: true`: the number of triangles the ids describe (triCount). */
  idCount?: number;
  /**
   * Asked with `ids: true`: per result triangle t, the operand (/csg, in request order) or
   * leaf (/csgtree, in pre-order) it came from, `operand[t]`, and the index of that
   * input's triangle it lies on, `triangle[t]`.
   */
  ids?: { operand: Uint32Array; triangle: Uint32Array };
}

export interface SmoothResult {
  meshes: { positions: Float32Array; normals: Float32Array; indices: Uint32Array }[];
  smoothMs: number;
}

/** A CSG tree: a leaf is a mesh; an inner node combines its children. */
export type CsgTree = MeshInput | { op: BooleanOp; children: CsgTree[]; solidsCount?: number };

export interface CallOptions { signal?: AbortSignal }

export interface PingInfo {
  engine: string;
  version: string;
  /** The geometry toolkit's version. */
  occt: string;
  protocol: 'TMSH1';
  csgtree: boolean;
  ramMB: number;
  availMB: number;
  cores: number;
  /** Mesher threads that overran their deadline and still run. */
  runawayThreads: number;
  /** The body deflection in force, percent of a body's size. */
  deviationPct: number;
}

export interface SmoothOptions extends CallOptions {
  /** Edges sharper than this many degrees stay sharp (30 by default). */
  creaseDeg?: number;
}

export class OrlimoClient {
  constructor(options?: { baseUrl?: string; fetch?: typeof fetch });
  readonly baseUrl: string;

  ping(options?: CallOptions): Promise<PingInfo>;
  log(n?: number, options?: CallOptions): Promise<string>;
  importStep(bytes: BodyInit, tuning?: StepTuning, options?: CallOptions): Promise<StepImport>;
  /** Yields each mesh as its record arrives, then the end figures; an error record is thrown. */
  streamStep(bytes: BodyInit, tuning?: StepTuning, options?: StreamOptions): AsyncGenerator<StepMesh | StreamEnd, void, undefined>;
  csg(op: BooleanOp, meshes: MeshInput[], options?: CallOptions & { solidsCount?: number; legacy?: boolean; ids?: boolean }): Promise<SolidResult>;
  csgTree(tree: CsgTree, options?: CallOptions & { ids?: boolean }): Promise<SolidResult>;
  smooth(meshes: MeshInput[], options?: SmoothOptions): Promise<SmoothResult>;
  /** The older form: the crease angle in degrees as its own argument. */
  smooth(meshes: MeshInput[], creaseDeg: number, options?: CallOptions): Promise<SmoothResult>;
  /** Soups: every three vertices (nine numbers) one triangle. */
  repair(soups: (Float32Array | ArrayLike<number> | { positions: Float32Array | ArrayLike<number> })[], options?: CallOptions):
    Promise<{ meshes: { positions: Float32Array; indices: Uint32Array }[]; repairedCount: number; repairMs: number }>;
}
