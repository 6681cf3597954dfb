#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, only those that are
# missing, and says first how many and how large. Idempotent; runs as root
# or through sudo.
#   scripts/install-deps.sh --build  the build of the core, its tools and plugins
#   scripts/install-deps.sh --run    also the run command's synthetic cameras
#                                    (GStreamer's RTSP server)
#   scripts/install-deps.sh          also every native test's tools
#   scripts/install-deps.sh --armhf  also the armhf cross toolchain, libraries and qemu-user
#   scripts/install-deps.sh --armhf --video-armhf   also FFmpeg's armhf libraries (about 140
#                                    packages), for the video plugins of the device release
# wxWidgets comes as its base library and headers alone (libwxbase3.2-1,
# wx3.2-headers): the build takes wx/setup.h out of libwxgtk3.2-dev's
# package without installing it (scripts/fetch-wx-setup.sh), which would
# bring GTK, Mesa and LLVM. No service starts while it installs, and the
# one that mosquitto's package enables is disabled again: the tests start
# their own broker on a free port.
set -euo pipefail

want_cameras=1
want_tests=1
want_armhf=0
want_video_armhf=0
for arg in "$@"; do
  case "$arg" in
    --build) want_cameras=0; want_tests=0 ;;
    --run) want_tests=0 ;;
    --armhf) want_armhf=1 ;;
    --video-armhf) want_armhf=1; want_video_armhf=1 ;;
    *) echo "usage: $0 [--build | --run] [--armhf] [--video-armhf]" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
say() { echo "install-deps: $*"; }

# The build: the core, its tools, the example, video, mqtt and busmon
# plugins; and the cameras of the run command.
build=(build-essential cmake pkg-config
       libboost-system-dev libboost-filesystem-dev
       libtinyxml-dev libwxbase3.2-1 wx3.2-headers
       libavformat-dev libavcodec-dev libavutil-dev
       libmosquitto-dev libssl-dev)
cameras=(python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good
         gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad)
# The native tests: GoogleTest, valgrind, the README's renderer, ffmpeg and
# ffprobe for the segments, a broker and its clients, openssl for the TLS
# certificates, lintian for the packages, clang for the fuzz targets,
# chromium, Node.js and curl for the web plugin's pages and requests.
tests=(libgtest-dev util-linux valgrind cmark lintian ffmpeg
       mosquitto mosquitto-clients openssl
       clang libclang-rt-14-dev
       chromium nodejs curl)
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

wanted=("${build[@]}")
if [ "$want_cameras" = 1 ] || [ "$want_tests" = 1 ]; then wanted+=("${cameras[@]}"); fi
if [ "$want_tests" = 1 ]; then wanted+=("${tests[@]}"); fi
if [ "$want_armhf" = 1 ]; then wanted+=("${armhf[@]}"); fi
if [ "$want_video_armhf" = 1 ]; then wanted+=("${video_armhf[@]}"); fi
read -r -a need <<<"$(missing "${wanted[@]}")"
if [ "${#need[@]}" = 0 ]; then
  say "the ${#wanted[@]} packages needed are all installed"
  exit 0
fi

if [ "$want_armhf" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  say "adding the armhf architecture to dpkg (dpkg --add-architecture armhf)"
  $SUDO dpkg --add-architecture armhf
fi
apt_opts=(-o DPkg::Lock::Timeout=300)  # another apt (unattended upgrades) may hold the lock for a while
say "updating the package lists (apt-get update) ..."
$SUDO apt-get "${apt_opts[@]}" update

# How many and how large, from apt's own plan (simulated: nothing is
# installed yet): the packages it would add or upgrade, their downloads
# (those not in apt's cache already) and their installed sizes.
plan="$(LC_ALL=C apt-get -s install --no-install-recommends "${need[@]}" 2>&1)" ||
  { printf '%s\n' "$plan" >&2; echo "install-deps: apt cannot install ${need[*]}" >&2; exit 1; }
count="$(grep -c '^Inst [^ ]* (' <<<"$plan" || true)"
upgraded="$(grep -c '^Inst [^ ]* \[' <<<"$plan" || true)"
download="$(LC_ALL=C apt-get -qq --print-uris install --no-install-recommends "${need[@]}" 2>/dev/null |
  awk '{ sum += $3 } END { printf "%.0f MB", sum / 1e6 }')"
disk="$(sed -n 's/^Inst \([^ ]*\) \(\[[^]]*\] \)\{0,1\}(\([^ ]*\) [^)]*\[\([^]]*\)\]).*$/\1:\4=\3/p' <<<"$plan" |
  xargs -r apt-cache show --no-all-versions 2>/dev/null |
  awk '/^Installed-Size:/ { sum += $2 } END { printf "%.0f MB", sum * 1024 / 1e6 }')"
packages() { if [ "$1" = 1 ]; then echo "1 package"; else echo "$1 packages"; fi; }
also=""
if [ "$upgraded" != 0 ]; then also=" and upgrading $(packages "$upgraded")"; fi
say "installing $(packages "$count")$also ($download to download, about $disk on disk) for: ${need[*]} ..."

# Nothing starts while apt installs: a policy-rc.d that denies every start
# while this script runs (left behind by a killed run, it removes itself and
# denies nothing). An existing one is the administrator's, and stays.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  # shellcheck disable=SC2016  # "$0" is the policy file's own
  printf '%s\n' '#!/bin/sh' \
    "# Written by dvrcore's scripts/install-deps.sh (process $$): no service starts" \
    '# while it installs packages. It removes this file when it is done.' \
    "if kill -0 $$ 2>/dev/null; then exit 101; fi" \
    'rm -f "$0"' 'exit 0' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
  trap '$SUDO rm -f "$policy"' EXIT
fi

$SUDO apt-get "${apt_opts[@]}" install -y --no-install-recommends "${need[@]}"

# The broker the tests need is theirs alone, on a free port: the service its
# package enabled is disabled again (it did not start), now and for the
# package's upgrades. A broker that was installed before is left as it was.
daemons=(mosquitto)
for daemon in "${daemons[@]}"; do
  case " ${need[*]} " in *" $daemon "*) ;; *) continue ;; esac
  if command -v systemctl >/dev/null; then  # works without a running systemd too
    $SUDO systemctl disable --quiet "$daemon.service" 2>/dev/null || true
    if [ -d /run/systemd/system ]; then $SUDO systemctl stop "$daemon.service" 2>/dev/null || true; fi
  fi
  $SUDO rm -f /etc/systemd/system/*.wants/"$daemon.service"
  if [ -x "/etc/init.d/$daemon" ]; then $SUDO update-rc.d "$daemon" disable >/dev/null 2>&1 || true; fi
  say "$daemon's service is disabled and not running (the tests start their own broker on a free port)"
done
if [ "$own_policy" = 1 ]; then $SUDO rm -f "$policy"; trap - EXIT; fi
say "installed $(packages "$count")$also"
