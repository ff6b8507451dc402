/*
 * Drives the delegate as a desktop would: the fixture fills the hooks with lambdas that record
 * into its own fields, and the tests perform menu choices and compare those records with settings
 * and controller. Time and queued work move only when a test runs or advances the rig's loop. Keys
 * go to an in-memory store, so the desktop's real keyring stays out of it.
 */
#include "voxtil/desktop/AppDelegate.h"

#include <gtest/gtest.h>

#include "platform/security/SecretStore.h"
#include "testing/app/DictationRig.h"
#include "voxtil/cleanup/PolishKey.h"

namespace voxtil {
namespace {

using platform::appkit::Menu;
using platform::appkit::MenuItem;

// Builds an item as the menu would hand it over. The title can stay empty because the delegate
// looks only at the action and the represented value.
MenuItem choice(const char* action, std::optional<std::string> raw = std::nullopt) {
    MenuItem item = MenuItem::command("", action);
    item.represented = std::move(raw);
    return item;
}

// Searches depth first, an item before its submenu. The result points into the menu passed in and
// goes stale when the show-menu hook assigns a new one, so look the item up again after each
// choice. It is null when no title matches.
const MenuItem* find(const Menu& menu, const std::string& title) {
    for (const auto& item : menu) {
        if (item.title == title) return &item;
        if (auto* inner = find(item.submenu, title)) return inner;
    }
    return nullptr;
}

// Each test gets a started delegate, with the start-up work of the loop already run.
class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store is set for PolishKey as a whole, not for one object, so it must be in place
        // before the delegate runs and be put back in TearDown.
        PolishKey::setStore(keyring);
        desktop.showIcon = [this](const std::string& name, const std::string& description) {
            icon = name;
            iconDescription = description;
        };
        desktop.showMenu = [this](const Menu& m) { menu = m; };
        desktop.askForAPIKey = [this] { return enteredKey; };
        // The keyring the menu-bar application gives the shell.
        desktop.saveKey = [](const std::string& key) { return PolishKey::save(key); };
        desktop.deleteKey = [] { PolishKey::remove(); };
        desktop.alert = [this](const std::string& m, const std::string& t) { alerts.push_back(m + "|" + t); };
        desktop.openFile = [this](const std::filesystem::path& p) { opened.push_back(p); };
        desktop.showDashboard = [this](std::optional<std::string> page) { pages.push_back(page); };
        desktop.quit = [this] { ++quits; };
        desktop.loginItemEnabled = [this] { return login; };
        desktop.setLoginItem = [this](bool on) { login = on; };
        desktop.writeDefaultPolishConfig = [this] { ++polishDefaults; };
        desktop.controllerChanged = [this] {
            // By now the menu already shows the new state.
            changesSeen.push_back(menu.empty() ? std::string() : menu[0].title);
            // Recorded next to the menu title of the same call, so the two lists can be compared
            // entry by entry.
            statusAtChange.push_back(rig.controller->statusText());
        };
        // The controller has to exist before the delegate takes it.
        rig.make();
        // The hooks are copied here; assigning one in the fixture later does not reach the
        // delegate.
        shell = std::make_unique<AppDelegate>(rig.controller, rig.settings, rig.loop, desktop);
        shell->applicationDidFinishLaunching();
        rig.loop.runPending();
    }
    void TearDown() override {
        PolishKey::setStore(std::make_shared<platform::security::SecretServiceStore>());
    }

    // Declared before the delegate and so destroyed after it, which the delegate needs because it
    // refers to the rig's settings and loop.
    testing::app::DictationRig rig;
    std::shared_ptr<platform::security::InMemorySecretStore> keyring =
        std::make_shared<platform::security::InMemorySecretStore>();
    AppDelegate::Desktop desktop;
    std::unique_ptr<AppDelegate> shell;
    std::string icon, iconDescription;
    Menu menu;
    // Empty stands for a cancelled dialog, which is also the starting state.
    std::optional<std::string> enteredKey;
    std::vector<std::string> alerts;
    std::vector<std::filesystem::path> opened;
    std::vector<std::optional<std::string>> pages;
    std::vector<std::string> changesSeen, statusAtChange;
    int quits = 0, polishDefaults = 0;
    bool login = false;
};

