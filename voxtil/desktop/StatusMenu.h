#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/MenuModel.h"
#include "voxtil/dictation/Settings.h"

namespace voxtil {

// Everything the status menu shows, read at the moment it is built.
struct StatusMenuState {
    std::string statusText;
    std::optional<std::string> lastSummary;
    bool microphoneGranted = true;
    bool accessibilityGranted = true;
    bool hasLastText = false;
    HoldKey holdKey = HoldKey::rightOption;
    // The hold keys some key of the keyboard sends; the others are not offered (the chosen one
    // always is, marked, with the status line saying it is missing).
    std::vector<HoldKey> holdKeysOnKeyboard{allHoldKeys.begin(), allHoldKeys.end()};
    // Which hold-key and paste routes run and what would give a better one: shown under the hold
    // keys, as notes.
    std::vector<std::string> routeNotes;
    ModelChoice model = ModelChoice::wren3Clean;
    MicReadiness micReadiness = MicReadiness::linger;
    bool cleanupInstalled = false;
    bool localCleanupEnabled = true;
    bool polishEnabled = false;
    bool polishConfigured = false;
    PolishLevel polishLevel = PolishLevel::clean;
    PolishWait polishWait = PolishWait::long_;
    bool loginEnabled = false;
};

// The action names the menu's items carry.
namespace menuaction {
inline constexpr const char* chooseHoldKey = "chooseHoldKey";
inline constexpr const char* chooseModel = "chooseModel";
inline constexpr const char* chooseMicReadiness = "chooseMicReadiness";
inline constexpr const char* choosePolishLevel = "choosePolishLevel";
inline constexpr const char* choosePolishWait = "choosePolishWait";
inline constexpr const char* toggleLocalCleanup = "toggleLocalCleanup";
inline constexpr const char* openDashboard = "openDashboard";
inline constexpr const char* openSettings = "openSettings";
inline constexpr const char* pasteLast = "pasteLast";
inline constexpr const char* openDictionary = "openDictionary";
inline constexpr const char* openStyle = "openStyle";
inline constexpr const char* openTimingLog = "openTimingLog";
inline constexpr const char* openPolishSettings = "openPolishSettings";
inline constexpr const char* setAPIKey = "setAPIKey";
inline constexpr const char* removeAPIKey = "removeAPIKey";
inline constexpr const char* testPolishSpeed = "testPolishSpeed";
inline constexpr const char* toggleLogin = "toggleLogin";
inline constexpr const char* openMicrophoneSettings = "openMicrophoneSettings";
inline constexpr const char* openAccessibilitySettings = "openAccessibilitySettings";
inline constexpr const char* quit = "quit";
}  // namespace menuaction

// The status menu, built from the current state each time it is shown.
class StatusMenu {
public:
    static platform::appkit::Menu build(const StatusMenuState& state);
    // The "Clean-up" item and its submenu.
    static platform::appkit::MenuItem polishMenu(const StatusMenuState& state);
    // The icon: "mic.slash" unless both permissions and a ready model are there; then "mic" while
    // idle and "mic.fill" while listening or writing.
    static std::string iconName(bool microphoneGranted, bool accessibilityGranted, bool modelReady,
                                bool idle);
};

}  // namespace voxtil
