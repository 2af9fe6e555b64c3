/// <reference types="node" />
import type { EventEmitter } from 'events';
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
  | ({ dx11: 'ok' | 'falhou'; ok: true; cases: ProbeCase[] } & CodecSupport)
  | { ok: false; reason: 'AMF nao inicializou (driver AMD?)' | 'CreateContext falhou' };

/** Answers a fixed greeting: a check that the native module loaded. */
export function hello(...ignored: unknown[]): Greeting;
/** Whether an H.264 encoder opens on the AMD adapter driving the primary display; decided once per process. */
export function amfAvailable(): boolean;
/** The adapter that drives the primary display; walks the hardware on every call. */
export function primaryGpu(): PrimaryGpu;
/** Tries the encoder at five sizes and rates; caches nothing. */
export function probeAmf(): ProbeResult;

/** A video codec the capture encodes. */
export type VideoCodec = 'h264' | 'hevc' | 'av1';

/** Which codecs and bit depths an encoder has, asked without starting a stream. */
export interface CodecSupport {
  codecs: VideoCodec[];
  /** For each codec it has, the bit depths it takes: [8], or [8, 10] (10 bit needs P010 input). */
  bitDepths: Partial<Record<VideoCodec, number[]>>;
  /** For each codec it lacks, why (for example "Esta placa nao tem encoder AV1 no AMF (CreateComponent: 36)"). */
  codecReasons?: Partial<Record<VideoCodec, string>>;
}

/** An Error telling why a stream ended by itself, or why a start answered false. `message` names the
 *  step or call that failed, in the words `benchCapture` uses where it has the same step ("Encoder Init
 *  falhou", "GetBuffer falhou"), or the reason ("Captura ja esta rodando", "Processo alvo terminou");
 *  `code` is the platform's result where it gave one (an AMF_RESULT for the capture, an HRESULT read as an
 *  unsigned 32-bit number for the loopback), and absent otherwise. */
export interface StreamError extends Error {
  code?: number;
  /** The kind of failure, one of the stable codes the stream objects give as `code` (docs/errors.md). */
  kind?: ErrorCode;
}

/** Optional functions beside a stream's callback, called on the JavaScript thread that started it, with
 *  the options object as `this`.
 *
 *  A stream ends exactly once: by a stop, or by its worker giving up (a set-up step failed, a call kept
 *  failing for about 2 s, an audio client could not be made again within about 5 s, an included
 *  process tree's root exited). A stream that gives up ends by itself: `onError` (if given), then
 *  `onEnd`; its slot is free at once (a new start may come from `onError`), nothing keeps the process
 *  alive any more, and a later stop does nothing. A start that answers false never calls `onEnd`; it
 *  calls `onError` once, on a later turn of the event loop, with why. */
export interface StreamOptions {
  /** Called once when the stream gives up, after everything it delivered; or on a later turn when the
   *  start answered false. */
  onError?: (error: StreamError) => void;
  /** Called once after the stream's last delivery, however it ended: the moment to close a file. Not
   *  called when the process exits or the environment that started the stream ends, nor for a start
   *  that answered false. */
  onEnd?: () => void;
  /** When true, each delivery also gets its time: microseconds on the clock of `process.hrtime.bigint()`
   *  (the performance counter on Windows). Default false: the callback gets its two arguments as before.
   *  The typings give the callback those arguments only where `timestamps: true` is written out. */
  timestamps?: boolean;
}

/** Options that ask for each delivery's time. */
export interface WithTimestamps { timestamps: true }
/** Options that leave the time out (the default). */
export interface WithoutTimestamps { timestamps?: false }

export interface LoopbackOptions extends StreamOptions {
  /** How much audio the worker keeps for JavaScript while the JavaScript thread is busy, in ms (100 to
   *  60000; default 2000). A stall up to this long loses nothing: the backlog arrives in a few merged
   *  blocks. Beyond it the oldest audio is dropped and the next block follows a gap. */
  bufferMs?: number;
  /** 1 (default): mono blocks, the mean of the mix's two channels. 2: the mix as the system makes it,
   *  left and right interleaved (L0 R0 L1 R1 ...), so a block holds 2 x `sampleCount` floats. Anything
   *  else: the start answers false (onError: "channels invalido (1 ou 2)"). */
  channels?: 1 | 2;
}

/** The colour of a capture stream's pictures: BT.709, or BT.2020 with PQ for an HDR desktop kept HDR. */
export type ColorSpace =
  | { primaries: 'bt709'; transfer: 'bt709'; matrix: 'bt709'; fullRange: false }
  | { primaries: 'bt2020'; transfer: 'smpte2084'; matrix: 'bt2020nc'; fullRange: false };

/** What a capture stream runs, told before its first packet and again before the first packet after
 *  each change (a display mode change, HDR turned on or off, a rebuild after a lost device). */
