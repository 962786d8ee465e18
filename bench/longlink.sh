#!/usr/bin/env bash
# Send, fetch and listing over an emulated long, throttled link (40 ms round trip, 16 Mbit/s per
# connection, 100 Mbit/s in all) against curl and imaplib, on the local Postfix and Dovecot, which this
# script starts for the run and stops afterwards. BENCH_ROUNDS sets the rounds of send and fetch (1).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BENCH_BUILD:-$PWD/build-bench}"
envfile="$build/mailservers.env"
cmake --build "$build" --target bench_longlink bench_listing vostrel-cli >/dev/null
trap 'scripts/mailservers.sh stop "$envfile"' EXIT
scripts/mailservers.sh start "$envfile" >/dev/null
"$build/bench/bench_longlink" "$envfile"
BENCH_LINK=1 "$build/bench/bench_listing" "$envfile" "$PWD/bench/imaplib_listing.py"
