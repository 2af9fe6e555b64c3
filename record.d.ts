/// <reference types="node" />
// Typings of tarvim-native/record: the screen and a loopback stream into one MP4 file.
// It declares everything it uses itself or takes it from ./index: nothing of
// the recorder's own dependencies (mediabunny's WebCodecs typings) reaches an
// application's program through it.
import type { CaptureOptions, ErrorCode, StreamError } from './index';

/** One sound source of a list, with its gain (0 to 16, default 1): a process tree's sound (includeTree true, the
 *  default) or everything but it (false); a microphone (true: the default capture device, or an id from
 *  listAudioDevices()); or everything the default render device plays. */
export type SoundSource =
  | { processId: number; includeTree?: boolean; gain?: number }
  | { microphone: true | string; gain?: number }
  | { system: true; gain?: number };

export interface RecordingOptions {
  /** The screen stream's options (monitor, region, fps, maxHeight, bitrate, size, encoder, codec, onFormat); its
   *  timestamps and its onError and onEnd are the recording's own. `encoder` is 'auto' unless given. `size`, unless
   *  given, is the output size of what the first display mode captures: the region's with `region`, else the
   *  monitor's (held to maxHeight either way); every later mode is scaled into it. A window's recording keeps the
   *  size its stream starts at (the client area's, held to maxHeight), or `size`. HEVC is written as an 'hev1'
   *  track: the parameter sets stay in the samples, on every key frame. */
  capture?: Omit<CaptureOptions, 'timestamps' | 'onError' | 'onEnd'> | false;
  /** One application: that window (a handle from listWindows(), as capture.window), and unless `audio` names
   *  another target the sound of the window's process and its children. */
  window?: number;
  /** The sound: a process tree (includeTree true) or everything but it (the default, with this process as
   *  the target; with `window`, the window's process tree); stereo unless channels is 1. false: pictures only. */
  audio?: { targetPid?: number; includeTree?: boolean; channels?: 1 | 2; bufferMs?: number } | SoundSource[] | false;
  /** With a list of sources: 'mixed' (the default) sums them into one stereo track, 'separate' gives each source
   *  its own track, in the list's order. Each source is placed by its own times and follows its own clock; one
   *  that fails or ends leaves the others and the picture going (onError names it by `source`, its index). */
  tracks?: 'mixed' | 'separate';
  /** AAC bit rate, 8000 to 512000 bits per second. Default 128000. */
  audioBitrate?: number;
  /** true (the default): a fragmented MP4, written fragment by fragment (about a second each), that plays up to
   *  its last fragment whatever happens to the process. false: a plain MP4, whose index is written at stop(). */
  fragmented?: boolean;
  /** Replace a file that exists at the path, once the recording has started. Default false: such a path is
   *  refused (EEXIST). */
  overwrite?: boolean;
  /** A stream that ended by itself ('video', 'audio': the other one goes on recording), or the file that could not
   *  be written ('file': the recording has ended; a fragmented file is cut back to its last whole fragment, so what
   *  stays decodes and plays to its end). */
  onError?: (error: StreamError & { stream: 'video' | 'audio' | 'file'; source?: number; code?: ErrorCode | string | number }) => void;
  /** Each packet of the stream, in its codec (capture.codec; onFormat's codecString names it), as the capture
   *  gave it, with its capture time: H.264 or HEVC access units in Annex B (VPS, SPS and PPS on every HEVC key
   *  frame), or AV1 temporal units each beginning with its temporal delimiter (the file's samples go without it).
   *  The same stream the file gets, for example to send live. */
  onPacket?: (packet: Buffer, keyframe: boolean, captureTimeUs: number) => void;
  /** Each block of sound as its source gave it (interleaved when stereo), with its capture time and the source's
   *  index in the list (0 for the one loopback of the object form). */
  onAudio?: (samples: Float32Array, sampleCount: number, captureTimeUs: number, source: number) => void;
  /** About once a second while the streams deliver: the file's length so far. */
  onProgress?: (progress: { durationMs: number; bytes: number }) => void;
}

export interface RecordingSummary {
  file: string;
  /** Pictures written. */
  videoFrames: number;
  /** Sound written, in 48 kHz frames, silence for gaps included. */
  audioFrames: number;
  /** From the first picture to the end of the last picture or sound, pauses left out. */
  durationMs: number;
  /** Silence put where sound was lost, and sound dropped where blocks overlapped. */
  audioGapMs: number;
  audioDroppedMs: number;
  /** Single samples repeated (positive) or left out (negative) to follow a sound card's clock. */
  audioDriftMs: number;
  /** The first and last pictures' capture times, microseconds on the clock of process.hrtime(); null without
   *  pictures. */
  firstFrameTimeUs: number | null;
  lastFrameTimeUs: number | null;
  /** The file's size. */
  bytes: number;
  fragmented: boolean;
}

export interface Recording {
  /** Stops the streams this recording started, writes what they still deliver and finishes the file. The same
   *  promise on every call; it rejects when nothing was recorded (no file is left) or the file failed. */
  stop(): Promise<RecordingSummary>;
  /** Nothing is recorded until resume(); the file's time skips the pause. */
  pause(): void;
  resume(): void;
  /** The capture's next frame is a key frame. */
  requestKeyframe(): void;
  /** The capture's bit rate from the next frame on. */
  setBitrate(bitsPerSecond: number): void;
}

/** Starts recording into `file`: resolves once the file's header is on the disk and both streams run; rejects at
 *  once, leaving no file and no stream, when the file cannot be made (the file system's `code`, 'EEXIST' for
 *  example), an option is wrong, a recording already runs in this process, or a stream could not start (with the
 *  start's own reason and, where it has one, its `code` from ErrorCode). */
export function startRecording(file: string, options?: RecordingOptions): Promise<Recording>;

export interface ReplayBufferOptions extends Omit<RecordingOptions, 'onAudio' | 'onProgress'> {
  /** How much is kept: the last `seconds` (1 to 3600), plus at most one key-frame interval (a second). */
  seconds: number;
}

export interface ReplaySummary extends RecordingSummary {
  /** The capture time at the clip's 0: its first picture's (a key frame), or with sound only its first sound. */
  startTimeUs: number;
}

export interface ReplayBuffer {
  /** Writes what the buffer holds now into `file` as one MP4 (made anew, or replacing a file with `overwrite`), from
   *  the last key frame at or before `seconds` ago; the buffer goes on running. Any number of times. */
  save(file: string, options?: { overwrite?: boolean }): Promise<ReplaySummary>;
  /** What the buffer holds: its bytes, key-frame groups and the span they cover. */
  stats(): { bytes: number; groups: number; spanMs: number };
  requestKeyframe(): void;
  setBitrate(bitsPerSecond: number): void;
  /** Stops its streams and lets go of what it holds; a save after it rejects (ERR_NOTHING_RECORDED). */
  stop(): Promise<void>;
}

/** Keeps the last `seconds` of the screen and its sound in memory, its streams running beside any recording or
 *  other stream; rejects, leaving nothing running, when an option is wrong or a stream could not start. */
export function startReplayBuffer(options: ReplayBufferOptions): Promise<ReplayBuffer>;
