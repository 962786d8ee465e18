#!/usr/bin/env bash
# Writes one PNG per window and view of the program into a folder (default: screenshots/), from a real
# run of the demo under a virtual X server: scripts/demo.sh starts the local mail servers in a demo
# folder of its own, and the program, started with --demo --screenshots, makes a batch in the new-batch
# window, sends it, logs into the server mailbox window, downloads the batch, fetches and saves it, and
# takes each picture on the way. Needs a built tree (./run.sh or ./test.sh) and the servers' packages.
# Usage: scripts/screenshots.sh [output folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$root/screenshots}")"
programs="$root/build/vostrel"
if [[ ! -x "$programs/vostrel" ]]; then
    echo "No program at $programs: build it first (./run.sh or cmake --build build --target vostrel vostrel-cli)." >&2
    exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
# Its own runtime folder, so a copy of the program that is already running does not stop this one.
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" xvfb-run -a -s "-screen 0 1366x768x24" \
    "$root/scripts/demo.sh" "$programs" "$work/demo" -- --screenshots "$out"
echo "Pictures written to $out:"
ls "$out"
