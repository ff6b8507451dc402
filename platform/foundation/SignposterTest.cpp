/*
 * Checks the begin and end events that intervals send to the process-wide observer. The fixture
 * installs an observer that copies events into a vector; the tests open and close intervals and
 * compare what was recorded. Because the observer is shared by the whole process, the fixture
 * removes it when a test finishes.
 */
#include "platform/foundation/Signposter.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::foundation {
namespace {

// Owns its strings, because an Event carries only views, which need not stay valid after the
// observer returns.
struct Recorded {
    Signposter::Event::Kind kind;
    std::string subsystem, category, name;
    std::uint64_t id;
};

class SignposterTest : public ::testing::Test {
protected:
    SignposterTest() {
        Signposter::setObserver([this](const Signposter::Event& e) {
            events.push_back(
                {e.kind, std::string(e.subsystem), std::string(e.category), std::string(e.name), e.id});
        });
    }
    // The observer captures this, so it has to go before the events vector is destroyed.
    ~SignposterTest() override { Signposter::setObserver({}); }
    std::vector<Recorded> events;
};

TEST_F(SignposterTest, IntervalsEndOnceWhetherEndedOrDestroyed) {
    const Signposter signposter("com.example", std::string(Signposter::pointsOfInterest));
    std::uint64_t firstId = 0;
    {
        auto first = signposter.beginInterval("Work");
        firstId = first.id();
        auto second = signposter.beginInterval("Inner");
        second.end();
        second.end();  // a second end adds nothing
        // After the move both objects are destroyed at the closing brace, yet only one end event
        // follows, so the total is two begins and two ends.
        auto moved = std::move(first);
    }
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, Signposter::Event::Kind::begin);
    EXPECT_EQ(events[0].name, "Work");
    EXPECT_EQ(events[0].subsystem, "com.example");
    EXPECT_EQ(events[0].category, "PointsOfInterest");
    EXPECT_EQ(events[1].name, "Inner");
    EXPECT_EQ(events[2].kind, Signposter::Event::Kind::end);
    EXPECT_EQ(events[2].name, "Inner");
    EXPECT_EQ(events[2].id, events[1].id);
    // The moved interval ends once, at the end of the scope, under its own id.
    EXPECT_EQ(events[3].kind, Signposter::Event::Kind::end);
    EXPECT_EQ(events[3].name, "Work");
    EXPECT_EQ(events[3].id, firstId);
    EXPECT_NE(events[0].id, events[1].id);
}

TEST_F(SignposterTest, AThrowingObserverDoesNotEscapeTheEndOfAnInterval) {
    const Signposter signposter("s", "c");
    auto interval = signposter.beginInterval("Work");
    Signposter::setObserver([](const Signposter::Event&) { throw std::runtime_error("observer"); });
    EXPECT_NO_THROW(interval.end());
    Signposter::setObserver({});
    // Without an observer nothing is delivered and nothing fails.
    EXPECT_NO_THROW(signposter.beginInterval("Quiet").end());
    // The one event is the begin of "Work", recorded before the throwing observer replaced the
    // fixture's.
    EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace platform::foundation
