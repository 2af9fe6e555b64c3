'use strict';
// Every Windows id and value the module declares itself, compared at compile
// time with mingw-w64's headers where they have it; every AMF value with the
// AMF SDK header it comes from, and compared with that SDK where one is at
// hand.
//
// Which constants: all of the Linux declarations of Windows names
// (declared_windows.h, declared_media.h: named as Windows names them); every
// constant of the id headers (media_ids.h, audio_ids.h) and every GUID, IID,
// CLSID or HRESULT constant anywhere else under src/, each naming its
// Windows counterpart in a comment "// = NAME" (on its line, or above it),
// or "// = NAME, not in mingw-w64's headers" where mingw-w64 lacks it; and
// every constant of the AMF headers (amf.h, amf_codecs.h), each in a block
// whose comment names the AMF SDK header that declares it
// ("amf/public/include/..."), named as the SDK names it or by a "// = NAME"
// ("Not an SDK constant" where it comes from the documentation alone).
//
// The Windows check is one C++ translation unit cross-compiled for Windows:
// the headers the Windows build includes, mingw-w64's codecapi.h, and the
// Linux declarations in a namespace of their own, then a static_assert for
// each constant. mingw-w64 declares its GUIDs with DEFINE_GUID (a const, not
// a constexpr, object), so the unit is preprocessed first and those
// definitions are made constexpr.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { root, onWindows, tempDir } = require('./helpers');

const compilers = ['x86_64-w64-mingw32-g++-posix', 'x86_64-w64-mingw32-g++'];
const compiler = onWindows ? null
  : compilers.find((name) => spawnSync(name, ['--version'], { env: { ...process.env, LD_PRELOAD: '' } }).status === 0);
const skip = onWindows ? 'cross-compiles on Linux'
  : !compiler ? 'needs mingw-w64 (apt-get install g++-mingw-w64-x86-64)' : false;

const sdkNamed = ['src/platform/declared_windows.h', 'src/platform/declared_media.h'];
const idHeaders = ['src/platform/media_ids.h', 'src/platform/audio_ids.h'];
const amfHeaders = ['src/amf/amf.h', 'src/amf/amf_codecs.h'];
const platformTypes = new Set(['GUID', 'IID', 'CLSID', 'HRESULT']);
const notInMingw = /not in mingw-w64's headers/;

function headersUnder(dir) {
  return fs.readdirSync(path.join(root, dir), { withFileTypes: true }).flatMap((entry) => {
    const name = path.posix.join(dir, entry.name);
    return entry.isDirectory() ? headersUnder(name) : name.endsWith('.h') ? [name] : [];
  });
}

