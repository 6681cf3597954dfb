#!/usr/bin/env bash
# Holds the Debian packages of a release to what a Debian user trusts:
#  - lintian on each package and -dbgsym package: no error, no warning, and
#    no override that silences nothing (the overrides, with their reasons,
#    are in each package's usr/share/lintian/overrides/);
#  - each package's changelog is in Debian's format, its latest version
#    the package's, and its copyright file is machine-readable (DEP-5);
#  - each ELF file of a package has a build ID whose debug file, with its
#    debugging sections, is in a -dbgsym package among those given (that of
#    its own architecture for the amd64 SDK's armhf checker);
#  - the SDK's pkg-config file is found where pkg-config looks by default,
#    with clean paths into the packages: pluginsdir is the core package's
#    plugin folder, and Cflags name the folder of plugin_abi.h.
#   lintian_test.sh PACKAGE.deb... PACKAGE-dbgsym.ddeb...
# Ends with "N passed, N failed" (one case a package).
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 PACKAGE.deb... PACKAGE-dbgsym.ddeb..." >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
problems=()
problem() { problems+=("$1: $2"); }

# Every package unpacked once; the build IDs of every debug file given.
declare -A debug_files=()  # build ID -> the -dbgsym package that has it
for deb in "$@"; do
  [ -f "$deb" ] || { echo "no package $deb" >&2; exit 2; }
  name="$(basename "$deb")"
  dpkg-deb -x "$deb" "$work/$name"
  while IFS= read -r file; do
    id="${file#*/.build-id/}"; id="${id%.debug}"; id="${id/\//}"
    debug_files[$id]="$work/$name/usr/lib/debug/.build-id/${file#*/.build-id/}"
  done < <(cd "$work/$name" && find . -path '*/usr/lib/debug/.build-id/*.debug' -type f)
done

for deb in "$@"; do
  name="$(basename "$deb")"
  root="$work/$name"
  before=${#problems[@]}
  package="$(dpkg-deb -f "$deb" Package)"
  version="$(dpkg-deb -f "$deb" Version)"
  arch="$(dpkg-deb -f "$deb" Architecture)"

  # lintian: errors, warnings and overrides that silence nothing fail.
  status=0
  lintian --no-cfg -I --tag-display-limit 0 --fail-on none "$deb" >"$work/$name.lintian" 2>&1 || status=$?
  [ "$status" -eq 0 ] || problem "$name" "lintian failed ($status): $(grep -v '^running with root' "$work/$name.lintian" | head -3)"
  errors="$(grep -c '^E: ' "$work/$name.lintian" || true)"
  warnings="$(grep -c '^W: ' "$work/$name.lintian" || true)"
  infos="$(grep -c '^I: ' "$work/$name.lintian" || true)"
  while IFS= read -r line; do problem "$name" "lintian: $line"; done \
    < <(grep -E '^(E|W): |^I: [^ ]+ (unused-override|mismatched-override)' "$work/$name.lintian" || true)

  if [[ "$package" != *-dbgsym ]]; then
    doc="$root/usr/share/doc/$package"
    # The changelog: Debian's format, its latest entry this version.
    if [ -f "$doc/changelog.gz" ]; then
      logged="$(zcat "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>&1)" || logged="unreadable: $logged"
      [ "$logged" = "$version" ] || problem "$name" "the changelog's latest version is $logged, the package's $version"
    else
      problem "$name" "no usr/share/doc/$package/changelog.gz"
    fi
    # The copyright file: machine-readable, every stanza of files with its licence.
    if [ -f "$doc/copyright" ]; then
      head -1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        problem "$name" "the copyright file is not in the machine-readable format (its first line: $(head -1 "$doc/copyright"))"
      awk -v RS= '/^Files:/ && !/\nCopyright: / {bad=1} /^Files:/ && !/\nLicense: / {bad=1}
                  /^Files:/ {files=1} END {exit bad || !files}' "$doc/copyright" ||
        problem "$name" "the copyright file has no Files stanza, or one without Copyright or License"
    else
      problem "$name" "no usr/share/doc/$package/copyright"
    fi

    # Each ELF file: stripped here, its debugging symbols in a -dbgsym package.
    while IFS= read -r -d '' file; do
      [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
      inside="${file#"$root"/}"
      id="$(readelf -n "$file" 2>/dev/null | sed -n 's/^ *Build ID: *//p' | head -1)"
      if [ -z "$id" ]; then problem "$name" "$inside has no build ID"; continue; fi
      debug="${debug_files[$id]:-}"
      if [ -z "$debug" ]; then
        problem "$name" "$inside (build ID $id) has no debug file in the -dbgsym packages given"
      elif ! readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info'; then
        problem "$name" "the debug file of $inside, ${debug#"$work"/}, has no .debug_info"
      fi
    done < <(find "$root" -type f -print0)
  fi

  # The SDK's pkg-config file, as pkg-config finds it without PKG_CONFIG_PATH.
  if [ -f "$root/usr/share/pkgconfig/dvrcore.pc" ]; then
    export PKG_CONFIG_LIBDIR="$root/usr/share/pkgconfig" PKG_CONFIG_PATH=
    pluginsdir="$(pkg-config --variable=pluginsdir dvrcore)"
    cflags="$(pkg-config --cflags dvrcore)"
    unset PKG_CONFIG_LIBDIR PKG_CONFIG_PATH
    core=""
    for other in "$@"; do
      [ "$(dpkg-deb -f "$other" Package)" = dvrcore ] && [ "$(dpkg-deb -f "$other" Architecture)" = "$arch" ] &&
        core="$work/$(basename "$other")"
    done
    case "$pluginsdir" in
      /*) ;;
      *) problem "$name" "pluginsdir is not an absolute path: '$pluginsdir'" ;;
    esac
    [ "$(realpath -m "$pluginsdir")" = "$pluginsdir" ] ||
      problem "$name" "pluginsdir is no clean path: '$pluginsdir' (it is $(realpath -m "$pluginsdir"))"
    if [ -n "$core" ]; then
      [ -d "$core$pluginsdir" ] || problem "$name" "pluginsdir $pluginsdir is no folder of the dvrcore package"
    else
      problem "$name" "no dvrcore package for $arch among those given, to find pluginsdir $pluginsdir in"
    fi
    header=""
    for flag in $cflags; do
      [ "$(realpath -m "${flag#-I}")" = "${flag#-I}" ] || problem "$name" "Cflags $flag is no clean path"
      [ -f "$root${flag#-I}/dvrcore/plugin_abi.h" ] && header=yes
    done
    [ -n "$header" ] || problem "$name" "Cflags '$cflags' name no folder with dvrcore/plugin_abi.h in the package"
  fi

  if [ ${#problems[@]} -eq "$before" ]; then
    passed=$((passed + 1)); result=passed
  else
    failed=$((failed + 1)); result=FAILED
  fi
  echo "$name: lintian $errors errors, $warnings warnings, $infos notes; $result"
done

for line in "${problems[@]}"; do echo "FAIL: $line"; done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
