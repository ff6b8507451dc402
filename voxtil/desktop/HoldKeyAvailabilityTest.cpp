/*
 * Checks hold-key matching against hand-made keysym lists, so no display or real keyboard map is
 * involved.
 */
#include "voxtil/desktop/HoldKeyAvailability.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>

namespace voxtil {
namespace {

TEST(HoldKeyAvailabilityTest, RightAltCountsWhateverTheLayoutPutsOnTheKey) {
    struct Case {
        const char* name;
        std::vector<unsigned long> keysyms;
        bool rightAlt;
    };
    const Case cases[] = {
        {"Alt_R", {XK_Alt_R}, true},
        {"AltGr", {XK_ISO_Level3_Shift}, true},
        {"Mode_switch", {XK_Mode_switch}, true},
        {"only the left Alt", {XK_Alt_L}, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // holdKeyOnKeyboard() requires sorted keysyms; sorting here lets a case list several in
        // whatever order.
        auto sorted = c.keysyms;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(holdKeyOnKeyboard(HoldKey::rightOption, sorted), c.rightAlt);
        // No case contains an Fn keysym, so finding right Alt must not make Fn appear too.
        EXPECT_FALSE(holdKeyOnKeyboard(HoldKey::fn, sorted));
    }
}

}  // namespace
}  // namespace voxtil
