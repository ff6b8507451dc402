/*
 * Reads a short stretch of the focused field that ends at the cursor, searches it from the end for
 * the pasted text and moves the field's selection onto the match. A failed step ends the attempt
 * with its own outcome, and the selection is untouched until a match is known. Positions are
 * UTF-16 units throughout, so an index in the stretch plus its start is a position in the field.
 * Outcomes also convert to fixed strings and back.
 */
#include "voxtil/dictation/FieldEditor.h"

#include <algorithm>
#include <array>

#include "platform/foundation/Unicode.h"

namespace voxtil {
namespace {

namespace unicode = platform::foundation::unicode;

// The conversion from a string walks this list, so an outcome left out here could be written but
// not read back.
constexpr std::array<FieldEditor::Outcome, 6> allOutcomes{
    FieldEditor::Outcome::selected,     FieldEditor::Outcome::noField,
    FieldEditor::Outcome::noCursor,     FieldEditor::Outcome::selectionActive,
    FieldEditor::Outcome::textNotFound, FieldEditor::Outcome::selectRefused};

// Fields show no-break spaces where the pasted text had spaces (and the other way round), so both
// sides are compared with no-break spaces read as spaces.
std::u16string withPlainSpaces(std::string_view text) {
    std::u16string units = unicode::toUtf16(text);
    // One unit replaces one unit, so positions found in the result also hold for the original
    // text.
    std::replace(units.begin(), units.end(), u'\u00A0', u' ');
    return units;
}

// How many characters typed after the paste still let the correction find it.
constexpr long typedAfterPasteAllowance = 24;

}  // namespace

std::string_view rawValue(FieldEditor::Outcome outcome) {
    switch (outcome) {
        case FieldEditor::Outcome::selected:
            return "selected";
        case FieldEditor::Outcome::noField:
            return "no_field";
        case FieldEditor::Outcome::noCursor:
            return "no_cursor";
        case FieldEditor::Outcome::selectionActive:
            return "selection_active";
        case FieldEditor::Outcome::textNotFound:
            return "text_not_found";
        case FieldEditor::Outcome::selectRefused:
            return "select_refused";
    }
    return "text_not_found";
}

std::optional<FieldEditor::Outcome> fieldEditorOutcomeFromRawValue(std::string_view raw) {
    for (auto outcome : allOutcomes) {
        if (rawValue(outcome) == raw) return outcome;
    }
    return std::nullopt;
}

FieldEditor::Outcome FieldEditor::selectBeforeCursor(FocusedElementSource& source, std::string_view pasted) {
    // Spaces are made plain before trimming so that no-break ones at the ends go too. The field
    // may lack or alter the separating spaces around the paste.
    const std::u16string needle =
        unicode::toUtf16(unicode::trimmed(unicode::fromUtf16(withPlainSpaces(pasted))));
    // An empty needle would match at the end of any text and pass for a success.
    if (needle.empty()) return Outcome::textNotFound;

    auto element = source.focusedElement();
    if (!element) return Outcome::noField;

    const auto range = element->selectedTextRange();
    if (!range) return Outcome::noCursor;
    if (range->length != 0) return Outcome::selectionActive;

    const long needleLength = static_cast<long>(needle.size());
    const long cursor = range->location;
    // With 11 units pasted and the cursor at 35, the window is 35 long and starts at 0. At 36 it
    // starts at 1 and misses the first character.
    const long windowLength = std::min(needleLength + typedAfterPasteAllowance, cursor);
    if (windowLength < needleLength) return Outcome::textNotFound;

    const TextRange window{cursor - windowLength, windowLength};
    const auto windowText = element->stringForRange(window);
    if (!windowText) return Outcome::textNotFound;

    const std::u16string haystack = withPlainSpaces(*windowText);
    const auto found = haystack.rfind(needle);
    // A field that returns more or fewer units than requested makes the index useless as a
    // position, so a match in such text is not used.
    if (found == std::u16string::npos || static_cast<long>(haystack.size()) != windowLength) {
        return Outcome::textNotFound;
    }

    if (!element->setSelectedTextRange({window.location + static_cast<long>(found), needleLength})) {
        return Outcome::selectRefused;
    }
    // Accepting the range is no proof. Pasting without the selection in place would add the text a
    // second time, so it is read back.
    if (auto selected = element->selectedText(); selected && withPlainSpaces(*selected) == needle) {
        return Outcome::selected;
    }
    // Put the cursor back where the user left it.
    element->setSelectedTextRange(*range);
    return Outcome::selectRefused;
}

}  // namespace voxtil
