/*
 * Drives the vocabulary through its public calls: reading JSON, both policies for out-of-range
 * ids, encoding, the length limit and key equivalence. Most tests write a vocab.json into the
 * fixture's temporary folder, load it and compare the resulting map or ids, while the equivalence
 * test passes its maps straight to the constructor. The ids expected of the larger vocabulary come
 * from the test helpers that also write its file. Where an error carries data, the test catches it
 * and checks the fields instead of the type alone.
 */
#include "aurelon/tts/kokoro/assets/KokoroAneVocab.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/KokoroFiles.h"

namespace aurelon {
namespace {

namespace tk = testing::kokoro;
using Ids = std::vector<std::int32_t>;

class KokoroAneVocabTest : public ::testing::Test {
protected:
    // Uses the load without a token count, so ids past 32 bits are skipped here, not refused.
    KokoroAneVocab loadText(const std::string& json) {
        return KokoroAneVocab::load(folder.write("vocab.json", json));
    }

    testing::TemporaryDirectory folder;
};

TEST_F(KokoroAneVocabTest, LoadsEveryEntryOfTheFile) {
    const KokoroAneVocab vocab = KokoroAneVocab::load(tk::writeVocab(folder / "vocab.json"));
    // With the sizes equal, finding each listed entry below also proves that the map holds no
    // others.
    ASSERT_EQ(vocab.map().size(), tk::vocabEntries().size());
    for (const auto& entry : tk::vocabEntries())
        EXPECT_EQ(vocab.map().at(entry.symbol), entry.id) << entry.symbol;
    EXPECT_TRUE(loadText("{}").map().empty());
}

TEST_F(KokoroAneVocabTest, EncodesMappedScalarsBetweenTheFramingIds) {
    const KokoroAneVocab vocab = KokoroAneVocab::load(tk::writeVocab(folder / "vocab.json"));
    const auto id = [](std::string_view symbol) { return tk::vocabId(symbol); };
    EXPECT_EQ(vocab.encode(""), (Ids{0, 0}));
    // Ten scalars give twelve ids. The stress mark and the vowel take two bytes each in UTF-8, so
    // a walk by bytes would miss both.
    EXPECT_EQ(vocab.encode("\u02C8b\u00E6d, k\u00E6t!"),
              (Ids{0, id("\u02C8"), id("b"), id("\u00E6"), id("d"), id(","), id(" "), id("k"), id("\u00E6"),
                   id("t"), id("!"), 0}));
    // Unmapped scalars leave no id.
    EXPECT_EQ(vocab.encode("zaxq"), (Ids{0, id("a"), 0}));
    EXPECT_EQ(vocab.encode("xyz\u4E2D"), (Ids{0, 0}));
}

TEST_F(KokoroAneVocabTest, TheLimitCountsEveryScalar) {
    const KokoroAneVocab vocab = KokoroAneVocab::load(tk::writeVocab(folder / "vocab.json"));
    std::string full;
    // Makes 255 of each, 765 bytes in all, so a limit counted in bytes would refuse this text.
    for (int i = 0; i < 510; ++i) full += i % 2 ? "\u0259" : "t";  // two-byte and one-byte scalars
    const Ids ids = vocab.encode(full);
    ASSERT_EQ(ids.size(), 512u);
    EXPECT_EQ(ids.front(), 0);
    EXPECT_EQ(ids[1], tk::vocabId("t"));
    EXPECT_EQ(ids[2], tk::vocabId("\u0259"));
    EXPECT_EQ(ids.back(), 0);

    // Only the 500 mapped scalars would yield ids, so the error shows that the limit is applied
    // before unmapped scalars are dropped.
    std::string over = std::string(500, 'a') + std::string(11, 'z');  // 'z' is not in the vocabulary
    EXPECT_EQ(KokoroAneVocab::phonemeLength(over), 511);
    try {
        vocab.encode(over);
        FAIL() << "511 scalars were encoded";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::phonemeSequenceTooLong);
        EXPECT_EQ(error.count(), 511);
    }
    // The letter and its combining accent count as two, because the length is taken without
    // composing the text.
    EXPECT_EQ(KokoroAneVocab::phonemeLength("e\u0301\u4E2D"), 3);
}

TEST_F(KokoroAneVocabTest, SkipsEntriesThatAreNotOneCharacterWithAn32BitId) {
    const KokoroAneVocab vocab = loadText(R"({
        "a": 5.0, "b": 5.5, "d": "5", "k": true, "n": null, "s": [1],
        "ab": 7, "": 8, "q\u0301": 9,
        "t": 2147483647, "\u0259": -2147483648, "x": 2147483648, "y": -2147483649, "z": 1e300,
        ",": 12
    })");
    const KokoroAneVocab::Map expected{
        {"a", 5}, {"q\u0301", 9}, {"t", 2147483647}, {"\u0259", -2147483648}, {",", 12}};
    EXPECT_EQ(vocab.map(), expected);
    // The combining mark makes one character of two scalars with no single-scalar form: it loads but
    // single scalars never reach it.
    EXPECT_EQ(vocab.encode("q\u0301"), (Ids{0, 0}));
}

