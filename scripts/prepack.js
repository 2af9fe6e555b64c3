'use strict';
// npm pack / publish: the tarball carries prebuilt binaries, so that no user
// needs a compiler: prebuilds/win32-x64 (cross-built with mingw-w64) and
// prebuilds/linux-x64 (the module and the stand-in runtime it loads). Both
// are built fresh; packing stops with one line when that cannot be done.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');

function stop(why) {
  console.error(`tarvim-native: packing needs the prebuilt binaries, and they could not be built: ${why}`);
  process.exit(1);
}
const lastLine = (run) => (run.stderr || run.error?.message || '').trim().split('\n').pop();

const windows = spawnSync('bash', [path.join(root, 'scripts', 'build-win.sh')], { cwd: root, encoding: 'utf8' });
if (windows.status !== 0 || !fs.existsSync(path.join(root, 'prebuilds', 'win32-x64', 'tarvim_native.node')))
  stop(lastLine(windows) || 'build-win failed');

// The Linux module in a build folder of its own, without the test tools.
const linuxBuild = path.join(root, 'build-prebuild');
const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
const linux = spawnSync(process.execPath, [cmakeJs, 'compile', '--out', linuxBuild, '--CDTARVIM_TEST_TOOLS=OFF'],
  { cwd: root, encoding: 'utf8' });
if (linux.status !== 0) stop(lastLine(linux) || 'the Linux build failed');
const linuxPrebuilds = path.join(root, 'prebuilds', 'linux-x64');
fs.rmSync(linuxPrebuilds, { recursive: true, force: true });
fs.mkdirSync(path.join(linuxPrebuilds, 'sim-system32'), { recursive: true });
for (const file of ['tarvim_native.node', path.join('sim-system32', 'amfrt64.dll')])
  fs.copyFileSync(path.join(linuxBuild, 'Release', file), path.join(linuxPrebuilds, file));
console.error('tarvim-native: packing prebuilds/win32-x64 and prebuilds/linux-x64');

// The packed package.json carries no script that runs at install or pack
// time: the build scripts they name are not in the tarball. The checkout's
// own package.json comes back in postpack.
const manifestPath = path.join(root, 'package.json');
const manifest = fs.readFileSync(manifestPath, 'utf8');
fs.writeFileSync(path.join(root, 'build-prebuild', 'package.json.checkout'), manifest);
const packed = JSON.parse(manifest);
for (const script of ['prepare', 'prepack', 'postpack']) delete packed.scripts[script];
// Replaced in one rename, so that whatever reads package.json meanwhile (a
// require in another process) sees the old file or the new one, never half.
const stripped = path.join(root, 'build-prebuild', 'package.json.packed');
fs.writeFileSync(stripped, `${JSON.stringify(packed, null, 2)}\n`);
fs.renameSync(stripped, manifestPath);
