#include <gtest/gtest.h>

#include "platform/security/SecretStore.h"
#include "testing/TemporaryDirectory.h"

namespace platform::security {
namespace {

// The desktop session runs an unlocked keyring; these go through it as the application does.
TEST(SecretServiceStoreDesktopTest, StoresReplacesAndRemovesThroughTheRunningKeyring) {
    SecretServiceStore store;
    store.remove("dev.voxtil.test", "api-key");
    EXPECT_EQ(store.load("dev.voxtil.test", "api-key"), std::nullopt);

    ASSERT_TRUE(store.store("dev.voxtil.test", "api-key", "sk-first"));
    EXPECT_EQ(store.load("dev.voxtil.test", "api-key"), "sk-first");
    ASSERT_TRUE(store.store("dev.voxtil.test", "api-key", "sk-second ünïcode"));
    EXPECT_EQ(store.load("dev.voxtil.test", "api-key"), "sk-second ünïcode");
    EXPECT_EQ(store.load("dev.voxtil.test", "other"), std::nullopt) << "the account is part of the name";
    // A secret holding a NUL would be kept cut short at it: it is refused, and the earlier one stays.
    EXPECT_FALSE(store.store("dev.voxtil.test", "api-key", std::string("sk-cut\0rest", 12)));
    EXPECT_EQ(store.load("dev.voxtil.test", "api-key"), "sk-second ünïcode");

    store.remove("dev.voxtil.test", "api-key");
    EXPECT_EQ(store.load("dev.voxtil.test", "api-key"), std::nullopt);
    store.remove("dev.voxtil.test", "api-key");
}

TEST(SecretServiceStoreDesktopTest, WithoutASecretServiceNothingIsStoredAnywhere) {
    // A session bus with no keyring on it: the store refuses, and no file appears in the home folder.
    testing::TemporaryDirectory home;
    testing::ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS",
                                     ("unix:path=" + (home / "no-bus").string()).c_str());
    testing::ScopedEnvironment homeDir("HOME", home.path().c_str());
    testing::ScopedEnvironment data("XDG_DATA_HOME", (home / "data").c_str());
    SecretServiceStore store;
    EXPECT_FALSE(store.store("dev.voxtil.test", "api-key", "sk-nowhere"));
    EXPECT_EQ(store.load("dev.voxtil.test", "api-key"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace
}  // namespace platform::security