// The namespace-scope constants of a header: constexpr variables and
// enumerators, with their namespace, their type (the enum's name for an
// enumerator), the comment lines right above and the comment on their line.
function constantsOf(file) {
  const lines = fs.readFileSync(path.join(root, file), 'utf8').split('\n');
  const found = [];
  const namespaces = [];
  let depth = 0;
  let above = [];
  let enumName = null;
  for (const [index, line] of lines.entries()) {
    const code = line.replace(/\/\/.*$/, '');
    const trailing = (/\/\/(.*)$/.exec(line) || [])[1];
    const at = { file, line: index + 1 };
    const opened = /^\s*namespace\s+(\w+)\s*\{/.exec(code);
    const declaration = /^\s*constexpr\s+((?:const\s+)?[\w:]+(?:\s*\*)?(?:\s*const)?(?:\s*\*)?)\s*\b(\w+)\s*=/.exec(code);
    const enumStart = /^\s*enum\s+(\w+)\s*(?::\s*\w+\s*)?\{/.exec(code);
    if (depth === namespaces.length && declaration) {
      const type = declaration[1].replace(/\s+/g, ' ').trim();
      found.push({ ...at, namespace: namespaces.join('::'), name: declaration[2], type, above, trailing });
    }
    if (depth === namespaces.length && enumStart) enumName = enumStart[1];
    if (enumName) {
      const body = code.slice(code.indexOf('{') + 1 || 0);
      for (const member of body.replace(/\}.*$/, '').split(',')) {
        const name = (/^\s*(\w+)/.exec(member) || [])[1];
        if (name && !/^\s*enum\b/.test(member)) {
          found.push({ ...at, namespace: namespaces.join('::'), name, type: enumName, above, trailing });
        }
      }
      if (code.includes('}')) enumName = null;
    }
    above = /^\s*\/\//.test(line) ? [...above, line.replace(/^\s*\/\/\s?/, '')] : [];
    if (opened) namespaces.push(opened[1]);
    for (const ch of code) {
      if (ch === '{') depth++;
      if (ch === '}') {
        depth--;
        if (depth < namespaces.length) namespaces.pop();
      }
    }
  }
  return found;
}

// "// = NAME" or "// = EXPRESSION(...)", and whether mingw-w64 is said to lack it.
function windowsName(constant) {
  const marker = /^\s*=\s*([A-Za-z_][\w:]*(?:\([^)]*\))?)(.*)$/;
  const trailing = constant.trailing && marker.exec(constant.trailing);
  if (trailing) return { expression: trailing[1], absent: notInMingw.test(trailing[2]) };
  // Above, the comment may go on over the next lines.
  const at = constant.above.findIndex((text) => marker.test(text));
  if (at < 0) return null;
  const match = marker.exec(constant.above.slice(at).join(' '));
  return { expression: match[1], absent: notInMingw.test(match[2]) };
}

function amfSourceOf(constant, lines) {
  // The block: the lines above it up to a blank line.
  for (let i = constant.line - 1; i >= 0 && lines[i].trim() !== ''; i--) {
    const match = /amf\/public\/include\/[\w/]+\.h/.exec(lines[i]);
    if (match) return match[0];
  }
  return null;
}

// Every constant to compare, and what stops one being compared.
function survey() {
  const compared = [];
  const absent = [];
  const unnamed = [];
  for (const file of sdkNamed) {
    for (const c of constantsOf(file)) {
      const named = windowsName(c);
      if (named && named.absent) absent.push({ ...c, expression: c.name });
      else compared.push({ ...c, ours: `ours::${c.name}`, expression: c.name });
    }
  }
  const others = headersUnder('src').filter((file) => !sdkNamed.includes(file) && !amfHeaders.includes(file));
  for (const file of others) {
    for (const c of constantsOf(file)) {
      const named = windowsName(c);
      const mustName = idHeaders.includes(file) || platformTypes.has(c.type);
      if (!named) {
        if (mustName) unnamed.push(c);
        continue;
      }
      const entry = { ...c, ours: `${c.namespace ? `::${c.namespace}` : ''}::${c.name}`, expression: named.expression };
      (named.absent ? absent : compared).push(entry);
    }
  }
  return { compared, absent, unnamed };
}

// The part of the unit before the checks: what the Windows build includes.
const windowsHeaders = `
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#define UNICODE
#define _UNICODE
#define INITGUID
#include "platform/os.h"
#include <codecapi.h>
#include <functiondiscoverykeys_devpkey.h>
${headersUnder('src/platform').filter((f) => !sdkNamed.includes(f) && f.endsWith('.h'))
    .map((f) => `#include "${f.replace(/^src\//, '')}"`).join('\n')}
#include "capture/sources/desktop_source.h"
#include <type_traits>
`;

// The compilers run without a sanitizer runtime a sanitizer run preloads.
const plainEnv = { ...process.env, LD_PRELOAD: '' };

function mingw(args, input) {
  const run = spawnSync(compiler, ['-std=c++17', '-I', path.join(root, 'src'),
    '-I', path.join(root, 'node_modules', 'node-addon-api'),
    '-I', path.join(root, 'node_modules', 'node-api-headers', 'include'), ...args], { encoding: 'utf8', input, maxBuffer: 1 << 28, env: plainEnv });
  return run;
}

function checkUnit({ compared }, macros) {
  const tokens = new Set(sdkNamed.flatMap((file) => fs.readFileSync(path.join(root, file), 'utf8').match(/\b[A-Za-z_]\w*\b/g)));
  const collide = [...macros].filter((name) => tokens.has(name));
  return `${windowsHeaders}
