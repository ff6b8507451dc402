/*
 * Fills in StatusMenuState values by hand, builds menus from them and checks the titles, order,
 * check marks, enabled flags and actions that come out. The menu tests start from ready(), change
 * the fields a case is about, and read the result through titles() for order and find() for a
 * single item. Titles are compared letter for letter, so a changed wording in the menu has to be
 * changed here too. The icon test stands apart: it calls iconName() directly with four flags.
 */
#include "voxtil/desktop/StatusMenu.h"

#include <gtest/gtest.h>

#include "platform/foundation/UserDefaults.h"
#include "testing/TemporaryDirectory.h"

namespace voxtil {
namespace {

using platform::appkit::Menu;
using platform::appkit::MenuItem;

// Separators have no title worth comparing, so they become "---"; one comparison of strings then
// covers the items, their order and their grouping.
std::vector<std::string> titles(const Menu& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu) out.push_back(item.kind == MenuItem::Kind::separator ? "---" : item.title);
    return out;
}

// Gives the first item with this title, as a reference into `menu`, so the menu must outlive the
// result. When nothing matches, the test is marked as failed but goes on with a blank item, so the
// checks that follow do not read past the menu.
const MenuItem& find(const Menu& menu, const std::string& title) {
    for (const auto& item : menu) {
        if (item.title == title) return item;
    }
    // Static because it is returned by reference; a plain local would be gone before the caller
    // looked at it.
    static const MenuItem missing;
    ADD_FAILURE() << "no item " << title;
    return missing;
}

// Fields not set here keep their defaults: both permissions granted, Right Alt as hold key, no
// text to paste, no clean-up installed and no cloud model configured. A test names just what
// differs from that.
StatusMenuState ready() {
    StatusMenuState s;
    s.statusText = "Ready. Hold Right Alt and speak.";
    return s;
}

// A missing permission adds its own item and one separator after the group. With both missing the
// two items share that group, microphone first; with both granted the group and its separator are
// gone.
TEST(StatusMenuTest, PermissionItemsAppearOnlyWhenAPermissionIsMissing) {
    struct Case {
        bool microphone, accessibility;
        std::vector<std::string> head;
    };
    const Case cases[] = {
        {true, true, {"Ready. Hold Right Alt and speak.", "---", "Dashboard"}},
        {false,
         true,
         {"Ready. Hold Right Alt and speak.", "---", "Open Microphone Settings", "---", "Dashboard"}},
        {true,
         false,
         {"Ready. Hold Right Alt and speak.", "---", "Open Accessibility Settings", "---", "Dashboard"}},
        {false,
         false,
         {"Ready. Hold Right Alt and speak.", "---", "Open Microphone Settings",
          "Open Accessibility Settings", "---", "Dashboard"}},
    };
    for (const auto& c : cases) {
        auto s = ready();
        s.microphoneGranted = c.microphone;
        s.accessibilityGranted = c.accessibility;
        auto t = titles(StatusMenu::build(s));
        // Cuts the menu down to the part under test. Each expected head ends in "Dashboard", which
        // proves that nothing else stands between the permission items and the regular ones. A
        // menu shorter than the head would be padded with empty titles and fail the comparison.
        t.resize(c.head.size());
        EXPECT_EQ(t, c.head);
    }
}

TEST(StatusMenuTest, TheWholeMenuInOrder) {
    auto s = ready();
    // The summary is optional and takes the second line when set; the permission test leaves it
    // unset, and there the separator follows the status line directly.
    s.lastSummary = "12 words in 0.4 s";
    s.hasLastText = true;
    s.loginEnabled = true;
    const auto menu = StatusMenu::build(s);
    EXPECT_EQ(titles(menu),
              (std::vector<std::string>{"Ready. Hold Right Alt and speak.", "12 words in 0.4 s", "---",
                                        "Dashboard", "Settings", "Paste Last Dictation", "---", "Hold Key",
                                        "Speech Model", "Microphone", "Clean-up", "---", "Edit Dictionary",
                                        "Show Timing Log", "Open at Login", "---", "Quit Voxtil"}));
    // The status and summary lines are there to be read, so they are disabled.
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_FALSE(menu[1].enabled);
    EXPECT_TRUE(find(menu, "Paste Last Dictation").enabled);
    EXPECT_TRUE(find(menu, "Open at Login").checked);
    EXPECT_EQ(find(menu, "Dashboard").keyEquivalent, "d");
    EXPECT_EQ(find(menu, "Quit Voxtil").action, "quit");

    const auto& keys = find(menu, "Hold Key");
    EXPECT_EQ(titles(keys.submenu), (std::vector<std::string>{"Right Alt", "Right Super", "Fn"}));
    // The mark follows the default hold key, since this test does not set one.
    EXPECT_TRUE(keys.submenu[0].checked);
    EXPECT_FALSE(keys.submenu[1].checked);
    // The title is what the user reads; `represented` carries the raw value of the choice next to
    // the action name.
    EXPECT_EQ(keys.submenu[2].represented, "fn");
    EXPECT_EQ(keys.submenu[2].action, "chooseHoldKey");
    const auto& mic = find(menu, "Microphone");
    EXPECT_EQ(mic.submenu[1].title, "Stay ready for 30 seconds after dictating");
    // Checked because the state's default readiness is `linger`, the second choice in this
    // submenu.
    EXPECT_TRUE(mic.submenu[1].checked);
    EXPECT_EQ(find(menu, "Speech Model").submenu[2].represented, "summit");

    // The item stays in its place and is merely disabled: find() would fail the test if it had
    // been left out.
    s.hasLastText = false;
    EXPECT_FALSE(find(StatusMenu::build(s), "Paste Last Dictation").enabled);
}

// Clean-up is switched on here but has no key. The missing key wins: "Off" is marked and the
// levels are shown but cannot be chosen.
TEST(StatusMenuTest, CleanUpWithoutAKeyOffersOnlyTheKey) {
    auto s = ready();
    s.polishEnabled = true;
    s.polishConfigured = false;
    const auto polish = StatusMenu::polishMenu(s).submenu;
    EXPECT_EQ(titles(polish), (std::vector<std::string>{
                                  "Tidy on This Computer: Download in Settings", "---", "With a cloud model",
                                  "Off", "Fix grammar, keep my wording", "Make it clear and concise",
                                  "Follow my custom instructions", "Needs an API key from your provider",
                                  "---", "If Not Ready at Release", "Edit Custom Instructions", "---",
                                  "Set API Key", "Edit Provider Settings"}));
    // The local clean-up is not installed in this state, so its item leads to the settings, where
    // the download is, instead of switching anything.
    EXPECT_EQ(polish[0].action, "openSettings");
    EXPECT_TRUE(find(polish, "Off").checked);
    for (const char* level :
         {"Fix grammar, keep my wording", "Make it clear and concise", "Follow my custom instructions"}) {
        EXPECT_FALSE(find(polish, level).enabled) << level;
        // The state still holds a level, its default, yet no level may be marked while nothing can
        // run it.
        EXPECT_FALSE(find(polish, level).checked) << level;
    }
    EXPECT_FALSE(find(polish, "If Not Ready at Release").enabled);
}

// The counterpart with a key: the stored level is marked in place of "Off", the levels can be
// chosen, and the key can be replaced or removed.
TEST(StatusMenuTest, CleanUpWithAKeyShowsTheLevelAndTheKeyItems) {
    auto s = ready();
    s.polishEnabled = true;
    s.polishConfigured = true;
    s.polishLevel = PolishLevel::custom;
    s.cleanupInstalled = true;
    s.localCleanupEnabled = false;
    const auto polish = StatusMenu::polishMenu(s).submenu;
    EXPECT_EQ(polish[0].title, "Tidy on This Computer");
    // Once installed, the item loses its download hint and its mark follows `localCleanupEnabled`,
    // which is off here. The cloud level is marked independently of it.
    EXPECT_FALSE(polish[0].checked);
    EXPECT_FALSE(find(polish, "Off").checked);
    EXPECT_TRUE(find(polish, "Follow my custom instructions").checked);
    EXPECT_EQ(find(polish, "Follow my custom instructions").represented, "custom");
    EXPECT_TRUE(find(polish, "Make it clear and concise").enabled);
    // With a key this notice is present as a disabled line, to be read and not clicked.
    EXPECT_FALSE(find(polish, "Sends each dictation's text to your provider").enabled);
    const auto all = titles(polish);
    // The last four entries are enough to tell the key items apart: without a key the same place
    // holds just "Set API Key" and "Edit Provider Settings".
    const auto tail = std::vector<std::string>(all.end() - 4, all.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Replace API Key", "Remove API Key", "Test Speed",
                                              "Edit Provider Settings"}));
}

