#include "aurelon/shared/PunctuationCommitLayer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using namespace std::chrono_literals;

// Collects updates from the layer's callback; timer updates arrive from the layer's own thread.
struct Recorder {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<CommitLayerUpdate> updates;

    PunctuationCommitLayer::UpdateCallback callback() {
        return [this](const CommitLayerUpdate& update) {
            std::lock_guard lock(mutex);
            updates.push_back(update);
            arrived.notify_all();
        };
    }
    CommitLayerUpdate waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return updates.size() >= count; });
        return updates[count - 1];
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return updates.size();
    }
};

class PunctuationCommitLayerTest : public ::testing::Test {
protected:
    platform::dispatch::ManualClock clock;
    Recorder recorder;
};

TEST_F(PunctuationCommitLayerTest, PunctuationSplitsCommittedAndGhostText) {
    struct Case {
        const char* partial;
        const char* committed;
        const char* ghost;
        const char* mark;  // nullptr: no reason
    };
    const Case cases[] = {
        {"Hi there. How are", "Hi there. ", "How are", "."},
        {"Done.", "Done. ", "", "."},
        {"One.  Two", "One.  ", "Two", "."},
        {"Wait... what? no", "Wait... what? ", "no", "?"},
        {"hello world", "", "hello world", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.partial);
        PunctuationCommitLayer layer(1.0, {".", "?", "!"}, true, clock);
        const auto update = layer.processPartialText(c.partial);
        EXPECT_EQ(update.committedText, c.committed);
        EXPECT_EQ(update.ghostText, c.ghost);
        EXPECT_EQ(update.totalText, std::string(c.committed) + c.ghost);
        if (c.mark) {
            EXPECT_EQ(update.lastCommitReason, CommitReason::punctuation(c.mark));
        } else {
            EXPECT_FALSE(update.lastCommitReason.has_value());
        }
    }
}

TEST_F(PunctuationCommitLayerTest, EndOfUtteranceJoinsWithoutDoubleSpaces) {
    PunctuationCommitLayer layer(1.0, {".", "?", "!"}, true, clock);
    layer.setUpdateCallback(recorder.callback());
    layer.processPartialText("Wait... what? no");
    const auto update = layer.processEOU();
    EXPECT_EQ(update.committedText, "Wait... what? no");
    EXPECT_EQ(update.ghostText, "");
    EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());
    EXPECT_EQ(recorder.size(), 2u);

    const auto again = layer.processEOU();  // nothing left: same texts, still reported
    EXPECT_EQ(again.committedText, "Wait... what? no");
    EXPECT_EQ(again.lastCommitReason, CommitReason::endOfUtterance());
    EXPECT_EQ(recorder.size(), 3u);
}

TEST_F(PunctuationCommitLayerTest, QuietTimeCommitsTheGhostThenManualCommitJoinsWithASpace) {
    PunctuationCommitLayer layer(1.0, {".", "?", "!"}, true, clock);
    layer.setUpdateCallback(recorder.callback());
    layer.processPartialText("hello world");
    clock.waitForSleepers(1);
    clock.advance(999ms);
    EXPECT_EQ(recorder.size(), 1u);
    clock.advance(1ms);
    const auto timeout = recorder.waitFor(2);
    EXPECT_EQ(timeout.committedText, "hello world");
    EXPECT_EQ(timeout.ghostText, "");
    EXPECT_EQ(timeout.lastCommitReason, CommitReason::debounceTimeout());

    layer.processPartialText("again");
    const auto manual = layer.manualCommit();
    EXPECT_EQ(manual.committedText, "hello world again");
    EXPECT_EQ(manual.lastCommitReason, CommitReason::manualCommit());
}

TEST_F(PunctuationCommitLayerTest, OnlyTheLatestTimerFires) {
    PunctuationCommitLayer layer(1.0, {".", "?", "!"}, true, clock);
    layer.setUpdateCallback(recorder.callback());
    layer.processPartialText("first");
    clock.waitForSleepers(1);
    clock.advance(600ms);
    layer.processPartialText("first second");
    clock.advance(900ms);  // 1.5 s after the first text, 0.9 s after the second
    layer.manualCommit();  // flushes: if the first timer had fired, it would have come before this
    ASSERT_EQ(recorder.size(), 3u);
    EXPECT_EQ(recorder.waitFor(3).lastCommitReason, CommitReason::manualCommit());
    EXPECT_EQ(recorder.waitFor(3).committedText, "first second");
}

