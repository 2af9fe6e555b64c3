// The stream objects as an application writes them; compiled by
// types.test.js in a strict application, with and without lib DOM.
import * as native from 'tarvim-native';
import type { Capture, CaptureStats, DecoderConfig, OpenCaptureOptions, TarvimError, VideoChunk } from 'tarvim-native';

function describe(error: TarvimError): string {
  switch (error.code) {
    case 'ERR_INVALID_OPTION': return `${error.option}: ${error.message}`;
    case 'ERR_PLATFORM': return `${error.call} 0x${error.platformCode.toString(16)}`;
    default: return error.code;
  }
}

export async function streams(): Promise<number> {
  const controller = new AbortController();
  // Options held in a variable, typed by the package's own name.
  const options: OpenCaptureOptions = { monitor: 0, fps: 60, maxHeight: 720, codec: 'h264', keyframeInterval: 500,
    avc: { format: 'avc' }, signal: controller.signal };
  const capture: Capture = await native.openCapture(options);
  capture.on('format', (format) => void format.codecString.length);
  capture.on('error', (error) => console.error(describe(error)));
  capture.once('end', () => {});
  const config: DecoderConfig = capture.decoderConfig;
  const description: Uint8Array | undefined = config.description;
  capture.requestKeyframe();
  const accepted: boolean = capture.setBitrate(4e6);
  let bytes = 0;
  for await (const chunk of capture) {
    const key: boolean = chunk.type === 'key';
    bytes += chunk.data.byteLength + chunk.timestamp + chunk.duration + Number(key);
    if (bytes > 1e6) break;
  }
  const stats: CaptureStats = capture.stats();
  await capture.stop();

  // Two at once: a window, and a region with HEVC length-prefixed, chunks by callback.
  const first = native.listWindows()[0];
  const window = first ? await native.openCapture({ window: first.handle, encoder: 'auto' }) : undefined;
  const chunks: VideoChunk[] = [];
  const region = await native.openCapture({ region: { left: 0, top: 0, width: 640, height: 360 }, codec: 'hevc',
    hevc: { format: 'hevc' }, bitDepth: 10, onChunk: (chunk) => void chunks.push(chunk) });
  await Promise.all([window?.stop(), region.stop()]);

  const audio = await native.openLoopback({ processId: 4242, includeTree: true, channels: 2, bufferMs: 500, signal: controller.signal });
  audio.on('format', ({ channels, sampleRate }) => void (channels + sampleRate));
  audio.on('error', (error) => void error.message);
  for await (const block of audio) {
    const sample: number | undefined = block.data[0];
    void [sample, block.frames * block.channels, block.sampleRate, block.timestamp, block.followsGap];
    break;
  }
  const heard: number = audio.stats().chunksDelivered + audio.format.channels;
  await audio.stop();
  const others = await native.openLoopback({ processId: 5150, includeTree: false, onChunk: (block) => void block.frames });
  await others.stop();
  const microphone = native.listAudioDevices().find((device) => device.kind === 'capture' && device.isDefault);
  const voice = await native.openMicrophone(microphone ? { device: microphone.id, channels: 1 } : {});
  for await (const block of voice) {
    const samples: Float32Array = block.data;
    bytes += samples.length;
    break;
  }
  await voice.stop();
  controller.abort();

  try {
    await native.openCapture({ monitor: 7 });
  } catch (error) {
    const coded = error as TarvimError;
    if (coded.code === 'ERR_MONITOR_NOT_FOUND' || coded.code === 'ERR_WINDOW_UNAVAILABLE') bytes += 1;
    if (coded.code === 'ERR_RECORDING_WRITE' && coded.stream === 'file') bytes += 1;
  }

  // @ts-expect-error fps is a number
  void native.openCapture({ fps: '30' });
  // @ts-expect-error H.264's length-prefixed form is 'avc', not 'hevc'
  void native.openCapture({ avc: { format: 'hevc' } });
  // @ts-expect-error a stream always has its times: no timestamps option
  void native.openCapture({ timestamps: true });
  // @ts-expect-error a capture emits 'format', 'error' and 'end', not 'data'
  capture.on('data', () => {});
  // @ts-expect-error the 'format' listener gets the format, not a chunk
  capture.on('format', (format: VideoChunk) => format);
  // @ts-expect-error a device is named by its id, a string
  void native.openMicrophone({ device: 3 });
  // @ts-expect-error an audio block's samples are floats
  void native.openLoopback({ onChunk: (block: { data: Int16Array }) => block });
  // @ts-expect-error a platform code is there only where the code says ERR_PLATFORM
  void ((error: TarvimError) => error.platformCode.toFixed());
  // @ts-expect-error no such code
  void ((error: TarvimError) => error.code === 'ERR_NOPE');

  return bytes + heard + Number(accepted) + stats.latencyMs.p99 + stats.fps + (description?.length ?? 0) + chunks.length;
}
