/*
 * Builds the capsule button anew from the struct's current fields on each call: a one-line label,
 * padded, laid on a capsule and wrapped in a button.
 */
#include "voxtil/dashboard/Chip.h"

#include "platform/ui/Button.h"
#include "platform/ui/Text.h"

namespace voxtil {

using namespace platform::ui;

ViewPtr Chip::body() const {
    auto label = Text::make(title, Font::rounded(small ? 12 : 13, FontWeight::semibold))
                     ->color(active ? theme.page : theme.ink)
                     ->lineLimit(1);
    auto face = label->padding(EdgeInsets::symmetric(small ? 12 : 16, small ? 6 : 8))
                    ->background(Shape::capsule(), active ? theme.ink : theme.ink.opacity(0.09));
    auto button = Button::make(face, action, Shape::capsule())->disabledOpacity(0.4);
    // Swapped colours alone say nothing to assistive technology, so the selection is given as a
    // trait too.
    button->accessibility(title, active ? traitSelected : traitNone);
    return button;
}

}  // namespace voxtil
