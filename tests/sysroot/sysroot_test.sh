#!/usr/bin/env bash
# The armhf build against a sysroot: makes a Debian 12 armhf sysroot
# (scripts/make-sysroot.sh), configures and builds the core, its tools and
# the examples with the toolchain file and CMAKE_SYSROOT alone, checks that
# every library came from inside the sysroot, and runs the result with the
# sysroot's own loader and libraries (qemu-arm -L): the checker on the
# examples, and the core with both examples until SIGTERM.
#   sysroot_test.sh SOURCE_DIR BUILD_PARENT      (uses BUILD_PARENT/sysroot-armhf, BUILD_PARENT/sysroot)
set -euo pipefail
source="$(realpath "$1")"; parent="$(realpath "$2")"
sysroot="$parent/sysroot-armhf"; build="$parent/sysroot"
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=../support/run_core.sh
. "$source/tests/support/run_core.sh"
work="$(mktemp -d)"
trap 'kill "${core:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

"$source/scripts/make-sysroot.sh" "$sysroot"
cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/armhf-toolchain.cmake" \
  -DCMAKE_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DDVR_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure"; }
cmake --build "$build" -j"$(nproc)" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }

# Every library and package CMake found, and every library on a link line,
# lies inside the sysroot.
grep -E '^[A-Za-z_]*(_LIBRARY|_DIR):(FILE)?PATH=/' "$build/CMakeCache.txt" | grep -v "=$sysroot/" |
  grep -v "=$build" >"$work/outside" && { cat "$work/outside"; fail "found outside the sysroot"; }
find "$build" -name link.txt -exec cat {} + | tr ' ' '\n' | grep -E '^/(usr|lib)/' | grep -v '^/usr/bin/' >"$work/outside" &&
  { cat "$work/outside"; fail "linked from the host"; }

emulate=(qemu-arm -L "$sysroot")
# Under the emulator on a loaded machine a plugin call can take far longer
# than natively: the checker's limit for one is stretched like the waits.
factor="$(dvr_time_factor "" "${emulate[@]}")"
for plugin in "$build"/examples/*.so; do
  # In the scratch folder: the log example's dry run writes its file there.
  (cd "$work" && "${emulate[@]}" "$build/tools/plugin-check/dvr-plugin-check" --strict --timeout "$((5 * factor))" \
    "$plugin") >"$work/check.log" 2>&1 || { cat "$work/check.log"; fail "dvr-plugin-check --strict $plugin"; }
done

mkdir -p "$work/run/plugins"
cp "$build/dvrcore" "$work/run/"
cp "$build"/examples/*.so "$work/run/plugins/"
# The log plugin must see the core's start line. plugins.xml is written
# before the core logs that line, and a stop requested before it refuses
# the line to the plugins, so the stop waits until the log holds it whole.
run_core_until_open --line plugin-log.txt "successfully started core version" "$work/run" "$work/core.out" \
  heartbeat.so logfile.so -- "${emulate[@]}" ./dvrcore ||
  fail "the sysroot build's core with both examples"
echo "the sysroot build runs under qemu-arm -L with the sysroot's libraries"
