#include "aurelon/tts/kokoro/g2p/mandarin/MandarinG2pwModel.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/G2pwModelSet.h"

namespace aurelon {
namespace {

namespace tk = testing::kokoro;
using Syllable = MandarinPinyinNormalizer::Syllable;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// The sample set: 行 favours ㄏㄤˊ, 得 ㄉㄞˇ, 重 ㄔㄨㄥˊ (labels 0 ㄉㄜˊ, 1 ㄉㄞˇ, 2 ㄏㄤˊ, 3 ㄒㄧㄥˊ,
// 4 ㄓㄨㄥˋ, 5 ㄔㄨㄥˊ; 行 is token 4).
const std::string vocab = tk::sampleG2pwVocab();
const std::string catalogue = tk::sampleG2pwCatalogue();
std::vector<std::vector<float>> table() {
    return tk::sampleG2pwScores();
}

class MandarinG2pwModelTest : public ::testing::Test {
protected:
    std::shared_ptr<const MandarinG2pwModel> model(const tk::G2pwModelOptions& options) {
        const auto folder = dir_.path() / std::to_string(++count_);
        tk::writeG2pwAssets(folder, vocab, catalogue, options);
        return MandarinG2pwModel::load(folder);
    }
    std::shared_ptr<const MandarinG2pwModel> model() {
        tk::G2pwModelOptions options;
        options.scores = table();
        return model(options);
    }
    std::string loadFailure(const tk::G2pwModelOptions& options) {
        try {
            model(options);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(loaded)";
    }

    testing::TemporaryDirectory dir_;
    int count_ = 0;
};

TEST(MandarinBertTokenizerTest, VocabularyLinesAreIdsWhateverTheLineEnds) {
    for (const char* text : {"[CLS]\n[SEP]\n[PAD]\n[UNK]\n", "[CLS]\r\n[SEP]\r\n[PAD]\r\n[UNK]\r\n", "[CLS]\n[SEP]\n[PAD]\n[UNK]"}) {
        const auto tokenizer = MandarinBertTokenizer::parse(text, "vocab.txt");
        EXPECT_EQ(tokenizer.clsId(), 0);
        EXPECT_EQ(tokenizer.sepId(), 1);
        EXPECT_EQ(tokenizer.padId(), 2);
        EXPECT_EQ(tokenizer.unkId(), 3);
        EXPECT_EQ(tokenizer.vocab().size(), 4u);
    }
    // An empty line inside the file is a token of its own and keeps later ids in place.
    EXPECT_EQ(MandarinBertTokenizer::parse("[CLS]\n\n[SEP]\n[PAD]\n[UNK]\n", "v").unkId(), 4);
    const auto failure = [](std::string_view text) -> std::string {
        try {
            MandarinBertTokenizer::parse(text, "/models/vocab.txt");
        } catch (const MandarinBertTokenizer::LoadError& error) {
            return error.what();
        }
        return "(parsed)";
    };
    EXPECT_EQ(failure("[CLS]\n[SEP]\n[UNK]\n"), "BERT vocab is missing required special token '[PAD]'");
    EXPECT_EQ(failure(""), "BERT vocab /models/vocab.txt is empty");
}

TEST(MandarinBertTokenizerTest, EncodesCharactersWithTheirTokenPositions) {
    const auto tokenizer = MandarinBertTokenizer::parse("[CLS]\n[SEP]\n[PAD]\n[UNK]\n行\n得\n", "v");
    const auto cut = tokenizer.encode({"行", "得", "行"}, 4);
    EXPECT_EQ(cut.inputIds, (std::vector<std::int32_t>{0, 4, 5, 1}));
    EXPECT_EQ(cut.attentionMask, (std::vector<std::int32_t>{1, 1, 1, 1}));
    EXPECT_EQ(cut.tokenTypeIds, (std::vector<std::int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(cut.tokenPositionForChar, (std::vector<std::int64_t>{1, 2}));

    const auto spaced = tokenizer.encode({"行", " ", "中", "得"}, 8);
    EXPECT_EQ(spaced.inputIds, (std::vector<std::int32_t>{0, 4, 3, 5, 1, 2, 2, 2}));
    EXPECT_EQ(spaced.attentionMask, (std::vector<std::int32_t>{1, 1, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(spaced.tokenPositionForChar, (std::vector<std::int64_t>{1, 2, 2, 3}));
}

// Also with encoder layers in front of the scores (narrow, several heads), as the benchmark's
// real-width model has them: they cost but never change a choice.
TEST_F(MandarinG2pwModelTest, TheModelsChoiceFollowsTheTokenAtTheCharactersPosition) {
    for (const std::int64_t encoderLayers : {0, 2}) {
        tk::G2pwModelOptions options;
        options.scores = table();
        options.encoderLayers = encoderLayers;
        options.encoderShape = {16, 32, 4};
        const auto g2pw = model(options);
        EXPECT_EQ(g2pw->maxLength(), 16);
        // Without dictionary readings the best candidate wins: 行's row at its token position, not 得's.
        const std::vector<std::string> sentence{"得", " ", "行", "重"};
        EXPECT_EQ(g2pw->disambiguate(sentence, {2, 3, 0}, {}),
                  (std::map<std::int64_t, std::string>{{0, "ㄉㄞˇ"}, {2, "ㄏㄤˊ"}, {3, "ㄔㄨㄥˊ"}}))
            << encoderLayers;
        // Out of range, unknown to the catalogue or cut off: undecided.
        EXPECT_TRUE(g2pw->disambiguate(sentence, {-1, 1, 4}, {}).empty());
        // The marker token 坏 is past the score table: its prediction fails, and with it the whole call.
        EXPECT_THROW(g2pw->disambiguate({"行", "坏"}, {0, 1}, {}), std::exception);
        std::vector<std::string> longText(20, "得");
        EXPECT_EQ(g2pw->disambiguate(longText, {13, 14}, {}).size(), 1u);
    }
}

TEST_F(MandarinG2pwModelTest, MainlandPreferenceBinsCandidatesByTheDictionaryReadings) {
    const auto g2pw = model();
    // 得: dé first; ㄉㄞˇ is the Taiwan reading of děi and wins as the mainland label ㄉㄟ3.
    const MandarinG2pwModel::Readings de{{0, {Syllable{"de", 2}, Syllable{"dei", 3}}}};
    EXPECT_EQ(g2pw->disambiguate({"得"}, {0}, de), (std::map<std::int64_t, std::string>{{0, "ㄉㄟ3"}}));
    // 行: xíng first, háng wins.
    const MandarinG2pwModel::Readings xing{{0, {Syllable{"xing", 2}, Syllable{"hang", 2}}}};
    EXPECT_EQ(g2pw->disambiguate({"行"}, {0}, xing), (std::map<std::int64_t, std::string>{{0, "ㄏㄤˊ"}}));
    // The dictionary's first reading winning leaves the position undecided.
    const MandarinG2pwModel::Readings hang{{0, {Syllable{"hang", 2}, Syllable{"xing", 2}}}};
    EXPECT_TRUE(g2pw->disambiguate({"行"}, {0}, hang).empty());
}

TEST_F(MandarinG2pwModelTest, TargetsWithNothingToDecideNeverReachTheModel) {
    tk::G2pwModelOptions options;
    options.scores = {{0, 0, 0, 0, 0, 0}};  // every character's token is past the table: predictions fail
    const auto failing = model(options);
    EXPECT_THROW(failing->disambiguate({"行"}, {0}, {}), std::exception);
    // All candidates in one bin (only xíng is a dictionary reading; ㄏㄤˊ falls to it), or none
    // matching the first reading: no prediction, no result.
    const MandarinG2pwModel::Readings single{{0, {Syllable{"xing", 2}}}};
    EXPECT_TRUE(failing->disambiguate({"行"}, {0}, single).empty());
    const MandarinG2pwModel::Readings foreign{{0, {Syllable{"ma", 1}, Syllable{"hang", 2}}}};
    EXPECT_TRUE(failing->disambiguate({"行"}, {0}, foreign).empty());
    EXPECT_TRUE(failing->disambiguate({"行"}, {}, single).empty());
}

TEST_F(MandarinG2pwModelTest, NonFiniteScoresNeverWin) {
    const MandarinG2pwModel::Readings xing{{0, {Syllable{"xing", 2}, Syllable{"hang", 2}}}};
    struct Case {
        std::vector<float> row;  // scores of the six labels for 行
        bool binned;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{0, 0, inf, 1, 0, 0}, true, std::nullopt},     // háng's infinity ignored: xíng's 1 wins
        {{0, 0, nan, -1, 0, 0}, true, std::nullopt},    // xíng alone counts
        {{0, 0, 2, nan, 0, 0}, true, "ㄏㄤˊ"},          // háng alone counts
        {{0, 0, nan, -inf, 0, 0}, true, std::nullopt},  // nothing counts
        {{0, 0, nan, -1, 0, 0}, false, "ㄒㄧㄥˊ"},       // NaN never wins
        {{0, 0, 3, 3, 0, 0}, false, "ㄒㄧㄥˊ"},          // a tie keeps the earlier candidate
        {{0, 0, nan, nan, 0, 0}, false, "ㄒㄧㄥˊ"},      // the first candidate stands
    };
    for (const Case& c : cases) {
        std::vector<std::vector<float>> rows = table();
        rows[4] = c.row;
        tk::G2pwModelOptions options;
        options.scores = rows;
        const auto result = model(options)->disambiguate({"行"}, {0}, c.binned ? xing : MandarinG2pwModel::Readings{});
        SCOPED_TRACE(::testing::PrintToString(c.row));
        EXPECT_EQ(result.contains(0) ? std::optional(result.at(0)) : std::nullopt, c.expected);
    }
}

TEST_F(MandarinG2pwModelTest, ModelsBreakingTheContractAreRefusedByName) {
    tk::G2pwModelOptions options;
    {
        // A catalogue of 999 labels and a model of 1000.
        std::string many;
        for (int i = 0; i < 999; ++i) many += "行 L" + std::to_string(1000 + i) + "\n";
        options.scores.assign(8, std::vector<float>(999, 0.0f));
        options.labels = 1000;
        tk::writeG2pwAssets(dir_.path() / "many", vocab, many, options);
        try {
            MandarinG2pwModel::load(dir_.path() / "many");
            ADD_FAILURE() << "loaded";
        } catch (const MandarinG2pwModel::InferenceError& error) {
            EXPECT_EQ(error.kind(), MandarinG2pwModel::InferenceError::Kind::signatureMismatch);
            EXPECT_EQ(std::string(error.what()),
                      "g2pW model signature mismatch: model emits 1000 labels but POLYPHONIC_CHARS.txt defines 999");
        }
    }
    options.scores = table();
    options.labels = 0;
    options.missingInput = "char_ids";
    EXPECT_EQ(loadFailure(options), "g2pW model signature mismatch: missing input 'char_ids'");
    options.missingInput.clear();
    options.output = "logits";
    EXPECT_EQ(loadFailure(options), "g2pW model signature mismatch: missing output 'probs'");
    options.output = "probs";
    options.maxLength = 1;
    EXPECT_EQ(loadFailure(options),
              "g2pW model signature mismatch: input 'input_ids' holds 1 tokens, fewer than [CLS] and [SEP] need");
    options.maxLength = 0;  // no stated length: the given one
    EXPECT_EQ(model(options)->maxLength(), MandarinBertTokenizer::defaultMaxLength);
    EXPECT_EQ(model(options)->disambiguate({"行"}, {0}, {}).at(0), "ㄏㄤˊ");
    options.maxLength = 16;
    options.unknownOp = "g2pw_magic";
    const std::string missingOp = loadFailure(options);
    EXPECT_NE(missingOp.find("g2pw_magic"), std::string::npos) << missingOp;
    EXPECT_NE(missingOp.find("g2pw.mlmodelc"), std::string::npos) << missingOp;
}

TEST_F(MandarinG2pwModelTest, MissingOrDamagedAssetsNameTheirFile) {
    tk::G2pwModelOptions options;
    options.scores = table();
    const auto folder = dir_.path() / "assets";
    struct Case {
        std::string file;
        std::string content;  // empty: removed
    };
    for (const Case& c : {Case{"vocab.txt", ""}, Case{"vocab.txt", "[CLS]\n"}, Case{"POLYPHONIC_CHARS.txt", ""},
                          Case{"POLYPHONIC_CHARS.txt", "行行 ㄏㄤˊ\n"}, Case{"g2pw.mlmodelc/model.mil", "program("}}) {
        SCOPED_TRACE(c.file + " " + c.content);
        std::filesystem::remove_all(folder);
        tk::writeG2pwAssets(folder, vocab, catalogue, options);
        if (c.content.empty()) {
            std::filesystem::remove(folder / c.file);
        } else {
            std::ofstream(folder / c.file, std::ios::binary | std::ios::trunc) << c.content;
        }
        try {
            MandarinG2pwModel::load(folder);
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& error) {
            const std::string named = (folder / std::filesystem::path(c.file).begin()->string()).string();
            EXPECT_NE(std::string(error.what()).find(named), std::string::npos) << error.what();
        }
    }
}

TEST(MandarinG2pwModelMaskTest, MarksOnlyCandidatesInsideTheLabels) {
    EXPECT_EQ(MandarinG2pwModel::phonemeMask({2, -1, 0, 5}, 4), (std::vector<float>{1, 0, 1, 0}));
    EXPECT_TRUE(MandarinG2pwModel::phonemeMask({0}, 0).empty());
}

}  // namespace
}  // namespace aurelon
