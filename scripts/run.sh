#!/usr/bin/env bash
# Installs what is missing, builds the core, its tools and the shipped
# plugins (everything `cmake --install build/run` installs), and runs the
# real core under the parent simulator until Ctrl-C: by default it records
# video, with an RTSP server of two synthetic cameras, two copies of the
# camera plugin, the recorder, the web plugin (http://127.0.0.1:8080/, or
# DVR_WEB_PORT) and the example plugins; the segments land in
# build/run/work/recordings/.
#   scripts/run.sh [--no-video] [extra dvr-parent-sim options]
# One run at a time: build/run (the build, the cameras' settings, the plugin
# copies, the recordings) is a single run's. While one runs, holding
# build/run.lock, a second one names it (its PID, start time and command)
# and exits with status 75 before it installs or builds anything.
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "run.sh: $*"; }
command="scripts/run.sh${*:+ $*}"
video=1
if [ "${1:-}" = --no-video ]; then video=0; shift; fi

# The lock, on file descriptor 9 for the run's whole life (the simulator and
# the core inherit it; the package step, the build and the camera server do
# not). The file names its holder: PID, start time, command.
mkdir -p build
lock=build/run.lock
exec 9<>"$lock"
if ! flock -n 9; then
  holder=""
  for ((i = 0; i < 20; i++)); do  # the holder writes its line just after it locks
    holder="$(head -n 1 "$lock" 2>/dev/null || true)"
    [ -n "$holder" ] && break
    sleep 0.1
  done
  IFS=$'\t' read -r pid started other <<<"$holder" || true
  if [ -z "${pid:-}" ]; then
    echo "run.sh: another run is using build/run (it is just starting); one run at a time." >&2
  else
    gone=""
    if ! kill -0 "$pid" 2>/dev/null; then gone=" (that script has ended; the simulator or core it started still runs)"; fi
    echo "run.sh: another run is using build/run: PID $pid, started $started ($other)$gone." \
         "One run at a time: stop it first (Ctrl-C where it runs)." >&2
  fi
  exit 75
fi
printf '%s\t%s\t%s\n' "$$" "$(date -u '+%Y-%m-%d %H:%M:%S UTC')" "$command" >"$lock"

if [ "$video" = 1 ]; then scripts/install-deps.sh --run 9>&-; else scripts/install-deps.sh --build 9>&-; fi
say "configuring build/run (RelWithDebInfo; output in build/run.configure.log) ..."
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVR_BUILD_TESTS=OFF >build/run.configure.log 2>&1 9>&- ||
  { cat build/run.configure.log; exit 1; }
say "building build/run with $(nproc) jobs ..."
cmake --build build/run -j"$(nproc)" 9>&-
sim=(build/run/tools/parent-sim/dvr-parent-sim --core build/run/dvrcore)
if [ "$video" = 0 ]; then
  say "running the core with the example plugins in build/run/examples; Ctrl-C stops it."
  exec "${sim[@]}" --plugins build/run/examples "$@"
fi

# The cameras: a real RTSP server on a free loopback port.
work=build/run/work
plugins=build/run/video-plugins
rm -rf "$plugins"
mkdir -p "$work" "$plugins"
server_out="$(mktemp)"
say "starting two synthetic cameras (tools/rtsp-server/rtsp_server.py: GStreamer's test pattern in H.264 on a free loopback port) ..."
/usr/bin/python3 tools/rtsp-server/rtsp_server.py cam1 cam2 >"$server_out" 2>&1 9>&- &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$server_out"' EXIT
# Its "ready rtsp://..." lines, whole ones only (a line counts once its
# newline is there), within a minute: a loaded machine starts GStreamer slowly.
ready_lines() {
  local count
  count="$(wc -l <"$server_out")"
  head -n "$count" "$server_out" | grep '^ready ' || true
}
deadline=$((SECONDS + 60))
for ((i = 0; i < 1200 && SECONDS < deadline; i++)); do
  [ "$(ready_lines | wc -l)" = 2 ] && break
  kill -0 "$server" 2>/dev/null || { cat "$server_out"; echo "run.sh: the RTSP server did not start" >&2; exit 1; }
  sleep 0.05
done
[ "$(ready_lines | wc -l)" = 2 ] || { cat "$server_out"; echo "run.sh: the RTSP server did not start" >&2; exit 1; }
id=0x00A10000
for cam in cam1 cam2; do
  url="$(ready_lines | sed -n "s|^ready \(rtsp://.*/$cam\)$|\1|p")"
  echo "<camera id=\"$id\" name=\"$cam\" url=\"$url\" transport=\"tcp\"/>" >"$work/$cam.xml"
  cp build/run/plugins/camera/camera.so "$plugins/$cam.so"
  id=$(printf '0x%08X' $((id + 0x10000)))
done
echo '<recorder id="0x00B10000" directory="recordings" segmentSeconds="10"/>' >"$work/recorder.xml"
# The web plugin: live view, the recordings and the state in a browser, on
# 127.0.0.1 only (port DVR_WEB_PORT, default 8080), with the pages of the
# source tree.
web_port="${DVR_WEB_PORT:-8080}"
echo "<web port=\"$web_port\" root=\"$PWD/plugins/web/www\" recordings=\"recordings\"/>" >"$work/web.xml"
cp build/run/plugins/recorder/recorder.so build/run/plugins/web/web.so build/run/examples/*.so "$plugins/"
echo "Recording cam1 and cam2 from $(ready_lines | sed -n 's|^ready \(rtsp://[^/]*\)/.*|\1|p' | head -n1) into $work/recordings; Ctrl-C stops it."
echo "Live view, recordings and state: open http://127.0.0.1:$web_port/ in a browser on this machine (the line \"web: serving ...\" says when it is up)."
status=0
"${sim[@]}" --plugins "$plugins" --workdir "$work" "$@" || status=$?
exit "$status"
