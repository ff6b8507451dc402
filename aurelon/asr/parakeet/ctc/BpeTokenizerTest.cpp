/*
 * Tests BpeTokenizer and CtcTokenizer on tokenizer.json files written to temporary folders. Some
 * tests use the shared test tokenizer and look up many expected ids by symbol, while others use a
 * tiny inline vocabulary whose ids can be followed by hand. The rest check that load failures
 * carry the right kind and message, and that the default model folder is found below the data
 * directory.
 */
#include "aurelon/asr/parakeet/ctc/BpeTokenizer.h"

#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/foundation/Directories.h"
#include "testing/TemporaryDirectory.h"
#include "testing/ctc/CtcModelPair.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace pair = testing::ctc;
using Ids = std::vector<int>;

class TokenizerTest : public ::testing::Test {
protected:
    // Each call makes a new folder, so one test can load several tokenizers. The temporary stream
    // closes at the end of its statement, so the file is complete before the path is returned.
    fs::path folderWith(const std::string& tokenizerJson) {
        const fs::path folder = tmp / ("model" + std::to_string(counter++));
        fs::create_directories(folder);
        std::ofstream(folder / "tokenizer.json", std::ios::binary) << tokenizerJson;
        return folder;
    }
    // Reduces a load to its message. It catches std::exception because text that is not JSON
    // raises the parser's own error type, not BpeTokenizer::Error.
    std::string loadError(const std::string& tokenizerJson) {
        try {
            BpeTokenizer::load(folderWith(tokenizerJson));
        } catch (const std::exception& error) {
            return error.what();
        }
        return "<no error>";
    }
    testing::TemporaryDirectory tmp{"voxtil-tokenizer"};
    int counter = 0;
};

TEST_F(TokenizerTest, EncodesTextByMerges) {
    const auto tokenizer = BpeTokenizer::load(folderWith(pair::tokenizerJson()));
    // The three escaped bytes are the word mark "▁" in UTF-8. "hello world" is marked as
    // "▁hello▁world" and merges into ▁hel, lo and ▁world.
    const int hel = pair::idOf("\xE2\x96\x81hel"), lo = pair::idOf("lo"),
              world = pair::idOf("\xE2\x96\x81world");
    const int boundary = pair::idOf("\xE2\x96\x81"), unk = 0;
    struct Case {
        std::string text;
        bool boundary;
        Ids ids;
    };
    // The tab case shows how much the mark matters: a tab is not turned into one, so it stays an
    // unknown symbol and the "world" behind it falls apart into five letters. For the same reason
    // "hello" without a leading mark gives h, e, l, lo. Empty text yields the mark alone, or
    // nothing when no mark is asked for.
    const Case cases[] = {
        {"hello world", true, {hel, lo, world}},
        {"HeLLo World", true, {hel, lo, world}},
        {"hello\xC2\xA0world", true, {hel, lo, world}},      // NFKC turns a no-break space into a space
        {"hello  world", true, {hel, lo, boundary, world}},  // two spaces, two marks
        {"hello\tworld",
         true,
         {hel, lo, unk, pair::idOf("w"), pair::idOf("o"), pair::idOf("r"), pair::idOf("l"), pair::idOf("d")}},
        {"hello", false, {pair::idOf("h"), pair::idOf("e"), pair::idOf("l"), lo}},
        {"", false, {}},
        {"", true, {boundary}},
        {"cat",
         true,
         {pair::idOf("\xE2\x96\x81"
                     "cat")}},
        {"ca\xCC\x81t", false, {pair::idOf("c"), unk, pair::idOf("t")}},  // a + combining acute is one symbol
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer->encode(c.text, false, c.boundary), c.ids);
        // The special-token flag must make no difference to the ids.
        EXPECT_EQ(tokenizer->encode(c.text, true, c.boundary), c.ids);
    }
}

TEST_F(TokenizerTest, MergeRanksAndAddedTokens) {
    // "a b" is listed twice: its lower rank (1) beats "b c" (2), so "abc" becomes ab c, not a bc.
    const auto tokenizer = BpeTokenizer::load(folderWith(R"({
        "added_tokens": [{"id": 99, "content": "c", "special": false}, {"content": "x"}, {"id": 7}],
        "model": {"type": "BPE", "vocab": {"<unk>": 5, "a": 0, "b": 1, "c": 2, "ab": 3, "bc": 4},
                  "merges": ["x y", "a b", "b c", "a b", "lonely", "  "]}})"));
    // Six rules are listed. "lonely" and the blank one do not split and are dropped, while the
    // repeated "a b" stays in the list.
    EXPECT_EQ(tokenizer->merges().size(), 4u);
    // Only the first entry has both a content and an id.
    EXPECT_EQ(tokenizer->addedTokens().size(), 1u);
    EXPECT_EQ(tokenizer->encode("abc", false, false),
              (Ids{3, 99}));  // the added token's id beats the vocab's
    // "z" is in neither table, so it takes the id of "<unk>", which is 5 here.
    EXPECT_EQ(tokenizer->encode("z", false, false), (Ids{5}));
    // Without "<unk>" anywhere an unknown symbol is 0.
    const auto bare =
        BpeTokenizer::load(folderWith(R"({"model": {"type": "BPE", "vocab": {"a": 3}, "merges": []}})"));
    EXPECT_EQ(bare->encode("az", false, false), (Ids{3, 0}));
    // A byte-order mark in front of the JSON is read past.
    EXPECT_NO_THROW(BpeTokenizer::load(folderWith("\xEF\xBB\xBF" + pair::tokenizerJson())));
}

