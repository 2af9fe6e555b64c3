// The typings from an ES module, as a TypeScript application with module
// nodenext sees the package: through its exports map, by the package's name.
import native, { startCapture } from 'tarvim-native';
import { startRecording, type RecordingSummary } from 'tarvim-native/record';

const loaded: boolean = native.hello().ok && typeof startCapture === 'function';
const recording = await startRecording('a.mp4', {
  capture: { fps: 30, size: { width: 1280, height: 720 } },
  onPacket: (packet, keyframe, timeUs) => void [packet.length, keyframe, timeUs],
});
const summary: RecordingSummary = await recording.stop();
// @ts-expect-error the recording's summary has no such field
void summary.frameRate;
void loaded;
