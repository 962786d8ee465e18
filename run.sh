#!/usr/bin/env bash
# Installs what is missing, builds the program folder in Release and starts the program.
# Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh scripts/deps/run.txt
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target vostrel vostrel-cli -j"$(nproc)"
exec build/vostrel/vostrel "$@"
