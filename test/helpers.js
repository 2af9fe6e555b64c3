'use strict';
// Shared by the suites: where the builds are, and children that run the
// module on a machine described by a scenario (see README.md here).
const assert = require('assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..');
const onWindows = process.platform === 'win32';
// A sanitizer run (scripts/sanitize.js) points the suites at its own build.
const buildDir = onWindows ? path.join(root, 'build-win')
  : process.env.TARVIM_TEST_BUILD_DIR || path.join(root, 'build', 'Release');
const modulePath = onWindows
  ? path.join(root, 'prebuilds', 'win32-x64', 'tarvim_native.node')
  : path.join(buildDir, 'tarvim_native.node');
const standInRuntime = path.join(buildDir, 'sim-system32', 'amfrt64.dll');
const exe = onWindows ? '.exe' : '';
const apiVersionProbe = path.join(buildDir, 'tools', `api_version_probe${exe}`);

// Cases that script the machine need the stand-in platform, which only the
// Linux build has.
const needsStandIns = onWindows ? 'the Windows build runs on the real platform, not the stand-ins' : false;

// Under Windows the stand-in runtime goes where the driver puts the real one.
const system32Runtime = onWindows ? path.join(process.env.SystemRoot, 'System32', 'amfrt64.dll') : '';
function installRuntime(on) {
  if (!onWindows) return;
  if (on) fs.copyFileSync(standInRuntime, system32Runtime);
  else fs.rmSync(system32Runtime, { force: true });
}

// A child that hangs fails its test instead of stalling the run.
const childTimeoutMs = 120000;

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tarvim-${prefix}-`));
}

// The environment of a child that runs the module: in an AddressSanitizer run
// (scripts/sanitize.js) it is the one whose leaks are looked for.
function childEnvironment(extra = {}) {
  const env = { ...process.env, ...extra };
  if (process.env.TARVIM_CHILD_ASAN_OPTIONS) env.ASAN_OPTIONS = process.env.TARVIM_CHILD_ASAN_OPTIONS;
  return env;
}

// Runs `body` (JavaScript with `m` bound to the module and `t` to
// child-tools.js) in a fresh process, so process-wide state starts anew. The
// body may be async; what it returns, or what it passes to `report(value)`
// before the process ends some other way, is handed back as `result` with the
// stand-ins' trace. The child must end with `status` (0 unless told).
// Under Wine, creating a process fails now and then before the child exists,
// with an error libuv has no name for ("spawn UNKNOWN", errno -4094): seen in
// two CI runs, at a test's first spawn, and not reproduced here in 800 spawns
// in a loop nor in five sweeps. Such a launch is made once more, and said so;
// any other failure, and a child that ran, stand as they are.
const launchFailed = (error) => onWindows && error && error.code === 'UNKNOWN' && error.syscall && error.syscall.startsWith('spawn');
function spawnSyncLaunching(command, args, options) {
  const child = spawnSync(command, args, options);
  if (!launchFailed(child.error)) return child;
  console.error(`# ${path.basename(command)} could not be launched (${child.error.message}): launched once more`);
  return spawnSync(command, args, options);
}

function runModule(body, { scenario, env = {}, execPath = process.execPath, cwd, status = 0, preload } = {}) {
  const dir = tempDir('run');
  const tracePath = path.join(dir, 'trace.txt');
  const resultPath = path.join(dir, 'result.json');
  const childEnv = childEnvironment({ TARVIM_SIM_TRACE: tracePath, ...env });
  delete childEnv.TARVIM_SIM_SCENARIO;
  // A sanitizer runtime already preloaded must stay first.
  if (preload) childEnv.LD_PRELOAD = process.env.LD_PRELOAD ? `${process.env.LD_PRELOAD}:${preload}` : preload;
  if (scenario !== undefined) {
    if (scenario === 'default') {
      childEnv.TARVIM_SIM_SCENARIO = 'default';
    } else {
      childEnv.TARVIM_SIM_SCENARIO = path.join(dir, 'scenario.txt');
      fs.writeFileSync(childEnv.TARVIM_SIM_SCENARIO, scenario);
    }
  }
  const script = `
    const m = require(${JSON.stringify(modulePath)});
    const t = require(${JSON.stringify(path.join(__dirname, 'child-tools.js'))});
    const report = (value) => require('fs').writeFileSync(${JSON.stringify(resultPath)}, JSON.stringify(value === undefined ? null : value));
    (async () => { ${body} })().then((value) => { if (value !== undefined) report(value); },
      (error) => { console.error(error); process.exit(70); });`;
  const child = spawnSyncLaunching(execPath, ['-e', script], {
    env: childEnv, cwd: cwd || dir, encoding: 'utf8', timeout: childTimeoutMs,
  });
  if (child.error && child.error.code === 'ETIMEDOUT') {
    throw new Error(`child did not finish within ${childTimeoutMs} ms\n${child.stderr}`);
  }
  if (child.status !== status) {
    throw new Error(`child exited with ${child.status} ${child.signal || ''} (expected ${status})\n${child.stderr}${child.error || ''}`);
  }
  assertNoLeakOfOurs(child.stderr);
  const trace = fs.existsSync(tracePath) ? fs.readFileSync(tracePath, 'utf8').split('\n').filter(Boolean) : [];
  const result = fs.existsSync(resultPath) ? JSON.parse(fs.readFileSync(resultPath, 'utf8')) : undefined;
  fs.rmSync(dir, { recursive: true, force: true });
  return { result, trace, stderr: child.stderr };
}