// The offered keys are those the keyboard sends plus the chosen one. With Right Super chosen and
// just Right Alt sent, both are listed and Fn is dropped; the status line then names Right Super
// as missing in place of the text from ready().
TEST(StatusMenuTest, HoldKeysTheKeyboardCannotSendAreNotOfferedAndAMissingChoiceIsSaid) {
    struct Case {
        const char* name;
        HoldKey chosen;
        std::vector<HoldKey> onKeyboard;
        std::vector<std::string> offered;
        std::string statusLine;
    };
    const std::vector<HoldKey> noFn{HoldKey::rightOption, HoldKey::rightCommand};
    const Case cases[] = {
        {"every key on the keyboard",
         HoldKey::rightOption,
         std::vector<HoldKey>(allHoldKeys.begin(), allHoldKeys.end()),
         {"Right Alt", "Right Super", "Fn"},
         "Ready. Hold Right Alt and speak."},
        {"no Fn key",
         HoldKey::rightOption,
         noFn,
         {"Right Alt", "Right Super"},
         "Ready. Hold Right Alt and speak."},
        {"Fn chosen but not sent",
         HoldKey::fn,
         noFn,
         {"Right Alt", "Right Super", "Fn"},
         "Fn is not on this keyboard. Choose another hold key."},
        {"Right Super chosen, only Right Alt sent",
         HoldKey::rightCommand,
         {HoldKey::rightOption},
         {"Right Alt", "Right Super"},
         "Right Super is not on this keyboard. Choose another hold key."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = ready();
        s.holdKey = c.chosen;
        s.holdKeysOnKeyboard = c.onKeyboard;
        const auto menu = StatusMenu::build(s);
        EXPECT_EQ(menu[0].title, c.statusLine);
        const auto& keys = find(menu, "Hold Key").submenu;
        EXPECT_EQ(titles(keys), c.offered);
        for (const auto& item : keys) {
            // Compares both ways: the chosen key must be marked and every other offered key must
            // not be, even when the chosen key is missing from the keyboard.
            EXPECT_EQ(item.checked, item.represented == rawValue(c.chosen)) << item.title;
        }
    }
}

TEST(StatusMenuTest, AnUnknownStoredWaitChecksTheLongestWait) {
    testing::TemporaryDirectory dir;
    platform::foundation::UserDefaults defaults(dir / "defaults.json");
    Settings settings(defaults);
    // Written straight into the defaults, beneath Settings, so the stored number need not match a
    // PolishWait value.
    defaults.set("polishWait", 600);
    auto s = ready();
    s.polishConfigured = true;
    s.polishWait = settings.polishWait();
    // Copied, not referenced: the menu it comes from is a temporary that is gone after this
    // statement.
    const auto wait = find(StatusMenu::polishMenu(s).submenu, "If Not Ready at Release").submenu;
    // An assertion that ends the test, because the lines below index up to the fourth entry.
    ASSERT_EQ(wait.size(), 4u);
    EXPECT_TRUE(wait[3].checked);
    EXPECT_EQ(wait[3].title, "Wait up to 1.5 seconds");
    EXPECT_EQ(wait[0].represented, "0");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(wait[static_cast<std::size_t>(i)].checked);
}

// The first three rows each take away one condition while idle, and the slash must win over "mic"
// every time. The last two differ just in the idle flag.
TEST(StatusMenuTest, IconFollowsPermissionsModelAndActivity) {
    EXPECT_EQ(StatusMenu::iconName(false, true, true, true), "mic.slash");
    EXPECT_EQ(StatusMenu::iconName(true, false, true, true), "mic.slash");
    EXPECT_EQ(StatusMenu::iconName(true, true, false, true), "mic.slash");
    EXPECT_EQ(StatusMenu::iconName(true, true, true, true), "mic");
    EXPECT_EQ(StatusMenu::iconName(true, true, true, false), "mic.fill");
}

}  // namespace
}  // namespace voxtil
