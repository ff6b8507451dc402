/*
 * Turns a snapshot of the application's state into the status menu, and picks the name of the
 * status icon. Nothing is stored or carried out here: each command holds an action name, and
 * entries that share an action are told apart by their represented string. A change of state
 * therefore shows only in a menu built anew.
 */
#include "voxtil/desktop/StatusMenu.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace voxtil {

using platform::appkit::Menu;
using platform::appkit::MenuItem;

namespace {

struct Entry {
    std::string title;
    std::string raw;
    bool checked;
};

// Makes a choice list: all entries send the same action, and the raw string says which one was
// picked. The checkmarks are taken as given, so the caller has to see that one entry at most is
// checked.
MenuItem submenu(const char* title, const std::vector<Entry>& entries, const char* action) {
    MenuItem parent;
    parent.title = title;
    for (const auto& e : entries) {
        MenuItem item = MenuItem::command(e.title, action);
        item.represented = e.raw;
        item.checked = e.checked;
        parent.submenu.push_back(std::move(item));
    }
    return parent;
}

}  // namespace

Menu StatusMenu::build(const StatusMenuState& s) {
    Menu menu;
    const auto& onKeyboard = s.holdKeysOnKeyboard;
    // A hold key the keyboard lacks takes over the heading, ahead of the status text, since
    // holding it is not possible. An empty key list counts as lacking it too.
    const bool holdKeyMissing =
        std::find(onKeyboard.begin(), onKeyboard.end(), s.holdKey) == onKeyboard.end();
    menu.push_back(MenuItem::heading(holdKeyMissing ? holdKeyMissingText(s.holdKey) : s.statusText));
    if (s.lastSummary) menu.push_back(MenuItem::heading(*s.lastSummary));
    menu.push_back(MenuItem::separator());
    if (!s.microphoneGranted) {
        menu.push_back(MenuItem::command("Open Microphone Settings", menuaction::openMicrophoneSettings));
    }
    if (!s.accessibilityGranted) {
        menu.push_back(
            MenuItem::command("Open Accessibility Settings", menuaction::openAccessibilitySettings));
    }
    // Closes the block of access entries. With both accesses granted that block is empty, and a
    // separator here would directly follow the one above.
    if (!s.microphoneGranted || !s.accessibilityGranted) menu.push_back(MenuItem::separator());
    menu.push_back(MenuItem::command("Dashboard", menuaction::openDashboard, "d"));
    menu.push_back(MenuItem::command("Settings", menuaction::openSettings, ","));
    auto paste = MenuItem::command("Paste Last Dictation", menuaction::pasteLast);
    paste.enabled = s.hasLastText;
    menu.push_back(paste);
    menu.push_back(MenuItem::separator());

    std::vector<Entry> keys;
    for (HoldKey key : allHoldKeys) {
        // Keys the keyboard lacks are left out, except the current choice: it stays listed so that
        // the submenu still shows a checkmark.
        if (key != s.holdKey && std::find(onKeyboard.begin(), onKeyboard.end(), key) == onKeyboard.end()) {
            continue;
        }
        keys.push_back({std::string(displayName(key)), std::string(rawValue(key)), s.holdKey == key});
    }
    auto holdKeys = submenu("Hold Key", keys, menuaction::chooseHoldKey);
    // The notes are headings below the keys, and the separator is added only when there is a note
    // to set apart.
    if (!s.routeNotes.empty()) holdKeys.submenu.push_back(MenuItem::separator());
    for (const auto& note : s.routeNotes) holdKeys.submenu.push_back(MenuItem::heading(note));
    menu.push_back(std::move(holdKeys));
    // These raw strings are written out by hand, unlike the hold keys' which come from rawValue(),
    // so a renamed raw value has to be changed here as well.
    std::vector<Entry> models = {{"English, tidied (drops um, repeats, false starts)", "wren3Clean",
                                  s.model == ModelChoice::wren3Clean},
                                 {"English, word for word", "v2", s.model == ModelChoice::v2},
                                 {"25 European languages", "summit", s.model == ModelChoice::summit}};
    menu.push_back(submenu("Speech Model", models, menuaction::chooseModel));
    std::vector<Entry> readiness = {
        {"Only while the key is held", "onDemand", s.micReadiness == MicReadiness::onDemand},
        {"Stay ready for 30 seconds after dictating", "linger", s.micReadiness == MicReadiness::linger},
        {"Always ready", "always", s.micReadiness == MicReadiness::always}};
    menu.push_back(submenu("Microphone", readiness, menuaction::chooseMicReadiness));
    menu.push_back(polishMenu(s));
    menu.push_back(MenuItem::separator());

    menu.push_back(MenuItem::command("Edit Dictionary", menuaction::openDictionary));
    menu.push_back(MenuItem::command("Show Timing Log", menuaction::openTimingLog));
    auto login = MenuItem::command("Open at Login", menuaction::toggleLogin);
    login.checked = s.loginEnabled;
    menu.push_back(login);
    menu.push_back(MenuItem::separator());
    menu.push_back(MenuItem::command("Quit Voxtil", menuaction::quit, "q"));
    return menu;
}

