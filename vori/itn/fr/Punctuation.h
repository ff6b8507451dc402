#pragma once

#include <optional>
#include <string>
#include <string_view>

// A French span that is exactly the name of a punctuation mark becomes the mark
// ("point d'interrogation" is written "?").
namespace vori::itn::fr::punctuation {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::fr::punctuation
