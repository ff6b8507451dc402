#include <gtest/gtest.h>

#include <regex>

#include "testing/app/ModeProcessTestSupport.h"
#include "voxtil/CommandLine.h"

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
        {{}, 1, "", "voxtil: no graphical display to show the menu-bar application on"},
        {{"--dashboard-snapshot", "/nonexistent/folder/dashboard.png"},
         1,
         "",
         "voxtil: could not write the dashboard image to /nonexistent/folder/dashboard.png"},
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
    EXPECT_NE(CommandLine::usage().find("  --selftest <audio file>..."), std::string::npos);
    EXPECT_TRUE(
        std::regex_match(CommandLine::versionText(), std::regex("voxtil [0-9]+\\.[0-9]+\\.[0-9]+\n")));
}

}  // namespace
}  // namespace voxtil
