/*
 * Checks the single-word readers of the Tessel rewriter one at a time, without the word pass that
 * normally picks between them. A table of words with their expected readings runs through one
 * parameterised test: the reader is looked up by name, the word goes from UTF-8 to scalars, and
 * the result comes back to UTF-8 for comparison. Plain tests after it cover the helpers for dates,
 * short address parts and slash words, which have other signatures. The tests share no state, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "aurelon/tts/pockettts/tessel/TesselTextRewriter.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace rewriter = TesselTextRewriter;
using platform::foundation::unicode::fromCodePoints;
using platform::foundation::unicode::toCodePoints;
using Reader = std::function<std::optional<std::u32string>(std::u32string_view)>;

struct ReaderCase {
    std::string reader;
    std::string word;
    // nullopt means the reader must decline, which is not the same as an empty reading.
    std::optional<std::string> reading;
};

// GoogleTest finds this overload through the namespace of `ReaderCase`, so it must stay beside the
// struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.reader << " \"" << c.word << '"';
}

Reader readerNamed(const std::string& name) {
    if (name == "emails") return rewriter::emails;
    if (name == "urls") return rewriter::urls;
    if (name == "dashedDigits") return rewriter::dashedDigits;
    if (name == "abbreviations") return rewriter::abbreviations;
    // Every name not matched above ends here, so a new reader needs its own line before this one.
    return rewriter::elongations;
}

class TesselWordReaderTest : public ::testing::TestWithParam<ReaderCase> {};

// Each reader alone, declining what it does not take (the word pass then tries the next).
TEST_P(TesselWordReaderTest, ReadsOrDeclines) {
    const auto& c = GetParam();
    const auto reading = readerNamed(c.reader)(toCodePoints(c.word));
    // Compared as optionals, so a declined word matches only an expected nullopt. Going back to
    // UTF-8 keeps failure messages readable.
    EXPECT_EQ(reading ? std::optional(fromCodePoints(*reading)) : std::nullopt, c.reading);
}

// The neighbouring words mark the edges of each rule. Empty labels pass before the "@"
// ("a-b..c@x-.io!?") but not after it ("a@b..c"), and "a@b." still has one label once its full
// stop is set aside. "1-2-3." is read while "12-34", with only two pieces, is declined. "Sgt"
// needs no full stop, but "Jan" does.
INSTANTIATE_TEST_SUITE_P(
    Readers, TesselWordReaderTest,
    ::testing::Values(
        ReaderCase{"emails", "user.name@example.co.uk.", "user dot name at example dot co dot U-K."},
        ReaderCase{"emails", "first_last+tag@mail-host.example.com",
                   "first underscore last plus tag at mail dash host dot example dot com"},
        ReaderCase{"emails", "a-b..c@x-.io!?", "a dash b dot dot c at x dash dot I-O!?"},
        ReaderCase{"emails", "a@b", std::nullopt}, ReaderCase{"emails", "@user", std::nullopt},
        ReaderCase{"emails", "a@b.", std::nullopt}, ReaderCase{"emails", "a b@c.d", std::nullopt},
        ReaderCase{"emails", "a@b.c/d", std::nullopt}, ReaderCase{"emails", "a@b..c", std::nullopt},
        ReaderCase{"emails", "\u00E9@b.com", std::nullopt}, ReaderCase{"emails", "a@@b.com", std::nullopt},
        ReaderCase{"urls", "www.example.com", "W-W-W dot example dot com"},
        ReaderCase{"urls", "https://example.org/a-b/2.",
                   "H-T-T-P-S colon slash slash example dot org slash a dash b slash 2."},
        ReaderCase{"urls", "example.co.uk", "example dot C-O dot U-K"},
        ReaderCase{"urls", "shop24.example.com", "shop 2 4 dot example dot com"},
        ReaderCase{"urls", "hello.world", "hello dot world"},
        ReaderCase{"urls", "caf\u00E9.fr/men\u00FC", "caf\u00E9 dot F-R slash men\u00FC"},
        ReaderCase{"urls", "example.com//", "example dot com slash slash"},
        ReaderCase{"urls", "hello.World", std::nullopt}, ReaderCase{"urls", "example.com?q=1", std::nullopt},
        ReaderCase{"urls", "example.invalid", std::nullopt}, ReaderCase{"urls", "ok.go", std::nullopt},
        ReaderCase{"urls", "com", std::nullopt}, ReaderCase{"urls", ".com", std::nullopt},
        ReaderCase{"urls", "HTTPS://a.com", std::nullopt}, ReaderCase{"urls", "a_b.com", std::nullopt},
        ReaderCase{"dashedDigits", "555-123-4567", "555 123 4 5 6 7"},
        ReaderCase{"dashedDigits", "12_34_56", "12 underscore 34 underscore 56"},
        ReaderCase{"dashedDigits", "1-2-3.", "1 2 3."},
        ReaderCase{"dashedDigits", "2024-01-15", std::nullopt},
        ReaderCase{"dashedDigits", "12-34", std::nullopt}, ReaderCase{"dashedDigits", "1-2-x", std::nullopt},
        ReaderCase{"abbreviations", "Jan.", "January"}, ReaderCase{"abbreviations", "Mon.,", "Monday,"},
        ReaderCase{"abbreviations", "Sgt", "Sergeant"}, ReaderCase{"abbreviations", "w/o", "without"},
        ReaderCase{"abbreviations", "Dr.", std::nullopt}, ReaderCase{"abbreviations", "jan.", std::nullopt},
        ReaderCase{"abbreviations", "Jan", std::nullopt}, ReaderCase{"abbreviations", "Sgt.!", "Sergeant!"},
        ReaderCase{"elongations", "soooo", "so"}, ReaderCase{"elongations", "Noooo!", "No!"},
        ReaderCase{"elongations", "good", std::nullopt}, ReaderCase{"elongations", "SOOOO", std::nullopt},
        ReaderCase{"elongations", "n\u00F6\u00F6\u00F6", std::nullopt}));

TEST(TesselWordReaderTest, DatesAreThreePiecesWithDayAndMonth) {
    // The vector gives the braced pieces storage that lasts through the call, since
    // `looksLikeDate` takes only a span.
    const auto date = [](std::vector<std::u32string_view> pieces) { return rewriter::looksLikeDate(pieces); };
    EXPECT_TRUE(date({U"2024", U"01", U"15"}));
    // 15 cannot be a month, so this passes only if day and month may come in either order.
    EXPECT_TRUE(date({U"2024", U"15", U"01"}));
    EXPECT_TRUE(date({U"15", U"01", U"2024"}));
    EXPECT_TRUE(date({U"12", U"25", U"99"}));
    EXPECT_TRUE(date({U"1", U"1", U"2020"}));
    // The pieces of "555-123-4567", which `dashedDigits` must read; taking them for a date would
    // make it decline.
    EXPECT_FALSE(date({U"555", U"123", U"4567"}));
    // Neither order fits: 13 is no month, and 45 is neither a month nor a day.
    EXPECT_FALSE(date({U"2024", U"13", U"45"}));
    EXPECT_FALSE(date({U"0", U"5", U"2020"}));  // day or month 0
    EXPECT_FALSE(date({U"5", U"0", U"2020"}));
    EXPECT_FALSE(date({U"32", U"1", U"2020"}));
    EXPECT_FALSE(date({U"1", U"1", U"202"}));     // a 3-digit year
    EXPECT_FALSE(date({U"001", U"1", U"2020"}));  // more than two digits
    EXPECT_FALSE(date({U"2024", U"01"}));
    EXPECT_FALSE(date({U"2024", U"01", U"15", U"1"}));
}

TEST(TesselWordReaderTest, ShortPartsOfAddressesAreSpelled) {
    const auto spelled = [](std::string_view text) {
        return fromCodePoints(rewriter::spellShort(toCodePoints(text)));
    };
    EXPECT_EQ(spelled("www"), "W-W-W");
    EXPECT_EQ(spelled("WWW"), "W-W-W");
    // Only the two uniform spellings are special, and three scalars are too many for the
    // two-scalar rule.
    EXPECT_EQ(spelled("Www"), "Www");
    EXPECT_EQ(spelled("uk"), "U-K");
    EXPECT_EQ(spelled("io"), "I-O");
    EXPECT_EQ(spelled("3d"), "3-D");
    // The first "-" is the joiner and the second is the scalar itself.
    EXPECT_EQ(spelled("a-"), "A--");
    // One scalar outside ASCII keeps the whole pair as written.
    EXPECT_EQ(spelled("\u00E9t"), "\u00E9t");
    EXPECT_EQ(spelled("com"), "com");
    EXPECT_EQ(spelled("x"), "x");

    // Starts non-empty to show that pieces are appended and earlier ones kept.
    std::vector<std::u32string> pieces{U"before"};
    // "shop" ends at the first digit, 2 and 4 stand alone, and "-" and "/" become words that also
    // end a run, so "uk" and "io" are each short enough to be spelled.
    rewriter::speakAddressPart(U"shop24-uk/io", pieces);
    std::vector<std::string> spoken;
    for (const auto& piece : pieces) spoken.push_back(fromCodePoints(piece));
    EXPECT_EQ(spoken, (std::vector<std::string>{"before", "shop", "2", "4", "dash", "U-K", "slash", "I-O"}));
}

TEST(TesselWordReaderTest, SlashWordsSplitIntoAlphabeticParts) {
    const auto parts = [](std::string_view text) -> std::optional<std::vector<std::string>> {
        const auto split = rewriter::splitSlash(toCodePoints(text));
        if (!split) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& part : *split) out.push_back(fromCodePoints(part));
        return out;
    };
    using Parts = std::vector<std::string>;
    EXPECT_EQ(parts("and/or."), (Parts{"and", "or."}));
    EXPECT_EQ(parts("he/she"), (Parts{"he", "she"}));
    EXPECT_EQ(parts("TCP/IP"), (Parts{"TCP", "IP"}));
    // Letters outside ASCII count as alphabetic, and the tail kept on the last part may hold ")",
    // which `punctuation` does not list.
    EXPECT_EQ(parts("\u00E9t\u00E9/hiver!)"), (Parts{"\u00E9t\u00E9", "hiver!)"}));
    // One unit is enough to decline ("kg/day"), and so is a one-letter part ("A/B"), though two
    // letters pass ("TCP/IP"). An empty part at the start, middle or end declines the whole word.
    for (const std::string_view declined :
         {"kg/day", "km/h", "A/B", "24/7", "kWh/day", "and", "and/", "/or", "a//b", "and/or/", "mph/x1"}) {
        EXPECT_EQ(parts(declined), std::nullopt) << declined;
    }
}

}  // namespace
}  // namespace aurelon
