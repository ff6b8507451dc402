#include "aurelon/tts/kokoro/g2p/mandarin/MandarinJiebaHmm.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/kokoro/MandarinAssetFiles.h"

namespace aurelon {
namespace {

namespace tk = testing::kokoro;
using Words = std::vector<std::string>;

constexpr std::array<float, 4> beginning{-1, -20, -20, -10};
constexpr std::array<float, 4> inner{-20, -1, -20, -10};
constexpr std::array<float, 4> ending{-20, -20, -1, -10};
constexpr std::array<float, 4> alone{-10, -20, -20, -1};

// Hand-set tables: 中 and 大 begin words, 学 is inside one, 文 and 生 end one, 你 and 好 stand alone.
MandarinJiebaHmm sampleHmm() {
    const std::string emit = tk::emitRecord(0x4E2D, beginning) + tk::emitRecord(0x6587, ending) +
                             tk::emitRecord(0x5927, beginning) + tk::emitRecord(0x5B66, inner) +
                             tk::emitRecord(0x751F, ending) + tk::emitRecord(0x4F60, alone) +
                             tk::emitRecord(0x597D, alone);
    return MandarinJiebaHmm(
        MandarinJiebaHmmTables(tk::hmmStart(tk::sampleStart()), tk::hmmTrans(tk::sampleTrans()), emit));
}

// Every start and transition 0 and no known character: every path scores the same, so only the
// tie rules decide.
MandarinJiebaHmm flatHmm() {
    return MandarinJiebaHmm(MandarinJiebaHmmTables(MandarinJiebaHmmTables::Row{}, {}, {}));
}

std::string joined(const Words& words) {
    std::string out;
    for (const std::string& word : words) out += word;
    return out;
}

TEST(MandarinJiebaHmmTest, CutsWhereTheMostProbableTagsEndWords) {
    const MandarinJiebaHmm hmm = sampleHmm();
    const std::pair<std::string, Words> cases[] = {
        {"", {}},
        {"中", {"中"}},
        {"中文", {"中文"}},
        {"你好", {"你", "好"}},
        {"中文你好", {"中文", "你", "好"}},
        {"大学生", {"大学生"}},
        {"你大学生中文", {"你", "大学生", "中文"}},
    };
    for (const auto& [text, words] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(hmm.segment(text), words);
    }
}

TEST(MandarinJiebaHmmTest, TiesKeepTheEarlierPredecessorAndTheFinalStateIsEndUnlessSingleIsGreater) {
    // Three equal positions: the last tag is E (a tie with S), its predecessor B (before M), whose
    // predecessor is S (E at the first position has no score).
    EXPECT_EQ(flatHmm().segment("abc"), (Words{"a", "bc"}));
    EXPECT_EQ(flatHmm().segment("ab"), (Words{"ab"}));
    EXPECT_EQ(MandarinJiebaHmm::allowedPredecessors(JiebaHmmState::begin),
              (std::array{JiebaHmmState::end, JiebaHmmState::single}));
    EXPECT_EQ(MandarinJiebaHmm::allowedPredecessors(JiebaHmmState::middle),
              (std::array{JiebaHmmState::middle, JiebaHmmState::begin}));
}

TEST(MandarinJiebaHmmTest, TwoUnknownCharactersGiveOneWordOrTwoNeverADanglingTag) {
    const MandarinJiebaHmm hmm = sampleHmm();
    for (const std::string text : {"甲乙", "xy", "乙你"}) {
        SCOPED_TRACE(text);
        const Words words = hmm.segment(text);
        EXPECT_EQ(joined(words), text);
        EXPECT_TRUE(words.size() == 1 || words.size() == 2);
    }
}

TEST(MandarinJiebaHmmTest, ACharacterWithACombiningMarkIsOneUnknownPosition) {
    // e + U+033D has no precomposed form: with two positions the flat tables give one word, with
    // three they would cut after the first.
    EXPECT_EQ(flatHmm().segment("中e\xCC\xBD"), (Words{"中e\xCC\xBD"}));
    EXPECT_EQ(flatHmm().segment("中ex"), (Words{"中", "ex"}));
}

TEST(MandarinJiebaHmmTest, NonFiniteLogProbabilitiesStillGiveWordsThatJoinBackToTheText) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::array<float, 4> rows[] = {
        {nan, nan, nan, nan}, {inf, -inf, inf, -inf}, {-inf, inf, -inf, inf},
        {nan, inf, -inf, 0},  {inf, inf, inf, inf},
    };
    const std::string text = "中文你好大学生甲\xFF乙e\xCC\xBD";
    for (const auto& start : rows) {
        for (const auto& trans : rows) {
            for (const auto& emit : rows) {
                const MandarinJiebaHmm hmm(
                    MandarinJiebaHmmTables(tk::hmmStart(start), tk::hmmTrans({trans, trans, trans, trans}),
                                           tk::emitRecord(0x4E2D, emit) + tk::emitRecord(0x6587, emit) +
                                               tk::emitRecord(0x4F60, emit)));
                const Words words = hmm.segment(text);
                EXPECT_EQ(joined(words), text);
                for (const std::string& word : words) EXPECT_FALSE(word.empty());
            }
        }
    }
}

}  // namespace
}  // namespace aurelon
