#!/usr/bin/env bash
# Builds the release configuration and runs one benchmark program or all of them.
#   scripts/bench.sh            every bench_* program
#   scripts/bench.sh mel        bench_mel only
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$root/build/release"
configure "$build" -DCMAKE_BUILD_TYPE=Release -DVOXTIL_SANITIZE=OFF
cmake --build "$build" -j "$jobs"
# As in the tests and the app: OpenBLAS runs one thread per call; large products use our own pool.
export OPENBLAS_NUM_THREADS=1
for program in "$build"/bench/bench_${1:-*}; do
    [ -x "$program" ] || continue
    echo "== $(basename "$program")"
    "$program" "${@:2}"
done
