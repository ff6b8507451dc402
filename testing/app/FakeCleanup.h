/*
 * Fakes the text cleanup services: a cloud client, an on-device cleaner, the store for its model
 * and the rule-based polisher. The client and cleaner look up scripted answers by the exact piece
 * of text and log the requests, returning nothing when no answer is set. The store changes state
 * only when the test says so. The polisher does real, if simple, text work, and its factory keeps
 * each instance so a test can see the dictionary and terms it received.
 */
#pragma once

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Unicode.h"
#include "voxtil/dictation/CleanupModelStore.h"
#include "voxtil/dictation/LocalCleaner.h"
#include "voxtil/dictation/PolishClient.h"
#include "voxtil/dictation/TextPolisher.h"

namespace testing::app {

// A cloud client whose answers the test sets per piece.
class FakePolishClient final : public voxtil::PolishClient {
public:
    ~FakePolishClient() override;

    struct Call {
        std::string piece;
        std::vector<std::string> terms;
        voxtil::PolishLevel level;
    };

    bool fixed = false;
    // Setting this alone does not change hasApiKey(); the value reaches key when reloadSettings()
    // runs.
    bool keyStored = false;  // what a reload finds in the key store
    bool key = false;        // the key the client holds now
    std::string modelName = "test-model";
    std::optional<int> status;  // HTTP status of the last request
    // Answer per piece; a piece without an entry gets nothing (a failed request).
    std::map<std::string, Result> answers;
    std::function<std::optional<Result>(const std::string&)> respond;
    std::vector<Call> calls;
    int reloads = 0;
    int warms = 0;
    int cancelledCalls = 0;

    bool isFixed() const override { return fixed; }
    void reloadSettings() override {
        std::lock_guard lock(mutex_);
        ++reloads;
        key = keyStored;
    }
    bool hasApiKey() const override { return key; }
    std::string model() const override { return modelName; }
    std::optional<int> lastStatus() const override { return status; }
    void warm() override {
        std::lock_guard lock(mutex_);
        ++warms;
    }
    std::optional<Result> polish(const std::string& piece, const std::vector<std::string>& terms,
                                 voxtil::PolishLevel level, std::stop_token stop) override {
        std::lock_guard lock(mutex_);
        // Logged before the checks, so calls also holds requests refused for a missing key or a
        // stop.
        calls.push_back({piece, terms, level});
        if (!key) return std::nullopt;
        // Comes after the key check, so cancelledCalls counts only requests that had a key.
        if (stop.stop_requested()) {
            ++cancelledCalls;
            return std::nullopt;
        }
        // When set, this function decides alone and the answers map is not consulted, even if it
        // returns nothing. It runs with the mutex held, so it must not call polish(), warm() or
        // reloadSettings() on this client.
        if (respond) return respond(piece);
        if (auto found = answers.find(piece); found != answers.end()) return found->second;
        return std::nullopt;
    }

    std::size_t callsFor(const std::string& piece) const {
        std::size_t n = 0;
        for (const auto& call : calls) n += call.piece == piece ? 1 : 0;
        return n;
    }

private:
    std::mutex mutex_;
};

// An on-device cleaner whose answers the test sets per piece.
class FakeLocalCleaner final : public voxtil::LocalCleaner {
public:
    ~FakeLocalCleaner() override;

    bool loadSucceeds = true;
    bool loaded = false;
    int loads = 0;
    int unloads = 0;
    std::vector<std::filesystem::path> loadPaths;
    std::map<std::string, Result> answers;
    std::vector<std::string> calls;
    int cancelledCalls = 0;

    bool load(const std::filesystem::path& path) override {
        std::lock_guard lock(mutex_);
        ++loads;
        loadPaths.push_back(path);
        // A repeated load succeeds whatever loadSucceeds says now, yet it is still counted and its
        // path logged.
        if (loaded) return true;
        loaded = loadSucceeds;
        return loaded;
    }
    // Runs inside unload(), outside the lock (a test can hold the unload there).
    std::function<void()> duringUnload;

    void unload() override {
        // While this hook runs, loaded is still true and the mutex is free, so another thread can
        // call clean() and get an answer. The cleaner counts as unloaded only after the hook
        // returns.
        if (duringUnload) duringUnload();
        std::lock_guard lock(mutex_);
        ++unloads;
        loaded = false;
    }
    std::optional<Result> clean(const std::string& piece, std::stop_token stop) override {
        std::lock_guard lock(mutex_);
        calls.push_back(piece);
        // An unloaded cleaner gives nothing even for a piece that has an answer, and such a call
        // is not counted as cancelled.
        if (!loaded) return std::nullopt;
        if (stop.stop_requested()) {
            ++cancelledCalls;
            return std::nullopt;
        }
        if (auto found = answers.find(piece); found != answers.end()) return found->second;
        return std::nullopt;
    }

private:
    std::mutex mutex_;
};

// Counts download and cancel requests without acting on them. A test moves the store along itself
// with change().
class FakeCleanupModelStore final : public voxtil::CleanupModelStore {
public:
    ~FakeCleanupModelStore() override;

