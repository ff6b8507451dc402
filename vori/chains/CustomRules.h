#pragma once

// Process-wide spoken-to-written replacements that callers teach the library at run time. The
// English, German, Spanish and French chains consult them before any tagger; a match wins.
//
// Keys are the spoken text lower-cased (full Unicode) and trimmed, as a lookup treats the span, so
// " Open AI " is the rule for "open ai" and is removed by either form. A rule with an empty key
// (it would fire on blank input) or an empty or blank written text (it would delete words from the
// middle of a sentence) is refused. One reader-writer lock guards the list: the rule operations
// write, lookups and the count read.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vori::custom_rules {

// Appends the rule, or replaces the written text of the rule with the same key in place; false (and
// nothing changes) when the key or the written text is empty after trimming.
bool add_rule(std::string_view spoken, std::string_view written);

// Removes the rule with the lower-cased, trimmed key; true when the list became shorter.
bool remove_rule(std::string_view spoken);

void clear_rules();

std::size_t rule_count();

// The written text of the first rule, in insertion order, whose key equals the normalised span.
std::optional<std::string> parse(std::string_view span);

}  // namespace vori::custom_rules
