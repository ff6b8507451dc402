/*
 * Checks `SSMLTagParser::parse` in two ways: against tags written out by hand, and against
 * `referenceParse`, which does the same job with plain regular expressions. The second test feeds
 * each text, hand-made or random, through both and needs equal vectors, so types, values, byte
 * ranges and order must all agree. A rule changed in the parser, such as what counts as white
 * space or how a missing attribute is treated, therefore has to be changed in `referenceParse`
 * too.
 */
#include "aurelon/tts/shared/ssml/SSMLTagParser.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Regex.h"

namespace aurelon {
namespace {

using platform::foundation::Regex;

// The elements as the regular expressions "<name\s+([^>]+)>([^<]*)</name>" (case-blind) find them,
// searched by ICU's matcher: what the one-pass scanner must agree with.
std::vector<SSMLParsedTag> referenceParse(const std::string& text) {
    const Regex::Options blind{.caseInsensitive = true};
    auto attribute = [&blind](std::string_view name,
                              std::string_view attributes) -> std::optional<std::string> {
        // The leading `\b` keeps `ph` from matching inside a longer word: in `graph='x' ph='y'`
        // the value found is `y`, not `x`.
        const Regex pattern("\\b" + std::string(name) + "\\s*=\\s*[\"']([^\"']*)[\"']", blind);
        const auto match = pattern.firstMatch(attributes);
        if (!match) return std::nullopt;
        return match->str(1);
    };
    std::vector<SSMLParsedTag> tags;
    for (const char* name : {"phoneme", "sub", "say-as"}) {
        const Regex element("<" + std::string(name) + "\\s+([^>]+)>([^<]*)</" + name + ">", blind);
        // Matches come leftmost first without overlap, so for `<sub alias='a' <sub
        // alias='b'>x</sub>` the first `<sub` takes everything up to `>` as its attributes. The
        // result is one tag starting at 0, with alias `a`.
        for (const auto& match : element.matches(text)) {
            const std::string attributes = match.str(1);
            const HalfOpenRange range{
                static_cast<std::int64_t>(match.range().location),
                static_cast<std::int64_t>(match.range().location + match.range().length)};
            // `name` is a `const char*`; wrapping the literal in `std::string` compares the
            // characters instead of two addresses.
            if (name == std::string("phoneme")) {
                // An element without its required attribute adds no tag, just as the parser skips
                // it.
                if (auto ph = attribute("ph", attributes))
                    tags.push_back({SSMLParsedTag::Phoneme{attribute("alphabet", attributes).value_or("ipa"),
                                                           *ph, match.str(2)},
                                    range});
            } else if (name == std::string("sub")) {
                if (auto alias = attribute("alias", attributes))
                    tags.push_back({SSMLParsedTag::Sub{*alias, match.str(2)}, range});
            } else if (auto interpretAs = attribute("interpret-as", attributes)) {
                tags.push_back(
                    {SSMLParsedTag::SayAs{*interpretAs, attribute("format", attributes), match.str(2)},
                     range});
            }
        }
    }
    // The loop above groups tags by element name, so they are sorted by start, last first, with
    // the parser's own comparison; the vectors are later compared position by position.
    std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) {
        return a.range.lowerBound > b.range.lowerBound;
    });
    return tags;
}

TEST(SSMLTagParserTest, FindsElementsLastFirstWithTheirAttributes) {
    const std::string text =
        "<sub alias=\"World Health Organization\">WHO</sub> says <phoneme ph='hai'>hi</phoneme> on "
        "<say-as interpret-as='date' format=\"dmy\">1/2/2024</say-as>";
    const auto tags = SSMLTagParser::parse(text);
    // Stops the test on a wrong count, since the lines below index up to `tags[2]`.
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].type, SSMLParsedTag::TagType(SSMLParsedTag::SayAs{"date", "dmy", "1/2/2024"}));
    EXPECT_EQ(tags[1].type, SSMLParsedTag::TagType(SSMLParsedTag::Phoneme{"ipa", "hai", "hi"}));
    EXPECT_EQ(tags[2].type, SSMLParsedTag::TagType(SSMLParsedTag::Sub{"World Health Organization", "WHO"}));
    // The opening tag takes 39 bytes, `WHO` 3 and `</sub>` 6, so the exclusive end is 48.
    EXPECT_EQ(tags[2].range, (HalfOpenRange{0, 48}));
    EXPECT_EQ(text.substr(static_cast<std::size_t>(tags[1].range.lowerBound),
                          static_cast<std::size_t>(tags[1].range.count())),
              "<phoneme ph='hai'>hi</phoneme>");
}

