#!/usr/bin/env bash
# Makes a Debian 12 armhf sysroot with what the core needs to build, the way
# a firmware SDK's sysroot holds it, with Debian's own mmdebstrap (no
# installation, no root needed inside). The mirror is the one this machine's
# apt sources name.
#   make-sysroot.sh DIR
set -euo pipefail
dir="$1"
if [ -f "$dir/.dvrcore-sysroot" ]; then exit 0; fi
command -v mmdebstrap >/dev/null || { echo "make-sysroot.sh: mmdebstrap is missing (scripts/install-deps.sh --armhf)" >&2; exit 1; }
mirror="$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs: *\([^ ]*\).*/\1/p' | grep -v security | head -n1)"
[ -n "$mirror" ] || mirror="$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null | grep -v security | head -n1)"
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian
rm -rf "$dir"
mkdir -p "$(dirname "$dir")"
mmdebstrap --quiet --variant=extract --arch=armhf \
  --include=libc6-dev,libstdc++-12-dev,libboost-system1.74-dev,libboost-filesystem1.74-dev,libtinyxml-dev,libwxbase3.2-1,wx3.2-headers \
  bookworm "$dir" "$mirror"
touch "$dir/.dvrcore-sysroot"
