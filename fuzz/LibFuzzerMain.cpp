// The entry point libFuzzer calls; each fuzz_<name> executable is this file built for one target
// function, linked with only the libraries that target needs.
#include "fuzz/Targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return voxtil::fuzz::VOXTIL_FUZZ_FUNCTION(data, size);
}
