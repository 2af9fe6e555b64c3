'use strict';
// Cases that only mean something on real Windows code: DXGI and library
// loading as Wine provides them, the stand-in runtime installed like the
// driver installs the real one, and hosts other than node.exe.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, describe, test } = require('node:test');
const { onWindows, modulePath, standInRuntime, runModule, tempDir, traced, installRuntime } = require('./helpers');

const skip = onWindows ? false : 'runs inside Windows node.exe (npm run test:windows)';
const noRuntime = { ok: false, reason: 'AMF nao inicializou (driver AMD?)' };
const wineDefault = { name: 'NVIDIA GeForce GTX 470', vendor: 'NVIDIA' };
const wineAmd = { name: 'Radeon RX 6800/6800 XT / 6900 XT', vendor: 'AMD' };

function reg(...args) {
  const run = spawnSync('reg.exe', args, { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`reg ${args.join(' ')} failed: ${run.stdout}${run.stderr}`);
}

// Wine's Direct3D settings turn its one adapter into an AMD one.
function useAmdAdapter(on) {
  const key = 'HKCU\\Software\\Wine\\Direct3D';
  if (on) {
    reg('add', key, '/v', 'VideoPciVendorID', '/t', 'REG_DWORD', '/d', String(0x1002), '/f');
    reg('add', key, '/v', 'VideoPciDeviceID', '/t', 'REG_DWORD', '/d', String(0x73bf), '/f');
  } else {
    spawnSync('reg.exe', ['delete', key, '/f']);
  }
}

const probeAll = 'return { gpu: m.primaryGpu(), available: m.amfAvailable(), probe: m.probeAmf() };';
const fiveOk = ['1920x1080@60', '1920x1080@120', '2560x1440@60', '3840x2160@60', '3840x2160@120']
  .map((res) => ({ res, ok: true, code: 0 }));
// What the probe says of the codecs: the stand-in runtime has all three, or
// (the primary adapter not an AMD one) none of them.
const allCodecs = { codecs: ['h264', 'hevc', 'av1'], bitDepths: { h264: [8], hevc: [8, 10], av1: [8, 10] } };
const notAmd = 'O monitor principal nao esta numa placa AMD';
const noCodecs = { codecs: [], bitDepths: {}, codecReasons: { h264: notAmd, hevc: notAmd, av1: notAmd } };

describe('under Windows', { skip }, () => {
  // The run's prefix shows an AMD adapter (test/wine/run.sh): left so.
  after(() => {
    installRuntime(false);
    useAmdAdapter(true);
  });

  test('Wine default adapter, no AMF runtime', () => {
    useAmdAdapter(false);
    installRuntime(false);
    const { result } = runModule(probeAll);
    assert.deepEqual(result, { gpu: wineDefault, available: false, probe: noRuntime });
  });

  test('AMD adapter, no AMF runtime', () => {
    useAmdAdapter(true);
    installRuntime(false);
    const { result } = runModule(probeAll);
    assert.deepEqual(result, { gpu: wineAmd, available: false, probe: noRuntime });
  });

  test('AMD adapter with the runtime in system32: available, five cases', () => {
    useAmdAdapter(true);
    installRuntime(true);
    const { result, trace } = runModule(probeAll);
    assert.deepEqual(result, { gpu: wineAmd, available: true, probe: { dx11: 'ok', ok: true, cases: fiveOk, ...allCodecs } });
    assert.deepEqual(traced(trace, 'AMFInit'), ['AMFInit 0x0001000500020000 -> 0']);
    assert.deepEqual(traced(trace, 'alive'), []);
    assert.ok(trace.includes('exit amf'));
  });

  test('non-AMD adapter with the runtime: not available, yet the probe runs', () => {
    useAmdAdapter(false);
    installRuntime(true);
    const { result, trace } = runModule(probeAll);
    assert.deepEqual(result, { gpu: wineDefault, available: false, probe: { dx11: 'ok', ok: true, cases: fiveOk, ...noCodecs } });
    // amfAvailable stopped at the vendor, and so did the codecs' question: only the probe made a context.
    assert.equal(traced(trace, 'CreateContext').length, 1);
  });

  test('a runtime only in the application folder or the current directory is not loaded', () => {
    useAmdAdapter(true);
    installRuntime(false);
    const app = tempDir('app');
    const cwd = tempDir('cwd');
    const host = path.join(app, 'node.exe');
    fs.copyFileSync(process.execPath, host);
    fs.copyFileSync(standInRuntime, path.join(app, 'amfrt64.dll'));
    fs.copyFileSync(standInRuntime, path.join(cwd, 'amfrt64.dll'));
    const { result, trace } = runModule(probeAll, { execPath: host, cwd, env: { PATH: `${app};${cwd};${process.env.PATH}` } });
    assert.deepEqual(result, { gpu: wineAmd, available: false, probe: noRuntime });
    assert.deepEqual(traced(trace, 'AMFInit'), []);
  });

  test('the module loads in a renamed copy of node.exe standing alone in another folder', () => {
    useAmdAdapter(false);
    const app = tempDir('embedder');
    const host = path.join(app, 'tarvim-host.exe');
    fs.copyFileSync(process.execPath, host);
    const { result } = runModule('return { keys: Object.keys(m).length, hello: m.hello(), gpu: m.primaryGpu() };', {
      execPath: host,
      cwd: app,
    });
    assert.deepEqual(result, { keys: 18, hello: { ok: true, msg: 'tarvim native carregado', platform: 'win32' }, gpu: wineDefault });
    assert.ok(!fs.existsSync(path.join(app, 'node.exe')));
  });

  test('loopback: the real activation completes with a failure; no block; the stop returns and the process ends by itself', () => {
    const { result } = runModule(`
      let blocks = 0;
      const started = m.startLoopback(() => { blocks++; }, process.pid, true);
      await t.sleep(1500);
      const again = m.startLoopback(() => {});
      m.stopLoopback();
      m.stopLoopback();
      report({ started, again, blocks });`);
    // The stream ended by itself when the activation failed: its slot is free again.
    assert.deepEqual(result, { started: true, again: true, blocks: 0 });
  });

  test('listAudioSessions answers [] (Wine has no session enumerator)', () => {
    const { result } = runModule('return [m.listAudioSessions(), m.listAudioSessions()];');
    assert.deepEqual(result, [[], []]);
  });

  test('exiting with a loopback capture running ends with the chosen status', () => {
    const { result } = runModule('m.startLoopback(() => {}); report("started"); setTimeout(() => process.exit(5), 500);', { status: 5 });
    assert.equal(result, 'started');
  });

  test('the module file is a Windows x64 binary', () => {
    const head = fs.readFileSync(modulePath).subarray(0, 4096);
    const pe = head.readUInt32LE(0x3c);
    assert.equal(head.toString('latin1', pe, pe + 4), 'PE\0\0');
    assert.equal(head.readUInt16LE(pe + 4), 0x8664);
  });
});
