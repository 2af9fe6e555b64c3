// Public contract of tarvim-native. Every function runs synchronously on the
// calling JavaScript thread and throws only when a Node-API call fails.

export interface Greeting {
  ok: true;
  msg: 'tarvim native carregado';
  platform: 'win32';
}

export interface PrimaryGpu {
  /** Adapter description, UTF-8, at most 255 bytes; "?" when no adapter drives the primary display. */
  name: string;
  /** "AMD", "NVIDIA", "Intel", "outro", or "?". */
  vendor: string;
}

export interface ProbeCase {
  /** "1920x1080@60", "1920x1080@120", "2560x1440@60", "3840x2160@60", "3840x2160@120". */
  res: string;
  ok: boolean;
  /** The encoder's Init result (AMF_RESULT); 1 when no encoder could be made. */
  code: number;
}

export type ProbeResult =
  | { dx11: 'ok' | 'falhou'; ok: true; cases: ProbeCase[] }
  | { ok: false; reason: 'AMF nao inicializou (driver AMD?)' | 'CreateContext falhou' };

/** Answers a fixed greeting: a check that the native module loaded. */
export function hello(...ignored: unknown[]): Greeting;
/** Whether an H.264 encoder opens on the AMD adapter driving the primary display; decided once per process. */
export function amfAvailable(): boolean;
/** The adapter that drives the primary display; walks the hardware on every call. */
export function primaryGpu(): PrimaryGpu;
/** Tries the encoder at five sizes and rates; caches nothing. */
export function probeAmf(): ProbeResult;

// Not built yet: these answer undefined.
export function benchCapture(monitor?: number, fps?: number, durationMs?: number): unknown;
export function startCapture(options: object, callback: (packet: Buffer, keyframe: boolean) => void): unknown;
export function stopCapture(): undefined;
export function requestKeyframe(): undefined;
export function setBitrate(bitsPerSecond: number): undefined;
export function startLoopback(callback: (samples: Float32Array, sampleCount: number) => void, targetPid?: number, includeTree?: boolean): unknown;
export function stopLoopback(): undefined;
export function listAudioSessions(): unknown;