export interface CaptureFormat {
  /** Size of the encoded pictures. */
  width: number;
  height: number;
  fps: number;
  /** The encoder usage in use: "ultraLowLatency", or "lowLatency" where the card refuses the first. */
  usage: 'ultraLowLatency' | 'lowLatency';
  /** The codec's level, for example "4.2". H.264 on AMF: the lowest whose limits hold the size, rate
   *  and bit rate; on Media Foundation the one the transform chose (its output type's, else its
   *  SPS's). HEVC and AV1: what the stream's headers say. "" in the unlikely case nothing says. */
  level: string;
  /** The codec encoded, as the "codec" option names it. */
  codec: VideoCodec;
  /** The WebCodecs codec string, from the stream's own headers (SPS; the sequence header):
   *  "avc1.640028", "hvc1.1.6.L120.90", "av01.0.08M.10". */
  codecString: string;
  /** 8, or 10 (HEVC Main 10, AV1 10 bit). */
  bitDepth: number;
  /** The desktop as captured. */
  captureWidth: number;
  captureHeight: number;
  /** "BGRA", "RGBA", "R10G10B10A2", "RGBA_F16", ... */
  captureFormat: string;
  /** A 10-bit or floating-point desktop: tone-mapped to BT.709 by the converter, or kept HDR at 10
   *  bit on the AMF path (see colorSpace). */
  hdr: boolean;
  /** Which path runs: the AMF runtime, or Media Foundation. */
  encoder: 'amf' | 'mediafoundation';
  /** The encoder's name ("AMD AMF", or the Media Foundation transform's own name). */
  encoderName: string;
  /** A hardware encoder (AMF, or a GPU vendor's transform), or a software one. */
  hardware: boolean;
  /** The encoder runs in a low-latency mode: always on the AMF path (both its usages are), and on the
   *  Media Foundation path where the transform took CODECAPI_AVLowLatencyMode (a transform without it
   *  is still used). */
  lowLatency: boolean;
  /** The bit rate in force, bits per second. After each setBitrate a new onFormat says it. */
  bitrate: number;
  /** The latest setBitrate was refused by the encoder: `bitrate` is still the one before it. The
   *  stream goes on. */
  bitrateRefused: boolean;
  /** Where the pictures come from: the AMF display capture, Desktop Duplication, or GDI where the
   *  session has no duplication; for a `window`, Windows.Graphics.Capture ('window-wgc') or GDI from
   *  the window's DC ('window-gdi'). */
  captureSource: 'amf' | 'duplication' | 'gdi' | 'window-wgc' | 'window-gdi';
  /** The colour of the encoded pictures (names as ffprobe gives them), in limited range: BT.709 on
   *  both paths, an HDR desktop too once tone-mapped; BT.2020 with PQ (primaries "bt2020", transfer
   *  "smpte2084", matrix "bt2020nc") where an HDR desktop stays HDR at 10 bit on the AMF path. The
   *  stream's headers say the same, except from an older AMF runtime that takes no colour
   *  description from the encoder's properties. */
  colorSpace: ColorSpace;
  /** Whether the mouse pointer is drawn into the pictures (the `cursor` option; on the AMF path only
   *  on an 8-bit desktop). */
  cursor: boolean;
  /** How far the monitor is turned clockwise, in degrees. The pictures are upright at the desktop's
   *  size whatever it is (on the AMF path, except a floating-point HDR desktop's, which says 0). */
  rotation: 0 | 90 | 180 | 270;
  /** False while the desktop cannot be captured (a locked or UAC secure desktop, on the Media
   *  Foundation path): the stream goes on with black pictures, and a new onFormat says true when the
   *  desktop is back. */
  desktopAvailable: boolean;
  /** Whether Windows draws its yellow capture border around the captured window: from build
   *  20348 it is left out once the user consented (asked at the first window capture of the
   *  process); before, or without consent, it shows. False for a monitor and for GDI capture. */
  border: boolean;
  /** The part of the desktop captured, in desktop coordinates, when the `region` option is in
   *  force (absent otherwise); captureWidth and captureHeight are still the whole desktop's. */
  region?: { left: number; top: number; width: number; height: number };
}

