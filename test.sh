#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest. The exit status is
# CTest's (also a failure when no test was built or chosen).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh scripts/deps/run.txt scripts/deps/test-*.txt
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
cd build
exec ctest --output-on-failure --no-tests=error -j"$(nproc)" "$@"
