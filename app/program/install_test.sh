#!/bin/bash
# cmake --install under a prefix of its own: the program, a desktop entry
# that names the installed program and the installed icon, and the icon.
#
#   install_test.sh <build folder> <scratch folder>
set -eu
build=$1
prefix=$2/prefix
rm -rf "$2"
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install: FAIL: $*" >&2; exit 1; }

[ -x "$prefix/bin/pontivax" ] || fail "no program in $prefix/bin"
entry=$prefix/share/applications/app.pontivax.desktop.desktop
[ -f "$entry" ] || fail "no desktop entry"
icon=$prefix/share/icons/hicolor/scalable/apps/app.pontivax.desktop.svg
grep -q '<svg' "$icon" || fail "no icon"
field() { sed -n "s/^$1=//p" "$entry"; }
[ "$(sed -n 1p "$entry")" = "[Desktop Entry]" ] || fail "the entry does not start with its group"
[ "$(field Type)" = Application ] || fail "Type=$(field Type)"
[ "$(field Name)" = PONTIVAX ] || fail "Name=$(field Name)"
[ "$(field Exec)" = "$prefix/bin/pontivax" ] || fail "Exec=$(field Exec), installed in $prefix/bin"
[ "$(field Icon)" = "$(basename "$icon" .svg)" ] || fail "Icon=$(field Icon)"
[ "$(field StartupWMClass)" = app.pontivax.desktop ] || fail "StartupWMClass=$(field StartupWMClass)"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "desktop-file-validate"
fi
echo "install: OK ($prefix)"
