#include "vori/itn/hi/Address.h"

#include <gtest/gtest.h>

namespace vori::itn::hi {
namespace {

TEST(HindiAddressTest, JoinsNumbersAcrossSeparators) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"४२ हाइफ़न ७", "४२-७"},
        {"४२ हाइफन ७", "४२-७"},
        {"४२ - ७", "४२-७"},
        {"१२ बटा ३", "१२/३"},
        {"१२ / ३४ / ५", "१२/३४/५"},
        {"मकान ४२ - ७, गली ३", "मकान ४२-७, गली ३"},
        // Numbers side by side stay apart: दो तीन is two and three, not twenty-three.
        {"२ ३", "२ ३"},
        {"१२ ३४, गली", "१२ ३४, गली"},
        {"४२ -", "४२ -"},
        {"४२ - क", "४२ - क"},
        {"42 - 7", "42 - 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(address::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::hi
