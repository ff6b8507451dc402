/*
 * Fakes the desktop around the controller: hotkey taps, a text field, its accessibility view, text
 * insertion, the overlay, context reading, the workspace and permissions. Input flows from the
 * test through stored handlers, such as TapRecord::emit() and FakeWorkspace::activate(), and
 * output is kept in public fields. The inserter and the focused element can share one
 * FakeTextField, so inserted text is visible to later accessibility reads. Completions come at
 * once, through the main loop or when the test gives them, depending on the fake.
 */
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/MainLoop.h"
#include "platform/foundation/Unicode.h"
#include "voxtil/dictation/ContextReader.h"
#include "voxtil/dictation/FieldEditor.h"
#include "voxtil/dictation/HotkeyTap.h"
#include "voxtil/dictation/OverlayPanel.h"
#include "voxtil/dictation/TextInserter.h"
#include "voxtil/dictation/Workspace.h"

namespace testing::app {

// The record of one tap the controller made; outlives the tap object itself.
struct TapRecord {
    voxtil::HoldKey key = voxtil::HoldKey::rightOption;
    voxtil::HotkeyTap::Handler handler;
    bool started = false;
    bool stopped = false;
    bool portEnabled = true;
    int enableCount = 0;

    // The tap reports an event (the real tap hands it to the main thread first; tests are on it).
    void emit(voxtil::HotkeyTap::Event event) {
        // Silent after stop(), as well as before a handler is set. The started and portEnabled
        // flags are not consulted, so a test can emit regardless of them.
        if (handler && !stopped) handler(event);
    }
};

// Keeps its state in the shared TapRecord, so a test can still read it after the controller has
// destroyed the tap.
class FakeHotkeyTap final : public voxtil::HotkeyTap {
public:
    ~FakeHotkeyTap() override;

    FakeHotkeyTap(std::shared_ptr<TapRecord> record, bool startSucceeds)
        : record_(std::move(record)), startSucceeds_(startSucceeds) {}
    void setHandler(Handler handler) override { record_->handler = std::move(handler); }
    bool start() override {
        // A failed start leaves started false, and hasPort() then reports no port.
        record_->started = startSucceeds_;
        return startSucceeds_;
    }
    void stop() override { record_->stopped = true; }
    bool hasPort() const override { return record_->started; }
    bool isPortEnabled() const override { return record_->portEnabled; }
    void enablePort() override {
        record_->portEnabled = true;
        ++record_->enableCount;
    }

private:
    std::shared_ptr<TapRecord> record_;
    bool startSucceeds_;
};

// Makes fake taps and remembers every one.
struct FakeTapFactory {
    bool startSucceeds = true;
    std::vector<std::shared_ptr<TapRecord>> taps;

    voxtil::HotkeyTapFactory factory() {
        // Captures the factory by pointer, so the factory must outlive the function. startSucceeds
        // is read when a tap is made: changing it affects later taps, not existing ones.
        return [this](voxtil::HoldKey key) -> std::unique_ptr<voxtil::HotkeyTap> {
            auto record = std::make_shared<TapRecord>();
            record->key = key;
            taps.push_back(record);
            return std::make_unique<FakeHotkeyTap>(record, startSucceeds);
        };
    }
    // Needs at least one tap to have been made; back() on an empty vector is undefined.
    TapRecord& latest() { return *taps.back(); }
};

// A text field as the accessibility interface sees it: its text in UTF-16 units and a selection.
// Pasting replaces the selection, the way a synthetic paste keystroke does.
struct FakeTextField {
    std::u16string text;
    // Location and length count UTF-16 units, not characters or UTF-8 bytes, so an emoji outside
    // the basic plane takes two.
    voxtil::TextRange selection;
    bool focused = true;
    bool reportsSelection = true;
    bool refusesSelection = false;  // setting the selection fails
    bool ignoresSelection = false;  // setting the selection "works" but changes nothing

