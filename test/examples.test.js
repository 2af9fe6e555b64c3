'use strict';
// Each example, run as a user runs it, on the embedded default machine: what
// it writes must be what it says (the screen recording decodes, the WAV holds
// the session's tone), and without the AMF runtime the examples say why in
// one line and exit 1.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');
const { root, onWindows, tempDir } = require('./helpers');

const skip = onWindows ? 'the examples\' default machine is the Linux stand-ins'
  : process.env.TARVIM_TEST_BUILD_DIR ? 'the examples load build/Release, not the sanitizer build' : false;
const ffprobe = spawnSync('ffprobe', ['-version']);

function runExample(name, args, { cwd, scenario } = {}) {
  const env = { ...process.env };
  delete env.TARVIM_SIM_SCENARIO;
  if (scenario) env.TARVIM_SIM_SCENARIO = scenario;
  return spawnSync(process.execPath, [path.join(root, 'examples', `${name}.js`), ...args],
    { cwd, env, encoding: 'utf8', timeout: 60000 });
}

test('examples on the default machine', { skip }, async (t) => {
  const dir = tempDir('examples');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));

  await t.test('record-screen writes H.264 that decodes, frame for packet', (t) => {
    const run = runExample('record-screen', ['1', 'screen.h264', '30'], { cwd: dir });
    assert.equal(run.status, 0, run.stderr);
    const [, packets, keyframes, bytes] = /screen\.h264: (\d+) packets, (\d+) key frames, (\d+) bytes/.exec(run.stdout).map(Number);
    const file = path.join(dir, 'screen.h264');
    assert.equal(fs.statSync(file).size, bytes);
    // What the example is for is a file that decodes, frame for packet; how many packets the
    // software stand-in encodes in a second depends on the machine's load.
    assert.ok(packets >= 1 && keyframes >= 1, run.stdout);
    if (ffprobe.status !== 0) return t.skip('needs ffprobe (apt-get install ffmpeg)');
    if (fs.readFileSync(file).includes('frame 0;')) return t.skip('the stand-in was built without openh264');
    const probe = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries', 'stream=width,height,nb_read_frames',
      '-of', 'json', file], { encoding: 'utf8' });
    assert.equal(probe.status, 0, probe.stderr);
    const [stream] = JSON.parse(probe.stdout).streams;
    assert.deepEqual([stream.width, stream.height, Number(stream.nb_read_frames)], [1920, 1080, packets]);
  });

  await t.test('record-process-audio finds the playing session and writes its tone to a WAV file', () => {
    const run = runExample('record-process-audio', ['', '1', 'tone.wav'], { cwd: dir });
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stdout, /recording toneplayer\.exe \(pid 4242\)/);
    const samples = Number(/tone\.wav: (\d+) samples/.exec(run.stdout)[1]);
    const wav = fs.readFileSync(path.join(dir, 'tone.wav'));
    assert.equal(wav.toString('latin1', 0, 4), 'RIFF');
    assert.deepEqual([wav.readUInt16LE(20), wav.readUInt16LE(22), wav.readUInt32LE(24)], [3, 1, 48000]);
    assert.equal(wav.readUInt32LE(40), samples * 4);
    assert.equal(wav.length, 44 + samples * 4);
    assert.ok(samples >= 48000 / 2, `${samples} samples`);
    const pcm = new Float32Array(wav.buffer.slice(wav.byteOffset + 44, wav.byteOffset + wav.length));
    const rms = Math.sqrt(pcm.reduce((sum, x) => sum + x * x, 0) / pcm.length);
    assert.ok(rms > 0.01, `rms ${rms}: silence, not the tone`);
  });

  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    await t.test(`record-mp4 records the loudest session and the screen until ${signal}, then finishes a playable file`, async (t) => {
      if (ffprobe.status !== 0) return t.skip('needs ffprobe (apt-get install ffmpeg)');
      const env = { ...process.env };
      delete env.TARVIM_SIM_SCENARIO;
      const child = spawn(process.execPath, [path.join(root, 'examples', 'record-mp4.js')], { cwd: dir, env });
      let out = '';
      child.stdout.on('data', (chunk) => {
        out += chunk;
        // Two seconds after it says it records, as a user presses Ctrl-C or the system ends it.
        if (/Ctrl-C to stop/.test(out) && !child.interrupting) child.interrupting = setTimeout(() => child.kill(signal), 2000);
      });
      let err = '';
      child.stderr.on('data', (chunk) => { err += chunk; });
      const status = await new Promise((resolve) => child.on('close', resolve));
      assert.equal(status, 0, `${out}${err}`);
      assert.match(out, /^sound: toneplayer\.exe \(pid 4242, peak 0\.25\)$/m); // louder than voicechat.exe
      const [, name, seconds] = new RegExp(`^${signal}: (recording-[\\dT-]+Z\\.mp4): ([\\d.]+) s, \\d+ frames`, 'm').exec(out);
      assert.ok(Number(seconds) > 1.5, out);
      const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,duration,start_time', '-of', 'json', path.join(dir, name)], { encoding: 'utf8' });
      assert.equal(probe.status, 0, probe.stderr);
      const streams = JSON.parse(probe.stdout).streams;
      assert.deepEqual(streams.map((s) => s.codec_name), ['h264', 'aac']);
      // Each track ends with the recording (the sound's AAC priming starts before 0). The
      // pictures' end is read by mediabunny from the fragments' own times: ffmpeg may read a
      // fragmented file's video a frame late.
      const sound = streams.find((s) => s.codec_name === 'aac');
      assert.ok(Math.abs(Number(sound.start_time) + Number(sound.duration) - Number(seconds)) < 0.05, JSON.stringify(streams));
      const mb = await import('mediabunny');
      const input = new mb.Input({ source: new mb.FilePathSource(path.join(dir, name)), formats: mb.ALL_FORMATS });
      try {
        const pictures = await input.getPrimaryVideoTrack();
        const end = await pictures.computeDuration();
        assert.ok(Math.abs(end - Number(seconds)) < 0.05, `pictures end at ${end} s, the recording ${seconds} s`);
      } finally {
        input.dispose?.();
      }
    });
  }

  await t.test('list-sessions prints the session with its state', () => {
    const run = runExample('list-sessions', []);
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stdout, /^\s*4242 {2}playing {2}toneplayer\.exe$/m);
  });

  await t.test('pick-frame-rate measures each rate down to one that keeps up and names it', () => {
    const run = runExample('pick-frame-rate', []);
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stdout, /encoder accepts: 1920x1080@60, 1920x1080@120, 2560x1440@60, 3840x2160@60, 3840x2160@120/);
    const measured = [...run.stdout.matchAll(/^ *(\d+) fps at 1920x1080: [\d.]+ fps encoded.*?( \(falls behind\))?$/gm)];
    assert.ok(measured.length >= 1, run.stdout);
    const last = measured[measured.length - 1];
    assert.ok(measured.slice(0, -1).every((m) => m[2]), 'only the last measured rate keeps up');
    if (last[2]) assert.match(run.stdout, /even 30 fps falls behind/);
    else assert.match(run.stdout, new RegExp(`stream at ${last[1]} fps: startCapture\\(\\{ monitor: 0, fps: ${last[1]} \\}`));
  });

  await t.test('without the AMF runtime the video examples say why and exit 1', () => {
    const machine = path.join(dir, 'no-amf.txt');
    fs.writeFileSync(machine, 'adapter 0x1002 AMD Radeon RX 7800 XT\noutput 1 0 0 1920 1080\n');
    for (const [name, message] of [
      ['record-screen', /^capture failed: AMF nao inicializou \(driver AMD\?\)$/m],
      ['pick-frame-rate', /no hardware encoder: AMF nao inicializou \(driver AMD\?\)/],
    ]) {
      const run = runExample(name, ['1'], { cwd: dir, scenario: machine });
      assert.equal(run.status, 1, `${name}: ${run.stdout}`);
      assert.match(run.stderr, message, name);
    }
  });
});

