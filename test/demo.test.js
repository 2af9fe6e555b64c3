'use strict';
// The README's first command: the demo records both streams on the embedded
// default machine and closes both files in their streams' onEnd.
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');
const { root, onWindows, tempDir } = require('./helpers');

const skip = onWindows ? 'the demo\'s default machine is the Linux stand-ins'
  : process.env.TARVIM_TEST_BUILD_DIR ? 'the demo loads build/Release, not the sanitizer build' : false;

test('npm run demo: an H.264 file and a complete WAV file, with the capture times of both', { skip }, () => {
  const dir = tempDir('demo');
  try {
    const base = path.join(dir, 'capture');
    const env = { ...process.env };
    delete env.TARVIM_SIM_SCENARIO;
    const run = spawnSync(process.execPath, [path.join(root, 'scripts', 'demo.js'), '1', base], { env, encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, run.stderr);
    // How many pictures a second gives depends on the machine's load; the
    // stream has key frames and pictures between them, and the file has
    // every byte streamed.
    const [, packets, keyframes, bytes] = /streamed 1 s: (\d+) packets, (\d+) key frames, (\d+) bytes/.exec(run.stdout).map(Number);
    assert.ok(keyframes >= 1 && packets > keyframes, run.stdout);
    assert.match(run.stdout, /the first block was captured \d+\.\d ms (before|after) the first packet/);
    const h264 = fs.readFileSync(`${base}.h264`);
    assert.equal(h264.length, bytes);
    assert.deepEqual([...h264.subarray(0, 5)], [0, 0, 0, 1, 0x67]); // starts with an SPS
    const wav = fs.readFileSync(`${base}.wav`);
    assert.equal(wav.toString('latin1', 0, 4), 'RIFF');
    assert.equal(wav.readUInt32LE(40), wav.length - 44); // the header was written at the end
    assert.ok(wav.length - 44 >= 4 * 48000 * 0.5, `${wav.length} bytes of WAV`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
