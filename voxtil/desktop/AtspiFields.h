#pragma once

#include <memory>

#include "voxtil/desktop/FieldContextReader.h"
#include "voxtil/dictation/ContextReader.h"
#include "voxtil/dictation/FieldEditor.h"

namespace platform::accessibility {
class AccessibleText;
}

namespace voxtil {

// The focused element through AT-SPI, with its code-point offsets turned into the UTF-16 units the
// dictation code counts in. The field's text is read once per element to convert offsets.
class AtspiReadableField final : public ReadableField {
public:
    explicit AtspiReadableField(std::unique_ptr<platform::accessibility::AccessibleText> element);
    ~AtspiReadableField() override;

    bool isSecureText() override;
    std::optional<std::string> windowTitle() override;
    std::optional<long> numberOfCharacters() override;
    std::optional<std::string> value() override;
    std::optional<TextRange> selectedTextRange() override;
    std::optional<std::string> stringForRange(TextRange range) override;
    bool setSelectedTextRange(TextRange range) override;
    std::optional<std::string> selectedText() override;

    // The focused element of the application with `pid` (any when absent), with reads bounded by
    // the 0.12 s messaging time-out.
    static std::unique_ptr<ReadableField> focused(std::optional<std::int32_t> pid);

private:
    const std::u32string* codePoints();
    long toUnits(long codePoint);
    long toCodePoints(long units);

    std::unique_ptr<platform::accessibility::AccessibleText> element_;
    bool loaded_ = false;
    std::optional<std::u32string> text_;
};

class AtspiFocusedElements final : public FocusedElementSource {
public:
    std::unique_ptr<FocusedTextElement> focusedElement() override;
};

// On Linux an application's accessibility tree is switched on for the whole session at once; the
// per-application request becomes that switch (with the 0.25 s time-out), whatever the application.
class AtspiAccessibilityEnabler final : public AccessibilityEnabler {
public:
    void prepare(std::int32_t pid, const std::optional<std::string>& bundleID) override;
};

}  // namespace voxtil
