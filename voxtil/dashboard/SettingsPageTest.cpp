/*
 * Drives the settings page as a user would: tests click chips and type into fields by id, then
 * compare the stored defaults, what the fakes recorded and the detail text drawn. A click reaches
 * the page, which writes a default and tells the controller; changes in the model or in the page's
 * own state mark the scene for a rebuild. Work queued on the main loop waits for runPending, so a
 * test runs the loop before it looks at such an outcome. A default written directly, past the
 * page, needs a model refresh before the page follows it.
 */
#include "voxtil/dashboard/SettingsPage.h"

#include <gtest/gtest.h>

#include "platform/foundation/FileIO.h"
#include "platform/ui/Scene.h"
#include "platform/ui/TextInput.h"
#include "testing/app/DictationRig.h"
#include "voxtil/dashboard/DashboardView.h"

namespace voxtil {
namespace {

using namespace platform::ui;
using testing::app::DictationRig;
using Kind = CleanupModelStore::State::Kind;

// The settings page in a scene over a real controller with fake desktop pieces.
struct PageRig {
    // The declaration order matters: the model is built from the app's settings, the view from the
    // model, and the scene draws through the view. Members are destroyed in reverse, so the scene
    // goes before what it draws from.
    DictationRig app;
    DashboardModel model{app.settings};
    std::vector<std::filesystem::path> opened;
    std::vector<std::string> savedKeys;
    bool keyStoreAccepts = true;
    int keyDeletes = 0;
    bool loginEnabled = false;
    bool loginAccepts = true;
    int providerDefaultsWritten = 0;
    // The full set by default, so a test that does not narrow it finds every hold key on offer.
    std::vector<HoldKey> keysOnKeyboard{allHoldKeys.begin(), allHoldKeys.end()};
    DashboardView view{
        model, [this] {
            DashboardServices s;
            s.openFile = [this](const std::filesystem::path& p) { opened.push_back(p); };
            // A refusal records nothing, so savedKeys holds accepted keys only. The fake does not
            // touch the controller's view of the key; a test sets `app.polish->keyStored` itself.
            s.saveKey = [this](const std::string& k) {
                if (keyStoreAccepts) savedKeys.push_back(k);
                return keyStoreAccepts;
            };
            s.deleteKey = [this] { ++keyDeletes; };
            s.loginItemEnabled = [this] { return loginEnabled; };
            // A refusal leaves loginEnabled as it was, which is why the "Off" chip must stay
            // selected after one.
            s.setLoginItem = [this](bool on) {
                if (loginAccepts) loginEnabled = on;
                return loginAccepts;
            };
            // The address has a port and a path so that the "Provider" row can be seen to show the
            // host alone.
            s.provider = [] {
                return DashboardServices::Provider{"tiny-model", "https://polish.example:8443/v1"};
            };
            s.writeDefaultProvider = [this] { ++providerDefaultsWritten; };
            s.holdKeysOnKeyboard = [this] { return keysOnKeyboard; };
            return s;
        }()};
    Scene scene{[this](Appearance a) { return view.body(a); }, {840, 700}, Appearance::dark};

