#!/usr/bin/env bash
# Extracts wxWidgets' wx/setup.h for an architecture into DEST/wx/ from
# Debian's libwxgtk3.2-dev of that architecture, without installing it (it
# would drag in GTK, Mesa and LLVM, and upgrade host packages): the base
# library and headers (libwxbase3.2-1, wx3.2-headers) have no setup.h of
# their own. Every build calls it, native or cross, when it finds no
# setup.h installed. The package's version is the installed wx base
# library's, when dpkg knows it for that architecture.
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
package="libwxgtk3.2-dev:$arch"
version="$(dpkg-query -W -f='${Version}' "libwxbase3.2-1:$arch" 2>/dev/null || true)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
chmod 777 "$tmp"  # apt's download user must write here
download() { (cd "$tmp" && apt-get download -q "$1" >>"$tmp/download.log" 2>&1); }
# The base library's own version; any other when the archive no longer has it.
if ! { [ -n "$version" ] && download "$package=$version"; } && ! download "$package"; then
  cat "$tmp/download.log" >&2
  echo "fetch-wx-setup.sh: could not download $package: are the package lists there (apt-get update)," \
       "and is $arch a dpkg architecture here (dpkg --add-architecture $arch)?" >&2
  exit 1
fi
dpkg-deb -x "$tmp"/libwxgtk3.2-dev_*_"$arch".deb "$tmp/x"
mkdir -p "$dest/wx"
cp "$tmp/x/usr/lib/$multiarch/wx/include/gtk3-unicode-3.2/wx/setup.h" "$dest/wx/setup.h.part"
mv "$dest/wx/setup.h.part" "$dest/wx/setup.h"
