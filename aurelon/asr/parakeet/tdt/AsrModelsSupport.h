#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace aurelon {

class AppLogger;

// The logger of the model sets ("AsrModels").
const AppLogger& asrModelsLogger();
// A whole-string decimal integer: an optional sign, then digits only (leading zeros allowed);
// none for anything else or a value outside 64 bits.
std::optional<std::int64_t> parseWholeInteger(std::string_view text);

}  // namespace aurelon
