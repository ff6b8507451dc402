/*
 * Plays recorded key events through the evdev tap and checks what reaches its handler, its port
 * state and the list of hold keys on offer. The tap reads the recording on its own thread and
 * posts recognised moments to a manual main loop, so the tests run that loop until enough events
 * have arrived. Whether a recording waits or ends when it runs out decides if the tap sees a quiet
 * keyboard or a lost one. The last two tests need no tap: they query key capabilities and count
 * which source was opened.
 */
#include "voxtil/desktop/EvdevHotkeyTap.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "platform/events/EvdevKeyboards.h"
#include "voxtil/desktop/HoldKeyAvailability.h"

namespace voxtil {
namespace {

using platform::events::InputEvent;
using Event = HotkeyTap::Event;

// A recorded stream played through the reader's own source interface. After the recording it
// either waits until interrupted (the keyboard stays, silent) or ends (the keyboard was unplugged).
class RecordedSource final : public platform::events::InputEventSource {
public:
    RecordedSource(std::vector<InputEvent> events, std::set<std::uint16_t> keys, bool endsAfter)
        : events_(events.begin(), events.end()), keys_(std::move(keys)), endsAfter_(endsAfter) {}

    // Called on the tap's reader thread. An interrupt takes precedence over events still queued,
    // which are then never delivered. The wait tests its predicate first, so an interrupt that
    // came before the wait is not missed.
    std::optional<InputEvent> next() override {
        std::unique_lock lock(mutex_);
        if (!events_.empty() && !interrupted_) {
            const auto event = events_.front();
            events_.pop_front();
            return event;
        }
        if (!endsAfter_) wake_.wait(lock, [&] { return interrupted_; });
        return std::nullopt;
    }
    // The tap calls this from another thread and then joins the reader, so a waiting next() has to
    // wake or the join would never return. The flag is not reset, so an interrupted source stays
    // finished and each opening needs a new one.
    void interrupt() override {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        wake_.notify_all();
    }
    bool hasKey(std::uint16_t code) const override { return keys_.count(code) > 0; }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<InputEvent> events_;
    std::set<std::uint16_t> keys_;
    bool endsAfter_;
    bool interrupted_ = false;
};

// In evdev a key value of 1 is a press, 0 a release and 2 an autorepeat; the SYN_REPORT event
// closes the group of changes that belong together.
std::vector<InputEvent> press(std::uint16_t key) { return {{EV_KEY, key, 1}, {EV_SYN, SYN_REPORT, 0}}; }
std::vector<InputEvent> release(std::uint16_t key) { return {{EV_KEY, key, 0}, {EV_SYN, SYN_REPORT, 0}}; }
std::vector<InputEvent> operator+(std::vector<InputEvent> a, const std::vector<InputEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Six events are expected from the stream. The first hold gives pressed and released, with the
// repeat adding nothing. The right meta key is not the watched key and gives none. Pressing C
// during the second hold gives pressed and interrupted, and the later release of right alt adds
// nothing. The last hold gives pressed and released.
TEST(EvdevHotkeyTapTest, HoldsFromARecordedStreamReachTheHandlerInOrder) {
    platform::dispatch::ManualMainLoop loop;
    const auto stream = press(KEY_RIGHTALT) + std::vector<InputEvent>{{EV_KEY, KEY_RIGHTALT, 2}} +
                        release(KEY_RIGHTALT) + press(KEY_RIGHTMETA) + release(KEY_RIGHTMETA) + press(KEY_RIGHTALT) +
                        press(KEY_C) + release(KEY_C) + release(KEY_RIGHTALT) + press(KEY_RIGHTALT) +
                        release(KEY_RIGHTALT);
    int opened = 0;
    // The factory returns a function that is called at once with the hold key. The opener refers
    // to the stream and the counter, which are declared before the tap and so outlive it.
    auto tap = EvdevHotkeyTap::factory(loop, [&] {
        ++opened;
        return platform::events::EvdevOpening{
            std::make_unique<RecordedSource>(stream, std::set<std::uint16_t>{KEY_RIGHTALT}, false), ""};
    })(HoldKey::rightOption);
    std::vector<Event> events;
    tap->setHandler([&](Event e) {
        // Recognition happens on the reader's thread, so this shows that the event crossed to the
        // loop's thread before the handler ran.
        EXPECT_TRUE(loop.isMainThread());
        events.push_back(e);
    });
    ASSERT_TRUE(tap->start());
    EXPECT_TRUE(tap->hasPort());
    // This recording waits after its last event, so the reader has not ended and the port is still
    // enabled however quickly the events were played.
    EXPECT_TRUE(tap->isPortEnabled());
    loop.runUntil([&] { return events.size() >= 6; });
    EXPECT_EQ(events, (std::vector<Event>{Event::pressed, Event::released, Event::pressed, Event::interrupted,
                                          Event::pressed, Event::released}));

    tap->stop();
    // stop() has joined the reader, so anything it posted is already queued and would be delivered
    // here.
    loop.runPending();
    EXPECT_EQ(events.size(), 6u);  // stopping is no interruption
    EXPECT_FALSE(tap->hasPort());
    EXPECT_FALSE(tap->isPortEnabled());
    EXPECT_EQ(opened, 1);
}

// An unplugged keyboard ends a hold with a release (as a lost X connection does) and disables the port; the controller's
// upkeep opens the keyboards again. Keyboards that cannot be read leave the tap unstarted with the
// reason.
TEST(EvdevHotkeyTapTest, AVanishedKeyboardEndsTheHoldAndCanBeOpenedAgain) {
    platform::dispatch::ManualMainLoop loop;
    int opened = 0;
    // The recording holds a press and no release, then ends. The second event can therefore come
    // only from the tapDisabled event that the reader feeds to the recogniser when its source
    // ends.
    EvdevHotkeyTap tap(HoldKey::fn, loop, [&] {
        ++opened;
        return platform::events::EvdevOpening{
            std::make_unique<RecordedSource>(press(KEY_FN), std::set<std::uint16_t>{KEY_FN}, true), ""};
    });
    std::vector<Event> events;
    tap.setHandler([&](Event e) { events.push_back(e); });
    ASSERT_TRUE(tap.start());
    loop.runUntil([&] { return events.size() >= 2; });
    EXPECT_EQ(events, (std::vector<Event>{Event::pressed, Event::released}));
    // A lost device clears only the listening flag; the port counts as present from a successful
    // start until stop().
    EXPECT_TRUE(tap.hasPort());
    loop.runUntil([&] { return !tap.isPortEnabled(); });
    // Reopening happens only while the port is disabled. The opener is called on this thread
    // before enablePort() returns, so the count is 2 at once, and the replayed recording brings
    // the events from 2 to 4.
    tap.enablePort();
    EXPECT_EQ(opened, 2);
    loop.runUntil([&] { return events.size() >= 4; });
    tap.stop();

    // An opening without a source starts no reader thread; its problem text is kept and start()
    // returns false.
    EvdevHotkeyTap denied(HoldKey::rightOption, loop, [] {
        return platform::events::EvdevOpening{nullptr, "no permission to read the keyboards"};
    });
    EXPECT_FALSE(denied.start());
    EXPECT_EQ(denied.problem(), "no permission to read the keyboards");
    EXPECT_FALSE(denied.hasPort());
}

// The hold keys offered are those some keyboard has; all of them when none can be read.
TEST(EvdevHotkeyTapTest, TheKeyListFollowsTheKeyboardsCapabilities) {
    // Builds an opener for a keyboard with the given keys. The inner lambda keeps its own copy of
    // the set, because the parameter is gone once this returns. The recording is empty since only
    // hasKey() is asked.
    const auto with = [](std::set<std::uint16_t> keys) {
        return [keys] {
            return platform::events::EvdevOpening{std::make_unique<RecordedSource>(std::vector<InputEvent>{}, keys, true),
                                                  ""};
        };
    };
    // KEY_A is no hold key and drops out. The result follows the order of allHoldKeys, which is
    // the list the function walks.
    EXPECT_EQ(holdKeysOnEvdevKeyboards(with({KEY_A, KEY_RIGHTALT})), (std::vector<HoldKey>{HoldKey::rightOption}));
    EXPECT_EQ(holdKeysOnEvdevKeyboards(with({KEY_RIGHTMETA, KEY_FN})),
              (std::vector<HoldKey>{HoldKey::rightCommand, HoldKey::fn}));
    EXPECT_EQ(holdKeysOnEvdevKeyboards([] { return platform::events::EvdevOpening{nullptr, "denied"}; }),
              (std::vector<HoldKey>{allHoldKeys.begin(), allHoldKeys.end()}));
}


// The menu's and the dashboard's lists follow the route the key is watched through: the evdev
// keyboards' keys where they are read, the X keyboard map's elsewhere, and neither is opened for
// the other's route.
TEST(EvdevHotkeyTapTest, TheOfferedKeysComeFromTheRouteThatWatchesTheKey) {
    // Each counter belongs to one reader, and the two readers yield lists with no key in common,
    // so both the counts and the result show which one was used.
    int evdevOpened = 0, xRead = 0;
    const auto evdev = [&evdevOpened] {
        ++evdevOpened;
        return platform::events::EvdevOpening{
            std::make_unique<RecordedSource>(std::vector<InputEvent>{}, std::set<std::uint16_t>{KEY_A, KEY_RIGHTMETA},
                                             true),
            ""};
    };
    const auto xMap = [&xRead] {
        ++xRead;
        return std::vector<HoldKey>{HoldKey::rightOption, HoldKey::fn};
    };
    struct Case {
        HoldKeyRoute route;
        std::vector<HoldKey> expected;
        int evdevOpens, xReads;
    };
    // Only the evdev route opens the keyboards; the other three, commandsOnly included, read the X
    // map once.
    const Case cases[] = {
        {HoldKeyRoute::evdev, {HoldKey::rightCommand}, 1, 0},
        {HoldKeyRoute::xinput2, {HoldKey::rightOption, HoldKey::fn}, 0, 1},
        {HoldKeyRoute::xwaylandXInput2, {HoldKey::rightOption, HoldKey::fn}, 0, 1},
        {HoldKeyRoute::commandsOnly, {HoldKey::rightOption, HoldKey::fn}, 0, 1},
    };
    for (const auto& c : cases) {
        // Both counters start from zero for each route, so a read in one case cannot hide in the
        // next.
        evdevOpened = xRead = 0;
        const auto list = holdKeyListFor(c.route, evdev, xMap);
        EXPECT_EQ(evdevOpened + xRead, 0) << "read when the list is shown, not when it is made";
        EXPECT_EQ(list(), c.expected) << static_cast<int>(c.route);
        EXPECT_EQ(evdevOpened, c.evdevOpens);
        EXPECT_EQ(xRead, c.xReads);
    }
}

}  // namespace
}  // namespace voxtil
