#!/usr/bin/env bash
# Listing a folder of 5,000 small mails into an empty cache, against Python's imaplib fetching the same
# sizes and headers, on the local Dovecot, which this script starts for the run and stops afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BENCH_BUILD:-$PWD/build-bench}"
envfile="$build/mailservers.env"
cmake --build "$build" --target bench_listing >/dev/null
trap 'scripts/mailservers.sh stop "$envfile"' EXIT
scripts/mailservers.sh start "$envfile" >/dev/null
"$build/bench/bench_listing" "$envfile" "$PWD/bench/imaplib_listing.py"
