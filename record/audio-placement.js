'use strict';
// Where each block of sound goes in the file: by its capture time, after
// silence for a gap, without what overlaps, or stretched or shrunk by single
// samples to follow a sound card's clock; and several sources' sound mixed
// into one track or each on its own (soundTracks).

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

// Silence goes out a second at a time, so no write holds an array of more
// than a second of sound, however long the pause it fills.
const SILENCE_BLOCK_FRAMES = SAMPLE_RATE;
// A mix waits for its slowest live source at most this long; past it the
// slow one counts as silent there (what it brings later is an overlap).
const MIX_WAIT_FRAMES = SAMPLE_RATE;

// `samples` of `from` channels as `to` channels (1 or 2).
function toChannels(samples, frames, from, to) {
  if (from === to) return samples;
  const out = new Float32Array(frames * to);
  for (let i = 0; i < frames; i++) {
    if (to === 1) out[i] = (samples[i * from] + samples[i * from + 1]) / 2;
    else out[2 * i] = out[2 * i + 1] = samples[i * from];
  }
  return out;
}

// The sound of `sources` ([{ gain }]) in the file's tracks of `channels`:
// one track per source, or (`mixed`, more than one source) their sum in one.
// Each source is placed by its own times with its own placement state, so
// each follows its own clock. `write(track, samples, frames)` is given each
// track's next samples, in order.
function soundTracks({ sources, channels, mixed, write }) {
  mixed = mixed && sources.length > 1;
  const state = sources.map((source) => ({
    gain: source.gain === undefined ? 1 : source.gain,
    placement: newAudioPlacement(),
    placedFrames: 0, // the file's frames this source has filled, silence included
    pending: [], // placed but not yet mixed: { samples (null: silence), frames }
    ended: false,
  }));
  let mixedFrames = 0;
  const trackFrames = () => (mixed ? mixedFrames : Math.max(0, ...state.map((s) => s.placedFrames)));

  function emitSilence(track, frames) {
    for (let left = frames; left > 0;) {
      const block = Math.min(left, SILENCE_BLOCK_FRAMES);
      write(track, new Float32Array(block * channels), block);
      left -= block;
    }
  }

  function put(index, samples, frames) {
    const source = state[index];
    if (frames <= 0) return;
    source.placedFrames += frames;
    if (!mixed) {
      if (samples) write(index, samples, frames);
      else emitSilence(index, frames);
    } else {
      source.pending.push({ samples, frames });
    }
  }

  // Takes `frames` from a source's pending sound into `out`, added.
  function takeInto(source, out, frames) {
    let at = 0;
    while (at < frames && source.pending.length > 0) {
      const piece = source.pending[0];
      const count = Math.min(piece.frames, frames - at);
      if (piece.samples) {
        const base = at * channels;
        for (let i = 0; i < count * channels; i++) out[base + i] += piece.samples[i];
        piece.samples = piece.frames > count ? piece.samples.subarray(count * channels) : piece.samples;
      }
      piece.frames -= count;
      if (piece.frames === 0) source.pending.shift();
      at += count;
    }
  }

  // Mixes out what every live source has reached (`upTo`: at least so far).
  function mix(upTo = 0) {
    if (!mixed) return;
    const live = state.filter((s) => !s.ended);
    const ahead = Math.max(0, ...state.map((s) => s.placedFrames));
    for (const source of live) {
      if (ahead - source.placedFrames > MIX_WAIT_FRAMES) put(state.indexOf(source), null, ahead - MIX_WAIT_FRAMES - source.placedFrames);
    }
    let limit = live.length > 0 ? Math.min(...live.map((s) => s.placedFrames)) : ahead;
    limit = Math.max(limit, upTo);
    while (mixedFrames < limit) {
      const frames = Math.min(limit - mixedFrames, SILENCE_BLOCK_FRAMES);
      const out = new Float32Array(frames * channels);
      for (const source of state) {
        if (source.placedFrames < mixedFrames + frames) put(state.indexOf(source), null, mixedFrames + frames - source.placedFrames);
        takeInto(source, out, frames);
      }
      mixedFrames += frames;
      write(0, out, frames);
    }
  }

  return {
    tracks: mixed ? 1 : sources.length,
    // A block of source `index` whose time puts it at the file's `atFrame`.
    place(index, samples, frames, sourceChannels, atFrame, flags) {
      const source = state[index];
      if (source.ended || frames === 0) return;
      const placed = placeBlock(source.placement, toChannels(samples, frames, sourceChannels, channels), frames, channels, atFrame, source.placedFrames, flags);
      if (source.gain !== 1) for (let i = 0; i < placed.frames * channels; i++) placed.samples[i] *= source.gain;
      put(index, null, placed.silenceFrames);
      put(index, placed.samples, placed.frames);
      mix();
    },
    ended(index) {
      state[index].ended = true;
      mix();
    },
    get allEnded() { return state.every((s) => s.ended); },
    // Every track's sound (an ended source's, in mixed mode the whole mix
    // once every source ended) kept going in silence up to `frames`.
    padEnded(frames) {
      for (const [index, source] of state.entries()) if (source.ended && source.placedFrames < frames) put(index, null, frames - source.placedFrames);
      if (mixed && state.every((s) => s.ended)) mix(frames);
    },
    // Everything placed goes out; each track then reaches `frames` at least.
    flush(frames = 0) {
      const end = Math.max(frames, trackFrames(), ...state.map((s) => s.placedFrames));
      for (const [index, source] of state.entries()) if (source.placedFrames < end) put(index, null, end - source.placedFrames);
      mix(end);
    },
    // The longest track so far, in frames.
    get frames() { return trackFrames(); },
    totals() {
      const sum = (key) => state.reduce((total, s) => total + s.placement[key], 0);
      return { gapFrames: sum('gapFrames'), droppedFrames: sum('droppedFrames'), driftFrames: sum('driftFrames') };
    },
  };
}

module.exports = { SAMPLE_RATE, newAudioPlacement, placeBlock, adjustFrames, soundTracks, toChannels };
