'use strict';
// listWindows on the stand-in desktop: which top-level windows it answers and
// in what order, their titles, processes, bounds in physical pixels and
// monitors; what one lookup per process and no message to another process
// look like in the trace; and what a failing platform call leaves of a window.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { runModule, traced, needsStandIns } = require('./helpers');

// At 150 % a thread that is not DPI aware would be shown every rectangle
// divided by 1.5. DISPLAY3's adapter cannot be described, so it is no
// monitor of listMonitors().
const desktop = [
  'dpi 150',
  'adapter 0x1002 AMD Radeon RX 7800 XT', 'output 1 0 0 1920 1080', 'output 1 1920 0 2560 1440',
  'adapter 0x10DE NVIDIA GeForce RTX 4070', 'adapter-fail GetDesc1', 'output 1 -1280 0 1280 1024',
  'process 100 C:\\Program Files\\Editor\\editor.exe', 'process 200 D:\\Games\\Jogo\\jogo.exe', 'process 400 open-fail',
].join('\n') + '\n';
const handleAt = (place) => 0x10010 + 16 * place;
const bounds = (left, top, width, height) => ({ left, top, width, height });
const longTitle = 'T'.repeat(600);

// Window lines in Z order, top first, and what listWindows answers for each
// (null: left out). `pid` 'self' is the module's own process.
const windows = [
  ['100 10 20 800 600 Editor — ünïcode 編集', { title: 'Editor — ünïcode 編集', processId: 100, executable: 'editor.exe', bounds: bounds(10, 20, 800, 600), minimized: false, monitor: 0 }],
  ['100 0 0 300 200 hidden Hidden helper', null],
  ['200 0 0 300 200 cloaked On another virtual desktop', null],
  ['100 50 60 300 200 tool Palette', null],
  ['200 0 0 300 200 untitled', null],
  ['300 0 0 300 200 closes-after 0 Closed already', null],
  // Mostly on the second monitor.
  ['200 1800 100 1280 720 colour 3366FF Jogo', { title: 'Jogo', processId: 200, executable: 'jogo.exe', bounds: bounds(1800, 100, 1280, 720), minimized: false, monitor: 1 }],
  // Parked where Windows parks minimized windows; its monitor is where it was.
  ['200 2000 200 640 480 minimized Jogo — chat', { title: 'Jogo — chat', processId: 200, executable: 'jogo.exe', bounds: bounds(-32000, -32000, 160, 28), minimized: true, monitor: 1 }],
  // Off every monitor: on none, not the nearest one.
  ['100 5000 3000 400 300 Far away', { title: 'Far away', processId: 100, executable: 'editor.exe', bounds: bounds(5000, 3000, 400, 300), minimized: false, monitor: -1 }],
  // Not top-level: EnumWindows gives neither.
  ['100 30 60 120 40 child Button of Editor', null],
  ['100 0 0 300 200 message-only Message sink', null],
  // On DISPLAY3, which listMonitors() does not have.
  ['400 -1000 100 640 480 Locked away', { title: 'Locked away', processId: 400, executable: '?', bounds: bounds(-1000, 100, 640, 480), minimized: false, monitor: -1 }],
  // A process the scenario does not name exists but cannot be opened.
  [`500 100 100 400 300 ${longTitle}`, { title: longTitle.slice(0, 511), processId: 500, executable: '?', bounds: bounds(100, 100, 400, 300), minimized: false, monitor: 0 }],
  ['self 200 200 400 300 Own window', { title: 'Own window', processId: 'self', executable: '?', bounds: bounds(200, 200, 400, 300), minimized: false, monitor: 0 }],
  // One of this process's own that does not answer: no title within the wait.
  ['self 200 200 400 300 hung Not responding', null],
];

