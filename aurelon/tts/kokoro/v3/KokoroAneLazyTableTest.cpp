#include "aurelon/tts/kokoro/v3/KokoroAneLazyTable.h"

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using Table = KokoroAneLazyTable<int, std::shared_ptr<const std::string>>;
using Value = std::shared_ptr<const std::string>;

// What the loaders did, in order.
class Journal {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

std::stop_token stopped() {
    std::stop_source source;
    source.request_stop();
    return source.get_token();
}

TEST(KokoroAneLazyTableTest, ConcurrentCallersShareOneLoad) {
    Table table;
    std::atomic<int> loads = 0;
    std::latch started(1), release(1);
    const auto loader = [&] {
        ++loads;
        started.count_down();
        release.wait();
        return std::make_shared<const std::string>("bucket");
    };
    auto first = std::async(std::launch::async, [&] { return table.value(7, loader); });
    started.wait();
    auto second = std::async(std::launch::async, [&] { return table.value(7, loader); });
    EXPECT_FALSE(table.isLoaded(7));
    release.count_down();
    const Value a = first.get(), b = second.get();
    EXPECT_EQ(a, b);  // the very same value
    EXPECT_EQ(*a, "bucket");
    EXPECT_EQ(table.value(7, loader), a);
    EXPECT_EQ(loads, 1);
    EXPECT_TRUE(table.isLoaded(7));
    EXPECT_FALSE(table.hasFailed(7));
    EXPECT_FALSE(table.isLoaded(8));
}

TEST(KokoroAneLazyTableTest, AFailureIsKeptForEveryCaller) {
    Table table;
    std::atomic<int> loads = 0;
    std::latch started(1), release(1);
    const auto loader = [&]() -> Value {
        ++loads;
        started.count_down();
        release.wait();
        throw std::runtime_error("bucket 120 is damaged");
    };
    const auto call = [&] {
        try {
            table.value(120, loader);
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    auto first = std::async(std::launch::async, call);
    started.wait();
    auto second = std::async(std::launch::async, call);
    release.count_down();
    EXPECT_EQ(first.get(), "bucket 120 is damaged");
    EXPECT_EQ(second.get(), "bucket 120 is damaged");
    EXPECT_EQ(call(), "bucket 120 is damaged");
    EXPECT_EQ(loads, 1);
    EXPECT_TRUE(table.hasFailed(120));
    EXPECT_FALSE(table.isLoaded(120));
    // Other keys load as before.
    EXPECT_EQ(*table.value(64, [] { return std::make_shared<const std::string>("64"); }), "64");
}

// 200 is asked for first and loads slowly; 120 is asked for meanwhile by a caller that gives up at
// once. 120 loads only after 200 has finished, whether 200 succeeds or fails, and the load the
// cancelled caller started is kept for the next one. Meanwhile an already loaded key answers at once.
TEST(KokoroAneLazyTableTest, LoadsRunOneAtATimeInTheOrderAskedFor) {
    for (const bool firstFails : {false, true}) {
        SCOPED_TRACE(firstFails ? "200 fails" : "200 loads");
        Table table;
        Journal journal;
        const Value ready = table.value(1, [] { return std::make_shared<const std::string>("1"); });
        std::latch started(1), release(1);
        auto slow = std::async(std::launch::async, [&] {
            try {
                return table.value(200, [&]() -> Value {
                    journal.add("start 200");
                    started.count_down();
                    release.wait();
                    journal.add("end 200");
                    if (firstFails) throw std::runtime_error("200 failed");
                    return std::make_shared<const std::string>("200");
                });
            } catch (const std::runtime_error&) {
                return Value();
            }
        });
        started.wait();
        const auto load120 = [&] {
            journal.add("start 120");
            return std::make_shared<const std::string>("120");
        };
        EXPECT_THROW(table.value(120, load120, stopped()), platform::dispatch::CancellationError);
        EXPECT_EQ(table.value(1, load120), ready);
        EXPECT_EQ(journal.events(), (std::vector<std::string>{"start 200"}));
        release.count_down();
        EXPECT_EQ(*table.value(120, [] { return std::make_shared<const std::string>("second loader"); }),
                  "120");
        EXPECT_EQ(slow.get() == nullptr, firstFails);
        EXPECT_EQ(journal.events(), (std::vector<std::string>{"start 200", "end 200", "start 120"}));
    }
}

// Dropping lets go of the held values only: a caller's copy lives on, a failure stays failed, and
// a dropped key loads again when asked for.
TEST(KokoroAneLazyTableTest, DroppedValuesGoWhileCallersKeepTheirCopies) {
    Table table;
    int loads = 0;
    const auto loader = [&] { return std::make_shared<const std::string>("load " + std::to_string(++loads)); };
    const Value held = table.value(1, loader);
    table.value(2, loader);
    EXPECT_THROW(table.value(3, [] () -> Value { throw std::runtime_error("damaged"); }), std::runtime_error);
    const std::weak_ptr<const std::string> second = table.value(2, loader);
    table.dropValues();
    EXPECT_TRUE(table.loadedKeys().empty());
    EXPECT_TRUE(table.hasFailed(3));
    EXPECT_TRUE(second.expired());
    EXPECT_EQ(*held, "load 1");
    EXPECT_EQ(*table.value(1, loader), "load 3");
}

// A value dropped between its load's end and the moment its waiting caller wakes (another pass lets
// the buckets go) is loaded again for that caller. The drop is the next load in the queue, run by the
// loading thread right after it stored the value, so it nearly always comes before the caller wakes.
TEST(KokoroAneLazyTableTest, AValueDroppedBeforeItsCallerWokeIsLoadedAgainForIt) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Table table;
        std::atomic<int> loads = 0;
        std::latch started(1), release(1);
        auto waiting = std::async(std::launch::async, [&] {
            return table.value(1, [&] {
                if (++loads == 1) {
                    started.count_down();
                    release.wait();
                }
                return std::make_shared<const std::string>("bucket");
            });
        });
        started.wait();
        const auto dropEverything = [&] {
            table.dropValues();
            return std::make_shared<const std::string>("other");
        };
        EXPECT_THROW(table.value(2, dropEverything, stopped()), platform::dispatch::CancellationError);
        release.count_down();
        const Value value = waiting.get();
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(*value, "bucket");
    }
}

}  // namespace
}  // namespace aurelon
