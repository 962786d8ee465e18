#!/usr/bin/env bash
# Builds and runs the benchmarks: bench/run.sh [name ...]; without a name, all of them.
# Each comparison prints "<name> ratio=<value>" (above 1.0: we are ahead of the peer), then the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh scripts/deps/run.txt scripts/deps/test-*.txt
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BENCH=ON -DVOSTREL_GUI=OFF >/dev/null
cmake --build build-bench -j"$(nproc)"
names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
    for f in bench/bench_*.cpp bench/*.sh; do
        n=$(basename "$f"); n=${n#bench_}; n=${n%.cpp}; n=${n%.sh}
        [[ "$n" == run ]] || names+=("$n")
    done
    mapfile -t names < <(printf '%s\n' "${names[@]}" | sort -u)
fi
for n in "${names[@]}"; do
    echo "== $n"
    if [[ -x bench/$n.sh ]]; then
        BENCH_BUILD="$PWD/build-bench" bench/"$n".sh
    elif [[ -x build-bench/bench/bench_$n ]]; then
        build-bench/bench/bench_"$n"
    else
        echo "no benchmark named $n" >&2
        exit 2
    fi
done
