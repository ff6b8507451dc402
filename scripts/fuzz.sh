#!/usr/bin/env bash
# Runs one fuzz target for a while: scripts/fuzz.sh NAME SECONDS [libFuzzer options...], or every
# target in turn, each for SECONDS: scripts/fuzz.sh all SECONDS [libFuzzer options...].
# Builds build/fuzz with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer), starts from
# the target's seed corpus and past crashes, and keeps new interesting inputs in build/fuzz/corpus/NAME.
# A crash is written to build/fuzz/crashes/NAME/; once fixed, copy it into fuzz/regressions/NAME/ so
# the ordinary test build replays it. With "all", a target that fails does not stop the others; the
# script names the failed ones at the end and fails too.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
if [ $# -lt 2 ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
    echo "usage: scripts/fuzz.sh NAME|all SECONDS [libFuzzer options...]" >&2
    exit 2
fi
name=$1 seconds=$2
shift 2
if [ "$name" = all ]; then
    # Every target has a seed corpus of its own name (the replay test insists on it).
    names=()
    for folder in "$root"/fuzz/corpus/*/; do names+=("$(basename "$folder")"); done
else
    names=("$name")
fi
build="$root/build/fuzz"
# Coverage for libFuzzer everywhere. The build targets any x86-64, as the ordinary builds do: the
# vector kernels are compiled for their instruction sets in regions of their own and picked at run time.
flags="-fsanitize=fuzzer-no-link"
configure "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVOXTIL_SANITIZE=ON -DVOXTIL_FUZZ=ON -DVOXTIL_BUILD_TESTS=OFF -DVOXTIL_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags"
cmake --build "$build" -j "${VOXTIL_FUZZ_JOBS:-3}" --target "${names[@]/#/fuzz_}"
export OPENBLAS_NUM_THREADS=1
failed=()
for name in "${names[@]}"; do
    corpus="$build/corpus/$name" crashes="$build/crashes/$name"
    mkdir -p "$corpus" "$crashes"
    seeds=()
    for kind in corpus regressions; do
        if [ -d "$root/fuzz/$kind/$name" ]; then seeds+=("$root/fuzz/$kind/$name"); fi
    done
    if [ ${#names[@]} -gt 1 ]; then echo "== fuzz_$name for $seconds s" >&2; fi
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
        -artifact_prefix="$crashes/" "$@" "$corpus" "${seeds[@]}" || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]} (inputs in $build/crashes/)" >&2
    exit 1
fi