// Loaded for a model, an integral id the model has no row for fails the whole file; other malformed
// entries are still skipped.
TEST_F(KokoroAneVocabTest, AModelsVocabularyRefusesIdsOutsideItsTokens) {
    // Each value is pasted into the file as JSON text, so 178 and 178.0 take the integer and the
    // float path to the same refusal. 4294967296 would become 0, a valid row, if it were cut to 32
    // bits before the check. Ids beyond 32 bits are named as the JSON library prints them, hence
    // 1e+300, not the saturated number.
    const struct {
        std::string value;
        std::int64_t tokenCount;
        std::string refused;  // the id named in the error, or empty when the file loads
    } cases[] = {
        {"177", 178, ""},
        {"177.0", 178, ""},
        {"-1", 178, "-1"},
        {"178", 178, "178"},
        {"178.0", 178, "178"},
        {"-2147483648", 178, "-2147483648"},
        {"4294967296", 178, "4294967296"},
        {"18446744073709551615", 178, "18446744073709551615"},
        {"1e300", 178, "1e+300"},
        {"-1e300", 178, "-1e+300"},
        {"2147483647", KokoroAneVocab::anyTokenCount, ""},
        {"-1", KokoroAneVocab::anyTokenCount, "-1"},
        {"2147483648", KokoroAneVocab::anyTokenCount, "2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // "b" and "c" hold no integral value and are skipped in each case, so the schwa's id alone
        // decides the outcome.
        const auto path =
            folder.write("vocab.json", R"({"a": 5, "b": 5.5, "c": "7", "\u0259": )" + c.value + "}");
        if (c.refused.empty()) {
            const KokoroAneVocab vocab = KokoroAneVocab::load(path, c.tokenCount);
            EXPECT_EQ(vocab.map().size(), 2u);
            EXPECT_EQ(vocab.encode("a\u0259").size(), 4u);
            continue;
        }
        try {
            KokoroAneVocab::load(path, c.tokenCount);
            // Records the failure and goes on to the next case, where FAIL would leave the whole
            // test.
            ADD_FAILURE() << "loaded";
        } catch (const KokoroAneError& error) {
            const std::string last = c.tokenCount == 178 ? "177" : "2147483647";
            EXPECT_EQ(error.kind(), KokoroAneError::Kind::vocabParseFailed);
            EXPECT_EQ(error.url(), path);
            EXPECT_EQ(error.text(),
                      "id " + c.refused + " of \"\u0259\" is outside the model's token ids 0..." + last);
        }
    }
}

TEST_F(KokoroAneVocabTest, KeysMatchScalarsUnderCanonicalEquivalence) {
    // The first and last keys are not in NFC. Both compose to a single scalar, so they join the
    // direct scalar lookup under their composed form.
    const KokoroAneVocab vocab(KokoroAneVocab::Map{{"e\u0301", 7}, {";", 3}, {"\u212B", 9}});
    EXPECT_EQ(vocab.map(), (KokoroAneVocab::Map{{"\u00E9", 7}, {";", 3}, {"\u00C5", 9}}));
    EXPECT_EQ(vocab.encode("\u00E9"), (Ids{0, 7, 0}));
    EXPECT_EQ(vocab.encode("\u037E"), (Ids{0, 3, 0}));           // the Greek question mark is a semicolon
    EXPECT_EQ(vocab.encode("\u212B\u00C5"), (Ids{0, 9, 9, 0}));  // the Angstrom sign and the letter
    // The key points into the vocabulary's own map, so it shows the stored semicolon, not the
    // scalar asked for.
    const auto match = vocab.match(U'\u037E');
    ASSERT_TRUE(match);
    EXPECT_EQ(*match->key, ";");

    // Of equivalent keys, the one written in NFC wins whatever the order.
    const KokoroAneVocab both(KokoroAneVocab::Map{{"e\u0301", 1}, {"\u00E9", 2}});
    EXPECT_EQ(both.map(), (KokoroAneVocab::Map{{"\u00E9", 2}}));
}

TEST_F(KokoroAneVocabTest, BadFilesFailWithTheirOwnErrors) {
    try {
        KokoroAneVocab::load(folder / "missing" / "vocab.json");
        FAIL() << "a missing file loaded";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::vocabMissing);
        EXPECT_EQ(std::string(error.what()),
                  "KokoroAne vocab.json not found at " + (folder / "missing" / "vocab.json").string() + ".");
    }

    EXPECT_THROW(loadText("{\"a\": 1,"), nlohmann::json::parse_error);
    EXPECT_THROW(loadText(""), nlohmann::json::parse_error);
    // The brackets balance and the text is valid JSON, so only the depth check can refuse it.
    EXPECT_THROW(loadText("{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}"),
                 nlohmann::json::parse_error);

    // The object inside the array would load by itself; the top level alone makes this fail.
    const auto path = folder.write("vocab.json", R"([{"a": 1}])");
    try {
        KokoroAneVocab::load(path);
        FAIL() << "an array loaded";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::vocabParseFailed);
        EXPECT_EQ(error.text(), "expected top-level JSON object");
        EXPECT_EQ(error.url(), path);
    }
}

}  // namespace
}  // namespace aurelon
