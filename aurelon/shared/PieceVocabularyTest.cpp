/*
 * Checks the parser with tables of texts and the file reader with a temporary directory. Accepted
 * texts are compared with a whole expected map, so an extra or lost id fails just as a wrong piece
 * does. Refused texts must give one error kind and message, whether the JSON itself is broken or
 * its structure is wrong.
 */
#include "aurelon/shared/PieceVocabulary.h"

#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

TEST(PieceVocabularyTest, ReadsArraysAndObjectsOfPieces) {
    struct Case {
        const char* name;
        std::string json;
        PieceVocabulary vocabulary;
    };
    const Case cases[] = {
        {"an array",
         R"(["<blank>", "a", "\u2581b"])",
         {{0, "<blank>"},
          {1, "a"},
          {2,
           "\xE2\x96\x81"
           "b"}}},
        {"an object skips keys that are no numbers", R"({"5": "five", "x": "ex"})", {{5, "five"}}},
        {"signed keys", R"({"+7": "seven", "-1": "minus", "007": "again"})", {{7, "again"}, {-1, "minus"}}},
        // The later key in the file wins, whichever spelling it has.
        {"7 then +7", R"({"7": "first", "+7": "second"})", {{7, "second"}}},
        {"+7 then 7", R"({"+7": "first", "7": "second"})", {{7, "second"}}},
        {"a repeated key", R"({"7": "first", "+7": "second", "7": "third"})", {{7, "third"}}},
        {"keys no id can have",
         R"({"1.5": "a", " 2": "b", "2 ": "c", "": "d", "+": "e", "99999999999": "f", "3": "g"})",
         {{3, "g"}}},
        {"empty array", "[]", {}},
        {"empty object", "{}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parsePieceVocabulary(c.json), c.vocabulary);
    }
}

TEST(PieceVocabularyTest, AnythingElseIsRefusedWithOneMessage) {
    // The unclosed array delivers two good strings before it fails, so members already collected
    // must not be returned.
    const char* cases[] = {
        "7",          "[1, 2, 3]",       R"(["a", 2])", R"({"0": "a", "1": 2})", R"({"0": ["a"]})",
        R"([["a"]])", R"("a piece")",    "null",        R"(["a", "b")",          "{\"0\": \"a\"} trailing",
        "",           "not json at all",
    };
    for (const auto* json : cases) {
        SCOPED_TRACE(json);
        try {
            parsePieceVocabulary(json);
            // Records the failure without leaving the loop, so the remaining texts are still
            // tried.
            ADD_FAILURE() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(std::string(e.what()),
                      "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
        }
    }
}

TEST(PieceVocabularyTest, FileErrorsPassThrough) {
    ::testing::TemporaryDirectory tmp{"voxtil-piece-vocabulary"};
    // Must come before the write below, while the file does not exist yet.
    EXPECT_THROW(readPieceVocabulary(tmp / "vocab.json"), std::system_error);
    // The temporary stream closes at the end of this statement, so the text is on file before it
    // is read.
    std::ofstream(tmp / "vocab.json") << R"(["x", "y"])";
    EXPECT_EQ(readPieceVocabulary(tmp / "vocab.json"), (PieceVocabulary{{0, "x"}, {1, "y"}}));
}

}  // namespace
}  // namespace aurelon
