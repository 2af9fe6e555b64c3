'use strict';
// A stop hands over everything the encoder made: what it had ready, what it
// still held and what a drain released, in order and before onEnd, on both
// paths, whatever the encoder's kind. Here the consumer is slower than the
// capture (the queue is full at the stop) and stops from inside its
// callback; the stream must then decode without a missing reference.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { runModule, traced, needsStandIns, tempDir } = require('./helpers');

const ffmpeg = spawnSync('ffmpeg', ['-version']);
const skip = needsStandIns || (ffmpeg.status !== 0 && 'needs ffmpeg (apt-get install ffmpeg)');

const amd = 'adapter 0x1002 AMD Radeon RX 7800 XT\noutput 1 0 0\namf-runtime present\nencoder real\n';
const nvidia = 'adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 640 360\n' +
  'desktop background 202020\ndesktop rect 40 40 200 100 FF0000\ndesktop pointer 0 200 160 64 00FF00\n' +
  Array.from({ length: 120 }, (_, i) => `desktop pointer-move ${i + 1} ${(i * 23) % 560} ${(i * 7) % 280}`).join('\n') + '\n';

// What the encoder made, as its stand-in traces it: one output for each
// frame it took (AMF's encodes, the transform's accepted inputs), and for
// Media Foundation each output it handed out.
const amfOutputs = (trace) => traced(trace, 'encode encoder#').length;
const mfInputs = (trace) => traced(trace, 'Encoder ProcessInput -> 0x00000000').length;
const mfOutputs = (trace) => trace.filter((l) => /^Encoder ProcessOutput -> (idr|frame)$/.test(l)).length;

const cases = [
  { name: 'Media Foundation, synchronous, H.264, holding 2', codec: 'h264', encoder: 'mediafoundation',
    scenario: `${nvidia}mft sync software holds 2 H264 Encoder MFT\n`, outputs: mfOutputs },
  { name: 'Media Foundation, asynchronous, H.264, holding 2', codec: 'h264', encoder: 'mediafoundation',
    scenario: `${nvidia}mft async hardware holds 2 NVIDIA H.264 Encoder MFT\n`, outputs: mfOutputs },
  { name: 'Media Foundation, synchronous, HEVC, holding 2', codec: 'hevc', encoder: 'mediafoundation',
    scenario: `${nvidia}mft sync software hevc holds 2 HEVC Encoder MFT\n`, outputs: mfOutputs },
  { name: 'Media Foundation, asynchronous, HEVC, holding 3, a slow drain', codec: 'hevc', encoder: 'mediafoundation',
    scenario: `${nvidia}mft async hardware hevc holds 3 drain-ms 100 NVIDIA HEVC Encoder MFT\n`, outputs: mfOutputs },
  { name: 'AMF, H.264, late outputs, holding 3 until the drain', codec: 'h264', encoder: 'amf',
    scenario: `${amd}encoder output-delay 40\nencoder holds 3\n`, outputs: amfOutputs },
  { name: 'AMF, HEVC, late outputs, holding 3 until the drain', codec: 'hevc', encoder: 'amf',
    scenario: `${amd}encoder output-delay 40\nencoder holds 3\n`, outputs: amfOutputs },
];

// 60 fps, 30 ms a packet: the queue is full when the callback stops the stream.
function slowConsumer(c) {
  return `
    const packets = [];
    let ended;
    const end = new Promise((resolve) => { ended = resolve; });
    const errors = [];
    let endedAfter = -1;
    m.startCapture({ encoder: '${c.encoder}', codec: '${c.codec}', fps: 60, maxHeight: 360,
      onError: (e) => errors.push(e.message), onEnd: () => { endedAfter = packets.length; ended(); } },
    (buffer) => {
      packets.push(buffer.toString('hex'));
      t.busy(30);
      if (packets.length === 20) m.stopCapture();
    });
    await end;
    return { packets, errors, endedAfter };`;
}

