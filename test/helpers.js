'use strict';
// Shared by the suites: where the builds are, and children that run the
// module on a machine described by a scenario (see README.md here).
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..');
const onWindows = process.platform === 'win32';
const buildDir = onWindows ? path.join(root, 'build-win') : path.join(root, 'build', 'Release');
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

// Runs `body` (JavaScript with `m` bound to the module and `t` to
// child-tools.js) in a fresh process, so process-wide state starts anew. The
// body may be async; what it returns, or what it passes to `report(value)`
// before the process ends some other way, is handed back as `result` with the
// stand-ins' trace. The child must end with `status` (0 unless told).
function runModule(body, { scenario, env = {}, execPath = process.execPath, cwd, status = 0, preload } = {}) {
  const dir = tempDir('run');
  const tracePath = path.join(dir, 'trace.txt');
  const resultPath = path.join(dir, 'result.json');
  const childEnv = { ...process.env, TARVIM_SIM_TRACE: tracePath, ...env };
  delete childEnv.TARVIM_SIM_SCENARIO;
  if (preload) childEnv.LD_PRELOAD = preload;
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
  const child = spawnSync(execPath, ['-e', script], {
    env: childEnv, cwd: cwd || dir, encoding: 'utf8', timeout: childTimeoutMs,
  });
  if (child.error && child.error.code === 'ETIMEDOUT') {
    throw new Error(`child did not finish within ${childTimeoutMs} ms\n${child.stderr}`);
  }
  if (child.status !== status) {
    throw new Error(`child exited with ${child.status} ${child.signal || ''} (expected ${status})\n${child.stderr}${child.error || ''}`);
  }
  const trace = fs.existsSync(tracePath) ? fs.readFileSync(tracePath, 'utf8').split('\n').filter(Boolean) : [];
  const result = fs.existsSync(resultPath) ? JSON.parse(fs.readFileSync(resultPath, 'utf8')) : undefined;
  fs.rmSync(dir, { recursive: true, force: true });
  return { result, trace, stderr: child.stderr };
}

// Lines of the trace that start with `prefix`.
function traced(trace, prefix) {
  return trace.filter((line) => line.startsWith(prefix));
}

module.exports = {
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
  traced,
};
