/*
 * Checks the on-device mode against a scripted cleaner and a manual clock, so the expected times
 * are exact. The fixture passes both into the mode through its context, and the cleaner moves the
 * shared clock forward inside each call, which is what the mode's stopwatches then read. Printed
 * lines, cleaned texts, loads and unloads are recorded for comparison. A last test reads the real
 * memory figure of the test process.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "testing/TemporaryDirectory.h"
#include "voxtil/diagnostics/SelfTest.h"

namespace voxtil {
namespace {

using platform::dispatch::ManualClock;

// A cleaner that takes the virtual time the test scripts for each call and answers per call.
class ScriptedCleaner final : public LocalCleaner {
public:
    explicit ScriptedCleaner(ManualClock& clock) : clock_(clock) {}

    bool loads = true;
    std::vector<std::filesystem::path> loaded;
    int unloads = 0;
    // Per call in order: its time in milliseconds and its answer.
    std::deque<std::pair<double, std::optional<std::string>>> script;
    std::vector<std::string> pieces;

    bool load(const std::filesystem::path& path) override {
        loaded.push_back(path);
        // This step is the whole of load_and_warm_ms=812 in the expected headings. It is taken
        // also when the load is scripted to fail.
        clock_.advance(std::chrono::milliseconds(812));
        return loads;
    }
    void unload() override { ++unloads; }
    std::optional<Result> clean(const std::string& piece, std::stop_token) override {
        pieces.push_back(piece);
        // With no script left, a call takes 1 ms and returns its input. The front entry is copied
        // here, so popping it on the next line leaves ms and answer intact.
        auto [ms, answer] = script.empty() ? std::make_pair(1.0, std::optional<std::string>(piece)) : script.front();
        if (!script.empty()) script.pop_front();
        // Counting in nanoseconds keeps fractions: 95.5 ms becomes 95,500,000 ns, where whole
        // milliseconds would lose the half.
        clock_.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6)));
        if (!answer) return std::nullopt;
        return Result{*answer, ms};
    }

private:
    ManualClock& clock_;
};

class SelfTestLocalTest : public ::testing::Test {
protected:
    int localCases(const std::string& contents, const std::filesystem::path& model = "/models/tiny.gguf") {
        SelfTest::LocalContext context;
        context.cleaner = &cleaner;
        context.clock = &clock;
        context.peakMemoryMb = [this] {
            // Stays true if unload has not yet been called when the peak is read, which pins the
            // order of those two steps.
            memoryReadWhileLoaded = cleaner.unloads == 0;
            return std::int64_t{742};
        };
        context.print = [this](const std::string& line) { lines.push_back(line); };
        return SelfTest::localCases(folder.write("cases.json", contents), model, context);
    }

    // The cleaner keeps a reference to this clock, so the clock is declared first and destroyed
    // after it.
    ManualClock clock;
    ScriptedCleaner cleaner{clock};
    testing::TemporaryDirectory folder;
    std::vector<std::string> lines;
    bool memoryReadWhileLoaded = false;
};

TEST_F(SelfTestLocalTest, EachCaseRunsThreeTimesAndShowsItsMedianMaxAndThirdAnswer) {
    cleaner.script = {
        {210.4, "One."}, {180.9, "One."}, {950.2, "One."},     // case a
        {300.0, "Two."}, {100.0, "Two."}, {400.0, std::nullopt},  // case c: rejected in the third run
        {100.0, std::nullopt}, {90.0, std::nullopt}, {95.5, std::nullopt},
    };
    ASSERT_EQ(localCases(R"([{"id": "a", "text": "one"}, {"text": "no id"}, {"id": "c", "text": "two"},
                              {"id": "d", "text": "  \n "}, {"id": "e"}])"),
              0);
    // Times are cut, not rounded: case d sorts to 90, 95.5, 100 and shows 95. The medians 95.5,
    // 210.4 and 300 give 210 and 300, although one run took 950.2. Cases c and d are rejected, out
    // of five entries read.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "===== on-device, in the app: load_and_warm_ms=812",
                         "[a] ms median=210 max=950\n    out: One.",
                         "[c] ms median=300 max=400\n    out: (rejected by the checks, text kept as spoken)",
                         "[d] ms median=95 max=100\n    out: (rejected by the checks, text kept as spoken)",
                         "SUMMARY in_app: median_ms=210 slowest_ms=300 rejected=2/5 peak_memory_mb=742",
                     }));
    EXPECT_EQ(cleaner.pieces, (std::vector<std::string>{"one", "one", "one", "two", "two", "two", "  \n ",
                                                        "  \n ", "  \n "}));
    EXPECT_EQ(cleaner.loaded, std::vector<std::filesystem::path>{"/models/tiny.gguf"});
    EXPECT_EQ(cleaner.unloads, 1);
    EXPECT_TRUE(memoryReadWhileLoaded);
}

TEST_F(SelfTestLocalTest, TwoMediansGiveTheUpperOneAsMedianAndSlowest) {
    // The sorted medians are 100 and 300, and index 2 / 2 = 1 picks 300 for both figures.
    cleaner.script = {{300.0, "x"}, {300.0, "x"}, {300.0, "x"}, {100.0, "y"}, {100.0, "y"}, {100.0, "y"}};
    ASSERT_EQ(localCases(R"([{"id": "1", "text": "x"}, {"id": "2", "text": "y"}])"), 0);
    EXPECT_EQ(lines.back(), "SUMMARY in_app: median_ms=300 slowest_ms=300 rejected=0/2 peak_memory_mb=742");
}

TEST_F(SelfTestLocalTest, NoMeasurableCaseEndsWithoutASummary) {
    ASSERT_EQ(localCases("[]"), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"===== on-device, in the app: load_and_warm_ms=812"});
    EXPECT_EQ(cleaner.unloads, 1);
}

TEST_F(SelfTestLocalTest, AnUnreadableFileOrAModelThatDoesNotLoadFails) {
    // A null text makes the whole file unreadable, whereas an absent text, as in case e above,
    // just skips that case.
    EXPECT_EQ(localCases("[{\"id\": \"a\", \"text\": null}]"), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"could not read the cases file"});
    EXPECT_TRUE(cleaner.loaded.empty());

    lines.clear();
    cleaner.loads = false;
    EXPECT_EQ(localCases(R"([{"id": "a", "text": "one"}])", "/nowhere/model.gguf"), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"could not load the model at /nowhere/model.gguf"});
    // A failed load returns before the unload step.
    EXPECT_EQ(cleaner.unloads, 0);
}

TEST(SelfTestMemoryTest, PeakMemoryIsThisProcessesInMebibytes) {
    const std::int64_t before = SelfTest::peakMemoryMb();
    EXPECT_GT(before, 0);
    // A block larger than the whole earlier peak, every page touched, lifts the peak past it.
    std::vector<char> block(static_cast<std::size_t>(before + 64) * 1024 * 1024, 1);
    for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i);
    const std::int64_t after = SelfTest::peakMemoryMb();
    // With an earlier peak of 50 the block is 114 MiB, so the new peak must be at least 114. Read
    // as KiB it would be 116,736, beyond the upper bound of 65,536.
    EXPECT_GE(after, before + 64);
    EXPECT_LT(after, 64 * 1024);  // whole mebibytes, not KiB or bytes
}

}  // namespace
}  // namespace voxtil
