#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spoken e-mail addresses, web addresses and bare domain names written out: "at", "dot", "dash",
// "slash", "colon" and spelled protocol prefixes become their characters, the words of an address
// are joined without spaces, and copied words keep their case.
namespace vori::itn::en::electronic {

std::optional<std::string> parse(std::string_view span);

// The written domain of spoken words; words that cannot belong to a domain end it and are copied
// after it.
std::string parse_domain_part_with_case(std::string_view text);

}  // namespace vori::itn::en::electronic
