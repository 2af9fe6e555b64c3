'use strict';
// The MP4 muxer over a file target: a picture track in the capture's codec,
// and sound tracks encoded to AAC. Every step is queued in order; the first
// failure (the file could not be written) stops the queue and is kept.
const { fileSink, inBandHevcPatches, writeFailure, openTarget, closeTarget, removeTarget, commitTarget } = require('./file.js');

const SAMPLE_RATE = 48000;
// The capture is asked for a key frame this often, so that fragments close
// about once a second (a fragment starts with one).
const FRAGMENT_US = 0.9e6;

let mediaLibraries = null;
// mediabunny and its AAC encoder are ES modules; they are loaded on the
// first recording, once.
function loadMedia() {
  if (!mediaLibraries) {
    mediaLibraries = Promise.all([import('mediabunny'), import('@mediabunny/aac-encoder')]).then(([mb, aac]) => {
      if (!mb.canEncodeAudio || typeof aac.registerAacEncoder !== 'function') throw new Error('mediabunny is missing its encoder API');
      aac.registerAacEncoder();
      return mb;
    });
    mediaLibraries.catch(() => { mediaLibraries = null; });
  }
  return mediaLibraries;
}

// "avc1.PPCCLL" from the first SPS of an Annex-B access unit.
function avcCodecString(annexB) {
  for (let i = 0; i + 7 < annexB.length; i++) {
    const startCode = annexB[i] === 0 && annexB[i + 1] === 0 && annexB[i + 2] === 1;
    if (startCode && (annexB[i + 3] & 0x1f) === 7) {
      const hex = (byte) => byte.toString(16).padStart(2, '0');
      return `avc1.${hex(annexB[i + 4])}${hex(annexB[i + 5])}${hex(annexB[i + 6])}`;
    }
  }
  return null;
}

// An AV1 temporal unit without its temporal delimiter: an MP4 sample holds
// the OBUs of one temporal unit, and no delimiters.
function withoutTemporalDelimiters(temporalUnit) {
  const kept = [];
  let at = 0;
  while (at < temporalUnit.length) {
    const start = at;
    const header = temporalUnit[at++];
    if (header & 0x04) at++; // the extension header
    let size = 0;
    for (let shift = 0; at < temporalUnit.length; shift += 7) {
      const byte = temporalUnit[at++];
      size += (byte & 0x7f) * 2 ** shift;
      if (!(byte & 0x80)) break;
    }
    if (!(header & 0x02)) size = temporalUnit.length - at; // no size field: the rest
    at = Math.min(temporalUnit.length, at + size);
    if ((header >> 3 & 0x0f) !== 2) kept.push(temporalUnit.subarray(start, at));
  }
  if (kept.length === 1) return kept[0];
  const whole = new Uint8Array(kept.reduce((sum, part) => sum + part.length, 0));
  let offset = 0;
  for (const part of kept) { whole.set(part, offset); offset += part.length; }
  return whole;
}

// The track's codec as mediabunny names it, from the capture's "codec".
const trackCodecs = { h264: 'avc', hevc: 'hevc', av1: 'av1' };

class Muxer {
  // `settings`: { codec (null: no picture track), soundTracks, channels, audioBitrate, fragmented, overwrite,
  // onFailed(error) }.
  constructor(mb, file, settings) {
    this.mb = mb;
    this.file = file;
    this.settings = settings;
    this.target = null;
    this.output = null;
    this.video = null;
    this.audio = [];
    this.bytes = 0;
    this.pictures = 0;
    this.soundFrames = [];
    this.writes = Promise.resolve();
    this.failure = null;
    this.videoClosed = settings.codec === null;
  }

