// Compiled by types.test.js with tsc --strict --noEmit: every export and both
// callbacks as an application writes them; the @ts-expect-error lines must
// fail to compile.
import * as native from 'tarvim-native';

const greeting: 'tarvim native carregado' = native.hello().msg;
const available: boolean = native.amfAvailable();
const gpu: string = native.primaryGpu().vendor;
const probe = native.probeAmf();
if (probe.ok) probe.cases.forEach((c) => c.res.length + c.code);
else probe.reason.length;
const bench = native.benchCapture(0, 60, 1000);
const fps: number = bench.ok ? bench.realFps : 0;

const started: boolean = native.startCapture(
  { monitor: 0, fps: 60, maxHeight: 720, bitrate: 6e6, timestamps: true,
    onError: (error) => console.error(error.message, error.code?.toFixed(), error.kind === 'ERR_PLATFORM'), onEnd: () => {} },
  (packet: Buffer, keyframe: boolean, timeUs: number) => { packet.byteLength + timeUs; keyframe; });
native.setBitrate(3e6);
native.requestKeyframe();
native.stopCapture();
native.startLoopback((samples: Float32Array, count: number) => samples.length + count, 4242, true,
  { onEnd: () => {}, bufferMs: 5000 });
native.startLoopback((samples, count, timeUs, followsGap, timeUncertain) => { samples[0]; count; timeUs.toFixed(); followsGap; timeUncertain === true; },
  undefined, undefined, { timestamps: true, channels: 2 });
native.startCapture({ fps: 30 }, (packet, keyframe) => { packet.length; keyframe; });
const askTime: boolean = Math.random() > 0.5;
native.startCapture({ timestamps: askTime }, (packet, keyframe, timeUs) => { timeUs?.toFixed(); });
native.startLoopback((samples, count, timeUs, followsGap, timeUncertain) => { timeUs?.toFixed(); followsGap === true; timeUncertain === false; },
  0, false, { timestamps: askTime });
native.stopLoopback();
const sessions: { pid: number; name: string; active: boolean; peak: number }[] = native.listAudioSessions();
const monitors: { index: number; deviceName: string; amf: boolean; desktop: { width: number } }[] = native.listMonitors();
native.startCapture({ onFormat: (f) => { const level: string = f.level; const usage: "ultraLowLatency" | "lowLatency" = f.usage; void level; void usage; } }, () => {});
void monitors;
const windows: { handle: number; title: string; processId: number; executable: string; bounds: { left: number; width: number }; minimized: boolean; monitor: number }[] = native.listWindows();
void windows;
const encoders: { api: 'amf' | 'mediafoundation'; name: string; ok: boolean; reason?: string }[] = native.listEncoders();
native.startCapture({ size: { width: 1920, height: 1080 } }, () => {});
native.startCapture({ encoder: 'auto', onFormat: (f) => { const source: 'amf' | 'duplication' | 'gdi' | 'window-wgc' | 'window-gdi' = f.captureSource; void source; } }, () => {});
native.startCapture({ window: windows[0]?.handle ?? 0, size: { width: 1280, height: 720 } }, () => {});
native.startCapture({ onFormat: (f) => { const matrix: string = f.colorSpace.matrix; const full: boolean = f.colorSpace.fullRange; void matrix; void full; } }, () => {});
// An HDR desktop kept HDR says BT.2020 with PQ; the names narrow together.
native.startCapture({ codec: 'hevc', bitDepth: 10, onFormat: (f) => {
  if (f.colorSpace.transfer === 'smpte2084') { const primaries: 'bt2020' = f.colorSpace.primaries; const matrix: 'bt2020nc' = f.colorSpace.matrix; void primaries; void matrix; }
  // @ts-expect-error ffprobe's names: the PQ transfer is "smpte2084", not "pq"
  if (f.colorSpace.transfer === 'pq') return;
} }, () => {});
void encoders;

// @ts-expect-error a window is its handle, a number
native.startCapture({ window: 'Notepad' }, () => {});
// @ts-expect-error a function is not an options object
native.startCapture(() => {}, () => {});
// @ts-expect-error the packet is a Buffer, not a string
native.startCapture({}, (packet: string) => packet);
// @ts-expect-error the samples are a Float32Array
native.startLoopback((samples: number[]) => samples);
// @ts-expect-error the encoder is one of three names
native.startCapture({ encoder: 'nvenc' }, () => {});
// @ts-expect-error fps is a number
native.startCapture({ fps: '60' }, () => {});
// @ts-expect-error a size has both sides
native.startCapture({ size: { width: 1920 } }, () => {});
// @ts-expect-error without timestamps: true there is no capture time to read
native.startCapture({}, (packet, keyframe, timeUs) => timeUs.toFixed());
// @ts-expect-error nor a callback that insists on one
native.startCapture({ timestamps: false }, (packet: Buffer, keyframe: boolean, timeUs: number) => timeUs);
// @ts-expect-error the loopback's time and flags exist only with timestamps: true
native.startLoopback((samples, count, timeUs, followsGap) => timeUs.toFixed() + followsGap);
// @ts-expect-error the uncertain-time flag is a boolean
native.startLoopback((samples, count, timeUs, followsGap, timeUncertain: number) => timeUncertain, 0, false, { timestamps: true });
// @ts-expect-error nor where the options leave it unsaid
native.startLoopback((samples, count, timeUs) => timeUs.toFixed(), 4242, true, { bufferMs: 500 });
// @ts-expect-error one or two channels
native.startLoopback(() => {}, 0, false, { channels: 6 });

export { greeting, available, gpu, fps, started, sessions };

// The recording helper.
import { startRecording } from 'tarvim-native/record';
async function recordFor(ms: number): Promise<number> {
  const recording = await startRecording('out.mp4', { capture: { fps: 30, maxHeight: 720 }, audio: { targetPid: 4242, includeTree: true },
    onError: (error) => console.error(error.stream, error.message), fragmented: true, overwrite: false,
    onPacket: (packet: Buffer, keyframe: boolean, timeUs: number) => void [packet.length, keyframe, timeUs],
    onProgress: ({ durationMs, bytes }) => void (durationMs + bytes) });
  recording.pause();
  recording.resume();
  recording.requestKeyframe();
  recording.setBitrate(4e6);
  await new Promise((resolve) => setTimeout(resolve, ms));
  const summary = await recording.stop();
  // @ts-expect-error a file is named by a path
  void startRecording(42);
  const drift: number = summary.audioDriftMs + summary.bytes;
  void drift;
  // One application: its window and its process tree's sound.
  void startRecording('app.mp4', { window: 0x10010 });
  // @ts-expect-error the recording sets its own timestamps
  void startRecording('x.mp4', { capture: { timestamps: false } });
  return summary.durationMs + summary.videoFrames;
}
void recordFor;
