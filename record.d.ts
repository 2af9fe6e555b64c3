/// <reference types="node" />
// Typings of tarvim-native/record: the screen and a loopback stream into one MP4 file.
import type { CaptureOptions, StreamError } from './index';

export interface RecordingOptions {
  /** The screen stream's options (monitor, fps, maxHeight, bitrate, encoder, onFormat); its timestamps and
   *  its onError and onEnd are the recording's own. */
  capture?: Omit<CaptureOptions, 'timestamps' | 'onError' | 'onEnd'>;
  /** The sound: a process tree (includeTree true) or everything but it (the default, with this process as
   *  the target); stereo unless channels is 1. false: pictures only. */
  audio?: { targetPid?: number; includeTree?: boolean; channels?: 1 | 2; bufferMs?: number } | false;
  /** AAC bit rate, bits per second. Default 128000. */
  audioBitrate?: number;
  /** A stream that ended by itself; the other one goes on recording. `stream` says which. */
  onError?: (error: StreamError & { stream: 'video' | 'audio' }) => void;
}

export interface RecordingSummary {
  file: string;
  /** Pictures written. */
  videoFrames: number;
  /** Sound written, in 48 kHz frames, silence for gaps included. */
  audioFrames: number;
  /** From the first picture to the end of the last picture or sound. */
  durationMs: number;
  /** Silence put where the sound had gaps (lost audio, a clock running slow), and sound dropped where
   *  blocks overlapped (a clock running fast). */
  audioGapMs: number;
  audioDroppedMs: number;
  /** The first and last pictures' capture times, microseconds on the clock of process.hrtime(). */
  firstFrameTimeUs: number | null;
  lastFrameTimeUs: number | null;
}

export interface Recording {
  /** Stops both streams, writes what they still deliver and finishes the file. The same promise on every call. */
  stop(): Promise<RecordingSummary>;
}

/** Starts recording into `file`: resolves once both streams run; rejects (and leaves no file) when one could
 *  not start, with the start's own reason. The module's one capture and one loopback are taken meanwhile. */
export function startRecording(file: string, options?: RecordingOptions): Promise<Recording>;
