#include "voxtil/dictation/TimingLog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"
#include "testing/locale/CommaDecimalLocale.h"

namespace voxtil {
namespace {

const auto date =
    std::chrono::system_clock::time_point(std::chrono::seconds(1'741'340'465));  // 2025-03-07T09:41:05Z

TEST(TimingLogTest, TimingLineFormat) {
    Timing timing;
    timing.audioSeconds = 3.256;
    timing.totalMs = 812.9;
    timing.decodeMs = 143.7;
    timing.usedEarly = true;
    timing.tailMs = 0;
    timing.insertMs = 21.5;
    timing.micStartMs = 38.99;
    timing.words = 12;
    timing.contextRead = true;
    timing.terms = 3;
    timing.boosted = 1;
    timing.app = "org.example.Notes";
    EXPECT_EQ(TimingLog::timingLine(date, timing),
              "2025-03-07T09:41:05Z audio_s=3.26 total_ms=812 decode_ms=143 ready_at_release=1 tail_ms=0 "
              "insert_ms=21 mic_start_ms=38 words=12 context=1 terms=3 boosted=1 app=org.example.Notes\n");

    Timing plain;
    plain.audioSeconds = 1.5;
    plain.totalMs = -0.5;  // truncation toward zero
    EXPECT_EQ(
        TimingLog::timingLine(date, plain),
        "2025-03-07T09:41:05Z audio_s=1.50 total_ms=0 decode_ms=0 ready_at_release=0 tail_ms=0 insert_ms=0 "
        "mic_start_ms=0 words=0 context=0 terms=0 boosted=0 app=unknown\n");
    EXPECT_EQ(TimingLog::summary(timing), "Last: 3.3 s of speech, text 812 ms after release");
}

// The identifier comes from the window system unchecked; the log must stay one UTF-8 line per
// record, since a single ill-formed byte makes the dashboard read the whole file as nothing.
TEST(TimingLogTest, TheApplicationIdentifierKeepsTheLogOneUtf8LinePerRecord) {
    struct Case {
        std::string app;
        std::string written;
    };
    const Case cases[] = {
        {"caf\xE9", "caf\uFFFD"},  // a Latin-1 class name
        {"\xC3", "\uFFFD"},        // a cut-off sequence
        {"two\nlines", "two lines"},
        {"a\r\nb\vc\fd", "a  b c d"},
        {"x\u0085y\u2028z\u2029w", "x y z w"},
        {"Caf\u00E9 \u00FCber", "Caf\u00E9 \u00FCber"},  // valid text as it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app);
        Timing timing;
        timing.app = c.app;
        EXPECT_EQ(TimingLog::timingLine(date, timing),
                  "2025-03-07T09:41:05Z audio_s=0.00 total_ms=0 decode_ms=0 ready_at_release=0 tail_ms=0 "
                  "insert_ms=0 mic_start_ms=0 words=0 context=0 terms=0 boosted=0 app=" +
                      c.written + "\n");
    }
}

// The menu-bar mode runs in the user's locale (the desktop toolkit sets it); a German one would
// write "3,26", which nothing that reads the log understands.
TEST(TimingLogTest, NumbersKeepTheDecimalPointUnderACommaDecimalLocale) {
    testing::CommaDecimalLocale locale;
    ASSERT_TRUE(locale.cLocaleActive()) << "no comma-decimal locale could be made (the locales package)";
    struct Case {
        double audioSeconds;
        double totalMs;
        const char* field;
        const char* summary;
    };
    const Case cases[] = {
        {3.256, 812.9, " audio_s=3.26 total_ms=812 ", "Last: 3.3 s of speech, text 812 ms after release"},
        {1234.5, 2500, " audio_s=1234.50 total_ms=2500 ",
         "Last: 1234.5 s of speech, text 2500 ms after release"},
        {0.004, 1, " audio_s=0.00 total_ms=1 ", "Last: 0.0 s of speech, text 1 ms after release"},
    };
    for (const auto& c : cases) {
        Timing timing;
        timing.audioSeconds = c.audioSeconds;
        timing.totalMs = c.totalMs;
        EXPECT_NE(TimingLog::timingLine(date, timing).find(c.field), std::string::npos)
            << TimingLog::timingLine(date, timing);
        EXPECT_EQ(TimingLog::summary(timing), c.summary);
    }
}

TEST(TimingLogTest, PolishAndLocalLineFormats) {
    EXPECT_EQ(
        TimingLog::polishLine(date, "waited", PolishLevel::grammar, 431.9, 2, 212.2),
        "2025-03-07T09:41:05Z polish=waited level=grammar pieces=2 slowest_piece_ms=431 waited_ms=212\n");
    EXPECT_EQ(TimingLog::polishLine(date, "failed", PolishLevel::clean, std::nullopt, 1, 0),
              "2025-03-07T09:41:05Z polish=failed level=clean pieces=1 slowest_piece_ms=none waited_ms=0\n");
    EXPECT_EQ(
        TimingLog::polishLine(date, "swap_failed_text_not_found", PolishLevel::custom, 90, 3, 0),
        "2025-03-07T09:41:05Z polish=swap_failed_text_not_found level=custom pieces=3 slowest_piece_ms=90 "
        "waited_ms=0\n");
    EXPECT_EQ(TimingLog::localLine(date, true, 2, 180.6, 240.2),
              "2025-03-07T09:41:05Z local=applied pieces=2 slowest_piece_ms=180 waited_ms=240\n");
    EXPECT_EQ(TimingLog::localLine(date, false, 1, 0, 900),
              "2025-03-07T09:41:05Z local=none pieces=1 slowest_piece_ms=0 waited_ms=900\n");
}

TEST(TimingLogTest, AppendCreatesTheFileThenOnlyAppends) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "timings.log";
    TimingLog::append(file, "first\n");
    EXPECT_EQ(platform::foundation::readFile(file), "first\n");
    TimingLog::append(file, "second\n");
    EXPECT_EQ(platform::foundation::readFile(file), "first\nsecond\n");

    const auto empty = folder.write("empty.log", "");
    TimingLog::append(empty, "line\n");
    EXPECT_EQ(platform::foundation::readFile(empty), "line\n");

    // A file that exists but cannot be opened is never replaced; the line is lost.
    const auto locked = folder.write("locked.log", "kept\n");
    ::chmod(locked.c_str(), 0400);
    if (::access(locked.c_str(), W_OK) != 0) {  // root may write anyway
        TimingLog::append(locked, "lost\n");
        EXPECT_EQ(platform::foundation::readFile(locked), "kept\n");
    }
    // A folder that does not exist: nothing is written and nothing fails.
    TimingLog::append(folder / "missing" / "timings.log", "lost\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST(TimingLogTest, ALineCutShortBeforeDoesNotSwallowTheNextOne) {
    testing::TemporaryDirectory folder;
    // The last write ended part-way (a full disk, a crash): the new line starts on a line of its own.
    const auto cut = folder.write("cut.log", "first\n2025-03-07T09:41:05Z audio_s=1.5");
    TimingLog::append(cut, "second\n");
    EXPECT_EQ(platform::foundation::readFile(cut), "first\n2025-03-07T09:41:05Z audio_s=1.5\nsecond\n");
    TimingLog::append(cut, "third\n");
    EXPECT_EQ(platform::foundation::readFile(cut),
              "first\n2025-03-07T09:41:05Z audio_s=1.5\nsecond\nthird\n");

    // A file that may be written but not read is still appended to.
    const auto writeOnly = folder.write("write-only.log", "kept\n");
    ::chmod(writeOnly.c_str(), 0200);
    TimingLog::append(writeOnly, "added\n");
    ::chmod(writeOnly.c_str(), 0600);
    EXPECT_EQ(platform::foundation::readFile(writeOnly), "kept\nadded\n");
}

}  // namespace
}  // namespace voxtil
