/*
 * Tests the path from words to phonemes: the lexicon is tried first, misses go to a CoreML model
 * in batches, and the model's ids are turned back into text. Most tests write a small repository
 * into a temporary folder and load a phonemizer from it; the last one reads arrays built in
 * memory. The written model answers with the batch size, language, contexts and word it was given,
 * so one string comparison shows what reached it and how it was grouped.
 */
#include "aurelon/tts/molvane/g2p/MolvaneG2P.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aurelon/tts/molvane/MolvaneError.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/molvane/MolvaneG2PFiles.h"

namespace aurelon {
namespace {

namespace tm = testing::molvane;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Strings = std::vector<std::string>;

// The files go into the caller's folder, so a test that needs a second set of tables passes
// another folder. `best` picks the form of the model's output, which the failure test varies.
MolvaneG2P makeG2P(const testing::TemporaryDirectory& folder, const tm::Tables& tables = tm::defaultTables(),
                   tm::Best best = tm::Best::int32) {
    tm::writeRepository(folder.path(), tables, best);
    return MolvaneG2P(MolvaneG2PData::load(folder / "molvane_g2p.json"),
                      platform::coreml::MLModel::load(folder / "MolvaneG2P.mlmodelc"));
}

// Returns the message of the error that `call` throws, after checking its kind. Without an error
// it records a failure and returns an empty string, so the caller's comparison fails as well;
// another exception type passes through to the test.
std::string predictionFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const MolvaneError& error) {
        EXPECT_EQ(error.kind(), MolvaneError::Kind::predictionFailed);
        return error.what();
    }
    ADD_FAILURE() << "no error";
    return {};
}

TEST(MolvaneG2PTest, MissesArePredictedInBatchesOfSixtyFourInRequestOrder) {
    const testing::TemporaryDirectory folder;
    const MolvaneG2P g2p = makeG2P(folder);
    std::vector<MolvaneG2P::Request> requests;
    Strings expected;
    for (int i = 0; i < 130; ++i) {
        const std::string word = "w" + std::to_string(i);
        requests.push_back({MolvaneLanguage::spanish, "#", word, "a"});
        // 130 requests split into 64 + 64 + 2, so entries 0 to 127 name a batch of 64 and the last
        // two a batch of 2.
        expected.push_back(tm::spelled(i < 128 ? 64 : 2, "es", "#", word, "a"));
    }
    EXPECT_EQ(g2p.predict(requests), expected);
    EXPECT_EQ(g2p.predict({}), Strings{});

    // A word of 75 scalars is cut to 60 for the model, and all 195 outputs of its row are read.
    const std::string longWord(75, 'b');
    // 195 is three outputs for each of 65 input ids: the 60 kept letters and 5 more.
    EXPECT_EQ(g2p.predict({{MolvaneLanguage::french, "x", longWord, "#"}}),
              Strings{tm::spelled(1, "fr", "x", std::string(60, 'b'), "#")});
}

TEST(MolvaneG2PTest, WordsComeFromTheLexiconBeforeTheModel) {
    const testing::TemporaryDirectory folder;
    tm::Tables tables = tm::defaultTables();
    tables.lexicon["fr"].words = {{"Paris", "P1"}, {"vide", ""}, {"chat", "ʃa"}};
    // A context key is the word, its left and its right context, joined by tabs.
    tables.lexicon["fr"].inContext = {{"chat\t#\tn", "ʃat"}, {"chat\ta\t#", ""}};
    const MolvaneG2P g2p = makeG2P(folder, tables);
    const std::vector<MolvaneG2P::Job> jobs = {
        {"chat", "#", "n"},   // the context entry
        {"chat", "a", "#"},   // an empty context entry falls back to the word
        {"vide", "#", "#"},   // an empty word entry is a result
        {"Paris", "#", "#"},  // case-sensitive hit
        {"paris", "l", "#"},  // miss
        {"PARIS", "#", "e"},  // miss, the same model input as "paris"
    };
    // Only the two misses reach the model, in one batch, hence the 2; their results still land at
    // the positions of their jobs. Both are sent in lower case and differ by context alone.
    EXPECT_EQ(g2p.words(MolvaneLanguage::french, jobs),
              (Strings{"ʃat", "ʃa", "", "P1", tm::spelled(2, "fr", "l", "paris", "#"),
                       tm::spelled(2, "fr", "#", "paris", "e")}));
    // A language without a lexicon asks the model for everything.
    tables.lexicon.erase("hi");
    const testing::TemporaryDirectory other;
    const MolvaneG2P bare = makeG2P(other, tables);
    EXPECT_EQ(bare.words(MolvaneLanguage::hindi, {{"ab", "#", "#"}}),
              Strings{tm::spelled(1, "hi", "#", "ab", "#")});
}

