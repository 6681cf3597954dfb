#!/usr/bin/env bash
# The packages as a device gets them: builds this build's Debian packages,
# unpacks both into a scratch root (dpkg -x), builds a plugin with the
# unpacked SDK and this build's toolchain, and runs the unpacked core with
# it (under the emulator of a cross build) until SIGTERM: it must start, open
# the plugin and stop with status 0.
#   installed_package_test.sh BUILD_DIR SOURCE_DIR TOOLCHAIN_FILE [EMULATOR...]
set -euo pipefail
build="$1"; source="$2"; toolchain="$3"; shift 3
emulator=("$@")
work="$(mktemp -d)"
trap 'kill "${core:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=../support/run_core.sh
. "$source/tests/support/run_core.sh"

cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
for deb in "$work"/packages/dvrcore_*.deb "$work"/packages/dvrcore-dev_*.deb; do
  [ -f "$deb" ] || fail "no package $deb"
  dpkg -x "$deb" "$work/root"
done
prefix="$work/root/opt/dvrcore"

toolchain_args=()
[ -n "$toolchain" ] && toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake -S "$source/tests/sdk" -B "$work/plugin" "${toolchain_args[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
  -DSDK_PLUGIN_ID=0x00710000 -DSDK_HELPER_PLUGIN_ID=0x00740000 >"$work/plugin.log" 2>&1 ||
  { cat "$work/plugin.log"; fail "configure the plugin against the unpacked SDK"; }
cmake --build "$work/plugin" >>"$work/plugin.log" 2>&1 || { cat "$work/plugin.log"; fail "build the plugin"; }
cp "$work/plugin/sdk_helper_plugin.so" "$prefix/bin/plugins/device.so"

mkdir "$work/run"
run_core_until_open "$work/run" "$work/core.out" device.so -- "${emulator[@]}" "$prefix/bin/dvrcore" ||
  fail "the unpacked core with a plugin built by its SDK"
grep -qx 0x00740000 "$prefix/bin/plugins/device.so.opened" || fail "the plugin's Open did not run"
echo "the unpacked $(dpkg-deb -f "$work"/packages/dvrcore_*.deb Architecture) core ran a plugin built with its SDK"
