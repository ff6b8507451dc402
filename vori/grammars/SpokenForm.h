#pragma once

// For the grammar tests: the written-to-spoken reading of a text through the library's C interface,
// as the speech-synthesis front ends call it. Header-only and included by tests alone.

#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "vori.h"

namespace vori::grammars {

struct SpokenCase {
    const char* kind;  // the class the case is about
    const char* written;
    const char* spoken;
};

// vori_tn_fst of the text, or nothing when it returns NULL.
inline std::optional<std::string> spoken_form(const std::string& text, const char* language) {
    char* result = vori_tn_fst(text.c_str(), language);
    if (result == nullptr) return std::nullopt;
    std::string copy(result);
    vori_free_string(result);
    return copy;
}

// Each case's written text is read as its spoken text.
inline void expect_readings(std::span<const SpokenCase> cases, const char* language) {
    for (const SpokenCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.written);
        EXPECT_EQ(spoken_form(c.written, language), c.spoken);
    }
}

}  // namespace vori::grammars
