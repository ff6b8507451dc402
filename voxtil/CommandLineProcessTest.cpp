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

}  // namespace
}  // namespace voxtil