TEST_F(PunctuationCommitLayerTest, TimerCommitsAfterTheLatestTextOnly) {
    PunctuationCommitLayer layer(1.0, {".", "?", "!"}, true, clock);
    layer.setUpdateCallback(recorder.callback());
    layer.processPartialText("first");
    clock.waitForSleepers(1);
    clock.advance(600ms);
    layer.processPartialText("first second");
    clock.advance(1000ms);
    const auto fired = recorder.waitFor(3);
    EXPECT_EQ(fired.committedText, "first second");
    EXPECT_EQ(fired.lastCommitReason, CommitReason::debounceTimeout());
}

TEST_F(PunctuationCommitLayerTest, PunctuationEmptyTextAndDisabledTimeoutArmNothingThatCommits) {
    {
        PunctuationCommitLayer layer(1.0, {".", "?", "!"}, true, clock);
        layer.setUpdateCallback(recorder.callback());
        layer.processPartialText("Hi there. How are");
        layer.processPartialText("");  // arms a timer whose firing reports nothing
        clock.waitForSleepers(1);
        clock.advance(1h);
        clock.waitForSleepers(0);
    }
    EXPECT_EQ(recorder.size(), 2u);
    {
        PunctuationCommitLayer layer(1.0, {".", "?", "!"}, false, clock);
        layer.setUpdateCallback(recorder.callback());
        layer.processPartialText("never committed");
        clock.waitForSleepers(1);
        clock.advance(1h);
        EXPECT_EQ(layer.manualCommit().committedText, "never committed");
    }
    EXPECT_EQ(recorder.size(), 4u);
}

TEST_F(PunctuationCommitLayerTest, ResetReportsEmptyTextsAndTextIsNotDeduplicated) {
    PunctuationCommitLayer layer(1.0, {".", "?", "!"}, true, clock);
    layer.setUpdateCallback(recorder.callback());
    layer.processPartialText("Hi. A");
    EXPECT_EQ(layer.processPartialText("Hi. A b").committedText, "Hi. Hi. ");
    layer.reset();
    const auto reset = recorder.waitFor(3);
    EXPECT_EQ(reset.committedText, "");
    EXPECT_EQ(reset.ghostText, "");
    EXPECT_EQ(reset.totalText, "");
    EXPECT_FALSE(reset.lastCommitReason.has_value());
}

// A manual clock that tells when a thread other than the test's asks for the wall time while
// watched: the timer asks for it while holding the layer's state lock, just before it delivers.
class WatchedClock final : public platform::dispatch::Clock {
public:
    platform::dispatch::ManualClock manual;

    TimePoint now() const override { return manual.now(); }
    bool sleepUntil(TimePoint deadline, std::stop_token stop) override {
        return manual.sleepUntil(deadline, std::move(stop));
    }
    std::chrono::system_clock::time_point wallNow() const override {
        if (std::this_thread::get_id() != testThread_) {
            std::lock_guard lock(mutex_);
            if (watching_) {
                watching_ = false;
                asked_ = true;
                changed_.notify_all();
            }
        }
        return manual.wallNow();
    }
    void watch() {
        std::lock_guard lock(mutex_);
        watching_ = true;
    }
    void waitUntilAsked() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return asked_; });
    }

private:
    std::thread::id testThread_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool watching_ = false;
    mutable bool asked_ = false;
};

