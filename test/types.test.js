'use strict';
// The public typings as an application compiles them: test/types/usage.ts
// uses every export and both callbacks under tsc --strict, variables.ts holds
// the options in variables, streams.ts uses the stream objects and
// webcodecs.ts hands their chunks to WebCodecs; their @ts-expect-error lines
// (invalid calls) must fail to compile.
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const path = require('path');
const fs = require('fs');
const { test } = require('node:test');
const { root, tempDir } = require('./helpers');

let tsc = null;
try { tsc = require.resolve('typescript/bin/tsc'); } catch { /* not installed */ }

const skip = !tsc ? 'typescript is not installed (npm install)'
  : process.env.TARVIM_TEST_SANITIZER ? 'the sanitizer runs check the module, not the typings' : false;

test('index.d.ts compiles under tsc --strict; invalid calls do not', { skip }, () => {
  // CommonJS with paths to the typings, and an ES module that finds them
  // through the package's exports map.
  for (const config of ['tsconfig.json', 'tsconfig.esm.json']) {
    const run = spawnSync(process.execPath, [tsc, '-p', path.join(__dirname, 'types', config)], { encoding: 'utf8' });
    assert.equal(run.status, 0, `${config}: ${run.stdout}${run.stderr}`);
  }
});

// A strict application as npm installs the package for it: the package's
// dependencies in its own node_modules where it bundles them, hoisted into
// the application's otherwise (where TypeScript, with no "types" option,
// takes every node_modules/@types package it finds). Every call, old and
// new, compiled with lib DOM and without, as an ES module and as CommonJS.
function packageDir(name, from) {
  for (let dir = from; ; dir = path.dirname(dir)) {
    const candidate = path.join(dir, 'node_modules', name);
    if (fs.existsSync(path.join(candidate, 'package.json'))) return candidate;
    if (dir === path.dirname(dir)) throw new Error(`${name} is not installed (npm ci)`);
  }
}

function dependencyTree(name, from) {
  const dir = packageDir(name, from);
  const { dependencies = {} } = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  return [{ name, dir }, ...Object.keys(dependencies).flatMap((dep) => dependencyTree(dep, dir))];
}

function installedApp(dir) {
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const bundled = new Set(manifest.bundleDependencies || manifest.bundledDependencies || []);
  const modules = path.join(dir, 'node_modules');
  const place = (into, { name, dir: from }) => {
    const to = path.join(into, name);
    if (fs.existsSync(to)) return;
    // Copied, not linked (Wine has no symbolic links): what TypeScript may read of a package.
    fs.cpSync(from, to, { recursive: true, filter: (source) => fs.statSync(source).isDirectory() || /(\.d\.[cm]?ts|package\.json)$/.test(source) });
  };
  const pkg = path.join(modules, 'tarvim-native');
  fs.mkdirSync(pkg, { recursive: true });
  for (const file of ['package.json', 'index.d.ts', 'record.d.ts']) fs.copyFileSync(path.join(root, file), path.join(pkg, file));
  for (const name of Object.keys(manifest.dependencies)) {
    for (const entry of dependencyTree(name, root)) place(bundled.has(name) ? path.join(pkg, 'node_modules') : modules, entry);
  }
  // The application's own: node's typings.
  for (const entry of dependencyTree('@types/node', root)) place(modules, entry);
  return dir;
}

test('a strict application compiles every call, with lib DOM and without, as an ES module and as CommonJS', { skip, timeout: 120000 }, () => {
  const app = installedApp(tempDir('strict-app'));
  try {
    const sources = ['usage.ts', 'variables.ts', 'streams.ts', 'webcodecs.ts'];
    const builds = [];
    for (const [kind, ext, module] of [['esm', '.mts', 'nodenext'], ['cjs', '.cts', 'nodenext'], ['commonjs', '.ts', 'commonjs']]) {
      const src = path.join(app, kind);
      fs.mkdirSync(src);
      for (const file of sources) {
        // Each source's own imports name the package; nothing else changes between the three.
        fs.copyFileSync(path.join(__dirname, 'types', file), path.join(src, file.replace(/\.ts$/, ext)));
      }
      for (const lib of [['es2022'], ['es2022', 'dom']]) {
        const files = sources.filter((file) => file !== 'webcodecs.ts' || lib.includes('dom')).map((file) => file.replace(/\.ts$/, ext));
        const config = path.join(src, `tsconfig.${lib.join('-')}.json`);
        fs.writeFileSync(config, JSON.stringify({
          compilerOptions: { strict: true, noEmit: true, skipLibCheck: false, exactOptionalPropertyTypes: true,
            noUncheckedIndexedAccess: true, module, target: 'es2022', lib },
          files,
        }));
        builds.push(config);
      }
    }
    for (const config of builds) {
      const run = spawnSync(process.execPath, [tsc, '-p', config], { cwd: app, encoding: 'utf8' });
      assert.equal(run.status, 0, `${path.relative(app, config)}:\n${`${run.stdout}${run.stderr}`.split('\n').slice(0, 30).join('\n')}`);
    }
  } finally {
    fs.rmSync(app, { recursive: true, force: true });
  }
});
