/*
 * Fills in the four colours that depend on the appearance, where anything other than dark gets the
 * light set, and supplies the two accent colours that stay the same.
 */
#include "voxtil/dashboard/Theme.h"

namespace voxtil {

using platform::ui::Appearance;
using platform::ui::Color;

Theme::Theme(Appearance appearance) {
    if (appearance == Appearance::dark) {
        page = Color::rgb(0.09, 0.094, 0.106);
        card = Color::rgb(0.145, 0.149, 0.165);
        ink = Color::rgb(0.937, 0.918, 0.878);
        slow = Color::rgb(0.953, 0.42, 0.29);
    } else {
        page = Color::rgb(0.961, 0.945, 0.91);
        card = Color::rgb(0.918, 0.894, 0.835);
        ink = Color::rgb(0.114, 0.114, 0.122);
        slow = Color::rgb(0.741, 0.212, 0.098);
    }
}

const Color& Theme::marigold() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const Color color = Color::rgb(0.957, 0.725, 0.243);
    return color;
}

const Color& Theme::onMarigold() {
    static const Color color = Color::rgb(0.114, 0.114, 0.122);
    return color;
}

}  // namespace voxtil
