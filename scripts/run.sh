#!/usr/bin/env bash
# Installs what is missing, builds the core, its tools and the shipped
# plugins (everything `cmake --install build/run` installs), and runs the
# real core under the parent simulator until Ctrl-C: by default it records
# video, with an RTSP server of two synthetic cameras, two copies of the
# camera plugin, the recorder and the example plugins; the segments land in
# build/run/work/recordings/.
#   scripts/run.sh [--no-video] [extra dvr-parent-sim options]
set -euo pipefail
cd "$(dirname "$0")/.."
video=1
if [ "${1:-}" = --no-video ]; then video=0; shift; fi
scripts/install-deps.sh
mkdir -p build
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVR_BUILD_TESTS=OFF >build/run.configure.log 2>&1 ||
  { cat build/run.configure.log; exit 1; }
cmake --build build/run -j"$(nproc)"
sim=(build/run/tools/parent-sim/dvr-parent-sim --core build/run/dvrcore)
if [ "$video" = 0 ]; then
  echo "Running the core with the example plugins in build/run/examples; Ctrl-C stops it."
  exec "${sim[@]}" --plugins build/run/examples "$@"
fi

# The cameras: a real RTSP server on a free loopback port.
work=build/run/work
plugins=build/run/video-plugins
rm -rf "$plugins"
mkdir -p "$work" "$plugins"
server_out="$(mktemp)"
/usr/bin/python3 tools/rtsp-server/rtsp_server.py cam1 cam2 >"$server_out" 2>&1 &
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
cp build/run/plugins/recorder/recorder.so build/run/examples/*.so "$plugins/"
echo "Recording cam1 and cam2 from $(ready_lines | sed -n 's|^ready \(rtsp://[^/]*\)/.*|\1|p' | head -n1) into $work/recordings; Ctrl-C stops it."
status=0
"${sim[@]}" --plugins "$plugins" --workdir "$work" "$@" || status=$?
exit "$status"
