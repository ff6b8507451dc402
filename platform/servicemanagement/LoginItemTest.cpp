#include "platform/servicemanagement/LoginItem.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The desktop's settings for the programs started at login turn an entry off in place: Hidden=true
// (the autostart rules' "treat as deleted") or GNOME's X-GNOME-Autostart-enabled=false. Such an entry
// starts nothing, so it is not enabled, and registering again makes it one that starts.
TEST(LoginItemTest, AnEntryTheDesktopTurnedOffIsNotEnabled) {
    testing::TemporaryDirectory config;
    platform::foundation::ScopedDirectoryOverride over(Directories::Kind::configHome, config.path());
    struct Case {
        const char* added;
        LoginItem::Status expected;
    };
    const Case cases[] = {
        {"Hidden=true\n", LoginItem::Status::notRegistered},
        {"Hidden = true\n", LoginItem::Status::notRegistered},
        {"X-GNOME-Autostart-enabled=false\n", LoginItem::Status::notRegistered},
        {"Hidden=false\n", LoginItem::Status::enabled},
        {"[Desktop Action other]\nHidden=true\n", LoginItem::Status::enabled},
    };
    LoginItem item("voxtil", "Voxtil", "/usr/bin/voxtil");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.added);
        ASSERT_TRUE(item.registerItem());
        std::string entry = read(item.entryPath());
        // GNOME rewrites the key it owns rather than adding a second one.
        if (std::string(c.added).starts_with("X-GNOME")) {
            entry.erase(entry.find("X-GNOME-Autostart-enabled=true\n"));
        }
        std::ofstream(item.entryPath(), std::ios::trunc) << entry << c.added;
        EXPECT_EQ(item.status(), c.expected) << read(item.entryPath());
        ASSERT_TRUE(item.registerItem());
        EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    }
}

TEST(LoginItemTest, QuotesAnExecutablePathWithSpaces) {
    testing::TemporaryDirectory config;
    platform::foundation::ScopedDirectoryOverride over(Directories::Kind::configHome, config.path());
    LoginItem item("voxtil", "Voxtil", "/home/me/My Apps/vox$til");
    ASSERT_TRUE(item.registerItem());
    EXPECT_NE(read(item.entryPath()).find("Exec=\"/home/me/My Apps/vox\\\\$til\"\n"), std::string::npos)
        << read(item.entryPath());
}

// What a launcher reads back from an entry: its keys, the Name, and the arguments of Exec once the
// file's escapes, the "%%" of the field codes and the quoting are undone.
struct ReadBack {
    std::vector<std::string> keys;
    std::string name;
    std::vector<std::string> arguments;
};

ReadBack readBack(const std::filesystem::path& entry) {
    ReadBack out;
    GKeyFile* file = g_key_file_new();
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar** keys = g_key_file_get_keys(file, "Desktop Entry", nullptr, nullptr);
        for (gchar** key = keys; key && *key; ++key) out.keys.emplace_back(*key);
        g_strfreev(keys);
        gchar* name = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
        if (name) out.name = name;
        g_free(name);
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        std::string command = exec ? exec : "";
        g_free(exec);
        for (std::size_t at = command.find("%%"); at != std::string::npos; at = command.find("%%", at + 1))
            command.erase(at, 1);
        gchar** arguments = nullptr;
        if (g_shell_parse_argv(command.c_str(), nullptr, &arguments, nullptr)) {
            for (gchar** argument = arguments; *argument; ++argument) out.arguments.emplace_back(*argument);
            g_strfreev(arguments);
        }
    }
    g_key_file_free(file);
    return out;
}

// A path with a character the entry rules reserve is quoted, and a line break (in the path or the
// name) is escaped, so a launcher starts that very program and reads no key the entry did not write.
TEST(LoginItemTest, AnyExecutablePathAndNameReadBackAsWritten) {
    testing::TemporaryDirectory config;
    platform::foundation::ScopedDirectoryOverride over(Directories::Kind::configHome, config.path());
    struct Case {
        std::string executable;
        std::string displayName;
        std::string execLine;
    };
    const Case cases[] = {
        {"/opt/apps&tools/voxtil", "Voxtil", "Exec=\"/opt/apps&tools/voxtil\"\n"},
        {"/opt/voxtil(1);x/voxtil", "Voxtil", "Exec=\"/opt/voxtil(1);x/voxtil\"\n"},
        {"/opt/100%/voxtil", "Voxtil", "Exec=\"/opt/100%%/voxtil\"\n"},
        {"/opt/back\\slash/voxtil", "Voxtil", "Exec=\"/opt/back\\\\\\\\slash/voxtil\"\n"},
        {"/opt/line\nHidden=true/voxtil", "Voxtil", "Exec=\"/opt/line\\nHidden=true/voxtil\"\n"},
        {"/usr/bin/voxtil", "Vox\nHidden=true", "Exec=/usr/bin/voxtil\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        LoginItem item("voxtil", c.displayName, c.executable);
        ASSERT_TRUE(item.registerItem());
        EXPECT_NE(read(item.entryPath()).find("\n" + c.execLine), std::string::npos)
            << read(item.entryPath());
        const ReadBack entry = readBack(item.entryPath());
        EXPECT_EQ(entry.keys, (std::vector<std::string>{"Type", "Name", "Exec", "Terminal",
                                                        "X-GNOME-Autostart-enabled"}));
        EXPECT_EQ(entry.name, c.displayName);
        EXPECT_EQ(entry.arguments, std::vector<std::string>{c.executable});
    }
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
