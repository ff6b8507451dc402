/*
 * Translates between the code points AT-SPI counts in and the UTF-16 units its callers use.
 * Offsets read from the element are turned into units and ranges to select are turned back, both
 * against one copy of the field's text taken on first need. Selection and caret are asked for anew
 * each time, so an object kept while the text changes converts with old text; get a new one from
 * the focused lookup instead.
 */
#include "voxtil/desktop/AtspiFields.h"

#include <algorithm>
#include <chrono>

#include "platform/accessibility/AccessibleText.h"
#include "platform/foundation/Unicode.h"

namespace voxtil {

namespace unicode = platform::foundation::unicode;
using platform::accessibility::Accessibility;

namespace {

// Characters from U+10000 up take a surrogate pair in UTF-16, the rest a single unit.
long unitsOf(char32_t c) {
    return c >= 0x10000 ? 2 : 1;
}

}  // namespace

AtspiReadableField::AtspiReadableField(std::unique_ptr<platform::accessibility::AccessibleText> element)
    : element_(std::move(element)) {}

// Defined here because the header only declares the element's class, and destroying the pointer
// needs the full type.
AtspiReadableField::~AtspiReadableField() = default;

std::unique_ptr<ReadableField> AtspiReadableField::focused(std::optional<std::int32_t> pid) {
    // Set before the lookup, so that finding the element is bounded too.
    Accessibility::setTimeout(std::chrono::milliseconds(120));
    auto element = Accessibility::focusedElement(pid ? std::optional<int>(*pid) : std::nullopt);
    if (!element) return nullptr;
    return std::make_unique<AtspiReadableField>(std::move(element));
}

const std::u32string* AtspiReadableField::codePoints() {
    if (!loaded_) {
        // Marked before the read, so a field that gives no text is asked only once. Callers get
        // null then, and offsets pass through unconverted.
        loaded_ = true;
        if (auto text = element_->text(0, -1)) text_ = unicode::toCodePoints(*text);
    }
    return text_ ? &*text_ : nullptr;
}

long AtspiReadableField::toUnits(long codePoint) {
    const auto* text = codePoints();
    if (!text) return codePoint;
    long units = 0;
    const long end = std::min<long>(codePoint, static_cast<long>(text->size()));
    for (long i = 0; i < end; ++i) units += unitsOf((*text)[static_cast<std::size_t>(i)]);
    // Offsets past the end of the text count one unit for each extra code point.
    return units + std::max(0L, codePoint - end);
}

// The reverse of the conversion above. In "a😀 pasted", 4 units give code point 3, and 2 units fall
// inside the pair and give 1.
long AtspiReadableField::toCodePoints(long units) {
    const auto* text = codePoints();
    if (!text) return units;
    long seen = 0;
    long index = 0;
    for (; index < static_cast<long>(text->size()); ++index) {
        const long next = seen + unitsOf((*text)[static_cast<std::size_t>(index)]);
        // An offset inside a surrogate pair rounds down to the start of its character.
        if (next > units) return index;
        seen = next;
    }
    return index + (units - seen);
}

bool AtspiReadableField::isSecureText() {
    return element_->isPasswordText();
}

std::optional<std::string> AtspiReadableField::windowTitle() {
    return element_->windowTitle();
}

std::optional<long> AtspiReadableField::numberOfCharacters() {
    const auto* text = codePoints();
    if (!text) return std::nullopt;
    return toUnits(static_cast<long>(text->size()));
}

std::optional<std::string> AtspiReadableField::value() {
    const auto* text = codePoints();
    if (!text) return std::nullopt;
    return unicode::fromCodePoints(*text);
}

std::optional<TextRange> AtspiReadableField::selectedTextRange() {
    if (auto selection = element_->selection()) {
        const long start = toUnits(selection->start);
        // The length is the difference of two converted offsets, since a selection may itself hold
        // two-unit characters.
        return TextRange{start, toUnits(selection->end) - start};
    }
    // Without a selection the caret becomes an empty range; a negative caret means there is none.
    if (auto caret = element_->caretOffset()) {
        if (*caret < 0) return std::nullopt;
        return TextRange{toUnits(*caret), 0};
    }
    return std::nullopt;
}

std::optional<std::string> AtspiReadableField::stringForRange(TextRange range) {
    const auto* text = codePoints();
    // Negative values go first, because the casts below would turn them into huge sizes. A range
    // reaching past the end gives nothing rather than a shortened string.
    if (!text || range.location < 0 || range.length < 0) return std::nullopt;
    const auto units = unicode::toUtf16(unicode::fromCodePoints(*text));
    if (static_cast<std::size_t>(range.location + range.length) > units.size()) return std::nullopt;
    return unicode::fromUtf16(
        units.substr(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length)));
}

bool AtspiReadableField::setSelectedTextRange(TextRange range) {
    if (range.location < 0 || range.length < 0) return false;
    // Start and end are converted separately, as a length in units is not a length in code points:
    // {4, 6} after "a😀 " selects code points 3 to 9.
    return element_->setSelection(
        {toCodePoints(range.location), toCodePoints(range.location + range.length)});
}

std::optional<std::string> AtspiReadableField::selectedText() {
    auto range = selectedTextRange();
    if (!range) return std::nullopt;
    return stringForRange(*range);
}

std::unique_ptr<FocusedTextElement> AtspiFocusedElements::focusedElement() {
    return AtspiReadableField::focused(std::nullopt);
}

void AtspiAccessibilityEnabler::prepare(std::int32_t, const std::optional<std::string>&) {
    Accessibility::setTimeout(std::chrono::milliseconds(250));
    Accessibility::enableAccessibility();
}

}  // namespace voxtil
