#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "testing/app/ModeProcessTestSupport.h"
#include "testing/desktop/PrivateBus.h"
#include "voxtil/CommandLine.h"
#include "voxtil/desktop/DictationCommands.h"

namespace voxtil {
namespace {

// The executable as a user starts it from a terminal: help and version print and succeed; a mode
// that cannot run says why and fails.
TEST(CommandLineProcessTest, HelpVersionAndModesThatCannotRun) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;  // the whole standard output
        std::string err;  // a part of the standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, CommandLine::usage(), ""},
        {{"-h"}, 0, CommandLine::usage(), ""},
        {{"--version"}, 0, CommandLine::versionText(), ""},
        {{}, 1, "", "voxtil: no graphical display to run on (DISPLAY is not set)"},
        {{"--dashboard-snapshot", "/nonexistent/folder/dashboard.png"},
         1,
         "",
         "voxtil: could not write the dashboard image to /nonexistent/folder/dashboard.png"},
        {{"--bogus"}, 2, "", "voxtil: unknown option '--bogus'\n\n" + CommandLine::usage()},
        {{"--selftest-typo"}, 2, "", "voxtil: unknown option '--selftest-typo'\n\nUsage: voxtil"},
        {{"--polishtest"}, 2, "", "voxtil: option '--polishtest' needs a value: <base address>\n\nUsage:"},
        {{"--dashboard-snapshot"}, 2, "", "voxtil: option '--dashboard-snapshot' needs a value: <image path>\n"},
        {{"--polishcases", "/nonexistent/cases.json"}, 1, "", "could not read the cases file\n"},
        {{"--localtest", "/nonexistent/cases.json", "/nonexistent/model.gguf"}, 1, "", "could not read the cases file\n"},
        {{"--polishbench"}, 1, "", "no API key stored\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        modetest::ModeProcess process;
        process.unset("DISPLAY");
        process.unset("WAYLAND_DISPLAY");
        process.withoutKeyring();
        const auto outcome = process.run(c.arguments);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
    }
    // A display that is named but cannot be opened is said to be that, not missing.
    {
        modetest::ModeProcess process;
        process.set("DISPLAY", ":97");
        process.unset("WAYLAND_DISPLAY");
        process.withoutKeyring();
        const auto outcome = process.run({});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("voxtil: could not open the display :97"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find("no graphical display"), std::string::npos) << outcome.err;
    }
    // Every option, with its argument.
    for (const char* option : {"--selftest <audio file>...", "--polishtest <base address>",
                               "--polishcases <cases file>", "--localtest <cases file> [<model>]", "--downloadtest",
                               "--polishbench", "--dashboard-snapshot <image path>", "-h, --help", "--version"}) {
        EXPECT_NE(CommandLine::usage().find(std::string("  ") + option), std::string::npos) << option;
    }
    EXPECT_TRUE(
        std::regex_match(CommandLine::versionText(), std::regex("voxtil [0-9]+\\.[0-9]+\\.[0-9]+\n")));
}

// The running instance's command server on a thread of its own with its own main context, so this
// thread may wait for the command processes.
class RunningInstance {
public:
    explicit RunningInstance(const std::string& address) {
        std::promise<std::string> started;
        auto result = started.get_future();
        thread_ = std::thread([this, address, &started] {
            GMainContext* context = g_main_context_new();
            context_ = context;
            g_main_context_push_thread_default(context);
            {
                DictationCommandServer server([this](DictationCommand command) {
                    std::lock_guard lock(mutex_);
                    received_.push_back(command);
                    changed_.notify_all();
                });
                started.set_value(server.start(address) ? std::string() : server.problem());
                while (!ending_.load()) g_main_context_iteration(context, TRUE);
            }
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        problem_ = result.get();
    }

    ~RunningInstance() {
        ending_ = true;
        // Wakes the server's context so it sees the end.
        g_main_context_wakeup(context_);
        thread_.join();
    }

    const std::string& problem() const { return problem_; }

    // The commands received, once there are `count` of them (or the safety limit passed).
    std::vector<DictationCommand> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return received_.size() >= count; });
        return received_;
    }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DictationCommand> received_;
    std::atomic<bool> ending_{false};
    std::string problem_;
    GMainContext* context_ = nullptr;
};

// A desktop shortcut's process: `voxtil --press` reaches the running instance over the session bus
// and exits at once; without a running instance it says so and fails.
TEST(CommandLineProcessTest, CommandsReachTheRunningInstanceOverTheSessionBus) {
    testing::desktop::PrivateBus bus;
    modetest::ModeProcess process;
    process.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    process.unset("DISPLAY");
    process.unset("WAYLAND_DISPLAY");

    auto alone = process.run({"--toggle"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_NE(alone.err.find("voxtil: Voxtil is not running"), std::string::npos) << alone.err;

    RunningInstance instance(bus.address());
    ASSERT_EQ(instance.problem(), "");
    for (const char* option : {"--press", "--release", "--toggle"}) {
        const auto outcome = process.run({option});
        EXPECT_EQ(outcome.status, 0) << option << ": " << outcome.err;
    }
    EXPECT_EQ(instance.waitFor(3), (std::vector<DictationCommand>{DictationCommand::press, DictationCommand::release,
                                                                  DictationCommand::toggle}));
}

}  // namespace
}  // namespace voxtil
