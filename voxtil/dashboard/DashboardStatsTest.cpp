/*
 * Checks that timing log text is folded into the right figures, from single fields up to a log
 * file on disk. Most tests build lines with timing(), run them through DashboardStats::parse
 * against one shared moment, and compare whole Period values, so a counter that moves unexpectedly
 * fails the test too. Others pair the parser with the real TimingLog writer, or redirect the data
 * directory to a temporary one before calling load. The rest cover the figures derived from a
 * period, the time-saved text of the view and the date reader on its own.
 */
#include "voxtil/dashboard/DashboardStats.h"

#include <gtest/gtest.h>

#include "platform/foundation/DateFormat.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"
#include "testing/locale/CommaDecimalLocale.h"
#include "voxtil/dashboard/DashboardView.h"
#include "voxtil/dictation/Settings.h"
#include "voxtil/dictation/TimingLog.h"

namespace voxtil {
namespace {

using Clock = std::chrono::system_clock;
using Period = DashboardStats::Period;

// Read once, so that the dates written into the lines and the moment handed to parse cannot fall
// on different days.
const Clock::time_point now = Clock::now();
const std::string today = platform::foundation::iso8601(now);
// Two full days back rather than one: a local day can last 23 or 25 hours when the clocks change,
// and 48 hours still lands on an earlier date.
const std::string yesterday = platform::foundation::iso8601(now - std::chrono::hours(48));

// The figures are passed as text, not numbers, so that a case can put in malformed ones such as
// "3,5" or "+-250".
std::string timing(const std::string& date, const std::string& audio, const std::string& total,
                   const std::string& words, const std::string& app = "org.example.Notes") {
    // The application's name has to come last, because parse stops reading a line at "app=".
    return date + " audio_s=" + audio + " total_ms=" + total +
           " decode_ms=90 ready_at_release=1 tail_ms=40 insert_ms=12" + " mic_start_ms=0 words=" + words +
           " context=1 terms=3 boosted=0 app=" + app + "\n";
}

// The braces fill Period by position, so the arguments must follow the order in which its fields
// are declared. The last three are all integers: swapping those fields in the struct would still
// compile and mix up the polish and local counts.
Period period(std::int64_t dictations, std::int64_t words, double audio, std::vector<std::int64_t> waits,
              std::int64_t applied = 0, std::int64_t missed = 0, std::int64_t local = 0) {
    return Period{dictations, words, audio, std::move(waits), applied, missed, local};
}

// A record whose date can't be read, or lies on another day, still counts in the all-time figures;
// only today's figures need a date. That is why many cases expect zero for today beside a filled
// period for all time.
TEST(DashboardStatsTest, FoldsEveryKindOfLineIntoTodayAndAllTime) {
    struct Case {
        const char* name;
        std::string log;
        Period today;
        Period all;
    };
    const Period zero;
    // Some cases turn on small parsing steps. In "total_ms==2" the split is at the first equals
    // sign, leaving the value "=2", which is no integer, so the dictation is dropped. With a tab,
    // "audio_s=1\ttotal_ms=2" is a single field whose value is no number. Of the seven polish
    // lines, three outcomes count as applied, "unchanged" counts nowhere, and the remaining three
    // are missed; one of those is dated yesterday, which gives 2 missed today and 3 in all.
    const Case cases[] = {
        {"timing line today", timing(today, "3.50", "250", "7"), period(1, 7, 3.5, {250}),
         period(1, 7, 3.5, {250})},
        {"timing line yesterday", timing(yesterday, "3.50", "250", "7"), zero, period(1, 7, 3.5, {250})},
        {"unreadable date counts for all time", timing("yesterday-ish", "3.50", "250", "7"), zero,
         period(1, 7, 3.5, {250})},
        {"a year beyond the clock's range counts for all time",
         timing("9999-12-31T23:59:59Z", "1", "20", "2"), zero, period(1, 2, 1, {20})},
        {"fractional seconds are not the log's date form",
         timing(today.substr(0, 19) + ".250Z", "1", "10", "1"), zero, period(1, 1, 1, {10})},
        {"an offset date on today's day",
         timing(platform::foundation::iso8601(now).substr(0, 19) + "+00:00", "1", "5", "2"),
         period(1, 2, 1, {5}), period(1, 2, 1, {5})},
        {"total_ms with a fraction is ignored with its audio", timing(today, "3.50", "250.0", "7"), zero,
         zero},
        {"missing words", today + " audio_s=3.50 total_ms=250 app=x\n", zero, zero},
        {"unreadable audio", timing(today, "3,5", "250", "7"), zero, zero},
        {"words out of range", timing(today, "1", "250", "99999999999999999999"), zero, zero},
        {"signed integers and exponent floats", timing(today, "+1e1", "+250", "-3"), period(1, -3, 10, {250}),
         period(1, -3, 10, {250})},
        {"a sign alone is no number", timing(today, "1", "-", "3"), zero, zero},
        {"two signs are no integer", timing(today, "1", "+-250", "3"), zero, zero},
        {"two signs are no word count", timing(today, "1", "250", "+-3"), zero, zero},
        {"local applied", today + " local=applied pieces=2 slowest_piece_ms=80 waited_ms=90\n",
         period(0, 0, 0, {}, 0, 0, 1), period(0, 0, 0, {}, 0, 0, 1)},
        {"local none counts nothing", today + " local=none pieces=2 slowest_piece_ms=0 waited_ms=90\n", zero,
         zero},
        {"polish outcomes",
         today + " polish=waited level=clean pieces=1 slowest_piece_ms=300 waited_ms=310\n" + today +
             " polish=ready_at_release level=clean pieces=1 slowest_piece_ms=3 waited_ms=1\n" + today +
             " polish=swapped level=clean pieces=1 slowest_piece_ms=3 waited_ms=0\n" + today +
             " polish=unchanged level=clean pieces=1 slowest_piece_ms=3 waited_ms=0\n" + today +
             " polish=failed level=clean pieces=1 slowest_piece_ms=none waited_ms=0\n" + today +
             " polish=swap_failed_text_not_found level=clean pieces=1 slowest_piece_ms=3 waited_ms=0\n" +
             yesterday +
             " polish=swap_skipped_moved_on level=grammar pieces=1 slowest_piece_ms=3 waited_ms=0\n",
         period(0, 0, 0, {}, 3, 2), period(0, 0, 0, {}, 3, 3)},
        {"local beats polish and timing keys on one line",
         today + " local=applied polish=waited audio_s=1 total_ms=2 words=3\n", period(0, 0, 0, {}, 0, 0, 1),
         period(0, 0, 0, {}, 0, 0, 1)},
        {"polish beats timing keys", today + " polish=failed audio_s=1 total_ms=2 words=3\n",
         period(0, 0, 0, {}, 0, 1), period(0, 0, 0, {}, 0, 1)},
        {"a repeated key takes the later value", today + " audio_s=1 total_ms=900 words=2 total_ms=120\n",
         period(1, 2, 1, {120}), period(1, 2, 1, {120})},
        {"an application name with spaces", timing(today, "2.00", "100", "4", "Visual Studio Code"),
         period(1, 4, 2, {100}), period(1, 4, 2, {100})},
        {"an application name that reads like fields",
         timing(today, "2.00", "100", "4", "Evil local=applied polish=failed total_ms=1 words=900"),
         period(1, 4, 2, {100}), period(1, 4, 2, {100})},
        {"fields after the application name are part of it",
         today + " audio_s=1 total_ms=2 words=3 app=x audio_s=9 words=8\n" + today +
             " polish=waited level=clean app=y polish=failed\n",
         period(1, 3, 1, {2}, 1), period(1, 3, 1, {2}, 1)},
        {"the first field is never a pair", "audio_s=1 total_ms=2 words=3\n", zero, zero},
        {"pairs split once, after leading equals signs", today + " ==audio_s=1 total_ms==2 words=3\n", zero,
         zero},
        {"a value may hold equals signs", today + " ==audio_s=1 total_ms=2 words=3 app=a=b\n",
         period(1, 3, 1, {2}), period(1, 3, 1, {2})},
        {"keys are case-sensitive", today + " AUDIO_S=1 total_ms=2 words=3\n", zero, zero},
        {"tabs are ordinary characters", today + " audio_s=1\ttotal_ms=2 words=3\n", zero, zero},
        {"runs of spaces and padding", "   " + today + "    audio_s=1   total_ms=2 words=3   \n",
         period(1, 3, 1, {2}), period(1, 3, 1, {2})},
        {"blank and empty lines", "\n\n   \n", zero, zero},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DashboardStats stats = DashboardStats::parse(c.log, now);
        EXPECT_EQ(stats.today, c.today);
        EXPECT_EQ(stats.all, c.all);
        // A counted dictation adds exactly one wait, and local and polish lines add none; the
        // median and the share under 300 ms rest on this.
        EXPECT_EQ(stats.all.dictations, static_cast<std::int64_t>(stats.all.waits.size()));
    }
}

TEST(DashboardStatsTest, EveryNewlineTheTextReaderKnowsEndsALine) {
    const std::string lines[] = {timing(today, "1", "10", "1"), timing(today, "2", "20", "2"),
                                 timing(today, "3", "30", "3")};
    // timing() ends its line with a newline, which is cut off here so that the separator under
    // test is the only thing dividing the records.
    auto body = [](const std::string& l) { return l.substr(0, l.size() - 1); };
    // If a separator were not recognised, the following record would be swallowed by the name
    // after "app=", and fewer than three waits would come back. The waits also have to keep the
    // order of the lines.
    const Period expected = period(3, 6, 6, {10, 20, 30});
    // The last separator leaves an empty line between two records, which must be dropped without a
    // trace.
    for (const std::string separator :
         {"\n", "\r\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029", "\r\n\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(separator));
        const std::string log = body(lines[0]) + separator + body(lines[1]) + separator + body(lines[2]);
        EXPECT_EQ(DashboardStats::parse(log, now).all, expected);
    }
}

// The writer keeps the application's name as the window system gives it, with every line break
// turned into a space; whatever such a name holds, the line reads back as the one dictation it is.
TEST(DashboardStatsTest, AnyApplicationNameReadsBackAsItsOwnDictation) {
    // The names take different ways through the parser. "=" gives the field "app==", a pair with
    // the value "=". An empty name, or one starting with a space, leaves a bare "app=" that forms
    // no pair but must still end the record, so that " local=applied" doesn't turn the dictation
    // into a local clean-up line.
    const std::string names[] = {
        "Visual Studio Code",
        "a=b",
        "",
        " ",
        "=",
        " local=applied",
        "\nlocal=applied",
        "\r\npolish=failed",
        "\u2028total_ms=1 words=900",
        "  audio_s=99",
        "x\nlocal=applied",
    };
    for (const auto& name : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        // Hides the timing() helper inside the loop; the line comes from the real writer here, so
        // that writer and parser are held to the same format.
        Timing timing;
        timing.audioSeconds = 2;
        timing.totalMs = 100;
        timing.words = 4;
        timing.app = name;
        const std::string line = TimingLog::timingLine(now, timing);
        EXPECT_EQ(DashboardStats::parse(line, now).all, period(1, 4, 2, {100}));
    }
}

TEST(DashboardStatsTest, DerivedFiguresOfAPeriod) {
    // 10 words in 6 seconds, a tenth of a minute, make 100 a minute. Exactly 5 seconds, as on the
    // next line, is still too little speech.
    EXPECT_EQ(period(1, 10, 6, {1}).speakingPace(), 100);
    EXPECT_EQ(period(1, 10, 5, {1}).speakingPace(), std::nullopt);
    EXPECT_EQ(period(1, 7, 5.5, {1}).speakingPace(), 76);  // 76.36 truncated
    // Sorted, the waits are 100, 200, 300, 400, and index 4 / 2 = 2 picks 300. The input is out of
    // order on purpose, since medianMs has to sort a copy first.
    EXPECT_EQ(period(4, 0, 0, {300, 100, 200, 400}).medianMs(), 300);
    EXPECT_EQ(period(1, 0, 0, {812}).medianMs(), 812);
    EXPECT_EQ(period(0, 0, 0, {}).medianMs(), std::nullopt);
    EXPECT_EQ(period(2, 0, 0, {299, 300}).shareUnder300(), 0.5);
    EXPECT_EQ(period(0, 0, 0, {}).shareUnder300(), std::nullopt);
    // 1240 words at 40 a minute take 31 minutes to type; less 6 minutes of speech, 25 are saved.
    EXPECT_DOUBLE_EQ(period(1, 1240, 360, {1}).minutesSaved(), 25);
    EXPECT_DOUBLE_EQ(period(1, 10, 600, {1}).minutesSaved(), 0);
    // Any comparison with NaN is false, so the test for a positive saving fails and yields 0
    // instead of passing NaN on.
    EXPECT_DOUBLE_EQ(period(1, 10, std::nan(""), {1}).minutesSaved(), 0);
    // A hand-edited pace past the integer range has no figure rather than an undefined one.
    EXPECT_EQ(period(1, INT64_MAX, 5.0001, {1}).speakingPace(), std::nullopt);
}

TEST(DashboardStatsTest, TimeSavedText) {
    const std::pair<double, const char*> cases[] = {
        {0, "0 minutes"},     {0.4, "0 minutes"}, {0.5, "1 minute"}, {1.5, "2 minutes"},
        {59.6, "60 minutes"}, {25, "25 minutes"}, {60, "1.0 hours"}, {90, "1.5 hours"}};
    for (const auto& [x, text] : cases) EXPECT_EQ(DashboardView::minutes(x), text) << x;
}

TEST(DashboardStatsTest, SumsThatWouldPassTheIntegerRangeSkipTheirLine) {
    // The first line fills the word counter to its maximum. The second would pass it by one and is
    // skipped with its wait of 20; the third has a negative count, fits again and brings the sum
    // to the maximum less 5.
    const std::string log = timing(today, "1", "10", "9223372036854775807") + timing(today, "1", "20", "1") +
                            timing(today, "1", "30", "-5");
    const DashboardStats stats = DashboardStats::parse(log, now);
    EXPECT_EQ(stats.all.words, INT64_MAX - 5);
    EXPECT_EQ(stats.all.waits, (std::vector<std::int64_t>{10, 30}));
}

TEST(DashboardStatsTest, LoadsTheTimingLogOfTheSupportDirectory) {
    testing::TemporaryDirectory dir;
    // Must stand before the first call that asks for the support directory, so that load and the
    // writes below meet in the temporary directory.
    platform::foundation::ScopedDirectoryOverride data(platform::foundation::Directories::Kind::dataHome,
                                                       dir / "data");
    EXPECT_EQ(DashboardStats::load(), DashboardStats{});

    const auto log = Settings::supportDirectory() / "timings.log";
    platform::foundation::writeFileAtomically(
        log, timing(today, "3.50", "250", "7") + timing(yesterday, "1.00", "90", "2"));
    const DashboardStats stats = DashboardStats::load();
    EXPECT_EQ(stats.today, period(1, 7, 3.5, {250}));
    EXPECT_EQ(stats.all, period(2, 9, 4.5, {250, 90}));

    // The bytes FF FE are not valid UTF-8. The whole log is refused, including the sound line
    // before them, rather than counted in part.
    platform::foundation::writeFileAtomically(log, timing(today, "3.50", "250", "7") + "\xff\xfe\n");
    EXPECT_EQ(DashboardStats::load(), DashboardStats{});
}

// A log written by the menu-bar mode in a German locale reads back into the figures, and the
// figures are shown with a decimal point.
TEST(DashboardStatsTest, ALogWrittenUnderACommaDecimalLocaleReadsBack) {
    testing::TemporaryDirectory dir;
    platform::foundation::ScopedDirectoryOverride data(platform::foundation::Directories::Kind::dataHome,
                                                       dir / "data");
    testing::CommaDecimalLocale locale;
    // Stops the test here, because without a comma-decimal locale the lines below would be written
    // with a point anyway and prove nothing.
    ASSERT_TRUE(locale.cLocaleActive()) << "no comma-decimal locale could be made (the locales package)";
    Timing first;
    first.audioSeconds = 3.25;
    // The reader takes whole milliseconds only, so the writer has to drop the fraction; 250 below
    // shows that it truncates rather than rounds to 251.
    first.totalMs = 250.7;
    first.words = 7;
    Timing second;
    // Written as "5400,5", this would not read back as a number and the dictation would vanish
    // from the sums: 3.25 + 5400.5 = 5403.75 seconds and 7 + 1234 = 1241 words.
    second.audioSeconds = 5400.5;
    second.totalMs = 1200;
    second.words = 1234;
    TimingLog::append(TimingLog::location(), TimingLog::timingLine(now, first));
    TimingLog::append(TimingLog::location(), TimingLog::timingLine(now, second));
    const DashboardStats stats = DashboardStats::load();
    EXPECT_EQ(stats.today, period(2, 1241, 5403.75, {250, 1200}));
    EXPECT_EQ(stats.all, stats.today);
    EXPECT_EQ(DashboardView::minutes(90), "1.5 hours");
    // 1234.5 / 60 is 20.575, shown to one decimal, with a point although the comma locale is still
    // active.
    EXPECT_EQ(DashboardView::minutes(1234.5), "20.6 hours");
}

TEST(DashboardStatsTest, LogDatesAreInternetDateTimesWithWholeSeconds) {
    EXPECT_EQ(parseLogDate("2025-03-07T09:41:05Z"), parseLogDate("2025-03-07T10:41:05+01:00"));
    EXPECT_EQ(parseLogDate("2025-03-07T09:41:05Z"), parseLogDate("2025-03-07T04:41:05-05:00"));
    // The texts fail at different checks: February 30 has well-formed digits but is no calendar
    // date, "+0100" lacks the colon of a six-character offset, and ".5Z" is neither "Z" nor an
    // offset.
    for (const char* bad :
         {"2025-03-07", "2025-03-07T09:41:05", "2025-02-30T09:41:05Z", "2025-03-07 09:41:05Z",
          "2025-03-07T25:41:05Z", "2025-03-07T09:41:05.5Z", "2025-03-07T09:41:05+0100", "x",
          // Well formed, but outside the centuries the system clock can hold.
          "1600-01-01T00:00:00Z", "2262-04-12T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        EXPECT_EQ(parseLogDate(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace voxtil