TEST_F(TokenizerTest, LoadErrorsNameTheProblem) {
    const fs::path empty = tmp / "empty";
    // The folder exists but is empty, so it is the missing file that gets reported.
    fs::create_directories(empty);
    try {
        BpeTokenizer::load(empty);
        FAIL();
    } catch (const BpeTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), BpeTokenizer::Error::Kind::fileNotFound);
        EXPECT_EQ(std::string(error.what()),
                  "tokenizer.json not found at " + (empty / "tokenizer.json").string());
    }
    struct Case {
        std::string json;
        std::string message;
    };
    // The cases follow the order of the checks in load: root, model, type, vocab, merges. The
    // WordPiece case has no vocab or merges and still reports its type, and merges written as
    // arrays instead of "a b" strings are refused.
    const Case cases[] = {
        {"[1, 2]", "Invalid JSON: Root is not a dictionary"},
        {"{}", "Missing required field: model"},
        {R"({"model": {"vocab": {}}})", "Missing required field: model.type"},
        {R"({"model": {"type": "WordPiece"}})",
         "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
        {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})",
         "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}}})", "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]}})",
         "Missing required field: model.merges"},
    };
    for (const auto& c : cases) EXPECT_EQ(loadError(c.json), c.message) << c.json;
    // This wording belongs to the JSON parser, so the test asks only that loading fails.
    EXPECT_NE(loadError("{not json"), "<no error>");
}

TEST_F(TokenizerTest, CtcTokenizerOffersThreeEncodings) {
    const auto tokenizer = CtcTokenizer::load(folderWith(pair::tokenizerJson()));
    const int hel = pair::idOf("\xE2\x96\x81hel"), lo = pair::idOf("lo");
    EXPECT_EQ(tokenizer->encode("Hello"), (Ids{hel, lo}));
    // 2, 3 and 4 are the ids of h, e and l in the shared tokenizer.
    EXPECT_EQ(tokenizer->encodeWithoutBoundary("hello"), (Ids{2, 3, 4, lo}));
    // The encoding with the word mark comes first, the one without it second.
    EXPECT_EQ(tokenizer->encodeVariants("hello"), (std::vector<Ids>{{hel, lo}, {2, 3, 4, lo}}));
    EXPECT_EQ(tokenizer->encodeVariants(""), (std::vector<Ids>{{pair::idOf("\xE2\x96\x81")}, {}}));
    // When the mark merges into a symbol that is as unknown as the bare one, both encodings agree.
    const auto unknownMark =
        CtcTokenizer::load(folderWith("{\"model\": {\"type\": \"BPE\", \"vocab\": {\"<unk>\": 0, \"a\": 1}, "
                                      "\"merges\": [\"\xE2\x96\x81 q\"]}}"));
    // With the mark, "▁" and "q" join into "▁q", which is not in the vocabulary and gives 0. Bare
    // "q" gives 0 too, and the two equal lists are returned as one.
    EXPECT_EQ(unknownMark->encodeVariants("q"), (std::vector<Ids>{{0}}));
}

TEST_F(TokenizerTest, CtcTokenizerErrors) {
    const fs::path empty = tmp / "nothing";
    fs::create_directories(empty);
    try {
        CtcTokenizer::load(empty);
        FAIL();
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
        // The message names the folder, whereas BpeTokenizer's names the file in it.
        EXPECT_EQ(std::string(error.what()), "tokenizer.json not found at " + empty.string());
    }
    try {
        CtcTokenizer::load(folderWith(R"({"model": {"type": "Unigram"}})"));
        FAIL();
    } catch (const CtcTokenizer::Error& error) {
        // The BpeTokenizer message is kept behind a prefix, under one kind for a failed
        // initialisation.
        EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::initializationFailed);
        EXPECT_EQ(
            std::string(error.what()),
            "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: Unigram. Only 'BPE' is "
            "supported.");
    }
    // These two errors are built directly, to check their wording alone.
    EXPECT_EQ(std::string(CtcTokenizer::Error::missingFile("vocab.json", "/m").what()),
              "Missing required file 'vocab.json' in /m");
    EXPECT_EQ(std::string(CtcTokenizer::Error::applicationSupportNotFound().what()),
              "Application Support directory not found");
}

TEST_F(TokenizerTest, DefaultFolderIsThe110MModels) {
    // Ties the constant to the repository's folder name, so that a change to one without the other
    // fails here.
    EXPECT_EQ(std::string(CtcTokenizer::defaultModelFolderName), Repo(Repo::parakeetCtc110m).folderName());
    // Must come before the default folder is asked for. While it is in scope the data directory
    // lies in the temporary folder, so an installed model cannot affect the result.
    platform::foundation::ScopedDirectoryOverride support(platform::foundation::Directories::Kind::dataHome,
                                                          tmp / "data");
    const fs::path folder = tmp / "data" / "Aurelon" / "Models" / CtcTokenizer::defaultModelFolderName;
    EXPECT_EQ(CtcTokenizer::defaultDirectory(), folder);
    // The folder does not exist yet. The same call succeeds once the file is written, so an
    // earlier failure must not be remembered.
    EXPECT_THROW(CtcTokenizer::load(), CtcTokenizer::Error);
    fs::create_directories(folder);
    std::ofstream(folder / "tokenizer.json") << pair::tokenizerJson();
    EXPECT_EQ(CtcTokenizer::load()->encode("cat"), (Ids{pair::idOf("\xE2\x96\x81"
                                                                   "cat")}));
}

}  // namespace
}  // namespace aurelon
