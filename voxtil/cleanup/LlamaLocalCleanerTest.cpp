#include "voxtil/cleanup/LlamaLocalCleaner.h"

#include <gtest/gtest.h>

#include <thread>

#include <llama.h>

#include "testing/Processors.h"
#include "testing/TemporaryDirectory.h"
#include "testing/llama/TinyLlama.h"

namespace voxtil {
namespace {

const std::string wordStart = "\u2581";

// Models written once for the whole suite.
class LlamaLocalCleanerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testing::TemporaryDirectory("voxtil-llama");
        // After the prompt's final ":" this model says " Hello there." and stops.
        testing::TinyLlama::Spec sentence;
        sentence.words = {"text", "Hello", "there", "good", "morning"};
        sentence.successors = {{":", wordStart + "Hello"},
                               {wordStart + "Hello", wordStart + "there"},
                               {wordStart + "there", "."},
                               {".", "</s>"}};
        testing::TinyLlama::write(sentencePath(), sentence);
        // This one repeats " Hello" until the limit stops it.
        testing::TinyLlama::Spec loop;
        loop.words = {"text", "Hello"};
        loop.successors = {{":", wordStart + "Hello"}, {wordStart + "Hello", wordStart + "Hello"}};
        testing::TinyLlama::write(loopPath(), loop);
        // Nothing chosen: what it says comes from its random weights alone.
        testing::TinyLlama::Spec random;
        random.seed = 7;
        random.words = {"text", "the", "quick", "brown", "fox"};
        testing::TinyLlama::write(randomPath(), random);
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    // One worker thread: the test machines run other work, and the library's workers spin while
    // they wait for each other.
    static LlamaLocalCleaner makeCleaner() {
        return LlamaLocalCleaner(platform::dispatch::SystemClock::shared(), 1);
    }

    static std::filesystem::path sentencePath() { return folder_->path() / "sentence.gguf"; }
    static std::filesystem::path loopPath() { return folder_->path() / "loop.gguf"; }
    static std::filesystem::path randomPath() { return folder_->path() / "random.gguf"; }

    void SetUp() override { ASSERT_EQ(LlamaLocalCleaner::liveHandles(), 0); }
    void TearDown() override { EXPECT_EQ(LlamaLocalCleaner::liveHandles(), 0); }

    static testing::TemporaryDirectory* folder_;
};

testing::TemporaryDirectory* LlamaLocalCleanerTest::folder_ = nullptr;

TEST_F(LlamaLocalCleanerTest, CleansAPieceWithTheModelsGreedyAnswer) {
    LlamaLocalCleaner cleaner;  // the application's settings, four threads
    ASSERT_TRUE(cleaner.load(sentencePath()));
    EXPECT_EQ(cleaner.generate("hello there", 20), "Hello there.");

    auto result = cleaner.clean("  hello\nthere \t", {});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "Hello there.");
    EXPECT_GE(result->ms, 0.0);

    // The same answer for words it does not share is no clean-up of them.
    EXPECT_EQ(cleaner.generate("good morning everyone", 20), "Hello there.");
    EXPECT_FALSE(cleaner.clean("good morning everyone", {}).has_value());
    cleaner.unload();
}

TEST_F(LlamaLocalCleanerTest, GenerationStopsAtTheTokenLimit) {
    LlamaLocalCleaner cleaner = makeCleaner();
    ASSERT_TRUE(cleaner.load(loopPath()));
    EXPECT_EQ(cleaner.generate("hello", 1), "Hello");
    EXPECT_EQ(cleaner.generate("hello", 5), "Hello Hello Hello Hello Hello");
    EXPECT_EQ(cleaner.generate("hello", 0), "");
    // A limit of 37 tokens for "hello hello": far too long an answer, refused.
    EXPECT_FALSE(cleaner.clean("hello hello", {}).has_value());
}

TEST_F(LlamaLocalCleanerTest, ATokenLongerThanThePieceBufferComesOutWhole) {
    // One token of 301 bytes (a space and 300 letters), more than the first buffer a token's text is
    // asked into holds.
    std::string word;
    for (int i = 0; i < 30; ++i) word += "abcdefghij";
    testing::TinyLlama::Spec spec;
    spec.words = {"text", word};
    spec.successors = {{":", wordStart + word}, {wordStart + word, "</s>"}};
    const auto path = folder_->path() / "long-token.gguf";
    testing::TinyLlama::write(path, spec);
    LlamaLocalCleaner cleaner = makeCleaner();
    ASSERT_TRUE(cleaner.load(path));
    EXPECT_EQ(cleaner.generate("hello", 4), word);
}

