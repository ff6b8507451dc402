#include "platform/appkit/SelectionPipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/desktop/MainContext.h"

namespace platform::appkit {
namespace {

using testing::desktop::pumpUntil;

// Writes `data` through selectionpipes to a pipe whose read end is read to the end, or closed
// before anything is written; answers what `finished` was told and what the reader got.
std::pair<std::optional<bool>, std::string> writeThroughPipe(const std::string& data, bool readerStays) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {std::nullopt, {}};
    if (!readerStays) close(ends[0]);
    std::optional<bool> told;
    selectionpipes::writeToReader(ends[1], data, [&](bool all) { told = all; });
    std::string read;
    if (readerStays) {
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
        pumpUntil([&] {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0)
                read.append(buffer, static_cast<std::size_t>(n));
            return told.has_value() && n == 0;
        });
        close(ends[0]);
    } else {
        pumpUntil([&] { return told.has_value(); });
    }
    return {told, read};
}

// A program that asked for the clipboard and closed its pipe before reading costs us that one
// write, never the process, whatever the process does with SIGPIPE otherwise: the default action
// (ending the process) is in force here. A reader that stays gets every byte and is told so.
TEST(SelectionPipesTest, AReaderThatWentAwayCostsTheWriteNotTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string data(256 * 1024, 'x');
    const auto toAClosedPipe = [&data] {
        signal(SIGPIPE, SIG_DFL);
        std::_Exit(writeThroughPipe(data, false).first == std::optional<bool>(false) ? 0 : 3);
    };
    EXPECT_EXIT(toAClosedPipe(), ::testing::ExitedWithCode(0), "");

    struct sigaction previous {};
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &byDefault, &previous), 0);
    const auto [told, read] = writeThroughPipe(data, true);
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(told, std::optional<bool>(true));
    EXPECT_EQ(read, data);
}

}  // namespace
}  // namespace platform::appkit
