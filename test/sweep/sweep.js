'use strict';
// Fault-injection sweep: runs each main path once with a trace, takes every
// fallible call it made from the trace ("call <name> #<n>", the stand-ins'
// fault switch), and runs the path again once for each such call failed at
// its 1st, 2nd and 3rd occurrence. Each run must end by itself within its
// time limit, give an answer the path documents, stop promptly, and leave
// nothing alive at exit.
//   npm run sweep [-- path-name...]
// Prints the paths, call sites and failures injected, and each one that did
// not hold. Under Windows only the stand-in AMF runtime can fail on request:
// the rest of the platform is the real one.
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { modulePath, onWindows, installRuntime, childEnvironment, launchFailed } = require('../helpers');

const scenario = [
  'adapter 0x1002 AMD Radeon RX 7800 XT', 'output 1 0 0 1920 1080', 'amf-runtime present',
  'endpoint present', 'session 4242 1', 'process 4242 C:\\Apps\\tone.exe', 'session 77 2', 'process 77 open-fail',
  'tone 480 10',
].join('\n') + '\n';
// With Media Foundation's encoder transforms (small synthetic packets).
const mediaMachine = `${scenario}mft async hardware synthetic NVIDIA H.264 Encoder MFT\n` +
  'mft sync software synthetic H264 Encoder MFT\n';
// A window to capture (handle 0x10010, its client area 640 x 360) under another.
const windowLines = (changes) => `window 4242 100 100 640 391 ${changes} colour FF0000 Paint\n` +
  'window 77 500 300 300 200 Notes\n';
const runLimitMs = onWindows ? 60000 : 20000;
const promptStopMs = 500;

const reasons = {
  bench: ['AMF nao inicializou', 'CreateContext falhou', 'InitDX11 falhou', 'CreateComponent(DisplayCapture) falhou',
    'DisplayCapture Init falhou', 'CreateComponent(Converter) falhou', 'Converter Init falhou',
    'CreateComponent(Encoder) falhou', 'Encoder Init falhou', 'D3D11CreateDevice falhou'],
  probe: ['AMF nao inicializou (driver AMD?)', 'CreateContext falhou'],
};
const isGpu = (r) => r && Object.keys(r).join() === 'name,vendor' && typeof r.name === 'string' && typeof r.vendor === 'string';
const isProbe = (r) => (r.ok === false && reasons.probe.includes(r.reason) && Object.keys(r).join() === 'ok,reason') ||
  (r.ok === true && ['ok', 'falhou'].includes(r.dx11) && Array.isArray(r.cases) &&
    r.cases.every((c) => typeof c.res === 'string' && typeof c.ok === 'boolean' && typeof c.code === 'number'));
// A set-up value a component refused is named with the component and the property.
const refusedProperty = /^(DisplayCapture|Converter|Encoder) SetProperty\(\w+\) falhou$/;
const isBench = (r) => (r.ok === false && (reasons.bench.includes(r.reason) || refusedProperty.test(r.reason))) ||
  (r.ok === true && r.resolution === '1920x1080' && r.encoded <= r.captured && r.seconds > 0);
const windowKeys = 'handle,title,processId,executable,bounds,minimized,monitor';
const isWindows = (r) => Array.isArray(r) && r.every((w) => Object.keys(w).join() === windowKeys &&
  typeof w.title === 'string' && w.title.length > 0 && typeof w.executable === 'string' &&
  Object.keys(w.bounds).join() === 'left,top,width,height' && Number.isInteger(w.monitor) && w.monitor >= -1);
const isSessions = (r) => Array.isArray(r) && r.every((s) => Object.keys(s).join() === 'pid,name,active,peak' &&
  typeof s.peak === 'number' && s.peak >= 0 && s.peak <= 1);

