#!/usr/bin/env bash
# Writes one PNG per view of the program into a folder (default: screenshots/), from a store filled
# with a small demo data set, under a virtual X server. Needs a built tree (./run.sh or ./test.sh).
# Usage: scripts/screenshots.sh [output folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$root/screenshots}")"
program="$root/build/vostrel/vostrel"
if [[ ! -x "$program" ]]; then
    echo "No program at $program: build it first (./run.sh or cmake --build build --target vostrel)." >&2
    exit 1
fi
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
# A program folder of its own: the program finds its store beside itself.
mkdir -p "$home/db" "$home/bin" "$home/working/outbox" "$home/working/inbox" "$home/export"
cp "$program" "$home/vostrel"
sqlite3 "$home/db/vostrel.db" < "$root/db/schema.sql" >/dev/null
sqlite3 "$home/db/vostrel.db" < "$root/scripts/demo/demo-data.sql"
mkdir -p "$out"
# Its own runtime folder, so a copy of the program that is already running does not stop this one.
runtime="$home/runtime"
mkdir -m 700 "$runtime"
XDG_RUNTIME_DIR="$runtime" xvfb-run -a -s "-screen 0 1280x800x24" "$home/vostrel" --screenshots "$out"
echo "Pictures written to $out:"
ls "$out"
