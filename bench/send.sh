#!/usr/bin/env bash
# The send queue against curl on the local Postfix and Dovecot, which this script starts
# for the run and stops afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BENCH_BUILD:-$PWD/build-bench}"
envfile="$build/mailservers.env"
cmake --build "$build" --target bench_send >/dev/null
trap 'scripts/mailservers.sh stop "$envfile"' EXIT
scripts/mailservers.sh start "$envfile" >/dev/null
"$build/bench/bench_send" "$envfile"
