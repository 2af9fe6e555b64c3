/// <reference types="node" />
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

/** An Error from a stream's worker: `message` names the step that failed, in the words `benchCapture`
 *  uses where it has the same step ("Encoder Init falhou"); `code` is the platform's result (an AMF_RESULT
 *  for the capture, an HRESULT read as an unsigned 32-bit number for the loopback). */
export interface StreamError extends Error {
  code: number;
}

/** Optional functions beside a stream's callback, called on the JavaScript thread that started it. */
export interface StreamOptions {
  /** Called once when the worker gives up (a set-up step failed, or the display capture kept failing for
   *  about 2 s); nothing is delivered after it. The stream stays registered until you stop it, which you may
   *  do inside `onError`. Without `onError` such a stream just delivers nothing (a failing capture keeps
   *  being retried). */
  onError?: (error: StreamError) => void;
  /** Called once after the stream's last delivery, once it was stopped (by you, or after `onError`):
   *  the moment to close a file. Not called when the process exits or the environment that started the
   *  stream ends. */
  onEnd?: () => void;
  /** When true, each delivery also gets its time: microseconds on the clock of `process.hrtime.bigint()`
   *  (the performance counter on Windows). Default false: the callback gets its two arguments as before. */
  timestamps?: boolean;
}

export interface CaptureOptions extends StreamOptions {
  /** Display index (read as a 32-bit integer). Default 0. */
  monitor?: number;
  /** Frames per second for capture and encoder (32-bit integer, fractions dropped). Default 60.
   *  Key frames come every 2 x fps frames; with 0 or less, only the first frame and requests are key frames. */
  fps?: number;
  /** Output height limit, keeping the aspect ratio; 0 or less: none. Default 0. */
  maxHeight?: number;
  /** Target and peak bit rate, bits per second (64-bit integer). Default 8000000. */
  bitrate?: number;
}

/**
 * Starts the one capture stream of the process: the display is captured,
 * scaled, encoded to H.264 (constant bit rate, ultra-low latency) and each
 * encoded packet is passed to `callback` on this JavaScript thread, in order,
 * as a Buffer of Annex-B bytes and whether it is an IDR or I picture.
 * Answers false (and starts nothing) when a stream is running, the arguments
 * are not an object and a function, the AMF runtime is missing, or no worker
 * thread could be started. An option that is not a number throws a TypeError
 * after the stream has started with 0 for it. While the stream runs it keeps
 * the event loop alive; a callback that throws raises an uncaught exception.
 * At most 8 packets are delivered per turn of the event loop, so timers and
 * I/O still run beside a slow callback (the capture waits meanwhile). A
 * failure of the pipeline on the worker reaches `options.onError`, if given.
 * With `timestamps: true` the callback's third argument is when the packet's
 * frame was captured: the worker's reading of the performance counter as the
 * display capture hands the frame over (within about 1 ms of it), carried
 * through the encoder as the frame's pts.
 */
export function startCapture(options: CaptureOptions, callback: (this: undefined, packet: Buffer, keyframe: boolean, captureTimeUs: number) => void): boolean;
/** Ends the stream from any thread of the process. Returns within one loop iteration (or one set-up step)
 *  even when JavaScript is busy; packets already queued (at most 8) are still delivered after it returns,
 *  none after them, then `onEnd` runs. Also called for you when the process exits or the environment
 *  (worker thread) that started the stream ends. */
export function stopCapture(): undefined;
/** Marks the next encoded frame as an IDR picture with SPS and PPS; several requests make one. */
export function requestKeyframe(): undefined;
/**
 * Applies a new target and peak bit rate from the next frame on. Only the last call before that
 * frame counts: when its value is 0 or less the rate stays as it is, so such a call also cancels an
 * earlier one not yet applied (`setBitrate(5e6); setBitrate(0)` keeps the current rate).
 */
export function setBitrate(bitsPerSecond: number): undefined;

export type BenchResult =
  | {
      ok: true;
      /** Captured size, "1920x1080" when the capture reports none. */
      resolution: string;
      targetFps: number;
      /** Frames captured and encoder outputs read out during the run (and after its drain). */
      captured: number;
      encoded: number;
      seconds: number;
      /** encoded / seconds. */
      realFps: number;
      /** Mean output size in units of 1024 bytes; 0 when nothing was encoded. */
      avgKB: number;
      /** Output bits per second / 1000000. */
      mbps: number;
    }
  | {
      ok: false;
      reason:
        | 'AMF nao inicializou' | 'CreateContext falhou' | 'InitDX11 falhou'
        | 'CreateComponent(DisplayCapture) falhou' | 'DisplayCapture Init falhou'
        | 'CreateComponent(Converter) falhou' | 'Converter Init falhou'
        | 'CreateComponent(Encoder) falhou' | 'Encoder Init falhou';
    };

/** Runs capture, conversion and H.264 encoding at the captured size (20 Mbit/s) for `durationMs`,
 *  blocking the calling thread, and reports what it managed. Defaults: display 0, 120 fps, 3000 ms.
 *  Independent of a running stream. */
export function benchCapture(monitor?: number, fps?: number, durationMs?: number): BenchResult;

/**
 * Starts the one loopback capture of the process: the audio that process
 * `targetPid` and its descendants play (`includeTree` true), or everything the
 * system plays except that tree (false, the default). Each packet the system
 * produces reaches `callback` on this JavaScript thread as one block of mono
 * 32-bit float samples at 48000 per second (the mean of the two channels;
 * silence as zeros), never merged or split. `targetPid` defaults to this
 * process (so by default: everything but this application), its low 32 bits
 * are used, and a value that is not a number means the default; only the
 * boolean true includes. A number that is not finite (NaN, Infinity) means
 * the default too. Answers false when a capture is running or `callback` is
 * not a function. An activation or set-up failure on the worker reaches
 * `options.onError`, if given. At most 16 blocks are delivered per turn of
 * the event loop. While it runs it keeps the event loop alive. With
 * `options.timestamps` the callback also gets the capture position of the
 * block's first frame as the capture client reports it (its performance
 * counter value), and `followsGap`: true when the system flagged the block
 * as following a discontinuity (samples were lost before it).
 */
export function startLoopback(callback: (this: undefined, samples: Float32Array, sampleCount: number, captureTimeUs: number, followsGap: boolean) => void, targetPid?: number, includeTree?: boolean, options?: StreamOptions): boolean;
/** Ends the capture at once (its worker is woken, also while the activation is pending), even when JavaScript
 *  is busy; blocks already queued (at most 16) are still delivered after it returns, none after them, then
 *  `onEnd` runs. Also called for you when the process exits or the environment that started the capture ends. */
export function stopLoopback(): undefined;

export interface AudioSession {
  /** The owning process; 0 for a session of no process. */
  pid: number;
  /** The executable's file name, UTF-8; "?" when it cannot be had. */
  name: string;
  /** Whether the session is playing now. */
  active: boolean;
}
/** The sessions of the default playback device, in the system's order; [] when there is none. */
export function listAudioSessions(): AudioSession[];