namespace mingw {
${compared.map((c, i) => `constexpr auto value${i} = ${c.expression};`).join('\n')}
}
${collide.map((name) => `#undef ${name}`).join('\n')}
namespace ours {
#include "platform/declared_windows.h"
}
namespace check {
template <class T, class = void> struct IsGuid : std::false_type {};
template <class T> struct IsGuid<T, std::void_t<decltype(T::Data1), decltype(T::Data4)>> : std::true_type {};
template <class T, class = void> struct IsPropertyKey : std::false_type {};
template <class T> struct IsPropertyKey<T, std::void_t<decltype(T::fmtid), decltype(T::pid)>> : std::true_type {};
template <class A, class B> constexpr bool same(const A& a, const B& b) {
  if constexpr (IsPropertyKey<A>::value || IsPropertyKey<B>::value) {
    if constexpr (!IsPropertyKey<A>::value || !IsPropertyKey<B>::value) {
      return false;
    } else {
      return same(a.fmtid, b.fmtid) && a.pid == b.pid;
    }
  } else if constexpr (IsGuid<A>::value || IsGuid<B>::value) {
    if constexpr (!IsGuid<A>::value || !IsGuid<B>::value) {
      return false;
    } else {
      if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
      for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
      return true;
    }
  } else if constexpr (std::is_pointer_v<A> || std::is_pointer_v<B>) {
    if constexpr (!std::is_pointer_v<A> || !std::is_pointer_v<B>) {
      return false;
    } else {
      int i = 0;
      for (; a[i] != 0 && b[i] != 0; ++i)
        if (a[i] != b[i]) return false;
      return a[i] == b[i];
    }
  } else {
    return static_cast<long long>(a) == static_cast<long long>(b);
  }
}
${compared.map((c, i) => `static_assert(same(${c.ours}, mingw::value${i}), "MISMATCH ${c.file}:${c.line} ${c.name} = ${c.expression}");`).join('\n')}
}
`;
}

test('every constant that stands for a Windows one names it, and every AMF one its SDK header', () => {
  const { unnamed } = survey();
  assert.deepEqual(unnamed.map((c) => `${c.file}:${c.line} ${c.name}`), [], 'constants without "// = NAME"');
  const missing = [];
  for (const file of amfHeaders) {
    const lines = fs.readFileSync(path.join(root, file), 'utf8').split('\n');
    const constants = constantsOf(file);
    assert.ok(constants.length > 20, `${file}: ${constants.length} constants found`);
    for (const c of constants) {
      if (!amfSourceOf(c, lines)) missing.push(`${file}:${c.line} ${c.name}`);
      const noted = [c.trailing, ...c.above].some((text) => text && /Not an SDK constant/.test(text));
      if (file !== 'src/amf/amf.h' && !windowsName(c) && !noted) missing.push(`${file}:${c.line} ${c.name} (no "// = NAME")`);
    }
  }
  assert.deepEqual(missing, [], 'AMF constants without the SDK header, or the SDK name, they come from');
});

test('the declared Windows ids and values are mingw-w64\'s', { skip }, (t) => {
  const found = survey();
  // Enough of each kind was found for the survey itself to be trusted.
  const kinds = (list) => new Set(list.map((c) => c.file));
  assert.ok(found.compared.length > 150, `${found.compared.length} constants to compare`);
  for (const file of [...sdkNamed, ...idHeaders]) assert.ok(kinds(found.compared).has(file), `${file} compared`);

  const dir = tempDir('constants');
  try {
    const base = path.join(dir, 'base.cc');
    fs.writeFileSync(base, windowsHeaders);
    const macros = mingw(['-E', '-dM', base]);
    assert.equal(macros.status, 0, macros.stderr);
    const macroNames = new Set([...macros.stdout.matchAll(/^#define (\w+)/gm)].map((m) => m[1]));
    const expanded = mingw(['-E', '-P', base]);
    assert.equal(expanded.status, 0, expanded.stderr);
    // A name it has: a macro, or any other name of its code but an id it
    // only declares (extern "C" const IID IID_X;), which has no value here.
    const tokens = new Set(expanded.stdout.match(/\b[A-Za-z_]\w*\b/g));
    const definedIds = new Set([...expanded.stdout.matchAll(/const (?:GUID|IID|CLSID) __attribute__\(\(selectany\)\) (\w+)/g)].map((m) => m[1]));
    for (const [, name] of expanded.stdout.matchAll(/extern "C" const (?:GUID|IID|CLSID) (\w+);/g)) {
      if (!definedIds.has(name)) tokens.delete(name);
    }
    const declares = (name) => macroNames.has(name) || tokens.has(name);
    // What is said to be missing from mingw-w64 is missing; what is compared is there.
    assert.deepEqual(found.absent.filter((c) => declares(c.expression.replace(/\(.*$/, ''))).map((c) => c.name), [],
      'said not to be in mingw-w64\'s headers, but there');
    assert.deepEqual(found.compared.filter((c) => !declares(c.expression.replace(/\(.*$/, ''))).map((c) => `${c.name} = ${c.expression}`), [],
      'not in mingw-w64\'s headers');

    const unit = path.join(dir, 'check.cc');
    fs.writeFileSync(unit, checkUnit(found, macroNames));
    const pre = mingw(['-E', unit]);
    assert.equal(pre.status, 0, pre.stderr);
    // DEFINE_GUID and EXTERN_GUID definitions made constexpr, and the plain
    // declarations some headers make of the same ids before them left out.
    const guids = /extern "C" const (GUID|IID|CLSID|PROPERTYKEY) __attribute__\(\(selectany\)\) (\w+)/g;
    const defined = new Set([...pre.stdout.matchAll(guids)].map((m) => m[2]));
    assert.ok(defined.size > 100, 'mingw-w64\'s GUID definitions found');
    const text = pre.stdout.replace(guids, 'extern "C" constexpr $1 $2')
      .replace(/extern "C" const (?:GUID|IID|CLSID) (\w+);/g, (line, name) => defined.has(name) ? '' : line);
    const compiled = mingw(['-x', 'c++-cpp-output', '-fsyntax-only', '-'], text);
    const mismatches = [...compiled.stderr.matchAll(/error: static assertion failed: MISMATCH (.*)$/gm)].map((m) => m[1]);
    const errors = compiled.stderr.split('\n').filter((line) => /error|note: .*(evaluates|declared)/.test(line));
    assert.deepEqual(mismatches, [], 'differ from mingw-w64\'s');
    assert.equal(compiled.status, 0, errors.slice(0, 20).join('\n'));
    t.diagnostic(`${found.compared.length} compared with mingw-w64's, ${found.absent.length} not in its headers`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// With the AMF SDK at hand (TARVIM_AMF_SDK: a checkout of its public