export interface CaptureOptions extends StreamOptions {
  /** Index into listMonitors(), an integer. Default 0 (also for undefined). A number that is not an
   *  integer of 32 bits (0.5, NaN, 2 ** 32) makes the start answer false (onError: "monitor invalido"),
   *  never another monitor; a monitor that does not exist ("Monitor -1 nao existe"), or (for the AMF
   *  path) is not on an AMD adapter, too (onError says which). */
  monitor?: number;
  /** Frames per second for capture and encoder, fractions dropped, at most 120 (the encoder's
   *  documented range; more is 120). Default 60. Less than 1, NaN or Infinity: the start answers false
   *  (onError: "fps invalido (1 a 120)"). Key frames come every 2 x fps frames. */
  fps?: number;
  /** Output height limit, keeping the aspect ratio, an integer; 0 or less: none. Default 0 (also for
   *  undefined). The output is kept within the encoder's 64 to 4096 pixels a side. A number that is not
   *  an integer of 32 bits (720.5, NaN, 2 ** 32 + 200): the start answers false (onError: "maxHeight
   *  invalido"). */
  maxHeight?: number;
  /** A fixed size of the encoded pictures (each side an integer from 64 to 4096, an odd one made even
   *  by rounding down), for
   *  one size across display mode changes, as a recorder needs: every mode, the first one too, is
   *  scaled into it with its aspect ratio kept, centred, and the rest is black; a mode change keeps
   *  the encoder open (the next packet is a key frame and onFormat comes again). onFormat's width and
   *  height are then this size, captureWidth and captureHeight the display's. maxHeight is then
   *  ignored. Not an object with integers width and height from 64 to 4096: the start answers
   *  false (onError: "size invalido (64 a 4096)"). Default: none, the size follows the display. */
  size?: { width: number; height: number };
  /** Only this rectangle of the monitor is captured, in desktop coordinates (as listMonitors()
   *  gives the monitor's `desktop`; a turned monitor's desktop is upright), on both paths. The
   *  stream is at the region's size (an odd side cropped to the even one below; held to maxHeight
   *  as the whole desktop would be), or with `size` the region is letterboxed into that size. A
   *  mode change that leaves it outside the monitor ends the stream (onError "Regiao fora do
   *  monitor apos mudanca de modo"). Integers (a fraction or a number past 32
   *  bits is refused, never wrapped), width and height from 64 to 4096, lying entirely inside the
   *  monitor; otherwise the start answers false (onError: "region invalido (left, top, width e
   *  height inteiros; lados de 64 a 4096)", or "region invalido (fora do monitor N: ...)" naming
   *  the monitor's rectangle). Default: none (also for undefined), the whole monitor. */
  region?: { left: number; top: number; width: number; height: number };
  /** One window's client area instead of a monitor: a handle from listWindows(). The stream keeps
   *  the size it starts at (the client area's, an odd side cropped to the even one below, held to
   *  maxHeight, or `size`): a resized window is
   *  letterboxed into it; a minimized one repeats its last picture; a closed one ends the stream
   *  (onError "Janela fechada", then onEnd). Read by Windows.Graphics.Capture (Windows 10 1903 and
   *  later: covered and off-screen parts too, no yellow border from build 20348 once the user
   *  consented (asked at the first window capture; onFormat's `border` says), at most `fps`
   *  frames a second from build 26100, about 60 before), else by GDI from the window's DC (what
   *  another window covers may be missing). Encoded by AMF where the window's adapter has it, else
   *  by Media Foundation: "encoder" defaults to "auto" with a window. Not an integer from 1 to 2 ** 32 - 1:
   *  the start answers false (onError "window invalido (um handle de listWindows)"); a window that
   *  does not exist ("Janela N nao existe"), is minimized ("Janela N minimizada ou sem area
   *  cliente") or comes with `region` ("region e window nao combinam") too, and so does a window
   *  that listWindows() would leave out ("Janela N nao e de nivel superior (filha ou so de
   *  mensagens)", "Janela N esta invisivel", "Janela N e a area de trabalho (use monitor)", ...),
   *  or a getter of `window` that throws (its exception is thrown; the start is refused). */
  window?: number;
  /** Target and peak bit rate, bits per second, held to 10000 - 100000000. Default 8000000. 0 or less,
   *  NaN or Infinity: the start answers false (onError: "bitrate invalido"). */
  bitrate?: number;
  /** Called with the stream's format before its first packet and after each change of it (a new
   *  size, the bit rate in force, the desktop going or coming back, and on the Media Foundation path
   *  an encoder transform that failed mid-stream replaced by the next one: `encoderName` names it,
   *  its first packet is a key frame, and no onError comes unless none is left). */
  onFormat?: (format: CaptureFormat) => void;
  /** Which path encodes: "amf" (default; an AMD adapter with its driver), "mediafoundation" (Desktop
   *  Duplication or GDI, the Media Foundation video processor and an H.264 encoder transform: any GPU,
   *  or Microsoft's software encoder), or "auto" (AMF where amfAvailable() is true and the monitor is on
   *  an AMD adapter, else Media Foundation). Any other value: the start answers false. */
  encoder?: 'amf' | 'mediafoundation' | 'auto';
  /** "h264" (default), "hevc" or "av1". HEVC packets are Annex B with VPS, SPS and PPS on every key
   *  frame; AV1 packets are temporal units of OBUs with their size fields, each beginning with a
   *  temporal delimiter, the sequence header on every key frame. Another value: the start answers
   *  false ("codec invalido (h264, hevc ou av1)"); a codec the GPU's encoder lacks too, saying why. */
  codec?: VideoCodec;
  /** 8 (default) or 10 (HEVC Main 10, AV1 10 bit; not H.264). At 10 bit an HDR desktop stays HDR on the
   *  AMF path (BT.2020 with PQ, as onFormat's colorSpace says); otherwise the pictures are BT.709. */
  bitDepth?: 8 | 10;
  /** Whether the mouse pointer is drawn into the pictures, where it shows on the monitor (Media
   *  Foundation path: Desktop Duplication's pointer shape, or GDI's where GDI can draw it). Default
   *  true. Not a boolean: the start answers false (onError: "cursor invalido (true ou false)"). */
  cursor?: boolean;
}

