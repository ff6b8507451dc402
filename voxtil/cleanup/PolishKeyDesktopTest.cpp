#include "voxtil/cleanup/PolishKey.h"

#include <gtest/gtest.h>

namespace voxtil {
namespace {

// Through the keyring the desktop session runs, as the application stores the user's key.
TEST(PolishKeyDesktopTest, TheKeyringKeepsTheKey) {
    PolishKey::remove();
    EXPECT_EQ(PolishKey::load(), std::nullopt);
    ASSERT_TRUE(PolishKey::save("sk-live-123"));
    EXPECT_EQ(PolishKey::load(), "sk-live-123");
    ASSERT_TRUE(PolishKey::save("sk-live-456"));
    EXPECT_EQ(PolishKey::load(), "sk-live-456");
    PolishKey::remove();
    EXPECT_EQ(PolishKey::load(), std::nullopt);
}

}  // namespace
}  // namespace voxtil
