#!/usr/bin/env bash
# The run command, one run at a time: the real scripts/run.sh, copied into a
# tree of its own in a temporary folder (so that a run of the real tree is
# never in the way), whose package step is a stand-in that records each call
# and, while a file says so, waits: a first run holds build/run.lock there.
#   run_lock_test.sh SOURCE_DIR
# Checks: a second run, whatever its options, is refused at once with status
# 75 and a line naming the first (its PID, start time and command) before it
# reaches the package step; once the first has ended, the next run goes on
# past the lock, its stale file notwithstanding.
set -euo pipefail
src="$1"
tmp="$(mktemp -d)"
first=""
cleanup() {
  if [ -n "$first" ]; then kill "$first" 2>/dev/null || true; wait "$first" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
passed=0

tree="$tmp/tree"
mkdir -p "$tree/scripts"
cp "$src/scripts/run.sh" "$tree/scripts/run.sh"
cat >"$tree/scripts/install-deps.sh" <<EOF
#!/usr/bin/env bash
# Stands in for the package step: one line per call; waits while $tmp/hold
# is there (two minutes at most), then fails, so that run.sh stops here.
echo "called \$*" >>"$tmp/calls"
for ((i = 0; i < 1200; i++)); do [ -e "$tmp/hold" ] || break; sleep 0.1; done
exit 1
EOF
chmod +x "$tree/scripts/run.sh" "$tree/scripts/install-deps.sh"
calls() { if [ -f "$tmp/calls" ]; then grep -c '^called ' "$tmp/calls"; else echo 0; fi; }

# The first run, held in its package step.
touch "$tmp/hold"
before="$(date -u +%s)"
"$tree/scripts/run.sh" --stop-after 25 >"$tmp/first.out" 2>&1 &
first=$!
for ((i = 0; i < 600; i++)); do [ "$(calls)" = 1 ] && break; sleep 0.1; done
[ "$(calls)" = 1 ] || fail "the first run did not reach its package step within a minute: $(cat "$tmp/first.out")"
[ "$(cat "$tmp/calls")" = "called --run" ] || fail "the package step was called as: $(cat "$tmp/calls")"

# Second runs while it holds the lock: each refused, none past the lock.
for options in "" "--no-video" "--packet 0x00210000:1:hello --stop-after 5"; do
  status=0
  # shellcheck disable=SC2086
  timeout 60 "$tree/scripts/run.sh" $options >"$tmp/second.out" 2>&1 || status=$?
  [ "$status" = 75 ] || fail "a second run ($options) exited with $status, not 75: $(cat "$tmp/second.out")"
  line="$(grep '^run.sh: another run is using build/run: ' "$tmp/second.out" || true)"
  [ -n "$line" ] || fail "a second run ($options) did not name the first: $(cat "$tmp/second.out")"
  [[ "$line" == *"PID $first, started "*" (scripts/run.sh --stop-after 25). One run at a time: "* ]] ||
    fail "the line does not name the first run (PID $first, scripts/run.sh --stop-after 25): $line"
  started="$(sed -n 's/^.*, started \([0-9-]* [0-9:]*\) UTC .*$/\1/p' <<<"$line")"
  at="$(date -u -d "$started" +%s 2>/dev/null || echo 0)"
  now="$(date -u +%s)"
  [ "$at" -ge $((before - 1)) ] && [ "$at" -le "$now" ] ||
    fail "the start time in the line is not the first run's ($before to $now): $line"
  [ "$(calls)" = 1 ] || fail "a second run ($options) went on to the package step"
  passed=$((passed + 1))
done

# The first run ends; the next one goes past the lock (the stale file's
# line is still there) to the package step.
rm -f "$tmp/hold"
for ((i = 0; i < 600; i++)); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$first" 2>/dev/null || fail "the first run did not end within a minute"
wait "$first" 2>/dev/null || true
first=""
grep -q "^[0-9]*"$'\t' "$tree/build/run.lock" || fail "the lock file does not name its last holder"
status=0
timeout 60 "$tree/scripts/run.sh" >"$tmp/third.out" 2>&1 || status=$?
[ "$(calls)" = 2 ] || fail "the run after the first did not reach its package step (status $status): $(cat "$tmp/third.out")"
! grep -q 'another run' "$tmp/third.out" || fail "the run after the first was refused: $(cat "$tmp/third.out")"
passed=$((passed + 1))

echo "$passed passed, 0 failed"
