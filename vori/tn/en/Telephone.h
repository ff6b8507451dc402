#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vori::tn::en::telephone {

// A written telephone number digit by digit in comma-separated groups ("+1 (555) 123-4567"), or a
// mnemonic number group by group ("1-800-ABCDEFG").
std::optional<std::string> parse(std::string_view span);

// The runs of ASCII digits of the text, split at the group separators space, "(", ")", "-" and ".".
std::vector<std::string> split_phone_groups(std::string_view text);

// One group of digits as digit words joined by single spaces.
std::string spell_digit_group(std::string_view digits);

}  // namespace vori::tn::en::telephone
