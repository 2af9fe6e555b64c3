'use strict';
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { runModule, traced, needsStandIns } = require('./helpers');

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

test('primaryGpu walks the hardware on every call and releases every DXGI object', { skip: needsStandIns }, () => {
  const { result, trace } = runModule('return [m.primaryGpu(), m.primaryGpu()];', {
    scenario: 'adapter 0x1002 AMD One\noutput 1 0 0\noutput 1 1920 0\nadapter 0x10DE NVIDIA Two\noutput 0 0 0\n',
  });
  assert.deepEqual(result, [{ name: 'AMD One', vendor: 'AMD' }, { name: 'AMD One', vendor: 'AMD' }]);
  assert.equal(traced(trace, 'CreateDXGIFactory1').length, 2);
  const created = traced(trace, 'create ').map((line) => line.slice('create '.length));
  assert.equal(created.length, 2 * (1 + 2 + 3)); // factory, adapters, outputs per walk
  for (const name of created) assert.equal(traced(trace, `release ${name} 0`).length, 1, name);
  assert.deepEqual(traced(trace, 'alive'), []);
  assert.ok(trace.includes('exit windows'));
});