// Each path: the body run in the child (returns what it answered) and the
// answers it documents: `valid` for any fault, `failed` for the answer a
// fatal fault gives (then `fatal` lists the calls whose first failure must
// give it).
// The AMF capture stream with `options`: refused at the start, or started and
// told onError why nothing came. A failed encoder Init is tried once more with
// the low-latency usage: not fatal.
function amfStream(options) {
  return {
    stream: true,
    body: stream(`m.startCapture({ ...${options}, ...listeners }, cb)`, 'm.stopCapture()', 8,
      'if (n === 5) { m.requestKeyframe(); m.setBitrate(4000000); }'),
    valid: (r) => (r.started === true || r.started === false) && r.errors <= 1 && r.ends === (r.started ? 1 : 0),
    failed: (r) => r.started === false || (r.delivered === 0 && r.errors === 1),
    fatal: ['LoadLibraryExW', 'GetProcAddress', 'AMFInit', 'CreateContext', 'InitDX11', 'D3D11CreateDevice',
      'CreateComponent AMFDisplayCapture', 'Init AMFDisplayCapture', 'CreateComponent AMFVideoConverter',
      'Init AMFVideoConverter', 'CreateComponent AMFVideoEncoderVCE_AVC'],
  };
}

const paths = {
  amfAvailable: {
    body: 'return m.amfAvailable();',
    valid: (r) => typeof r === 'boolean',
    failed: (r) => r === false,
    fatal: ['CreateDXGIFactory1', 'EnumAdapters1 dxgi-factory', 'GetDesc1 adapter', 'LoadLibraryExW', 'GetProcAddress',
      'AMFInit', 'CreateContext', 'InitDX11', 'CreateComponent AMFVideoEncoderVCE_AVC', 'Init AMFVideoEncoderVCE_AVC'],
  },
  primaryGpu: {
    body: 'return m.primaryGpu();',
    valid: isGpu,
    failed: (r) => r.name === '?' && r.vendor === '?',
    fatal: ['CreateDXGIFactory1', 'EnumAdapters1 dxgi-factory', 'GetDesc1 adapter'],
  },
  probeAmf: {
    body: 'return m.probeAmf();',
    valid: isProbe,
    failed: (r) => r.ok === false,
    fatal: ['LoadLibraryExW', 'GetProcAddress', 'AMFInit', 'CreateContext'],
  },
  benchCapture: {
    // Long enough that a loaded machine still reaches each call's third time.
    body: 'return m.benchCapture(0, 60, 1000);',
    valid: isBench,
    failed: (r) => r.ok === false,
    // A failed encoder Init is tried once more with the low-latency usage: not fatal.
    fatal: ['LoadLibraryExW', 'GetProcAddress', 'AMFInit', 'CreateContext', 'InitDX11', 'D3D11CreateDevice',
      'CreateComponent AMFDisplayCapture', 'Init AMFDisplayCapture', 'CreateComponent AMFVideoConverter',
      'Init AMFVideoConverter', 'CreateComponent AMFVideoEncoderVCE_AVC'],
  },
  captureStream: amfStream('{ fps: 60, maxHeight: 720 }'),
  // A fixed size across a mode change: the converter made again with its letterbox, the encoder kept.
  captureSize: { ...amfStream('{ fps: 60, size: { width: 1280, height: 720 } }'), scenario: `${scenario}capture mode 20 1280 1024\n` },
  // A turned monitor with the pointer on it: the capture's surface turned
  // upright and the pointer drawn by GDI, on the GPU, before the converter.
  // (A small desktop: turning it is CPU work.)
  captureOverlay: { ...amfStream('{ fps: 15 }'), scenario: scenario.replace('1920 1080', '640 360') +
    'capture rotate 90\ndesktop background 202020\ndesktop pointer 100 100 16 16 00FF00\n' },
  // A region of the monitor: each surface cropped on the GPU before the converter.
  captureRegion: amfStream('{ fps: 60, region: { left: 320, top: 180, width: 640, height: 360 } }'),
  loopbackStream: {
    stream: true,
    body: stream('m.startLoopback(cb, 4242, true, listeners)', 'm.stopLoopback()', 16, ''),
    valid: (r) => r.started === true && r.errors <= 1 && r.ends === 1,
    failed: (r) => r.delivered === 0 && r.errors === 1,
    // The first event is the stop event, which the stream can do without.
    fatal: ['ActivateAudioInterfaceAsync', 'GetActivateResult activate-operation',
      'QueryInterface audio-client', 'Initialize audio-client', 'GetService audio-client'],
  },
  // The second capture path: Desktop Duplication, the video processor and an
  // asynchronous hardware transform before a synchronous software one; with
  // the pictures on the GPU (both transforms on D3D11); and with GDI, where
  // the session has no duplication.
  mediaFoundationStream: mediaFoundationPath(mediaMachine,
    ['D3D11CreateDevice', 'DuplicateOutput']),
  mediaFoundationGpu: mediaFoundationPath(
    `${scenario}video-processor d3d11\nmft async hardware d3d11 synthetic NVIDIA H.264 Encoder MFT\n`,
    ['D3D11CreateDevice', 'DuplicateOutput']),
  mediaFoundationGdi: mediaFoundationPath(`${mediaMachine}desktop duplicate-result 0x80004001\n`,
    ['GetDC', 'CreateCompatibleDC', 'CreateDIBSection', 'SelectObject']),
  // A fixed size across a mode change: the processor places the picture, or
  // (where it fails to) the source letterboxes it; only the processor is made again.
  mediaFoundationSize: mediaFoundationPath(`${mediaMachine}desktop mode 20 1280 1024\n`,
    ['D3D11CreateDevice', 'DuplicateOutput'], 'size: { width: 640, height: 360 }'),
  // A region: the processor crops it, or (where it fails to) the source's copy.
  mediaFoundationRegion: mediaFoundationPath(mediaMachine, ['D3D11CreateDevice', 'DuplicateOutput'],
    'region: { left: 320, top: 180, width: 640, height: 360 }'),
  // A video processor that refuses the frame's width (Wine's, at 2 modulo
  // 4): a coded frame, cropped back to the stream's size for the encoder.
  mediaFoundationCoded: mediaFoundationPath(`${mediaMachine}video-processor no-scaling\nvideo-processor widths-of-4\n`,
    ['D3D11CreateDevice', 'DuplicateOutput'], 'size: { width: 130, height: 72 }'),
  // One window's client area: by Windows.Graphics.Capture (its failures
  // fall back to GDI; the window resized mid-run remakes the frame pool and
  // the video processor), and by GDI where the system has no graphics capture.
  windowGraphicsCapture: mediaFoundationPath(`${mediaMachine}${windowLines('resizes-after 250 800 481')}`,
    ['GetClientRect'], 'window: 0x10010'),
  // A window on the AMF path: its pictures copied into the runtime's surfaces.
  windowAmf: { ...amfStream('{ fps: 60, window: 0x10010 }'),
    scenario: `${scenario}desktop background 202020\n${windowLines('resizes-after 250 800 481')}` },
  windowGdi: mediaFoundationPath(`${mediaMachine}windows-build 17763\n${windowLines('')}`,
    ['GetClientRect', 'GetDC', 'CreateCompatibleDC', 'CreateDIBSection', 'SelectObject'], 'window: 0x10010'),
  // HEVC at 10 bit on AMF (the runtime asked first what its HEVC encoder
  // takes), and AV1 at 10 bit through an AV1 transform: P010 from the
  // converter and the video processor, real bitstreams from the stand-ins
  // (small pictures: the stand-ins' encoding is CPU time a GPU spends).
  captureHevc: { ...amfStream('{ fps: 30, size: { width: 128, height: 72 }, codec: "hevc", bitDepth: 10 }'),
    scenario: `${scenario}encoder real\n` },
  mediaFoundationAv1: mediaFoundationPath(`${scenario}mft async hardware av1 ten-bit NVIDIA AV1 Encoder MFT\n`,
    ['D3D11CreateDevice', 'DuplicateOutput'], 'size: { width: 128, height: 72 }, codec: "av1", bitDepth: 10'),
  listEncoders: {
    scenario: mediaMachine,
    body: 'return m.listEncoders();',
    valid: (r) => Array.isArray(r) && r[0].api === 'amf' && r.length >= 2 &&
      r.every((e) => ['amf', 'mediafoundation'].includes(e.api) && typeof e.name === 'string' && typeof e.ok === 'boolean' &&
        (e.ok || typeof e.reason === 'string')),
    failed: (r) => r.slice(1).every((e) => !e.ok),
    fatal: ['LoadLibraryExW mfplat.dll', 'MFStartup'],
  },
  // Two windows of one process (its executable looked up once), one of a
  // process that cannot be opened.
  listWindows: {
    scenario: `${scenario}window 4242 0 0 800 600 Tone\nwindow 4242 100 100 300 200 minimized Tone settings\n` +
      'window 77 1000 500 640 480 Locked\n',
    body: 'return m.listWindows();',
    valid: isWindows,
    failed: (r) => r.length === 0,
    fatal: ['EnumWindows'],
  },
  listAudioSessions: {
    body: 'return m.listAudioSessions();',
    valid: isSessions,
    failed: (r) => r.length === 0,
    fatal: ['CoCreateInstance', 'GetDefaultAudioEndpoint device-enumerator', 'Activate device',
      'GetSessionEnumerator session-manager', 'GetCount session-enumerator'],
  },
};

