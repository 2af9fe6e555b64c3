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

// A child that hangs fails its test instead of stalling the run.
const childTimeoutMs = 120000;

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tarvim-${prefix}-`));
}

// Runs `body` (JavaScript with `m` bound to the module) in a fresh process,
// so process-wide state starts anew. Whatever `body` returns is written as
// JSON and handed back with the stand-ins' trace.
function runModule(body, { scenario, env = {}, execPath = process.execPath, cwd } = {}) {
  const dir = tempDir('run');
  const tracePath = path.join(dir, 'trace.txt');
  const resultPath = path.join(dir, 'result.json');
  const childEnv = { ...process.env, TARVIM_SIM_TRACE: tracePath, ...env };
  delete childEnv.TARVIM_SIM_SCENARIO;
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
    const result = (() => { ${body} })();
    require('fs').writeFileSync(${JSON.stringify(resultPath)}, JSON.stringify(result));`;
  const child = spawnSync(execPath, ['-e', script], {
    env: childEnv, cwd: cwd || dir, encoding: 'utf8', timeout: childTimeoutMs,
  });
  if (child.error && child.error.code === 'ETIMEDOUT') {
    throw new Error(`child did not finish within ${childTimeoutMs} ms\n${child.stderr}`);
  }
  if (child.status !== 0) {
    throw new Error(`child exited with ${child.status} ${child.signal || ''}\n${child.stderr}${child.error || ''}`);
  }
  const trace = fs.existsSync(tracePath) ? fs.readFileSync(tracePath, 'utf8').split('\n').filter(Boolean) : [];
  const result = JSON.parse(fs.readFileSync(resultPath, 'utf8'));
  fs.rmSync(dir, { recursive: true, force: true });
  return { result, trace };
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
  tempDir,
  runModule,
  traced,
};
