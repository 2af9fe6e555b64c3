'use strict';
// The recorder's pure decisions: where a block of sound goes in the file,
// and the one picture size a recording keeps.

const SAMPLE_RATE = 48000;
// A block this close to where the samples so far put it is taken as it is.
const DEAD_BAND_FRAMES = 48; // 1 ms
// Further off than this (or after a gap the system flagged), the block is
// moved to its time: silence before it, or its overlap dropped. Closer, the
// difference is made up a single sample at a time.
const JUMP_FRAMES = 960; // 20 ms
// At most one sample added or removed per this many, so that adjustments are
// far apart (5 ms) and a clock 4000 ppm off is still followed.
const FRAMES_PER_ADJUSTMENT = 240;

function newAudioPlacement() {
  return { gapFrames: 0, droppedFrames: 0, driftFrames: 0 };
}

// `samples` with `count` single frames repeated (count > 0) or removed
// (count < 0), spread evenly over the block.
function adjustFrames(samples, frames, channels, count) {
  const n = Math.abs(count);
  const out = new Float32Array((frames + count) * channels);
  let from = 0;
  let to = 0;
  for (let k = 0; k < n; k++) {
    const at = Math.floor(((k + 0.5) * frames) / n);
    out.set(samples.subarray(from * channels, at * channels), to * channels);
    to += at - from;
    from = at;
    if (count > 0) {
      out.set(samples.subarray(at * channels, (at + 1) * channels), to * channels); // the frame twice
      to += 1;
    } else {
      from += 1; // the frame left out
    }
  }
  out.set(samples.subarray(from * channels, frames * channels), to * channels);
  return out;
}

// Where a block goes: `atFrame` is where its time puts it, `writtenFrames`
// what the file's sound track holds so far. Answers the silence to write
// before it and the samples to write (a copy; possibly a few frames longer
// or shorter, or cut at the front).
function placeBlock(state, samples, frames, channels, atFrame, writtenFrames, { followsGap = false, timeUncertain = false } = {}) {
  // A time the system flags as wrong says nothing: the block follows the
  // samples before it.
  const off = timeUncertain ? 0 : atFrame - writtenFrames;
  if (writtenFrames === 0) {
    // The first block: the file's sound starts where its time says, and what
    // it captured before the first picture is cut off.
    if (off >= 0) return { silenceFrames: off, samples: new Float32Array(samples), frames };
    const skip = Math.min(frames, -off);
    return { silenceFrames: 0, samples: samples.slice(skip * channels), frames: frames - skip };
  }
  if (off > 0 && (followsGap || off > JUMP_FRAMES)) {
    state.gapFrames += off;
    return { silenceFrames: off, samples: new Float32Array(samples), frames };
  }
  if (off < 0 && (followsGap || -off > JUMP_FRAMES)) {
    const skip = Math.min(frames, -off);
    state.droppedFrames += skip;
    return { silenceFrames: 0, samples: samples.slice(skip * channels), frames: frames - skip };
  }
  if (Math.abs(off) <= DEAD_BAND_FRAMES) return { silenceFrames: 0, samples: new Float32Array(samples), frames };
  const most = Math.max(1, Math.floor(frames / FRAMES_PER_ADJUSTMENT));
  const count = Math.max(-most, Math.min(most, off > 0 ? off - DEAD_BAND_FRAMES : off + DEAD_BAND_FRAMES));
  if (count === 0 || frames + count <= 0) return { silenceFrames: 0, samples: new Float32Array(samples), frames };
  state.driftFrames += count;
  return { silenceFrames: 0, samples: adjustFrames(samples, frames, channels, count), frames: frames + count };
}

// The capture's output size for a display of `width` x `height`, as the
// module picks it: at most `maxHeight` high (when positive; not below 64),
// 64 to 4096 a side, both even.
function outputSize(width, height, maxHeight) {
  let w = width;
  let h = height;
  if (maxHeight > 0 && h > maxHeight) {
    const limit = Math.max(64, Math.floor(maxHeight));
    if (h > limit) {
      w = Math.floor((limit * w) / h);
      h = limit;
    }
  }
  if (w > 4096) { h = Math.floor((h * 4096) / w); w = 4096; }
  if (h > 4096) { w = Math.floor((w * 4096) / h); h = 4096; }
  if (w < 64 && width > 0) { h = Math.max(h, Math.floor((64 * height) / width)); w = 64; }
  h = Math.min(4096, Math.max(64, h));
  return { width: w & ~1, height: h & ~1 };
}

module.exports = { SAMPLE_RATE, newAudioPlacement, placeBlock, adjustFrames, outputSize };