TEST_F(AppDelegateTest, StartsTheControllerAndShowsItsState) {
    EXPECT_EQ(rig.taps.taps.size(), 1u) << "the controller started and made its key tap";
    EXPECT_EQ(iconDescription, "Voxtil: " + rig.controller->statusText());
    ASSERT_FALSE(menu.empty());
    EXPECT_EQ(menu[0].title, rig.controller->statusText());
}

TEST_F(AppDelegateTest, ControllerChangesReachTheDesktopAfterTheMenuFollows) {
    // Start-up may already have recorded changes, so the test looks for growth rather than a fixed
    // count.
    const std::size_t before = changesSeen.size();
    shell->perform(choice(menuaction::chooseHoldKey, "fn"));
    rig.loop.runPending();
    ASSERT_GT(changesSeen.size(), before);
    // Equal lists mean that at each call the first menu item already showed the controller's
    // current status. Calling the hook before the menu update would make them differ.
    EXPECT_EQ(changesSeen, statusAtChange);
}

TEST_F(AppDelegateTest, ChoicesWriteTheSettingAndCallTheReaction) {
    shell->perform(choice(menuaction::chooseHoldKey, "fn"));
    EXPECT_EQ(rig.settings.holdKey(), HoldKey::fn);
    EXPECT_EQ(rig.taps.latest().key, HoldKey::fn) << "a new tap for the new key";
    EXPECT_TRUE(find(menu, "Fn")->checked);

    const auto taps = rig.taps.taps.size();
    // Raw values are case-sensitive: "Fn" is the title shown in the menu, "fn" the value stored.
    shell->perform(choice(menuaction::chooseHoldKey, "Fn"));
    EXPECT_EQ(rig.settings.holdKey(), HoldKey::fn);
    EXPECT_EQ(rig.taps.taps.size(), taps) << "an unknown raw value changes nothing";

    shell->perform(choice(menuaction::chooseMicReadiness, "always"));
    EXPECT_EQ(rig.settings.micReadiness(), MicReadiness::always);

    shell->perform(choice(menuaction::choosePolishWait, "400"));
    EXPECT_EQ(rig.settings.polishWait(), PolishWait::short_);
    // 600 is a proper number but not one of the waits, while "400ms" starts with a valid one;
    // neither may replace the 400 set before.
    shell->perform(choice(menuaction::choosePolishWait, "600"));
    shell->perform(choice(menuaction::choosePolishWait, "400ms"));
    EXPECT_EQ(rig.settings.polishWait(), PolishWait::short_);

    shell->perform(choice(menuaction::choosePolishLevel, "grammar"));
    EXPECT_EQ(rig.settings.polishLevel(), PolishLevel::grammar);
    EXPECT_TRUE(rig.settings.polishEnabled());
    // Switching off must not lose the level, so grammar is still stored afterwards.
    shell->perform(choice(menuaction::choosePolishLevel, "off"));
    EXPECT_FALSE(rig.settings.polishEnabled());
    EXPECT_EQ(rig.settings.polishLevel(), PolishLevel::grammar);

    const bool tidy = rig.settings.localCleanupEnabled();
    shell->perform(choice(menuaction::toggleLocalCleanup));
    EXPECT_NE(rig.settings.localCleanupEnabled(), tidy);
}

