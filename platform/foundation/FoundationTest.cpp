#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <thread>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/DateFormat.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/UserDefaults.h"
#include "testing/TemporaryDirectory.h"

namespace platform::foundation {
namespace {

TEST(UserDefaultsTest, TypedReadsGiveNothingForMissingOrMistypedValues) {
    testing::TemporaryDirectory tmp;
    UserDefaults defaults(tmp / "Voxtil" / "defaults.json");
    defaults.set("holdKey", "rightOption");
    defaults.set("polishEnabled", true);
    defaults.set("polishWait", 800);
    EXPECT_EQ(defaults.string("holdKey"), "rightOption");
    EXPECT_EQ(defaults.boolean("polishEnabled"), true);
    EXPECT_EQ(defaults.integer("polishWait"), 800);
    EXPECT_EQ(defaults.number("polishWait"), 800.0);
    EXPECT_EQ(defaults.integer("holdKey"), std::nullopt);
    EXPECT_EQ(defaults.string("missing"), std::nullopt);
    defaults.remove("holdKey");
    EXPECT_EQ(defaults.string("holdKey"), std::nullopt);

    // Saved at once: a second store on the same file sees the values.
    UserDefaults reread(tmp / "Voxtil" / "defaults.json");
    EXPECT_EQ(reread.integer("polishWait"), 800);
    EXPECT_EQ(reread.string("holdKey"), std::nullopt);
}

// A hand-edited file may hold any whole number: one past the signed 64-bit range is no integer
// setting, though it wrapped round to a negative one.
TEST(UserDefaultsTest, IntegersOutsideTheSignedRangeReadAsNoInteger) {
    testing::TemporaryDirectory tmp;
    tmp.write("defaults.json",
              R"({"max": 9223372036854775807, "min": -9223372036854775808, "above": 9223372036854775808,)"
              R"( "top": 18446744073709551615})");
    UserDefaults defaults(tmp / "defaults.json");
    const struct {
        const char* key;
        std::optional<std::int64_t> integer;
        double number;
    } cases[] = {
        {"max", std::numeric_limits<std::int64_t>::max(), 9223372036854775807.0},
        {"min", std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0},
        {"above", std::nullopt, 9223372036854775808.0},
        {"top", std::nullopt, 18446744073709551615.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(defaults.integer(c.key), c.integer) << c.key;
        EXPECT_EQ(defaults.number(c.key), c.number) << c.key;
    }
}

TEST(UserDefaultsTest, UnreadableFileReadsAsEmptyAndIsReplacedOnWrite) {
    testing::TemporaryDirectory tmp;
    const auto file = tmp.write("defaults.json", "{not json");
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.object("anything"), std::nullopt);
    defaults.set("model", "v3");
    EXPECT_EQ(UserDefaults(file).string("model"), "v3");
}

// A hand edit that breaks the file (or a file nested past any sane depth) must not cost the user
// their settings: the file is kept aside byte for byte, and a second broken file gets its own name.
TEST(UserDefaultsTest, UnreadableFileIsKeptAsideWithTheUsersContent) {
    testing::TemporaryDirectory tmp;
    const auto now = std::chrono::sys_days{std::chrono::December / 16 / 2026} + std::chrono::hours(20) +
                     std::chrono::minutes(5) + std::chrono::seconds(7);
    const std::string broken[] = {
        "{\"holdKey\": \"rightOption\", \"polishWait\": 800,}\n",
        std::string(5000, '[') + std::string(5000, ']'),
    };
    const std::string names[] = {"defaults.json.unreadable-2026-12-16T20-05-07Z",
                                 "defaults.json.unreadable-2026-12-16T20-05-07Z-2"};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const auto file = tmp.write("defaults.json", broken[k]);
        UserDefaults defaults(file, [&] { return now; });
        ASSERT_EQ(defaults.setAsideFile(), tmp / names[k]);
        EXPECT_EQ(readFileIfPresent(tmp / names[k]), broken[k]);
        EXPECT_EQ(defaults.string("holdKey"), std::nullopt);
        defaults.set("model", "v3");
        EXPECT_EQ(UserDefaults(file).string("model"), "v3");
        EXPECT_EQ(readFileIfPresent(tmp / names[k]), broken[k]);
    }
    // A readable file is left alone.
    UserDefaults fine(tmp / "defaults.json", [&] { return now; });
    EXPECT_EQ(fine.setAsideFile(), std::nullopt);
}

// A settings file that is there but cannot be opened (its rights, a failing disk) holds what the
// user set: it must not be taken for a first run and written over with this run's few keys.
TEST(UserDefaultsTest, AFileThatCannotBeOpenedIsNeverWrittenOver) {
    testing::TemporaryDirectory tmp;
    const std::string content = "{\"holdKey\": \"fn\", \"model\": \"summit\"}\n";
    const auto file = tmp.write("defaults.json", content);
    // The folder stays open to anyone, so that only the file's own rights stop the read.
    std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root reads any file, so the child becomes an unprivileged user; anyone else takes the
        // file's rights away.
        const bool unreadable =
            geteuid() == 0 ? setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0
                           : ::chmod(file.c_str(), 0) == 0;
        if (!unreadable) _exit(2);
        UserDefaults defaults(file);
        defaults.set("polishEnabled", true);
        _exit(defaults.setAsideFile() == file ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot make the file unreadable here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the store did not report the unreadable file";
    EXPECT_EQ(readFileIfPresent(file), content);
}

// A file that could not be read stops every write to it; once it reads again (the disk came back,
// the user fixed the rights), a reload takes its values and writes reach it again.
TEST(UserDefaultsTest, AReloadThatReadsTheFileLetsWritesThroughAgain) {
    testing::TemporaryDirectory tmp;
    const auto file = tmp.path() / "defaults.json";
    // A folder where the file should be: there, but not readable as a file.
    std::filesystem::create_directory(file);
    UserDefaults defaults(file);
    ASSERT_EQ(defaults.setAsideFile(), file);
    defaults.set("model", "lost");
    EXPECT_TRUE(std::filesystem::is_directory(file));

    std::filesystem::remove(file);
    tmp.write("defaults.json", "{\"holdKey\": \"fn\"}\n");
    defaults.reload();
    EXPECT_EQ(defaults.setAsideFile(), std::nullopt);
    EXPECT_EQ(defaults.string("holdKey"), "fn");
    defaults.set("model", "v3");
    const UserDefaults reread(file);
    EXPECT_EQ(reread.string("model"), "v3");
    EXPECT_EQ(reread.string("holdKey"), "fn");
}

TEST(UserDefaultsTest, ConcurrentWritersLoseNothing) {
    testing::TemporaryDirectory tmp;
    UserDefaults defaults(tmp / "defaults.json");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) defaults.set("k" + std::to_string(t) + "_" + std::to_string(i), i);
        });
    for (auto& w : writers) w.join();
    UserDefaults reread(tmp / "defaults.json");
    for (int t = 0; t < 4; ++t) EXPECT_EQ(reread.integer("k" + std::to_string(t) + "_19"), 19);
}

