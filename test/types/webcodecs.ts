// With lib DOM: a capture's chunks go to WebCodecs as they are. TypeScript's
// lib DOM (5.9) lacks WebCodecs' BT.2020 colour names ('bt2020', 'pq',
// 'bt2020-ncl') that an HDR stream's decoderConfig carries, so the config is
// passed as VideoDecoderConfig; everything else in it is checked.
import { openCapture } from 'tarvim-native';
import type { DecoderConfig } from 'tarvim-native';

function configOf({ colorSpace, ...rest }: DecoderConfig): VideoDecoderConfig {
  const checked: Omit<VideoDecoderConfig, 'colorSpace'> = rest;
  return { ...checked, colorSpace: colorSpace as VideoColorSpaceInit };
}

export async function decode(): Promise<void> {
  const capture = await openCapture({ codec: 'h264', avc: { format: 'avc' } });
  const decoder = new VideoDecoder({ output: (frame) => frame.close(), error: (error) => console.error(error) });
  decoder.configure(configOf(capture.decoderConfig));
  capture.on('format', () => decoder.configure(configOf(capture.decoderConfig)));
  for await (const chunk of capture) decoder.decode(new EncodedVideoChunk(chunk));
  await decoder.flush();
}