// Every js and ts block of README.md and docs/*.md, run as a program of its
// own on the default machine, from a folder where 'tarvim-native' is this
// checkout: it must end by itself with status 0 and nothing on stderr. A block that imports is an
// ES module; a ts block is transpiled first. One that prints "Ctrl-C to stop"
// gets SIGINT then, as a user would press it. A block that calls an export
// the loaded module lacks (or the native stream beneath it) is skipped,
// saying which.
const docPages = () => ['README.md', ...fs.readdirSync(path.join(root, 'docs')).filter((f) => f.endsWith('.md')).sort().map((f) => `docs/${f}`)];

function codeBlocks(page) {
  const lines = fs.readFileSync(path.join(root, page), 'utf8').split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    const open = /^```(\w*)\s*$/.exec(lines[i]);
    if (!open) continue;
    const end = lines.indexOf('```', i + 1);
    assert.ok(end > i, `${page}:${i + 1}: a block that is not closed`);
    if (['js', 'ts', 'mjs'].includes(open[1])) blocks.push({ line: i + 1, lang: open[1], code: lines.slice(i + 1, end).join('\n') });
    i = end;
  }
  return blocks;
}

// The stream objects over the older exports' one slot (what index.js falls
// back to without these native exports) cannot run the pages' several
// streams at once: their examples wait for the native streams.
const nativeBeneath = { openCapture: 'openCaptureStream', openLoopback: 'openLoopbackStream' };

