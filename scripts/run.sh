#!/usr/bin/env bash
# Sets up the machine, builds the release configuration and starts Voxtil. Arguments are passed on
# (for example --selftest file.wav).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$root/scripts/deps.sh"
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$root/build/release"
configure "$build" -DCMAKE_BUILD_TYPE=Release -DVOXTIL_SANITIZE=OFF
cmake --build "$build" -j "$jobs" --target voxtil
# Matrix products run one OpenBLAS thread per call (large ones are split over our own thread pool),
# so OpenBLAS need not start a thread per core that would only spin idle at start-up.
export OPENBLAS_NUM_THREADS=1
exec "$build/voxtil/voxtil" "$@"
