'use strict';
// The capture on a real desktop, as the AMF documentation and Windows have it:
// key frames and encoder settings the runtime honours, the level for the size
// and rate, several adapters and monitors, display mode changes, lost
// devices, real-time threads, and a benchmark that counts every frame.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { runModule, traced, onWindows, installRuntime, tempDir, buildDir, standInRuntime } = require('./helpers');

// Under Windows these run on Wine's real DXGI and D3D11 (one AMD adapter, the
// Xvfb screen) with the stand-in runtime in system32.
before(() => installRuntime(true));
after(() => installRuntime(false));

const machine = 'adapter 0x1002 AMD Radeon RX 7800 XT\noutput 1 0 0\namf-runtime present\n';
const freeRunning = `${machine}capture free-running\n`;
const standInDxgi = onWindows ? 'scripts adapters and outputs: the stand-in DXGI' : false;

// Streams until `count` packets came (or the stream ended), keeping each
// packet's frame, flag, NAL types and SPS text, and every onFormat and onError
// in order with them.
function stream(count, options = '{}', extra = '', afterStart = '') {
  return `
    const events = [];
    let stopped;
    const done = new Promise((resolve) => { stopped = resolve; });
    let packets = 0;
    const options = Object.assign(${options}, {
      onFormat: (f) => events.push({ format: f }),
      onError: (e) => events.push({ error: e.message, code: e.code }),
      onEnd: () => { events.push('end'); stopped(); },
    });
    const started = m.startCapture(options, (buffer, keyframe) => {
      const text = buffer.toString('latin1', 0, 64);
      events.push({ frame: t.frameOf(buffer), keyframe, nal: t.nalTypes(buffer).join(), sps: (/sps (\\d+x\\d+)/.exec(text) || [])[1] });
      ${extra}
      if (++packets === ${count}) m.stopCapture();
    });
    ${afterStart}
    if (started) await done;
    return { started, events };`;
}
const packetsOf = (events) => events.filter((e) => e.frame !== undefined);
const formatsOf = (events) => events.filter((e) => e.format).map((e) => e.format);
const keyframesOf = (events) => packetsOf(events).filter((p) => p.keyframe).map((p) => p.frame);
// Property writes of one kind of pipeline object, without the object numbers.
const settings = (trace, kind) => traced(trace, `set ${kind}#`).map((line) => line.replace(/^set \S+ /, ''));

test('key frames only where forced: the first frame, a request, every 2 x fps frames from the latest; each an IDR with SPS and PPS', () => {
  // The encoder's own IDR period is off (0): with the stand-in's default of 240, or the
  // out-of-range 1000000, the forced pictures would not be honoured.
  const { result, trace } = runModule(stream(150, '{ fps: 30 }', 'if (packets === 70) m.requestKeyframe();'), { scenario: freeRunning });
  assert.equal(result.started, true);
  // The request lands on the next frame the worker takes after it: past frame 70.
  // The free-running source is faster than 30 fps: 60 frames make its 2 s.
  const keys = keyframesOf(result.events);
  assert.equal(keys.length, 4, `key frames at ${keys}`);
  assert.deepEqual([keys[0], keys[1]], [0, 60]);
  assert.ok(keys[2] > 70 && keys[2] < 120, `requested key frame at ${keys[2]}`);
  assert.equal(keys[3], keys[2] + 60, `the periodic key frames counted again from the requested one: ${keys}`);
  assert.ok(packetsOf(result.events).every((p) => p.keyframe === (p.nal === '7,8,5')), 'an IDR with SPS and PPS exactly when keyframe');
  assert.ok(traced(trace, 'set encoder#').includes('set encoder#4 IDRPeriod int64 0'));
  assert.deepEqual(traced(trace, 'refuse-set'), []);
});

test('a set-up property the encoder refuses ends the set-up, naming it and its code', () => {
  for (const name of ['FrameSize', 'FrameRate', 'RateControlMethod', 'TargetBitrate', 'PeakBitrate', 'Profile', 'ProfileLevel', 'IDRPeriod', 'Usage']) {
    const { result, trace } = runModule(stream(5), { scenario: `${freeRunning}fail SetProperty encoder ${name} 5\n` });
    assert.equal(result.started, true, name);
    assert.deepEqual(result.events, [{ error: `Encoder SetProperty(${name}) falhou`, code: 5 }, 'end'], name);
    assert.deepEqual(traced(trace, 'init encoder'), [], `${name}: no Init after a refusal`);
    assert.deepEqual(traced(trace, 'alive'), [], name);
  }
  // The converter's set-up values too: the colour profile decides what its pictures are.
  for (const name of ['OutputSize', 'ColorProfile']) {
    const converter = runModule(stream(5), { scenario: `${freeRunning}fail SetProperty converter ${name} 5\n` });
    assert.deepEqual(converter.result.events, [{ error: `Converter SetProperty(${name}) falhou`, code: 5 }, 'end'], name);
  }
});

