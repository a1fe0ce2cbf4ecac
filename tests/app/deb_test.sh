#!/usr/bin/env bash
# The Debian package built from the build folder, in a throw-away folder: its control file names
# avrdude and every library the program links, it holds exactly the program, the desktop entry,
# the session file type and the icon under /usr, and the program unpacked from it starts.
# Argument: the build folder (the flashkit program built in it).
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/flashkit_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -s "${debs[0]}" ] || fail "not one package: ${debs[*]}"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = flashkit ] || fail "package name $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(field Architecture)"
[ -n "$(field Version)" ] && [ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] \
    || fail "control file lacks version, maintainer or description"
depends=$(field Depends)
# Package names of the Depends field, without versions.
names=$(tr ',|' '\n\n' <<<"$depends" | sed -e 's/(.*)//' -e 's/[[:space:]]//g' | sort -u)
grep -qx avrdude <<<"$names" || fail "Depends lacks avrdude: $depends"

# Every library the program asks for by name is in a package it depends on.
dpkg -x "$deb" "$work/root"
program=$work/root/usr/bin/flashkit
[ -x "$program" ] || fail "no usr/bin/flashkit"
# The plot's chart library, loaded at the first plot, asks for Qt Charts the same way.
plotchart=$work/root/usr/lib/flashkit/libflashkit-plotchart.so
[ -f "$plotchart" ] || fail "no usr/lib/flashkit/libflashkit-plotchart.so"
# Each library a binary asks for by name, with the file this machine loads for it.
needed=()
for binary in "$program" "$plotchart"; do
    loaded=$(ldd "$binary")
    while read -r soname; do
        # "libx.so.1 => /path (addr)", or "/path/ld-linux….so.2 (addr)" for the loader.
        path=$(awk -v n="$soname" '$1 == n { print $3 } $1 ~ ("/" n "$") { print $1 }' <<<"$loaded")
        [ -n "$path" ] || fail "$soname not found on this machine"
        needed+=("$soname $path")
    done < <(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done
# The packages that own them, from one look into dpkg's database (a look per library took most of
# the test's time): under the file's own name, the name it leads to, or the same under /usr.
candidates=()
for entry in "${needed[@]}"; do
    path=${entry#* }
    candidates+=("$path" "$(readlink -f "$path")" "/usr$path")
done
owners=$(dpkg -S "${candidates[@]}" 2>/dev/null || true)
# The owner dpkg named for exactly this file ("package:arch: /file"), if any.
ownerOf() {
    awk -v f=": $1" 'length($0) >= length(f) && substr($0, length($0) - length(f) + 1) == f {
        print substr($0, 1, length($0) - length(f)); exit }' <<<"$owners"
}
for entry in "${needed[@]}"; do
    soname=${entry%% *}
    path=${entry#* }
    owner=$(ownerOf "$path")
    [ -n "$owner" ] || owner=$(ownerOf "$(readlink -f "$path")")
    [ -n "$owner" ] || owner=$(ownerOf "/usr$path")
    [ -n "$owner" ] || continue # a library from outside any package: nothing to check
    package=${owner%%:*}
    grep -qx "$package" <<<"$names" || fail "$soname comes from $package, not in Depends: $depends"
done

# The files, and nothing else (no tests, no benchmarks, no build leftovers).
expected="./usr/bin/flashkit
./usr/lib/flashkit/libflashkit-plotchart.so
./usr/share/applications/flashkit.desktop
./usr/share/icons/hicolor/scalable/apps/flashkit.svg
./usr/share/mime/packages/flashkit.xml"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
[ "$files" = "$expected" ] || fail "package files differ:
$files"
# Installed by dpkg as root: owned by root, never writable by others.
if dpkg-deb -c "$deb" | awk '{ print $1, $2 }' | grep -v ' root/root$' | grep -q .; then
    fail "files not owned by root"
fi
if dpkg-deb -c "$deb" | awk '$1 ~ /^.{8}w/' | grep -q .; then fail "world-writable entries"; fi
grep -qx 'Exec=flashkit %F' "$work/root/usr/share/applications/flashkit.desktop" \
    || fail "desktop entry does not start flashkit"

# The unpacked program starts and answers.
help=$(QT_QPA_PLATFORM=offscreen timeout 20 "$program" --help 2>&1) || fail "--help failed: $help"
grep -q 'flashkit --batch' <<<"$help" || fail "unexpected --help text: $help"
echo "package $(basename "$deb") checked"
