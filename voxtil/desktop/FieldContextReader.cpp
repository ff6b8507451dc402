/*
 * Gathers the context of the focused field in stages, from the application's identity through the
 * secrecy checks to the window title and the text around the caret. A stage that gets no answer
 * ends the read with what has been collected so far. All offsets are UTF-16 units, so text is
 * converted before it is cut and converted back afterwards.
 */
#include "voxtil/desktop/FieldContextReader.h"

#include <algorithm>

#include "platform/foundation/Unicode.h"

namespace voxtil {

namespace unicode = platform::foundation::unicode;

FieldContextReader::FieldContextReader(ReadableFieldFinder find, std::function<bool()> secureInputEnabled)
    : find_(std::move(find)), secureInputEnabled_(std::move(secureInputEnabled)) {}

FieldContext FieldContextReader::read(const std::optional<std::string>& appName,
                                      const std::optional<std::string>& bundleID,
                                      std::optional<std::int32_t> pid) {
    FieldContext context;
    context.appName = appName;
    context.bundleID = bundleID;
    // Checked before the finder runs, so no element is even looked up during secret input.
    if (secureInputEnabled_ && secureInputEnabled_()) {
        context.isSecureField = true;
        return context;
    }
    auto field = find_ ? find_(pid) : nullptr;
    if (!field) return context;
    if (field->isSecureText()) {
        // Nothing of a password field is read, not even the window title.
        context.isSecureField = true;
        return context;
    }

    std::string surrounding;
    if (pid) {
        if (auto title = field->windowTitle()) surrounding = *title + "\n";
    }
    // Captures by reference, so each call uses the text collected up to that moment; empty text
    // leaves surroundingText absent.
    const auto finish = [&]() -> FieldContext {
        if (!surrounding.empty()) context.surroundingText = surrounding;
        return context;
    };

    const auto selected = field->selectedTextRange();
    if (!selected || selected->location < 0) return finish();
    const long caret = selected->location;
    // Without a count the window ends at the caret. With caret 3000 and count 10000 it is 1500 to
    // 3500; with caret 2000 and no count it is 500 to 2000.
    long end = caret;
    if (auto count = field->numberOfCharacters()) end = std::max(caret, *count);
    const long start = std::max(0L, caret - unitsBefore);
    const long stop = std::min(caret + unitsAfter, end);
    const long length = stop - start;

    std::u16string window;
    if (length > 0) {
        if (auto text = field->stringForRange({start, length})) {
            window = unicode::toUtf16(*text);
        } else if (auto value = field->value()) {
            const auto all = unicode::toUtf16(*value);
            // A value that stops before the window does cannot supply the requested range, so no
            // text is taken from it.
            if (static_cast<long>(all.size()) < stop) return finish();
            window = all.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
        } else {
            return finish();
        }
    }

    // The minimum keeps the cut inside a string shorter than requested. For caret 3000, before is
    // 1500 and from is 1420, which leaves the last 80 units.
    const long before = std::min(static_cast<long>(window.size()), caret - start);
    const long from = std::max(0L, before - textBeforeLimit);
    // Set even when nothing precedes the caret: an empty string means the position was read, an
    // absent one that it was not.
    context.textBefore = unicode::fromUtf16(
        window.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(before - from)));
    surrounding += unicode::fromUtf16(window);
    return finish();
}

}  // namespace voxtil
