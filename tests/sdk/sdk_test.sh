#!/usr/bin/env bash
# The SDK as a plugin author gets it: installs the build into a temporary
# prefix and, with nothing but what was installed,
#  - builds an out-of-tree plugin with CMake (by hand and with
#    dvrcore_add_plugin), with pkg-config, and the installed examples;
#  - sees a C++ plugin without extern "C" fail to compile;
#  - checks every plugin with the installed dvr-plugin-check --strict;
#  - runs the installed core with them, and then the installed
#    dvr-parent-sim, asking the plugins with packets at start, at a given
#    time and typed on standard input.
#   sdk_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
build="$1"; source="$2"; cc="${3:-cc}"; cxx="${4:-c++}"
work="$(mktemp -d)"
trap 'kill "${core:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=../support/run_core.sh
. "$source/tests/support/run_core.sh"
run_logged() {  # log-name command...: runs quietly, shows the log on failure
  local log="$work/$1.log"; shift
  "$@" >"$log" 2>&1 || { cat "$log"; fail "$*"; }
}

run_logged install cmake --install "$build" --prefix "$prefix"
for path in bin/dvrcore bin/dvr-plugin-check bin/dvr-parent-sim lib/dvrcore/dvr-sim-ballast.so include/dvrcore/plugin_abi.h include/dvrcore/video_stream.h share/doc/dvrcore/video-stream.md \
            lib/cmake/dvrcore/dvrcoreConfig.cmake lib/cmake/dvrcore/dvrcorePlugin.cmake \
            share/doc/dvrcore/plugin-guide.md share/doc/dvrcore/event-road.svg \
            share/doc/dvrcore/examples/CMakeLists.txt share/doc/dvrcore/examples/logfile_plugin.c \
            share/doc/dvrcore/examples/heartbeat_plugin.cpp; do
  [ -e "$prefix/$path" ] || fail "the install lacks $path"
done
[ -d "$prefix/bin/plugins" ] && [ -d "$prefix/bin/protected-plugins" ] || fail "no plugin directories"
plugins="$prefix/bin/plugins"

# 1. CMake: find_package(dvrcore) with dvrcore::plugin_abi, and dvrcore_add_plugin.
run_logged cmake cmake -S "$source/tests/sdk" -B "$work/cmake" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DSDK_PLUGIN_ID=0x00710000 -DSDK_HELPER_PLUGIN_ID=0x00740000
run_logged cmake-build cmake --build "$work/cmake"
cp "$work/cmake/sdk_plugin.so" "$plugins/with_cmake.so"
cp "$work/cmake/sdk_helper_plugin.so" "$plugins/with_helper.so"

