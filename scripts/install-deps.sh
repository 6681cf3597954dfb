#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and
# cross-build for armhf. Idempotent; runs as root or through sudo.
#   scripts/install-deps.sh          native build and tests
#   scripts/install-deps.sh --armhf  also the armhf cross toolchain, libraries and qemu-user
#   scripts/install-deps.sh --armhf --video-armhf   also FFmpeg's armhf libraries (about 140
#                                    packages), for the video plugins of the device release
set -euo pipefail

want_armhf=0
want_video_armhf=0
for arg in "$@"; do
  case "$arg" in
    --armhf) want_armhf=1 ;;
    --video-armhf) want_armhf=1; want_video_armhf=1 ;;
    *) echo "usage: $0 [--armhf] [--video-armhf]" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

native=(build-essential cmake pkg-config
        libboost-system-dev libboost-filesystem-dev
        libtinyxml-dev libwxgtk3.2-dev libgtest-dev
        util-linux valgrind cmark
        libavformat-dev libavcodec-dev libavutil-dev ffmpeg
        python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad
        libmosquitto-dev libssl-dev mosquitto mosquitto-clients openssl)
armhf=(g++-arm-linux-gnueabihf
       libboost-system-dev:armhf libboost-filesystem-dev:armhf
       libtinyxml-dev:armhf libwxbase3.2-1:armhf libc6-dev:armhf
       libgtest-dev:armhf libmosquitto-dev:armhf libssl-dev:armhf qemu-user mmdebstrap)
video_armhf=(libavformat-dev:armhf libavcodec-dev:armhf libavutil-dev:armhf)

missing() {
  local out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]:-}"
}

if [ "$want_armhf" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
  updated=0
fi

need="$(missing "${native[@]}")"
if [ "$want_armhf" = 1 ]; then need="$need $(missing "${armhf[@]}")"; fi
if [ "$want_video_armhf" = 1 ]; then need="$need $(missing "${video_armhf[@]}")"; fi
need="$(echo $need)"
if [ -n "$need" ]; then
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $need
fi