TEST_F(AppDelegateTest, TheAPIKeyDialogSavesATrimmedKeyOrNothing) {
    // Trims to nothing, so it must count as no key at all.
    enteredKey = "   \n";
    shell->perform(choice(menuaction::setAPIKey));
    EXPECT_EQ(PolishKey::load(), std::nullopt);
    EXPECT_FALSE(rig.settings.polishEnabled());

    enteredKey = std::nullopt;  // cancelled
    shell->perform(choice(menuaction::setAPIKey));
    EXPECT_EQ(PolishKey::load(), std::nullopt);

    // A key is one line: one with a line break inside is not stored, and the polish stays off.
    for (const char* broken : {"sk-ab\r\ncd", "sk-ab\ncd", "sk-ab\rcd \r\n"}) {
        // The third value also ends in a line break; trimming removes that one, and the break
        // inside still refuses the key.
        enteredKey = broken;
        shell->perform(choice(menuaction::setAPIKey));
        EXPECT_EQ(PolishKey::load(), std::nullopt);
        EXPECT_FALSE(rig.settings.polishEnabled());
    }

    // Spaces and a line break at the ends are harmless, unlike those inside.
    enteredKey = "  sk-abc \n";
    shell->perform(choice(menuaction::setAPIKey));
    EXPECT_EQ(PolishKey::load(), "sk-abc");
    EXPECT_TRUE(rig.settings.polishEnabled());

    // A refused save leaves the old key and the settings alone.
    rig.settings.setPolishEnabled(false);
    // The polish was switched off just before, so a refused save that wrongly turned it on would
    // show.
    keyring->refuseStores = true;
    enteredKey = "sk-new";
    shell->perform(choice(menuaction::setAPIKey));
    EXPECT_EQ(PolishKey::load(), "sk-abc");
    EXPECT_FALSE(rig.settings.polishEnabled());

    // Removal still works while the store refuses new keys.
    shell->perform(choice(menuaction::removeAPIKey));
    EXPECT_EQ(PolishKey::load(), std::nullopt);
}

TEST_F(AppDelegateTest, FilesLoginDashboardAndQuit) {
    shell->perform(choice(menuaction::openTimingLog));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].filename(), "timings.log");
    EXPECT_TRUE(std::filesystem::exists(opened[0])) << "an empty log is made to open";
    shell->perform(choice(menuaction::openPolishSettings));
    EXPECT_EQ(polishDefaults, 1);
    EXPECT_EQ(opened.back().filename(), "polish.json");

    shell->perform(choice(menuaction::toggleLogin));
    EXPECT_TRUE(login);
    // Looked up in the menu shown after the choice, so this also proves that the menu was rebuilt
    // from the new login state.
    EXPECT_TRUE(find(menu, "Open at Login")->checked);
    shell->perform(choice(menuaction::toggleLogin));
    EXPECT_FALSE(login);

    shell->perform(choice(menuaction::openSettings));
    shell->applicationShouldHandleReopen();
    // Settings came from the menu choice; the empty page came from reopening, which leaves the
    // choice of page to the dashboard.
    EXPECT_EQ(pages, (std::vector<std::optional<std::string>>{"settings", std::nullopt}));
    shell->perform(choice(menuaction::quit));
    EXPECT_EQ(quits, 1);
}

TEST_F(AppDelegateTest, PasteLastWaitsAQuarterSecond) {
    EXPECT_FALSE(find(menu, "Paste Last Dictation")->enabled);
    // Goes straight to the inserter, past the delegate, so the menu has to be refreshed by hand
    // before its item turns enabled.
    rig.inserter->insert("earlier words", true, [] {});
    shell->menuNeedsUpdate();
    EXPECT_TRUE(find(menu, "Paste Last Dictation")->enabled);
    const auto before = rig.inserter->insertions.size();
    shell->perform(choice(menuaction::pasteLast));
    // 249 ms is the last moment without a paste; the one millisecond after it completes the 250.
    rig.loop.advance(std::chrono::milliseconds(249));
    EXPECT_EQ(rig.inserter->insertions.size(), before);
    rig.loop.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(rig.inserter->insertions.size(), before + 1);
    EXPECT_EQ(rig.inserter->insertions.back().text, "earlier words");
    // The pasted text is remembered again, so the item can be used repeatedly.
    EXPECT_TRUE(rig.inserter->insertions.back().remember);
}

}  // namespace
}  // namespace voxtil
