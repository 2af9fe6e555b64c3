'use strict';
// The packed package as an application installs it: the tarball holds the
// Windows binary and nothing test-only, and on Linux it builds from source
// into a fresh application folder with only the module and the stand-ins of
// its embedded default, then answers by name.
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

test('npm pack: the Windows binary, the sources a build needs, nothing test-only; installs and answers by name', { skip, timeout: 600000 }, () => {
  const dir = tempDir('pack');
  try {
    const pack = spawnSync(npm, ['pack', '--json', '--pack-destination', dir], { cwd: root, encoding: 'utf8' });
    assert.equal(pack.status, 0, pack.stderr);
    const [{ filename, files }] = JSON.parse(pack.stdout);
    const paths = files.map((f) => f.path);
    for (const wanted of ['prebuilds/win32-x64/tarvim_native.node', 'index.js', 'index.d.ts', 'CMakeLists.txt',
      'scripts/install.js', 'scripts/demo.js', 'examples/record-screen.js', 'examples/wav-file.js', 'src/addon/module.cc', 'sim/amfrt/runtime.cc']) assert.ok(paths.includes(wanted), wanted);
    assert.deepEqual(paths.filter((p) => /^test\/|bare_tsfn|refuse_threads|api_version_probe/.test(p)), []);

    const app = path.join(dir, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "version": "1.0.0", "private": true }\n');
    const install = spawnSync(npm, ['install', '--prefer-offline', '--no-audit', '--no-fund', path.join(dir, filename)],
      { cwd: app, encoding: 'utf8' });
    assert.equal(install.status, 0, `${install.stdout}${install.stderr}`);
    const installed = path.join(app, 'node_modules', 'tarvim-native');
    const built = fs.readdirSync(path.join(installed, 'build', 'Release')).sort();
    assert.deepEqual(built.filter((name) => !fs.statSync(path.join(installed, 'build', 'Release', name)).isDirectory() || name === 'sim-system32' || name === 'tools'),
      ['sim-system32', 'tarvim_native.node']);
    assert.deepEqual(fs.readdirSync(path.join(installed, 'build', 'Release', 'sim-system32')), ['amfrt64.dll']);

    const run = spawnSync(process.execPath, ['-e', `
      const m = require('tarvim-native');
      const started = m.startCapture({}, () => {});
      m.stopCapture();
      console.log(JSON.stringify({ keys: Object.keys(m).length, hello: m.hello().ok, gpu: m.primaryGpu().vendor, started }));`],
    { cwd: app, encoding: 'utf8', env: { ...process.env, TARVIM_SIM_SCENARIO: 'default' } });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(JSON.parse(run.stdout), { keys: 14, hello: true, gpu: 'AMD', started: true });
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
    assert.deepEqual(JSON.parse(run.stdout), { names: 14, named: 14, hello: true });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
