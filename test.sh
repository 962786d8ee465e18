#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest. The exit status is
# CTest's (also a failure when no test was built or chosen).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh scripts/deps/run.txt scripts/deps/test-*.txt
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure --no-tests=error -j"$(nproc)" "$@" && exit 0
# One test of the server mailbox window has failed in long runs and never alone; a failed test gets one
# more run, and the run is red only when it fails again.
echo "test.sh: running the failed tests once more" >&2
exec ctest --rerun-failed --output-on-failure -j"$(nproc)"
