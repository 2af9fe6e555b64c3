'use strict';
// The packed package as an application installs it: the tarball holds the
// prebuilt binaries and nothing test-only, packs to the same bytes each time,
// and a fresh application folder loads it, with or without install scripts,
// and without any build tool among its dependencies.
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { pathToFileURL } = require('url');
const { test } = require('node:test');
const { root, onWindows, tempDir } = require('./helpers');

const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
const crossCompiler = spawnSync('sh', ['-c', 'command -v x86_64-w64-mingw32-g++-posix'], { encoding: 'utf8' });
const skip = onWindows ? 'packing cross-builds on Linux'
  : process.env.TARVIM_TEST_SANITIZER ? 'the sanitizer runs check the module, not the packing'
    : crossCompiler.status !== 0 ? 'packing needs mingw-w64 (g++-mingw-w64-x86-64-posix)' : false;

// Installs the tarball into a fresh application folder; what the folder then holds.
function installInto(dir, name, tarball, extra) {
  const app = path.join(dir, name);
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "version": "1.0.0", "private": true }\n');
  const install = spawnSync(npm, ['install', '--prefer-offline', '--no-audit', '--no-fund', ...extra, tarball], { cwd: app, encoding: 'utf8' });
  assert.equal(install.status, 0, `${install.stdout}${install.stderr}`);
  return app;
}

test('npm pack: prebuilt binaries for win32-x64 and linux-x64, the same bytes twice; installed with or without scripts it loads and records, with no build tool', { skip, timeout: 600000 }, () => {
  const dir = tempDir('pack');
  try {
    const packs = [1, 2].map((n) => {
      const into = path.join(dir, `pack${n}`);
      fs.mkdirSync(into);
      // Packing swaps package.json and the prebuilds: a pack the Windows suite runs beside this one waits for it.
      fs.mkdirSync(path.join(root, '.cache'), { recursive: true });
      const pack = spawnSync('flock', [path.join(root, '.cache', 'pack.lock'), npm, 'pack', '--json', '--pack-destination', into],
        { cwd: root, encoding: 'utf8' });
      assert.equal(pack.status, 0, pack.stderr);
      const [{ filename, files, integrity }] = JSON.parse(pack.stdout);
      return { tarball: path.join(into, filename), paths: files.map((f) => f.path), integrity };
    });
    assert.deepEqual(fs.readFileSync(packs[1].tarball), fs.readFileSync(packs[0].tarball), 'two packs of one commit differ');
    const { paths, tarball } = packs[0];
    for (const wanted of ['prebuilds/win32-x64/tarvim_native.node', 'prebuilds/linux-x64/tarvim_native.node',
      'prebuilds/linux-x64/sim-system32/amfrt64.dll', 'index.js', 'index.d.ts', 'record.js', 'record.d.ts', 'CMakeLists.txt',
      'streams.js', 'streams-fallback.js', 'examples/live-preview/server.js', 'examples/live-preview/index.html', 'scripts/demo.js', 'examples/record-mp4.js', 'examples/wav-file.js', 'src/addon/module.cc', 'sim/amfrt/runtime.cc']) assert.ok(paths.includes(wanted), wanted);
    assert.deepEqual(paths.filter((p) => /^test\/|^build|bare_tsfn|refuse_threads|api_version_probe|scripts\/build/.test(p)), []);

    for (const [name, extra] of [['app', []], ['app-without-scripts', ['--ignore-scripts']]]) {
      const app = installInto(dir, name, tarball, extra);
      const installed = path.join(app, 'node_modules', 'tarvim-native');
      assert.ok(!fs.existsSync(path.join(installed, 'build')), `${name}: something was built`);
      const run = spawnSync(process.execPath, ['-e', `
        const m = require('tarvim-native');
        const { startRecording } = require('tarvim-native/record');
        (async () => {
          const recording = await startRecording('one.mp4', { capture: { fps: 30, maxHeight: 240 } });
          await new Promise((resolve) => setTimeout(resolve, 1000));
          const summary = await recording.stop();
          console.log(JSON.stringify({ keys: Object.keys(m).length, hello: m.hello().ok, gpu: m.primaryGpu().vendor, frames: summary.videoFrames > 10 }));
        })().catch((error) => { console.error(error); process.exit(1); });`],
      { cwd: app, encoding: 'utf8', env: { ...process.env, TARVIM_SIM_SCENARIO: 'default' } });
      assert.equal(run.status, 0, run.stderr);
      assert.deepEqual(JSON.parse(run.stdout), { keys: 21, hello: true, gpu: 'AMD', frames: true }, name);
      const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', path.join(app, 'one.mp4')], { encoding: 'utf8' });
      if (probe.status === 0) assert.deepEqual(probe.stdout.trim().split('\n'), ['h264', 'aac'], name);
      // No script of the installed package runs at install or pack time.
      const scripts = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8')).scripts || {};
      assert.deepEqual(Object.keys(scripts).filter((s) => /^(pre|post)?(install|prepare|pack)$|^prepare$/.test(s)), [], name);
      // ES modules import both entries by the package's name.
      fs.writeFileSync(path.join(app, 'app.mjs'), `
        import { startRecording } from 'tarvim-native/record';
        import native, { hello } from 'tarvim-native';
        console.log(JSON.stringify({ record: typeof startRecording, hello: hello().ok, same: native.hello === hello }));`);
      const esm = spawnSync(process.execPath, ['app.mjs'], { cwd: app, encoding: 'utf8' });
      assert.equal(esm.status, 0, esm.stderr);
      assert.deepEqual(JSON.parse(esm.stdout), { record: 'function', hello: true, same: true }, name);

      const ls = spawnSync(npm, ['ls', '--omit=dev', '--all', '--parseable'], { cwd: app, encoding: 'utf8' });
      assert.equal(ls.status, 0, ls.stderr);
      const names = ls.stdout.trim().split('\n').slice(1).map((line) => path.relative(path.join(app, 'node_modules'), line));
      // The recorder's dependencies come inside the package, so that their typings (WebCodecs' for the DOM)
      // are not among the application's node_modules/@types, which TypeScript takes by default.
      assert.ok(names.includes('tarvim-native') && names.includes(path.join('tarvim-native', 'node_modules', 'mediabunny')), names.join(', '));
      assert.deepEqual(names.filter((n) => n.startsWith('@types')), [], name);
      assert.deepEqual(names.filter((n) => /cmake|node-addon-api|node-api-headers|node-gyp$|typescript|tar$/.test(n)), [], `${name}: ${names.join(', ')}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('ES modules import the package: the namespace, the default and every export by its own name', {
  skip: process.env.TARVIM_TEST_BUILD_DIR ? 'the package entry loads build/Release, not the sanitizer build' : false,
}, () => {
  const dir = tempDir('esm');
  try {
    const entry = JSON.stringify(pathToFileURL(path.join(root, 'index.js')).href);
    fs.writeFileSync(path.join(dir, 'app.mjs'), `
      import * as namespace from ${entry};
      import native from ${entry};
      const names = Object.keys(native);
      const named = names.filter((name) => namespace[name] === native[name]);
      console.log(JSON.stringify({ names: names.length, named: named.length, hello: namespace.hello().ok }));`);
    const run = spawnSync(process.execPath, [path.join(dir, 'app.mjs')], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(JSON.parse(run.stdout), { names: 21, named: 21, hello: true });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