// repository), every AMF constant is compared with the SDK's: the headers
// named beside them, built and run on this machine.
const amfSdk = process.env.TARVIM_AMF_SDK;
test('the declared AMF values are the AMF SDK\'s', { skip: onWindows ? 'runs on Linux' : !amfSdk && 'TARVIM_AMF_SDK names no AMF SDK checkout' }, (t) => {
  const include = path.join(amfSdk, 'amf', 'public', 'include');
  assert.ok(fs.existsSync(path.join(include, 'core', 'Result.h')), `${include}: no core/Result.h`);
  const entries = [];
  const headers = new Set();
  for (const file of amfHeaders) {
    const lines = fs.readFileSync(path.join(root, file), 'utf8').split('\n');
    for (const c of constantsOf(file)) {
      headers.add(amfSourceOf(c, lines).replace('amf/public/include/', ''));
      const named = windowsName(c);
      if (named) entries.push({ ...c, expression: named.expression });
      else if (file === 'src/amf/amf.h') entries.push({ ...c, expression: c.name });
    }
  }
  assert.ok(entries.length > 80, `${entries.length} AMF constants to compare`);
  const sdkIncludes = [...headers].sort().map((h) => `#include "${h}"`).join('\n');
  const dir = tempDir('amf-constants');
  try {
    const base = path.join(dir, 'base.cc');
    fs.writeFileSync(base, `#include <cstddef>\n#include <cstdint>\n#include <cstdio>\n#include <type_traits>\n${sdkIncludes}\n`);
    const macros = spawnSync('g++', ['-std=c++17', '-E', '-dM', '-I', include, base], { encoding: 'utf8', maxBuffer: 1 << 28, env: plainEnv });
    assert.equal(macros.status, 0, macros.stderr);
    const tokens = new Set(amfHeaders.flatMap((file) => fs.readFileSync(path.join(root, file), 'utf8').match(/\b[A-Za-z_]\w*\b/g)));
    const collide = [...macros.stdout.matchAll(/^#define (\w+)/gm)].map((m) => m[1]).filter((name) => tokens.has(name));
    const unit = path.join(dir, 'check.cc');
    fs.writeFileSync(unit, `${fs.readFileSync(base, 'utf8')}
using namespace amf;
namespace sdk {
${entries.map((c, i) => `const auto value${i} = ${c.expression};`).join('\n')}
}
${collide.map((name) => `#undef ${name}`).join('\n')}
namespace ours {
#include "amf/amf.h"
#include "amf/amf_codecs.h"
}
template <class T, class = void> struct IsGuid : std::false_type {};
template <class T> struct IsGuid<T, std::void_t<decltype(T::data1), decltype(T::data48)>> : std::true_type {};
template <class A, class B> bool same(const A& a, const B& b) {
  if constexpr (IsGuid<A>::value && IsGuid<B>::value) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 && a.data41 == b.data41 &&
           a.data42 == b.data42 && a.data43 == b.data43 && a.data44 == b.data44 &&
           a.data45 == b.data45 && a.data46 == b.data46 && a.data47 == b.data47 && a.data48 == b.data48;
  } else if constexpr (std::is_pointer_v<A> && std::is_pointer_v<B>) {
    int i = 0;
    for (; a[i] != 0 && b[i] != 0; ++i)
      if (a[i] != b[i]) return false;
    return a[i] == b[i];
  } else if constexpr (std::is_arithmetic_v<A> || std::is_enum_v<A>) {
    return static_cast<long long>(a) == static_cast<long long>(b);
  } else {
    return false;
  }
}
int main() {
  int compared = 0;
${entries.map((c, i) => `  ++compared;\n  if (!same(ours::${c.namespace}::${c.name}, sdk::value${i})) std::printf("MISMATCH ${c.file}:${c.line} ${c.name} = ${c.expression.replace(/"/g, '\\"')}\\n");`).join('\n')}
  std::printf("compared %d\\n", compared);
}
`);
    const exe = path.join(dir, 'check');
    const built = spawnSync('g++', ['-std=c++17', '-w', '-I', include, '-I', path.join(root, 'src'), unit, '-o', exe], { encoding: 'utf8', env: plainEnv });
    assert.equal(built.status, 0, built.stderr.split('\n').filter((l) => /error/.test(l)).slice(0, 20).join('\n'));
    const run = spawnSync(exe, [], { encoding: 'utf8', env: plainEnv });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(run.stdout.split('\n').filter((l) => l.startsWith('MISMATCH')), [], 'differ from the AMF SDK\'s');
    assert.equal(run.stdout.trim().split('\n').at(-1), `compared ${entries.length}`);
    t.diagnostic(`${entries.length} compared with the AMF SDK's`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
