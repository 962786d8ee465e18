#!/usr/bin/env bash
# Runs the fault scenarios of tests/faults at a chosen size and prints one figure line per scenario,
# such as "kill9-send 20/20 ok". The full output (seeds, points, failures) goes to build/faultfigures.log;
# a failing point is replayed with the seed printed there.
#
#   scripts/faultfigures.sh [POINTS] [SEED] [FILTER]
#
# POINTS: fault points per scenario (default 20); SEED: the seed of every random choice (default a
# fresh one per scenario); FILTER: a GoogleTest filter such as '*Kill9*' (default all). The local mail
# servers are started for the run and stopped afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
points="${1:-20}"
seed="${2:-}"
filter="${3:-*}"
if [[ ! -f build/build.ninja ]]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build --target fault_tests -j"$(nproc)" >/dev/null
envfile="$root/build/mailservers.env"
scripts/mailservers.sh start "$envfile" >/dev/null
trap 'scripts/mailservers.sh stop "$envfile" >/dev/null 2>&1 || true' EXIT
log="$root/build/faultfigures.log"
status=0
VOSTREL_FAULT_POINTS="$points" VOSTREL_FAULT_SEED="$seed" \
    build/tests/fault_tests --gtest_filter="$filter" >"$log" 2>&1 || status=$?
grep '^FIGURE ' "$log" | cut -c8- || true
if [[ $status -ne 0 ]]; then
    echo "some points failed; see $log" >&2
fi
exit "$status"
