#include "voxtil/desktop/RoutedHotkeyTap.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "testing/app/DictationRig.h"

namespace voxtil {
namespace {

using Event = HotkeyTap::Event;

// A key tap whose events the test emits, and which may refuse to start.
class ScriptedTap final : public HotkeyTap {
public:
    explicit ScriptedTap(bool starts) : starts_(starts) {}
    void setHandler(Handler handler) override { handler_ = std::move(handler); }
    bool start() override { return running_ = starts_; }
    void stop() override { running_ = false; }
    bool hasPort() const override { return running_; }
    bool isPortEnabled() const override { return running_ && enabled_; }
    void enablePort() override { enabled_ = true; }
    void emit(Event event) { handler_(event); }

    bool enabled_ = true;

private:
    Handler handler_;
    bool starts_;
    bool running_ = false;
};

struct Rig {
    std::shared_ptr<HoldCommands> commands = std::make_shared<HoldCommands>();
    ScriptedTap* keys = nullptr;
    std::unique_ptr<RoutedHotkeyTap> tap;
    std::vector<Event> events;

    Rig(bool keysStart, bool commandsAnswer, bool withKeys = true) {
        auto scripted = withKeys ? std::make_unique<ScriptedTap>(keysStart) : nullptr;
        keys = scripted.get();
        tap = std::make_unique<RoutedHotkeyTap>(std::move(scripted), commands, commandsAnswer);
        tap->setHandler([this](Event e) { events.push_back(e); });
    }
};

// Both routes agree on one held state: a command press while the key is held, or a release while
// nothing is held, changes nothing; toggle flips whichever state holds.
TEST(RoutedHotkeyTapTest, KeysAndCommandsShareOneHeldState) {
    Rig rig(true, true);
    ASSERT_TRUE(rig.tap->start());
    EXPECT_TRUE(rig.tap->keysRunning());
    rig.commands->deliver(DictationCommand::press);
    rig.commands->deliver(DictationCommand::press);
    rig.commands->deliver(DictationCommand::release);
    rig.commands->deliver(DictationCommand::release);
    rig.commands->deliver(DictationCommand::toggle);
    rig.commands->deliver(DictationCommand::toggle);
    rig.keys->emit(Event::pressed);
    rig.commands->deliver(DictationCommand::press);  // already held by the key
    rig.commands->deliver(DictationCommand::toggle);  // ends the key's hold
    rig.keys->emit(Event::pressed);
    rig.keys->emit(Event::interrupted);
    rig.commands->deliver(DictationCommand::release);  // nothing held after the interruption
    EXPECT_EQ(rig.events, (std::vector<Event>{Event::pressed, Event::released, Event::pressed, Event::released,
                                              Event::pressed, Event::released, Event::pressed,
                                              Event::interrupted}));

    rig.tap->stop();
    rig.commands->deliver(DictationCommand::toggle);
    EXPECT_EQ(rig.events.size(), 8u);
    EXPECT_FALSE(rig.tap->start());
}

// A key tap that cannot start (no X display, say) leaves the commands; with neither route the tap
// does not start and the controller tries again later. The port is the key tap's alone.
TEST(RoutedHotkeyTapTest, StartsWhenEitherRouteRuns) {
    struct Case {
        bool withKeys;
        bool keysStart;
        bool commandsAnswer;
        bool starts;
        bool hasPort;
    };
    const Case cases[] = {
        {true, true, false, true, true},
        {true, false, true, true, false},
        {false, false, true, true, false},
        {true, false, false, false, false},
        {false, false, false, false, false},
    };
    for (const auto& c : cases) {
        Rig rig(c.keysStart, c.commandsAnswer, c.withKeys);
        EXPECT_EQ(rig.tap->start(), c.starts) << c.withKeys << c.keysStart << c.commandsAnswer;
        EXPECT_EQ(rig.tap->hasPort(), c.hasPort);
        rig.commands->deliver(DictationCommand::press);
        EXPECT_EQ(rig.events.size(), c.commandsAnswer ? 1u : 0u);
    }

    Rig rig(true, true);
    ASSERT_TRUE(rig.tap->start());
    rig.keys->enabled_ = false;
    EXPECT_FALSE(rig.tap->isPortEnabled());
    rig.tap->enablePort();
    EXPECT_TRUE(rig.tap->isPortEnabled());
}

// When the controller replaces its tap (a new hold key), the commands go to the new one only.
TEST(RoutedHotkeyTapTest, CommandsFollowTheNewestTap) {
    auto commands = std::make_shared<HoldCommands>();
    std::vector<int> seen;
    auto first = std::make_unique<RoutedHotkeyTap>(nullptr, commands, true);
    first->setHandler([&](Event) { seen.push_back(1); });
    ASSERT_TRUE(first->start());
    commands->deliver(DictationCommand::toggle);
    first->stop();
    auto second = std::make_unique<RoutedHotkeyTap>(nullptr, commands, true);
    second->setHandler([&](Event) { seen.push_back(2); });
    ASSERT_TRUE(second->start());
    first.reset();
    commands->deliver(DictationCommand::toggle);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// A dictation started by "toggle" outlives the tap: after the hold key changes from the menu the
// next "toggle" ends it, and a late event of the stopped tap's key tap moves nothing.
TEST(RoutedHotkeyTapTest, AToggledHoldSurvivesTheTapBeingReplaced) {
    auto commands = std::make_shared<HoldCommands>();
    std::vector<Event> events;
    auto make = [&](std::unique_ptr<ScriptedTap> keys) {
        auto tap = std::make_unique<RoutedHotkeyTap>(std::move(keys), commands, true);
        tap->setHandler([&](Event e) { events.push_back(e); });
        EXPECT_TRUE(tap->start());
        return tap;
    };
    auto firstKeys = std::make_unique<ScriptedTap>(true);
    ScriptedTap* oldKeys = firstKeys.get();
    auto first = make(std::move(firstKeys));
    commands->deliver(DictationCommand::toggle);
    first->stop();
    oldKeys->emit(Event::released);  // queued before the stop, handed over after it
    auto second = make(std::make_unique<ScriptedTap>(true));
    first.reset();
    commands->deliver(DictationCommand::toggle);
    commands->deliver(DictationCommand::toggle);
    EXPECT_EQ(events, (std::vector<Event>{Event::pressed, Event::released, Event::pressed}));
}

// The commands in front of a real controller. A press the controller refuses, or a recording it ends
// by itself, leaves nothing held: the next "toggle" (or "press") starts the dictation at once,
// and the one after ends it.
TEST(RoutedHotkeyTapTest, APressTheControllerRefusedLeavesNothingHeld) {
    using Activity = DictationController::Activity;
    using testing::app::DictationRig;
    using ms = std::chrono::milliseconds;
    struct Case {
        const char* name;
        DictationCommand start;
        std::function<void(DictationRig&)> before;  // before the controller starts
        // Sends commands the controller turns down or outlives, then makes it ready again.
        std::function<void(DictationRig&, HoldCommands&)> refuse;
    };
    const auto failedModel = [](DictationRig& rig) {
        rig.backend->downloadError =
            std::make_exception_ptr(std::runtime_error("The hub could not be reached."));
    };
    const auto loadAgain = [](DictationRig& rig) {
        rig.backend->downloadError = nullptr;
        rig.controller->loadModel();
        rig.loop.runPending();
        ASSERT_TRUE(rig.controller->modelReady());
    };
    const Case cases[] = {
        {"toggle while the model is missing", DictationCommand::toggle, failedModel,
         [&](DictationRig& rig, HoldCommands& commands) {
             commands.deliver(DictationCommand::toggle);
             EXPECT_EQ(rig.controller->activity(), Activity::idle);
             loadAgain(rig);
         }},
        {"press while the model is missing", DictationCommand::press, failedModel,
         [&](DictationRig& rig, HoldCommands& commands) {
             commands.deliver(DictationCommand::press);
             EXPECT_EQ(rig.controller->activity(), Activity::idle);
             loadAgain(rig);
         }},
        {"toggle while the last dictation is written", DictationCommand::toggle,
         [](DictationRig& rig) { rig.work.setLatency(WorkKind::transcribe, ms(500)); },
         [](DictationRig& rig, HoldCommands& commands) {
             commands.deliver(DictationCommand::toggle);
             rig.speak(ms(500));
             commands.deliver(DictationCommand::toggle);
             ASSERT_EQ(rig.controller->activity(), Activity::working);
             commands.deliver(DictationCommand::toggle);  // turned down: still writing
             rig.finishUntilIdle();
             ASSERT_TRUE(rig.idle());
         }},
        {"toggle after the recording reached its length limit", DictationCommand::toggle,
         [](DictationRig& rig) { rig.maximumRecordingSamples = 16'000; },
         [](DictationRig& rig, HoldCommands& commands) {
             commands.deliver(DictationCommand::toggle);
             rig.speak(ms(1200));
             EXPECT_NE(rig.controller->activity(), Activity::listening);
             rig.finishUntilIdle();
             ASSERT_TRUE(rig.idle());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRig rig;
        c.before(rig);
        rig.startReady();
        auto commands = std::make_shared<HoldCommands>();
        commands->follow(rig.controller);
        // The commands' only route: they reach the controller through its own tap's handler.
        RoutedHotkeyTap tap(nullptr, commands, true);
        tap.setHandler(rig.tap().handler);
        ASSERT_TRUE(tap.start());

        c.refuse(rig, *commands);
        const std::size_t typed = rig.inserter->insertions.size();
        commands->deliver(c.start);
        EXPECT_EQ(rig.controller->activity(), Activity::listening);
        rig.speak(ms(500));
        commands->deliver(c.start == DictationCommand::press ? DictationCommand::release
                                                             : DictationCommand::toggle);
        EXPECT_EQ(rig.controller->activity(), Activity::working);
        rig.finishUntilIdle();
        EXPECT_EQ(rig.inserter->insertions.size(), typed + 1);
    }
}

}  // namespace
}  // namespace voxtil
