#!/usr/bin/env bash
# Extracts wxWidgets' armhf wx/setup.h into DEST (default build/wx-armhf)
# without installing libwxgtk3.2-dev:armhf, which would drag in GTK and
# upgrade host packages. Prints the include directory.
set -euo pipefail
dest="${1:-build/wx-armhf}"
if [ -f "$dest/wx/setup.h" ]; then echo "$dest"; exit 0; fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
chmod 777 "$tmp"
(cd "$tmp" && apt-get download -q libwxgtk3.2-dev:armhf >/dev/null 2>&1)
dpkg-deb -x "$tmp"/libwxgtk3.2-dev_*_armhf.deb "$tmp/x"
mkdir -p "$dest/wx"
cp "$tmp"/x/usr/lib/arm-linux-gnueabihf/wx/include/gtk3-unicode-3.2/wx/setup.h "$dest/wx/setup.h"
echo "$dest"
