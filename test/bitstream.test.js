'use strict';
// The module's bitstream readers (src/capture/encoders/bitstream.cc) on
// random and mutated packets, driven by tools/bitstream_fuzz: HEVC parameter
// sets, H.264 SPS, AV1 OBUs and sequence headers, valid ones changed a little
// and made-up ones. In the sanitizer build (npm run test:asan) a read out of
// bounds or undefined behaviour anywhere in them ends the tool.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');
const { buildDir, onWindows } = require('./helpers');

const tool = path.join(buildDir, 'tools', 'bitstream_fuzz');
const skip = onWindows ? 'the tool is built for Linux only' : false;
const sanitized = process.env.TARVIM_TEST_SANITIZER === 'address';

function fuzz(...args) {
  // In the sanitizer run the tool is checked for leaks as the module's children are.
  const env = { ...process.env };
  if (process.env.TARVIM_CHILD_ASAN_OPTIONS) env.ASAN_OPTIONS = process.env.TARVIM_CHILD_ASAN_OPTIONS;
  return spawnSync(tool, args.map(String), { encoding: 'utf8', env });
}

function summary(seed, count) {
  const run = fuzz(seed, count);
  assert.equal(run.status, 0, `seed ${seed}: ${run.signal || ''}\n${run.stderr}`);
  const match = /^seed (\d+): (\d+) inputs, (\d+) bytes, digest ([0-9a-f]{16})\n$/.exec(run.stdout);
  assert.ok(match, run.stdout);
  return { inputs: Number(match[2]), bytes: Number(match[3]), digest: match[4] };
}

test('the readers take 200000 random and mutated packets of each codec without a fault', { skip }, () => {
  const run = summary(1, 200000);
  assert.equal(run.inputs, 200000);
  assert.ok(run.bytes > run.inputs * 100, `${run.bytes} bytes`);
});

test('the same seed gives the same packets and readings; another seed others', { skip }, () => {
  const first = summary(7, 5000);
  assert.deepEqual(summary(7, 5000), first);
  assert.notEqual(summary(8, 5000).digest, first.digest);
});

test('in the sanitizer build undefined behaviour ends the process', { skip: skip || (!sanitized && 'not a sanitizer build') }, () => {
  const run = fuzz('ub');
  assert.notEqual(run.status, 0, 'a shift by 32 went through');
  assert.match(run.stderr, /runtime error: shift exponent 32/);
});
