#!/usr/bin/env bash
# The whole send and receive road against 7za and curl alone, on the local Postfix and Dovecot, which
# this script starts for the run and stops afterwards. BENCH_ROUNDS sets the rounds (3).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BENCH_BUILD:-$PWD/build-bench}"
envfile="$build/mailservers.env"
cmake --build "$build" --target bench_roundtrip vostrel-cli >/dev/null
trap 'scripts/mailservers.sh stop "$envfile"' EXIT
scripts/mailservers.sh start "$envfile" >/dev/null
"$build/bench/bench_roundtrip" "$envfile"