test('listWindows: the pickable windows in Z order with title, process, physical bounds and monitor; one lookup per process; no message to another process', { skip: needsStandIns }, () => {
  const scenario = desktop + windows.map(([line]) => `window ${line}`).join('\n') + '\n';
  const { result, trace } = runModule('return { pid: process.pid, list: m.listWindows(), again: m.listWindows().length };', { scenario });
  const expected = [];
  windows.forEach(([, entry], place) => {
    if (entry === null) return;
    const processId = entry.processId === 'self' ? result.pid : entry.processId;
    expected.push({ handle: handleAt(place), title: entry.title, processId, executable: entry.executable,
      bounds: entry.bounds, minimized: entry.minimized, monitor: entry.monitor });
  });
  assert.deepEqual(result.list, expected);
  assert.equal(result.again, expected.length);
  // Each listed process looked up once per call (two calls), none of the windows left out.
  const opened = traced(trace, 'OpenProcess ').map((line) => Number(line.split(' ')[1]));
  const once = [100, 200, 400, 500, result.pid];
  assert.deepEqual(opened, [...once, ...once]);
  // Titles of other processes' windows come without a message; this
  // process's own windows are asked with a timeout, never waited for.
  assert.deepEqual(traced(trace, 'SendMessageTimeoutW').filter((line) => line.includes('to another process')), []);
  assert.deepEqual(traced(trace, 'hang '), []);
  assert.equal(traced(trace, 'SendMessageTimeoutW').length, 4);
  // The caller's thread is given back its own (unaware) context.
  assert.equal(traced(trace, 'SetThreadDpiAwarenessContext').at(-1), 'SetThreadDpiAwarenessContext thread 1 unaware -> per-monitor-v2');
  assert.deepEqual(traced(trace, 'alive'), []);
});

// Two windows: A (process 100, first monitor) and B (process 200, second
// monitor, minimized). Per window the calls come in this order:
// IsWindowVisible, GetWindowLongPtrW, DwmGetWindowAttribute (cloaked),
// GetWindowThreadProcessId, GetWindowTextW, DwmGetWindowAttribute (frame),
// [GetWindowRect], IsIconic, MonitorFromWindow; so "#1" is A's call.
test('a failing platform call leaves that window out or gives its documented default, and never throws', { skip: needsStandIns }, () => {
  const two = `${desktop}window 100 100 50 800 600 A\nwindow 200 2000 100 640 480 minimized B\n`;
  const a = { handle: handleAt(0), title: 'A', processId: 100, executable: 'editor.exe', bounds: bounds(100, 50, 800, 600), minimized: false, monitor: 0 };
  const b = { handle: handleAt(1), title: 'B', processId: 200, executable: 'jogo.exe', bounds: bounds(-32000, -32000, 160, 28), minimized: true, monitor: 1 };
  // GetWindowRect's rectangle has the invisible resize borders (7 pixels left,
  // right and below here), in physical pixels too.
  const aByWindowRect = { ...a, bounds: bounds(93, 50, 814, 607) };
  const cases = [
    ['EnumWindows', []],
    ['IsWindowVisible #1', [b]],
    ['GetWindowLongPtrW #1', [a, b]],
    // A cloaking that cannot be read counts as none: the cloaked C is listed.
    ['DwmGetWindowAttribute #1', [a, b], 'window 100 10 10 300 200 cloaked C\n'],
    ['DwmGetWindowAttribute #2', [aByWindowRect, b]],
    ['DwmGetWindowAttribute #2\nfail GetWindowRect #1', [b]],
    ['GetWindowTextW #1', [b]],
    ['GetWindowThreadProcessId #1', [{ ...a, processId: 0, executable: '?' }, b]],
    ['OpenProcess #1', [{ ...a, executable: '?' }, b]],
    ['QueryFullProcessImageNameW #1', [{ ...a, executable: '?' }, b]],
    ['IsIconic #2', [a, { ...b, minimized: false }]],
    ['MonitorFromWindow #1', [{ ...a, monitor: -1 }, b]],
    ['GetMonitorInfoW', [{ ...a, monitor: -1 }, { ...b, monitor: -1 }]],
  ];
  for (const [fault, expected, first = ''] of cases) {
    // A window placed first shifts the handles by one place.
    const shifted = first ? expected.map((w) => ({ ...w, handle: w.handle + 16 })) : expected;
    const scenario = two.replace('window 100 100', `${first}window 100 100`) + `fail ${fault}\n`;
    const { result, trace } = runModule('try { return m.listWindows(); } catch (e) { return String(e); }', { scenario });
    if (first) shifted.unshift({ handle: handleAt(0), title: 'C', processId: 100, executable: 'editor.exe', bounds: bounds(10, 10, 300, 200), minimized: false, monitor: 0 });
    assert.deepEqual(result, shifted, fault);
    assert.ok(traced(trace, 'fault ').length > 0, `${fault}: the fault was injected`);
    assert.deepEqual(traced(trace, 'alive'), [], fault);
  }
});
