#pragma once

// Process-wide spoken-to-written replacements that callers teach the library at run time. The
// English, German, Spanish and French chains consult them before any tagger; a match wins.
//
// Keys are the spoken text lower-cased (full Unicode) but not trimmed; a lookup lower-cases and then
// trims the span. So a rule added with surrounding spaces can never match, yet it still counts and
// is removed only by the same untrimmed text. One reader-writer lock guards the list: the rule
// operations write, lookups and the count read.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vori::custom_rules {

// Appends the rule, or replaces the written text of the rule with the same key in place.
void add_rule(std::string_view spoken, std::string_view written);

// Removes the rule with the lower-cased key; true when the list became shorter.
bool remove_rule(std::string_view spoken);

void clear_rules();

std::size_t rule_count();

// The written text of the first rule, in insertion order, whose key equals the normalised span.
std::optional<std::string> parse(std::string_view span);

}  // namespace vori::custom_rules
