#pragma once

// The boundary of the C interface: argument checks, result copies and containment of every failure
// inside the library. Split out of the exported functions so tests can run the boundary over a
// grammar library of their own (one with a damaged grammar, say).

#include <optional>
#include <string>
#include <string_view>

#include "vori/engine/GrammarSet.h"

namespace vori::api {

inline constexpr const char* kVersion = "0.3.4";

// The argument as text, or nothing when it is NULL or not valid UTF-8.
std::optional<std::string_view> text_argument(const char* argument);

// A newly allocated NUL-terminated copy for the caller, or NULL when the text holds a NUL byte (it
// could not be read back whole) or memory runs out. Released with vori_free_string.
char* to_c_string(std::string_view text) noexcept;

// vori_tn_fst over the given grammars.
char* tn_fst(const char* text, const char* language, fst::GrammarLibrary& grammars) noexcept;

}  // namespace vori::api
