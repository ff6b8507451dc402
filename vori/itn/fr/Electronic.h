#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spoken French e-mail addresses ("contact arobase exemple point fr").
namespace vori::itn::fr::electronic {

std::optional<std::string> parse(std::string_view span);
// The characters of one side of an address (empty when the text has no words).
std::string convert_email_part(std::string_view text);

}  // namespace vori::itn::fr::electronic