// A Media Foundation stream on `machine`, its fatal calls beside those of
// every such stream.
function mediaFoundationPath(machine, fatal, sizing = 'maxHeight: 360') {
  return {
    stream: true,
    everyCall: true,
    scenario: machine,
    body: stream(`m.startCapture({ encoder: "mediafoundation", fps: 60, ${sizing}, ...listeners }, cb)`,
      'm.stopCapture()', 8, 'if (n === 5) { m.requestKeyframe(); m.setBitrate(4000000); }'),
    valid: (r) => (r.started === true || r.started === false) && r.errors <= 1 && r.ends === (r.started ? 1 : 0),
    failed: (r) => r.started === false || (r.delivered === 0 && r.errors === 1),
    fatal: ['LoadLibraryExW mfplat.dll', 'MFStartup', 'CoCreateInstance VideoProcessorMFT', ...fatal],
  };
}

// A stream that runs for `runMs` (ending by itself meanwhile or not), then
// stops; the stop is timed, nothing beyond the queue may follow it, and the
// process's CPU time over the run is measured (nothing may spin after an
// end either). `lastAt`: when the last delivery came.
function stream(start, stop, queue, onDelivery) {
  return `
    let n = 0, stoppedAt = -1, stopMs = 0, errors = 0, ends = 0, lastAt = -1;
    const runBegan = Date.now();
    const listeners = { onError: () => { errors++; }, onEnd: () => { ends++; } };
    const cb = () => { n++; lastAt = Date.now() - runBegan; ${onDelivery} };
    const started = ${start};
    // The CPU is read over the run's second half: the set-up (a D3D11 device,
    // and under Windows Wine's slow DXGI) is a cost of its own, not a spin.
    await new Promise((resolve) => setTimeout(resolve, runMs / 2));
    const cpu = process.cpuUsage();
    const cpuBegan = Date.now();
    await new Promise((resolve) => setTimeout(resolve, runMs / 2));
    const used = process.cpuUsage(cpu);
    const cpuShare = (used.user + used.system) / 1000 / (Date.now() - cpuBegan);
    // A stream gone silent may still be recovering or giving up: each
    // encoder it has gets 2 s before the next takes over, so a silent run
    // waits for it, whatever its length.
    const patienceMs = 7000;
    const silent = () => Date.now() - runBegan - lastAt > 500;
    while (ends === 0 && silent() && Date.now() - runBegan < patienceMs)
      await new Promise((resolve) => setTimeout(resolve, 20));
    const ranMs = Date.now() - runBegan;
    const endedBySelf = ends > 0;
    const begin = process.hrtime.bigint();
    ${stop};
    stopMs = Number(process.hrtime.bigint() - begin) / 1e6;
    stoppedAt = n;
    await new Promise((r) => setTimeout(r, 300));
    return { started, delivered: stoppedAt, after: n - stoppedAt, stopMs, queue: ${queue}, cpuShare, errors, ends,
      endedBySelf, lastAt, runMs: ranMs };`;
}

