#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UndefinedBehavior-
# Sanitizer, LeakSanitizer) in build/fuzz and runs each for SECONDS (default
# 60) on a copy of its seed corpus, the three targets side by side, one job
# each. Prints the executions per target; exits nonzero when a target crashed,
# leaked or timed out, leaving the input in build/fuzz/<target>-crash-... and
# the log in build/fuzz/<target>.log.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

seconds="${1:-60}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
need=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

targets=(ipc_reader_fuzz dispatch_fuzz config_fuzz)
out="$root/build/fuzz"
mkdir -p "$out"
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDVR_SANITIZE=address,undefined -DDVR_BUILD_TESTS=OFF -DDVR_BUILD_FUZZ=ON >"$out/configure.log" 2>&1 ||
  { cat "$out/configure.log"; exit 1; }
cmake --build "$out" -j"$(nproc)" --target "${targets[@]}"

pids=()
for t in "${targets[@]}"; do
  corpus="$out/corpus/$t"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp "fuzz/corpus/$t/"* "$corpus/"
  rm -f "$out/$t"-crash-* "$out/$t"-leak-* "$out/$t"-timeout-* "$out/$t"-oom-*
  # One job in-process (-jobs would log to ./fuzz-N.log); the configuration
  # target works in a directory of its own, so the paths are absolute.
  "$out/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/$t-" "$corpus" >"$out/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  rc=0
  wait "${pids[$i]}" || rc=$?
  runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/$t.log" | tail -1 | awk '{print $2}')"
  if [ "$rc" -eq 0 ]; then
    echo "$t: ${runs:-?} executions, no crash"
  else
    status=1
    echo "$t: FAILED (exit $rc) after ${runs:-?} executions; log $out/$t.log"
    ls "$out/$t"-crash-* "$out/$t"-leak-* "$out/$t"-timeout-* "$out/$t"-oom-* 2>/dev/null || true
    grep -E '^(==[0-9]+==ERROR|SUMMARY|[a-z_]+_fuzz: )' "$out/$t.log" | head -5 || true
  fi
done
exit "$status"