// ffmpeg's complaints while decoding the stream, and how many frames it gave.
function decode(codec, packets) {
  const dir = tempDir('stop-decode');
  try {
    const file = path.join(dir, `stream.${codec}`);
    fs.writeFileSync(file, Buffer.concat(packets.map((hex) => Buffer.from(hex, 'hex'))));
    const run = spawnSync('ffmpeg', ['-v', 'error', '-f', codec, '-i', file, '-f', 'framemd5', '-'],
      { encoding: 'utf8', env: { ...process.env, LD_PRELOAD: '' }, maxBuffer: 1 << 26 });
    const frames = run.stdout.split('\n').filter((l) => l && !l.startsWith('#')).length;
    return { status: run.status, complaints: run.stderr.trim(), frames };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('a stop from a slow callback hands over every output the encoder gave, held and drained ones too, and the stream decodes', { skip }, () => {
  for (const c of cases) {
    const { result, trace } = runModule(slowConsumer(c), { scenario: c.scenario });
    const handedOut = c.outputs(trace);
    assert.deepEqual(result.errors, [], c.name);
    assert.ok(result.packets.length > 20, `${c.name}: ${result.packets.length} packets`);
    assert.equal(result.packets.length, handedOut, `${c.name}: ${result.packets.length} of ${handedOut} outputs reached JavaScript`);
    if (c.encoder === 'mediafoundation') assert.equal(mfInputs(trace), handedOut, `${c.name}: the transform kept none`);
    assert.equal(result.endedAfter, result.packets.length, `${c.name}: onEnd after the last packet`);
    const decoded = decode(c.codec, result.packets);
    assert.deepEqual([decoded.status, decoded.complaints], [0, ''], c.name);
    assert.equal(decoded.frames, result.packets.length, `${c.name}: one picture a packet`);
    assert.deepEqual(traced(trace, 'alive'), [], c.name);
  }
});

test('one failed ProcessInput or ProcessOutput of the only transform ends nothing: the frame is lost, its key frame kept, no output lost, no onError', { skip }, () => {
  const transforms = {
    synchronous: 'mft sync software H264 Encoder MFT\n',
    asynchronous: 'mft async hardware NVIDIA H.264 Encoder MFT\n',
  };
  const failures = ['ProcessInput mf-encoder #1', 'ProcessInput mf-encoder #10', 'ProcessOutput mf-encoder #10'];
  for (const [kind, transform] of Object.entries(transforms)) {
    for (const failure of failures) {
      const name = `${kind}, fail ${failure}`;
      const { result, trace } = runModule(`
        const packets = [];
        const keyframes = [];
        const events = [];
        let ended;
        const end = new Promise((resolve) => { ended = resolve; });
        m.startCapture({ encoder: 'mediafoundation', fps: 30, maxHeight: 360,
          onFormat: (f) => events.push(f.encoderName), onError: (e) => events.push(e.message), onEnd: () => ended() },
        (buffer, keyframe) => {
          packets.push(buffer.toString('hex'));
          keyframes.push(keyframe);
          if (packets.length === 30) m.stopCapture();
        });
        await end;
        return { packets, keyframes, events };`, { scenario: `${nvidia}${transform}fail ${failure}\n` });
      assert.equal(traced(trace, `fault ${failure.replace(/ #\d+$/, '')}`).length, 1, name);
      assert.deepEqual(result.events, [kind === 'synchronous' ? 'H264 Encoder MFT' : 'NVIDIA H.264 Encoder MFT'], name);
      assert.ok(result.packets.length >= 30, `${name}: ${result.packets.length} packets`);
      assert.equal(result.keyframes[0], true, `${name}: the first packet is a key frame`);
      assert.equal(result.packets.length, mfOutputs(trace), `${name}: every output reached JavaScript`);
      assert.equal(mfInputs(trace), mfOutputs(trace), `${name}: the transform kept none`);
      const decoded = decode('h264', result.packets);
      assert.deepEqual([decoded.status, decoded.complaints, decoded.frames], [0, '', result.packets.length], name);
    }
  }
});
