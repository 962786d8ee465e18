#!/usr/bin/env bash
# Installs what is missing, builds the program folder in Release and starts the program.
# Arguments go to the program. "--demo" first: the demo against local mail servers (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")"
demo=0
if [[ "${1:-}" == --demo ]]; then demo=1; shift; fi
./scripts/install-deps.sh scripts/deps/run.txt
[[ $demo -eq 0 ]] || ./scripts/install-deps.sh scripts/deps/test-mailservers.txt
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target vostrel vostrel-cli -j"$(nproc)"
program=(build/vostrel/vostrel)
[[ $demo -eq 0 ]] || program=(scripts/demo.sh build/vostrel build/demo --)
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
    echo "No display found: starting the program inside a virtual X server (xvfb-run)." >&2
    exec xvfb-run -a -s "-screen 0 1280x800x24" "${program[@]}" "$@"
fi
exec "${program[@]}" "$@"
