#!/usr/bin/env bash
# The release: for each architecture, an optimised build with debugging
# information, its release checks (the interface layout, the checker, the
# examples, the SDK, the man pages, the packages and the unpacked core
# running a plugin; under qemu-arm for armhf), and its Debian packages
# (dvrcore, dvrcore-dev, dvrcore-video, dvrcore-mqtt, dvrcore-busmon and any
# other the build makes, each with its -dbgsym package, .ddeb), collected in
# one folder with their SHA-256 checksums; then every package is held to
# lintian (tests/packaging/lintian_test.sh). Each architecture is one CMake
# workflow preset (release, release-armhf), which this script runs step by
# step.
#   scripts/release.sh [--arch amd64|armhf|all] [--out DIR]   (default: all, build/dist)
set -euo pipefail
cd "$(dirname "$0")/.."
arch=all
out=build/dist
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch="${2:?--arch needs amd64, armhf or all}"; shift 2 ;;
    --out) out="${2:?--out needs a folder}"; shift 2 ;;
    *) echo "usage: $0 [--arch amd64|armhf|all] [--out DIR]" >&2; exit 2 ;;
  esac
done
host="$(dpkg --print-architecture)"
case "$arch" in
  all) arches=(armhf "$host") ;;
  armhf) arches=(armhf) ;;
  "$host") arches=("$host") ;;
  *) echo "release.sh: this machine builds $host and armhf, not $arch" >&2; exit 2 ;;
esac

scripts/install-deps.sh --armhf --video-armhf  # the armhf video plugins need FFmpeg's armhf libraries
mkdir -p "$out"
rm -f "$out"/dvrcore*.deb "$out"/dvrcore*.ddeb "$out/SHA256SUMS"
export G_SLICE=always-malloc  # see scripts/test.sh: qemu-user and fork
for a in "${arches[@]}"; do
  preset=release
  [ "$a" = armhf ] && [ "$host" != armhf ] && preset=release-armhf
  echo "=== release $a (preset $preset)"
  log="build/$preset.configure.log"
  mkdir -p build
  # Optimised as the preset has it, with the debugging information that
  # goes into the -dbgsym packages.
  extra=("-DCMAKE_C_FLAGS_RELEASE=-O3 -DNDEBUG -g" "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g")
  # After an armhf build, the host's SDK carries the armhf checker, which
  # dvr-plugin-check --emulator qemu-arm runs for armhf plugins.
  if [ "$preset" = release ] && [ -x build/release-armhf/tools/plugin-check/dvr-plugin-check ] &&
     printf '%s\n' "${arches[@]}" | grep -qx armhf; then
    extra+=("-DDVR_FOREIGN_PLUGIN_CHECKS=armhf=$PWD/build/release-armhf/tools/plugin-check/dvr-plugin-check")
  fi
  cmake --preset "$preset" "${extra[@]}" >"$log" 2>&1 || { cat "$log"; exit 1; }
  cmake --build --preset "$preset" -j"$(nproc)"
  ctest --preset "$preset" -j"$(nproc)"
  rm -rf "build/$preset/packages"
  cpack --preset "$preset"
  cp "build/$preset/packages"/dvrcore*_"$a".deb "build/$preset/packages"/dvrcore*_"$a".ddeb "$out/"
done
if [ "${#arches[@]}" = 2 ]; then
  # The host's SDK package checks an armhf plugin through its armhf checker.
  check="$(mktemp -d)"
  dpkg -x "$out/dvrcore-dev_"*"_$host.deb" "$check"
  "$check/opt/dvrcore/bin/dvr-plugin-check" --emulator qemu-arm --strict build/release-armhf/examples/heartbeat.so \
    >"$check/check.log" 2>&1 || { cat "$check/check.log"; rm -rf "$check"; exit 1; }
  rm -rf "$check"
  echo "the $host SDK checks armhf plugins under qemu-arm"
fi
echo "=== lintian and the packages' own checks: tests/packaging/lintian_test.sh"
tests/packaging/lintian_test.sh "$out"/dvrcore*.deb "$out"/dvrcore*.ddeb
(cd "$out" && sha256sum dvrcore*.deb dvrcore*.ddeb >SHA256SUMS)
echo "=== packages in $out"
(cd "$out" && ls -l dvrcore*.deb dvrcore*.ddeb && cat SHA256SUMS)
