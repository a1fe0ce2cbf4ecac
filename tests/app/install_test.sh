#!/usr/bin/env bash
# `cmake --install` puts the program, its desktop entry, the session file type and the icon where
# the desktop finds them, and the desktop's own tools accept them. Argument: the build folder.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

[ -x "$prefix/bin/flashkit" ] || fail "no bin/flashkit"
desktop=$prefix/share/applications/flashkit.desktop
mime=$prefix/share/mime/packages/flashkit.xml
icon=$prefix/share/icons/hicolor/scalable/apps/flashkit.svg
for f in "$desktop" "$mime" "$icon"; do [ -s "$f" ] || fail "missing $f"; done

grep -qx 'Exec=flashkit %F' "$desktop" || fail "desktop entry does not pass files"
grep -qx 'Icon=flashkit' "$desktop" || fail "desktop entry names another icon"
grep -qx 'MimeType=application/x-flashkit-session;' "$desktop" || fail "desktop entry lacks the type"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$desktop"; fi

if command -v xmllint >/dev/null; then
    xmllint --noout "$mime" "$icon"
    [ "$(xmllint --xpath 'name(/*)' "$icon")" = svg ] || fail "the icon is not an SVG image"
fi

# The shared MIME database built from the package maps *.flashkit to the session type.
if command -v update-mime-database >/dev/null; then
    update-mime-database "$prefix/share/mime"
    grep -q 'application/x-flashkit-session:\*\.flashkit' "$prefix/share/mime/globs2" \
        || fail "*.flashkit is not mapped to the session type"
    grep -q 'application/x-flashkit-session:flashkit' "$prefix/share/mime/icons" \
        || fail "the session type has not Flashkit's icon"
fi
echo "installed and accepted"