TEST(UserDefaultsTest, RepointingTheStandardStoreKeepsReferencesValid) {
    testing::TemporaryDirectory tmp;
    UserDefaults::setStandardFile(tmp / "first.json");
    UserDefaults& standard = UserDefaults::standard();
    standard.set("model", "v2");
    UserDefaults::setStandardFile(tmp / "second.json");
    EXPECT_EQ(&UserDefaults::standard(), &standard);
    EXPECT_EQ(standard.file(), tmp / "second.json");
    EXPECT_EQ(standard.string("model"), std::nullopt);  // values come from the new file
    standard.set("model", "v3");
    EXPECT_EQ(UserDefaults(tmp / "first.json").string("model"), "v2");
    EXPECT_EQ(UserDefaults(tmp / "second.json").string("model"), "v3");
}

TEST(DirectoriesTest, FollowsXdgVariablesAndOverrides) {
    testing::TemporaryDirectory tmp;
    testing::ScopedEnvironment data("XDG_DATA_HOME", (tmp.path() / "data").c_str());
    testing::ScopedEnvironment relative("XDG_CONFIG_HOME", "relative/ignored");
    testing::ScopedEnvironment home("HOME", tmp.path().c_str());
    EXPECT_EQ(Directories::applicationSupport(), tmp.path() / "data");
    EXPECT_EQ(Directories::configHome(), tmp.path() / ".config");  // relative paths are not valid XDG values
    {
        ScopedDirectoryOverride override(Directories::Kind::dataHome, tmp.path() / "elsewhere");
        EXPECT_EQ(Directories::applicationSupport(), tmp.path() / "elsewhere");
    }
    EXPECT_EQ(Directories::applicationSupport(), tmp.path() / "data");
}

TEST(DirectoriesTest, CreateDirectoriesAcceptsALinkToAFolderAndKeepsIt) {
    testing::TemporaryDirectory tmp;
    std::filesystem::create_directories(tmp / "real");
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
    Directories::createDirectories(tmp / "link");
    EXPECT_TRUE(std::filesystem::is_symlink(tmp / "link"));
    Directories::createDirectories(tmp / "a" / "b");
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "a" / "b"));
}

TEST(FileIOTest, AtomicWriteReplacesWholeFilesAndLeavesNoTemporaries) {
    testing::TemporaryDirectory tmp;
    const auto file = tmp / "timings.log";
    writeFileAtomically(file, "first");
    writeFileAtomically(file, "second");
    EXPECT_EQ(readFile(file), "second");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_THROW(writeFileAtomically(tmp / "missing-folder" / "x", "y"), std::system_error);
}

