/*
 * Drives the download mode with a fake store and a main loop whose time moves only when a test
 * advances it. Reported states reach the echo callback immediately, whereas the end line and the
 * status come from a check, made once inside start() and then whenever the loop has advanced far
 * enough. A test therefore reports a state first and advances the loop afterwards.
 */
#include <gtest/gtest.h>

#include "testing/app/FakeCleanup.h"
#include "voxtil/diagnostics/SelfTest.h"

namespace voxtil {
namespace {

using namespace std::chrono_literals;
using Kind = CleanupModelStore::State::Kind;

class SelfTestDownloadTest : public ::testing::Test {
protected:
    void start() {
        SelfTest::DownloadContext context;
        context.store = &store;
        context.loop = &loop;
        context.installedCheck = [this] { return fileInPlace; };
        context.print = [this](const std::string& line) { lines.push_back(line); };
        SelfTest::download(context, [this](int result) { status = result; });
    }
    // The state is set before the callback runs, because the callback reads it back from the
    // store. Once the mode has ended the callback is cleared, hence the test for it.
    void report(CleanupModelStore::State state) {
        store.current = std::move(state);
        if (store.onChange) store.onChange();
    }
    static CleanupModelStore::State downloading(double fraction) { return {Kind::downloading, fraction, {}}; }

    platform::dispatch::ManualMainLoop loop;
    testing::app::FakeCleanupModelStore store;
    bool fileInPlace = false;
    std::vector<std::string> lines;
    std::optional<int> status;
};

TEST_F(SelfTestDownloadTest, ProgressIsEchoedInQuarterStepsUntilInstalled) {
    store.folder = "/scratch/Models";
    start();
    EXPECT_EQ(store.downloads, 1);
    // Nine reports make four lines: 0.1, 0.26 and 0.999 are not quarter steps, while 0.251 and
    // 0.255 truncate to the 25 already shown.
    for (double f : {0.0, 0.1, 0.25, 0.251, 0.255, 0.26, 0.5, 0.999, 1.0}) report(downloading(f));
    loop.advance(50ms);
    EXPECT_FALSE(status.has_value());  // still waiting while downloading
    // Both changes fall between two checks, yet the callback echoes each.
    report({Kind::verifying, 0, {}});
    report({Kind::installed, 0, {}});
    // Set before the loop moves on, as the final check asks for it then.
    fileInPlace = true;
    loop.advance(50ms);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"start state=missing to=/scratch/Models/cleanup-1-q8_0.gguf",
                                               "downloading 0%", "downloading 25%", "downloading 50%",
                                               "downloading 100%", "verifying", "installed",
                                               "end state=installed installed_check=true"}));
    // Nothing is echoed after the end line, and no check is left running.
    report({Kind::missing, 0, {}});
    // Twenty poll intervals, enough for a leftover check to show itself.
    loop.advance(1s);
    EXPECT_EQ(lines.size(), 8u);
    EXPECT_EQ(loop.pendingTimerCount(), 0u);
}

TEST_F(SelfTestDownloadTest, AnInstalledModelEndsAtOnce) {
    store.current = {Kind::installed, 0, {}};
    fileInPlace = true;
    start();
    // The loop was never advanced, so the status comes from the check inside start().
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"start state=installed to=/models/cleanup-1-q8_0.gguf",
                                               "end state=installed installed_check=true"}));
}

TEST_F(SelfTestDownloadTest, AFailedDownloadIsShownAndFailsTheMode) {
    start();
    report(downloading(0.0));
    report({Kind::failed, 0, "The model server did not provide the file. Try again later."});
    loop.advance(50ms);
    EXPECT_EQ(status, 1);
    // Expected twice, first as the echo of the change and then within the end line. The context
    // has no problem printer, so no further line follows.
    const std::string failed = "failed(\"The model server did not provide the file. Try again later.\")";
    EXPECT_EQ(lines, (std::vector<std::string>{"start state=missing to=/models/cleanup-1-q8_0.gguf",
                                               "downloading 0%", failed,
                                               "end state=" + failed + " installed_check=false"}));
}

}  // namespace
}  // namespace voxtil
