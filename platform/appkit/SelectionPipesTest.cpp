#include "platform/appkit/SelectionPipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

// What a snapshot reads from owners offering these types (name and size): each type's data is in
// its pipe, and the pipe closed, before the read starts.
std::optional<PasteboardItem> snapshotOf(const std::vector<std::pair<std::string, std::size_t>>& types,
                                         selectionpipes::SnapshotSizes sizes) {
    std::vector<std::pair<std::string, int>> pipes;
    for (const auto& [type, size] : types) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
        // Room for all of it, so it is there before the reading starts.
        if (fcntl(ends[1], F_SETPIPE_SZ, 1 << 20) < 0) return std::nullopt;
        const std::string data(size, type.front());
        const bool written = write(ends[1], data.data(), data.size()) == static_cast<ssize_t>(data.size());
        close(ends[1]);
        if (!written) return std::nullopt;
        pipes.emplace_back(type, ends[0]);
    }
    std::optional<std::vector<PasteboardItem>> items;
    selectionpipes::readTypes(
        std::move(pipes), std::chrono::seconds(10),
        [&](std::vector<PasteboardItem> read) { items = std::move(read); }, sizes);
    if (!pumpUntil([&] { return items.has_value(); })) return std::nullopt;
    return items->empty() ? PasteboardItem{} : items->front();
}

// A snapshot holds a type only within its bounds: a type larger than one type may be is left out,
// and so is a type that would take all the types kept past the total; a type left out gives its
// room back; types past the count read are left out. Whatever is kept is kept whole. Which of equal
// types fall past the total depends on the order their data comes in, so the cases say how many of
// them stay.
TEST(SelectionPipesTest, ASnapshotKeepsTypesWithinTheBoundsPerTypeAndInAll) {
    struct Case {
        const char* name;
        selectionpipes::SnapshotSizes sizes;
        std::vector<std::pair<std::string, std::size_t>> types;
        std::vector<std::string> out;  // never kept
        std::size_t kept;
    };
    const Case cases[] = {
        {"one type too large", {1000, 10000}, {{"a", 900}, {"b", 900}, {"c", 900}, {"d", 1200}}, {"d"}, 3},
        {"one type too many", {1000, 2500}, {{"a", 900}, {"b", 900}, {"c", 900}}, {}, 2},
        {"too many and too large", {1000, 2500}, {{"a", 900}, {"b", 900}, {"c", 900}, {"d", 1200}}, {"d"}, 2},
        // Read in two parts, the large type holds the total's room for a while and then gives it back.
        {"room given back", {66000, 70000}, {{"l", 70000}, {"m", 5000}}, {"l"}, 1},
        // Past the count of types, types are closed unread, however small.
        {"too many types", {1000, 10000, 2}, {{"a", 10}, {"b", 10}, {"c", 10}, {"d", 10}}, {"c", "d"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto item = snapshotOf(c.types, c.sizes);
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->size(), c.kept);
        std::size_t total = 0;
        for (const auto& entry : *item) {
            EXPECT_EQ(std::count(c.out.begin(), c.out.end(), entry.type), 0) << entry.type;
            std::size_t offered = 0;
            for (const auto& [type, size] : c.types) {
                if (type == entry.type) offered = size;
            }
            EXPECT_EQ(entry.data, std::string(offered, entry.type.front())) << entry.type;
            total += entry.data.size();
        }
        EXPECT_LE(total, c.sizes.total);
    }
}

}  // namespace
}  // namespace platform::appkit
