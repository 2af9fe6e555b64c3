#!/usr/bin/env bash
# Cross-builds the Windows x64 module with mingw-w64.
#   prebuilds/win32-x64/tarvim_native.node   the product
#   build-win/                               stand-in amfrt64.dll and test tools
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-dlltool cmake; do
  command -v "$tool" >/dev/null || { echo "build-win: $tool is missing (apt-get install mingw-w64 g++-mingw-w64-x86-64-posix cmake)" >&2; exit 1; }
done
[ -d node_modules/node-api-headers ] || { echo "build-win: run npm install first" >&2; exit 1; }
# Builds started side by side (a pack while the Windows suite builds) take turns.
mkdir -p .cache
exec 9>.cache/build-win.lock
flock 9
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build-win "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DTARVIM_OUTPUT_DIR="$root/build-win" >/dev/null
cmake --build build-win --parallel
mkdir -p prebuilds/win32-x64
# Put in place in one rename: a node.exe loading it meanwhile gets the old file or the new one.
cp build-win/tarvim_native.node prebuilds/win32-x64/tarvim_native.node.new
mv -f prebuilds/win32-x64/tarvim_native.node.new prebuilds/win32-x64/tarvim_native.node
echo "build-win: prebuilds/win32-x64/tarvim_native.node"
