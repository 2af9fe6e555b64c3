'use strict';
// Builds the Linux module and stand-ins with a sanitizer and runs the suites
// on that build. Node itself is not instrumented, so the sanitizer runtime is
// preloaded into every node process, as its documentation asks for an
// uninstrumented host. With --soak, a shorter soak follows on the same build.
//   node scripts/sanitize.js address|thread [test files...] [--soak cycles exit-rounds]
const { spawnSync, execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const kind = process.argv[2];
const kinds = {
  address: { flags: 'address,undefined', out: 'build-asan', runtime: 'libasan.so' },
  thread: { flags: 'thread', out: 'build-tsan', runtime: 'libtsan.so' },
};
if (!kinds[kind]) {
  console.error('usage: node scripts/sanitize.js address|thread [test files...] [--soak cycles exit-rounds]');
  process.exit(2);
}
const { flags, out, runtime } = kinds[kind];
const cmakeJs = require.resolve('cmake-js/bin/cmake-js');
const build = spawnSync(process.execPath, [cmakeJs, 'compile', '--out', out, `--CDTARVIM_SANITIZE=${flags}`],
  { cwd: root, stdio: 'inherit' });
if (build.status !== 0) process.exit(build.status === null ? 1 : build.status);

const runtimePath = execFileSync('gcc', [`-print-file-name=${runtime}`], { encoding: 'utf8' }).trim();
if (!fs.existsSync(runtimePath)) {
  console.error(`sanitize: ${runtime} not found (gcc's sanitizer runtimes)`);
  process.exit(1);
}
const suppressions = path.join(root, 'test', 'tsan.supp');
const asan = 'halt_on_error=1:abort_on_error=1:exitcode=0';
const env = {
  ...process.env,
  TARVIM_TEST_BUILD_DIR: path.join(root, out, 'Release'),
  LD_PRELOAD: runtimePath,
  // Memory errors and undefined behaviour abort the process. Leaks are
  // looked for only in the children that run the module (helpers.js): node
  // leaves V8's heap behind at exit, so a child fails when its leak report
  // names our module or a stand-in. The test runners' own processes, which
  // run node and nothing of ours, report none.
  ASAN_OPTIONS: `detect_leaks=0:${asan}`,
  TARVIM_CHILD_ASAN_OPTIONS: `detect_leaks=1:${asan}`,
  UBSAN_OPTIONS: 'halt_on_error=1:abort_on_error=1:print_stacktrace=1',
  TARVIM_TEST_SANITIZER: kind,
  TSAN_OPTIONS: `halt_on_error=1:exitcode=66:suppressions=${suppressions}`,
};
const args = process.argv.slice(3);
const soakAt = args.indexOf('--soak');
const files = soakAt >= 0 ? args.slice(0, soakAt) : args;
const soakArgs = soakAt >= 0 ? args.slice(soakAt + 1) : null;
const run = spawnSync(process.execPath, [path.join(root, 'test', 'run.js'), ...files], { cwd: root, env, stdio: 'inherit' });
if (run.status !== 0 || !soakArgs) process.exit(run.status === null ? 1 : run.status);
console.log(`sanitize: a soak on the ${kind} build`);
const soak = spawnSync(process.execPath, [path.join(root, 'test', 'soak', 'soak.js'), ...soakArgs], { cwd: root, env, stdio: 'inherit' });
process.exit(soak.status === null ? 1 : soak.status);
