/*
 * Connects the dictation controller and the settings to the desktop through a set of optional
 * hooks. State flows one way, from controller and settings into a fresh menu and icon; choices
 * flow back through one dispatcher, which writes a setting, tells the controller where it has to
 * react, and then shows the menu again. Callbacks that may come later hold a weak token and do
 * nothing once the delegate is gone.
 */
#include "voxtil/desktop/AppDelegate.h"

#include <fstream>

#include "platform/foundation/Unicode.h"

namespace voxtil {

using platform::appkit::MenuItem;
namespace action = menuaction;

// The settings and the loop are kept by reference and must outlive this object; the controller is
// shared.
AppDelegate::AppDelegate(std::shared_ptr<DictationController> controller, Settings& settings,
                         platform::dispatch::MainLoop& loop, Desktop desktop)
    : controller_(std::move(controller)), settings_(settings), loop_(loop), desktop_(std::move(desktop)) {}

void AppDelegate::applicationDidFinishLaunching() {
    // The controller is shared and can outlive the delegate. The token expires with the delegate,
    // so a late callback returns before it touches any member.
    std::weak_ptr<bool> alive = alive_;
    controller_->setOnChange([this, alive] {
        if (!alive.lock()) return;
        refreshIcon();
        // The menu's items follow the state; the desktop may not say when the menu opens.
        menuNeedsUpdate();
        // Runs last, so that whoever listens finds the icon and menu already showing the new
        // state.
        if (desktop_.controllerChanged) desktop_.controllerChanged();
    });
    refreshIcon();
    menuNeedsUpdate();
    // Started only after the callback is set, so a change raised during start-up is not missed.
    controller_->start();
}

void AppDelegate::applicationShouldHandleReopen() {
    if (desktop_.showDashboard) desktop_.showDashboard(std::nullopt);
}

void AppDelegate::applicationWillTerminate() {
    controller_->shutdownBlocking();
}

std::string AppDelegate::currentIconName() const {
    return StatusMenu::iconName(controller_->microphoneGranted(), controller_->accessibilityGranted(),
                                controller_->modelReady(),
                                controller_->activity() == DictationController::Activity::idle);
}

void AppDelegate::refreshIcon() {
    if (desktop_.showIcon) desktop_.showIcon(currentIconName(), "Voxtil: " + controller_->statusText());
}

// Takes a snapshot of controller, settings and desktop. Where a hook is empty, the field keeps the
// default of the state struct, except for the login item, which counts as off.
platform::appkit::Menu AppDelegate::currentMenu() const {
    StatusMenuState s;
    s.statusText = controller_->statusText();
    s.lastSummary = controller_->lastSummary();
    s.microphoneGranted = controller_->microphoneGranted();
    s.accessibilityGranted = controller_->accessibilityGranted();
    s.hasLastText = controller_->inserter().lastText().has_value();
    s.holdKey = settings_.holdKey();
    if (desktop_.holdKeysOnKeyboard) s.holdKeysOnKeyboard = desktop_.holdKeysOnKeyboard();
    if (desktop_.routeNotes) s.routeNotes = desktop_.routeNotes();
    s.model = settings_.model();
    s.micReadiness = settings_.micReadiness();
    s.cleanupInstalled =
        controller_->cleanupStore().state().kind == CleanupModelStore::State::Kind::installed;
    s.localCleanupEnabled = settings_.localCleanupEnabled();
    s.polishEnabled = settings_.polishEnabled();
    s.polishConfigured = controller_->polishConfigured();
    s.polishLevel = settings_.polishLevel();
    s.polishWait = settings_.polishWait();
    s.loginEnabled = desktop_.loginItemEnabled && desktop_.loginItemEnabled();
    return StatusMenu::build(s);
}

void AppDelegate::menuNeedsUpdate() {
    if (desktop_.showMenu) desktop_.showMenu(currentMenu());
}

void AppDelegate::open(const char* supportFile) {
    if (desktop_.openFile) desktop_.openFile(Settings::supportDirectory() / supportFile);
}

// Compares the item's action with the known ones; an item without a represented value is read as
// an empty string. Values that cannot be parsed leave hold key, model, microphone readiness and
// polish wait as they are.
void AppDelegate::perform(const MenuItem& item) {
    const std::string& a = item.action;
    const std::string raw = item.represented.value_or("");
    if (a == action::chooseHoldKey) {
        if (auto key = holdKeyFromRawValue(raw)) {
            settings_.setHoldKey(*key);
            controller_->holdKeyChanged();
        }
    } else if (a == action::chooseModel) {
        // Choosing the model already in use does not load it again.
        if (auto model = modelChoiceFromRawValue(raw); model && *model != settings_.model()) {
            settings_.setModel(*model);
            controller_->loadModel();
        }
    } else if (a == action::chooseMicReadiness) {
        if (auto readiness = micReadinessFromRawValue(raw)) {
            settings_.setMicReadiness(*readiness);
            controller_->micReadinessChanged();
        }
    } else if (a == action::choosePolishLevel) {
        if (auto level = polishLevelFromRawValue(raw)) {
            settings_.setPolishLevel(*level);
            settings_.setPolishEnabled(true);
        } else {
            // A value that names no level, such as "off", switches the polish off but keeps the
            // stored level for the next time.
            settings_.setPolishEnabled(false);
        }
        controller_->polishSettingsChanged();
    } else if (a == action::choosePolishWait) {
        // A decimal integer of one of the four waits; anything else changes nothing.
        std::size_t used = 0;
        try {
            const long long value = std::stoll(raw, &used, 10);
            // The whole string must be consumed: "400ms" parses as 400 but uses 3 of 5 characters
            // and is refused. An empty or non-numeric value throws and ends in the catch below.
            if (used == raw.size()) {
                if (auto wait = polishWaitFromRawValue(value)) settings_.setPolishWait(*wait);
            }
        } catch (const std::exception&) {
        }
    } else if (a == action::toggleLocalCleanup) {
        settings_.setLocalCleanupEnabled(!settings_.localCleanupEnabled());
        controller_->localSettingsChanged();
    } else if (a == action::openDashboard) {
        if (desktop_.showDashboard) desktop_.showDashboard(std::string("activity"));
    } else if (a == action::openSettings) {
        if (desktop_.showDashboard) desktop_.showDashboard(std::string("settings"));
    } else if (a == action::pasteLast) {
        std::weak_ptr<bool> alive = alive_;
        // The text is looked up when the timer fires, not when the item is chosen, so a dictation
        // that finishes within the 250 ms is the one pasted. With no last text nothing happens.
        pasteTimer_ = loop_.schedule(std::chrono::milliseconds(250), [this, alive] {
            if (!alive.lock()) return;
            if (auto text = controller_->inserter().lastText())
                controller_->inserter().insert(*text, true, nullptr);
        });
    } else if (a == action::openDictionary) {
        open("dictionary.txt");
    } else if (a == action::openStyle) {
        open("style.txt");
    } else if (a == action::openTimingLog) {
        const auto log = Settings::supportDirectory() / "timings.log";
        std::error_code error;
        // The error code keeps a failed check from throwing. Append mode creates the file without
        // emptying one that exists after all, even if the check failed.
        if (!std::filesystem::exists(log, error)) std::ofstream(log, std::ios::app).flush();
        open("timings.log");
    } else if (a == action::openPolishSettings) {
        // Comes before the opening, so that a missing file has been written by then.
        if (desktop_.writeDefaultPolishConfig) desktop_.writeDefaultPolishConfig();
        open("polish.json");
    } else if (a == action::setAPIKey) {
        setAPIKey();
    } else if (a == action::removeAPIKey) {
        if (desktop_.deleteKey) desktop_.deleteKey();
        // Switched off together with the key, before the controller is told, so that it reacts to
        // the final state.
        settings_.setPolishEnabled(false);
        controller_->polishSettingsChanged();
    } else if (a == action::testPolishSpeed) {
        std::weak_ptr<bool> alive = alive_;
        controller_->measurePolishSpeed([this, alive](std::string report) {
            // The report comes through a callback, so the token is tested first; the desktop hooks
            // are members and must not be read after the delegate is gone.
            if (alive.lock() && desktop_.alert) desktop_.alert("Grammar polish speed", report);
        });
    } else if (a == action::toggleLogin) {
        // A failure shows as the real state the next time the menu is built.
        if (desktop_.loginItemEnabled && desktop_.setLoginItem)
            desktop_.setLoginItem(!desktop_.loginItemEnabled());
    } else if (a == action::openMicrophoneSettings || a == action::openAccessibilitySettings) {
        // Linux desktops have no privacy pane for these; the items never show there.
    } else if (a == action::quit) {
        if (desktop_.quit) desktop_.quit();
    }
    // Runs after each choice, even one that changed nothing, so the check marks follow the stored
    // state rather than the click.
    menuNeedsUpdate();
}

// Each early return leaves the settings untouched; the polish is switched on only once the key has
// been stored, and the controller hears of it last.
void AppDelegate::setAPIKey() {
    if (!desktop_.askForAPIKey) return;
    const auto entered = desktop_.askForAPIKey();
    if (!entered) return;
    // Trimming comes before the line-break test, so a pasted "  sk-abc \n" is accepted as
    // "sk-abc"; only a break inside the key refuses it.
    const auto key = platform::foundation::unicode::trimmed(*entered);
    if (key.empty()) return;
    // A key is one line: one with a line break inside could never be sent in a request's header, so
    // it is not stored (and the polish not switched on) rather than failing every request later.
    if (key.find_first_of("\r\n") != std::string::npos) return;
    // A keyring that refuses the key changes nothing, and the earlier key stays.
    if (!desktop_.saveKey || !desktop_.saveKey(key)) return;
    settings_.setPolishEnabled(true);
    controller_->polishSettingsChanged();
}

}  // namespace voxtil
