/*
 * Checks the fixed replacements, alone and inside a longer text.
 */
#include "vori/itn/hi/Whitelist.h"

#include <gtest/gtest.h>

namespace vori::itn::hi {
namespace {

TEST(HindiWhitelistTest, ReplacesFixedWords) {
    struct Case {
        const char* text;
        const char* written;
    };
    // Matching takes whole words, so डॉक्टर with a comma attached is a different word and stays as
    // written. The empty text must come back empty.
    const Case cases[] = {
        {"डॉक्टर शर्मा", "डॉ. शर्मा"}, {"श्रीमती", "स्मि."}, {"श्रीमान वर्मा", "श्री. वर्मा"},
        {"मास्टर", "मा."},           {"कुमारी", "कु."},    {"डॉक्टर,", "डॉक्टर,"},
        {"आधा किलो", "१/२ किलो"},   {"पाव", "१/४"},     {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(whitelist::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::hi