TEST_F(PunctuationCommitLayerTest, ACallbackSetWhileTheTimerDeliversTakesItsUpdate) {
    // The timer makes its update while the first callback still runs on this thread; a callback
    // set there, before the timer's update is handed over, receives it.
    WatchedClock watched;
    PunctuationCommitLayer layer(1.0, {"."}, true, watched);
    bool first = true;
    layer.setUpdateCallback([&](const CommitLayerUpdate&) {
        if (!std::exchange(first, false)) return;
        watched.manual.waitForSleepers(1);
        watched.watch();
        watched.manual.advance(1s);
        watched.waitUntilAsked();
        layer.setUpdateCallback(recorder.callback());
    });
    layer.processPartialText("hello");
    const auto fired = recorder.waitFor(1);
    EXPECT_EQ(fired.committedText, "hello");
    EXPECT_EQ(fired.lastCommitReason, CommitReason::debounceTimeout());
}

// The timer makes its commit while a callback on another thread calls back into the layer. Neither
// may wait for the other: the callback's own update follows the timer's, one callback at a time.
TEST_F(PunctuationCommitLayerTest, ACallbackCallingBackWhileTheTimerCommitsDoesNotDeadlock) {
    // Leaked on purpose should the layer deadlock: its threads would still block on it.
    auto* watched = new WatchedClock;
    auto* layer = new PunctuationCommitLayer(1.0, {"."}, true, *watched);
    std::atomic<int> calls{0};
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    layer->setUpdateCallback([&, rec = recorder.callback()](const CommitLayerUpdate& update) {
        const int now = ++running;
        mostAtOnce = std::max(mostAtOnce.load(), now);
        rec(update);
        if (calls++ == 0) {
            watched->manual.waitForSleepers(1);
            watched->watch();
            watched->manual.advance(1s);
            // The timer has made its update under the state lock and is about to hand it over.
            watched->waitUntilAsked();
            layer->manualCommit();
        }
        --running;
    });

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread caller([&] {
        layer->processPartialText("hello");
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_all();
    });
    // A watchdog, not a synchronisation: a deadlock fails the test instead of hanging the run.
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, 30s, [&] { return done; })) {
        caller.detach();
        FAIL() << "the layer deadlocked delivering the timer's commit";
    }
    lock.unlock();
    caller.join();

    recorder.waitFor(3);
    delete layer;
    delete watched;
    ASSERT_EQ(recorder.size(), 3u);
    const std::optional<CommitReason> reasons[] = {std::nullopt, CommitReason::debounceTimeout(),
                                                   CommitReason::manualCommit()};
    const char* const committed[] = {"", "hello", "hello"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recorder.updates[i].lastCommitReason, reasons[i]) << i;
        EXPECT_EQ(recorder.updates[i].committedText, committed[i]) << i;
    }
    EXPECT_EQ(mostAtOnce.load(), 1);
}

// A callback that calls back into the layer sees that call's update after it has returned, not
// inside itself, and the call returns the update all the same.
TEST_F(PunctuationCommitLayerTest, AnUpdateMadeInsideACallbackFollowsIt) {
    PunctuationCommitLayer layer(1.0, {"."}, true, clock);
    std::vector<std::string> events;
    bool calledBack = false;
    std::optional<CommitLayerUpdate> returned;
    layer.setUpdateCallback([&](const CommitLayerUpdate& update) {
        events.push_back("enter " + update.totalText);
        if (!std::exchange(calledBack, true)) returned = layer.processPartialText("Hi. there");
        events.push_back("leave " + update.totalText);
    });
    layer.processPartialText("Hi");
    EXPECT_EQ(events,
              (std::vector<std::string>{"enter Hi", "leave Hi", "enter Hi. there", "leave Hi. there"}));
    ASSERT_TRUE(returned);
    EXPECT_EQ(returned->committedText, "Hi. ");
    EXPECT_EQ(returned->ghostText, "there");
}

TEST_F(PunctuationCommitLayerTest, MarksAreWholeCharacters) {
    PunctuationCommitLayer layer(1.0, {"。", "！"}, true, clock);
    const auto update = layer.processPartialText("你好。我是");
    EXPECT_EQ(update.committedText, "你好。 ");
    EXPECT_EQ(update.ghostText, "我是");
}

TEST_F(PunctuationCommitLayerTest, RejectsTimeoutsThatCannotBeCounted) {
    for (double bad : {-1.0, std::nan(""), double(INFINITY), 1e12}) {
        EXPECT_THROW(PunctuationCommitLayer(bad, {"."}, true, clock), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace aurelon