  // The file's header on the disk before this resolves, so a path that
  // cannot be written rejects now.
  async open() {
    const { mb, settings } = this;
    try {
      this.target = await openTarget(this.file, settings.overwrite);
    } catch (error) {
      throw writeFailure(error);
    }
    const sink = fileSink(this.target.fd, { fragmented: settings.fragmented, onWritten: (end) => { this.bytes = end; }, onFailed: (error) => this.failed(error) });
    const onMoov = settings.codec === 'hevc' ? (moov, position) => sink.patches.push(...inBandHevcPatches(moov, position)) : undefined;
    const format = new mb.Mp4OutputFormat(settings.fragmented
      // Every key frame closes a fragment: the key frames come about a
      // second apart, some a little less.
      ? { fastStart: 'fragmented', minimumFragmentDuration: FRAGMENT_US / 2e6, onMoov }
      : { fastStart: false, onMoov });
    this.output = new mb.Output({ format, target: new mb.StreamTarget(sink.stream, { chunked: false }) });
    if (settings.codec !== null) {
      this.video = new mb.EncodedVideoPacketSource(trackCodecs[settings.codec]);
      this.output.addVideoTrack(this.video); // no frame rate: pictures keep their own capture times
    }
    for (let track = 0; track < settings.soundTracks; track++) {
      const source = new mb.AudioSampleSource({ codec: 'aac', bitrate: settings.audioBitrate });
      this.output.addAudioTrack(source);
      this.audio.push(source);
      this.soundFrames.push(0);
    }
    await this.output.start();
    if (this.failure) throw this.failure;
    await this.target.handle.datasync().catch(() => {}); // a pipe or device cannot sync
  }

  write(step) {
    this.writes = this.writes.then(() => (this.failure ? undefined : step())).catch((error) => this.failed(error));
  }

  failed(error) {
    if (this.failure) return;
    this.failure = writeFailure(error);
    if (this.settings.onFailed) this.settings.onFailed(this.failure);
  }

  // One picture, at `fileUs` in the file, lasting `durationUs`; `format` is
  // the capture's latest onFormat, whose codec string names the track.
  addPicture(data, keyframe, fileUs, durationUs, format) {
    const codec = this.settings.codec;
    const sample = codec === 'av1' ? withoutTemporalDelimiters(data) : data;
    const packet = new this.mb.EncodedPacket(sample, keyframe ? 'key' : 'delta', fileUs / 1e6, durationUs / 1e6);
    let meta;
    if (this.pictures === 0) {
      const told = format && typeof format.codecString === 'string' ? format.codecString : '';
      let codecString = told || avcCodecString(data) || 'avc1.640028';
      // The parameter sets stay in the samples: an in-band HEVC track.
      if (codec === 'hevc') codecString = codecString.replace(/^hvc1\./, 'hev1.');
      meta = { decoderConfig: { codec: codecString, codedWidth: format ? format.width : 0, codedHeight: format ? format.height : 0 } };
    }
    this.pictures++;
    this.write(() => this.video.add(packet, meta));
  }

  closeVideo() {
    if (this.videoClosed) return;
    this.videoClosed = true;
    this.write(() => this.video.close());
  }

  // The next `frames` of sound track `track` (interleaved f32).
  addSound(track, data, frames) {
    const sample = new this.mb.AudioSample({
      data, format: 'f32', numberOfChannels: this.settings.channels, sampleRate: SAMPLE_RATE,
      timestamp: this.soundFrames[track] / SAMPLE_RATE,
    });
    this.soundFrames[track] += frames;
    const source = this.audio[track];
    this.write(async () => {
      try { await source.add(sample); } finally { sample.close(); }
    });
  }

  // Waits for every queued step, then writes the index (a plain MP4's, or a
  // fragmented one's last fragment) and closes the file.
  async finish() {
    await this.writes;
    if (this.failure) {
      await this.output.finalize().catch(() => {});
      await closeTarget(this.target);
      throw this.failure;
    }
    try {
      await this.output.finalize();
      await this.target.handle.datasync().catch(() => {});
    } finally {
      await closeTarget(this.target);
    }
  }

  // The replaced file goes now, once the new one runs.
  commit() {
    return commitTarget(this.target);
  }

  async remove() {
    await this.output?.cancel().catch(() => {});
    if (this.target) await removeTarget(this.target);
  }
}

module.exports = { Muxer, loadMedia, avcCodecString, withoutTemporalDelimiters, trackCodecs, FRAGMENT_US, SAMPLE_RATE };
