#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds an out-of-tree plugin
# against the installed SDK once with CMake (find_package) and once with
# pkg-config, puts both into the installed plugins directory, runs the
# installed core and checks that it opened both and stops in order.
#   sdk_test.sh BUILD_DIR SOURCE_DIR [C_COMPILER]
set -euo pipefail
build="$1"; source="$2"; cc="${3:-cc}"
work="$(mktemp -d)"
trap 'kill "${core:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
test -x "$prefix/bin/dvrcore" && test -d "$prefix/bin/plugins" && test -d "$prefix/bin/protected-plugins"
test -f "$prefix/include/dvrcore/plugin_abi.h"

# 1. CMake: find_package(dvrcore) and dvrcore::plugin_abi.
cmake -S "$source/tests/sdk" -B "$work/cmake" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
  -DSDK_PLUGIN_ID=0x00710000 >"$work/cmake.log" || { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake" >"$work/cmake-build.log" || { cat "$work/cmake-build.log"; exit 1; }
cp "$work/cmake/sdk_plugin.so" "$prefix/bin/plugins/with_cmake.so"

# 2. pkg-config, from the relocated prefix.
flags="$(PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name dvrcore.pc)")" pkg-config --cflags dvrcore)"
include="$(echo "$flags" | sed -n 's/^-I\([^ ]*\).*/\1/p')"
[ "$(realpath "$include")" = "$(realpath "$prefix/include/dvrcore")" ] || { echo "pkg-config gave '$flags'"; exit 1; }
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -shared -fPIC $flags -DSDK_PLUGIN_ID=0x00720000u \
  "$source/tests/sdk/sdk_plugin.c" -o "$prefix/bin/plugins/with_pkgconfig.so" -ldl

# 3. The installed core loads and opens both.
(cd "$work" && exec "$prefix/bin/dvrcore" >"$work/core.out" 2>&1) &
core=$!
for _ in $(seq 1 300); do
  [ -f "$prefix/bin/plugins/with_cmake.so.opened" ] && [ -f "$prefix/bin/plugins/with_pkgconfig.so.opened" ] && break
  sleep 0.1
done
grep -qx 0x00710000 "$prefix/bin/plugins/with_cmake.so.opened"
grep -qx 0x00720000 "$prefix/bin/plugins/with_pkgconfig.so.opened"
grep -q 'Filename="with_cmake.so" Opened="1" OpenCode="0"' "$work/plugins.xml"
kill -TERM "$core"
status=0
wait "$core" || status=$?
core=""
[ "$status" -eq 0 ] || { echo "core exit status $status"; cat "$work/core.out"; exit 1; }
echo "installed core opened both SDK plugins"