// Under AddressSanitizer (npm run test:asan) a child prints the leaks it has
// at exit; node's own (V8's heap, left behind at exit) are expected. A leak
// whose memory our module or a stand-in allocated (the first frame past the
// allocator is ours) fails the case.
const ourCode = /tarvim_native\.node|amfrt64\.dll|\/src\/(addon|amf|capture|loopback|platform)\/|\/sim\//;
// Frames of the allocator and of the C++ library's inline templates
// (make_unique, vector) stand between an allocation and the code asking for it.
const allocatorFrame = / in (operator new|malloc|calloc|realloc|aligned_alloc|posix_memalign|std::|__gnu_cxx::)|libasan|asan_|\/usr\/include\/c\+\+\//;
function allocatedByUs(report) {
  const frames = report.split('\n').filter((line) => /^\s+#\d+ /.test(line));
  const first = frames.findIndex((line) => !allocatorFrame.test(line));
  return first >= 0 && ourCode.test(frames[first]);
}
function assertNoLeakOfOurs(stderr) {
  if (process.env.TARVIM_TEST_SANITIZER !== 'address' || !stderr) return;
  const reports = stderr.split(/\n(?=(?:Direct|Indirect) leak of )/).filter((part) => /^(Direct|Indirect) leak of /.test(part));
  const ours = reports.map((report) => report.split('\n\n')[0]).filter(allocatedByUs);
  if (ours.length > 0) throw new Error(`leaks in our code:\n${ours.join('\n\n')}`);
}

// A test-only LD_PRELOAD shim (Linux) makes pthread_create fail while a flag
// file exists. Runs `body` in a child after `refusedCall` has met a thread
// start that fails; `refused` holds what that call answered.
const refuseThreadsShim = path.join(buildDir, 'tools', 'librefuse_threads.so');
const withoutRefusalShim = !fs.existsSync(refuseThreadsShim) && 'needs the Linux thread-refusal shim';
function runRefusingOneStart(refusedCall, body, { scenario }) {
  const dir = tempDir('flag');
  const flag = path.join(dir, 'refuse');
  try {
    return runModule(`
      const fs = require('fs');
      fs.writeFileSync(${JSON.stringify(flag)}, '');
      const refused = ${refusedCall};
      fs.rmSync(${JSON.stringify(flag)});
      ${body}`, { scenario, preload: refuseThreadsShim, env: { TARVIM_TEST_REFUSE_THREADS: flag } });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Decoding an H.264 stream (packets as hex) with ffmpeg, which is not ours:
// without a sanitizer runtime a sanitized run preloads it.
function decodedStreamFile(packets, read) {
  const dir = tempDir('decode');
  try {
    const file = path.join(dir, 'stream.h264');
    fs.writeFileSync(file, Buffer.concat(packets.map((hex) => Buffer.from(hex, 'hex'))));
    return read(file, { ...process.env, LD_PRELOAD: '' });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The RGB of the decoded frame `index` at each point.
function colours(packets, index, width, points) {
  return decodedStreamFile(packets, (file, env) => {
    const out = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-vf', `select=eq(n\\,${index})`, '-frames:v', '1',
      '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 26, env });
    assert.equal(out.status, 0, String(out.stderr));
    return points.map(([x, y]) => [...out.stdout.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)]);
  });
}

// Each decoded frame's width x height, and its index when it is a key frame.
function decodedFrames(packets) {
  return decodedStreamFile(packets, (file, env) => {
    const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'frame=width,height,key_frame', '-of', 'json', file],
      { encoding: 'utf8', env });
    assert.equal(probe.status, 0, probe.stderr);
    const frames = JSON.parse(probe.stdout).frames;
    return { sizes: frames.map((f) => `${f.width}x${f.height}`), keys: frames.map((f, i) => (f.key_frame ? i : -1)).filter((i) => i >= 0) };
  });
}

// Lines of the trace that start with `prefix`.
function traced(trace, prefix) {
  return trace.filter((line) => line.startsWith(prefix));
}

const handles = /^(event|process)#/;

// Every interface and handle the stand-ins made (audio's and kernel's) was
// given back once, none was left but `alive`, and every apartment entered was
// left.
function assertReleased(trace, { alive = [] } = {}) {
  const made = traced(trace, 'create ').map((line) => line.slice(7));
  for (const name of made) {
    if (alive.some((prefix) => name.startsWith(prefix))) continue;
    if (handles.test(name)) {
      assert.deepEqual(trace.filter((line) => line === `CloseHandle ${name}`), [`CloseHandle ${name}`], name);
    } else {
      const releases = traced(trace, `release ${name} `);
      assert.deepEqual(releases.filter((line) => line.endsWith(' 0')), [`release ${name} 0`], name);
      assert.equal(releases.at(-1), `release ${name} 0`, name);
    }
  }
  assert.deepEqual(traced(trace, 'alive').map((line) => line.replace(/^alive (.*)#\d+$/, '$1')).sort(), alive.slice().sort());
  assert.ok(trace.includes('exit windows'));
  // The apartment is left once per successful entry, on the same thread.
  const entered = traced(trace, 'CoInitializeEx').filter((line) => line.endsWith('0x00000000')).length;
  assert.deepEqual(traced(trace, 'CoUninitialize'), Array(entered).fill('CoUninitialize'));
}

// The amplitude of the `hz` sine in mono 48 kHz samples (a single-bin Fourier sum).
function amplitudeAt(samples, hz) {
  let re = 0, im = 0;
  for (let n = 0; n < samples.length; n++) {
    const phase = (2 * Math.PI * hz * n) / 48000;
    re += samples[n] * Math.cos(phase);
    im -= samples[n] * Math.sin(phase);
  }
  return (2 * Math.hypot(re, im)) / samples.length;
}

// Judges a stream's key frames by its packets' own times (each { keyframe,
// us }), as a loaded machine leaves them: the first packet is one; where one
// was asked for at packet `askedAt`, one comes within the next ten packets
// (the worker may be up to the eight queued ahead), and those ten are not
// judged by the interval (which of them is the requested one, a stall can
// leave unclear); every other comes at
// least the interval, less a frame, after the key frame before it; and no
// packet comes later than the interval, and the run's longest step between
// two packets, after its key frame. Answers the indices of the key frames.
function assertKeyframeCadence(packets, { intervalMs, fps, askedAt = -1, label = '' }) {
  const frameMs = 1000 / fps;
  const ms = packets.map((p) => p.us / 1000);
  const keys = packets.map((p, i) => (p.keyframe ? i : -1)).filter((i) => i >= 0);
  assert.equal(keys[0], 0, `${label}: key frames at ${keys}`);
  const asked = (i) => askedAt >= 0 && i > askedAt && i <= askedAt + 10;
  if (askedAt >= 0) assert.ok(keys.some(asked), `${label}: asked for at packet ${askedAt}, key frames at ${keys}`);
  const longestStep = Math.max(frameMs, ...ms.slice(1).map((t, i) => t - ms[i]));
  let last = 0;
  for (let i = 1; i < packets.length; i++) {
    const since = ms[i] - ms[last];
    if (packets[i].keyframe) {
      if (!asked(i)) assert.ok(since >= intervalMs - frameMs, `${label}: key frame ${i} only ${since.toFixed(1)} ms after ${last} (${keys})`);
      last = i;
    } else {
      assert.ok(since < intervalMs + longestStep, `${label}: packet ${i} ${since.toFixed(1)} ms after key frame ${last} (${keys})`);
    }
  }
  return keys;
}

// Decodes a stream (its packets as hex, Annex B or AV1's OBUs) with ffmpeg:
// its frames' sizes and the RGB of frame `index` at each point (fractions of
// its size; a negative index counts from the last frame).
function decodeStream(packets, codec, index, points) {
  const dir = tempDir('decode');
  try {
    const file = path.join(dir, `stream.${codec}`);
    fs.writeFileSync(file, Buffer.concat(packets.map((hex) => Buffer.from(hex, 'hex'))));
    const env = { ...process.env, LD_PRELOAD: '' };
    const probe = spawnSync('ffprobe', ['-v', 'error', '-f', codec, '-show_entries', 'frame=width,height', '-of', 'json', file],
      { encoding: 'utf8', env });
    assert.equal(probe.status, 0, probe.stderr);
    const frames = JSON.parse(probe.stdout).frames;
    if (index < 0) index += frames.length;
    const { width, height } = frames[index];
    const out = spawnSync('ffmpeg', ['-v', 'error', '-f', codec, '-i', file, '-vf', `select=eq(n\\,${index})`, '-frames:v', '1',
      '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 26, env });
    assert.equal(out.status, 0, String(out.stderr));
    const colours = points.map(([fx, fy]) => {
      const at = (Math.floor(fy * height) * width + Math.floor(fx * width)) * 3;
      return [...out.stdout.subarray(at, at + 3)];
    });
    return { sizes: [...new Set(frames.map((f) => `${f.width}x${f.height}`))], colours };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = {
  decodeStream,
  assertKeyframeCadence,
  launchFailed,
  root,
  onWindows,
  buildDir,
  modulePath,
  standInRuntime,
  apiVersionProbe,
  needsStandIns,
  installRuntime,
  tempDir,
  runModule,
  runRefusingOneStart,
  childEnvironment,
  assertNoLeakOfOurs,
  withoutRefusalShim,
  traced,
  assertReleased,
  amplitudeAt,
  colours,
  decodedFrames,
};
