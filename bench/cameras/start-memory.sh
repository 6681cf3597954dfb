#!/bin/sh
# start-memory.sh - a benchmark, not a test: the core's resident memory
# while COUNT cameras open at once (peak, VmHWM) against its resident
# memory once they stream (steady), with the real core, real copies of
# camera.so and the real RTSP server (tools/rtsp-server/rtsp_server.py).
#
#   bench/cameras/start-memory.sh BUILD_DIR [COUNT [CAMERA_SO]]
#
# BUILD_DIR holds the built core (dvrcore) and dvr-parent-sim; CAMERA_SO
# defaults to BUILD_DIR/plugins/camera/camera.so (give another build's to
# compare). Prints one line:
#   cameras=16 peakKiB=... steadyKiB=... ratio=...
# peak is VmHWM 10 s after the start (every camera has opened by then);
# steady is VmRSS STEADY_AFTER (15) seconds later.
# As on a board:
#   STREAM=FILE.mp4      every camera serves this file (its AAC track too)
#                        instead of the server's 640x360 test pattern
#   RECORD=1             BUILD_DIR/plugins/recorder/recorder.so records them
#   MEMORY_CGROUP_MIB=N  the core runs in a memory cgroup of N MiB (root;
#                        cgroup v2 or v1's memory controller); the line then
#                        adds the cgroup's peak and steady use (the page
#                        cache of the recordings included, so recording
#                        fills it to N) and the OOM killer's kills in it
set -eu
build=$(cd "$1" && pwd)
count=${2:-16}
camera=${3:-$build/plugins/camera/camera.so}
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
server_pid=
sim_pid=
group=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    [ -n "$group" ] && rmdir "$group" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

names=
i=1
while [ "$i" -le "$count" ]; do names="$names c$i"; i=$((i + 1)); done
source=
[ -n "${STREAM:-}" ] && source="--file $(cd "$(dirname "$STREAM")" && pwd)/$(basename "$STREAM") --audio aac"
# shellcheck disable=SC2086
/usr/bin/python3 "$here/tools/rtsp-server/rtsp_server.py" $source $names >"$work/server.out" 2>&1 &
server_pid=$!
tries=0
until [ "$(grep -c '^ready rtsp://.*$' "$work/server.out" 2>/dev/null || true)" -ge "$count" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || { echo "the RTSP server did not start" >&2; cat "$work/server.out" >&2; exit 1; }
    sleep 0.1
done

mkdir -p "$work/plugins" "$work/cwd"
i=1
while [ "$i" -le "$count" ]; do
    url=$(grep "/c$i\$" "$work/server.out" | sed 's/^ready //')
    printf '<camera id="0x%08X" url="%s"/>\n' $(((0xA0 + i) << 16)) "$url" >"$work/cwd/cam$i.xml"
    cp "$camera" "$work/plugins/cam$i.so"
    i=$((i + 1))
done
if [ "${RECORD:-0}" = 1 ]; then
    echo '<recorder id="0x00F10000" directory="recordings" segmentSeconds="10"/>' >"$work/cwd/recorder.xml"
    cp "$build/plugins/recorder/recorder.so" "$work/plugins/"
fi
# The cgroup's peak and present use, in KiB (v2, else v1).
group_peak() { if [ -f "$group/memory.peak" ]; then echo $(($(cat "$group/memory.peak") / 1024));
               else echo $(($(cat "$group/memory.max_usage_in_bytes") / 1024)); fi; }
group_now() { if [ -f "$group/memory.current" ]; then echo $(($(cat "$group/memory.current") / 1024));
              else echo $(($(cat "$group/memory.usage_in_bytes") / 1024)); fi; }
run=
if [ -n "${MEMORY_CGROUP_MIB:-}" ]; then
    if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
        group=/sys/fs/cgroup/dvrcore-start-memory-$$
        mkdir "$group"
        echo $((MEMORY_CGROUP_MIB * 1048576)) >"$group/memory.max"
    else
        group=/sys/fs/cgroup/memory/dvrcore-start-memory-$$
        mkdir "$group"
        echo $((MEMORY_CGROUP_MIB * 1048576)) >"$group/memory.limit_in_bytes"
    fi
    run="$group/cgroup.procs"
fi

# The simulator joins the cgroup before it starts the core.
sh -c '[ -z "$1" ] || echo $$ >"$1"; shift; exec "$@"' sh "$run" \
    "$build/tools/parent-sim/dvr-parent-sim" --core "$build/dvrcore" --plugins "$work/plugins" \
    --workdir "$work/cwd" --stop-after "$((${STEADY_AFTER:-15} + 15))" >"$work/sim.out" 2>&1 &
sim_pid=$!
core=
tries=0
while [ -z "$core" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 200 ] || { echo "the core did not start" >&2; cat "$work/sim.out" >&2; exit 1; }
    sleep 0.05
    core=$(pgrep -P "$sim_pid" -x dvrcore || true)
done
field() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$core/status"; }
sleep 10
peak=$(field VmHWM)
[ -z "$group" ] || groupPeak=$(group_peak)
sleep "${STEADY_AFTER:-15}"
steady=$(field VmRSS)
line="cameras=$count peakKiB=$peak steadyKiB=$steady ratio=$(awk -v p="$peak" -v s="$steady" 'BEGIN { printf "%.2f", p / s }')"
if [ -n "$group" ]; then
    groupSteady=$(group_now)
    kills=$(awk '$1 == "oom_kill" { print $2 }' "$group/memory.events" "$group/memory.oom_control" 2>/dev/null | head -1)
    line="$line cgroupPeakKiB=$groupPeak cgroupSteadyKiB=$groupSteady oomKills=${kills:-0}"
fi
echo "$line"