TEST(MolvaneG2PTest, EnglishWordsAreStrippedAndLookedUpInTheirVariety) {
    const testing::TemporaryDirectory folder;
    const MolvaneG2P g2p = makeG2P(folder);
    struct Case {
        std::string word;
        bool british;
        std::optional<std::string> result;
    };
    // No result means that the word holds a decimal digit, or that nothing is left once the
    // punctuation at its ends is stripped. A "US-" or "GB-" value comes from the lexicon of that
    // variety, a bracketed one from the model. "PARIS" finds the capitalised entry, while "paris"
    // goes to the model.
    const Case cases[] = {
        {"3D", false, std::nullopt},
        {"A4", false, std::nullopt},
        {"---", false, std::nullopt},
        {"''", true, std::nullopt},
        {"\xD9\xA3x", false, std::nullopt},  // an Arabic-Indic digit
        {"'tis", false, tm::spelled(1, "en-us", "#", "tis", "#")},
        {"--hello--", false, tm::spelled(1, "en-us", "#", "hello", "#")},
        {"\xC2\xBD", false, "[1]en-us#{?}#"},  // ½ has a numeric value but no decimal digit
        {"Colour", true, "GB-colour"},
        {"colour.", false, "US-colour"},
        {"PARIS", false, "US-Paris"},
        {"paris", true, tm::spelled(1, "en-gb", "#", "paris", "#")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(g2p.englishWord(c.word, c.british), c.result);
    }
}

TEST(MolvaneG2PTest, MalformedOutputsFailThePrediction) {
    struct Case {
        tm::Best best;
        std::string message;  // empty: the prediction succeeds
    };
    // A row needs three positions per id, so 7 ids need 21 and the 20 of the short output are one
    // too few.
    const Case cases[] = {
        {tm::Best::float32, ""},
        {tm::Best::float16, "Molvane CoreML prediction failed: G2P output 'best' has data type 65552"},
        {tm::Best::short_,
         "Molvane CoreML prediction failed: G2P output 'best' has 20 positions for a row of 7 ids"},
        {tm::Best::missing, "Molvane CoreML prediction failed: G2P output 'best' missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const testing::TemporaryDirectory folder;
        const MolvaneG2P g2p = makeG2P(folder, tm::defaultTables(), c.best);
        const std::vector<MolvaneG2P::Request> request = {{MolvaneLanguage::french, "#", "ab", "#"}};
        if (c.message.empty()) {
            EXPECT_EQ(g2p.predict(request), Strings{tm::spelled(1, "fr", "#", "ab", "#")});
        } else {
            EXPECT_EQ(predictionFailure([&] { g2p.predict(request); }), c.message);
            // The same error has to come through the word lookup, as "zz" misses the lexicon and
            // is sent to the model.
            EXPECT_EQ(predictionFailure([&] {
                          g2p.words(MolvaneLanguage::french, {{"zz", "#", "#"}});
                      }),
                      c.message);
        }
    }
    // The runtime's own failures are wrapped: here a model that takes no "chars".
    const testing::TemporaryDirectory folder;
    tm::writeDataFile(folder / "molvane_g2p.json", tm::defaultTables());
    tm::writeModel(folder / "MolvaneG2P.mlmodelc", tm::Best::int32, "text");
    const MolvaneG2P g2p(MolvaneG2PData::load(folder / "molvane_g2p.json"),
                         platform::coreml::MLModel::load(folder / "MolvaneG2P.mlmodelc"));
    const std::string refused = predictionFailure([&] { g2p.englishWord("ab", false); });
    // Just the prefix is compared, because the rest of the message is the runtime's own text.
    EXPECT_EQ(refused.rfind("Molvane CoreML prediction failed: G2P: ", 0), 0u) << refused;
}

TEST(MolvaneG2PTest, BestIsReadThroughItsStrides) {
    // A [2, 8] window with row stride 10 and column stride 1 onto a [2, 10] array: row r's id j sits
    // at 10·r + j + 1 of the backing storage.
    const auto backing = MLMultiArray::create({2, 10}, MLMultiArrayDataType::int32);
    for (std::int64_t i = 0; i < 20; ++i) backing->setValue(i, static_cast<double>(i));
    const auto view = MLMultiArray::view(backing, 1, {2, 8}, {10, 1});
    // A length of n reads 3·n ids: 6 from the first row and 3 from the second. The window's
    // remaining columns are left out of the result.
    const std::size_t lengths[] = {2, 1};
    EXPECT_EQ(MolvaneG2P::bestIds(*view, lengths),
              (std::vector<std::vector<std::int32_t>>{{1, 2, 3, 4, 5, 6}, {11, 12, 13}}));
    // Column stride 2: every other element.
    const auto skipping = MLMultiArray::view(backing, 0, {2, 5}, {10, 2});
    const std::size_t one[] = {1};
    EXPECT_EQ(MolvaneG2P::bestIds(*skipping, one), (std::vector<std::vector<std::int32_t>>{{0, 2, 4}}));

    // Floats truncate toward zero; values that are no 32-bit id fail instead of converting.
    const auto floats = MLMultiArray::create({1, 3}, MLMultiArrayDataType::float32);
    floats->data<float>()[0] = 2.9f;
    floats->data<float>()[1] = -0.5f;
    floats->data<float>()[2] = 7.0f;
    EXPECT_EQ(MolvaneG2P::bestIds(*floats, one), (std::vector<std::vector<std::int32_t>>{{2, 0, 7}}));
    // 3e9 lies beyond the 32-bit maximum of 2147483647, and converting such a float to a 32-bit
    // integer is undefined in C++, so the range must be checked first. The bad value sits at index
    // 1, inside the three that a length of 1 reads.
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 3e9f, -3e9f}) {
        floats->data<float>()[1] = bad;
        EXPECT_EQ(predictionFailure([&] { MolvaneG2P::bestIds(*floats, one); }),
                  "Molvane CoreML prediction failed: G2P output 'best' holds a value that is no 32-bit id");
    }
    const auto flat = MLMultiArray::create({9}, MLMultiArrayDataType::int32);
    EXPECT_EQ(predictionFailure([&] { MolvaneG2P::bestIds(*flat, one); }),
              "Molvane CoreML prediction failed: G2P output 'best' has rank 1");
    // Two lengths ask for two rows, but the array has one.
    const std::size_t two[] = {1, 1};
    const auto oneRow = MLMultiArray::create({1, 3}, MLMultiArrayDataType::int32);
    EXPECT_EQ(predictionFailure([&] { MolvaneG2P::bestIds(*oneRow, two); }),
              "Molvane CoreML prediction failed: G2P output 'best' has 1 rows for 2");
}

}  // namespace
}  // namespace aurelon
