#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "voxtil/dictation/ContextReader.h"
#include "voxtil/dictation/FieldEditor.h"

namespace voxtil {

// The focused element as the context reader needs it, in UTF-16 units like every range here. Each
// call is a blocking round trip bounded by a short messaging time-out; nothing when unanswered.
class ReadableField : public FocusedTextElement {
public:
    // A password field: its text must not be read.
    virtual bool isSecureText() = 0;
    // The title of the focused window of the application, when it has one.
    virtual std::optional<std::string> windowTitle() = 0;
    virtual std::optional<long> numberOfCharacters() = 0;
    // The whole text of the field.
    virtual std::optional<std::string> value() = 0;
};

// Finds the focused element of the application with `pid` (of any application when absent).
using ReadableFieldFinder = std::function<std::unique_ptr<ReadableField>(std::optional<std::int32_t> pid)>;

// Reads what a dictation needs to know about the field that will receive it: the text before the
// cursor (at most 80 units), the window title and the text around the cursor (1,500 units before,
// 500 after), or only that it is a password field. Never fails; appName and bundleID always come
// back as passed.
class FieldContextReader final : public ContextReader {
public:
    static constexpr long unitsBefore = 1500;
    static constexpr long unitsAfter = 500;
    static constexpr long textBeforeLimit = 80;

    // `secureInputEnabled` says whether some program has taken the keyboard for secret input.
    explicit FieldContextReader(ReadableFieldFinder find, std::function<bool()> secureInputEnabled = {});

    FieldContext read(const std::optional<std::string>& appName, const std::optional<std::string>& bundleID,
                      std::optional<std::int32_t> pid) override;

private:
    ReadableFieldFinder find_;
    std::function<bool()> secureInputEnabled_;
};

}  // namespace voxtil
