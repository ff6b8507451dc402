/*
 * Checks normalize and prepareTextPrompt from the outside: rows of input and expected output go
 * through the public functions, so a failing row can come from the scalar pass, the word pass or
 * the trimming at the end. Two parameterised fixtures carry the rows, one per function. Plain
 * tests add what a row can't express: inputs of up to 1.2 MB built in loops, and eight threads
 * calling normalize at once. The expected strings pin present behaviour, odd readings included.
 */
#include "aurelon/tts/pockettts/tessel/TesselTextNormalizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>

namespace aurelon {
namespace {

using namespace std::string_literals;
using TesselTextNormalizer::normalize;
using TesselTextNormalizer::prepareTextPrompt;

// One row: the UTF-8 input and the exact text normalize must give for it. An input holding a zero
// byte needs the s literal suffix, because a plain literal converted to std::string would end at
// the zero.
struct NormalizeCase {
    std::string text;
    std::string normalized;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// NormalizeCase. Without it, a struct that has no stream operator is printed as raw bytes.
void PrintTo(const NormalizeCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

// An instantiated suite is named with its prefix, such as ScalarRules/TesselTextNormalizerTest,
// which keeps it apart from the plain TEST that uses the same suite name.
class TesselTextNormalizerTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(TesselTextNormalizerTest, Normalizes) {
    EXPECT_EQ(normalize(GetParam().text), GetParam().normalized);
}

// The scalar pass's rules, each through the whole front end (the word pass then reads the numbers).
INSTANTIATE_TEST_SUITE_P(
    ScalarRules, TesselTextNormalizerTest,
    ::testing::Values(
        // Star ratings: always "stars", also for one.
        NormalizeCase{"\u2605\u2605\u2605", "3 stars"},
        NormalizeCase{"\u2605\u2605\u2605\u2606\u2606", "3 out of 5 stars"},
        NormalizeCase{"\u2605\u2605\u2605\u2605\u00BD", "4 point 5 stars"},
        NormalizeCase{"\u2605\u2605\u2606\u00BD", "2 point 5 out of 4 stars"},
        NormalizeCase{"\u2605", "1 stars"}, NormalizeCase{"\u2606", "0 out of 1 stars"},
        NormalizeCase{"rated \u2605\u2605 \u00BD", "rated 2 stars \u00BD"},
        NormalizeCase{"\u2605\u00BD\u2605", "1 point 5 stars 1 stars"},
        // Number sign and degrees.
        NormalizeCase{"N\u00B0 5", "Number 5"}, NormalizeCase{"N.\u00BA 5", "Number 5"},
        NormalizeCase{"n\u00B03", "number 3"}, NormalizeCase{"AN\u00BA", "AN\u00BA"},
        NormalizeCase{"25\u00B0C", "25 degrees Celsius"}, NormalizeCase{"1\u00B0F", "1 degree Fahrenheit"},
        NormalizeCase{"1.1\u00B0", "1 point 1 degrees"}, NormalizeCase{"30\u00B0Cats", "30 degrees Cats"},
        NormalizeCase{"-1\u00B0", "minus 1 degree"}, NormalizeCase{"21\u00B0", "21 degrees"},
        // Superscripts and subscripts.
        NormalizeCase{"x\u00B2", "x squared"}, NormalizeCase{"y\u00B3", "y cubed"},
        NormalizeCase{"10\u207B\u00B3", "10 to the power of minus 3"},
        NormalizeCase{"2\u207F", "2 to the power of n"}, NormalizeCase{"(a+b)\u00B2", ", a plus b, squared"},
        NormalizeCase{"\u00B2", "2"}, NormalizeCase{"a \u00B2", "a 2"}, NormalizeCase{"H\u2082O", "H2O"},
        // Greek letters, symbols, hearts.
        NormalizeCase{"\u03B1-\u03B2", "alpha - beta"},
        NormalizeCase{"\u03A9\u03C2\u03C3", "omega sigma sigma"}, NormalizeCase{"3\u00D74", "3 times 4"},
        NormalizeCase{"x \u2264 y", "x less than or equal to y"},
        NormalizeCase{"E=mc\u00B2", "E equals mc squared"}, NormalizeCase{"\u00B15", "plus or minus 5"},
        NormalizeCase{"I \u2764\uFE0F NY", "I love NY"}, NormalizeCase{"I\u2665NY", "I love NY"},
        NormalizeCase{"*69", "star 69"}, NormalizeCase{"a *69", "a star 69"}, NormalizeCase{"a*69", "a 69"},
        NormalizeCase{"~5 km", "about 5 km"}, NormalizeCase{"~ 5", "~ 5"},
        // Word breaks: dashes, bullets, arrows, pictographs, controls and white space.
        NormalizeCase{"a\u2014b \u2022 c\u2192d", "a b c d"}, NormalizeCase{"[a] {b}", "a b"},
        NormalizeCase{"\U0001F600 Hello", "Hello"}, NormalizeCase{"Hi \U0001F44B\u200D\U0001F3FD.", "Hi."},
        NormalizeCase{"a\tb\nc\r\n\0d\u00A0e\u2003f\u0085g\x7Fh"s, "a b c d e f g h"},
        // Currency after a spaced number.
        NormalizeCase{"5 $", "5 dollars"}, NormalizeCase{"100 \u20AC.", "100 euros."},
        NormalizeCase{"$ 5", "$ 5"}, NormalizeCase{"5 $5", "5 5 dollars"},
        // Colons, brackets, semicolons.
        NormalizeCase{"10:30", "10:30"}, NormalizeCase{"Note: this", "Note, this"},
        NormalizeCase{"Note :this", "Note, this"}, NormalizeCase{"end:", "end,"}, NormalizeCase{":a", ", a"},
        NormalizeCase{"a (b) c", "a, b, c"}, NormalizeCase{"a; b", "a, b"},
        // Quotes, dashes and punctuation.
        NormalizeCase{"\u201CHi,\u201D she said.", "\"Hi,\" she said."}, NormalizeCase{"it\u2019s", "it's"},
        NormalizeCase{"\u00ABoui\u00BB", "\"oui"}, NormalizeCase{"well\u2010known", "well-known"},
        NormalizeCase{"Hello , world .", "Hello, world."}, NormalizeCase{"Wait\u2026", "Wait."},
        NormalizeCase{"Wait...", "Wait."}, NormalizeCase{"Hi!.", "Hi."},
        // Closing quotes.
        NormalizeCase{"Stop\"\"", "Stop"}, NormalizeCase{"He said 'no.'", "He said 'no."},
        NormalizeCase{"'", "'"}, NormalizeCase{"the dogs'", "the dogs'"}, NormalizeCase{"\"", ""},
        // Accents: Western European letters stay, the rest fold.
        NormalizeCase{"p\u0159\u00E1tel\u00E9", "pr\u00E1tel\u00E9"},
        NormalizeCase{"na\u00EFve caf\u00E9", "na\u00EFve caf\u00E9"},
        NormalizeCase{"\u00EC\u00F2\u00FD\u00FF \u00CC\u00D2\u00DD", "ioyy IOY"},
        NormalizeCase{"\u0100\u0101 \u1EA0 \u0130stanbul \u0141\u00F3d\u017A",
                      "Aa A Istanbul \u0141\u00F3dz"},
        // Nothing is rejected.
        NormalizeCase{"", ""}, NormalizeCase{" \t\n\u3000 ", ""},
        NormalizeCase{"a\xFF"
                      "b",
                      "a\uFFFDb"},
        NormalizeCase{"\xC3", "\uFFFD"}, NormalizeCase{"1\u00B0C\xE2\x82", "1 degree Celsius\uFFFD"},
        NormalizeCase{"x\u00B2\xFF\u00B3", "x squared \uFFFD3"}));

// Whole sentences: the scalar pass and the word pass together.
INSTANTIATE_TEST_SUITE_P(
    Sentences, TesselTextNormalizerTest,
    ::testing::Values(
        NormalizeCase{"It costs $12.50 \u2014 about 5 \u20AC.",
                      "It costs 12 dollars and 50 cents about 5 euros."},
        NormalizeCase{"Mail user.name@example.co.uk or visit www.example.com\u2026",
                      "Mail user dot name at example dot co dot U-K or visit W-W-W dot example dot com."},
        NormalizeCase{
            "Lt Col. Smith met Sgt Jones on Mon., Jan. 5 at approx. 3 pm (local time).",
            // The scalar pass's "," trims the "." before it, so "Mon.," reaches the word pass as "Mon,".
            "Lieutenant Colonel. Smith met Sergeant Jones on Mon, January 5 at approximately 3 pm, "
            "local time."},
        NormalizeCase{"Call 555 123 4567 \u2014 it\u2019s 24/7 and/or soooo good\u2026",
                      "Call five five five, one two three, four five six seven it's 24/7 and or so good."},
        NormalizeCase{"It was \u20132\u00B0C in \u00C5re, rated \u2605\u2605\u2605\u2606\u2606.",
                      "It was 2 degrees Celsius in \u00C5re, rated 3 out of 5 stars."}));

TEST(TesselTextNormalizerTest, LongAndRepetitiveInputsAreReadWhole) {
    EXPECT_EQ(normalize(std::string(100'000, '\x20')), "");
    std::string stars;
    for (int i = 0; i < 100'000; ++i) stars += "\u2605";
    // All the stars form one run, so the scalar pass writes a single count, 100000, and the word
    // pass then reads that number as "100 thousand". A run split in two would give two ratings.
    EXPECT_EQ(normalize(stars), "100 thousand stars");
    std::string dots;
    for (int i = 0; i < 100'000; ++i) dots += "\u2026";
    EXPECT_EQ(normalize("Wait" + dots), "Wait.");
    std::string emoji;
    for (int i = 0; i < 20'000; ++i) emoji += "\U0001F468\u200D\U0001F469\u200D\U0001F467\uFE0F";
    // Each repeat is six scalars, three pictographs, two joiners and a variation selector, and all
    // of them are word breaks. The 120,000 breaks must come out as one space between the letters.
    EXPECT_EQ(normalize("a" + emoji + "b"), "a b");
    const std::string word(1'000'000, 'x');
    EXPECT_EQ(normalize(word), word);
    // One word of 1.2 MB with "+" and "@" in every twelve scalars: each piece is read once.
    std::string mixed;
    // Built next to the input as the reading it must get. The "+" and "@" become words and cut the
    // text into pieces, while "_" doesn't cut, so the end of one repeat and the start of the next
    // form the piece "e-1_a.b/c".
    std::string spoken = "a.b/c";
    for (int i = 0; i < 100'000; ++i) {
        mixed += "a.b/c+d@e-1_";
        spoken += i + 1 < 100'000 ? " plus d at e-1_a.b/c" : " plus d at e-1_";
    }
    EXPECT_EQ(normalize(mixed), spoken);
}

struct PromptCase {
    std::string text;
    std::string prompt;
    int framesAfterEos;
};

void PrintTo(const PromptCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class TesselPreparePromptTest : public ::testing::TestWithParam<PromptCase> {};

TEST_P(TesselPreparePromptTest, TidiesThePrompt) {
    const auto& c = GetParam();
    // The parentheses around the braced value are needed: the preprocessor does not treat braces
    // as grouping, so the comma inside would split the macro argument.
    EXPECT_EQ(prepareTextPrompt(c.text), (TesselTextNormalizer::PreparedPrompt{c.prompt, c.framesAfterEos}));
}

// The rows sit on the edges of the rules. Four words give 3 frames and five give 1. A lone "ß"
// becomes "SS", and the full stop is decided from that last "S". "e" with a combining accent is
// one character, so the accent follows the capital "E". A closing "?" or quote gets no full stop,
// while the Chinese character counts as a letter and does.
INSTANTIATE_TEST_SUITE_P(
    Texts, TesselPreparePromptTest,
    ::testing::Values(PromptCase{"hello world", "Hello world.", 3},
                      PromptCase{"one two three four five", "One two three four five.", 1},
                      PromptCase{"one two three four", "One two three four.", 3}, PromptCase{"ok?", "Ok?", 3},
                      PromptCase{"line one\nline two", "Line one line two.", 3},
                      PromptCase{"  a\r\n\r\nb\t ", "A b.", 3}, PromptCase{"\u00DFa", "SSa.", 3},
                      PromptCase{"\u00DF", "SS.", 3}, PromptCase{"e\u0301cole", "E\u0301cole.", 3},
                      PromptCase{"\u00E9t\u00E9 \u4E2D", "\u00C9t\u00E9 \u4E2D.", 3},
                      PromptCase{"1 2 3 4 5", "1 2 3 4 5.", 1}, PromptCase{"\"quoted\"", "\"quoted\"", 3},
                      PromptCase{"\U0001F600 hi", "\U0001F600 hi.", 3}, PromptCase{"", "", 3},
                      PromptCase{" \n\t\u3000", "", 3}));

// The tables are built on first use. In a fresh process (the threadsafe death-test style runs the
// statement in a newly started copy of this program), eight threads normalise at once while the
// tables are built and must all get the results one thread gets.
TEST(TesselTextNormalizerThreadsTest, EightThreadsOnFirstUseGetTheSingleThreadResults) {
    // Set before EXPECT_EXIT, which reads the style when it launches the statement. With the
    // default style the child could be forked from a process where earlier tests had already built
    // the tables.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The rows between them need different tables: folded accents, abbreviations and slash units,
    // top-level domains, then Greek letters and symbols. All threads read this list and none
    // changes it.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"p\u0159\u00EDli\u0161 \u017Elu\u0165ou\u010Dk\u00FD k\u016F\u0148", "pr\u00EDlis zlutoucky kun"},
        {"Sgt soooo w/o kg/day he/she C++", "Sergeant so without kg/day he she C plus plus"},
        {"www.example.com and hello.World", "W-W-W dot example dot com and hello.World"},
        {"\u03B1 \u00D7 \u221E = \u2605\u2605\u2606", "alpha times infinity equals 2 out of 3 stars"}};
    // Failures inside the child can't reach the parent's test result as assertions, so mismatches
    // are counted and turned into the exit code: 0 when there are none, 1 otherwise.
    EXPECT_EXIT(
        {
            std::latch start(8);
            std::vector<int> wrong(8, 0);
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t) {
                // t is captured by value because the loop goes on changing it; the references hold
                // because the threads are joined before those objects go out of scope. Each thread
                // adds to its own element of wrong, so no lock is needed.
                threads.emplace_back([&, t] {
                    // Holds every thread until all eight have arrived, so that their first calls
                    // overlap. With fewer threads than the latch count, the wait would not end.
                    start.arrive_and_wait();
                    for (int round = 0; round < 20; ++round) {
                        for (const auto& [text, expected] : cases) wrong[t] += normalize(text) != expected;
                    }
                });
            }
            for (auto& thread : threads) thread.join();
            int total = 0;
            for (const int count : wrong) total += count;
            std::exit(total == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace aurelon