function declaredExports() {
  const names = new Set();
  for (const file of ['index.d.ts', 'record.d.ts']) {
    for (const [, name] of fs.readFileSync(path.join(root, file), 'utf8').matchAll(/^export function (\w+)/gm)) names.add(name);
  }
  return names;
}

function loadedExports() {
  const run = spawnSync(process.execPath, ['-e', `console.log(JSON.stringify([...Object.keys(require('.')), ...Object.keys(require('./record'))]))`],
    { cwd: root, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return new Set(JSON.parse(run.stdout));
}

async function runBlock(dir, file, env) {
  const child = spawn(process.execPath, [file], { cwd: dir, env });
  let out = '';
  let err = '';
  child.stdout.on('data', (data) => {
    out += data;
    if (/Ctrl-C to stop/.test(out) && !child.interrupted) child.interrupted = child.kill('SIGINT');
  });
  child.stderr.on('data', (data) => { err += data; });
  const killer = setTimeout(() => child.kill('SIGKILL'), 120000);
  const [status, signal] = await new Promise((resolve) => child.on('close', (...args) => resolve(args)));
  clearTimeout(killer);
  return { status, signal, out, err };
}

test('every js and ts example of README.md and docs/ runs', { skip }, async (t) => {
  const dir = tempDir('doc-examples');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'tarvim-native'), 'junction');
  // Electron's main process for the Electron page: an app that quits when asked, holding the quit while a
  // before-quit listener prevents it, and quits by itself once ready.
  fs.mkdirSync(path.join(dir, 'node_modules', 'electron'));
  fs.writeFileSync(path.join(dir, 'node_modules', 'electron', 'index.js'), `
    const { EventEmitter } = require('events');
    const app = new EventEmitter();
    app.whenReady = () => Promise.resolve();
    app.quit = () => {
      let prevented = false;
      app.emit('before-quit', { preventDefault: () => { prevented = true; } });
      if (!prevented) { console.log('electron stand-in: quit'); process.exit(0); }
    };
    setTimeout(() => app.quit(), 1500);
    module.exports = { app };`);
  const ts = require('typescript');
  const declared = declaredExports();
  const loaded = loadedExports();
  const env = { ...process.env, TARVIM_SIM_SCENARIO: 'default' };
  let count = 0;
  for (const page of docPages()) {
    for (const block of codeBlocks(page)) {
      const name = `${page}:${block.line}`;
      count++;
      await t.test(name, async (t) => {
        const calls = [...declared].filter((fn) => new RegExp(`\\b${fn}\\b`).test(block.code));
        const missing = calls.flatMap((fn) => [fn, nativeBeneath[fn]]).filter((fn) => fn && !loaded.has(fn));
        if (missing.length) {
          console.log(`# ${name}: skipped, the loaded module has no ${missing.join(', ')}`);
          return t.skip(`awaits ${missing.join(', ')}`);
        }
        const esm = block.lang === 'mjs' || /^(import|export)\s/m.test(block.code);
        let code = block.code;
        if (block.lang === 'ts') {
          code = ts.transpileModule(code, { compilerOptions: { module: esm ? ts.ModuleKind.ESNext : ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 } }).outputText;
        }
        const file = path.join(dir, `${page.replace(/\W/g, '-')}-${block.line}${esm ? '.mjs' : '.cjs'}`);
        fs.writeFileSync(file, code);
        const run = await runBlock(dir, file, env);
        assert.equal(run.status, 0, `${name} ended with ${run.signal || run.status}\n${run.out}${run.err}`);
        // An error an example reports (onError, a rejected promise it catches and prints) goes to stderr.
        assert.equal(run.err, '', `${name} wrote to stderr\n${run.out}`);
      });
    }
  }
  assert.ok(count > 0, 'no example found');
});