# 2. pkg-config, from the relocated prefix; pluginsdir names the core's plugins/.
export PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name dvrcore.pc)")"
flags="$(pkg-config --cflags dvrcore)"
dirs=""
for flag in $flags; do dirs="$dirs $(realpath "${flag#-I}")"; done
[ "$dirs" = " $(realpath "$prefix/include") $(realpath "$prefix/include/dvrcore")" ] || fail "pkg-config gave '$flags'"
[ "$(realpath "$(pkg-config --variable=pluginsdir dvrcore)")" = "$(realpath "$plugins")" ] ||
  fail "pluginsdir is '$(pkg-config --variable=pluginsdir dvrcore)'"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -shared -fPIC $flags -DSDK_PLUGIN_ID=0x00720000u \
  "$source/tests/sdk/sdk_plugin.c" -o "$plugins/with_pkgconfig.so" -ldl
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -fsyntax-only $flags -DSDK_OLD_INCLUDE "$source/tests/sdk/sdk_plugin.c"

# 3. The installed examples build on their own against the installed package.
run_logged examples cmake -S "$prefix/share/doc/dvrcore/examples" -B "$work/examples" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix"
run_logged examples-build cmake --build "$work/examples"

# The shipped plugins' folders build the same way, against the installed SDK alone.
for plugin in camera recorder mqtt web; do
  run_logged "$plugin" cmake -S "$source/plugins/$plugin" -B "$work/$plugin" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix"
  run_logged "$plugin-build" cmake --build "$work/$plugin"
  [ -f "$work/$plugin/$plugin.so" ] || fail "no $plugin.so from its own folder"
done

# 4. Without extern "C", a C++ entry point does not compile.
run_logged no-extern-c cmake -S "$source/tests/sdk/no_extern_c" -B "$work/no_extern_c" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix"
if cmake --build "$work/no_extern_c" >"$work/no-extern-c-build.log" 2>&1; then
  fail "a C++ Load without extern \"C\" compiled"
fi
grep -q "conflicts with a previous declaration" "$work/no-extern-c-build.log" ||
  { cat "$work/no-extern-c-build.log"; fail "the compiler gave another reason"; }

# 5. Each plugin passes the installed checker, warnings counting as errors.
for plugin in "$plugins"/with_*.so "$work/examples"/*.so; do
  "$prefix/bin/dvr-plugin-check" --strict "$plugin" >"$work/check.log" 2>&1 ||
    { cat "$work/check.log"; fail "dvr-plugin-check --strict $plugin"; }
done

# 6. The installed core loads and opens all three (the checker opened them too).
rm -f "$plugins"/*.opened
run_core_until_open "$work" "$work/core.out" with_cmake.so with_helper.so with_pkgconfig.so -- \
  "$prefix/bin/dvrcore" || fail "the installed core with the three SDK plugins"
grep -qx 0x00710000 "$plugins/with_cmake.so.opened" || fail "with_cmake.so not opened"
grep -qx 0x00740000 "$plugins/with_helper.so.opened" || fail "with_helper.so not opened"
grep -qx 0x00720000 "$plugins/with_pkgconfig.so.opened" || fail "with_pkgconfig.so not opened"

# 7. The installed simulator runs a plugin folder and asks the plugins: at
# start, at a given time, typed on standard input. The typed line comes
# half-way to the stop; both, and the bound on the whole run, are stretched
# in a sanitizer build (and by DVR_TEST_TIME_FACTOR) as the C++ tests'
# deadlines are: a slow start must not leave the packets after the stop.
factor="$(dvr_time_factor "$build")"
mkdir "$work/mine"
cp "$work/cmake/sdk_helper_plugin.so" "$work/mine/mine.so"
cp "$work/examples/heartbeat.so" "$work/mine/"
status=0
{ sleep "$((2 * factor))"; echo "0x00740000 5 typed"; sleep "$((4 * factor))"; } |
  timeout "$((60 * factor))" "$prefix/bin/dvr-parent-sim" --core "$prefix/bin/dvrcore" --plugins "$work/mine" --no-pty \
    --packet 0x00740000:3:at-start --packet-at 1:0x00740000:4:timed --packet 0x00210000:1:hello \
    --stop-after "$((4 * factor))" >"$work/sim.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$work/sim.out"; fail "dvr-parent-sim exit status $status"; }
for line in "0x00740000 got 3: at-start" "0x00740000 got 4: timed" "0x00740000 got 5: typed" "pong hello" \
            "core exited with status 0"; do
  grep -qF "$line" "$work/sim.out" || { cat "$work/sim.out"; fail "the simulator did not show '$line'"; }
done
# 8. The installed guide's first plugin, built and run with the guide's own
# commands.
mkdir "$work/guide"
guide="$prefix/share/doc/dvrcore/plugin-guide.md"
block() { awk -v lang="$1" '/^## A first plugin/ {on = 1} on && $0 == "```" lang {inside = 1; next}
                            inside && /^```$/ {exit} inside' "$guide"; }
block c >"$work/guide/counter.c"
block cmake >"$work/guide/CMakeLists.txt"
block sh >"$work/guide/commands.sh"
grep -q dvrcore_add_plugin "$work/guide/CMakeLists.txt" && grep -q dvr-parent-sim "$work/guide/commands.sh" ||
  fail "the guide's first plugin was not found"
run_logged guide cmake -S "$work/guide" -B "$work/guide/build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix"
run_logged guide-build cmake --build "$work/guide/build"
cp "$work/guide/build/counter.so" "$work/guide/"
(cd "$work/guide" && PATH="$prefix/bin:$PATH" timeout "$((60 * factor))" bash -e commands.sh </dev/null >"$work/guide.out" 2>&1) ||
  { cat "$work/guide.out"; fail "the guide's commands"; }
grep -Eq "parent <- [0-9]+ bytes: [0-9]+ log lines" "$work/guide.out" ||
  { cat "$work/guide.out"; fail "the guide's plugin did not answer"; }
echo "the installed SDK builds, checks and runs plugins"
