/*
 * Builds the settings page as a tree of views and turns clicks on its chips into stored settings.
 * body() makes the cards anew from the model, the services and the page's own drafts and messages,
 * so a change is seen once the page is built again. A choice that concerns dictation follows one
 * path: with a live controller it is stored, the controller is told where it has to react, and the
 * model is refreshed. The callbacks in the views capture the page itself, so the page must outlive
 * them. A speed report arrives outside a click and is announced through stateChanged_.
 */
#include "voxtil/dashboard/SettingsPage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Button.h"
#include "platform/ui/Flow.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Stack.h"
#include "platform/ui/Text.h"
#include "platform/ui/TextInput.h"
#include "voxtil/dashboard/Chip.h"
#include "voxtil/dictation/Settings.h"
#include "voxtil/dictation/TextScan.h"

namespace voxtil {

using namespace platform::ui;
using Kind = CleanupModelStore::State::Kind;

namespace {

std::string modelTitle(ModelChoice m) {
    // The switch has no default, so a compiler can warn when a new choice lacks a title. The empty
    // string after it is reached only by a value outside the enum. The functions below follow the
    // same pattern.
    switch (m) {
        case ModelChoice::wren3Clean:
            return "English, tidied";
        case ModelChoice::v2:
            return "English, exact";
        case ModelChoice::summit:
            return "25 languages";
    }
    return {};
}

std::string modelDetail(ModelChoice m) {
    switch (m) {
        case ModelChoice::wren3Clean:
            return "Drops um, repeats and false starts as it listens.";
        case ModelChoice::v2:
            return "Writes exactly what you said, fillers included.";
        case ModelChoice::summit:
            return "25 European languages. Name boosting is off for this one.";
    }
    return {};
}

// Titles are also part of the chips' ids: "Always ready" makes "option.Microphone.Always ready",
// which a window test looks up. Rewording a title renames its id.
std::string readinessTitle(MicReadiness r) {
    switch (r) {
        case MicReadiness::onDemand:
            return "While held";
        case MicReadiness::linger:
            return "30 seconds after";
        case MicReadiness::always:
            return "Always ready";
    }
    return {};
}

std::string readinessDetail(MicReadiness r) {
    switch (r) {
        case MicReadiness::onDemand:
            return "Opens when you press the key. The first word can take a moment to catch.";
        case MicReadiness::linger:
            return "Stays open for 30 seconds after each dictation, so the next one starts at once.";
        case MicReadiness::always:
            return "Starts with no delay. The microphone stays open, so the desktop shows it in use.";
    }
    return {};
}

// cleanupCard() also builds ids from these titles, so two levels must not share one.
std::string levelTitle(PolishLevel l) {
    switch (l) {
        case PolishLevel::grammar:
            return "Fix grammar";
        case PolishLevel::clean:
            return "Make it clear";
        case PolishLevel::custom:
            return "Custom";
    }
    return {};
}

std::string levelText(PolishLevel l) {
    switch (l) {
        case PolishLevel::grammar:
            return "Fixes grammar and punctuation and applies spoken corrections. Your wording stays.";
        case PolishLevel::clean:
            return "Also removes filler, repetition and rambling. Every fact stays.";
        case PolishLevel::custom:
            return "Writes it the way your instructions say.";
    }
    return {};
}

std::string waitTitle(PolishWait w) {
    switch (w) {
        case PolishWait::none:
            return "Don't wait";
        case PolishWait::short_:
            return "0.4 s";
        case PolishWait::medium:
            return "0.8 s";
        case PolishWait::long_:
            return "1.5 s";
    }
    return {};
}

std::string trimmed(const std::string& text) {
    return platform::foundation::unicode::trimmed(text);
}

// The host part of an address such as "https://host:443/v1"; nothing when it has none.
std::optional<std::string> hostOf(const std::string& address) {
    // Without "://", or with nothing before it, the text is not taken for an address.
    const auto scheme = address.find("://");
    if (scheme == std::string::npos || scheme == 0) return std::nullopt;
    for (std::size_t i = 0; i < scheme; ++i) {
        // isalnum() is undefined for negative values, which a plain char can hold for bytes beyond
        // ASCII, hence the cast.
        const char c = address[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
    }
    std::string rest = address.substr(scheme + 3);
    // The path, query and fragment go first, so that an "@" or ":" in them cannot be taken for a
    // user name or a port. "user@host:443/v1" becomes "user@host:443" here, then "host:443", then
    // "host".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" counts, so a user name that itself holds one is dropped whole.
    if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    // An IPv6 address stands in brackets because it contains colons. "[::1]:8080" has its closing
    // bracket at index 4, so three characters from index 1 are kept: "::1". Cutting at the first
    // colon would leave just "[".
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        rest = rest.substr(1, close - 1);
    } else {
        // Without a port, find() returns npos and substr() keeps the whole text.
        rest = rest.substr(0, rest.find(':'));
    }
    if (rest.empty()) return std::nullopt;
    return rest;
}

}  // namespace

// The page calls its services without testing them first, so it keeps the set that withFallbacks()
// returns. A caller may pass an empty set, as the snapshot tests do.
SettingsPage::SettingsPage(DashboardModel& model, DashboardServices services,
                           std::function<void()> stateChanged)
    : model_(model), services_(services.withFallbacks()), stateChanged_(std::move(stateChanged)) {
    // Kept in a member, so that building the page does not ask the desktop each time. setLogin()
    // brings it up to date.
    loginOn = services_.loginItemEnabled();
    // When the page appears it shows the instructions as stored.
    style = loadStyle();
}

SettingsPage::~SettingsPage() = default;

// Runs the action at once, or not at all when the controller is gone; a setting written inside the
// action is then not stored either. The shared pointer keeps the controller alive until the action
// returns. Because nothing is deferred, the actions may capture their surroundings by reference.
void SettingsPage::withController(
    const std::function<void(const std::shared_ptr<DictationController>&)>& action) {
    if (auto controller = model_.controller()) action(controller);
}

// Call this after the setting or the key has been changed. The controller reacts first and the
// model copies its state afterwards; the other way round, the page would show the state from
// before the change.
void SettingsPage::polishReaction(const std::shared_ptr<DictationController>& controller) {
    controller->polishSettingsChanged();
    model_.refresh(controller);
}

// -- Layout helpers --------------------------------------------------------------------------------

ViewPtr SettingsPage::card(const std::string& title, std::vector<ViewPtr> rows) {
    std::vector<ViewPtr> items{Text::make(title, Font::rounded(19, FontWeight::bold))};
    for (auto& r : rows) {
        // A null row is left out, so a caller can pass one for a row that does not apply.
        if (r) items.push_back(std::move(r));
    }
    // The order of these calls matters. The frame widens the padded rows to the full column before
    // the background is drawn, so the colour fills the whole card, and the id goes on the
    // outermost view, so looking up "card.Dictation" gives the frame of the entire card.
    return VStack(items, HorizontalAlignment::leading, 20)
        ->padding(20)
        ->frame(FlexFrame{.maxWidth = infinity, .alignment = Alignment::topLeading()})
        ->background(Shape::roundedRectangle(28), theme_.card)
        ->id("card." + title);
}

// The detail stands below the content, and only when there is one. Its id lets the text be found
// apart from the row.
ViewPtr SettingsPage::block(const std::string& title, const std::optional<std::string>& detail,
                            ViewPtr content) {
    std::vector<ViewPtr> items{Text::make(title, Font::rounded(13, FontWeight::bold)), std::move(content)};
    if (detail) {
        items.push_back(Text::make(*detail, Font::rounded(12, FontWeight::medium))
                            ->color(theme_.secondary())
                            ->id("detail." + title));
    }
    return VStack(items, HorizontalAlignment::leading, 8)->id("row." + title);
}

ViewPtr SettingsPage::setting(const std::string& title, const std::optional<std::string>& detail,
                              std::vector<ViewPtr> content) {
    for (auto& v : content) {
        // Only a plain button is named here. A disabled chip comes wrapped in another view, so the
        // cast fails and the id its caller gave it stays as it is.
        if (v && dynamic_cast<Button*>(v.get())) v->id("option." + title + "." + v->accessibilityLabel());
    }
    return block(title, detail, Flow::make(std::move(content), 6));
}

// Whether the chip looks selected is fixed when it is built. A click changes stored state, and the
// next build shows it.
ViewPtr SettingsPage::option(const std::string& title, bool selected, std::function<void()> action) {
    return Chip{title, selected, true, theme_, std::move(action)}.body();
}

ViewPtr SettingsPage::body(const Theme& theme) {
    // Stored before any card is built, because card(), block() and option() take their colours
    // from this member.
    theme_ = theme;
    // Both columns may grow without limit, so they share the width evenly, less the gap of 18
    // between them.
    auto left = VStack({dictationCard(), filesCard()}, HorizontalAlignment::center, 14)
                    ->frame(FlexFrame{.maxWidth = infinity});
    auto right = cleanupCard()->frame(FlexFrame{.maxWidth = infinity});
    return ScrollView::make(HStack({left, right}, VerticalAlignment::top, 18), "settings")->id("settings");
}

// -- Dictation card --------------------------------------------------------------------------------

ViewPtr SettingsPage::dictationCard() {
    Settings& settings = model_.settings();
    std::vector<ViewPtr> keys;
    // Keys the keyboard cannot send are not offered; the chosen one stays, and the hint says it is
    // missing.
    const auto onKeyboard = services_.holdKeysOnKeyboard();
    const auto sent = [&onKeyboard](HoldKey key) {
        return std::find(onKeyboard.begin(), onKeyboard.end(), key) != onKeyboard.end();
    };
    for (HoldKey key : allHoldKeys) {
        // With Fn chosen on a keyboard that cannot send it, Fn is still listed and selected, while
        // other keys that cannot be sent are skipped.
        if (key != settings.holdKey() && !sent(key)) continue;
        // The key is captured by value, because the click comes long after the loop has ended.
        keys.push_back(option(std::string(displayName(key)), key == settings.holdKey(), [this, key] {
            withController([&](const auto& controller) {
                // Stored before the controller is told: holdKeyChanged() carries no key, so the
                // new one has to be in the settings by then. The model and the microphone below
                // keep the same order.
                model_.settings().defaults().set("holdKey", std::string(rawValue(key)));
                controller->holdKeyChanged();
                model_.refresh(controller);
            });
        }));
    }
    std::vector<ViewPtr> models;
    const ModelChoice current = settings.model();
    for (ModelChoice m : allModelChoices) {
        models.push_back(option(modelTitle(m), m == current, [this, m] {
            // Choosing the model already in use does not load it again.
            if (m == model_.settings().model()) return;
            withController([&](const auto& controller) {
                model_.settings().defaults().set("model", std::string(rawValue(m)));
                controller->loadModel();
                model_.refresh(controller);
            });
        }));
    }
    std::vector<ViewPtr> readiness;
    const MicReadiness ready = settings.micReadiness();
    for (MicReadiness r : allMicReadiness) {
        readiness.push_back(option(readinessTitle(r), r == ready, [this, r] {
            withController([&](const auto& controller) {
                model_.settings().defaults().set("micReadiness", std::string(rawValue(r)));
                controller->micReadinessChanged();
                model_.refresh(controller);
            });
        }));
    }
    std::vector<ViewPtr> login{option("On", loginOn, [this] { setLogin(true); }),
                               option("Off", !loginOn, [this] { setLogin(false); })};
    // The detail under a row of choices describes the choice in force, not the others, so it
    // changes with the selection.
    return card("Dictation",
                {setting("Hold to talk",
                         sent(settings.holdKey()) ? "Hold this key, speak, and let go."
                                                  : holdKeyMissingText(settings.holdKey()),
                         keys),
                 setting("Language and style", modelDetail(current), models),
                 setting("Microphone", readinessDetail(ready), readiness),
                 setting("Open at login",
                         loginProblem.value_or("Start Voxtil when you log in to this computer."), login)});
}

// Needs no controller, since the login item belongs to the desktop. A refusal leaves a message in
// place of the row's usual hint until a later change succeeds.
void SettingsPage::setLogin(bool on) {
    if (services_.setLoginItem(on)) {
        loginProblem.reset();
    } else {
        loginProblem = "The desktop did not accept the change. Check Autostart in your desktop's settings.";
    }
    // Asks the desktop again and does not assume that `on` took effect. After a refused "On" the
    // chips therefore show what the desktop reports.
    loginOn = services_.loginItemEnabled();
}

// -- Clean-up card ---------------------------------------------------------------------------------

std::string SettingsPage::localDetail() const {
    // Called for an installed model only; the other states have texts of their own in
    // localSetting().
    if (!model_.settings().localCleanupEnabled())
        return "Off. The text is exactly what the speech model heard.";
    const std::string what =
        "Removes filler and repeats, applies spoken corrections, writes numbers as digits. Nothing leaves "
        "this computer.";
    // The file can be on disk while the model is not yet ready to use. The usual text then gets a
    // prefix, so the user learns why clean-up is not working yet.
    return model_.localReady() ? what : "Loading the model. " + what;
}

ViewPtr SettingsPage::localSetting() {
    const auto& state = model_.localState();
    // Captures only the page, so it can be copied into the chip and outlive this call. It starts
    // the download and changes nothing on the page itself: the row follows the model's local
    // state.
    auto startDownload = [this] {
        withController([](const auto& controller) { controller->cleanupStore().download(); });
    };
    std::string detail;
    std::vector<ViewPtr> chips;
    switch (state.kind) {
        case Kind::downloading: {
            // Cut off, not rounded, so that 100% is not shown early: 0.996 gives 99, and 0.43
            // gives 43.
            const auto percent = static_cast<long long>(std::trunc(state.fraction * 100));
            detail = "Downloading the model, " + std::to_string(percent) + "% of 640 MB.";
            chips.push_back(option("Cancel", false, [this] {
                withController([](const auto& controller) { controller->cleanupStore().cancel(); });
            }));
            break;
        }
        case Kind::failed:
            detail = state.message;
            chips.push_back(option("Try again", false, startDownload));
            break;
        case Kind::missing:
            detail = std::string("A small open model, ") + "Parlanto Cleanup 1" +
                     ", that tidies text without sending it anywhere. Downloaded once from Hugging Face.";
            chips.push_back(option("Download model, 640 MB", false, startDownload));
            break;
        case Kind::verifying:
            detail = "Checking the downloaded file.";
            // This chip shows a state and offers no action: it has no callback and is disabled
            // while the file is checked.
            chips.push_back(option("Checking", false, nullptr)->disabled(true));
            break;
        case Kind::installed: {
            detail = localDetail();
            const bool enabled = model_.settings().localCleanupEnabled();
            // On and Off share this function. Each chip takes its own copy, because the local
            // variable is gone by the time of a click.
            auto set = [this](bool on) {
                withController([&](const auto& controller) {
                    model_.settings().defaults().set("localCleanupEnabled", on);
                    controller->localSettingsChanged();
                    model_.refresh(controller);
                });
            };
            chips.push_back(option("On", enabled, [set] { set(true); }));
            chips.push_back(option("Off", !enabled, [set] { set(false); }));
            break;
        }
    }
    // A disabled chip is wrapped; name it like the others so it can be found.
    for (auto& c : chips) {
        if (!dynamic_cast<Button*>(c.get()) && !c->children().empty()) {
            // The label is taken from the button inside the wrapper, which gives "option.On this
            // computer.Checking".
            c->id("option.On this computer." + c->children().front()->accessibilityLabel());
        }
    }
    return setting("On this computer", detail, chips);
}

std::string SettingsPage::levelDetail() const {
    // The order of the checks matters: without a key polish cannot be active, so testing for
    // active first would say "Off" where the user needs to hear that a key is missing. The level
    // is described only when text is really being sent.
    if (!model_.polishConfigured()) {
        return "Optional. Fixes grammar and tightens wording, which the on-device model does not. Needs an "
               "API key, "
               "below.";
    }
    if (!model_.polishActive()) return "Off. Nothing is sent to a provider.";
    return levelText(model_.settings().polishLevel()) +
           " Each dictation's text is sent to your provider. If it is late, the on-device text is used.";
}

std::string SettingsPage::keyDetail() const {
    // A problem comes before the other texts, so a refused key is explained even while an older
    // one is still stored.
    if (keyProblem) return *keyProblem;
    if (model_.polishConfigured() && !enteringKey)
        return "Stored in your keyring. Sent only to the provider below.";
    return "Paste the key from your provider. It is kept in your keyring.";
}

std::string SettingsPage::providerDetail() const {
    const DashboardServices::Provider provider = services_.provider();
    // When no host can be found in the address, the address is shown as it was written, so a
    // mistake in the provider file stays visible.
    const std::string host = hostOf(provider.baseURL).value_or(provider.baseURL);
    return "Using " + provider.model + " at " + host + ". Any OpenAI-compatible service works.";
}

// Reached from the Save chip and from the field itself. The chip is disabled for a blank draft but
// the field is not, hence the check for an empty key.
void SettingsPage::saveKey() {
    const std::string key = trimmed(keyDraft);
    if (key.empty()) return;
    // A key is one line. A line break inside (a pasted line end, or a key copied with its line
    // wrapped; the field keeps a paste as it came) would be stored with it, and no request could
    // carry it in its header: refused, and the field cleared for the next paste.
    if (key.find_first_of("\r\n") != std::string::npos) {
        keyProblem = "The key holds a line break. Paste it again as one line.";
        keyDraft.clear();
        return;
    }
    if (!services_.saveKey(key)) {
        // The draft is kept here, unlike above, so the user can try again without pasting the key
        // a second time.
        keyProblem = "The keyring did not accept the key. Try again.";
        return;
    }
    keyDraft.clear();
    keyProblem.reset();
    enteringKey = false;
    // Saving a key also turns polish on, so one step is enough to start using it. Without a
    // controller the key is stored but the setting is left alone.
    withController([&](const auto& controller) {
        model_.settings().defaults().set("polishEnabled", true);
        polishReaction(controller);
    });
}

void SettingsPage::runSpeedTest() {
    auto controller = model_.controller();
    if (!controller) return;
    // Set before the test starts, so a page built in the meantime shows "Testing" and its disabled
    // chip prevents a second run.
    testing = true;
    speedReport.reset();
    // The report may come after the page is gone. The callback holds a bare `this`, so it must
    // find this token alive before it touches a member.
    std::weak_ptr<int> alive = alive_;
    controller->measurePolishSpeed([this, alive](std::string report) {
        if (alive.expired()) return;
        speedReport = std::move(report);
        testing = false;
        // No click leads to a new build here, so the owner is told. The report and the flag are
        // set first, because the build that follows reads both.
        if (stateChanged_) stateChanged_();
    });
}

ViewPtr SettingsPage::editor() {
    auto input = TextInput::editor("style",
                                   {[this] { return style; },
                                    [this](std::string text) {
                                        style = std::move(text);
                                        saveStyle(style);
                                    }},
                                   Font::rounded(13, FontWeight::medium));
    // The height is fixed at 96 and the width left open, so long instructions do not push the rows
    // below out of place.
    ViewPtr box =
        input->padding(10)->frame(std::nullopt, 96)->background(Shape::roundedRectangle(18), theme_.page);
    // The hint is laid over the empty box and is not part of the text, so it cannot be saved as an
    // instruction. Its top inset of 10 equals the box's padding, which puts it level with the
    // first line typed.
    if (style.empty()) {
        auto placeholder =
            Text::make("For example: short direct sentences, British spelling, lists as bullet points.",
                       Font::rounded(13, FontWeight::medium))
                ->color(theme_.secondary())
                ->padding(EdgeInsets{10, 15, 10, 15});
        box = box->overlay(placeholder, Alignment::topLeading());
    }
    return block("Your instructions", "Saved as you type.", box);
}

ViewPtr SettingsPage::cleanupCard() {
    Settings& settings = model_.settings();
    const bool configured = model_.polishConfigured();
    const bool active = model_.polishActive();
    const PolishLevel level = settings.polishLevel();

    // "Off" is selected whenever polish is inactive, which includes having no key at all.
    std::vector<ViewPtr> levels{option("Off", !active, [this] {
        withController([&](const auto& controller) {
            model_.settings().defaults().set("polishEnabled", false);
            polishReaction(controller);
        });
    })};
    for (PolishLevel l : allPolishLevels) {
        // A level is marked only while polish is active. With "Make it clear" stored and polish
        // off, just "Off" is selected, and the stored level stays for later.
        levels.push_back(option(levelTitle(l), active && l == level, [this, l] {
                             withController([&](const auto& controller) {
                                 model_.settings().defaults().set("polishLevel", std::string(rawValue(l)));
                                 // Picking a level also switches polish on, so going from "Off" to
                                 // a level takes one click. Both values are stored before the
                                 // controller reacts.
                                 model_.settings().defaults().set("polishEnabled", true);
                                 polishReaction(controller);
                             });
                         })->disabled(!configured));
        // Without a key these chips are disabled, and setting() does not name wrapped ones. The id
        // given here has the same form as the one setting() would give.
        levels.back()->id("option.With a cloud model." + levelTitle(l));
    }

    std::vector<ViewPtr> rows{localSetting(), setting("With a cloud model", levelDetail(), levels)};
    // The instructions matter to the custom level alone, so the editor appears only while that
    // level is in use.
    if (active && level == PolishLevel::custom) rows.push_back(editor());

    // Without a key this row is left out. With a key but polish off it is shown with its chips
    // disabled, so the stored wait can still be seen.
    if (configured) {
        const PolishWait wait = settings.polishWait();
        std::vector<ViewPtr> waits;
        for (PolishWait w : allPolishWaits) {
            waits.push_back(option(waitTitle(w), w == wait, [this, w] {
                                withController([&](const auto& controller) {
                                    // The controller gets no call of its own for a new wait: the
                                    // value is stored and the model refreshed.
                                    model_.settings().defaults().set("polishWait", rawValue(w));
                                    model_.refresh(controller);
                                });
                            })->disabled(!active));
            waits.back()->id("option.Wait for the clean text." + waitTitle(w));
        }
        rows.push_back(
            setting("Wait for the clean text",
                    wait == PolishWait::none
                        ? "Pastes the local text at once, then corrects it in place when the clean text "
                          "arrives."
                        : "Holds the paste for at most that long, so the clean text goes in the first time.",
                    waits));
    }

    std::vector<ViewPtr> key;
    // The row has two faces: actions on the stored key, or a field for entering one. "Replace"
    // only switches to the field, so the stored key stays until a new one has been saved.
    if (configured && !enteringKey) {
        key.push_back(option("Replace", false, [this] { enteringKey = true; }));
        key.push_back(option("Remove", false, [this] {
            // The key goes first, so that the controller finds it gone when it reacts. The speed
            // report was measured with that key and is dropped along with it.
            services_.deleteKey();
            speedReport.reset();
            withController([&](const auto& controller) {
                model_.settings().defaults().set("polishEnabled", false);
                polishReaction(controller);
            });
        }));
        key.push_back(
            option(testing ? "Testing" : "Test speed", false, [this] { runSpeedTest(); })->disabled(testing));
        // The id stays the same while the label reads "Testing". The chip is then disabled and
        // wrapped, so setting() does not rename it after its label.
        key.back()->id("option.API key.Test speed");
    } else {
        auto field =
            TextInput::secureField(
                "key", {[this] { return keyDraft; }, [this](std::string s) { keyDraft = std::move(s); }},
                "Paste your key", Font::rounded(12, FontWeight::semibold), [this] { saveKey(); })
                ->padding(EdgeInsets::symmetric(12, 6))
                ->frame(210, std::nullopt)
                ->background(Shape::capsule(), theme_.page);
        key.push_back(field);
        key.push_back(option("Save", true, [this] { saveKey(); })->disabled(trimmed(keyDraft).empty()));
        key.back()->id("option.API key.Save");
        // Cancel is offered only when there is a stored key to go back to. It clears the draft, so
        // the field is empty when it is opened again.
        if (configured) {
            key.push_back(option("Cancel", false, [this] {
                enteringKey = false;
                keyDraft.clear();
            }));
        }
    }
    rows.push_back(setting("API key", keyDetail(), key));
    if (speedReport) {
        rows.push_back(Text::make(*speedReport, Font::rounded(12, FontWeight::medium))
                           ->color(theme_.secondary())
                           ->id("speedReport")
                           ->padding(EdgeInsets{-10, 0, 0, 0}));
    }
    rows.push_back(setting("Provider", providerDetail(), {option("Edit provider file", false, [this] {
                               // This comes before the file is opened, so that on first use there
                               // is something to open.
                               services_.writeDefaultProvider();
                               services_.openFile(Settings::supportDirectory() / "polish.json");
                           })}));
    return card("Clean-up", rows);
}

// -- Files card and instructions ---------------------------------------------------------------------

ViewPtr SettingsPage::filesCard() {
    // These chips only open files and need no controller, so they work before one exists.
    return card(
        "Words and data",
        {setting("Dictionary", "Names and terms to listen for, and words to replace. One per line.",
                 {option("Edit dictionary", false,
                         [this] { services_.openFile(Settings::supportDirectory() / "dictionary.txt"); })}),
         setting("Timing log", "One line of numbers per dictation. No words are stored.",
                 {option("Show log", false, [this] {
                     const auto path = Settings::supportDirectory() / "timings.log";
                     // Created only when missing, in one step: a look first and a write after would
                     // replace a log the dictation core started in between with an empty one.
                     const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                     // With O_EXCL the call fails when the log already exists. That is the normal
                     // case and no error: there is nothing to close, and the file is opened below
                     // either way.
                     if (fd >= 0) ::close(fd);
                     services_.openFile(path);
                 })})});
}

// Returns the user's own text from style.txt without the lines that start with "#". A file that is
// missing, cannot be read or is not valid UTF-8 gives an empty text, so the page can still be
// built.
std::string SettingsPage::loadStyle() {
    std::string text;
    try {
        text =
            platform::foundation::readFileIfPresent(Settings::supportDirectory() / "style.txt").value_or("");
    } catch (const std::exception&) {
        text.clear();
    }
    if (!platform::foundation::unicode::isValidUtf8(text)) text.clear();
    // A byte order mark would hide the "#" of the first comment, which would then show as the
    // user's own text and be saved again below the header.
    text = std::string(platform::foundation::unicode::withoutByteOrderMark(text));
    std::string kept;
    bool first = true;
    std::size_t start = 0;
    // With "<=" the piece after the last line break is visited too, even when it is empty. "#
    // head\nBe brief.\n" gives a dropped line, "Be brief." and an empty line, and the final trim
    // leaves "Be brief.". The loop ends because start moves one past the end of the text.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // Only a "#" in the first column marks a comment; a line with a space before it is kept.
        // Empty lines are tested first, because front() must not be called on them.
        if (line.empty() || line.front() != '#') {
            // The break goes before each kept line except the first, so dropped lines leave no
            // gaps behind.
            if (!first) kept += '\n';
            kept += line;
            first = false;
        }
        start = end + 1;
    }
    return trimmed(kept);
}

// Runs on each edit. The header is written anew above the text each time, and loadStyle() drops
// its "#" lines, so it does not pile up. A failed write is passed over without a message: the text
// stays in the editor, and the next edit tries again.
void SettingsPage::saveStyle(const std::string& text) {
    try {
        platform::foundation::writeFileAtomically(Settings::supportDirectory() / "style.txt",
                                                  std::string(Settings::styleTemplate) + text + "\n");
    } catch (const std::exception&) {
    }
}

}  // namespace voxtil
