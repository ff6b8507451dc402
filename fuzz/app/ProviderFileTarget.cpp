#include "fuzz/Targets.h"
#include "voxtil/cleanup/PolishConfig.h"

namespace voxtil::fuzz {

// The user's cloud polish provider file ("polish.json"): read it and build what every request
// takes from it ("extra" is copied into each request body and sent as text).
int providerFile(const std::uint8_t* data, std::size_t size) {
    const auto file = scratch() / "provider" / PolishConfig::fileName;
    writeFile(file, data, size);
    const PolishConfig config = PolishConfig::load(file);
    nlohmann::json body = {{"model", config.model}};
    for (const auto& [key, value] : config.extra.items()) body[key] = value;
    (void)body.dump();
    return 0;
}

}  // namespace voxtil::fuzz
