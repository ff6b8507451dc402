#!/usr/bin/env bash
# Sets up the machine, builds the test configuration (AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs every test. Extra arguments go to ctest (for example -R AsrManager).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bash "$root/scripts/deps.sh"
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$root/build/test"
configure "$build" -DCMAKE_BUILD_TYPE=Debug -DVOXTIL_SANITIZE=ON -DVOXTIL_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"
# Matrix products run one OpenBLAS thread per call (large ones are split over our own thread pool),
# so OpenBLAS need not start a thread per core that would only spin idle at start-up.
export OPENBLAS_NUM_THREADS=1
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
