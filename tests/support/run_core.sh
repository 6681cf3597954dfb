# shellcheck shell=bash
# run_core.sh - sourced by the shell tests that run an installed or
# cross-built core directly (no parent link).
#
#   dvr_time_factor BUILD_DIR [COMMAND...]
# Prints the factor by which these tests stretch their deadlines: that of
# DVR_TEST_TIME_FACTOR (a whole number from 1 to 10, default 1), times 3 when BUILD_DIR
# (may be empty) is a sanitizer build, times 6 when COMMAND runs under
# qemu-user, as dvrtest::Ms() stretches those of the C++ tests.
dvr_time_factor() {
  local factor="${DVR_TEST_TIME_FACTOR:-1}"
  case "$factor" in [1-9] | 10) ;; *) factor=1 ;; esac
  if [ -n "${1:-}" ] && grep -Eq '^DVR_SANITIZE:[A-Z]*=.' "$1/CMakeCache.txt" 2>/dev/null; then
    factor=$((factor * 3))
  fi
  [ "$#" -gt 0 ] && shift
  case "$(basename -- "${1:-}")" in qemu-*) factor=$((factor * 6)) ;; esac
  echo "$factor"
}

#   dvr_whole_lines FILE
# Prints the lines of FILE that are complete (ended by their newline): a
# line still being written is left out.
dvr_whole_lines() {
  local count
  count="$(wc -l 2>/dev/null <"$1")" || return 0
  head -n "${count:-0}" "$1"
}

#   run_core_until_open [--line FILE TEXT] RUN_DIR OUT_FILE PLUGIN.so... -- COMMAND...
# Starts COMMAND in RUN_DIR with its output in OUT_FILE, waits until
# RUN_DIR/plugins.xml shows every PLUGIN.so opened with OpenCode 0 and, with
# --line, until RUN_DIR/FILE holds a whole line (ended by its newline) that
# contains TEXT, then stops the core with SIGTERM. The waits last at most
# 60 seconds, and the stop 30, each stretched by dvr_time_factor (so six
# times as long under qemu-user). Returns 0 when every plugin was opened,
# the line (if asked for) came and the core exited with status 0; otherwise
# prints the core's output and the reason and returns 1. While it runs,
# $core is the core's pid (for the caller's EXIT trap).
run_core_until_open() {
  local line_file="" line_text=""
  if [ "${1:-}" = --line ]; then line_file="$2"; line_text="$3"; shift 3; fi
  local dir="$1" out="$2" opened=0 seen=0 status=0 file i factor deadline
  shift 2
  local files=()
  while [ "$#" -gt 0 ] && [ "$1" != -- ]; do files+=("$1"); shift; done
  shift
  factor="$(dvr_time_factor "" "$@")"
  (cd "$dir" && exec "$@" >"$out" 2>&1) &
  core=$!
  deadline=$((SECONDS + 60 * factor))
  for ((i = 0; i < 1200 * factor && SECONDS < deadline; i++)); do
    opened=1
    for file in "${files[@]}"; do
      grep -qs "Filename=\"$file\" Opened=\"1\" OpenCode=\"0\"" "$dir/plugins.xml" || { opened=0; break; }
    done
    seen=1
    if [ -n "$line_file" ]; then
      grep -qF -- "$line_text" <<<"$(dvr_whole_lines "$dir/$line_file")" || seen=0
    fi
    [ "$opened" = 1 ] && [ "$seen" = 1 ] && break
    kill -0 "$core" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$core" 2>/dev/null || true
  deadline=$((SECONDS + 30 * factor))
  for ((i = 0; i < 600 * factor && SECONDS < deadline; i++)); do
    kill -0 "$core" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$core" 2>/dev/null; then
    kill -KILL "$core" 2>/dev/null || true
    wait "$core" 2>/dev/null || true
    core=""
    cat "$out"
    echo "FAIL: the core did not stop within $((30 * factor)) seconds of SIGTERM" >&2
    return 1
  fi
  wait "$core" || status=$?
  core=""
  [ "$opened" = 1 ] || { cat "$out"; echo "FAIL: the core did not open ${files[*]}" >&2; return 1; }
  [ "$seen" = 1 ] || { cat "$out"; echo "FAIL: $dir/$line_file holds no whole line with '$line_text'" >&2; return 1; }
  [ "$status" -eq 0 ] || { cat "$out"; echo "FAIL: core exit status $status" >&2; return 1; }
}
