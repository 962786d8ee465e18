#!/usr/bin/env bash
# Installing: cmake --install into a temporary prefix lays out the programs, the schema, the desktop
# file and the icons; the installed program, started offscreen, makes its store in the user's data
# folder; cpack -G DEB builds a package whose control file lists the Debian packages the program needs.
#   install_test.sh BUILDFOLDER
set -euo pipefail
build="$(cd "$1" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for path in bin/vostrel bin/vostrel-cli share/vostrel/schema.sql share/applications/vostrel.desktop \
    share/icons/hicolor/scalable/apps/vostrel.svg share/icons/hicolor/48x48/apps/vostrel.png \
    share/icons/hicolor/256x256/apps/vostrel.png; do
    [[ -e "$prefix/$path" ]] || fail "$path not installed"
done
grep -q '^Exec=vostrel$' "$prefix/share/applications/vostrel.desktop" || fail "desktop file without Exec"

# First start: the store is made from the schema in the data folder, which only the user may open;
# the CLI finds the same store.
mkdir -m 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" QT_QPA_PLATFORM=offscreen
store="$("$prefix/bin/vostrel" --check)" || fail "the installed program did not start"
[[ "$store" == "$tmp/data/vostrel/db/vostrel.db" ]] || fail "store at $store"
[[ -f "$store" && -d "$tmp/data/vostrel/working/outbox" && -d "$tmp/data/vostrel/working/inbox" ]] ||
    fail "data folder not laid out"
[[ "$(stat -c %a "$tmp/data/vostrel")" == 700 ]] || fail "data folder open to others"
[[ "$(sqlite3 "$store" "select count(*) from sqlite_master where type = 'table'")" -ge 6 ]] || fail "no tables"
"$prefix/bin/vostrel-cli" status >/dev/null || fail "the installed CLI does not find the store"
# Without XDG_DATA_HOME the folder is under the home folder.
unset XDG_DATA_HOME
[[ "$("$prefix/bin/vostrel" --check)" == "$tmp/home/.local/share/vostrel/db/vostrel.db" ]] || fail "not in ~/.local/share"

# The Debian package.
(cd "$build" && cpack -G DEB -B "$tmp/package" >/dev/null) || fail "cpack failed"
deb="$(ls "$tmp"/package/*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
for package in libqt6widgets6 libsqlite3-0 libssl3 p7zip-full fonts-wqy-microhei; do
    [[ "$depends" == *"$package"* ]] || fail "$package missing in Depends: $depends"
done
# Every library the programs load by name comes from a package that Depends names, the C and C++
# runtime (on every system) aside.
for program in "$prefix/bin/vostrel" "$prefix/bin/vostrel-cli"; do
    for lib in $(readelf -d "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
        owners="$(dpkg -S "*/$lib" 2>/dev/null | cut -d: -f1 | sort -u || true)"
        [[ -n "$owners" ]] || fail "no package holds $lib"
        found=""
        for owner in $owners; do
            case "$owner" in libc6 | libgcc-s1 | libstdc++6) found=yes ;; esac
            [[ ", $depends," == *", $owner"[,\ ]* ]] && found=yes
        done
        [[ -n "$found" ]] || fail "$lib ($owners) missing in Depends: $depends"
    done
done
contents="$(dpkg-deb -c "$deb")"
for path in ./usr/bin/vostrel ./usr/bin/vostrel-cli ./usr/share/vostrel/schema.sql \
    ./usr/share/applications/vostrel.desktop; do
    [[ "$contents" == *" $path"* ]] || fail "$path missing in the package"
done
echo "install: laid out, store in the data folder, package with its dependencies"