test('a card without the ultra-low-latency usage streams with the low-latency one, and says so', () => {
  for (const where of ['', ' init']) {
    const { result, trace } = runModule(stream(5), { scenario: `${freeRunning}encoder no-usage 1${where}\n` });
    assert.equal(result.started, true, where);
    assert.ok(packetsOf(result.events).length >= 5, where);
    assert.deepEqual(formatsOf(result.events).map((f) => f.usage), ['lowLatency'], where);
    // A second encoder, set up from the start with the other usage.
    assert.deepEqual(traced(trace, 'set encoder#5 Usage'), ['set encoder#5 Usage int64 2'], where);
    assert.deepEqual(traced(trace, 'init encoder'), where ? ['init encoder#4 1 1920 1080 -> 10', 'init encoder#5 1 1920 1080 -> 0']
      : ['init encoder#5 1 1920 1080 -> 0'], where);
    assert.deepEqual(traced(trace, 'alive'), [], where);
  }
  const neither = runModule(stream(5), { scenario: `${freeRunning}encoder no-usage 1 init\nencoder no-usage 2 init\n` });
  assert.deepEqual(neither.result.events, [{ error: 'Encoder Init falhou', code: 10 }, 'end']);
});

test('the level holds the size, the rate and the bit rate (H.264 table A-1)', () => {
  const cases = [
    ['1280 720', '{ fps: 60 }', 32],
    ['1920 1080', '{ fps: 60 }', 42],
    ['1920 1080', '{ fps: 60, bitrate: 80e6 }', 50],
    ['1920 1080', '{ fps: 120 }', 51],
    ['2560 1440', '{ fps: 120 }', 52],
    ['3840 2160', '{ fps: 60 }', 52],
    ['4096 2160', '{ fps: 120 }', 60],
    ['4096 4096', '{ fps: 120 }', 61],
  ];
  for (const [size, options, level] of cases) {
    const { result, trace } = runModule(stream(1, options), { scenario: `${freeRunning}capture resolution ${size}\n` });
    assert.deepEqual(traced(trace, 'set encoder#4 ProfileLevel'), [`set encoder#4 ProfileLevel int64 ${level}`], `${size} ${options}`);
    assert.equal(formatsOf(result.events)[0].level, `${Math.floor(level / 10)}.${level % 10}`);
  }
});

