#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three
# times: natively with AddressSanitizer+UndefinedBehaviorSanitizer, natively
# with ThreadSanitizer, and cross-built for armhf under qemu-arm; then the
# armhf build against a sysroot, run with the sysroot's libraries; one full
# run of the core under valgrind's memcheck (a plain build, which also runs
# the core with a full address space, natively), and each
# libFuzzer target for a bounded time. The configurations are the presets of
# CMakePresets.json.
#   DVR_TEST_CONFIGS="asan tsan armhf sysroot memcheck fuzz"   which ones to run
#   DVR_TEST_REGEX=...                   only tests whose name matches
#   DVR_FUZZ_SECONDS=60                  how long each fuzz target runs
#   DVR_TEST_TIME_FACTOR=1               stretches every test's deadlines (1 to 10) on a slow machine
# The summary at the end names, per configuration, every test that failed
# and where its output is: build/CONFIG.failed/TEST.log (the test's own
# output), within build/CONFIG.ctest.log (all of ctest's), and the JUnit
# report build/CONFIG.junit.xml; build/CONFIG.skipped.txt lists the tests
# that skipped themselves, with the reason. A fuzz target that failed is
# named with its log and the input that made it fail; the sysroot step with
# its reason and log.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

scripts/install-deps.sh --armhf --video-armhf

configs="${DVR_TEST_CONFIGS:-asan tsan armhf sysroot memcheck fuzz}"
jobs="$(nproc)"
# Each test takes $slots of ctest's slots, save those that mostly wait on a
# clock (the camera zoo's), which take one: $slots of them run in the place
# of one other test.
slots=4
regex=()
if [ -n "${DVR_TEST_REGEX:-}" ]; then regex=(-R "$DVR_TEST_REGEX"); fi

configure() {  # preset [extra cache settings]
  local name="$1"; shift
  cmake --preset "$name" "-DDVR_TEST_SLOTS=$slots" "$@" >"build/$name.configure.log" 2>&1 || { cat "build/$name.configure.log"; exit 1; }
}

mkdir -p build
for c in $configs; do
  case "$c" in
    fuzz) continue ;;     # scripts/fuzz.sh builds its own
    sysroot) continue ;;  # tests/sysroot/sysroot_test.sh builds its own
    memcheck)
      configure memcheck  # valgrind sees every payload as its own block
      cmake --build build/memcheck -j"$jobs" --target memcheck_test memory_limit_test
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