    void setText(const std::string& utf8) {
        text = platform::foundation::unicode::toUtf16(utf8);
        // Puts an empty selection, the caret, at the end of the new text.
        selection = {static_cast<long>(text.size()), 0};
    }
    std::string textUtf8() const { return platform::foundation::unicode::fromUtf16(text); }
    // With "Hello" and the selection {0, 5}, pasting "Hi" leaves "Hi" and the caret at {2, 0}.
    // With an empty selection the same replace is a plain insertion. The location must not lie
    // beyond the text, or replace() throws.
    void paste(const std::string& utf8) {
        const auto units = platform::foundation::unicode::toUtf16(utf8);
        text.replace(static_cast<std::size_t>(selection.location), static_cast<std::size_t>(selection.length),
                     units);
        selection = {selection.location + static_cast<long>(units.size()), 0};
    }
    void type(const std::string& utf8) { paste(utf8); }
};

// Hands out a new element per request, each sharing the one field, so an element obtained earlier
// still sees later edits. An unfocused field yields no element.
class FakeFocusedElements final : public voxtil::FocusedElementSource {
public:
    ~FakeFocusedElements() override;

    explicit FakeFocusedElements(std::shared_ptr<FakeTextField> field) : field_(std::move(field)) {}

    std::unique_ptr<voxtil::FocusedTextElement> focusedElement() override {
        if (!field_->focused) return nullptr;
        return std::make_unique<Element>(field_);
    }

private:
    class Element final : public voxtil::FocusedTextElement {
    public:
        ~Element() override;

        explicit Element(std::shared_ptr<FakeTextField> field) : field_(std::move(field)) {}
        std::optional<voxtil::TextRange> selectedTextRange() override {
            if (!field_->reportsSelection) return std::nullopt;
            return field_->selection;
        }
        std::optional<std::string> stringForRange(voxtil::TextRange range) override {
            // Rejects a range outside the text instead of clipping it: in a five-unit text {3, 2}
            // is valid and {3, 3} gives nothing. This also covers selectedText(), since the
            // selection setter stores ranges unchecked.
            if (range.location < 0 || range.length < 0 ||
                static_cast<std::size_t>(range.location + range.length) > field_->text.size()) {
                return std::nullopt;
            }
            return platform::foundation::unicode::fromUtf16(field_->text.substr(
                static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length)));
        }
        // Has three outcomes: refusal returns false, ignoring returns true with the selection
        // unmoved, and otherwise the range is stored. The middle case shows up only when the
        // caller reads the selection back.
        bool setSelectedTextRange(voxtil::TextRange range) override {
            if (field_->refusesSelection) return false;
            if (!field_->ignoresSelection) field_->selection = range;
            return true;
        }
        std::optional<std::string> selectedText() override { return stringForRange(field_->selection); }

    private:
        std::shared_ptr<FakeTextField> field_;
    };

    std::shared_ptr<FakeTextField> field_;
};

// Inserts into a FakeTextField; `done` comes `delay` after the call, as the real inserter returns
// after its short pause before the keystroke.
class FakeTextInserter final : public voxtil::TextInserter {
public:
    ~FakeTextInserter() override;

    struct Insertion {
        std::string text;
        bool remember = false;
    };

    FakeTextInserter(platform::dispatch::MainLoop& loop, std::shared_ptr<FakeTextField> field)
        : loop_(loop), field_(std::move(field)) {}

    std::chrono::milliseconds delay{20};
    std::vector<Insertion> insertions;

    void insert(const std::string& text, bool remember, std::function<void()> done) override {
        insertions.push_back({text, remember});
        // An insertion not marked to be remembered leaves lastText() at the earlier remembered
        // one.
        if (remember) last_ = text;
        // The text is in the field before insert() returns; only the completion waits for the
        // loop. Without a field the insertion is still logged and done is still scheduled.
        if (field_) field_->paste(text);
        // The timer handles are held for as long as the inserter lives.
        timers_.push_back(loop_.schedule(delay, std::move(done)));
    }
    std::optional<std::string> lastText() const override { return last_; }

private:
    platform::dispatch::MainLoop& loop_;
    std::shared_ptr<FakeTextField> field_;
    std::optional<std::string> last_;
    std::vector<platform::dispatch::Timer> timers_;
};

class FakeOverlayPanel final : public voxtil::OverlayPanel {
public:
    ~FakeOverlayPanel() override;