/** One encoder of this machine, as listEncoders() finds it. */
export interface EncoderInfo extends CodecSupport {
  api: 'amf' | 'mediafoundation';
  /** "AMD AMF", or the transform's name; "" for the entry that says Media Foundation has none. */
  name: string;
  hardware: boolean;
  /** Whether a stream can use it (the AMF encoder opens on the primary adapter; the transform
   *  activates and has ICodecAPI). */
  ok: boolean;
  /** Why not, when `ok` is false. */
  reason?: string;
  /** For a hardware transform that names its adapter (MFT_ENUM_ADAPTER_LUID), that adapter's
   *  description, as listMonitors() gives it. A stream on a monitor uses its own adapter's hardware
   *  transforms (where the system lists by adapter, Windows 10 1703 and later), then software ones. */
  adapter?: string;
}

/** The AMF encoder, then each Media Foundation encoder transform for H.264, HEVC or AV1 (hardware
 *  first), each activated and shut down again, with the codecs and bit depths each takes; no stream
 *  is started. */
export function listEncoders(): EncoderInfo[];

/** A monitor attached to the desktop, in the order the capture's `monitor` option counts them. */
export interface MonitorInfo {
  index: number;
  /** As Windows names the display, for example "\\\\.\\DISPLAY1". */
  deviceName: string;
  /** The adapter that drives it (UTF-8, at most 255 bytes) and its vendor as primaryGpu names it. */
  adapterName: string;
  vendor: string;
  /** Its place on the desktop, in desktop pixels. */
  desktop: { left: number; top: number; width: number; height: number };
  /** At the desktop's origin. */
  primary: boolean;
  /** Whether the AMF capture can run on it: its adapter is an AMD one. */
  amf: boolean;
}

/** The monitors attached to the desktop, adapter by adapter; walks the hardware on every call. */
export function listMonitors(): MonitorInfo[];

/** A top-level window a user would pick for a capture. */
export interface WindowInfo {
  /** The window handle (HWND) as a number; window handles fit in 32 bits on 64-bit Windows too. */
  handle: number;
  /** Its title as UTF-8, at most 511 UTF-16 units of it. */
  title: string;
  processId: number;
  /** The file name of its process's executable, without the folder; "?" when it cannot be read. */
  executable: string;
  /** Its visible frame (without the invisible resize borders) in desktop coordinates, physical
   *  pixels. A minimized window is where Windows parks it (-32000, -32000). */
  bounds: { left: number; top: number; width: number; height: number };
  minimized: boolean;
  /** Index into listMonitors() of the monitor it is mostly on (where it was before it was
   *  minimized); -1 when it is on no monitor, or that monitor is not one of them. */
  monitor: number;
}

/** The top-level windows that are visible, not cloaked (for example on another virtual desktop),
 *  not tool windows and that have a title, in Z order (top first). Synchronous and quick: no
 *  message is sent to another process's window; one of this process's own windows that does
 *  not answer within 50 ms is left out. */
export function listWindows(): WindowInfo[];

/**
 * Starts the one capture stream of the process: the display is captured,
 * scaled, encoded to H.264 (constant bit rate, ultra-low latency, or low
 * latency where the card refuses it) and each encoded packet is passed to
 * `callback` on this JavaScript thread, in order, as a Buffer of Annex-B bytes
 * and whether it is an IDR picture (which then carries SPS and PPS). Key
 * frames come only on the first frame, on request and every 2 x fps frames.
 * The D3D11 device is made on the adapter that drives the monitor. A display
 * mode change keeps the stream going: the next packet is an IDR at the new
 * size, told to `onFormat` first. A lost device (driver reset, GPU removed) is
 * built again a few times over about 4 s before the stream gives up.
 * Answers false (and starts nothing) when a stream is running, the arguments
 * are not an object and a function, the AMF runtime is missing, fps or
 * bitrate is no rate, an integer option is out of its range (never wrapped
 * into it), or no worker thread could be started; `onError` then
 * says why on a later turn. Every option is read even when one fails: an
 * option that is not a number (or a getter that throws) takes its default and
 * its exception is thrown after the start. While the stream runs it keeps
 * the event loop alive; a callback that throws raises an uncaught exception.
 * At most 8 packets are delivered per turn of the event loop, so timers and
 * I/O still run beside a slow callback (the capture waits meanwhile).
 * With `timestamps: true` the callback's third argument is when the packet's
 * frame was captured: the performance counter reading of the present that
 * made it ("FlipTimesamp", where the runtime gives one), otherwise the
 * worker's reading as the display capture hands the frame over (within about
 * 1 ms of it), carried through the encoder as the frame's pts.
 */
