// Options held in a variable: each way TypeScript keeps `timestamps: true`
// as written gives the callback its time, as the literal does.
import * as native from 'tarvim-native';
import type { CaptureOptions, LoopbackOptions, WithTimestamps } from 'tarvim-native';

const written = { fps: 30, timestamps: true } as const;
native.startCapture(written, (packet, keyframe, timeUs) => void (packet.length + timeUs.toFixed().length + Number(keyframe)));
const checked = { fps: 30, maxHeight: 720, timestamps: true } satisfies CaptureOptions;
native.startCapture(checked, (packet, keyframe, timeUs) => void timeUs.toFixed());
const named: CaptureOptions & WithTimestamps = { monitor: 0, timestamps: true, onError: (error) => void error.message };
native.startCapture(named, (packet, keyframe, timeUs) => void timeUs.toFixed());
const audio = { channels: 2, timestamps: true } satisfies LoopbackOptions;
native.startLoopback((samples, count, timeUs, followsGap, uncertain) => void [timeUs.toFixed(), followsGap, uncertain], 4242, true, audio);
const untimed = { fps: 30 } satisfies CaptureOptions;
native.startCapture(untimed, (packet, keyframe) => void [packet, keyframe]);
// @ts-expect-error without timestamps there is no time, in a variable as in a literal
native.startCapture(untimed, (packet, keyframe, timeUs: number) => void timeUs);
// A boolean known only at run time: the time may be missing.
const decided: CaptureOptions = { timestamps: process.argv.length > 2 };
native.startCapture(decided, (packet, keyframe, timeUs) => void timeUs?.toFixed());
// @ts-expect-error so it must be checked before use
native.startCapture(decided, (packet, keyframe, timeUs) => void timeUs.toFixed());
