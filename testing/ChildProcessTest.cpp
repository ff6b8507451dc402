#include "testing/ChildProcess.h"

#include <gtest/gtest.h>

namespace testing {
namespace {

// A helper that ignores the request to stop is killed after the grace, and reaped: ending it returns
// instead of waiting on it for ever.
TEST(ChildProcessTest, AChildThatIgnoresTheRequestToStopIsKilledAndReaped) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGTERM, SIG_IGN);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        while (true) pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);  // SIGTERM is ignored from here on
    close(ready[0]);
    endChild(pid, 50);
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace testing