export function startCapture(options: CaptureOptions & WithTimestamps,
  callback: (this: undefined, packet: Buffer, keyframe: boolean, captureTimeUs: number) => void): boolean;
export function startCapture(options: CaptureOptions & WithoutTimestamps,
  callback: (this: undefined, packet: Buffer, keyframe: boolean) => void): boolean;
/** Options whose `timestamps` is only known at run time: the time may be missing. TypeScript widens
 *  `timestamps: true` in a variable's object literal to boolean: `as const`, `satisfies CaptureOptions` or the type
 *  `CaptureOptions & WithTimestamps` keep it true. */
export function startCapture(options: CaptureOptions,
  callback: (this: undefined, packet: Buffer, keyframe: boolean, captureTimeUs?: number) => void): boolean;
/** Ends the stream from any thread of the process, and returns at once: the worker drains the encoder
 *  (on the Media Foundation path, at most 500 ms) and tears the pipeline down by itself. Packets already
 *  queued (at most 8) and those the drained encoder still held are delivered after it returns, none after
 *  them, then `onEnd` runs once the teardown is over. A `startCapture` right after it starts at once; the
 *  new stream's set-up waits for the old teardown. Also called for you when the process exits or the
 *  environment (worker thread) that started the stream ends, and those wait for the teardown. */
export function stopCapture(): undefined;
/** Marks the next encoded frame as an IDR picture with SPS and PPS; several requests make one. */
export function requestKeyframe(): undefined;
/**
 * Applies a new target and peak bit rate from the next frame on. Only the last call before that
 * frame counts: when its value is 0 or less the rate stays as it is, so such a call also cancels an
 * earlier one not yet applied (`setBitrate(5e6); setBitrate(0)` keeps the current rate). Other values are
 * held to the encoder's 10000 - 100000000. The next onFormat says the rate in force (`bitrate`), or
 * that the encoder refused it and kept the old one (`bitrateRefused`).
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
 * silence as zeros), or of the stereo pairs interleaved with
 * `options.channels` 2 (`sampleCount` counts frames either way). The worker reads every packet as soon as the system has
 * it and keeps up to `options.bufferMs` of audio while JavaScript is busy;
 * then several packets that followed each other arrive as one block
 * (`sampleCount` says how many). `targetPid` defaults to this
 * process (so by default: everything but this application), its low 32 bits
 * are used, and a value that is not a number means the default; only the
 * boolean true includes. A number that is not finite (NaN, Infinity) means
 * the default too. Answers false when a capture is running, `callback` is
 * not a function, or `channels` is neither 1 nor 2. On a Windows build before
 * 20348 a failed activation's message says which build process loopback
 * needs. An audio client that the system invalidates (a device
 * change, an audio service restart) is made again, and the first block after
 * follows a gap. At most 16 blocks are delivered per turn of the event loop.
 * While it runs it keeps the event loop alive. With
 * `options.timestamps` the callback also gets the capture position of the
 * block's first frame as the capture client reports it (its performance
 * counter value), `followsGap`: true when the system flagged the block
 * as following a discontinuity (samples were lost before it), and
 * `timeUncertain`: true when the system flagged that position as unreliable.
 */
export function startLoopback(
  callback: (this: undefined, samples: Float32Array, sampleCount: number, captureTimeUs: number, followsGap: boolean,
    /** True when the system flagged the block's capture position as unreliable
     *  (AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR): `captureTimeUs` may be off, and a
     *  block that does not follow a gap is better placed right after the one before it. */
    timeUncertain: boolean) => void,
  targetPid: number | undefined, includeTree: boolean | undefined, options: LoopbackOptions & WithTimestamps): boolean;
export function startLoopback(callback: (this: undefined, samples: Float32Array, sampleCount: number) => void,
  targetPid?: number, includeTree?: boolean, options?: LoopbackOptions & WithoutTimestamps): boolean;
/** Options whose `timestamps` is only known at run time: the time and both flags may be missing (see
 *  startCapture for a variable's `timestamps: true`). */
