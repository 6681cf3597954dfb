# run_core.sh - sourced by the shell tests that run an installed or
# cross-built core directly (no parent link).
#
#   run_core_until_open RUN_DIR OUT_FILE PLUGIN.so... -- COMMAND...
# Starts COMMAND in RUN_DIR with its output in OUT_FILE, waits (at most 60 s)
# until RUN_DIR/plugins.xml shows every PLUGIN.so opened with OpenCode 0,
# then stops the core with SIGTERM. Returns 0 when every plugin was opened
# and the core exited with status 0; otherwise prints the core's output and
# the reason and returns 1. While it runs, $core is the core's pid (for the
# caller's EXIT trap).
run_core_until_open() {
  local dir="$1" out="$2" opened=0 status=0 file
  shift 2
  local files=()
  while [ "$#" -gt 0 ] && [ "$1" != -- ]; do files+=("$1"); shift; done
  shift
  (cd "$dir" && exec "$@" >"$out" 2>&1) &
  core=$!
  for _ in $(seq 1 600); do
    opened=1
    for file in "${files[@]}"; do
      grep -qs "Filename=\"$file\" Opened=\"1\" OpenCode=\"0\"" "$dir/plugins.xml" || { opened=0; break; }
    done
    [ "$opened" = 1 ] && break
    sleep 0.1
  done
  kill -TERM "$core"
  wait "$core" || status=$?
  core=""
  [ "$opened" = 1 ] || { cat "$out"; echo "FAIL: the core did not open ${files[*]}" >&2; return 1; }
  [ "$status" -eq 0 ] || { cat "$out"; echo "FAIL: core exit status $status" >&2; return 1; }
}