std::size_t entriesOf(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(FileIOTest, AWriteIfAbsentWritesOnlyWhereNothingStands) {
    testing::TemporaryDirectory folder;
    const std::filesystem::path file = folder / "style.txt";
    EXPECT_TRUE(writeFileIfAbsent(file, "# built in\n"));
    EXPECT_EQ(readFile(file), "# built in\n");
    EXPECT_EQ(entriesOf(folder.path()), 1u);  // no temporary left beside it

    EXPECT_FALSE(writeFileIfAbsent(file, "# other\n"));
    EXPECT_EQ(readFile(file), "# built in\n");

    // A link to nothing, and a folder, are taken names as much as a file is.
    const std::filesystem::path link = folder / "dictionary.txt";
    std::filesystem::create_symlink(folder / "gone" / "dictionary.txt", link);
    EXPECT_FALSE(writeFileIfAbsent(link, "# built in\n"));
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(link)));
    std::filesystem::create_directory(folder / "polish.json");
    EXPECT_FALSE(writeFileIfAbsent(folder / "polish.json", "{}"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "polish.json"));
    EXPECT_EQ(entriesOf(folder.path()), 3u);

    EXPECT_TRUE(writeFileIfAbsent(folder / "empty.txt", ""));
    EXPECT_EQ(readFile(folder / "empty.txt"), "");
}

TEST(FileIOTest, AWriteIfAbsentIntoAFolderThatIsNotThereIsAnError) {
    testing::TemporaryDirectory folder;
    EXPECT_THROW(writeFileIfAbsent(folder / "missing" / "style.txt", "x"), std::system_error);
    EXPECT_EQ(entriesOf(folder.path()), 0u);
}

// Rewriting a file keeps who may read it: a private file (a key, say) never becomes readable to
// all, and bits the umask would take off a new file stay on a replaced one.
TEST(FileIOTest, AtomicWriteKeepsThePermissionsOfTheFileItReplaces) {
    testing::TemporaryDirectory tmp;
    const mode_t previousMask = ::umask(022);
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
        SCOPED_TRACE(mode);
        const auto file = tmp / ("file-" + std::to_string(mode));
        tmp.write(file.filename(), "old");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        writeFileAtomically(file, "new");
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(readFile(file), "new");
    }
    const auto fresh = tmp / "fresh";
    writeFileAtomically(fresh, "new");
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode_t{0644});
    ::umask(previousMask);
}

// Rewriting a file keeps who owns it where this process may give the new file that owner: root
// rewriting a user's settings must not leave them root's (and the user unable to write them), and a
// file kept in another of the user's groups stays in that group.
TEST(FileIOTest, AtomicWriteKeepsTheOwnerAndGroupOfTheFileItReplaces) {
    testing::TemporaryDirectory tmp;
    struct Owner {
        uid_t uid;
        gid_t gid;
    };
    // The writer's own, and one it may hand over: any for root, else its own user in another of
    // its groups, when it has one.
    std::vector<Owner> owners{{::geteuid(), ::getegid()}};
    if (::geteuid() == 0) {
        owners.push_back({65534, 65534});
        owners.push_back({0, 100});
    } else {
        std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
        groups.resize(static_cast<std::size_t>(
            std::max(0, ::getgroups(static_cast<int>(groups.size()), groups.data()))));
        for (const gid_t group : groups) {
            if (group == ::getegid()) continue;
            owners.push_back({::geteuid(), group});
            break;
        }
    }
    for (const auto& owner : owners) {
        SCOPED_TRACE(std::to_string(owner.uid) + ":" + std::to_string(owner.gid));
        const auto file =
            tmp.write("settings-" + std::to_string(owner.uid) + "-" + std::to_string(owner.gid), "old");
        ASSERT_EQ(::chown(file.c_str(), owner.uid, owner.gid), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        writeFileAtomically(file, "new");
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, owner.uid);
        EXPECT_EQ(info.st_gid, owner.gid);
        EXPECT_EQ(info.st_mode & 07777, mode_t{0640});
        EXPECT_EQ(readFile(file), "new");
    }
}

