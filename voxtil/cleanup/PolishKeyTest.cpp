/*
 * Runs PolishKey against an in-memory store, so no desktop keyring is needed. The store is shared
 * by the whole process, so the fixture installs a fresh one before each test and puts the Secret
 * Service back afterwards.
 */
#include "voxtil/cleanup/PolishKey.h"

#include <gtest/gtest.h>

#include "platform/security/SecretStore.h"

namespace voxtil {
namespace {

class PolishKeyTest : public ::testing::Test {
protected:
    void SetUp() override { PolishKey::setStore(store); }
    void TearDown() override {
        PolishKey::setStore(std::make_shared<platform::security::SecretServiceStore>());
    }
    // Shared with PolishKey, so a test can inspect or alter the very store in use.
    std::shared_ptr<platform::security::InMemorySecretStore> store =
        std::make_shared<platform::security::InMemorySecretStore>();
};

TEST_F(PolishKeyTest, SavesLoadsAndRemovesOneItem) {
    EXPECT_EQ(PolishKey::load(), std::nullopt);
    EXPECT_TRUE(PolishKey::save("sk-first"));
    EXPECT_TRUE(PolishKey::save(" sk-second "));
    EXPECT_EQ(PolishKey::load(), " sk-second ") << "stored exactly as given";
    // Literal names pin the item's place: changing either constant would lose sight of keys
    // already saved.
    EXPECT_EQ(store->load("dev.voxtil.app.polish", "api-key"), " sk-second ");
    PolishKey::remove();
    EXPECT_EQ(PolishKey::load(), std::nullopt);
    PolishKey::remove();
}

TEST_F(PolishKeyTest, ARefusedSaveKeepsTheEarlierKey) {
    ASSERT_TRUE(PolishKey::save("sk-working"));
    store->refuseStores = true;
    EXPECT_FALSE(PolishKey::save("sk-new"));
    EXPECT_EQ(PolishKey::load(), "sk-working");
}

TEST_F(PolishKeyTest, EmptyOrInvalidItemsReadAsNoKey) {
    // Written straight to the store, since it is load() that filters these values.
    store->store("dev.voxtil.app.polish", "api-key", "");
    EXPECT_EQ(PolishKey::load(), std::nullopt);
    store->store("dev.voxtil.app.polish", "api-key", std::string("\xff\xfe", 2));
    EXPECT_EQ(PolishKey::load(), std::nullopt);
}

}  // namespace
}  // namespace voxtil