// A stream path's runs: 1500 ms (a loaded machine still reaches a call's third
// time in it); with a failure that repeats on every call
// (from some occurrence on, or from the first), long enough for the stream to give up (about 2 s,
// and then as long as it stays silent, 2 s for each further encoder, as the run waits).
// Under Windows the capture's set-up (Wine's DXGI and a real D3D11 device)
// takes a few hundred ms: a longer run leaves a second half that is past it.
const runMsFor = (failLine) => (failLine && (failLine.endsWith('+') || !failLine.includes('#')) ? 3000
  : onWindows ? 2000 : 1500);

function runPath(name, failLine) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvim-sweep-'));
  const scenarioPath = path.join(dir, 'scenario.txt');
  const tracePath = path.join(dir, 'trace.txt');
  const resultPath = path.join(dir, 'result.json');
  fs.writeFileSync(scenarioPath, (paths[name].scenario || scenario) + (failLine ? `${failLine}\n` : ''));
  const script = `
    const m = require(${JSON.stringify(modulePath)});
    const runMs = ${runMsFor(failLine)};
    (async () => { ${paths[name].body} })().then((value) => {
      require('fs').writeFileSync(${JSON.stringify(resultPath)}, JSON.stringify(value));
    }, (error) => { console.error(error); process.exit(70); });`;
  return new Promise((resolve) => {
    const began = Date.now();
    const launch = () => spawn(process.execPath, ['-e', script], {
      env: childEnvironment({ TARVIM_SIM_SCENARIO: scenarioPath, TARVIM_SIM_TRACE: tracePath,
        TARVIM_SIM_TRACE_ONLY: 'call ,fault ,alive,exit' }),
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let child;
    try {
      child = launch();
    } catch (error) {
      // Wine's process creation failing before the child exists (helpers.js).
      if (!launchFailed(error)) throw error;
      console.error(`sweep: node could not be launched (${error.message}): launched once more`);
      child = launch();
    }
    let stderr = '';
    child.stderr.on('data', (chunk) => { if (stderr.length < 20000) stderr += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), runLimitMs);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
      const trace = read(tracePath).split('\n').filter(Boolean);
      const text = read(resultPath);
      fs.rmSync(dir, { recursive: true, force: true });
      resolve({ status, signal, ms: Date.now() - began, stderr, trace, result: text ? JSON.parse(text) : undefined });
    });
  });
}

