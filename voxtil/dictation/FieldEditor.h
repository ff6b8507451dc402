#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voxtil {

// A character range of a text field, in UTF-16 units as the accessibility interface counts them.
struct TextRange {
    long location = 0;
    long length = 0;
    bool operator==(const TextRange&) const = default;
};

// The focused text element, as far as the in-place correction needs it. Every call is blocking and
// bounded by a short messaging time-out.
class FocusedTextElement {
public:
    virtual ~FocusedTextElement() = default;
    virtual std::optional<TextRange> selectedTextRange() = 0;
    virtual std::optional<std::string> stringForRange(TextRange range) = 0;
    // False when the element refuses the new selection.
    virtual bool setSelectedTextRange(TextRange range) = 0;
    virtual std::optional<std::string> selectedText() = 0;
};

// The system-wide accessibility entry point.
class FocusedElementSource {
public:
    virtual ~FocusedElementSource() = default;
    // Nothing when no focused element can be read.
    virtual std::unique_ptr<FocusedTextElement> focusedElement() = 0;
};

// Finds the text that was just pasted shortly before the cursor and selects it, so that a corrected
// text can be pasted over it.
class FieldEditor {
public:
    enum class Outcome { selected, noField, noCursor, selectionActive, textNotFound, selectRefused };

    // Blocking; call it off the main thread.
    static Outcome selectBeforeCursor(FocusedElementSource& source, std::string_view pasted);

private:
    FieldEditor() = delete;
};

// "selected", "no_field", "no_cursor", "selection_active", "text_not_found", "select_refused".
std::string_view rawValue(FieldEditor::Outcome outcome);
std::optional<FieldEditor::Outcome> fieldEditorOutcomeFromRawValue(std::string_view raw);

}  // namespace voxtil
