/*
 * Exercises the logger end to end with its output functions replaced by ones that record into a
 * shared global. The fixture installs them and resets level and mirroring before each test, then
 * puts the defaults back, because that state is process-wide and would leak into later tests. The
 * tests log through ordinary loggers and inspect which entries reached the console list, the
 * system-log list, or both.
 */
#include "aurelon/shared/AppLogger.h"

#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/shared/OptionalWork.h"
#include "platform/foundation/Regex.h"

namespace aurelon {
namespace {

// Kept at namespace scope because the sinks are plain function pointers, whose lambdas cannot
// capture; the mutex is there since messages may arrive from more than one thread.
struct Captured {
    std::mutex mutex;
    std::vector<std::string> console;
    std::vector<std::tuple<AppLogger::Level, std::string, std::string, std::string>> systemLog;
    // Stands for the system log's own debug switch; the other levels do not depend on it.
    bool debugEnabled = true;
};
Captured captured;

// Captures both outputs so the tests see exactly what a user and the system log would get.
class AppLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Held until SetUp returns, so nothing may be logged in here: the sinks take the same
        // non-recursive mutex.
        std::lock_guard lock(captured.mutex);
        captured.console.clear();
        captured.systemLog.clear();
        captured.debugEnabled = true;
        AppLogger::Sinks sinks;
        sinks.writeConsole = [](std::string_view line) {
            std::lock_guard l(captured.mutex);
            captured.console.emplace_back(line);
            // Reporting success keeps log from printing its failure notice.
            return true;
        };
        sinks.writeSystemLog = [](AppLogger::Level level, std::string_view subsystem, std::string_view category,
                                  std::string_view message) {
            std::lock_guard l(captured.mutex);
            captured.systemLog.emplace_back(level, subsystem, category, message);
        };
        sinks.systemLogEnabled = [](AppLogger::Level level) {
            return level != AppLogger::Level::debug || captured.debugEnabled;
        };
        AppLogger::setSinks(sinks);
        AppLogger::setMinimumLevel(AppLogger::Level::debug);
        AppLogger::setMirrorsToConsole(true);
    }
    void TearDown() override {
        AppLogger::setSinks(AppLogger::defaultSinks());
        AppLogger::setMinimumLevel(AppLogger::Level::debug);
        AppLogger::setMirrorsToConsole(true);
    }
};

TEST_F(AppLoggerTest, WarningIsMirroredInTheExactConsoleFormat) {
    AppLogger logger("DownloadUtils");
    // The line break inside the message passes through unescaped, and one message stays one
    // console entry.
    logger.warning("Retrying\nsecond line");
    ASSERT_EQ(captured.console.size(), 1u);
    const platform::foundation::Regex format(
        "^\\[\\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] \\[WARN\\] \\[Aurelon\\.DownloadUtils\\] Retrying\nsecond line\n$");
    EXPECT_TRUE(format.fullMatch(captured.console[0])) << captured.console[0];
    ASSERT_EQ(captured.systemLog.size(), 1u);
    EXPECT_EQ(std::get<1>(captured.systemLog[0]), "com.aurelonlabs");
    EXPECT_EQ(std::get<2>(captured.systemLog[0]), "DownloadUtils");
}

// Optional work (a model set that only improves results) may fail on every start; its warnings and
// errors go to the system log at debug level and never to the console, on its own thread only, and
// faults stay faults.
TEST_F(AppLoggerTest, OptionalWorkLogsItsWarningsAndErrorsAtDebugLevel) {
    AppLogger logger("ModelHub");
    {
        const OptionalWork optional;
        logger.warning("AudioEncoder.mlmodelc was not found");
        {
            // This scope ends before the outer one; the next error must still be lowered, so
            // leaving the inner scope must not clear the state.
            const OptionalWork nested;
            logger.error("listing named none of the required files");
        }
        logger.error("still optional");
        // Joined at once, so its entry has a fixed place, fourth, in the recorded order.
        std::thread([&] { logger.warning("another thread's own work"); }).join();
        logger.fault("broken beyond the optional");
    }
    logger.warning("after the optional work");
    ASSERT_EQ(captured.systemLog.size(), 6u);
    // Three lowered messages, then the other thread's warning, the fault, and the warning logged
    // once the scope has ended.
    const AppLogger::Level expected[] = {AppLogger::Level::debug,   AppLogger::Level::debug,
                                         AppLogger::Level::debug,   AppLogger::Level::warning,
                                         AppLogger::Level::fault,   AppLogger::Level::warning};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(std::get<0>(captured.systemLog[i]), expected[i]) << i;
    // Only the last three entries are at warning or above, so the first console line belongs to
    // the other thread.
    ASSERT_EQ(captured.console.size(), 3u);
    EXPECT_NE(captured.console[0].find("another thread's own work"), std::string::npos);
    EXPECT_NE(captured.console[1].find("[FAULT]"), std::string::npos);
    EXPECT_NE(captured.console[2].find("after the optional work"), std::string::npos);
}

