#include "platform/servicemanagement/LoginItem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/foundation/Directories.h"
#include "testing/TemporaryDirectory.h"

namespace platform::servicemanagement {
namespace {

using platform::foundation::Directories;

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LoginItemTest, RegistersAnAutostartEntryAndRemovesIt) {
    testing::TemporaryDirectory config;
    platform::foundation::ScopedDirectoryOverride over(Directories::Kind::configHome, config.path());
    LoginItem item("voxtil", "Voxtil", "/opt/voxtil/bin/voxtil");
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_EQ(item.entryPath(), config / "autostart" / "voxtil.desktop");

    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    EXPECT_EQ(read(item.entryPath()),
              "[Desktop Entry]\nType=Application\nName=Voxtil\nExec=/opt/voxtil/bin/voxtil\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(item.registerItem()) << "registering twice is fine";

    EXPECT_TRUE(item.unregisterItem());
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_TRUE(item.unregisterItem()) << "nothing to remove is no failure";
}

TEST(LoginItemTest, QuotesAnExecutablePathWithSpaces) {
    testing::TemporaryDirectory config;
    platform::foundation::ScopedDirectoryOverride over(Directories::Kind::configHome, config.path());
    LoginItem item("voxtil", "Voxtil", "/home/me/My Apps/vox$til");
    ASSERT_TRUE(item.registerItem());
    EXPECT_NE(read(item.entryPath()).find("Exec=\"/home/me/My Apps/vox\\\\$til\"\n"), std::string::npos)
        << read(item.entryPath());
}

// The application's own entry starts the installed copy when there is one, never a build tree that
// may move, and carries the environment the run script sets.
TEST(LoginItemTest, TheApplicationsEntryStartsTheInstalledCopy) {
    testing::TemporaryDirectory config;
    platform::foundation::ScopedDirectoryOverride over(Directories::Kind::configHome, config.path());
    const auto installed = config.write("prefix/bin/voxtil", "#!/bin/sh\n");
    std::filesystem::permissions(installed, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    struct Case {
        const char* name;
        std::filesystem::path installed;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"installed", installed, installed},
        {"not installed", config / "prefix" / "bin" / "missing", self},
        {"a file that cannot run", config.write("prefix/bin/plain", "data"), self},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = LoginItem::mainApp(c.installed);
        EXPECT_EQ(item.executable(), c.expected);
        ASSERT_TRUE(item.registerItem());
        EXPECT_NE(read(item.entryPath()).find("\nExec=env OPENBLAS_NUM_THREADS=1 " + c.expected.string() + "\n"),
                  std::string::npos)
            << read(item.entryPath());
    }
}

TEST(LoginItemTest, AnUnwritableFolderIsAFailureNotACrash) {
    testing::TemporaryDirectory config;
    // A file where the autostart folder should be.
    config.write("autostart", "not a folder");
    platform::foundation::ScopedDirectoryOverride over(Directories::Kind::configHome, config.path());
    LoginItem item("voxtil", "Voxtil", "/usr/bin/voxtil");
    EXPECT_FALSE(item.registerItem());
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
}

}  // namespace
}  // namespace platform::servicemanagement
