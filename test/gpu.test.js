'use strict';
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { runModule, traced, needsStandIns, modulePath } = require('./helpers');

const unknown = { name: '?', vendor: '?' };

function primaryGpu(scenario) {
  return runModule('return { gpu: m.primaryGpu(), keys: Object.keys(m.primaryGpu()) };', { scenario });
}

const cases = [
  ['no scenario: a machine without the Windows platform', undefined, unknown],
  ['no DXGI factory', 'dxgi-factory fail\nadapter 0x1002 AMD\noutput 1 0 0\n', unknown],
  ['no adapter', '', unknown],
  ['an adapter without outputs', 'adapter 0x1002 AMD Lonely\n', unknown],
  ['attached output at (1920, 0) only', 'adapter 0x1002 AMD Side\noutput 1 1920 0\n', unknown],
  ['attached output at (0, 1080) only', 'adapter 0x1002 AMD Below\noutput 1 0 1080\n', unknown],
  ['detached output at the origin', 'adapter 0x1002 AMD Off\noutput 0 0 0\n', unknown],
  ['AMD', 'adapter 0x1002 AMD Radeon RX 7800 XT\noutput 1 0 0\n', { name: 'AMD Radeon RX 7800 XT', vendor: 'AMD' }],
  ['NVIDIA', 'adapter 0x10DE NVIDIA GeForce RTX 4070\noutput 1 0 0\n', { name: 'NVIDIA GeForce RTX 4070', vendor: 'NVIDIA' }],
  ['Intel', 'adapter 0x8086 Intel(R) UHD Graphics 770\noutput 1 0 0\n', { name: 'Intel(R) UHD Graphics 770', vendor: 'Intel' }],
  ['an unlisted vendor', 'adapter 0x1414 Microsoft Basic Render Driver\noutput 1 0 0\n', { name: 'Microsoft Basic Render Driver', vendor: 'outro' }],
  ['the primary on the second output of an adapter',
    'adapter 0x10DE NVIDIA Two\noutput 1 -1920 0\noutput 1 0 0\n', { name: 'NVIDIA Two', vendor: 'NVIDIA' }],
  ['duplicated displays on two adapters: the later adapter stands',
    'adapter 0x1002 AMD First\noutput 1 0 0\nadapter 0x8086 Intel Second\noutput 1 0 0\n', { name: 'Intel Second', vendor: 'Intel' }],
  ['an adapter whose outputs cannot be enumerated is passed over',
    'adapter 0x1002 AMD Broken\nadapter-fail EnumOutputs\noutput 1 0 0\nadapter 0x10DE NVIDIA Fine\noutput 1 0 0\n', { name: 'NVIDIA Fine', vendor: 'NVIDIA' }],
  ['an output that cannot be described is skipped',
    'adapter 0x1002 AMD Quiet\noutput 1 0 0 fail-GetDesc\n', unknown],
  ['an adapter that cannot be described is skipped',
    'adapter 0x10DE NVIDIA Shy\nadapter-fail GetDesc1\noutput 1 0 0\nadapter 0x8086 Intel Open\noutput 1 1920 0\n', unknown],
  ['an empty description', 'adapter 0x1002\noutput 1 0 0\n', { name: '', vendor: 'AMD' }],
  ['non-ASCII text', 'adapter 0x1002 Radeon™ Gráficos 显卡 🎮\noutput 1 0 0\n', { name: 'Radeon™ Gráficos 显卡 🎮', vendor: 'AMD' }],
  ['127 ASCII characters fit whole', `adapter 0x1002 ${'A'.repeat(127)}\noutput 1 0 0\n`, { name: 'A'.repeat(127), vendor: 'AMD' }],
];

for (const [title, scenario, expected] of cases) {
  test(`primaryGpu: ${title}`, { skip: needsStandIns }, () => {
    const { result } = primaryGpu(scenario);
    assert.deepEqual(result.gpu, expected);
    assert.deepEqual(result.keys, ['name', 'vendor']);
  });
}

test('primaryGpu: a long non-ASCII name is cut to 255 bytes at a character boundary', { skip: needsStandIns }, () => {
  // 1 + 126 * 3 bytes of UTF-8: too long for 255 bytes.
  const { result } = primaryGpu(`adapter 0x1002 a${'€'.repeat(126)}\noutput 1 0 0\n`);
  const name = result.gpu.name;
  assert.equal(name, `a${'€'.repeat(84)}`);
  assert.ok(Buffer.byteLength(name) <= 255);
  assert.ok(!name.includes('\uFFFD'));
});

test('primaryGpu and listMonitors walk the hardware on every call through one kept factory, made again when its adapters or the monitors change; every DXGI object released', { skip: needsStandIns }, () => {
  const machine = 'adapter 0x1002 AMD One\noutput 1 0 0\noutput 1 1920 0\nadapter 0x10DE NVIDIA Two\noutput 0 0 0\n';
  const gpu = { name: 'AMD One', vendor: 'AMD' };
  const mixed = 'return [m.primaryGpu(), m.listMonitors().length, m.primaryGpu()];';
  const counts = 'return [m.listMonitors().length, m.listMonitors().length, m.listMonitors().length];';
  const inWorker = `const { Worker } = require('worker_threads');
    const code = 'require(require("worker_threads").workerData).listMonitors()';
    await new Promise((done) => new Worker(code, { eval: true, workerData: ${JSON.stringify(modulePath)} }).on('exit', done));
    return [m.listMonitors().length];`;
  const cases = [
    // name, scenario lines, body, result, factories made, walks
    ['kept between calls', '', mixed, [gpu, 2, gpu], 1, 3],
    ['its adapters no longer current', 'dxgi-factory stale 2\n', mixed, [gpu, 2, gpu], 2, 3],
    ['a monitor unplugged before the second call', 'output-unplug 1 2\n', counts, [2, 1, 1], 2, 3],
    ['process.exit() right after', '', 'm.listMonitors(); process.exit(0);', undefined, 1, 1],
    ['a worker thread\'s own, let go at its end', '', inWorker, [2], 2, 2],
  ];
  for (const [name, lines, body, expected, factories, walks] of cases) {
    const { result, trace } = runModule(body, { scenario: machine + lines });
    assert.deepEqual(result, expected, name);
    assert.equal(traced(trace, 'CreateDXGIFactory1').length, factories, name);
    assert.equal(traced(trace, 'EnumAdapters1 0 ').length, walks, `${name}: a walk on every call`);
    const created = traced(trace, 'create ').map((line) => line.slice('create '.length));
    for (const object of created) assert.equal(traced(trace, `release ${object} 0`).length, 1, `${name}: ${object}`);
    assert.deepEqual(traced(trace, 'alive'), [], name);
    assert.ok(trace.includes('exit windows'), name);
  }
});