    PageRig() {
        // Both sources of change are needed: the model reports what the controller and the
        // settings did, the view reports the page's own state, such as a finished speed test.
        model.observe([this] { scene.setNeedsRebuild(); });
        view.onStateChange = [this] { scene.setNeedsRebuild(); };
    }
    // Comes first in a test. The controller is started before the refresh, so the model copies a
    // ready state, and the page is selected so that its rows exist for the ids used later.
    void open() {
        app.startReady();
        model.setPage(DashboardModel::Page::settings);
        model.refresh(app.controller);
    }
    // Asks for the root first so that a pending rebuild is done. Only valid while the settings
    // page is shown, since the view gives a null pointer otherwise.
    SettingsPage& page() {
        scene.root();
        return *view.settingsPage();
    }
    // Builds the chip's id from the row title and the chip title, as in "option.Hold to talk.Fn".
    // The result is false for a disabled chip, and tests rely on that to show that a choice is
    // blocked.
    bool click(const std::string& row, const std::string& chip) {
        return scene.click("option." + row + "." + chip);
    }
    // False for a chip that is absent as well as for one that is not selected; use exists() to
    // tell them apart.
    bool active(const std::string& row, const std::string& chip) {
        View* v = findView(scene.root(), "option." + row + "." + chip);
        // A disabled chip is wrapped; the chip itself carries the trait.
        while (v && !(v->accessibilityTraits() & traitButton) && !v->children().empty())
            v = v->children().front().get();
        return v && (v->accessibilityTraits() & traitSelected);
    }
    bool exists(const std::string& id) { return findView(scene.root(), id) != nullptr; }
    std::string detail(const std::string& row) {
        auto* t = dynamic_cast<Text*>(findView(scene.root(), "detail." + row));
        return t ? t->string() : "<none>";
    }
};

TEST(SettingsPageTest, DictationChoicesWriteTheirDefaultAndCallTheController) {
    PageRig rig;
    rig.open();
    EXPECT_TRUE(rig.active("Hold to talk", "Right Alt"));
    EXPECT_TRUE(rig.active("Language and style", "English, tidied"));
    EXPECT_EQ(rig.detail("Language and style"), "Drops um, repeats and false starts as it listens.");
    EXPECT_TRUE(rig.active("Microphone", "30 seconds after"));

    // Taps are counted from here, so those made while starting do not matter. A click on "Fn" adds
    // one, and a second click on the now active chip adds another.
    const std::size_t tapsBefore = rig.app.taps.taps.size();
    ASSERT_TRUE(rig.click("Hold to talk", "Fn"));
    EXPECT_EQ(rig.app.defaults.string("holdKey"), std::optional<std::string>("fn"));
    EXPECT_EQ(rig.app.taps.taps.size(), tapsBefore + 1);
    EXPECT_EQ(rig.app.taps.latest().key, HoldKey::fn);
    EXPECT_TRUE(rig.active("Hold to talk", "Fn"));
    // The active chip runs its reaction again.
    ASSERT_TRUE(rig.click("Hold to talk", "Fn"));
    EXPECT_EQ(rig.app.taps.taps.size(), tapsBefore + 2);

    // Unlike the hold key, choosing the model already in use does nothing: no download starts and
    // no default is written. Only the change to "25 languages" does both.
    const std::size_t loadsBefore = rig.app.backend->downloads().size();
    ASSERT_TRUE(rig.click("Language and style", "English, tidied"));
    rig.app.loop.runPending();
    EXPECT_EQ(rig.app.backend->downloads().size(), loadsBefore);
    EXPECT_EQ(rig.app.defaults.string("model"), std::nullopt);
    ASSERT_TRUE(rig.click("Language and style", "25 languages"));
    rig.app.loop.runPending();
    // The default holds the model's stored name, not the title on the chip.
    EXPECT_EQ(rig.app.defaults.string("model"), std::optional<std::string>("summit"));
    EXPECT_GT(rig.app.backend->downloads().size(), loadsBefore);
    EXPECT_EQ(rig.detail("Language and style"), "25 European languages. Name boosting is off for this one.");

    ASSERT_TRUE(rig.click("Microphone", "Always ready"));
    EXPECT_EQ(rig.app.defaults.string("micReadiness"), std::optional<std::string>("always"));
    EXPECT_EQ(rig.detail("Microphone"), "Starts with no delay. The microphone stays open, so the desktop shows it in use.");
}

TEST(SettingsPageTest, AHoldKeyTheKeyboardCannotSendIsNotOfferedUnlessChosenAndThenSaidToBeMissing) {
    PageRig rig;
    // These two appear on the page as "Right Alt" and "Right Super". Fn is left out, so its chip
    // must be absent.
    rig.keysOnKeyboard = {HoldKey::rightOption, HoldKey::rightCommand};
    rig.open();
    EXPECT_TRUE(rig.exists("option.Hold to talk.Right Super"));
    EXPECT_FALSE(rig.exists("option.Hold to talk.Fn"));
    EXPECT_EQ(rig.detail("Hold to talk"), "Hold this key, speak, and let go.");

    // Chosen elsewhere (the menu, an older keyboard): shown as chosen, and said to be missing.
    rig.app.defaults.set("holdKey", "fn");
    // The default was written past the page, so nothing has told the model yet.
    rig.model.refresh(rig.app.controller);
    EXPECT_TRUE(rig.active("Hold to talk", "Fn"));
    EXPECT_EQ(rig.detail("Hold to talk"), "Fn is not on this keyboard. Choose another hold key.");
    ASSERT_TRUE(rig.click("Hold to talk", "Right Alt"));
    EXPECT_EQ(rig.app.defaults.string("holdKey"), std::optional<std::string>("rightOption"));
    EXPECT_FALSE(rig.exists("option.Hold to talk.Fn"));
    EXPECT_EQ(rig.detail("Hold to talk"), "Hold this key, speak, and let go.");
}

TEST(SettingsPageTest, WithoutTheControllerOnlyTheLoginChipsWork) {
    PageRig rig;
    rig.open();
    // Drops the controller while the page is still shown. The chips below still take the click,
    // but the defaults stay unset because a choice is written only when there is a controller to
    // react to it.
    rig.app.controller.reset();
    ASSERT_TRUE(rig.click("Hold to talk", "Right Super"));
    ASSERT_TRUE(rig.click("Microphone", "While held"));
    ASSERT_TRUE(rig.click("Language and style", "English, exact"));
    EXPECT_EQ(rig.app.defaults.string("holdKey"), std::nullopt);
    EXPECT_EQ(rig.app.defaults.string("micReadiness"), std::nullopt);
    EXPECT_EQ(rig.app.defaults.string("model"), std::nullopt);

    EXPECT_TRUE(rig.active("Open at login", "Off"));
    ASSERT_TRUE(rig.click("Open at login", "On"));
    EXPECT_TRUE(rig.loginEnabled);
    EXPECT_TRUE(rig.active("Open at login", "On"));
    EXPECT_EQ(rig.detail("Open at login"), "Start Voxtil when you log in to this computer.");
}

TEST(SettingsPageTest, ARefusedLoginChangeShowsWhyUntilOneSucceeds) {
    PageRig rig;
    rig.open();
    // The reason for the refusal takes the place of the row's usual detail text, and the next
    // accepted change brings the usual text back.
    rig.loginAccepts = false;
    ASSERT_TRUE(rig.click("Open at login", "On"));
    EXPECT_EQ(rig.detail("Open at login"),
              "The desktop did not accept the change. Check Autostart in your desktop's settings.");
    EXPECT_TRUE(rig.active("Open at login", "Off"));
    rig.loginAccepts = true;
    ASSERT_TRUE(rig.click("Open at login", "On"));
    EXPECT_EQ(rig.detail("Open at login"), "Start Voxtil when you log in to this computer.");
}

TEST(SettingsPageTest, TheKeyRowStoresATrimmedKeyAndSwitchesPolishOn) {
    PageRig rig;
    rig.open();
    EXPECT_TRUE(rig.active("With a cloud model", "Off"));
    EXPECT_EQ(
        rig.detail("With a cloud model"),
        "Optional. Fixes grammar and tightens wording, which the on-device model does not. Needs an API key, "
        "below.");
    // Without a stored key there is no wait row, and no "Cancel" either, since there is no earlier
    // key to go back to.
    EXPECT_FALSE(rig.exists("row.Wait for the clean text"));
    EXPECT_FALSE(rig.exists("option.API key.Cancel"));
    // The level chips are drawn disabled and ignore clicks.
    EXPECT_FALSE(rig.click("With a cloud model", "Fix grammar"));
    EXPECT_EQ(rig.app.defaults.boolean("polishEnabled"), std::nullopt);

    // Spaces only: "Save" stays disabled and Return does nothing.
    ASSERT_TRUE(rig.scene.click("key"));
    rig.scene.key(KeyEvent::character("   "));
    EXPECT_FALSE(rig.click("API key", "Save"));
    rig.scene.key(KeyEvent::of(KeyEvent::Key::enter));
    EXPECT_TRUE(rig.savedKeys.empty());

    rig.keyStoreAccepts = false;
    ASSERT_TRUE(rig.scene.click("key"));
    rig.scene.key(KeyEvent::character("sk-1 "));
    ASSERT_TRUE(rig.click("API key", "Save"));
    EXPECT_EQ(rig.detail("API key"), "The keyring did not accept the key. Try again.");
    // The draft is kept after a refusal so the user can try again. It is the three spaces typed
    // earlier plus "sk-1 ", which shows that trimming happens on saving and not in the field.
    EXPECT_EQ(rig.page().keyDraft, "   sk-1 ");

    rig.keyStoreAccepts = true;
    // Set by hand before the loop runs, because the controller's reload asks this fake whether a
    // key exists.
    rig.app.polish->keyStored = true;
    ASSERT_TRUE(rig.scene.click("key"));
    rig.scene.key(KeyEvent::of(KeyEvent::Key::enter));
    // One entry, although "Save" was used twice: the refused attempt recorded nothing, and Return
    // in the field saves as the button does.
    EXPECT_EQ(rig.savedKeys, (std::vector<std::string>{"sk-1"}));
    EXPECT_EQ(rig.app.defaults.boolean("polishEnabled"), std::optional<bool>(true));
    EXPECT_EQ(rig.page().keyDraft, "");
    // The controller reloads the key on the main loop; its change refreshes the model.
    rig.app.loop.runPending();
    rig.model.refresh(rig.app.controller);
    EXPECT_TRUE(rig.model.polishConfigured());
    EXPECT_TRUE(rig.model.polishActive());
    // No level has been chosen in this test, so this is the default one, as 1.5 s is for the wait
    // below.
    EXPECT_TRUE(rig.active("With a cloud model", "Make it clear"));
    EXPECT_EQ(rig.detail("API key"), "Stored in your keyring. Sent only to the provider below.");
    EXPECT_EQ(rig.detail("With a cloud model"),
              "Also removes filler, repetition and rambling. Every fact stays. Each dictation's text is sent "
              "to your "
              "provider. If it is late, the on-device text is used.");
    EXPECT_TRUE(rig.active("Wait for the clean text", "1.5 s"));
    EXPECT_EQ(rig.detail("Wait for the clean text"),
              "Holds the paste for at most that long, so the clean text goes in the first time.");
    ASSERT_TRUE(rig.click("Wait for the clean text", "Don't wait"));
    // "Don't wait" is stored as an explicit zero, which is different from an unset default: unset
    // gives the 1.5 s seen above.
    EXPECT_EQ(rig.app.defaults.integer("polishWait"), std::optional<std::int64_t>(0));
    EXPECT_EQ(rig.detail("Wait for the clean text"),
              "Pastes the local text at once, then corrects it in place when the clean text arrives.");

    // Custom shows the instructions editor between the level and the wait rows; Off hides it.
    ASSERT_TRUE(rig.click("With a cloud model", "Custom"));
    EXPECT_EQ(rig.app.defaults.string("polishLevel"), std::optional<std::string>("custom"));
    EXPECT_TRUE(rig.exists("row.Your instructions"));
    ASSERT_TRUE(rig.click("With a cloud model", "Off"));
    EXPECT_EQ(rig.app.defaults.boolean("polishEnabled"), std::optional<bool>(false));
    EXPECT_FALSE(rig.exists("row.Your instructions"));
    EXPECT_EQ(rig.detail("With a cloud model"), "Off. Nothing is sent to a provider.");

    // Key stored, polish off: the wait chips are there but disabled.
    EXPECT_FALSE(rig.click("Wait for the clean text", "0.8 s"));

    ASSERT_TRUE(rig.click("API key", "Replace"));
    EXPECT_TRUE(rig.exists("option.API key.Cancel"));
    ASSERT_TRUE(rig.click("API key", "Cancel"));
    EXPECT_FALSE(rig.exists("key"));

    // The test starts at once but its answer comes through the main loop. Until then the chip
    // reads "Testing" and is disabled, so a second test cannot be started over the first.
    ASSERT_TRUE(rig.click("API key", "Test speed"));
    EXPECT_TRUE(rig.page().testing);
    EXPECT_FALSE(rig.click("API key", "Testing"));
    rig.app.loop.runPending();
    ASSERT_TRUE(rig.page().speedReport.has_value());
    EXPECT_FALSE(rig.page().testing);
    EXPECT_TRUE(rig.exists("speedReport"));

    rig.app.polish->keyStored = false;
    ASSERT_TRUE(rig.click("API key", "Remove"));
    EXPECT_EQ(rig.keyDeletes, 1);
    // A report measured with the removed key must not stay on the page, and it goes without
    // waiting for the loop.
    EXPECT_FALSE(rig.exists("speedReport"));
}

TEST(SettingsPageTest, TheOnDeviceRowFollowsTheModelStore) {
    PageRig rig;
    rig.open();
    // Puts a state straight into the model, past the store. A refresh replaces it with the store's
    // own state, so the state is set anew before each check.
    auto show = [&](CleanupModelStore::State state) {
        rig.model.setLocalState(std::move(state));
        return rig.detail("On this computer");
    };
    // The percentage is cut, not rounded: 0.999 gives 99, and 100 appears only when the fraction
    // reaches 1.
    EXPECT_EQ(show({Kind::downloading, 0.999, ""}), "Downloading the model, 99% of 640 MB.");
    EXPECT_EQ(show({Kind::downloading, 1, ""}), "Downloading the model, 100% of 640 MB.");
    ASSERT_TRUE(rig.click("On this computer", "Cancel"));
    EXPECT_EQ(rig.app.cleanupStore->cancels, 1);
    EXPECT_EQ(show({Kind::failed, 0, "The download stopped."}), "The download stopped.");
    ASSERT_TRUE(rig.click("On this computer", "Try again"));
    EXPECT_EQ(rig.app.cleanupStore->downloads, 1);
    EXPECT_EQ(show({Kind::missing, 0, ""}),
              "A small open model, Parlanto Cleanup 1, that tidies text without sending it anywhere. "
              "Downloaded once "
              "from Hugging Face.");
    ASSERT_TRUE(rig.click("On this computer", "Download model, 640 MB"));
    // The count goes from 1 to 2 because "Try again" and "Download model" make the same call on
    // the store.
    EXPECT_EQ(rig.app.cleanupStore->downloads, 2);
    EXPECT_EQ(show({Kind::verifying, 0, ""}), "Checking the downloaded file.");
    EXPECT_FALSE(rig.click("On this computer", "Checking"));

    // The store's own state is what a refresh copies.
    rig.app.cleanupStore->current.kind = Kind::installed;
    show({Kind::installed, 0, ""});
    EXPECT_TRUE(rig.active("On this computer", "On"));
    ASSERT_TRUE(rig.click("On this computer", "Off"));
    EXPECT_EQ(rig.app.defaults.boolean("localCleanupEnabled"), std::optional<bool>(false));
    EXPECT_EQ(rig.detail("On this computer"), "Off. The text is exactly what the speech model heard.");
}

// A pasted key is one line: one with a line break inside (a line feed, a carriage return or both, as
// a wrapped copy gives) would be stored and fail every request, or be stored as another key.
TEST(SettingsPageTest, APastedKeyWithALineBreakInsideIsRefused) {
    PageRig rig;
    rig.open();
    std::string clipboard;
    rig.scene.readClipboard = [&] { return std::optional<std::string>(clipboard); };
    // A failed ASSERT inside a lambda leaves only the lambda, not the test, so the checks after a
    // call still run.
    const auto pasteAndSave = [&](const char* pasted) {
        clipboard = pasted;
        ASSERT_TRUE(rig.scene.click("key"));
        rig.scene.key({KeyEvent::Key::character, "v", true});
        ASSERT_TRUE(rig.click("API key", "Save"));
    };
    // Outer white space is trimmed before the check, so the last case becomes "sk-ab\ncd" and is
    // refused for the break that remains. The others cover both characters together, a lone
    // carriage return and a lone line feed.
    for (const char* pasted : {"sk-ab\r\ncd\r\n", "sk-ab\rcd", "sk-ab\ncd", "\nsk-ab\ncd\n"}) {
        SCOPED_TRACE(pasted);
        pasteAndSave(pasted);
        EXPECT_TRUE(rig.savedKeys.empty());
        EXPECT_EQ(rig.detail("API key"), "The key holds a line break. Paste it again as one line.");
        // Unlike a keyring refusal, this one empties the field. A draft left there would end up in
        // front of the next paste.
        EXPECT_EQ(rig.page().keyDraft, "") << "cleared for the next paste";
        EXPECT_EQ(rig.app.defaults.boolean("polishEnabled"), std::nullopt);
    }
    // A line end alone is trimmed, as typed white space is.
    pasteAndSave("  sk-abcd\r\n");
    EXPECT_EQ(rig.savedKeys, (std::vector<std::string>{"sk-abcd"}));
    EXPECT_EQ(rig.app.defaults.boolean("polishEnabled"), std::optional<bool>(true));
}

TEST(SettingsPageTest, FilesAndProvider) {
    PageRig rig;
    rig.open();
    EXPECT_EQ(rig.detail("Provider"),
              "Using tiny-model at polish.example. Any OpenAI-compatible service works.");
    ASSERT_TRUE(rig.click("Provider", "Edit provider file"));
    EXPECT_EQ(rig.providerDefaultsWritten, 1);
    const auto support = Settings::supportDirectory();
    // The files card sits below the fold.
    rig.scene.scroll({200, 400}, 1000);
    ASSERT_TRUE(rig.click("Dictionary", "Edit dictionary"));
    const auto log = support / "timings.log";
    // With no log, "Show log" creates an empty file so there is something to open. The second
    // click finds "kept" in the file and must leave it alone.
    std::filesystem::remove(log);
    ASSERT_TRUE(rig.click("Timing log", "Show log"));
    EXPECT_EQ(platform::foundation::readFileIfPresent(log), std::optional<std::string>(""));
    platform::foundation::writeFileAtomically(log, "kept\n");
    ASSERT_TRUE(rig.click("Timing log", "Show log"));
    EXPECT_EQ(platform::foundation::readFile(log), "kept\n");
    // The files in click order, with the log twice because it was shown twice.
    EXPECT_EQ(rig.opened, (std::vector<std::filesystem::path>{support / "polish.json",
                                                              support / "dictionary.txt", log, log}));
}

TEST(SettingsPageTest, CustomInstructionsAreSavedAsTypedBehindTheFixedHeader) {
    PageRig rig;
    rig.open();
    const auto file = Settings::supportDirectory() / "style.txt";
    // The controller's start wrote the header alone: the editor starts empty.
    EXPECT_EQ(SettingsPage::loadStyle(), "");
    // Pins the header's length, so an accidental edit to the template fails here.
    ASSERT_EQ(Settings::styleTemplate.size(), 331u);

    SettingsPage::saveStyle("Be brief.");
    EXPECT_EQ(platform::foundation::readFile(file), std::string(Settings::styleTemplate) + "Be brief.\n");
    EXPECT_EQ(SettingsPage::loadStyle(), "Be brief.");

    SettingsPage::saveStyle("\n\nFirst.\n\nSecond.\n# gone\n  # kept\n\n");
    // Only a line with "#" as its first character is dropped, so the indented one stays. Blank
    // lines at both ends go, while the one between the sentences is kept.
    EXPECT_EQ(SettingsPage::loadStyle(), "First.\n\nSecond.\n  # kept");

    platform::foundation::writeFileAtomically(file, "# mine\nOne\r\nTwo\n");
    // A header other than the fixed one is dropped in the same way, and the carriage return inside
    // the text survives.
    EXPECT_EQ(SettingsPage::loadStyle(), "One\r\nTwo");
    // Saved by an editor that starts the file with a byte order mark.
    platform::foundation::writeFileAtomically(file, "\xEF\xBB\xBF# mine\nOne\n");
    // The mark has to be skipped before lines are examined; otherwise the first line would not
    // begin with "#" and "# mine" would come back as an instruction.
    EXPECT_EQ(SettingsPage::loadStyle(), "One");
    std::filesystem::remove(file);
    EXPECT_EQ(SettingsPage::loadStyle(), "");

    // Typing in the editor saves on every change.
    rig.app.polish->keyStored = true;
    // The editor is drawn only with a stored key, polish on and the custom level, so all three are
    // arranged before the click on "style".
    rig.app.controller->polishSettingsChanged();
    rig.app.loop.runPending();
    rig.app.defaults.set("polishEnabled", true);
    rig.app.defaults.set("polishLevel", "custom");
    rig.model.refresh(rig.app.controller);
    ASSERT_TRUE(rig.scene.click("style"));
    rig.scene.key(KeyEvent::character("Hi"));
    EXPECT_EQ(platform::foundation::readFile(file), std::string(Settings::styleTemplate) + "Hi\n");
    EXPECT_EQ(rig.page().style, "Hi");
}

TEST(SettingsPageTest, LeavingThePageDropsItsOwnState) {
    PageRig rig;
    rig.open();
    ASSERT_TRUE(rig.scene.click("key"));
    rig.scene.key(KeyEvent::character("half"));
    EXPECT_EQ(rig.page().keyDraft, "half");
    ASSERT_TRUE(rig.scene.click("chip.Activity"));
    // The page is dropped when the scene is rebuilt without it, so the rebuild is forced before
    // looking for the null pointer.
    rig.scene.root();
    EXPECT_EQ(rig.view.settingsPage(), nullptr);
    // Changed while no page exists: the new page must ask the desktop again and not reuse the
    // "Off" seen before.
    rig.loginEnabled = true;
    ASSERT_TRUE(rig.scene.click("chip.Settings"));
    EXPECT_EQ(rig.page().keyDraft, "");
    EXPECT_TRUE(rig.active("Open at login", "On"));
}

}  // namespace
}  // namespace voxtil