TEST_F(AppLoggerTest, OnlyWarningsAndAboveReachTheConsole) {
    AppLogger logger("Cat");
    struct Case {
        void (AppLogger::*method)(std::string_view) const;
        const char* word;  // nullptr: no console line
    };
    const Case cases[] = {
        {&AppLogger::debug, nullptr},     {&AppLogger::info, nullptr},   {&AppLogger::notice, nullptr},
        {&AppLogger::warning, "[WARN]"},  {&AppLogger::error, "[ERROR]"}, {&AppLogger::fault, "[FAULT]"},
    };
    for (const auto& c : cases) {
        // Cleared per case so that the counts below speak for one call.
        captured.console.clear();
        captured.systemLog.clear();
        (logger.*c.method)("m");
        EXPECT_EQ(captured.systemLog.size(), 1u);
        if (c.word == nullptr) {
            EXPECT_TRUE(captured.console.empty());
        } else {
            ASSERT_EQ(captured.console.size(), 1u);
            EXPECT_NE(captured.console[0].find(c.word), std::string::npos);
        }
    }
}

TEST_F(AppLoggerTest, MinimumLevelAndMirrorSwitchFilterBothOutputs) {
    AppLogger logger("Cat");
    AppLogger::setMinimumLevel(AppLogger::Level::error);
    logger.warning("dropped");
    EXPECT_TRUE(captured.console.empty());
    EXPECT_TRUE(captured.systemLog.empty());
    logger.error("kept");
    EXPECT_EQ(captured.console.size(), 1u);
    EXPECT_EQ(captured.systemLog.size(), 1u);

    AppLogger::setMinimumLevel(AppLogger::Level::debug);
    AppLogger::setMirrorsToConsole(false);
    // One console line and one system-log entry remain from before; this fault adds to the system
    // log alone.
    logger.fault("quiet");
    EXPECT_EQ(captured.console.size(), 1u);
    EXPECT_EQ(captured.systemLog.size(), 2u);
}

TEST_F(AppLoggerTest, DebugSwitchedOffInTheSystemLogProducesNothingButFaultsStillMirror) {
    // Debug now has no output at all: the system log refuses it, and it lies below the console's
    // warning threshold.
    captured.debugEnabled = false;
    AppLogger logger("Cat");
    logger.debug("invisible");
    EXPECT_TRUE(captured.systemLog.empty());
    EXPECT_TRUE(captured.console.empty());
    logger.fault("visible");
    EXPECT_EQ(captured.console.size(), 1u);
}

TEST_F(AppLoggerTest, EmptyCategoryAndSubsystemCapturedAtCreation) {
    AppLogger empty("");
    empty.error("x");
    ASSERT_EQ(captured.console.size(), 1u);
    EXPECT_NE(captured.console[0].find("] [Aurelon.] x\n"), std::string::npos);

    AppLogger before("Before");
    // The default is shared by the process, so it is restored before the checks; each logger
    // copied it at construction, so neither the change nor the restoring alters an existing one.
    const std::string saved = AppLogger::defaultSubsystem;
    AppLogger::defaultSubsystem = "com.example.other";
    AppLogger after("After");
    AppLogger::defaultSubsystem = saved;
    EXPECT_EQ(before.subsystem(), "com.aurelonlabs");
    EXPECT_EQ(after.subsystem(), "com.example.other");
    EXPECT_EQ(AppLogger("com.aurelon.tts", "Kokoro").subsystem(), "com.aurelon.tts");
}

TEST_F(AppLoggerTest, LevelsOrderAndRawValues) {
    EXPECT_LT(AppLogger::Level::debug, AppLogger::Level::fault);
    EXPECT_GT(AppLogger::Level::warning, AppLogger::Level::notice);
    EXPECT_LT(AppLogger::Level::warning, AppLogger::Level::error);
    EXPECT_EQ(AppLogger::levelFromRawValue(3), AppLogger::Level::warning);
    // Values just outside 0 to 5 on either side give nothing.
    EXPECT_EQ(AppLogger::levelFromRawValue(6), std::nullopt);
    EXPECT_EQ(AppLogger::levelFromRawValue(-1), std::nullopt);
}

}  // namespace
}  // namespace aurelon
