#!/usr/bin/env bash
# Builds the Debian packages of this build with CPack and checks with
# dpkg-deb what each holds.
#   packages_test.sh BUILD_DIR ARCHITECTURE
set -euo pipefail
build="$1"; arch="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }

check() {  # package, expected paths...
  local deb="$work/$1"; shift
  [ -f "$deb" ] || { echo "missing $deb"; ls "$work"; exit 1; }
  dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./||; s|/$||' >"$work/list"
  for path in "$@"; do
    grep -qx "$path" "$work/list" || { echo "$deb lacks $path:"; cat "$work/list"; exit 1; }
  done
}
version="$(dpkg-deb -f "$work"/dvrcore_*_"$arch".deb Version)"
check "dvrcore_${version}_${arch}.deb" opt/dvrcore/bin/dvrcore opt/dvrcore/bin/plugins opt/dvrcore/bin/protected-plugins
check "dvrcore-dev_${version}_${arch}.deb" opt/dvrcore/include/dvrcore/plugin_abi.h \
  opt/dvrcore/lib/cmake/dvrcore/dvrcoreConfig.cmake opt/dvrcore/lib/cmake/dvrcore/dvrcoreConfigVersion.cmake \
  opt/dvrcore/lib/cmake/dvrcore/dvrcoreTargets.cmake opt/dvrcore/lib/pkgconfig/dvrcore.pc \
  opt/dvrcore/bin/dvr-plugin-check opt/dvrcore/bin/dvr-parent-sim opt/dvrcore/lib/dvrcore/dvr-sim-ballast.so opt/dvrcore/lib/cmake/dvrcore/dvrcorePlugin.cmake \
  opt/dvrcore/share/doc/dvrcore/plugin-guide.md opt/dvrcore/include/dvrcore/video_stream.h opt/dvrcore/share/doc/dvrcore/examples/CMakeLists.txt
# The core package holds no SDK file, the SDK package not the core.
dpkg-deb -c "$work/dvrcore_${version}_${arch}.deb" | grep -q include/ && { echo "header in the core package"; exit 1; }
dpkg-deb -c "$work/dvrcore-dev_${version}_${arch}.deb" | grep -q bin/dvrcore && { echo "core in the SDK package"; exit 1; }
[ "$(dpkg-deb -f "$work/dvrcore_${version}_${arch}.deb" Architecture)" = "$arch" ]
# The video plugins, where they were built (every native build), in a package of their own.
if [ "$arch" = amd64 ] || [ -f "$work/dvrcore-video_${version}_${arch}.deb" ]; then
  check "dvrcore-video_${version}_${arch}.deb" opt/dvrcore/lib/dvrcore/plugins/camera.so \
    opt/dvrcore/lib/dvrcore/plugins/recorder.so opt/dvrcore/share/doc/dvrcore/plugins/camera/README.md
  dpkg-deb -f "$work/dvrcore-video_${version}_${arch}.deb" Depends | grep -q libavformat ||
    { echo "dvrcore-video does not depend on libavformat"; exit 1; }
fi
# The web plugin, with its pages, beside the video plugins.
if [ "$arch" = amd64 ] || [ -f "$work/dvrcore-web_${version}_${arch}.deb" ]; then
  check "dvrcore-web_${version}_${arch}.deb" opt/dvrcore/lib/dvrcore/plugins/web.so \
    opt/dvrcore/share/dvrcore/web/index.html opt/dvrcore/share/dvrcore/web/live.js \
    opt/dvrcore/share/doc/dvrcore/plugins/web/README.md
  dpkg-deb -f "$work/dvrcore-web_${version}_${arch}.deb" Depends | grep -q libavformat ||
    { echo "dvrcore-web does not depend on libavformat"; exit 1; }
fi
# The MQTT bridge likewise.
if [ "$arch" = amd64 ] || [ -f "$work/dvrcore-mqtt_${version}_${arch}.deb" ]; then
  check "dvrcore-mqtt_${version}_${arch}.deb" opt/dvrcore/lib/dvrcore/plugins/mqtt.so \
    opt/dvrcore/share/doc/dvrcore/plugins/mqtt/README.md opt/dvrcore/share/doc/dvrcore/mqtt-bridge.md
  dpkg-deb -f "$work/dvrcore-mqtt_${version}_${arch}.deb" Depends | grep -q libmosquitto ||
    { echo "dvrcore-mqtt does not depend on libmosquitto"; exit 1; }
fi
# The bus monitor in a package of its own; its client comes with the SDK.
check "dvrcore-busmon_${version}_${arch}.deb" opt/dvrcore/lib/dvrcore/plugins/busmon.so \
  opt/dvrcore/share/doc/dvrcore/plugins/busmon/README.md opt/dvrcore/share/doc/dvrcore/bus-monitor.md
check "dvrcore-dev_${version}_${arch}.deb" opt/dvrcore/bin/dvr-monitor opt/dvrcore/include/dvrcore/statistics.h \
  opt/dvrcore/lib/dvrcore/dvr-sim-replay.so
echo "dvrcore and dvrcore-dev $version for $arch hold the expected files"