export function startLoopback(
  callback: (this: undefined, samples: Float32Array, sampleCount: number, captureTimeUs?: number, followsGap?: boolean,
    timeUncertain?: boolean) => void,
  targetPid?: number, includeTree?: boolean, options?: LoopbackOptions): boolean;
/** Ends the capture at once (its worker is woken, also while the activation is pending), even when JavaScript
 *  is busy; the audio captured before it (what is queued and what the worker buffered) is still delivered
 *  after it returns, nothing captured later, then `onEnd` runs. Also called for you when the process exits or the environment that started the capture ends. */
export function stopLoopback(): undefined;

export interface AudioSession {
  /** The owning process; 0 for a session of no process. */
  pid: number;
  /** The executable's file name, UTF-8; "?" when it cannot be had. */
  name: string;
  /** Whether the session is playing now. */
  active: boolean;
  /** The session's peak sample level over the system's last metering period, 0 to 1 (its
   *  IAudioMeterInformation); 0 when the meter cannot be read. */
  peak: number;
}
/** The sessions of the default playback device, in the system's order; [] when there is none. */
export function listAudioSessions(): AudioSession[];

// ---------------------------------------------------------------------------
// Stream objects: any number at once, each a promise to open, an EventEmitter,
// async iteration or an onChunk callback, and errors with a stable `code`.

/** The stable kinds of error that openCapture, openLoopback, their streams and tarvim-native/record give as
 *  `code` (and the older exports' onError objects as `kind`). docs/errors.md tells when each comes and what an
 *  application can do about it. */
export type ErrorCode =
  /** An option of a wrong type, out of its range, not going with another, or whose getter threw: `option` names it. */
  | 'ERR_INVALID_OPTION'
  /** No monitor has that index (listMonitors() counts them), or none is attached. */
  | 'ERR_MONITOR_NOT_FOUND'
  /** The window is not one listWindows() lists, or it is minimized or has no client area at the start. */
  | 'ERR_WINDOW_UNAVAILABLE'
  /** The captured window was closed; the stream has ended. */
  | 'ERR_WINDOW_CLOSED'
  /** A display mode change left the region outside the monitor; the stream has ended. */
  | 'ERR_REGION_OUTSIDE'
  /** No encoder of this machine takes the codec, bit depth, size or frame rate asked for. */
  | 'ERR_NO_ENCODER'
  /** encoder 'amf' was asked for and AMD's AMF runtime did not load. */
  | 'ERR_AMF_UNAVAILABLE'
  /** The graphics or audio device went away and could not be made again; the stream has ended. */
  | 'ERR_DEVICE_LOST'
  /** No default playback device for openLoopback({ system: true }), at its start or for about 5 s while it ran. */
  | 'ERR_NO_AUDIO_DEVICE'
  /** A feature this build of Windows lacks (process loopback before build 20348). */
  | 'ERR_WINDOWS_BUILD'
  /** A platform call failed and kept failing: `call` names it, `platformCode` is its result. */
  | 'ERR_PLATFORM'
  /** The stream delivered nothing for about 2 s though no call failed. */
  | 'ERR_STALLED'
  /** The older exports' one capture or one loopback, or a recording, already runs in this process. */
  | 'ERR_ALREADY_RUNNING'
  /** The loopback's process does not exist. */
  | 'ERR_PROCESS_NOT_FOUND'
  /** The process whose sound was taken exited; the stream has ended. */
  | 'ERR_PROCESS_EXITED'
  /** The system refused to start the stream's thread. */
  | 'ERR_NO_THREAD'
  /** The process, or the worker thread that asked, is exiting. */
  | 'ERR_SHUTTING_DOWN'
  /** The recording's file could not be made or written (`cause` is the file system's error). */
  | 'ERR_RECORDING_WRITE'
  /** A recording stopped before either stream delivered anything; no file is left. */
  | 'ERR_NOTHING_RECORDED';

interface CodedErrorFields<Code extends ErrorCode> extends Error {
  code: Code;
  /** The English message. */
  message: string;
  /** The native module's own text (Portuguese, naming the step that failed), where the error came from it. */
  detail?: string;
  /** The platform call that failed, where one did. */
  call?: string;
  /** The platform's result as an unsigned 32-bit number (an HRESULT, or an AMF_RESULT on the AMF path). */
  platformCode?: number;
  /** What was thrown underneath: the type error, what an option's getter threw, a file system error. */
  cause?: unknown;
  /** tarvim-native/record: which part failed. */
  stream?: 'video' | 'audio' | 'file';
}
/** An option that is not what it should be. */
export interface InvalidOptionError extends CodedErrorFields<'ERR_INVALID_OPTION'> {
  /** The option's name as written in the options object, for example "fps" or "capture.fps". */
  option: string;
}
/** A platform call that failed. */
export interface PlatformError extends CodedErrorFields<'ERR_PLATFORM'> {
  /** The HRESULT (or AMF_RESULT) as an unsigned 32-bit number: 0x887a0005 is 2289696773. */
  platformCode: number;
  /** The call that failed, for example "DuplicateOutput". */
  call: string;
}
/** Any other kind. */
export interface OtherCodedError extends CodedErrorFields<Exclude<ErrorCode, 'ERR_INVALID_OPTION' | 'ERR_PLATFORM'>> {}
/** The error of a stream, of a refused open and of the recorder: its `code` tells which it is. */
export type TarvimError = InvalidOptionError | PlatformError | OtherCodedError;

