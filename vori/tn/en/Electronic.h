#pragma once

#include <optional>
#include <string>
#include <string_view>

// E-mail and web addresses, domain names, IPv4 addresses and slash-separated words read aloud.
// `marked_address` is true when the whole text was recognised as an address by an at-sign, a scheme
// or a "www." prefix; `last_label` only for the last label of a host name.
namespace vori::tn::en::electronic {

// A run of ASCII letters as a lower-case word, a spelled capital word, or split product words.
std::string case_word(std::string_view word, bool marked_address, bool last_label);

// One label between separators; letters through case_word, digits and a few symbols as words.
std::string render_label(std::string_view label, bool marked_address, bool last_label);

std::optional<std::string> parse(std::string_view text);
std::optional<std::string> parse_email(std::string_view text);
bool is_bare_domain(std::string_view text);
std::string render_domain_path(std::string_view text, bool marked_address);
std::string render_remainder(std::string_view text, bool marked_address);
std::optional<std::string> parse_ipv4(std::string_view text);
std::optional<std::string> parse_slash_words(std::string_view text);
std::string digit_word(char c);

}  // namespace vori::tn::en::electronic