# The summary's lines for the tests of configuration $1 that failed, from
# the JUnit report of its ctest run: each test's name and the file that gets
# its output (build/$1.failed/NAME.log, with '_' for what a file name should
# not hold); the tests that
# skipped themselves (GoogleTest's SKIPPED, ctest's "not run") go with
# their reason to build/$1.skipped.txt, and the summary counts them; and a
# test that failed before it passed on the next try is named too.
test_report() {
  local c="$1" line
  rm -rf "build/$c.failed" "build/$c.skipped.txt"
  if [ ! -x /usr/bin/python3 ]; then  # the names alone, from ctest's own list
    while IFS= read -r line; do
      echo "  FAILED ${line#*:}: output in build/$c.ctest.log"
    done < <(cat "build/$c/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true)
    return 0
  fi
  /usr/bin/python3 - "$c" "build/$c.junit.xml" "build/$c.failed" "build/$c.skipped.txt" "build/$c.ctest.log" <<'PY' || true
import os, re, sys
import xml.etree.ElementTree as ET
config, junit, failed_dir, skipped_file, log = sys.argv[1:6]
try:
    cases = list(ET.parse(junit).getroot().iter("testcase"))
except (OSError, ET.ParseError) as error:
    print(f"  no test results in {junit} ({error}); ctest's output: {log}")
    sys.exit(0)
failed, skipped = [], []
for case in cases:
    name = case.get("name", "?")
    out = case.findtext("system-out") or ""
    if case.get("status") == "fail":
        os.makedirs(failed_dir, exist_ok=True)
        path = os.path.join(failed_dir, re.sub(r"[^A-Za-z0-9._=-]+", "_", name).strip("_") + ".log")
        with open(path, "w") as f:
            f.write(out)
        failed.append((name, path))
    elif case.get("status") == "notrun" or "[  SKIPPED ]" in out:
        reason = ""
        lines = out.splitlines()
        for i, line in enumerate(lines):
            if line.endswith(": Skipped") and i + 1 < len(lines):
                reason = lines[i + 1]
                break
        node = case.find("skipped")
        if not reason and node is not None:
            reason = node.get("message", "")
        skipped.append(f"{name}: {reason or '(no reason given)'}")
for name, path in failed:
    print(f"  FAILED {name}: output in {path} (and in {log})")
if skipped:
    with open(skipped_file, "w") as f:
        f.write("\n".join(skipped) + "\n")
    print(f"  {len(skipped)} skipped themselves, each with its reason in {skipped_file}")
# With --repeat until-pass, a test that failed and then passed is named once
# among the failures in ctest's output, not in the final list.
try:
    text = open(log, errors="replace").read()
except OSError:
    text = ""
tried = set(re.findall(r"Test +#\d+: (.+?) \.{3,}\*\*\*(?:Failed|Timeout|Exception)", text))
for name in sorted(tried - {name for name, _ in failed}):
    print(f"  passed on the next try after failing: {name} (the failed try's output is in {log})")
PY
}

status=0
summary=""
for c in $configs; do
  echo "=== tests: $c"
  if [ "$c" = fuzz ]; then
    if scripts/fuzz.sh "${DVR_FUZZ_SECONDS:-60}" 2>&1 | tee build/fuzz.log; then result="passed"; else result="FAILED"; status=1; fi
    summary+="fuzz: $(grep -c 'no crash' build/fuzz.log) of 3 targets without a crash ($result); output: build/fuzz.log"$'\n'
    # fuzz.sh names each failed target with its log; the inputs it kept lie beside it.
    while IFS= read -r line; do
      target="${line%%:*}"
      inputs="$(ls build/fuzz/"$target"-crash-* build/fuzz/"$target"-leak-* build/fuzz/"$target"-timeout-* \
        build/fuzz/"$target"-oom-* 2>/dev/null | tr '\n' ' ')"
      summary+="  $line${inputs:+; input: $inputs}"$'\n'
    done < <(grep -E '^[a-z_]+_fuzz: FAILED' build/fuzz.log || true)
    if [ "$result" = FAILED ] && ! grep -qE '^[a-z_]+_fuzz: FAILED' build/fuzz.log; then
      summary+="  no target ran to its end: see build/fuzz.log and build/fuzz/configure.log"$'\n'
    fi
    continue
  fi
  if [ "$c" = sysroot ]; then
    if tests/sysroot/sysroot_test.sh . build 2>&1 | tee build/sysroot.log; then result="passed"; else result="FAILED"; status=1; fi
    summary+="sysroot: $(tail -1 build/sysroot.log) ($result); output: build/sysroot.log"$'\n'
    if [ "$result" = FAILED ]; then
      while IFS= read -r line; do summary+="  $line"$'\n'; done < <(grep -E '^FAIL: ' build/sysroot.log || true)
    fi
    continue
  fi
  config_regex=("${regex[@]}")
  # The plain build also runs the full-address-space tests natively (the
  # sanitizer builds cannot limit their address space).
  if [ "$c" = memcheck ]; then config_regex=(-R '^(MemcheckTest|Consumers/MemoryLimitTest|NoMemoryPaths)'); fi
  # Under heavy load the thread sanitizer's own signal handling now and then
  # lost a stop signal sent to the core; that build's core now takes its
  # stop signals past the runtime, and a test that fails there still runs
  # once more. The other builds run each once.
  repeat=()
  if [ "$c" = tsan ]; then repeat=(--repeat until-pass:2); fi
  rm -f "build/$c.junit.xml" "build/$c/web-live.png" "build/web-live.$c.png"
  if ctest --test-dir "build/$c" --output-on-failure --timeout 300 -j"$((jobs * slots))" "${repeat[@]}" "${config_regex[@]}" \
      --output-junit "$root/build/$c.junit.xml" 2>&1 | tee "build/$c.ctest.log"; then
    result="passed"
  else
    result="FAILED"; status=1
  fi
  summary+="$c: $(grep -E 'tests passed|tests failed' "build/$c.ctest.log" | tail -1) ($result)"$'\n'
  summary+="$(test_report "$c")"
  [ "${summary: -1}" = $'\n' ] || summary+=$'\n'
  # The live page as headless chromium showed it (tests/web_test.cpp).
  if [ -f "build/$c/web-live.png" ]; then
    cp "build/$c/web-live.png" "build/web-live.$c.png"
    summary+="  the live page in chromium: build/web-live.$c.png"$'\n'
  fi
done
echo "=== summary"
printf '%s' "$summary"
exit "$status"