/** One encoded picture, shaped as WebCodecs' EncodedVideoChunkInit: `new EncodedVideoChunk(chunk)` takes it. */
export interface VideoChunk {
  /** 'key' for an IDR picture (AV1: a key frame), which carries the parameter sets; 'delta' otherwise. */
  type: 'key' | 'delta';
  /** When the picture was captured: microseconds on the clock of process.hrtime.bigint(). */
  timestamp: number;
  /** Microseconds until the next picture, as the frame rate says. */
  duration: number;
  /** The bytes: Annex B, or 4-byte length-prefixed NAL units with `format: 'avc'` / `'hevc'`; AV1 temporal units. */
  data: Uint8Array;
}

/** The colour of the pictures in WebCodecs' names (VideoColorSpaceInit). */
export type DecoderColorSpace =
  | { primaries: 'bt709'; transfer: 'bt709'; matrix: 'bt709'; fullRange: false }
  | { primaries: 'bt2020'; transfer: 'pq'; matrix: 'bt2020-ncl'; fullRange: false };

/** What WebCodecs' VideoDecoder.configure() takes to decode the stream: `decoder.configure(capture.decoderConfig)`. */
export interface DecoderConfig {
  /** The codec string, as onFormat's codecString: "avc1.640028", "hvc1.1.6.L120.90", "av01.0.08M.10". */
  codec: string;
  codedWidth: number;
  codedHeight: number;
  /** The avcC (H.264) or hvcC (HEVC) record with the length-prefixed form; AV1's av1C when known. Absent
   *  for Annex B, where the parameter sets travel in the key frames. */
  description?: Uint8Array;
  colorSpace: DecoderColorSpace;
}

/** How H.264 or HEVC chunks are framed, as WebCodecs names it. */
export type BitstreamFormat<LengthPrefixed extends 'avc' | 'hevc'> = { format: 'annexb' | LengthPrefixed };

/** openCapture's options: startCapture's (without its callbacks and `timestamps`: a stream always has its
 *  times), and what a stream object adds. */
export interface OpenCaptureOptions extends Omit<CaptureOptions, 'timestamps' | 'onError' | 'onEnd' | 'onFormat'> {
  /** Milliseconds between periodic key frames. Default 2000; 0: key frames only on the first picture and when
   *  asked for. A key frame asked for starts the interval again. */
  keyframeInterval?: number;
  /** H.264 framing: 'annexb' (the default; no `decoderConfig.description`), or 'avc': length-prefixed NAL units
   *  with the avcC record as `decoderConfig.description`. */
  avc?: BitstreamFormat<'avc'>;
  /** HEVC framing: 'annexb' (the default), or 'hevc': length-prefixed NAL units with the hvcC record. */
  hevc?: BitstreamFormat<'hevc'>;
  /** Each chunk, in order, on this thread. Without it the chunks are read by `for await (const chunk of capture)`. */
  onChunk?: (chunk: VideoChunk) => void;
  /** Aborting it stops the stream; aborted before the open resolves, the open rejects with an AbortError
   *  (code 'ABORT_ERR') and leaves nothing running. */
  signal?: AbortSignal;
}

/** A stream's counters: what the worker took and encoded, what reached the application, and how late. */
export interface CaptureStats {
  picturesTaken: number;
  picturesEncoded: number;
  chunksDelivered: number;
  picturesDropped: number;
  /** Chunks delivered per second over the last second. */
  fps: number;
  /** From capture to delivery (onChunk or the iterator), milliseconds. */
  latencyMs: { p50: number; p90: number; p99: number; max: number };
}

/** The events a stream emits. An 'error' event without a listener is thrown, as EventEmitter does. */
export interface StreamEvents<Format> {
  /** The stream's format, again after each change. */
  format: (format: Format) => void;
  /** The stream gave up; 'end' follows. */
  error: (error: TarvimError) => void;
  /** After the last chunk, however the stream ended. */
  end: () => void;
}