TEST_F(LlamaLocalCleanerTest, RandomWeightsGiveTheSameAnswerEveryTime) {
    LlamaLocalCleaner first = makeCleaner();
    LlamaLocalCleaner second = makeCleaner();
    ASSERT_TRUE(first.load(randomPath()));
    ASSERT_TRUE(second.load(randomPath()));
    const auto answer = first.generate("the quick brown fox", 12);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->empty());
    EXPECT_EQ(first.generate("the quick brown fox", 12), answer);
    EXPECT_EQ(second.generate("the quick brown fox", 12), answer);
}

TEST_F(LlamaLocalCleanerTest, EveryPieceStartsFromAnEmptyCache) {
    LlamaLocalCleaner cleaner = makeCleaner();
    ASSERT_TRUE(cleaner.load(sentencePath()));
    // Each clean-up takes a few dozen positions; without clearing, the 2048-token context would
    // be full long before the end and decoding would fail.
    for (int i = 0; i < 150; ++i) {
        auto result = cleaner.clean("hello there", {});
        ASSERT_TRUE(result.has_value()) << "clean-up " << i;
        ASSERT_EQ(result->text, "Hello there.");
    }
}

TEST_F(LlamaLocalCleanerTest, APromptThatCannotFitTheContextIsRefusedBeforeDecoding) {
    LlamaLocalCleaner cleaner = makeCleaner();
    ASSERT_TRUE(cleaner.load(loopPath()));

    // Count the prompt's tokens the way the cleaner does.
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    llama_model* vocabOnly = llama_model_load_from_file(loopPath().c_str(), params);
    ASSERT_NE(vocabOnly, nullptr);
    const std::string prompt = "text: hello\nout:";
    std::vector<llama_token> tokens(prompt.size() + 16);
    const int count = llama_tokenize(llama_model_get_vocab(vocabOnly), prompt.data(), int(prompt.size()),
                                     tokens.data(), int(tokens.size()), true, false);
    llama_model_free(vocabOnly);
    ASSERT_GT(count, 0);

    EXPECT_FALSE(cleaner.generate("hello", 2048 - count).has_value());
    const auto longest = cleaner.generate("hello", 2047 - count);
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(LlamaLocalCleaner::words(*longest).size(), std::size_t(2047 - count));
}

TEST_F(LlamaLocalCleanerTest, LoadsOnceAndUnloadsEveryHandle) {
    LlamaLocalCleaner cleaner = makeCleaner();
    EXPECT_FALSE(cleaner.clean("hello there", {}).has_value());  // nothing loaded
    EXPECT_FALSE(cleaner.generate("hello there", 4).has_value());

    ASSERT_TRUE(cleaner.load(sentencePath()));
    EXPECT_TRUE(cleaner.isLoaded());
    EXPECT_EQ(LlamaLocalCleaner::liveHandles(), 3);
    // A second load is a no-op that reports success, even for another path.
    EXPECT_TRUE(cleaner.load(folder_->path() / "missing.gguf"));
    EXPECT_EQ(LlamaLocalCleaner::liveHandles(), 3);
    EXPECT_EQ(cleaner.clean("hello there", {})->text, "Hello there.");

    cleaner.unload();
    EXPECT_FALSE(cleaner.isLoaded());
    EXPECT_EQ(LlamaLocalCleaner::liveHandles(), 0);
    EXPECT_FALSE(cleaner.clean("hello there", {}).has_value());
    cleaner.unload();  // safe when nothing is loaded

    // Loading again after an unload works.
    ASSERT_TRUE(cleaner.load(loopPath()));
    EXPECT_EQ(cleaner.generate("hello", 2), "Hello Hello");
}

TEST_F(LlamaLocalCleanerTest, ReleasingTheCleanerFreesItsHandles) {
    {
        LlamaLocalCleaner cleaner = makeCleaner();
        ASSERT_TRUE(cleaner.load(sentencePath()));
        EXPECT_EQ(LlamaLocalCleaner::liveHandles(), 3);
    }
    EXPECT_EQ(LlamaLocalCleaner::liveHandles(), 0);
}

TEST_F(LlamaLocalCleanerTest, FailedLoadsLeaveNothingLoaded) {
    const auto garbage = folder_->write("garbage.gguf", "this is not a model");
    for (const auto& path : {folder_->path() / "missing.gguf", garbage}) {
        SCOPED_TRACE(path.string());
        LlamaLocalCleaner cleaner = makeCleaner();
        EXPECT_FALSE(cleaner.load(path));
        EXPECT_FALSE(cleaner.isLoaded());
        EXPECT_EQ(LlamaLocalCleaner::liveHandles(), 0);
    }
}