    bool visible = false;
    Mode mode = Mode::listening;
    // Showing the same mode twice adds two entries, so a test can check the exact sequence and not
    // just the final state.
    std::vector<std::optional<Mode>> changes;  // every show (the mode) and hide (nothing)
    std::function<float()> levelSource;

    void show(Mode m) override {
        visible = true;
        mode = m;
        changes.push_back(m);
    }
    void hide() override {
        visible = false;
        changes.push_back(std::nullopt);
    }
    void setLevelSource(std::function<float()> source) override { levelSource = std::move(source); }
};

// Returns a copy of the prepared field context stamped with the caller's application name and
// bundle identifier.
class FakeContextReader final : public voxtil::ContextReader {
public:
    ~FakeContextReader() override;

    struct Call {
        std::optional<std::string> appName, bundleID;
        std::optional<std::int32_t> pid;
    };

    // What the focused field holds; appName and bundleID are always those passed in.
    voxtil::FieldContext field;
    std::vector<Call> calls;
    std::exception_ptr failure;  // thrown by read() when set

    voxtil::FieldContext read(const std::optional<std::string>& appName,
                              const std::optional<std::string>& bundleID,
                              std::optional<std::int32_t> pid) override {
        std::lock_guard lock(mutex_);
        // Logged before the failure check, so a read that throws still appears in calls.
        calls.push_back({appName, bundleID, pid});
        if (failure) std::rethrow_exception(failure);
        voxtil::FieldContext context = field;
        context.appName = appName;
        context.bundleID = bundleID;
        return context;
    }

private:
    std::mutex mutex_;
};

class FakeAccessibilityEnabler final : public voxtil::AccessibilityEnabler {
public:
    ~FakeAccessibilityEnabler() override;

    std::vector<std::int32_t> prepared;
    void prepare(std::int32_t pid, const std::optional<std::string>&) override {
        std::lock_guard lock(mutex_);
        prepared.push_back(pid);
    }

private:
    std::mutex mutex_;
};

// Holds one handler per event; registering another replaces the first.
class FakeWorkspace final : public voxtil::Workspace {
public:
    ~FakeWorkspace() override;

    std::optional<voxtil::RunningApplication> frontmost;
    std::int32_t ownPid = 4242;
    std::function<void(std::optional<voxtil::RunningApplication>)> activated;
    std::function<void()> woke;

    std::optional<voxtil::RunningApplication> frontmostApplication() const override { return frontmost; }
    std::int32_t currentProcessIdentifier() const override { return ownPid; }
    void onApplicationActivated(
        std::function<void(std::optional<voxtil::RunningApplication>)> handler) override {
        activated = std::move(handler);
    }
    void onWake(std::function<void()> handler) override { woke = std::move(handler); }

    void activate(voxtil::RunningApplication app) {
        // Updated before the handler is called, so a handler that asks for the frontmost
        // application gets the new one.
        frontmost = app;
        if (activated) activated(app);
    }
};

// Answers the microphone request either inside the call or later through answerMicrophone(), which
// lets a test act while the question is still open.
class FakePermissions final : public voxtil::Permissions {
public:
    ~FakePermissions() override;

    bool microphoneAnswer = true;
    bool answerAtOnce = true;  // otherwise the test calls answerMicrophone()
    bool trusted = true;
    int promptedChecks = 0;
    std::function<void(bool)> pendingMicrophone;

    void requestMicrophoneAccess(std::function<void(bool)> completion) override {
        if (answerAtOnce) {
            completion(microphoneAnswer);
        } else {
            // Holds a single request: a second one made before the answer replaces the first.
            pendingMicrophone = std::move(completion);
        }
    }
    bool isAccessibilityTrusted(bool prompt) override {
        // Counts only the checks that ask for a prompt; silent checks leave no trace.
        if (prompt) ++promptedChecks;
        return trusted;
    }
    void answerMicrophone(bool granted) {
        // Taken out and cleared before the call, so a completion that asks again can store a new
        // request without it being wiped. A second answer with nothing pending does nothing.
        auto completion = std::move(pendingMicrophone);
        pendingMicrophone = nullptr;
        if (completion) completion(granted);
    }
};

}  // namespace testing::app
