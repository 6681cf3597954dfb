#!/usr/bin/env bash
# cmake --install into the source tree itself is refused, before any file is
# written, with a line that names the prefix and says why; any other prefix
# is taken.
#   install_prefix_test.sh BUILD_DIR SOURCE_DIR
# The installs name a component that no rule has: the prefix check, which
# holds for every component, is the only rule that runs, so that nothing is
# written even where it would let the source tree through.
set -euo pipefail
build="$1"
src="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
passed=0
# CMake wraps the lines of an error: $tmp/said is the output on one line.
install() {
  local status=0
  cmake --install "$build" --prefix "$1" --component dvr-no-such-component >"$tmp/out" 2>&1 || status=$?
  tr -s ' \n' '  ' <"$tmp/out" >"$tmp/said"
  return "$status"
}

# The check comes before every install rule of the build.
script="$build/cmake_install.cmake"
check_at="$(grep -n 'is the source tree' "$script" | head -n 1 | cut -d: -f1)"
first_rule="$(grep -n -E '^ *(file\(INSTALL|include\()' "$script" | head -n 1 | cut -d: -f1)"
[ -n "$check_at" ] || fail "$script has no prefix check"
[ -n "$first_rule" ] && [ "$check_at" -lt "$first_rule" ] ||
  fail "the prefix check (line $check_at of $script) comes after an install rule (line $first_rule)"
passed=$((passed + 1))

# The source tree, as given, with a trailing slash, and through a link (a
# clone reached by another name).
ln -s "$src" "$tmp/dvrcore"
for prefix in "$src" "$src/" "$tmp/dvrcore"; do
  status=0
  install "$prefix" || status=$?
  [ "$status" != 0 ] || fail "the install into $prefix was taken: $(cat "$tmp/out")"
  grep -qF "dvrcore: the install prefix ${prefix%/} is the source tree" "$tmp/said" ||
    fail "the refusal of $prefix does not name it: $(cat "$tmp/out")"
  grep -q 'Install outside it, e.g. --prefix ' "$tmp/said" || fail "the refusal says no other prefix: $(cat "$tmp/out")"
  passed=$((passed + 1))
done

# Elsewhere: a folder of its own, and one inside the build tree.
for prefix in "$tmp/prefix" "$build/install-prefix-test"; do
  install "$prefix" || fail "the install into $prefix was refused: $(cat "$tmp/out")"
  passed=$((passed + 1))
done
rm -rf "$build/install-prefix-test"

echo "$passed passed, 0 failed"
