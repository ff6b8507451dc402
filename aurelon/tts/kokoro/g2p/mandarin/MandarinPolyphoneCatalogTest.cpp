#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPolyphoneCatalog.h"

#include <string>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

TEST(MandarinPolyphoneCatalogTest, ToneDigitFormWritesTheTrailingMarkAsADigit) {
    const std::pair<std::string, std::string> cases[] = {
        {"ㄇㄚ", "ㄇㄚ1"},  {"ㄇㄚˊ", "ㄇㄚ2"}, {"ㄇㄚˇ", "ㄇㄚ3"},  {"ㄇㄚˋ", "ㄇㄚ4"},  {"ㄇㄚ˙", "ㄇㄚ5"},
        {"ㄇㄚ3", "ㄇㄚ3"}, {"", ""},           {"˙ㄇㄚ", "˙ㄇㄚ1"}, {"ㄇㄚ6", "ㄇㄚ61"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(input), expected);
    }
}

}  // namespace
}  // namespace aurelon
