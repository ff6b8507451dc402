/*
 * Checks that a store bound with withModelStore is visible inside the operation, nests, ends on a
 * normal return and on an exception, and stays apart between threads. The first test walks through
 * these cases on one thread; the second holds two threads inside their bindings at once.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizerContext.h"

#include <gtest/gtest.h>

#include <barrier>
#include <stdexcept>
#include <thread>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsModelStore.h"

namespace aurelon {
namespace {

namespace synthesizer = PocketTtsSynthesizer;

// The folder need not exist: the tests compare the stores' addresses and languages and load no
// models.
std::unique_ptr<PocketTtsModelStore> makeStore(PocketTtsLanguage language) {
    return std::make_unique<PocketTtsModelStore>(language, std::filesystem::path("/nonexistent"),
                                                 PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
}

TEST(PocketTtsSynthesizerContextTest, AStoreIsSeenOnlyInsideItsBinding) {
    EXPECT_EQ(synthesizer::Context::modelStore(), nullptr);
    try {
        synthesizer::Context::requireModelStore();
        // Reached when requireModelStore returns instead of throwing; without this line the test
        // would pass silently.
        ADD_FAILURE() << "a store without a binding";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
        EXPECT_EQ(error.text(), "PocketTtsSynthesizer requires a model store context.");
    }

    const auto outer = makeStore(PocketTtsLanguage::english);
    const auto inner = makeStore(PocketTtsLanguage::german);
    const int value = synthesizer::withModelStore(*outer, [&] {
        EXPECT_EQ(&synthesizer::Context::requireModelStore(), outer.get());
        // The innermost binding counts, and the outer one is back after it.
        synthesizer::withModelStore(*inner,
                                    [&] { EXPECT_EQ(synthesizer::Context::modelStore(), inner.get()); });
        EXPECT_EQ(synthesizer::Context::modelStore(), outer.get());
        // The value checks that withModelStore hands back the operation's result.
        return 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(synthesizer::Context::modelStore(), nullptr);

    // A failing operation passes its error on unchanged, and its binding ends too.
    EXPECT_THROW(synthesizer::withModelStore(*outer, []() -> int { throw std::out_of_range("inner"); }),
                 std::out_of_range);
    EXPECT_EQ(synthesizer::Context::modelStore(), nullptr);
}

TEST(PocketTtsSynthesizerContextTest, ConcurrentCallsEachSeeTheirOwnStore) {
    const auto english = makeStore(PocketTtsLanguage::english);
    const auto german = makeStore(PocketTtsLanguage::german);
    // Both threads are inside their bindings at the same time before either looks.
    std::barrier bound(2);
    const auto run = [&](PocketTtsModelStore& store, PocketTtsLanguage& seen) {
        synthesizer::withModelStore(store, [&] {
            // The first wait returns once both stores are bound, so a pointer shared by the
            // threads would show one of them the wrong language. The second wait keeps both
            // bindings alive until both threads have looked.
            bound.arrive_and_wait();
            seen = synthesizer::Context::requireModelStore().language();
            bound.arrive_and_wait();
        });
    };
    PocketTtsLanguage first{}, second{};
    std::thread a([&] { run(*english, first); });
    std::thread b([&] { run(*german, second); });
    a.join();
    b.join();
    // The results are read after both joins, so the threads' writes are finished and visible here.
    EXPECT_EQ(first, PocketTtsLanguage::english);
    EXPECT_EQ(second, PocketTtsLanguage::german);
    EXPECT_EQ(synthesizer::Context::modelStore(), nullptr);
}

}  // namespace
}  // namespace aurelon
