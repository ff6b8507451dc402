/*
 * Checks HoldKeyRecognizer as a plain state machine: hand-built KeyEvents go into handle() and the
 * returned Outcome is compared, with no X server or thread involved. The first test plays whole
 * event sequences and collects the moments; the second sends single events and looks at the pass
 * flag. Both are tables whose cases each get a new recogniser, so a hold left open in one case
 * cannot reach the next.
 */
#include "platform/events/HoldKeyRecognizer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/events/KeyCodes.h"

namespace platform::events {
namespace {

using Moment = HoldKeyRecognizer::Moment;
namespace f = modifierflag;

// The mask is the bit of the right-hand key alone, not the shared option bit. If left Option is
// still down when the right one comes up, the flags are 0x80020: testing the shared 0x80000 would
// see the key as held, while testing 0x40 gives 0 and ends the hold.
constexpr WatchedKey rightOption{keycode::rightOption, f::rightOption, false};
constexpr WatchedKey rightCommand{keycode::rightCommand, f::rightCommand, false};
constexpr WatchedKey fnKey{keycode::function, f::secondaryFn, true};

KeyEvent flags(std::uint16_t code, std::uint64_t flagBits) {
    return {KeyEventType::flagsChanged, code, flagBits};
}
KeyEvent down(std::uint16_t code) {
    // The flags can stay 0 even for a key typed during a hold, because handle() reads them on flag
    // changes alone.
    return {KeyEventType::keyDown, code, 0};
}
KeyEvent up(std::uint16_t code) {
    return {KeyEventType::keyUp, code, 0};
}
KeyEvent disabled() {
    return {KeyEventType::tapDisabled, 0, 0};
}

// The base keeps X11 key code 54 apart from the virtual codes: the sum is 4150, whereas a bare 54
// would equal keycode::rightCommand.
constexpr std::uint16_t letterC = keycode::unmappedBase + 54;

TEST(HoldKeyRecognizerTest, TurnsEventSequencesIntoMoments) {
    struct Case {
        const char* name;
        WatchedKey key;
        std::vector<KeyEvent> events;
        std::vector<Moment> moments;
    };
    const std::uint64_t ropt = f::option | f::rightOption;
    const std::uint64_t rcmd = f::command | f::rightCommand;
    // In the typing case the first key down sets wasInterrupted_, so the second key down and the
    // release add nothing. A lost tap is different: it reports released even after an interruption
    // and clears isDown_, so the late flag change to 0 finds nothing changed and adds no second
    // release.
    const Case cases[] = {
        {"clean hold",
         rightOption,
         {flags(keycode::rightOption, ropt), flags(keycode::rightOption, 0)},
         {Moment::pressed, Moment::released}},
        {"left option is another key",
         rightOption,
         {flags(keycode::option, f::option | f::leftOption), flags(keycode::option, 0)},
         {}},
        {"typing during the hold interrupts it and the release says nothing",
         rightCommand,
         {flags(keycode::rightCommand, rcmd), down(letterC), up(letterC), down(letterC),
          flags(keycode::rightCommand, 0)},
         {Moment::pressed, Moment::interrupted}},
        {"another modifier during the hold is no event",
         rightOption,
         {flags(keycode::rightOption, ropt), flags(keycode::shift, ropt | f::shift | f::leftShift),
          flags(keycode::shift, ropt), flags(keycode::rightOption, 0)},
         {Moment::pressed, Moment::released}},
        {"the same flags twice are one press",
         rightOption,
         {flags(keycode::rightOption, ropt), flags(keycode::rightOption, ropt),
          flags(keycode::rightOption, 0)},
         {Moment::pressed, Moment::released}},
        {"a key up alone does not interrupt",
         rightOption,
         {flags(keycode::rightOption, ropt), up(letterC), flags(keycode::rightOption, 0)},
         {Moment::pressed, Moment::released}},
        {"keys typed while not held change nothing",
         rightOption,
         {down(letterC), up(letterC), flags(keycode::rightOption, ropt), flags(keycode::rightOption, 0)},
         {Moment::pressed, Moment::released}},
        {"the tap going away ends a hold with a release",
         rightOption,
         {flags(keycode::rightOption, ropt), disabled()},
         {Moment::pressed, Moment::released}},
        {"even after an interruption",
         rightOption,
         {flags(keycode::rightOption, ropt), down(letterC), disabled(), flags(keycode::rightOption, 0)},
         {Moment::pressed, Moment::interrupted, Moment::released}},
        {"the tap going away while up says nothing", rightOption, {disabled()}, {}},
        {"a new hold after an interrupted one starts clean",
         rightCommand,
         {flags(keycode::rightCommand, rcmd), down(letterC), flags(keycode::rightCommand, 0),
          flags(keycode::rightCommand, rcmd), flags(keycode::rightCommand, 0)},
         {Moment::pressed, Moment::interrupted, Moment::pressed, Moment::released}},
        {"fn is recognised from its flags",
         fnKey,
         {flags(keycode::function, f::secondaryFn), flags(keycode::function, 0)},
         {Moment::pressed, Moment::released}},
        {"fn key events neither interrupt nor count",
         fnKey,
         {flags(keycode::function, f::secondaryFn), down(keycode::functionKeyEvent),
          up(keycode::functionKeyEvent), flags(keycode::function, 0)},
         {Moment::pressed, Moment::released}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoldKeyRecognizer recognizer(c.key);
        std::vector<Moment> moments;
        for (const auto& event : c.events) {
            if (auto moment = recognizer.handle(event).moment) moments.push_back(*moment);
        }
        EXPECT_EQ(moments, c.moments);
    }
}

TEST(HoldKeyRecognizerTest, OnlyFnSwallowsTheFnKeyEvents) {
    struct Case {
        WatchedKey key;
        KeyEvent event;
        bool pass;
    };
    // No hold is open when these events arrive: swallowing depends on the key code and the
    // WatchedKey setting, not on isDown_. Flag changes pass even for Fn, since handle() treats
    // them in another branch.
    const Case cases[] = {
        {fnKey, down(keycode::functionKeyEvent), false},
        {fnKey, up(keycode::functionKeyEvent), false},
        {fnKey, down(letterC), true},
        {rightOption, down(keycode::functionKeyEvent), true},
        {fnKey, flags(keycode::function, f::secondaryFn), true},
        {rightOption, flags(keycode::rightOption, f::rightOption), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event.keyCode);
        HoldKeyRecognizer recognizer(c.key);
        EXPECT_EQ(recognizer.handle(c.event).pass, c.pass);
    }
}

}  // namespace
}  // namespace platform::events