// Builds the submenu for both kinds of clean-up: the local one, a plain toggle, and the cloud one,
// a choice of level that depends on a configured provider.
MenuItem StatusMenu::polishMenu(const StatusMenuState& s) {
    MenuItem parent;
    parent.title = "Clean-up";
    auto& items = parent.submenu;
    if (s.cleanupInstalled) {
        auto tidy = MenuItem::command("Tidy on This Computer", menuaction::toggleLocalCleanup);
        tidy.checked = s.localCleanupEnabled;
        items.push_back(tidy);
    } else {
        // Without the local clean-up installed there is nothing to toggle, so the entry opens the
        // settings instead and has no checkmark.
        items.push_back(
            MenuItem::command("Tidy on This Computer: Download in Settings", menuaction::openSettings));
    }
    items.push_back(MenuItem::separator());
    items.push_back(MenuItem::heading("With a cloud model"));
    // Polishing counts as on only with a provider configured. If it is enabled but not configured,
    // "Off" is checked and no level is, even though polishLevel still holds one.
    const bool on = s.polishEnabled && s.polishConfigured;
    auto off = MenuItem::command("Off", menuaction::choosePolishLevel);
    off.represented = "off";
    off.checked = !on;
    items.push_back(off);
    const std::tuple<const char*, PolishLevel, const char*> levels[] = {
        {"Fix grammar, keep my wording", PolishLevel::grammar, "grammar"},
        {"Make it clear and concise", PolishLevel::clean, "clean"},
        {"Follow my custom instructions", PolishLevel::custom, "custom"}};
    for (const auto& [title, level, raw] : levels) {
        auto item = MenuItem::command(title, menuaction::choosePolishLevel);
        item.represented = raw;
        item.checked = on && s.polishLevel == level;
        // The levels stay visible but greyed without a provider; "Off" can be chosen regardless.
        item.enabled = s.polishConfigured;
        items.push_back(item);
    }
    items.push_back(MenuItem::heading(s.polishConfigured ? "Sends each dictation's text to your provider"
                                                         : "Needs an API key from your provider"));
    items.push_back(MenuItem::separator());
    // The raw strings are the waits in milliseconds, so "400" belongs to 0.4 seconds and has to
    // change together with its title.
    std::vector<Entry> waits = {
        {"Paste right away, correct afterwards", "0", s.polishWait == PolishWait::none},
        {"Wait up to 0.4 seconds", "400", s.polishWait == PolishWait::short_},
        {"Wait up to 0.8 seconds", "800", s.polishWait == PolishWait::medium},
        {"Wait up to 1.5 seconds", "1500", s.polishWait == PolishWait::long_}};
    auto wait = submenu("If Not Ready at Release", waits, menuaction::choosePolishWait);
    // Disables the submenu's parent entry; the waits inside keep their own state and checkmark.
    wait.enabled = s.polishConfigured;
    items.push_back(wait);
    items.push_back(MenuItem::command("Edit Custom Instructions", menuaction::openStyle));
    items.push_back(MenuItem::separator());
    items.push_back(
        MenuItem::command(s.polishConfigured ? "Replace API Key" : "Set API Key", menuaction::setAPIKey));
    // Removing a key or timing the provider makes sense only once it is configured, so these
    // entries are left out rather than greyed.
    if (s.polishConfigured) {
        items.push_back(MenuItem::command("Remove API Key", menuaction::removeAPIKey));
        items.push_back(MenuItem::command("Test Speed", menuaction::testPolishSpeed));
    }
    items.push_back(MenuItem::command("Edit Provider Settings", menuaction::openPolishSettings));
    return parent;
}

// A missing access or model wins over activity: with the model not ready the result is "mic.slash"
// whether idle or not. The names returned are those StatusIcons::fileName() maps to files.
std::string StatusMenu::iconName(bool microphoneGranted, bool accessibilityGranted, bool modelReady,
                                 bool idle) {
    if (!(microphoneGranted && accessibilityGranted && modelReady)) return "mic.slash";
    return idle ? "mic" : "mic.fill";
}

}  // namespace voxtil
