#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace aurelon {

// A request encoded for the model: every kept UTF-8 byte b becomes the id b + 1, and 0 marks padding.
// The context keeps its first 224 bytes, each of up to 32 options its first 96 (a cut may split a
// character: the ids stay bytes). Throws Tiller7FormsError: emptyContext, then invalidOptionCount
// (below 2 or above 32), then emptyOption for the first empty option.
struct Tiller7FormsInput {
    std::vector<std::int32_t> contextIds;  // 224
    std::vector<std::int32_t> optionIds;   // 32 rows of 96, row-major
    std::vector<std::int32_t> optionMask;  // 32: 1 for each given option
    bool contextWasTruncated = false;
    std::vector<int> truncatedOptionIndices;  // ascending

    Tiller7FormsInput(const std::string& context, const std::vector<std::string>& options);
};

}  // namespace aurelon
