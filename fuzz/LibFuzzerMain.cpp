// The entry point libFuzzer calls; each fuzz_<name> executable is this file built for one target.
#include <cstdlib>

#include "fuzz/Targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const voxtil::fuzz::NamedTarget* target = voxtil::fuzz::targetNamed(VOXTIL_FUZZ_TARGET);
    if (target == nullptr) std::abort();
    return target->run(data, size);
}
