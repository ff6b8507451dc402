/*
 * Checks both directions of the name conversion, and that other letter case, empty text and a
 * trailing space are refused, which pins the comparison as exact, without trimming or case
 * folding.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneVersion.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

TEST(KokoroAneVersionTest, RawValuesMatchExactly) {
    EXPECT_EQ(KokoroAneVersion(KokoroAneVersion::legacy).rawValue(), "legacy");
    EXPECT_EQ(KokoroAneVersion(KokoroAneVersion::v3).rawValue(), "v3");
    EXPECT_EQ(KokoroAneVersion::fromRawValue("legacy"), KokoroAneVersion::legacy);
    EXPECT_EQ(KokoroAneVersion::fromRawValue("v3"), KokoroAneVersion::v3);
    for (const char* other : {"V3", "Legacy", "", "v3 "})
        EXPECT_EQ(KokoroAneVersion::fromRawValue(other), std::nullopt);
}

}  // namespace
}  // namespace aurelon
