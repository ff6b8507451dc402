/*
 * Checks how an argument vector becomes one launch mode, and what running that mode leaves behind.
 * The table test passes whole argument lists to chooseMode and compares the result with a complete
 * expected LaunchMode, so no mode runs there. The later tests call run and look at the exit
 * status, standard output and standard error. Tests that may resolve the default model path first
 * point the data home at a temporary folder, because resolving it creates a directory.
 */
#include "voxtil/CommandLine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>

#include "platform/foundation/Directories.h"
#include "testing/TemporaryDirectory.h"
#include "voxtil/LaunchModes.h"

namespace voxtil {
namespace {

using Kind = LaunchMode::Kind;
using Args = std::vector<std::string>;

// Builds the expected side of a row. Arguments left out stay empty, so a row states only what its
// kind should carry.
LaunchMode mode(Kind kind, Args paths = {}, std::string value = {}, std::filesystem::path model = {}) {
    LaunchMode m;
    m.kind = kind;
    m.paths = std::move(paths);
    m.value = std::move(value);
    m.modelPath = std::move(model);
    return m;
}

TEST(CommandLineTest, TheFirstMatchingRowWins) {
    testing::TemporaryDirectory folder;
    // Has to be in place before chooseMode runs, since the default model path is derived from the
    // data home. Declared after the folder, it is undone before the folder goes away.
    platform::foundation::ScopedDirectoryOverride data(platform::foundation::Directories::Kind::dataHome,
                                                       folder / "data");
    const auto defaultModel = folder / "data" / "Voxtil" / "Models" / "cleanup-1-q8_0.gguf";
    struct Case {
        Args arguments;
        LaunchMode expected;
    };
    // The rows pin precedence as well as parsing. Help beats an unknown option (--bogus --help),
    // and an unknown option beats a valid mode (--polishbench --bogus --selftest a.wav). An
    // option's value is taken as it stands, so --polishtest --polishbench yields the value
    // "--polishbench", while --selftest takes everything after it as paths, even --help. For
    // --localtest, a following option is not taken as the model, so the default path stays.
    const Case cases[] = {
        {{"voxtil"}, mode(Kind::menuBar)},
        {{"voxtil", "--polishtest"},
         mode(Kind::usageError, {}, "option '--polishtest' needs a value: <base address>")},
        {{"voxtil", "--dashboard-snapshot"},
         mode(Kind::usageError, {}, "option '--dashboard-snapshot' needs a value: <image path>")},
        {{"voxtil", "--bogus"}, mode(Kind::usageError, {}, "unknown option '--bogus'")},
        {{"voxtil", "--selftest-typo", "a.wav"}, mode(Kind::usageError, {}, "unknown option '--selftest-typo'")},
        {{"voxtil", "notes.txt"}, mode(Kind::usageError, {}, "unexpected argument 'notes.txt'")},
        {{"voxtil", "--polishbench", "--bogus", "--selftest", "a.wav"},
         mode(Kind::usageError, {}, "unknown option '--bogus'")},
        {{"voxtil", "--bogus", "--help"}, mode(Kind::help)},
        {{"voxtil", "--localtest", "cases.json", "--polishbench"},
         mode(Kind::localTest, {}, "cases.json", defaultModel)},
        {{"voxtil", "--polishtest", "--polishbench"}, mode(Kind::polishTest, {}, "--polishbench")},
        {{"voxtil", "--selftest"}, mode(Kind::selfTest)},
        {{"voxtil", "--selftest", "a.wav", "--polishbench"},
         mode(Kind::selfTest, {"a.wav", "--polishbench"})},
        {{"voxtil", "--polishbench", "--selftest", "a.wav"}, mode(Kind::selfTest, {"a.wav"})},
        {{"voxtil", "--downloadtest", "--polishtest", "http://127.0.0.1:9"},
         mode(Kind::polishTest, {}, "http://127.0.0.1:9")},
        {{"voxtil", "--polishcases", "cases.json"}, mode(Kind::polishCases, {}, "cases.json")},
        {{"voxtil", "--localtest", "cases.json"}, mode(Kind::localTest, {}, "cases.json", defaultModel)},
        {{"voxtil", "--localtest", "cases.json", "model.gguf"},
         mode(Kind::localTest, {}, "cases.json", "model.gguf")},
        {{"voxtil", "--downloadtest"}, mode(Kind::downloadTest)},
        {{"voxtil", "--polishbench", "--downloadtest"}, mode(Kind::downloadTest)},
        {{"voxtil", "--polishbench"}, mode(Kind::polishBench)},
        {{"voxtil", "--dashboard-snapshot", "out.png"}, mode(Kind::dashboardSnapshot, {}, "out.png")},
        {{"voxtil", "--polishtest", "a", "--polishtest", "b"},
         mode(Kind::polishTest, {}, "a")},  // first occurrence
        {{"voxtil", "--SELFTEST", "-selftest", "--selftest=x"}, mode(Kind::usageError, {}, "unknown option '--SELFTEST'")},
        {{"--selftest"}, mode(Kind::selfTest)},  // position 0 is searched too
        {{"voxtil", "--help"}, mode(Kind::help)},
        {{"voxtil", "-h"}, mode(Kind::help)},
        {{"voxtil", "--version"}, mode(Kind::version)},
        {{"voxtil", "--polishbench", "--version", "--help"}, mode(Kind::version)},
        {{"voxtil", "--dashboard-snapshot", "out.png", "-h"}, mode(Kind::help)},
        {{"voxtil", "--help", "--selftest", "a.wav"}, mode(Kind::help)},
        {{"voxtil", "--selftest", "--help", "-h"}, mode(Kind::selfTest, {"--help", "-h"})},  // paths
        {{"voxtil", "-help", "--HELP", "-v"}, mode(Kind::usageError, {}, "unknown option '-help'")},
        {{"voxtil", "--press"}, mode(Kind::command, {}, "press")},
        {{"voxtil", "--release"}, mode(Kind::command, {}, "release")},
        {{"voxtil", "--toggle"}, mode(Kind::command, {}, "toggle")},
        {{"voxtil", "--toggle", "now"}, mode(Kind::usageError, {}, "unexpected argument 'now'")},
        {{"voxtil", "--release", "--polishbench"}, mode(Kind::polishBench)},
    };
    for (const auto& c : cases) {
        // Rows have no names, so the arguments identify the one that failed.
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(CommandLine::chooseMode(c.arguments), c.expected);
    }
}

TEST(CommandLineTest, TheDefaultModelPathIsBuiltOnlyWhenNeeded) {
    testing::TemporaryDirectory folder;
    platform::foundation::ScopedDirectoryOverride data(platform::foundation::Directories::Kind::dataHome,
                                                       folder / "data");
    // With a model given, the default path is never built and no directory appears. This call has
    // to come first, because the next one creates the directory checked here.
    CommandLine::chooseMode({"voxtil", "--localtest", "cases.json", "model.gguf"});
    EXPECT_FALSE(std::filesystem::exists(folder / "data" / "Voxtil"));
    CommandLine::chooseMode({"voxtil", "--localtest", "cases.json"});
    EXPECT_TRUE(std::filesystem::is_directory(folder / "data" / "Voxtil"));
}

TEST(CommandLineTest, TheChosenModeRunsAndItsStatusIsTheProcesses) {
    testing::TemporaryDirectory folder;
    // The temporary folder is empty, so reading the cases file fails and the mode ends at once
    // with status 1.
    const Args arguments{"voxtil", "--polishcases", (folder / "missing.json").string()};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = CommandLine::run(arguments);
    // Both captures end before the first expectation, so a failure message is printed instead of
    // being swallowed by the capture.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string complained = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(complained, "could not read the cases file\n");
    // The arguments given to run stay readable through arguments() after it has returned.
    EXPECT_EQ(CommandLine::arguments(), arguments);
}

// Standard output on a full disk: what the mode printed did not arrive, so the run fails and says
// why on standard error, even for a mode that would otherwise succeed.
TEST(CommandLineTest, OutputThatCouldNotBeWrittenFailsTheRun) {
    struct Case {
        Args arguments;
        // Also decides whether the write-failure message is expected: status 1 means yes, so the
        // usage error status must be a different number.
        int status;
    };
    const Case cases[] = {
        {{"voxtil", "--version"}, 1},
        {{"voxtil", "--help"}, 1},
        // A usage error says so on standard error alone and keeps its own status.
        {{"voxtil", "--bogus"}, CommandLine::usageErrorStatus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        // Empties the buffer into the real output first; text still pending would otherwise be
        // written to the full device and lost.
        std::fflush(stdout);
        // Opening /dev/full succeeds, but each write to it fails with "no space left", which
        // imitates a full disk.
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        // Keeps the original output alive under another descriptor, as dup2 replaces descriptor 1.
        const int kept = ::dup(STDOUT_FILENO);
        ASSERT_GE(kept, 0);
        ASSERT_EQ(::dup2(full, STDOUT_FILENO), STDOUT_FILENO);
        ::close(full);
        ::testing::internal::CaptureStderr();
        const int status = CommandLine::run(c.arguments);
        const std::string complained = ::testing::internal::GetCapturedStderr();
        // What could not be written is dropped, so it never reaches the restored output.
        __fpurge(stdout);
        // A stream's error flag stays set until cleared, so one row's failed write could otherwise
        // be taken for a failure in the next row.
        std::clearerr(stdout);
        ::dup2(kept, STDOUT_FILENO);
        ::close(kept);
        // Checked only after descriptor 1 is restored, so that a failure report reaches the real
        // output.
        EXPECT_EQ(status, c.status);
        const bool said =
            complained.find("voxtil: could not write to standard output\n") != std::string::npos;
        EXPECT_EQ(said, c.status == 1) << complained;
    }
}

}  // namespace
}  // namespace voxtil
