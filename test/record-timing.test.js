'use strict';
// The recorder's placement of sound blocks and its one picture size, without
// a device.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { newAudioPlacement, placeBlock, adjustFrames, outputSize } = require('../record-timing');

const ramp = (frames, channels = 1) => Float32Array.from({ length: frames * channels }, (_, i) => Math.floor(i / channels) + (i % channels) / 4);

test('record timing: a block goes where its time says, with silence only for a real gap', () => {
  // [label, atFrame, writtenFrames, flags, silence, frames out, gap, dropped, drift]
  const cases = [
    ['the first block, after the first picture', 300, 0, {}, 300, 480, 0, 0, 0],
    ['the first block, begun before the first picture', -100, 0, {}, 0, 380, 0, 0, 0],
    ['on time', 1000, 1000, {}, 0, 480, 0, 0, 0],
    ['within the dead band', 1040, 1000, {}, 0, 480, 0, 0, 0],
    ['a clock a little slow: two samples repeated', 1100, 1000, {}, 0, 482, 0, 0, 2],
    ['a clock a little fast: two samples left out', 900, 1000, {}, 0, 478, 0, 0, -2],
    ['a flagged gap of 5 ms', 1240, 1000, { followsGap: true }, 240, 480, 240, 0, 0],
    ['an unflagged jump of 30 ms', 2440, 1000, {}, 1440, 480, 1440, 0, 0],
    ['an overlap of 30 ms', 1000, 2440, {}, 0, 0, 0, 480, 0],
    ['a flagged overlap of 2 ms', 1000, 1096, { followsGap: true }, 0, 384, 0, 96, 0],
    ['a time flagged as wrong, 50 ms late', 3400, 1000, { timeUncertain: true }, 0, 480, 0, 0, 0],
  ];
  for (const [label, at, written, flags, silence, frames, gap, dropped, drift] of cases) {
    const state = newAudioPlacement();
    const placed = placeBlock(state, ramp(480), 480, 1, at, written, flags);
    assert.deepEqual([placed.silenceFrames, placed.frames, placed.samples.length, state.gapFrames, state.droppedFrames, state.driftFrames],
      [silence, frames, frames, gap, dropped, drift], label);
  }
});

test('record timing: single frames repeated or left out far apart, channels kept together', () => {
  const stereo = ramp(480, 2);
  const longer = adjustFrames(stereo, 480, 2, 2);
  assert.equal(longer.length, 482 * 2);
  const frameAt = (samples, i) => [samples[2 * i], samples[2 * i + 1]];
  // Frames 120 and 360 come twice; every frame keeps its left and right.
  assert.deepEqual(frameAt(longer, 120), frameAt(longer, 121));
  assert.deepEqual(frameAt(longer, 361), frameAt(longer, 362));
  assert.deepEqual(frameAt(longer, 481), [479, 479.25]);
  const shorter = adjustFrames(stereo, 480, 2, -2);
  assert.equal(shorter.length, 478 * 2);
  assert.deepEqual([...frameAt(shorter, 119), ...frameAt(shorter, 120)], [119, 119.25, 121, 121.25]);
  assert.deepEqual(frameAt(shorter, 477), [479, 479.25]);
});

test('record timing: the recording\'s picture size is the capture\'s output size', () => {
  for (const [width, height, maxHeight, expected] of [
    [1920, 1080, 0, [1920, 1080]], [1920, 1080, 360, [640, 360]], [1366, 768, 720, [1280, 720]],
    [5120, 1440, 0, [4096, 1152]], [1365, 767, 0, [1364, 766]], [1920, 1080, 10, [113, 64].map((v) => v & ~1)],
  ]) assert.deepEqual(Object.values(outputSize(width, height, maxHeight)), expected, `${width}x${height} at most ${maxHeight}`);
});