test('listMonitors and capture on the monitor\'s own adapter; other vendors and missing monitors are refused', { skip: standInDxgi }, () => {
  const desk = 'adapter 0x1002 AMD Radeon RX 7800 XT\noutput 1 0 0 1920 1080\noutput 1 1920 0 2560 1440\n' +
    'adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 4480 0 1920 1080\noutput 0 0 0\n' +
    'adapter 0x1002 AMD Radeon RX 6600\noutput 1 -1280 0 1280 1024\namf-runtime present\ncapture free-running\n';
  const { result, trace } = runModule(`
    const list = m.listMonitors();
    const runs = [];
    for (const monitor of [3, 1, 2, 4]) {
      let ended; const end = new Promise((resolve) => { ended = resolve; });
      const events = [];
      let packets = 0;
      const started = m.startCapture({ monitor, onFormat: (f) => events.push(f.captureWidth + 'x' + f.captureHeight),
        onError: (e) => { events.push(e.message); ended(); }, onEnd: ended },
        () => { if (++packets === 3) m.stopCapture(); });
      await end;
      runs.push({ monitor, started, events, packets: Math.min(packets, 3) });
    }
    return { list, runs };`, { scenario: desk });
  assert.deepEqual(result.list.map((m) => [m.index, m.deviceName, m.adapterName, m.vendor, m.desktop, m.primary, m.amf]), [
    [0, '\\\\.\\DISPLAY1', 'AMD Radeon RX 7800 XT', 'AMD', { left: 0, top: 0, width: 1920, height: 1080 }, true, true],
    [1, '\\\\.\\DISPLAY2', 'AMD Radeon RX 7800 XT', 'AMD', { left: 1920, top: 0, width: 2560, height: 1440 }, false, true],
    [2, '\\\\.\\DISPLAY3', 'NVIDIA GeForce RTX 4070', 'NVIDIA', { left: 4480, top: 0, width: 1920, height: 1080 }, false, false],
    // The NVIDIA adapter's detached output is no monitor.
    [3, '\\\\.\\DISPLAY5', 'AMD Radeon RX 6600', 'AMD', { left: -1280, top: 0, width: 1280, height: 1024 }, false, true],
  ]);
  assert.deepEqual(result.runs, [
    { monitor: 3, started: true, events: ['1280x1024'], packets: 3 },
    { monitor: 1, started: true, events: ['2560x1440'], packets: 3 },
    { monitor: 2, started: false, events: ['Monitor 2 nao esta numa placa AMD (NVIDIA GeForce RTX 4070)'], packets: 0 },
    { monitor: 4, started: false, events: ['Monitor 4 nao existe'], packets: 0 },
  ]);
  // The device was made on the second AMD adapter, and the capture given its first output.
  const unnumbered = (lines) => lines.map((line) => line.replace(/#\d+/, ''));
  assert.deepEqual(unnumbered(traced(trace, 'InitDX11')), ['InitDX11 context device AMD Radeon RX 6600 (1 outputs) 110 -> 0',
    'InitDX11 context device AMD Radeon RX 7800 XT (2 outputs) 110 -> 0']);
  assert.deepEqual(unnumbered(traced(trace, 'set display-capture#').filter((line) => line.includes('MonitorIndex'))),
    ['set display-capture MonitorIndex int64 0', 'set display-capture MonitorIndex int64 1']);
  assert.deepEqual(traced(trace, 'alive'), []);
});

// node.exe is not DPI aware: at 150 % Windows would show its threads a
// 1920 x 1080 panel as 1280 x 720. The enumeration makes its thread
// per-monitor aware for the walk and gives it back its own context after.
test('at 150 % scaling listMonitors reports physical pixels on every Windows, and leaves the caller\'s thread as it was', { skip: standInDxgi }, () => {
  const desk = 'dpi 150\nadapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0 1920 1080\noutput 1 1920 0 2560 1440\n';
  const physical = [{ left: 0, top: 0, width: 1920, height: 1080 }, { left: 1920, top: 0, width: 2560, height: 1440 }];
  const dpiCalls = (trace) => trace.filter((line) => /^(SetThreadDpiAwarenessContext|SetProcessDpiAwareness|SetProcessDPIAware|LoadLibraryExW shcore)/.test(line));
  const cases = [
    // Windows 11: per-monitor v2 for the walk, the thread's own context (unaware) back after each.
    ['22631', [
      'SetThreadDpiAwarenessContext thread 1 per-monitor-v2 -> unaware', 'SetThreadDpiAwarenessContext thread 1 unaware -> per-monitor-v2',
      'SetThreadDpiAwarenessContext thread 1 per-monitor-v2 -> unaware', 'SetThreadDpiAwarenessContext thread 1 unaware -> per-monitor-v2']],
    // 1607 has per-thread contexts but not v2 yet: per-monitor v1.
    ['14393', [
      'SetThreadDpiAwarenessContext thread 1 invalid -> null', 'SetThreadDpiAwarenessContext thread 1 per-monitor -> unaware',
      'SetThreadDpiAwarenessContext thread 1 unaware -> per-monitor',
      'SetThreadDpiAwarenessContext thread 1 invalid -> null', 'SetThreadDpiAwarenessContext thread 1 per-monitor -> unaware',
      'SetThreadDpiAwarenessContext thread 1 unaware -> per-monitor']],
    // Before it only the process can be made aware: once, for good.
    ['9600', ['LoadLibraryExW shcore.dll -> loaded', 'SetProcessDpiAwareness 2 -> 0x00000000']],
    ['7601', ['LoadLibraryExW shcore.dll -> failed', 'SetProcessDPIAware -> TRUE']],
  ];
  for (const [build, calls] of cases) {
    const { result, trace } = runModule('return [m.listMonitors(), m.listMonitors()].map((list) => list.map((m) => m.desktop));',
      { scenario: `windows-build ${build}\n${desk}` });
    assert.deepEqual(result, [physical, physical], build);
    assert.deepEqual(dpiCalls(trace), calls, build);
  }
  // At 100 % nothing is virtualized, and the walk is the same.
  const plain = runModule('return m.listMonitors().map((m) => m.desktop);', { scenario: desk.replace('dpi 150\n', '') });
  assert.deepEqual(plain.result, physical);

  // The AMF stream's worker and the benchmark (on the calling thread) capture
  // in physical pixels as well: the display capture reports the whole output.
  const amd = `dpi 150\n${freeRunning}`;
  const streamed = runModule(stream(2, '{ fps: 30 }'), { scenario: amd });
  const format = formatsOf(streamed.result.events)[0];
  assert.deepEqual([format.captureWidth, format.captureHeight, format.width, format.height], [1920, 1080, 1920, 1080]);
  const bench = runModule('return m.benchCapture(0, 30, 50).resolution;', { scenario: amd });
  assert.equal(bench.result, '1920x1080');
  // The benchmark's thread is the caller's: its own context back after the run (and the walk inside it).
  assert.deepEqual(traced(bench.trace, 'SetThreadDpiAwarenessContext').at(-1),
    'SetThreadDpiAwarenessContext thread 1 unaware -> per-monitor-v2');
});

test('a display mode change keeps the stream going: a new converter, the encoder at the new size, an IDR and onFormat', () => {
  // 1080p, then 1440p, back to 1080p, then a 10-bit (HDR) desktop; one change signalled by the runtime.
  const modes = 'capture mode 10 2560 1440\ncapture mode 20 1920 1080 3 signal\ncapture mode 30 1920 1080 13\ncapture resolution 1920 1080\n';
  const { result, trace } = runModule(stream(40, '{ fps: 30 }', '', 'm.setBitrate(4e6);'), { scenario: `${freeRunning}${modes}` });
  const { events } = result;
  assert.ok(packetsOf(events).length >= 40, 'every frame delivered');
  assert.ok(packetsOf(events).every((p, i) => p.frame === i), 'in order, none lost');
  // The worker takes the bit rate on a turn before the ninth frame (at most
  // eight packets wait for the JavaScript thread, which asks for it right after
  // the start): before the first packet it is in the first onFormat; after it,
  // an onFormat of its own at the same mode comes before a later packet.
  const formats = formatsOf(events);
  const bitrateOnly = formats.length === 5 ? formats[1] : undefined;
  if (bitrateOnly) {
    const at = events.findIndex((e) => e.format === bitrateOnly);
    assert.deepEqual([formats[0].bitrate, bitrateOnly.bitrate, bitrateOnly.width, bitrateOnly.height], [8000000, 4000000, 1920, 1080]);
    assert.ok(events[at + 1].frame >= 1 && events[at + 1].frame < 10, `the bit rate's onFormat before packet ${events[at + 1].frame}`);
  }
  const byMode = formats.filter((f) => f !== bitrateOnly);
  assert.deepEqual(byMode.map((f) => [f.width, f.height, f.captureFormat, f.hdr, f.usage, f.bitrate]), [
    [1920, 1080, 'BGRA', false, 'ultraLowLatency', bitrateOnly ? 8000000 : 4000000], [2560, 1440, 'BGRA', false, 'ultraLowLatency', 4000000],
    [1920, 1080, 'BGRA', false, 'ultraLowLatency', 4000000], [1920, 1080, 'R10G10B10A2', true, 'ultraLowLatency', 4000000]]);
  assert.deepEqual(keyframesOf(events), [0, 10, 20, 30]);
  // onFormat comes right before the first packet of each mode, which is an IDR with its SPS.
  events.forEach((e, i) => { if (e.format && e.format !== bitrateOnly) assert.equal(events[i + 1].keyframe, true, `after onFormat ${i}`); });
  assert.deepEqual(packetsOf(events).filter((p) => p.keyframe).map((p) => [p.nal, p.sps]),
    [['7,8,5', '1920x1080'], ['7,8,5', '2560x1440'], ['7,8,5', '1920x1080'], ['7,8,5', '1920x1080']]);
  assert.deepEqual(traced(trace, 'init encoder'), ['init encoder#4 1 1920 1080 -> 0', 'init encoder#4 1 2560 1440 -> 0',
    'init encoder#4 1 1920 1080 -> 0']);
  assert.deepEqual(traced(trace, 'init converter').map((line) => line.replace(/#\d+/, '')), ['init converter 3 1920 1080 -> 0',
    'init converter 3 2560 1440 -> 0', 'init converter 3 1920 1080 -> 0', 'init converter 13 1920 1080 -> 0']);
  // The runtime's signal: the capture drained, terminated and initialised again.
  assert.equal(traced(trace, 'init display-capture#2').length, 2);
  // The HDR desktop is described to the converter (PQ, BT.2020, full range) and mapped to BT.709.
  assert.deepEqual(traced(trace, 'set converter#').filter((line) => /Input|Output(Transfer|Color)/.test(line)).map((line) => line.replace(/#\d+/, '')), [
    'set converter InputTransferChar int64 16', 'set converter InputColorPrimaries int64 9', 'set converter InputColorRange int64 2',
    'set converter InputTonemapping int64 1', 'set converter OutputTransferChar int64 1', 'set converter OutputColorPrimaries int64 1',
    'set converter OutputColorRange int64 1']);
  assert.deepEqual(traced(trace, 'drop '), [], 'no frame reached a converter set up for another format');
  // The encoder opened again keeps the bit rate set before (taken on the loop's first turn).
  assert.deepEqual(traced(trace, 'set encoder#4 TargetBitrate'), ['set encoder#4 TargetBitrate int64 8000000',
    'set encoder#4 TargetBitrate int64 4000000', 'set encoder#4 TargetBitrate int64 4000000', 'set encoder#4 TargetBitrate int64 4000000']);
  assert.deepEqual(traced(trace, 'alive'), []);
});

test('with a fixed size a mode change keeps the encoder: a new letterbox, an IDR with SPS, onFormat again at the same size', () => {
  const { result, trace } = runModule(stream(20, '{ fps: 30, size: { width: 1920, height: 1080 } }'),
    { scenario: `${freeRunning}capture mode 10 1280 1024
` });
  const { events } = result;
  assert.ok(packetsOf(events).every((p, i) => p.frame === i) && packetsOf(events).length >= 20, 'in order, none lost');
  assert.deepEqual(formatsOf(events).map((f) => [f.width, f.height, f.captureWidth, f.captureHeight]),
    [[1920, 1080, 1920, 1080], [1920, 1080, 1280, 1024]]);
  events.forEach((e, i) => { if (e.format) assert.equal(events[i + 1].keyframe, true, `after onFormat ${i}`); });
  assert.deepEqual(packetsOf(events).filter((p) => p.keyframe).map((p) => [p.frame, p.nal, p.sps]),
    [[0, '7,8,5', '1920x1080'], [10, '7,8,5', '1920x1080']]);
  // A converter for each mode, each with its own rectangle (5:4 pillarboxed); one encoder, opened once.
  const unnumbered = (lines) => lines.map((line) => line.replace(/#\d+/, ''));
  assert.deepEqual(unnumbered(traced(trace, 'init converter')), ['init converter 3 1920 1080 -> 0', 'init converter 3 1280 1024 -> 0']);
  assert.deepEqual(settings(trace, 'converter').filter((line) => /^Output(Size|Rect)/.test(line)),
    ['OutputSize size 1920 1080', 'OutputRect rect 0 0 1920 1080', 'OutputSize size 1920 1080', 'OutputRect rect 284 0 1634 1080']);
  assert.deepEqual(traced(trace, 'init encoder'), ['init encoder#4 1 1920 1080 -> 0']);
  assert.equal(traced(trace, 'terminate encoder').length, 1, 'terminated only at the end');
  assert.equal(trace.indexOf('drain encoder#4'), trace.lastIndexOf('drain encoder#4'), 'drained only at the end');
  assert.deepEqual(traced(trace, 'drop '), [], 'no frame reached a converter set up for another mode');
  assert.deepEqual(traced(trace, 'alive'), []);
});

test('a lost device is rebuilt and the stream goes on; when rebuilding keeps failing the stream ends', () => {
  const lost = runModule(stream(12), { scenario: `${freeRunning}capture device-lost 5\n` });
  const packets = packetsOf(lost.result.events);
  assert.ok(packets.length >= 12);
  assert.deepEqual(packets.slice(0, 5).map((p) => p.frame), [0, 1, 2, 3, 4]);
  // The new pipeline starts with an IDR, told to onFormat again.
  assert.equal(packets[5].keyframe, true);
  assert.equal(formatsOf(lost.result.events).length, 2);
  assert.equal(traced(lost.trace, 'CreateContext ->').length, 2);
  assert.deepEqual(traced(lost.trace, 'alive'), []);

  // A failure after which the device reports itself removed is a lost device too.
  if (!onWindows) {
    const removed = runModule(stream(12), { scenario: `${freeRunning}fail QueryOutput AMFDisplayCapture #4\n` +
      'fail GetDeviceRemovedReason d3d11-device 0x887A0005 #1\n' });
    assert.ok(packetsOf(removed.result.events).length >= 12);
    assert.equal(traced(removed.trace, 'CreateContext ->').length, 2);
    assert.deepEqual(traced(removed.trace, 'alive'), []);
  }

  const began = Date.now();
  const gone = runModule(stream(12), { scenario: `${freeRunning}capture device-lost 5\nfail InitDX11 18 #2+\n` });
  assert.deepEqual(gone.result.events.filter((e) => e.frame === undefined && !e.format), [{ error: 'InitDX11 falhou', code: 18 }, 'end']);
  assert.ok(Date.now() - began > 3800, `gave up after ${Date.now() - began} ms, after every pause`);
  assert.equal(traced(gone.trace, 'InitDX11').length, 6, 'the first device and five rebuilds');
  assert.deepEqual(traced(gone.trace, 'alive'), []);
});

test('both workers run in their MMCSS task and leave it; a machine without avrt.dll runs as before', { skip: onWindows && 'traces the stand-in avrt.dll' }, () => {
  const body = `
    let packets = 0, blocks = 0;
    m.startCapture({}, () => { packets++; });
    m.startLoopback(() => { blocks++; });
    await t.waitFor(() => packets >= 5 && blocks >= 5);
    m.stopCapture();
    m.stopLoopback();
    return packets >= 5 && blocks >= 5;`;
  const sound = 'endpoint present\ntone 480 10\n';
  const { result, trace } = runModule(body, { scenario: `${machine}${sound}` });
  assert.equal(result, true);
  assert.deepEqual(traced(trace, 'AvSetMm').sort(), ['AvSetMmThreadCharacteristicsW Audio -> joined', 'AvSetMmThreadCharacteristicsW Capture -> joined']);
  assert.deepEqual(traced(trace, 'AvRevert').sort(), ['AvRevertMmThreadCharacteristics Audio', 'AvRevertMmThreadCharacteristics Capture']);
  const without = runModule(body, { scenario: `${machine}${sound}avrt missing\n` });
  assert.equal(without.result, true);
  assert.deepEqual(traced(without.trace, 'AvSetMm'), []);
});

test('benchCapture submits a frame the encoder refuses as full again, and reads the drain to its end', () => {
  // Each output takes 20 ms and the encoder holds at most 3: a frame submitted once and read
  // once after the drain would lose the refused frames and the last ones.
  const scenario = `${machine}capture free-running\ncapture frames 40\nencoder output-delay 20\nencoder queue-limit 3\nencoder packet-bytes 100\n`;
  // 40 frames take about 270 ms at 3 outputs per 20 ms: a run of 1 s leaves
  // a loaded machine room, so that none is still refused at the deadline.
  const { result, trace } = runModule('return m.benchCapture(0, 60, 1000);', { scenario });
  assert.equal(result.captured, 40);
  assert.equal(result.encoded, 40);
  assert.ok(traced(trace, 'refuse encoder#4').length > 0, 'the encoder was full at times');
  assert.equal(result.avgKB, 100 / 1024);
});

const ffprobe = spawnSync('ffprobe', ['-version'], { encoding: 'utf8' });
const decodeSkip = onWindows ? 'the real encoder is the Linux stand-in\'s'
  : ffprobe.status !== 0 ? 'needs ffprobe (apt-get install ffmpeg)' : false;

// `count` packets of a stream with `options` on `scenario`, written to a
// file and decoded by ffprobe: the file (in `dir`), its frames' sizes and
// key flags, the colour its SPS describes, what onFormat said, and the trace;
// null when the stand-in has no real encoder.
function decodedStream(scenario, options, count, dir) {
  const { result, trace } = runModule(`
    const packets = [];
    const formats = [];
    let stopped;
    const done = new Promise((resolve) => { stopped = resolve; });
    m.startCapture(Object.assign(${options}, { onFormat: (f) => formats.push(f) }), (packet) => {
      packets.push(packet.toString('hex'));
      if (packets.length === ${count}) { m.stopCapture(); stopped(); }
    });
    await done;
    return { packets, formats };`, { scenario });
  const bytes = result.packets.map((hex) => Buffer.from(hex, 'hex'));
  if (bytes[0].includes('frame 0;')) return null;
  const file = path.join(dir, 'stream.h264');
  fs.writeFileSync(file, Buffer.concat(bytes));
  const probe = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'stream=color_space,color_primaries,color_transfer,color_range:frame=width,height,key_frame', '-of', 'json', file],
  { encoding: 'utf8' });
  assert.equal(probe.status, 0, probe.stderr);
  const { streams, frames } = JSON.parse(probe.stdout);
  return { file, frames, colour: streams[0], formats: result.formats, trace };
}
const noOpenh264 = 'the stand-in was built without openh264 (apt-get install libopenh264-dev)';

test('the stream decodes across a size change: every frame at its own size', { skip: decodeSkip }, (t) => {
  const scenario = `${machine}encoder real\ncapture free-running\ncapture resolution 640 360\ncapture mode 15 960 540\ncapture mode 30 640 360\n`;
  const dir = tempDir('resize');
  try {
    const decoded = decodedStream(scenario, '{ fps: 30 }', 45, dir);
    if (!decoded) return t.skip(noOpenh264);
    const { frames } = decoded;
    assert.equal(frames.length, 45, 'one decoded frame per packet');
    const sizes = frames.map((f) => `${f.width}x${f.height}`);
    assert.deepEqual(sizes, [...Array(15).fill('640x360'), ...Array(15).fill('960x540'), ...Array(15).fill('640x360')]);
    assert.deepEqual(frames.map((f, i) => f.key_frame === 1 ? i : -1).filter((i) => i >= 0), [0, 15, 30]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('with a fixed size the stream decodes at that one size across mode changes, black bars around a narrower mode', { skip: decodeSkip }, (t) => {
  const scenario = `${machine}encoder real\ncapture free-running\ncapture resolution 640 360\ncapture mode 15 480 360\n`;
  const dir = tempDir('letterbox');
  try {
    const decoded = decodedStream(scenario, '{ fps: 30, size: { width: 640, height: 360 } }', 30, dir);
    if (!decoded) return t.skip(noOpenh264);
    const { file, frames } = decoded;
    assert.equal(frames.length, 30, 'one decoded frame per packet');
    assert.ok(frames.every((f) => f.width === 640 && f.height === 360), 'one size throughout');
    assert.deepEqual(frames.map((f, i) => f.key_frame === 1 ? i : -1).filter((i) => i >= 0), [0, 15]);
    // Mean luma of column ranges: the 4:3 mode fills columns 80 to 560 only.
    const meanLuma = (index, from, to) => {
      const out = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-vf', `select=eq(n\\,${index})`, '-frames:v', '1',
        '-f', 'rawvideo', '-pix_fmt', 'gray', '-'], { maxBuffer: 1 << 24, env: { ...process.env, LD_PRELOAD: '' } });
      assert.equal(out.status, 0, String(out.stderr));
      let sum = 0, count = 0;
      for (let y = 0; y < 360; y++) for (let x = from; x < to; x++) { sum += out.stdout[y * 640 + x]; count++; }
      return sum / count;
    };
    for (const [index, range, dark] of [[5, [0, 80], false], [20, [0, 80], true], [20, [80, 560], false], [20, [560, 640], true]]) {
      const mean = meanLuma(index, ...range);
      assert.ok(dark ? mean < 12 : mean > 40, `frame ${index}, columns ${range}: mean luma ${mean.toFixed(1)}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('an HDR desktop is tone-mapped by AMD\'s method for an 8-bit stream and copied for a 10-bit one', () => {
  // [desktop format, stream options, InputTonemapping, output transfer and primaries]
  for (const [format, options, tonemapping, output] of [
    [13, "{ fps: 30, codec: 'h264' }", 1, [1, 1]],
    [13, "{ fps: 30, codec: 'hevc', bitDepth: 8 }", 1, [1, 1]],
    [13, "{ fps: 30, codec: 'hevc', bitDepth: 10 }", 0, [16, 9]],
    [11, "{ fps: 30, codec: 'hevc', bitDepth: 10 }", 0, [16, 9]],
    [13, "{ fps: 30, codec: 'av1', bitDepth: 10 }", 0, [16, 9]],
  ]) {
    const name = `format ${format} ${options}`;
    const { result, trace } = runModule(stream(3, options), { scenario: `${freeRunning}capture format ${format}\n` });
    assert.ok(packetsOf(result.events).length >= 3, name);
    assert.deepEqual(settings(trace, 'converter').filter((s) => /^(InputTonemapping|Output(TransferChar|ColorPrimaries)) /.test(s)), [
      `InputTonemapping int64 ${tonemapping}`, `OutputTransferChar int64 ${output[0]}`, `OutputColorPrimaries int64 ${output[1]}`], name);
  }
});

test('the stand-in converter takes tone mapping -1 to 5 and the runtime\'s colour profiles only', { skip: onWindows ? 'the tool is built for Linux only' : false }, () => {
  const tool = path.join(buildDir, 'tools', 'amf_properties');
  const writes = ['InputTonemapping=-2', 'InputTonemapping=-1', 'InputTonemapping=0', 'InputTonemapping=5',
    'InputTonemapping=6', ...[-2, -1, 0, 3, 4, 5, 6, 7, 8, 9].map((v) => `ColorProfile=${v}`)];
  const env = { ...process.env };
  delete env.TARVIM_SIM_TRACE;
  const run = spawnSync(tool, [standInRuntime, 'AMFVideoConverter', ...writes], { encoding: 'utf8', env });
  assert.equal(run.status, 0, run.stderr);
  // AMF_OK 0, AMF_OUT_OF_RANGE 5
  assert.deepEqual(run.stdout.trim().split('\n'), [
    'InputTonemapping -2 -> 5', 'InputTonemapping -1 -> 0', 'InputTonemapping 0 -> 0', 'InputTonemapping 5 -> 0', 'InputTonemapping 6 -> 5',
    'ColorProfile -2 -> 5', 'ColorProfile -1 -> 0', 'ColorProfile 0 -> 0', 'ColorProfile 3 -> 0', 'ColorProfile 4 -> 5',
    'ColorProfile 5 -> 5', 'ColorProfile 6 -> 5', 'ColorProfile 7 -> 0', 'ColorProfile 8 -> 0', 'ColorProfile 9 -> 5']);
});

const bt709 = { color_space: 'bt709', color_primaries: 'bt709', color_transfer: 'bt709', color_range: 'tv' };

test('the stream\'s SPS says BT.709 in limited range, as onFormat does; an HDR desktop too, once tone-mapped', { skip: decodeSkip }, (t) => {
  const desktop = `${machine}encoder real\ncapture free-running\ncapture resolution 640 360\n`;
  // [desktop, its format, what the encoder is told]
  for (const [name, scenario, hdr] of [
    ['BGRA', desktop, false],
    ['R10G10B10A2', `${desktop}capture format 13\n`, true],
    ['RGBA_F16', `${desktop}capture format 11\n`, true],
  ]) {
    const dir = tempDir('colour');
    try {
      const decoded = decodedStream(scenario, '{ fps: 30 }', 5, dir);
      if (!decoded) return t.skip(noOpenh264);
      assert.deepEqual(decoded.colour, bt709, name);
      assert.deepEqual(decoded.formats.map((f) => [f.captureFormat, f.hdr, f.colorSpace]),
        [[name, hdr, { primaries: 'bt709', transfer: 'bt709', matrix: 'bt709', fullRange: false }]], name);
      // The converter makes the pictures BT.709 (matrix and range); the encoder is told so.
      assert.deepEqual(traced(decoded.trace, 'set converter#3 ColorProfile'), ['set converter#3 ColorProfile int64 1'], name);
      assert.deepEqual(traced(decoded.trace, 'set encoder#4 OutColor'), ['set encoder#4 OutColorProfile int64 1',
        'set encoder#4 OutColorTransferChar int64 1', 'set encoder#4 OutColorPrimaries int64 1'], name);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});

test('a runtime that refuses the encoder\'s colour description streams on, and its SPS describes no colour', { skip: decodeSkip }, (t) => {
  const refusing = ['OutColorProfile', 'OutColorTransferChar', 'OutColorPrimaries'].map((p) => `fail SetProperty encoder ${p} 11\n`).join('');
  const dir = tempDir('colour');
  try {
    const decoded = decodedStream(`${machine}encoder real\ncapture free-running\ncapture resolution 640 360\n${refusing}`, '{ fps: 30 }', 5, dir);
    if (!decoded) return t.skip(noOpenh264);
    assert.equal(decoded.frames.length, 5, 'every packet decodes');
    assert.deepEqual(decoded.colour, {}, 'ffprobe names no colour the stream does not describe');
    assert.equal(traced(decoded.trace, 'fault SetProperty encoder OutColor').length, 3, 'each write was refused');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