// Why a run did not hold, or null.
function judge(name, call, run) {
  const p = paths[name];
  if (run.signal === 'SIGKILL') return `did not end within ${runLimitMs} ms`;
  if (run.status !== 0 || run.signal) return `exited with ${run.status} ${run.signal || ''}: ${run.stderr.split('\n').slice(0, 3).join(' | ')}`;
  if (run.result === undefined) return 'gave no answer';
  const site = call && call.replace(/ \*$/, '').replace(/ #\d+\+?$/, '');
  if (call && !run.trace.some((line) => line.startsWith(`fault ${site} `))) return 'the failure was not injected';
  if (!p.valid(run.result)) return `answer not documented: ${JSON.stringify(run.result)}`;
  if (call && p.fatal.includes(site) && (call.endsWith('#1') || call.endsWith(' *')) && !p.failed(run.result))
    return `a fatal failure answered ${JSON.stringify(run.result)}`;
  const r = run.result;
  if (r && typeof r.stopMs === 'number') {
    // A started stream either ends by itself (onError once, then onEnd) or is still delivering.
    if (r.started && r.endedBySelf && r.errors !== 1) return `ended by itself with ${r.errors} onError calls`;
    if (r.started && !r.endedBySelf && !(r.lastAt > r.runMs - 500)) {
      return `a silent dead stream: ${r.delivered} deliveries, the last at ${r.lastAt} ms of ${r.runMs}`;
    }
    if (r.stopMs > promptStopMs) return `stop took ${r.stopMs.toFixed(1)} ms`;
    if (r.after > r.queue) return `${r.after} deliveries after the stop`;
    // A worker that spins on a failure shows as a core's worth of time.
    if (r.cpuShare > 0.6) return `used ${(100 * r.cpuShare).toFixed(0)}% of a core`;
  }
  const alive = run.trace.filter((line) => line.startsWith('alive'));
  if (alive.length > 0) return `left alive: ${alive.join(', ')}`;
  // The runtime's stand-in reports at exit once it was used.
  const usedRuntime = run.trace.includes('call AMFInit #1');
  if ((usedRuntime && !run.trace.includes('exit amf')) || (!onWindows && !run.trace.includes('exit windows')))
    return 'the stand-ins did not see the exit';
  return null;
}

// Runs `jobs` (functions returning promises) at most `width` at a time.
async function pool(jobs, width) {
  const results = new Array(jobs.length);
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < jobs.length) {
      const index = next++;
      results[index] = await jobs[index]();
    }
  }));
  return results;
}

