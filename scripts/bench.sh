#!/usr/bin/env bash
# Builds and runs the benchmark: the real core with benchmark plugins,
# side by side with its anchors (the bare mechanism, ZeroMQ in-process
# PUSH/PULL, a raw and a Boost.Asio sequenced-packet socket pair).
#   scripts/bench.sh [dvr_bench options]          native, optimised build
#   scripts/bench.sh --armhf [dvr_bench options]  cross-built, run under qemu-arm
#   scripts/bench.sh --cameras [1,4,16] [cameras_bench.py options]
#                                                 cameras per core: the core with
#                                                 K camera plugins and the recorder
#                                                 against K ffmpeg processes, on a
#                                                 real 1080p RTSP stream (bench/cameras/)
#   scripts/bench.sh --mqtt [mqtt_bench.py options]
#                                                 the mqtt bridge: 200-byte events through
#                                                 the core and mqtt.so to a local mosquitto
#                                                 against mosquitto_pub -l and a plain
#                                                 libmosquitto publisher, at QoS 0 and 1;
#                                                 fails unless every message arrives
#                                                 (bench/mqtt/)
#   scripts/bench.sh --web [web_bench.py options]
#                                                 the web plugin's live view: latency to
#                                                 a frame shown in headless chromium, 16
#                                                 viewers of a 1080p 4 Mbit/s camera
#                                                 against one ffmpeg recording (CPU, memory,
#                                                 every fragment), a viewer that stops
#                                                 reading for 30 s (bench/web/)
#   scripts/bench.sh --diagnostics-cost [dvr_bench options]
#                                                 the stream cases against a core built
#                                                 without the slow-plugin watchdog and the
#                                                 per-plugin statistics, in one run
#                                                 (target: at least 0.97x its rate)
# dvr_bench options: --reps N, --scale F, --only SUBSTRING, --no-lifecycle,
# --no-throughput, --core PATH (another build of the core), --baseline PATH
# (a core to compare the stream cases with).
#   scripts/bench.sh [--armhf] --memory [--only SUBSTRING] [--soak WARMUP,MINUTES] [--soak-rates LIST]
#                                                 resident memory: bursts, a stuck consumer,
#                                                 a retained tenth of a burst, then the soak
#                                                 at each rate (default 3000,20000 ev/s, 5 min
#                                                 warm-up + 60 measured each); --only soak for
#                                                 the soak alone, --soak 0,0 for all but the soak.
#                                                 Under --armhf the bare program runs beside the
#                                                 soak under qemu-arm: its growth is the emulator's.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--cameras" ]; then
  shift
  # A bare list of K right after --cameras is the benchmark's --cameras value.
  if [ -n "${1:-}" ] && [ "${1#-}" = "$1" ]; then set -- --cameras "$@"; fi
  scripts/install-deps.sh
  mkdir -p build
  cmake -S . -B build/bench-cameras -DCMAKE_BUILD_TYPE=Release -DDVR_BUILD_TESTS=OFF \
    >build/bench-cameras.configure.log 2>&1 || { cat build/bench-cameras.configure.log; exit 1; }
  cmake --build build/bench-cameras -j"$(nproc)" --target dvrcore dvr-parent-sim camera recorder
  exec /usr/bin/python3 bench/cameras/cameras_bench.py --build build/bench-cameras "$@"
fi

if [ "${1:-}" = "--mqtt" ]; then
  shift
  scripts/install-deps.sh
  # The benchmark option needs ZeroMQ (bench/CMakeLists.txt), though the mqtt programs do not use it.
  if ! dpkg-query -W -f='${Status}' libzmq3-dev 2>/dev/null | grep -q "install ok installed"; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends libzmq3-dev
  fi
  mkdir -p build
  cmake -S . -B build/bench-mqtt -DCMAKE_BUILD_TYPE=Release -DDVR_BUILD_TESTS=OFF -DDVR_BUILD_BENCH=ON \
    -DDVR_BUILD_MQTT_PLUGIN=ON >build/bench-mqtt.configure.log 2>&1 || { cat build/bench-mqtt.configure.log; exit 1; }
  cmake --build build/bench-mqtt -j"$(nproc)" --target dvrcore dvr-parent-sim mqtt mqtt_bench
  exec /usr/bin/python3 bench/mqtt/mqtt_bench.py --build build/bench-mqtt "$@"
fi

if [ "${1:-}" = "--web" ]; then
  shift
  scripts/install-deps.sh
  mkdir -p build
  cmake -S . -B build/bench-web -DCMAKE_BUILD_TYPE=Release -DDVR_BUILD_TESTS=OFF \
    >build/bench-web.configure.log 2>&1 || { cat build/bench-web.configure.log; exit 1; }
  cmake --build build/bench-web --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    --target dvrcore dvr-parent-sim camera recorder web
  exec /usr/bin/python3 bench/web/web_bench.py --build build/bench-web "$@"
fi

armhf=0
cost=0
if [ "${1:-}" = "--armhf" ]; then armhf=1; shift; fi
if [ "${1:-}" = "--diagnostics-cost" ]; then cost=1; shift; fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ "$armhf" = 1 ]; then
  scripts/install-deps.sh --armhf
  want=(libzmq3-dev libzmq3-dev:armhf)
else
  scripts/install-deps.sh
  want=(libzmq3-dev)
fi
need=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

mkdir -p build
if [ "$armhf" = 1 ]; then
  cmake -S . -B build/bench-armhf -DCMAKE_BUILD_TYPE=Release -DDVR_BUILD_TESTS=OFF -DDVR_BUILD_BENCH=ON \
    -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake >build/bench-armhf.configure.log 2>&1 ||
    { cat build/bench-armhf.configure.log; exit 1; }
  cmake --build build/bench-armhf -j"$(nproc)" --target dvr_bench
  export G_SLICE=always-malloc
  # Emulation multiplies every cost: fewer events, ratios only.
  exec qemu-arm build/bench-armhf/bench/dvr_bench --scale 0.05 "$@"
else
  cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DDVR_BUILD_TESTS=OFF -DDVR_BUILD_BENCH=ON \
    >build/bench.configure.log 2>&1 || { cat build/bench.configure.log; exit 1; }
  cmake --build build/bench -j"$(nproc)" --target dvr_bench
  if [ "$cost" = 1 ]; then
    cmake -S . -B build/bench-baseline -DCMAKE_BUILD_TYPE=Release -DDVR_BUILD_TESTS=OFF \
      -DDVR_CALL_WATCH=OFF -DDVR_PLUGIN_STATS=OFF >build/bench-baseline.configure.log 2>&1 ||
      { cat build/bench-baseline.configure.log; exit 1; }
    cmake --build build/bench-baseline -j"$(nproc)" --target dvrcore
    # On one CPU: the core's threads and the benchmark take turns, so each
    # rate is the CPU cost per event, not which of two scheduling modes (the
    # delivery thread spinning or sleeping) a run fell into.
    exec taskset -c "$(( $(nproc) - 1 ))" build/bench/bench/dvr_bench --baseline build/bench-baseline/dvrcore \
      --only cost --no-lifecycle --reps 9 "$@"
  fi
  exec build/bench/bench/dvr_bench "$@"
fi
