#!/usr/bin/env bash
# Extracts wxWidgets' wx/setup.h for a target architecture into DEST/wx/
# from Debian's libwxgtk3.2-dev of that architecture, without installing it
# (it would drag in GTK and upgrade host packages). The cross build calls it
# when it finds no setup.h of its own.
#   fetch-wx-setup.sh DEST [MULTIARCH]     (MULTIARCH default arm-linux-gnueabihf)
set -euo pipefail
dest="$1"
multiarch="${2:-arm-linux-gnueabihf}"
if [ -f "$dest/wx/setup.h" ]; then exit 0; fi
case "$multiarch" in
  arm-linux-gnueabihf) arch=armhf ;;
  aarch64-linux-gnu) arch=arm64 ;;
  x86_64-linux-gnu) arch=amd64 ;;
  i386-linux-gnu) arch=i386 ;;
  *) echo "fetch-wx-setup.sh: unknown architecture $multiarch" >&2; exit 1 ;;
esac
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
chmod 777 "$tmp"  # apt's download user must write here
(cd "$tmp" && apt-get download -q "libwxgtk3.2-dev:$arch" >"$tmp/download.log" 2>&1) ||
  { cat "$tmp/download.log" >&2; echo "fetch-wx-setup.sh: is $arch a dpkg architecture here (dpkg --add-architecture $arch)?" >&2; exit 1; }
dpkg-deb -x "$tmp"/libwxgtk3.2-dev_*_"$arch".deb "$tmp/x"
mkdir -p "$dest/wx"
cp "$tmp/x/usr/lib/$multiarch/wx/include/gtk3-unicode-3.2/wx/setup.h" "$dest/wx/setup.h"