    State current;
    std::function<void()> onChange;
    std::filesystem::path folder = "/models";

    State state() const override { return current; }
    void setOnChange(std::function<void()> handler) override { onChange = std::move(handler); }
    std::filesystem::path directory() const override { return folder; }
    void download() override { ++downloads; }
    void cancel() override { ++cancels; }
    int downloads = 0;
    int cancels = 0;

    void change(State::Kind kind) {
        // Set before the handler runs, so a handler that asks state() sees the new kind. The other
        // parts of current stay as the test left them.
        current.kind = kind;
        if (onChange) onChange();
    }
};

// A rule tidy good enough for the controller's tests: trims, collapses runs of spaces, applies the
// dictionary's replacements literally, and fits to the text before the cursor by the published rules
// (a space after text, a small letter after a letter, digit or ",;:", nothing after a line break).
class FakeTextPolisher final : public voxtil::TextPolisher {
public:
    ~FakeTextPolisher() override;

    FakeTextPolisher(voxtil::UserDictionary dictionary, std::vector<std::string> screenTerms)
        : dictionary_(std::move(dictionary)), screenTerms_(std::move(screenTerms)) {}

    // Works in three passes: trim, squeeze spaces, then replace. Replacements run in dictionary
    // order on the squeezed text, so a later one can match what an earlier one produced.
    std::string clean(const std::string& text) const override {
        std::string result = platform::foundation::unicode::trimmed(text);
        std::string collapsed;
        for (char c : result) {
            if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
            collapsed += c;
        }
        for (const auto& replacement : dictionary_.replacements) {
            std::size_t at = 0;
            while ((at = collapsed.find(replacement.heard, at)) != std::string::npos) {
                collapsed.replace(at, replacement.heard.size(), replacement.wanted);
                // Continues after the inserted text, so a replacement that contains its own search
                // text, such as "a" to "aa", is not applied to itself again.
                at += replacement.wanted.size();
            }
        }
        return collapsed;
    }

    // Adjusts the first letter and the spacing to what stands before the cursor. After "Dear
    // team," the text "Thanks" becomes " thanks"; after "Done." it becomes " Thanks"; with an
    // unknown context it becomes "Thanks ".
    std::string fit(const std::string& text, const voxtil::FieldContext& context) const override {
        if (text.empty()) return text;
        if (!context.textBefore) return text + " ";
        const std::string& before = *context.textBefore;
        if (before.empty() || before.back() == '\n' || before.back() == '\r') return text;
        std::string result = text;
        // Skips blanks to find the character that decides the case, so "team, " is treated like
        // "team,". If there are only blanks, the case is kept.
        std::size_t last = before.find_last_not_of(" \t");
        if (last != std::string::npos) {
            const char c = before[last];
            // The casts matter because the cctype functions are undefined for negative values,
            // which bytes of non-ASCII text can be where char is signed.
            if (std::isalnum(static_cast<unsigned char>(c)) || c == ',' || c == ';' || c == ':') {
                // A second capital marks an acronym, so "USB stick" keeps its first letter while
                // "Thanks" loses its capital.
                if (std::isupper(static_cast<unsigned char>(result[0])) &&
                    (result.size() < 2 || !std::isupper(static_cast<unsigned char>(result[1])))) {
                    result[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(result[0])));
                }
            }
        }
        // Looks at the very last character, blanks included: an existing space or an opening
        // bracket or quote needs no further space.
        const char end = before.back();
        if (end == ' ' || end == '\t' || end == '(' || end == '[' || end == '{' || end == '"' ||
            end == '\'') {
            return result;
        }
        return " " + result;
    }

    const voxtil::UserDictionary& dictionary() const { return dictionary_; }
    const std::vector<std::string>& screenTerms() const { return screenTerms_; }

private:
    voxtil::UserDictionary dictionary_;
    std::vector<std::string> screenTerms_;
};

// Builds FakeTextPolishers and remembers what each was built from.
struct FakeTextPolisherFactory {
    std::vector<std::shared_ptr<const FakeTextPolisher>> built;

    // The returned function holds a pointer to this object, so the factory must stay alive and in
    // place while the function is in use.
    voxtil::TextPolisherFactory factory() {
        return [this](const voxtil::UserDictionary& dictionary, const std::vector<std::string>& screenTerms) {
            auto polisher = std::make_shared<const FakeTextPolisher>(dictionary, screenTerms);
            built.push_back(polisher);
            return std::shared_ptr<const voxtil::TextPolisher>(polisher);
        };
    }
};

}  // namespace testing::app