/** The EventEmitter methods with the stream's own events. */
interface StreamEmitter<Format> extends EventEmitter {
  on<E extends keyof StreamEvents<Format>>(event: E, listener: StreamEvents<Format>[E]): this;
  once<E extends keyof StreamEvents<Format>>(event: E, listener: StreamEvents<Format>[E]): this;
  addListener<E extends keyof StreamEvents<Format>>(event: E, listener: StreamEvents<Format>[E]): this;
  prependListener<E extends keyof StreamEvents<Format>>(event: E, listener: StreamEvents<Format>[E]): this;
  prependOnceListener<E extends keyof StreamEvents<Format>>(event: E, listener: StreamEvents<Format>[E]): this;
  off<E extends keyof StreamEvents<Format>>(event: E, listener: StreamEvents<Format>[E]): this;
  removeListener<E extends keyof StreamEvents<Format>>(event: E, listener: StreamEvents<Format>[E]): this;
  emit<E extends keyof StreamEvents<Format>>(event: E, ...args: Parameters<StreamEvents<Format>[E]>): boolean;
}

/** A running capture: one monitor, region or window, encoded as asked. */
export interface Capture extends StreamEmitter<CaptureFormat>, AsyncIterable<VideoChunk> {
  /** The latest format (what the 'format' event last gave). */
  readonly format: CaptureFormat;
  /** What VideoDecoder.configure() takes for the stream as it is now. */
  readonly decoderConfig: DecoderConfig;
  /** The next picture is a key frame; the key-frame interval starts again from it. */
  requestKeyframe(): void;
  /** The bit rate from the next picture on (held to 10000 - 100000000); the next 'format' says the rate in force.
   *  False once the stream has ended. */
  setBitrate(bitsPerSecond: number): boolean;
  stats(): CaptureStats;
  /** Stops the stream: resolves after the last chunk was handed over; none comes after it. */
  stop(): Promise<void>;
  /** The chunks in order; a loop left early (break, a throw) stops the stream. */
  [Symbol.asyncIterator](): AsyncIterator<VideoChunk>;
}

/** Starts a capture stream; resolves once it runs and its first format is known. Rejects with a TarvimError
 *  (or an AbortError) and then leaves nothing running. */
export function openCapture(options?: OpenCaptureOptions): Promise<Capture>;

/** One block of a process's sound. */
export interface AudioChunk {
  /** 32-bit float samples; stereo interleaved (L0 R0 L1 R1 ...). */
  data: Float32Array;
  /** Frames in the block: data.length / channels. */
  frames: number;
  channels: 1 | 2;
  sampleRate: number;
  /** The capture time of the block's first frame: microseconds on the clock of process.hrtime.bigint(). */
  timestamp: number;
  /** Samples were lost before this block. */
  followsGap: boolean;
}

/** The sound's format, as the 'format' event gives it. */
export interface AudioFormat {
  channels: 1 | 2;
  sampleRate: number;
}

/** A loopback stream's counters. */
export interface AudioStats {
  /** Blocks that came from the worker, reached the application, and were left out while the queue was full
   *  (the next block then follows a gap). */
  chunksReceived: number;
  chunksDelivered: number;
  chunksDropped: number;
  /** Blocks delivered per second over the last second. */
  fps: number;
  /** From capture to delivery, milliseconds. */
  latencyMs: { p50: number; p90: number; p99: number; max: number };
}

export interface OpenLoopbackOptions {
  /** true: everything the default playback device plays, every application mixed, no process named (and
   *  neither processId nor includeTree given: ERR_INVALID_OPTION naming `system`). The stream follows the
   *  default device when it changes; the first block after says `followsGap`. No playback device at the
   *  start: ERR_NO_AUDIO_DEVICE. */
  system?: true;
  /** The process whose sound is taken (or left out). Default: this process. */
  processId?: number;
  /** true (the default): the sound of the process and its descendants; false: everything else. */
  includeTree?: boolean;
  /** 1 (the default): mono; 2: stereo interleaved. */
  channels?: 1 | 2;
  /** How much sound is kept while JavaScript is busy, in ms (100 to 60000; default 2000). */
  bufferMs?: number;
  /** Each block, in order, on this thread. Without it the blocks are read by `for await`. */
  onChunk?: (chunk: AudioChunk) => void;
  /** Aborting it stops the stream, as for openCapture. */
  signal?: AbortSignal;
}

/** A running loopback of one process tree's sound (or of everything but it, or of the whole system's). */
export interface AudioStream extends StreamEmitter<AudioFormat>, AsyncIterable<AudioChunk> {
  /** The sound's format, as the 'format' event last gave it. */
  readonly format: AudioFormat;
  stats(): AudioStats;
  /** Stops the stream: resolves after the last block was handed over; none comes after it. */
  stop(): Promise<void>;
  /** The blocks in order; a loop left early (break, a throw) stops the stream. */
  [Symbol.asyncIterator](): AsyncIterator<AudioChunk>;
}

/** Starts a loopback stream; resolves once it runs. Rejects with a TarvimError and then leaves nothing running. */
export function openLoopback(options?: OpenLoopbackOptions): Promise<AudioStream>;
