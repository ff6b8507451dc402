#include "aurelon/shared/ExclusiveDrain.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace aurelon {
namespace {

struct Recogniser {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool isDraining = false;
};

using Drain = ExclusiveDrain<Recogniser, true>;

// A stop already requested: a drain that would wait throws CancellationError at once instead of
// hanging the test, while a nested drain never waits and so never looks at it.
std::stop_token stopped() {
    std::stop_source source;
    source.request_stop();
    return source.get_token();
}

// A drain of another recogniser of the same type, run and finished inside a drain (from a callback,
// say), leaves the thread's record of the outer drain in place: a drain of the outer recogniser asked
// for afterwards, still inside it, is nested and does not wait for itself.
TEST(ExclusiveDrainTest, AnInnerDrainOfAnotherObjectKeepsTheOuterDrainNested) {
    Recogniser outer, other;
    {
        Drain first(outer, {});
        EXPECT_FALSE(first.nested());
        {
            Drain inner(other, {});
            EXPECT_FALSE(inner.nested());
            EXPECT_TRUE(other.isDraining);
            Drain again(other, stopped());
            EXPECT_TRUE(again.nested());
        }
        EXPECT_FALSE(other.isDraining);
        std::optional<Drain> afterInner;
        EXPECT_NO_THROW(afterInner.emplace(outer, stopped()));
        ASSERT_TRUE(afterInner);
        EXPECT_TRUE(afterInner->nested());
        afterInner.reset();
        EXPECT_TRUE(outer.isDraining);  // a nested drain's end leaves the outer one running
    }
    EXPECT_FALSE(outer.isDraining);
    // With every drain over, the next one is a drain of its own again.
    Drain fresh(outer, {});
    EXPECT_FALSE(fresh.nested());
    Drain beside(other, {});
    EXPECT_FALSE(beside.nested());
}

}  // namespace
}  // namespace aurelon