// A writer that may not hand the new file the old one's owner (a user rewriting a file of root's in
// a folder open to them) still writes it: the contents are what was asked for. The group stays where
// the writer belongs to it; otherwise the file is the writer's.
TEST(FileIOTest, AtomicWriteGoesThroughWhereTheOwnerCannotBeKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file of another user's to write over";
    testing::TemporaryDirectory tmp;
    std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);
    struct Case {
        const char* name;
        gid_t fileGroup;
        gid_t expectedGroup;
    };
    // The writer is 65534:65534 and also in group 100.
    const Case cases[] = {{"a group of the writer's", 100, 100}, {"a group it is not in", 0, 65534}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = tmp.write(std::string("shared-") + std::to_string(c.fileGroup), "old");
        ASSERT_EQ(::chown(file.c_str(), 0, c.fileGroup), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const gid_t extra = 100;
            if (::setgroups(1, &extra) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                _exit(2);
            try {
                writeFileAtomically(file, "new");
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 2) << "cannot become another user here";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the write failed";
        EXPECT_EQ(readFile(file), "new");
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, uid_t{65534});
        EXPECT_EQ(info.st_gid, c.expectedGroup);
        EXPECT_EQ(info.st_mode & 07777, mode_t{0666});
    }
}

// What cannot be read as a file throws with its own error (callers tell a first run, with no file
// yet, from the rest by it) and is never read as an empty text.
TEST(FileIOTest, WhatCannotBeReadThrowsItsOwnError) {
    testing::TemporaryDirectory tmp;
    std::filesystem::create_directory(tmp / "folder");
    struct Case {
        const char* name;
        std::errc error;
    };
    const Case cases[] = {{"nope", std::errc::no_such_file_or_directory},
                          {"folder", std::errc::is_a_directory}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const std::string text = readFile(tmp / c.name);
            ADD_FAILURE() << "read \"" << text << "\"";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), c.error);
        }
        EXPECT_EQ(readFileIfPresent(tmp / c.name), std::nullopt);
    }
    tmp.write("empty", "");
    EXPECT_EQ(readFileIfPresent(tmp / "empty"), "");
}

TEST(DateFormatTest, Iso8601RoundTripsAndRejectsGarbage) {
    using namespace std::chrono;
    const auto time = sys_days(year(2026) / 12 / 16) + hours(5) + minutes(8) + seconds(41) + milliseconds(250);
    EXPECT_EQ(iso8601(time), "2026-12-16T05:08:41Z");
    EXPECT_EQ(iso8601(time, true), "2026-12-16T05:08:41.250Z");
    EXPECT_EQ(parseIso8601("2026-12-16T05:08:41Z"), floor<seconds>(time));
    EXPECT_EQ(parseIso8601("2026-12-16T06:08:41+01:00"), floor<seconds>(time));
    EXPECT_EQ(parseIso8601("2026-02-30T00:00:00Z"), std::nullopt);
    EXPECT_EQ(parseIso8601("yesterday"), std::nullopt);
}

TEST(DateFormatTest, TimeOfDayHasMillisecondsAndFixedWidth) {
    testing::ScopedEnvironment tz("TZ", "UTC");
    tzset();
    using namespace std::chrono;
    const auto time = sys_days(year(2026) / 1 / 2) + hours(14) + minutes(3) + seconds(7) + milliseconds(5);
    EXPECT_EQ(timeOfDayMilliseconds(time), "14:03:07.005");
    EXPECT_EQ(localDate(time), "2026-01-02");
}

TEST(IdentifiersTest, UuidsAreVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = makeUuidString();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos);
        EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(ProcessInfoTest, ReadsProcFieldsWithUnits) {
    testing::TemporaryDirectory tmp;
    const auto file = tmp.write("status", "Name:\tvoxtil\nVmHWM:\t  2048 kB\nThreads:\t7\n");
    EXPECT_EQ(readProcField(file.c_str(), "VmHWM"), 2048u * 1024u);
    EXPECT_EQ(readProcField(file.c_str(), "Threads"), 7u);
    EXPECT_EQ(readProcField(file.c_str(), "VmRSS"), std::nullopt);
    EXPECT_GT(ProcessInfo::residentMemory(), 0u);
    const auto resident = ProcessInfo::residentMemory();
    EXPECT_GE(ProcessInfo::peakResidentMemory(), resident);
    EXPECT_GT(ProcessInfo::physicalMemory(), 0u);
    EXPECT_GE(ProcessInfo::processorCount(), ProcessInfo::activeProcessorCount());
}

// The system version is the documented 27.0.0 until a test sets another, and comes back with nothing.
TEST(ProcessInfoTest, OperatingSystemVersionIsFixedUntilSet) {
    EXPECT_EQ(ProcessInfo::operatingSystemVersion(), (OperatingSystemVersion{27, 0, 0}));
    ProcessInfo::setOperatingSystemVersion(OperatingSystemVersion{26, 4, 1});
    EXPECT_EQ(ProcessInfo::operatingSystemVersion(), (OperatingSystemVersion{26, 4, 1}));
    ProcessInfo::setOperatingSystemVersion(std::nullopt);
    EXPECT_EQ(ProcessInfo::operatingSystemVersion().majorVersion, 27);
}

}  // namespace
}  // namespace platform::foundation
