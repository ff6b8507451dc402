/*
 * Exercises the typed preferences over a store in a temporary folder: defaults, fallbacks for odd
 * stored values, and what the setters write. The remaining tests need no such store and cover the
 * raw-value conversions, the key tables, the style template and the support folder.
 */
#include "voxtil/dictation/Settings.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/foundation/Directories.h"
#include "platform/foundation/UserDefaults.h"
#include "testing/TemporaryDirectory.h"

namespace voxtil {
namespace {

using platform::foundation::UserDefaults;

// GoogleTest builds a new fixture for each test, so no test sees values that another one stored.
class SettingsTest : public ::testing::Test {
protected:
    // The order of the members matters. The store's path comes from the folder and the settings
    // refer to the store, so each is built after what it needs and destroyed before it.
    testing::TemporaryDirectory folder;
    UserDefaults defaults{folder / "defaults.json"};
    Settings settings{defaults};
};

// Nothing is stored beforehand, so each getter has to supply its own default.
TEST_F(SettingsTest, AFreshStoreGivesTheDefaults) {
    EXPECT_EQ(settings.holdKey(), HoldKey::rightOption);
    EXPECT_EQ(settings.model(), ModelChoice::wren3Clean);
    EXPECT_EQ(settings.micReadiness(), MicReadiness::linger);
    EXPECT_EQ(settings.polishLevel(), PolishLevel::clean);
    EXPECT_EQ(settings.polishWait(), PolishWait::long_);
    EXPECT_TRUE(settings.localCleanupEnabled());
    EXPECT_FALSE(settings.polishEnabled());
}

// Each row writes a JSON value straight into the store, past the setters, and reads it back
// through the typed getter. This reaches types and names that no setter would write.
TEST_F(SettingsTest, StoredValuesAndTheirFallbacks) {
    struct Case {
        const char* key;
        nlohmann::json stored;
        // Gives the getter's result as text, so that settings of different types fit into one
        // table.
        std::function<std::string(const Settings&)> read;
        std::string expected;
    };
    auto holdKey = [](const Settings& s) { return std::string(rawValue(s.holdKey())); };
    auto model = [](const Settings& s) { return std::string(rawValue(s.model())); };
    auto readiness = [](const Settings& s) { return std::string(rawValue(s.micReadiness())); };
    auto level = [](const Settings& s) { return std::string(rawValue(s.polishLevel())); };
    auto wait = [](const Settings& s) { return std::to_string(rawValue(s.polishWait())); };
    auto local = [](const Settings& s) { return std::string(s.localCleanupEnabled() ? "true" : "false"); };
    auto enabled = [](const Settings& s) { return std::string(s.polishEnabled() ? "true" : "false"); };
    // For "polishWait" the result shows how the number was read: "0" means it was read as 0,
    // "1500" that it was read but is not a known wait. So 9223372036854775808, one past the signed
    // range, gives "0", while 9223372036854775807 still fits and gives "1500".
    const Case cases[] = {
        {"holdKey", "rightCommand", holdKey, "rightCommand"},
        {"holdKey", "fn", holdKey, "fn"},
        {"holdKey", "RightCommand", holdKey, "rightOption"},  // other letter case is not a raw value
        {"holdKey", 3, holdKey, "rightOption"},
        {"model", "summit", model, "summit"},
        {"model", "v3", model, "wren3Clean"},
        {"micReadiness", "always", readiness, "always"},
        {"micReadiness", "sometimes", readiness, "linger"},
        {"polishLevel", "grammar", level, "grammar"},
        {"polishLevel", "", level, "clean"},
        {"polishLevel", "Custom", level, "clean"},
        {"polishWait", 400, wait, "400"},
        {"polishWait", 0, wait, "0"},
        {"polishWait", 800, wait, "800"},
        {"polishWait", 1500, wait, "1500"},
        {"polishWait", 1000, wait, "1500"},
        {"polishWait", 600, wait, "1500"},
        {"polishWait", "400", wait, "400"},  // the store's integer reading of text
        {"polishWait", "soon", wait, "0"},   // unreadable as an integer reads as 0
        {"polishWait", 400.9, wait, "400"},
        // Whole numbers past the signed 64-bit range are out of range, like fractional ones.
        {"polishWait", nlohmann::json(std::numeric_limits<std::uint64_t>::max()), wait, "0"},
        {"polishWait", nlohmann::json(std::uint64_t{9223372036854775808u}), wait, "0"},
        {"polishWait", nlohmann::json(std::uint64_t{9223372036854775807u}), wait, "1500"},
        {"polishWait", nlohmann::json(std::uint64_t{800}), wait, "800"},
        {"polishWait", 1e19, wait, "0"},
        {"polishWait", std::numeric_limits<std::int64_t>::min(), wait, "1500"},
        {"localCleanupEnabled", false, local, "false"},
        {"localCleanupEnabled", true, local, "true"},
        {"localCleanupEnabled", 0, local, "false"},
        {"localCleanupEnabled", "YES", local, "true"},
        {"localCleanupEnabled", "no", local, "false"},
        {"polishEnabled", true, enabled, "true"},
        {"polishEnabled", 1, enabled, "true"},
        {"polishEnabled", "true", enabled, "true"},
        {"polishEnabled", "0", enabled, "false"},
    };
    for (const auto& c : cases) {
        // The JSON form keeps the quotes of text, so a failing row shows whether "400" or 400 was
        // stored.
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.dump());
        defaults.set(c.key, c.stored);
        EXPECT_EQ(c.read(settings), c.expected);
        // Clears the key so that the next row starts from an empty store again.
        defaults.remove(c.key);
    }
}

TEST_F(SettingsTest, RemovingTheKeyBringsTheDefaultBack) {
    // False is the opposite of the default, so the check after the removal can only pass if the
    // stored value is really gone.
    settings.setLocalCleanupEnabled(false);
    EXPECT_FALSE(settings.localCleanupEnabled());
    defaults.remove("localCleanupEnabled");
    EXPECT_TRUE(settings.localCleanupEnabled());
}

// Every value set here differs from its default, so a setter that wrote nothing would be noticed.
// Reading the store directly checks the stored form itself, not just that a getter undoes its
// setter.
TEST_F(SettingsTest, SettersWriteRawValuesAndEveryReadGoesToTheStore) {
    settings.setHoldKey(HoldKey::fn);
    settings.setModel(ModelChoice::v2);
    settings.setMicReadiness(MicReadiness::onDemand);
    settings.setPolishLevel(PolishLevel::custom);
    settings.setPolishWait(PolishWait::medium);
    settings.setPolishEnabled(true);
    EXPECT_EQ(defaults.string("holdKey"), "fn");
    EXPECT_EQ(defaults.string("model"), "v2");
    EXPECT_EQ(defaults.string("micReadiness"), "onDemand");
    EXPECT_EQ(defaults.string("polishLevel"), "custom");
    EXPECT_EQ(defaults.integer("polishWait"), 800);
    EXPECT_EQ(defaults.boolean("polishEnabled"), true);

    // Another writer of the same store is seen at once: nothing is cached.
    Settings other(defaults);
    other.setHoldKey(HoldKey::rightCommand);
    // This object wrote "fn" earlier, so a remembered value would show up here.
    EXPECT_EQ(settings.holdKey(), HoldKey::rightCommand);
}

TEST(SettingsValuesTest, RawValuesKeyCodesAndNames) {
    // The codes are written in decimal here: 61 is 0x3D, 54 is 0x36 and 63 is 0x3F.
    EXPECT_EQ(keyCode(HoldKey::rightOption), 61);
    EXPECT_EQ(keyCode(HoldKey::rightCommand), 54);
    EXPECT_EQ(keyCode(HoldKey::fn), 63);
    EXPECT_EQ(modifierMask(HoldKey::rightOption), 0x40u);
    EXPECT_EQ(modifierMask(HoldKey::rightCommand), 0x10u);
    EXPECT_EQ(modifierMask(HoldKey::fn), 0x800000u);
    // The names printed on the keys, while the raw values keep theirs.
    EXPECT_EQ(displayName(HoldKey::rightOption), "Right Alt");
    EXPECT_EQ(displayName(HoldKey::rightCommand), "Right Super");
    EXPECT_EQ(displayName(HoldKey::fn), "Fn");
    EXPECT_EQ(rawValue(HoldKey::rightOption), "rightOption");
    EXPECT_EQ(polishWaitFromRawValue(400), PolishWait::short_);
    // The conversion reports an unknown number as nothing, whereas the polishWait() getter turns
    // it into the longest wait.
    EXPECT_EQ(polishWaitFromRawValue(401), std::nullopt);
    EXPECT_EQ(modelChoiceFromRawValue("wren3Clean"), ModelChoice::wren3Clean);
    EXPECT_EQ(micReadinessFromRawValue("onDemand"), MicReadiness::onDemand);
    EXPECT_EQ(polishLevelFromRawValue("grammar"), PolishLevel::grammar);
    EXPECT_EQ(holdKeyFromRawValue("fn"), HoldKey::fn);
    // "Fn" is the display name; the raw value is "fn", and letter case counts.
    EXPECT_EQ(holdKeyFromRawValue("Fn"), std::nullopt);
}

// The exact length pins the wording, so any edit of the template that changes its size must change
// the number here too.
TEST(SettingsValuesTest, StyleTemplateIsSixCommentLines) {
    const std::string_view text = Settings::styleTemplate;
    EXPECT_EQ(text.size(), 331u);
    EXPECT_EQ(text.substr(0, 59), "# Custom instructions for \"Follow my custom instructions\". ");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
    EXPECT_EQ(text.back(), '\n');
    // The line feeds on both sides show that this is a whole line, not part of a longer one.
    EXPECT_NE(text.find("\n#   Keep technical terms and code names exactly as I say them.\n"),
              std::string::npos);
}

TEST(SettingsValuesTest, SupportDirectoryIsCreatedOnEveryAccess) {
    testing::TemporaryDirectory folder;
    // Points the data home at the temporary folder, so that creating and removing the support
    // folder leaves the user's own one alone.
    platform::foundation::ScopedDirectoryOverride data(platform::foundation::Directories::Kind::dataHome,
                                                       folder / "data");
    const auto directory = Settings::supportDirectory();
    EXPECT_EQ(directory, folder / "data" / "Voxtil");
    EXPECT_TRUE(std::filesystem::is_directory(directory));
    // With the folder gone, the last check passes only if the second call creates it again;
    // creating it once per process would not be enough.
    std::filesystem::remove_all(directory);
    EXPECT_TRUE(std::filesystem::is_directory(Settings::supportDirectory()));
}

}  // namespace
}  // namespace voxtil