// The scanner finds exactly what the element patterns find: white space of every kind after the
// name (and the backtracking that lends the last one to the attributes), "ſ" folding to "s",
// unclosed and nested tags, over hand-made texts and many random ones.
TEST(SSMLTagParserTest, AgreesWithTheElementPatterns) {
    // The zero-width space literal is split in two because a hex escape reads on through every hex
    // digit, and the `a` of `alias` would be taken as one. In the nested `sub` text the outer
    // element fails at the second `<`, which leaves only the inner one, starting at byte 15.
    std::vector<std::string> texts = {
        "<phoneme  >x</phoneme>",
        "<phoneme \t>x</phoneme>",
        "<phoneme >x</phoneme>",
        "<phoneme\xE2\x80\xA8ph='a'>x</PHONEME>",
        "<phoneme\xC2\x85ph='a'>x</phoneme>",
        "<phoneme\x0Bph='a'>x</phoneme>",
        "<\xC5\xBFub alias='a'>x</SUB>",
        "<sub\xE2\x80\x8B"
        "alias='a'>x</sub>",  // a zero-width space is no white space
        "<sub alias='a' <sub alias='b'>x</sub>",
        "<sub alias='a'><sub alias='b'>x</sub></sub>",
        "<say-as interpret-as='x'>1</say-as><say-as interpret-as='y'>2</say-as>",
        "<phoneme ph=\"a'>b</phoneme>",
        "<phoneme alphabet='x-sampa' ph='@'>a</phoneme>",
        "<phoneme graph='x' ph='y'>a</phoneme>",
    };
    // Random texts of element-shaped runs whose parts are chosen from near misses, and loose pieces.
    const std::vector<std::string> names = {"phoneme", "PHONEME", "sub",    "\xC5\xBFub",
                                            "Sub",     "say-as",  "SAY-AS", "x"};
    // The empty entry makes name and attributes run together, which must not match. The multi-byte
    // spaces check that the scanner steps by whole code points, also when the last space is the
    // one given to the attributes.
    const std::vector<std::string> spaces = {" ", "\t", "  ", "", "\n", "\xC2\xA0", " \xE2\x80\x83"};
    const std::vector<std::string> attributes = {
        "ph='p'",         "alias=\"a\"", "interpret-as='cardinal'", "", "ph='p' format='y'", "x",
        "alias='a' <sub", "PH=\"q'"};
    const std::vector<std::string> contents = {"x", "", "a<b", "12", "\xC3\xA9 ", ">"};
    const std::vector<std::string> loose = {"<", ">", "</", "'", "\"", "=", " ", "x"};
    // The constant seed makes a failing text come up again when the same build is rerun.
    std::mt19937 random(69);
    auto pick = [&random](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    for (int i = 0; i < 4000; ++i) {
        std::string text;
        const int parts = 1 + static_cast<int>(random() % 5);
        for (int j = 0; j < parts; ++j) {
            if (random() % 3 == 0) {
                text += pick(loose);
                continue;
            }
            const std::string name = pick(names);
            text += "<" + name + pick(spaces) + pick(attributes) + pick(spaces) + ">" + pick(contents);
            // One element in five stays unclosed, and a quarter of the closing tags draw their
            // name afresh, giving mismatches as well as pairs that differ only in case.
            if (random() % 5 != 0) text += "</" + (random() % 4 == 0 ? pick(names) : name) + ">";
        }
        texts.push_back(text);
    }
    std::size_t recognised = 0;
    for (const auto& text : texts) {
        const auto expected = referenceParse(text);
        // Counts the reference's tags, so the check after the loop measures the texts themselves
        // and not the scanner.
        recognised += expected.size();
        ASSERT_EQ(SSMLTagParser::parse(text), expected) << text;
    }
    EXPECT_GT(recognised, 500u);  // the random texts hold real elements, not only near misses
}

}  // namespace
}  // namespace aurelon
