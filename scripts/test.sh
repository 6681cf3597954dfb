#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three
# times: natively with AddressSanitizer+UndefinedBehaviorSanitizer, natively
# with ThreadSanitizer, and cross-built for armhf under qemu-arm; then the
# armhf build against a sysroot, run with the sysroot's libraries; one full
# run of the core under valgrind's memcheck (a plain build), and each
# libFuzzer target for a bounded time. The configurations are the presets of
# CMakePresets.json.
#   DVR_TEST_CONFIGS="asan tsan armhf sysroot memcheck fuzz"   which ones to run
#   DVR_TEST_REGEX=...                   only tests whose name matches
#   DVR_FUZZ_SECONDS=60                  how long each fuzz target runs
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

scripts/install-deps.sh --armhf --video-armhf

configs="${DVR_TEST_CONFIGS:-asan tsan armhf sysroot memcheck fuzz}"
jobs="$(nproc)"
regex=()
if [ -n "${DVR_TEST_REGEX:-}" ]; then regex=(-R "$DVR_TEST_REGEX"); fi

configure() {  # preset [extra cache settings]
  local name="$1"; shift
  cmake --preset "$name" "$@" >"build/$name.configure.log" 2>&1 || { cat "build/$name.configure.log"; exit 1; }
}

mkdir -p build
for c in $configs; do
  case "$c" in
    fuzz) continue ;;     # scripts/fuzz.sh builds its own
    sysroot) continue ;;  # tests/sysroot/sysroot_test.sh builds its own
    memcheck)
      configure memcheck  # valgrind sees every payload as its own block
      cmake --build build/memcheck -j"$jobs" --target memcheck_test
      continue ;;
    asan|tsan) configure "$c" ;;
    armhf)
      # With the plugins (FFmpeg's and libmosquitto's armhf libraries), whose
      # tests run under qemu-arm like the core's.
      configure armhf \
        "-DDVR_HOST_PLUGIN_CHECK=$(c=build/asan/tools/plugin-check/dvr-plugin-check; [ -x "$c" ] && echo "$root/$c")" ;;
    *) echo "unknown configuration $c" >&2; exit 2 ;;
  esac
  cmake --build "build/$c" -j"$jobs"
done

# qemu-user's own allocator lock can be held across a fork in a
# multithreaded emulated process; plain malloc avoids that deadlock.
export G_SLICE=always-malloc

status=0
summary=""
for c in $configs; do
  echo "=== tests: $c"
  if [ "$c" = fuzz ]; then
    if scripts/fuzz.sh "${DVR_FUZZ_SECONDS:-60}" | tee build/fuzz.log; then result="passed"; else result="FAILED"; status=1; fi
    summary+="fuzz: $(grep -c 'no crash' build/fuzz.log) of 3 targets without a crash ($result)"$'\n'
    continue
  fi
  if [ "$c" = sysroot ]; then
    if tests/sysroot/sysroot_test.sh . build 2>&1 | tee build/sysroot.log; then result="passed"; else result="FAILED"; status=1; fi
    summary+="sysroot: $(tail -1 build/sysroot.log) ($result)"$'\n'
    continue
  fi
  config_regex=("${regex[@]}")
  if [ "$c" = memcheck ]; then config_regex=(-R '^MemcheckTest'); fi
  # Under heavy load the thread sanitizer's own signal handling now and then
  # loses a stop signal sent to the core (no thread of the core blocks it);
  # a test that fails there runs once more. The other builds run each once.
  repeat=()
  if [ "$c" = tsan ]; then repeat=(--repeat until-pass:2); fi
  if ctest --test-dir "build/$c" --output-on-failure --timeout 300 -j"$jobs" "${repeat[@]}" "${config_regex[@]}" | tee "build/$c.ctest.log"; then
    result="passed"
  else
    result="FAILED"; status=1
  fi
  summary+="$c: $(grep -E 'tests passed|tests failed' "build/$c.ctest.log" | tail -1) ($result)"$'\n'
done
echo "=== summary"
printf '%s' "$summary"
exit "$status"