async function main() {
  const began = Date.now();
  const wanted = process.argv.slice(2);
  const names = wanted.length > 0 ? wanted : Object.keys(paths);
  for (const name of names) if (!paths[name]) throw new Error(`no path named ${name}`);
  // The runs mostly wait on their streams (a few percent of a core each):
  // one for each core this process may use, from every path in one pool.
  const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  const width = onWindows ? 2 : Math.max(2, Math.min(16, cores));
  const problems = [];
  const cleans = await pool(names.map((name) => () => runPath(name)), width);
  const swept = [];
  const jobs = [];
  names.forEach((name, index) => {
    const why = judge(name, null, cleans[index]);
    if (why) { problems.push(`${name}, no fault: ${why}`); return; }
    // Each entry point and how often it was called (the trace names up to 3).
    const calls = new Map();
    for (const line of cleans[index].trace) {
      const match = /^call (.+) #(\d+)$/.exec(line);
      if (match) calls.set(match[1], Math.max(calls.get(match[1]) || 0, Number(match[2])));
    }
    const entry = { name, sites: calls.size, injected: 0, busiest: null };
    swept.push(entry);
    const add = (call, failLine) => { entry.injected++; jobs.push({ entry, call, run: () => runPath(name, failLine) }); };
    for (const [call, count] of calls) {
      for (let n = 1; n <= count; n++) add(`${call} #${n}`, `fail ${call} #${n}`);
      // Streams: a call that fails on every try from its second on.
      if (paths[name].stream && count >= 2) add(`${call} #2+`, `fail ${call} #2+`);
      // And on every call.
      if (paths[name].everyCall) add(`${call} *`, `fail ${call}`);
    }
  });
  const runs = await pool(jobs.map((job) => job.run), width);
  jobs.forEach(({ entry, call }, index) => {
    const run = runs[index];
    const failure = judge(entry.name, call, run);
    if (failure) problems.push(`${entry.name}, ${call}: ${failure}`);
    const share = run.result && run.result.cpuShare;
    if (typeof share === 'number' && (!entry.busiest || share > entry.busiest.share)) entry.busiest = { call, share };
  });
  let sites = 0;
  for (const { name, sites: count, injected, busiest } of swept) {
    sites += count;
    const cpuText = busiest ? `; busiest run ${(100 * busiest.share).toFixed(0)}% of a core (${busiest.call})` : '';
    console.log(`sweep: ${name}: ${count} call sites, ${injected} failures injected${cpuText}`);
  }
  const seconds = ((Date.now() - began) / 1000).toFixed(1);
  console.log(`sweep: ${names.length} paths, ${sites} call sites, ${jobs.length} failures injected, ${width} runs at a time, ` +
    `${problems.length === 0 ? 'all held' : `${problems.length} did not hold`}; ${seconds} s`);
  for (const problem of problems) console.log(`  did not hold: ${problem}`);
  return problems.length === 0;
}

installRuntime(true); // under Windows, where the driver would put it
process.on('exit', () => installRuntime(false));
main().then((held) => { process.exitCode = held ? 0 : 1; }, (error) => { console.error(error); process.exitCode = 1; });
