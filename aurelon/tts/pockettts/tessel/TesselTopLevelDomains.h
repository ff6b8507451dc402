#pragma once

#include <string_view>
#include <unordered_set>

namespace aurelon {

// The top-level domains of the DNS root zone, which decide whether a word such as "example.com" is a
// web address. Upper case, internationalised names in their ASCII form ("XN--P1AI"). The list is the
// data file TesselTopLevelDomains.txt beside this header (made by scripts/tessel-top-level-domains.sh
// from the Public Suffix List, whose date it names), embedded in the library; the set is built on
// first use (safe from any thread) and never changed. Names such as "TEST", "EXAMPLE", "LOCAL" or
// "JS" are not in it.
namespace TesselTopLevelDomains {

// Views into the embedded list.
const std::unordered_set<std::string_view>& all();

// Whether the label, upper-cased with full Unicode case mapping, is in `all` ("com", "Com" and "COM"
// are; a label that stays beyond ASCII after upper-casing never is).
bool contains(std::u32string_view label);

}  // namespace TesselTopLevelDomains

}  // namespace aurelon
