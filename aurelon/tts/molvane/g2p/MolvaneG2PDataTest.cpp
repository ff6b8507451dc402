/*
 * Checks how the converter's data is read from JSON and used: which map a vocabulary entry lands
 * in, which errors damaged content gives, how English words are folded to lower case, and how rows
 * and decoded text come out. Most tests build their JSON from fixture tables and pass it to
 * `parse`, while two go through a temporary directory to cover `load`. Expected ids are positions
 * in the "in" array, so the order in which a test lists its entries matters.
 */
#include "aurelon/tts/molvane/g2p/MolvaneG2PData.h"

#include <gtest/gtest.h>

#include "aurelon/tts/molvane/MolvaneError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/molvane/MolvaneG2PFiles.h"

namespace aurelon {
namespace {

namespace tm = testing::molvane;

// The order counts twice: tests append this list to "in", which fixes the tags' ids, and the first
// missing tag is the one named in the error.
const std::vector<std::string> kTags = {"<en-us>", "<en-gb>", "<hi>", "<fr>", "<es>",
                                        "<pad>",   "<s1>",    "<s2>", "<unk>"};

// The text of the corruptedModel error `parse` throws for `json`, or "" when it loads.
std::string loadFailure(const std::string& json) {
    try {
        MolvaneG2PData::parse(json, "molvane_g2p.json");
    } catch (const MolvaneError& error) {
        // Kind and file name are checked here for every failure, which leaves only the message for
        // the callers to compare.
        EXPECT_EQ(error.kind(), MolvaneError::Kind::corruptedModel);
        EXPECT_EQ(error.text(), "molvane_g2p.json");
        return error.what();
    }
    return {};
}

// Takes the whole "in" list from the caller, tags included, so that a test can leave tags out or
// choose their ids.
tm::Tables tagsOnly(std::vector<std::string> in) {
    tm::Tables tables;
    tables.in = std::move(in);
    tables.out = {"", "x"};
    return tables;
}

TEST(MolvaneG2PDataTest, InputEntriesOfOneScalarAreInputsAndEveryOtherEntryIsSpecial) {
    // These six entries take ids 0 to 5. The first "<pad>" is there to be overridden by the one in
    // kTags, which shows that later duplicates win among the specials too.
    std::vector<std::string> in = {"<pad>", "a", "a", "", "e\xCC\x81", "\xC3\xA9"};  // "e" + U+0301, and "é"
    // The tags get ids 6 to 14, which the expected row at the end relies on: 9 is "<fr>", 12 and
    // 13 are "<s1>" and "<s2>", and 14 is "<unk>". "#" is not in this vocabulary, so both contexts
    // read as 14 as well.
    in.insert(in.end(), kTags.begin(), kTags.end());
    const MolvaneG2PData data = MolvaneG2PData::parse(tm::dataJson(tagsOnly(in)), "molvane_g2p.json");
    EXPECT_EQ(data.inputs.at(U'a'), 2);  // the later duplicate wins
    EXPECT_EQ(data.inputs.at(U'\u00E9'), 5);
    // Only "a" and the composed "é" are single scalars; the two "a" entries share one key.
    EXPECT_EQ(data.inputs.size(), 2u);
    EXPECT_EQ(data.specials.at(""), 3);
    EXPECT_EQ(data.specials.at("e\xCC\x81"), 4);
    EXPECT_EQ(data.specials.at("<pad>"), 11);
    EXPECT_EQ(data.specials.at("<unk>"), 14);
    EXPECT_EQ(data.outputs, (std::vector<std::string>{"", "x"}));
    // Neither the empty entry nor the decomposed letter spells a character of a word.
    EXPECT_EQ(data.row(MolvaneLanguage::french, "#", "e\xCC\x81", "#"),
              (std::vector<std::int32_t>{9, 14, 12, 14, 14, 13, 14}));
}

TEST(MolvaneG2PDataTest, TheFirstMissingTagIsNamed) {
    struct Case {
        std::vector<std::string> missing;
        std::string named;
    };
    // The second case lists "<unk>" first but expects "<hi>", since the order of the check decides
    // and not the order in which tags were removed.
    const Case cases[] = {{{"<s2>"}, "<s2>"}, {{"<unk>", "<hi>"}, "<hi>"}, {{"<es>", "<pad>"}, "<es>"}};
    for (const Case& c : cases) {
        std::vector<std::string> in = {"a"};
        for (const std::string& tag : kTags)
            if (std::find(c.missing.begin(), c.missing.end(), tag) == c.missing.end()) in.push_back(tag);
        EXPECT_EQ(loadFailure(tm::dataJson(tagsOnly(in))),
                  "Molvane model molvane_g2p.json failed to load: symbol " + c.named + " missing");
    }
}

TEST(MolvaneG2PDataTest, DamagedFilesAreCorruptedModels) {
    const std::string tags = R"(["<en-us>","<en-gb>","<hi>","<fr>","<es>","<pad>","<s1>","<s2>","<unk>"])";
    const std::string vocab = R"("vocab":{"in":)" + tags + R"(,"out":[""]})";
    // All required members are present and unknown ones such as "x" are accepted, so only the 200
    // nested arrays can make this file fail.
    const std::string deep = R"({"vocab":{"in":)" + tags + R"(,"out":[""]},"numbers":{},"lexicon":{},"x":)" +
                             std::string(200, '[') + std::string(200, ']') + "}";
    const std::string cases[] = {
        "not json",
        "[]",
        "{" + vocab + R"(,"numbers":{}})",                                        // no "lexicon"
        R"({"vocab":{"in":)" + tags + R"(},"numbers":{},"lexicon":{}})",          // no "out"
        "{" + vocab + R"(,"numbers":{},"lexicon":{"fr":{"w":{"a":"b"}}}})",       // "w" without "c"
        "{" + vocab + R"(,"numbers":{},"lexicon":{"fr":{"w":{"a":1},"c":{}}}})",  // a number for phonemes
        "{" + vocab + R"(,"numbers":{"fr":[]},"lexicon":{}})",
        R"({"vocab":{"in":[1],"out":[]},"numbers":{},"lexicon":{}})",
        deep,
    };
    for (const std::string& json : cases) {
        // Cut to 80 characters because the nested case is several hundred long.
        SCOPED_TRACE(json.substr(0, 80));
        const std::string failure = loadFailure(json);
        // `rfind` with position 0 tests for a prefix. The rest of the message is left open, as
        // part of it is the JSON library's own wording.
        EXPECT_EQ(failure.rfind("Molvane model molvane_g2p.json failed to load: ", 0), 0u) << failure;
    }
    // The same layout with the lexicon complete and another member besides loads.
    EXPECT_EQ(loadFailure("{" + vocab +
                          R"(,"numbers":{"fr":{"1":"œ̃"}},"lexicon":{"fr":{"w":{},"c":{}}},"more":1})"),
              "");

    // The new directory holds no such file, so `load` fails at reading and never reaches `parse`.
    const testing::TemporaryDirectory folder;
    try {
        MolvaneG2PData::load(folder / "molvane_g2p.json");
        // Reached only when `load` returns; without it a load that does not throw would let the
        // test pass.
        ADD_FAILURE() << "a missing file loaded";
    } catch (const MolvaneError& error) {
        EXPECT_EQ(error.kind(), MolvaneError::Kind::corruptedModel);
        EXPECT_EQ(error.text(), "molvane_g2p.json");
    }
}

TEST(MolvaneG2PDataTest, EnglishTablesAreKeyedByLowerCaseWord) {
    tm::Tables tables = tm::defaultTables();
    // "Paris" and "paris" show an existing lower-case key winning, "APPLE" and "Apple" the sorted
    // order deciding without one, and "ÉTAT" lower-casing beyond ASCII.
    tables.lexicon["en-us"].words = {{"Paris", "X"},  {"paris", "Y"}, {"APPLE", "A1"},
                                     {"Apple", "A2"}, {"Zoo", "Z"},   {"\xC3\x89TAT", "E1"}};  // ÉTAT
    // Removed to show that a language without a lexicon gets no lower-cased table.
    tables.lexicon.erase("en-gb");
    const testing::TemporaryDirectory folder;
    tm::writeDataFile(folder / "molvane_g2p.json", tables);
    const MolvaneG2PData data = MolvaneG2PData::load(folder / "molvane_g2p.json");
    const auto& us = data.englishLowercased.at("en-us");
    EXPECT_EQ(us.at("paris"), "Y");
    EXPECT_EQ(us.at("apple"), "A1");  // "APPLE" sorts before "Apple"
    EXPECT_EQ(us.at("zoo"), "Z");
    EXPECT_EQ(us.at("\xC3\xA9tat"), "E1");
    // Six spellings fold to four keys: paris, apple, zoo and état.
    EXPECT_EQ(us.size(), 4u);
    EXPECT_FALSE(data.englishLowercased.contains("en-gb"));
    EXPECT_FALSE(data.englishLowercased.contains("fr"));
    // The word tables themselves keep their spellings.
    EXPECT_EQ(data.lexicon.at("en-us").words.at("Paris"), "X");
    EXPECT_EQ(data.numbers.at("fr").at("21"), tm::numberWord("fr", "21"));
}

TEST(MolvaneG2PDataTest, RowsFrameTheLowerCasedWordAndDecodingCollapsesRepeats) {
    const tm::Tables tables = tm::defaultTables();
    const MolvaneG2PData data = MolvaneG2PData::parse(tm::dataJson(tables), "molvane_g2p.json");
    // Looks ids up in the fixture, so the expected rows hold whatever order its vocabulary has.
    const auto id = [&](const std::string& entry) { return tm::inputId(tables, entry); };
    EXPECT_EQ(
        data.row(MolvaneLanguage::spanish, "a", "Sí", "#"),
        (std::vector<std::int32_t>{id("<es>"), id("a"), id("<s1>"), id("s"), id("í"), id("<s2>"), id("#")}));
    // Contexts of several scalars, and scalars the vocabulary lacks, read as "<unk>".
    const std::vector<std::int32_t> odd = data.row(MolvaneLanguage::hindi, "ab", "x\xE2\x82\xAC", "");
    EXPECT_EQ(odd, (std::vector<std::int32_t>{id("<hi>"), id("<unk>"), id("<s1>"), id("x"), id("<unk>"),
                                              id("<s2>"), id("<unk>")}));
    // 75 scalars: the first 60 are kept.
    const std::vector<std::int32_t> longRow =
        data.row(MolvaneLanguage::french, "#", std::string(75, 'Q'), "#");
    // 5 framing ids + 60 letters. The letters fill indices 3 to 62, so the closing "<s2>" stands
    // at 63. ASSERT stops the test here, since the lines below index into the row.
    ASSERT_EQ(longRow.size(), 65u);
    EXPECT_EQ(longRow[62], id("q"));
    EXPECT_EQ(longRow[63], id("<s2>"));

    // `decode` needs nothing but the outputs, so the data is filled by hand without parsing.
    MolvaneG2PData small;
    small.outputs = {"", "a", "b", "c", "d", "e", "f", "g"};
    // Traced: 5 gives "e", its repeat nothing, 0 is the blank, 5 gives "e" again, 7 gives "g"
    // once, 8 lies just past the eight outputs, -1 is negative, and 3 gives "c".
    const std::int32_t ids[] = {5, 5, 0, 5, 7, 7, 8, -1, 3};
    EXPECT_EQ(small.decode(ids), "eegc");
    EXPECT_EQ(small.decode({}), "");
}

}  // namespace
}  // namespace aurelon
