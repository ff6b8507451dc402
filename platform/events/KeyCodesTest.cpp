/*
 * Checks the keysym table through modifierForKeysym() and the state that KeyTranslator keeps
 * between calls. No X server is needed, since the tests pass the X11 key codes and keysyms
 * themselves. In the translator tests the order of calls matters: a result depends on the keys
 * pressed and released before it on the same object.
 */
#include "platform/events/KeyCodes.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

namespace platform::events {
namespace {

namespace f = modifierflag;

TEST(KeyCodesTest, MapsTheHoldKeysFromTheirKeysyms) {
    struct Case {
        unsigned long keysym;
        std::uint16_t keyCode;
        std::uint64_t flags;
    };
    const Case cases[] = {
        {XK_Alt_R, keycode::rightOption, f::option | f::rightOption},
        {XK_ISO_Level3_Shift, keycode::rightOption, f::option | f::rightOption},
        {XK_Super_R, keycode::rightCommand, f::command | f::rightCommand},
        {0x100811D0,  // XF86XK_Fn
         keycode::function, f::secondaryFn},
        {XK_Alt_L, keycode::option, f::option | f::leftOption},
        {XK_Super_L, keycode::command, f::command | f::leftCommand},
        {XK_Control_R, keycode::rightControl, f::control | f::rightControl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keysym);
        const auto key = modifierForKeysym(c.keysym);
        // Fatal on failure, because the next lines dereference key.
        ASSERT_TRUE(key);
        EXPECT_EQ(key->keyCode, c.keyCode);
        EXPECT_EQ(key->flags, c.flags);
    }
    // Ordinary keys must stay out of the table: translate() takes the empty result as its cue to
    // report a key down or key up instead of a flag change.
    EXPECT_FALSE(modifierForKeysym(XK_v));
    EXPECT_FALSE(modifierForKeysym(XK_Return));
}

TEST(KeyCodesTest, TranslatorCarriesTheFlagsOfEveryHeldModifier) {
    KeyTranslator translator;
    // Right Alt (keycode 108) down, then left Shift (50), then a letter, then releases.
    auto e = translator.translate(108, XK_Alt_R, true);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (KeyEvent{KeyEventType::flagsChanged, keycode::rightOption, f::option | f::rightOption}));
    EXPECT_FALSE(translator.translate(108, XK_Alt_R, true)) << "auto-repeat of a held modifier";
    e = translator.translate(50, XK_Shift_L, true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->flags, f::option | f::rightOption | f::shift | f::leftShift);
    e = translator.translate(54, XK_c, true);
    ASSERT_TRUE(e);
    // The code is 0x1000 + 54 = 4150. The flags are those of the two held modifiers, 0x80040 |
    // 0x20002 = 0xA0042; the letter adds none of its own.
    EXPECT_EQ(*e, (KeyEvent{KeyEventType::keyDown, static_cast<std::uint16_t>(keycode::unmappedBase + 54),
                            f::option | f::rightOption | f::shift | f::leftShift}));
    e = translator.translate(54, XK_c, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, KeyEventType::keyUp);
    e = translator.translate(108, XK_Alt_R, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (KeyEvent{KeyEventType::flagsChanged, keycode::rightOption, f::shift | f::leftShift}));
    EXPECT_FALSE(translator.translate(108, XK_Alt_R, false)) << "release of a key not held";
}

TEST(KeyCodesTest, BothKeysOfAPairKeepTheirSharedFlagUntilTheLastGoesUp) {
    KeyTranslator translator;
    translator.translate(50, XK_Shift_L, true);
    translator.translate(62, XK_Shift_R, true);
    auto e = translator.translate(50, XK_Shift_L, false);
    ASSERT_TRUE(e);
    // The flags are rebuilt from the keys still held, not made by clearing the bits of the
    // released one. With both down they are 0x20006; dropping the left key leaves 0x20004, so the
    // shared 0x20000 survives.
    EXPECT_EQ(e->flags, f::shift | f::rightShift);
    e = translator.translate(62, XK_Shift_R, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->flags, 0u);
}

TEST(KeyCodesTest, CapsLockLocksOnOnePressAndUnlocksOnTheNext) {
    KeyTranslator translator;
    auto e = translator.translate(66, XK_Caps_Lock, true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->flags, f::alphaShift);
    // The release returns before the toggle, so the lock stays on and the next press is the one
    // that clears 0x10000.
    EXPECT_FALSE(translator.translate(66, XK_Caps_Lock, false));
    e = translator.translate(66, XK_Caps_Lock, true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->flags, 0u);
}

}  // namespace
}  // namespace platform::events