TEST_F(LlamaLocalCleanerTest, NothingForBlankPiecesOrCancelledRequests) {
    LlamaLocalCleaner cleaner = makeCleaner();
    ASSERT_TRUE(cleaner.load(sentencePath()));
    EXPECT_FALSE(cleaner.clean("   \n \t ", {}).has_value());
    EXPECT_FALSE(cleaner.clean("", {}).has_value());
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_FALSE(cleaner.clean("hello there", cancelled.get_token()).has_value());
}

TEST_F(LlamaLocalCleanerTest, ConcurrentCallersAreServedOneAtATime) {
    LlamaLocalCleaner cleaner = makeCleaner();
    ASSERT_TRUE(cleaner.load(sentencePath()));
    std::vector<std::optional<LocalCleaner::Result>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] { results[t] = cleaner.clean("hello there", {}); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->text, "Hello there.");
    }
}

TEST(LlamaLocalCleanerRulesTest, TokenLimitGrowsWithTheInputUpToSixHundred) {
    EXPECT_EQ(LlamaLocalCleaner::tokenLimit(1200), 600);
    EXPECT_EQ(LlamaLocalCleaner::tokenLimit(5000), 600);
    EXPECT_EQ(LlamaLocalCleaner::tokenLimit(1100), 582);
    EXPECT_EQ(LlamaLocalCleaner::tokenLimit(10), 37);
    EXPECT_EQ(LlamaLocalCleaner::tokenLimit(0), 32);
}

TEST(LlamaLocalCleanerRulesTest, WordsKeepLettersAndDigitsBetweenWhiteSpace) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(LlamaLocalCleaner::words("Don't  stop, 2 times!"), (Words{"dont", "stop", "2", "times"}));
    EXPECT_EQ(LlamaLocalCleaner::words("12:30 -- Café\tÜBER\nall"), (Words{"1230", "café", "über", "all"}));
    EXPECT_EQ(LlamaLocalCleaner::words(" ... "), Words{});
}

TEST(LlamaLocalCleanerRulesTest, AcceptsOnlyOutputsCloseToTheInput) {
    struct Case {
        std::string output;
        std::string input;
        std::optional<std::string> accepted;
    };
    const std::string ten = "one two three four five six seven eight nine ten";
    const Case cases[] = {
        {"send it now", "send it now", "send it now"},
        {"  Send it now.\n", "send it now", "Send it now."},
        {"", "send it now", std::nullopt},
        {" \n\t ", "send it now", std::nullopt},
        {"!!!", "!!! ???", std::nullopt},  // no words at all
        {"yes", "!!! ???", std::nullopt},  // no input word supports it
        // Length: 12 input characters allow 12 + 3 + 12 = 27.
        {"abcd efg hij abcd efg hij..", "abcd efg hij", "abcd efg hij abcd efg hij.."},
        {"abcd efg hij abcd efg hij.....", "abcd efg hij", std::nullopt},
        // Characters are counted as people see them: "é" written with a combining accent is one.
        {"cafe\u0301 cafe\u0301 cafe\u0301 cafe\u0301!", "café café",
         "cafe\u0301 cafe\u0301 cafe\u0301 cafe\u0301!"},
        // Word count: at least 40 % of the input's.
        {"one two three", ten, std::nullopt},
        {"one two three four", ten, "one two three four"},
        // Support: at least 75 % of the output's words come from the input.
        {"one two three zebra", "one two three four", "one two three zebra"},
        {"one two zebra", "one two three four", std::nullopt},
        {"Meet at 12:30 today.", "meet at half past twelve today", "Meet at 12:30 today."},
        {"Buy a notebook.", "buy a note book", "Buy a notebook."},
        {"First.\n\nSecond.", "first second", "First.\n\nSecond."},
        {"First.\n\n\nSecond.", "first second", std::nullopt},
        // Control characters the input does not hold (Escape, Backspace) are refused; line breaks stay.
        {"send it\x1b[201~ now", "send it now", std::nullopt},
        {"send it\x08 now", "send it now", std::nullopt},
        {"send it\r\nnow", "send it now", "send it\r\nnow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output + " | " + c.input);
        EXPECT_EQ(LlamaLocalCleaner::accepted(c.output, c.input), c.accepted);
    }
}

// Four threads at most, and one for a process held to one processor (as a container's cpuset holds
// it): the library's workers spin while they wait for each other.
TEST(LlamaLocalCleanerThreadsTest, TheDefaultFollowsTheProcessorsTheProcessMayRunOn) {
    EXPECT_EQ(LlamaLocalCleaner::defaultThreads(), std::min(4, ::testing::ownProcessorCount()));
    EXPECT_EQ(::testing::onOneProcessor([] { return LlamaLocalCleaner::defaultThreads(); }), 1);
}

}  // namespace
}  // namespace voxtil
