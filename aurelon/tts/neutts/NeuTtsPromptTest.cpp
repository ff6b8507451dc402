/*
 * Checks prompt building, code extraction and speaker records against a small generated tokenizer
 * whose ids are known constants. Expected prompts are put together by frame() from those
 * constants, not by looking tokens up, so a wrong lookup or order in the tested code shows as a
 * difference. Error cases go through failure() or a local try block and compare the kind and the
 * exact message. Options given to tokenizer() remove or shadow special tokens to reach the lookup
 * failures.
 */
#include "aurelon/tts/neutts/NeuTtsPrompt.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "aurelon/tts/neutts/NeuTtsConstants.h"
#include "aurelon/tts/neutts/tokenizer/NeuTtsBpeTokenizer.h"
#include "testing/TemporaryDirectory.h"
#include "testing/neutts/NeuTtsModelSet.h"

namespace aurelon {
namespace {

namespace ts = testing::neutts;
using Ids = std::vector<std::int32_t>;
using Reference = NeuTtsPrompt::SpeakerReference;
using PromptError = NeuTtsPrompt::PromptError;

// Emotion tags are numbered in the order angry, disgusted, fearful, happy, sad, so happy is +3 and
// sad is +4; neutral has no place among them because it uses no tag.
constexpr std::int32_t kSpace = 32, kHappy = ts::firstEmotionId + 3;

class NeuTtsPromptTest : public ::testing::Test {
protected:
    // Each call writes to the same file name, so `options` describes the vocabulary of the
    // tokenizer made by that call alone.
    NeuTtsBpeTokenizer tokenizer(const ts::SetOptions& options = {}) {
        return NeuTtsBpeTokenizer(tmp_.write("tokenizer.json", ts::tokenizerJson(options)));
    }
    static Ids frame(const Ids& text, const Ids& codes) {
        Ids ids{ts::textStartId};
        ids.insert(ids.end(), text.begin(), text.end());
        ids.push_back(ts::textEndId);
        ids.push_back(ts::speechStartId);
        for (const auto code : codes) ids.push_back(ts::speechZero + code);
        return ids;
    }
    // Runs the action and returns the kind of the PromptError it throws. Another exception type is
    // not caught here and fails the test by itself.
    static PromptError::Kind failure(const std::function<void()>& run, std::string* message = nullptr) {
        try {
            run();
        } catch (const PromptError& error) {
            if (message) *message = error.what();
            return error.kind();
        }
        // ADD_FAILURE rather than FAIL, which returns without a value and cannot be used in this
        // function. The kind returned below is one that no caller expects, so the comparison fails
        // as well.
        ADD_FAILURE() << "no PromptError";
        return PromptError::Kind::unknownSpeaker;
    }
    testing::TemporaryDirectory tmp_;
};

// The codes 0, 7 and 65535 include both ends of the codebook, so the offset is checked at its
// limits.
TEST_F(NeuTtsPromptTest, FramesTheTextsAndTheReferenceCodes) {
    const auto bpe = tokenizer();
    const Reference reference{{0, 7, 65535}, "Hi"};
    struct Case {
        const char* text;
        const char* emotion;
        Ids textIds;
    };
    const Case cases[] = {
        // Neutral: "Hi" + " " + "the" encoded once, so the space merges with the word ("Ġt", "he").
        {"the", "neutral", {'H', 'i', ts::spaceT, ts::he}},
        // Another emotion: the texts encoded apart, the tag between them, no space added.
        {"the", "happy", {'H', 'i', kHappy, 't', ts::he}},
        // Empty text still carries the reference (and the space in the neutral case).
        {"", "neutral", {'H', 'i', kSpace}},
        {"", "happy", {'H', 'i', kHappy}},
        // Curly quotes are straightened and full-width letters folded before encoding.
        {"\u2018a\u2019\u201Cb\u201D",
         "sad",
         {'H', 'i', ts::firstEmotionId + 4, '\'', 'a', '\'', '"', 'b', '"'}},
        {"\uFF21\uFF42", "angry", {'H', 'i', ts::firstEmotionId, 'A', 'b'}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NeuTtsPrompt::buildIds(bpe, c.text, reference, c.emotion),
                  frame(c.textIds, reference.codes))
            << c.text << " " << c.emotion;
    // The reference transcript is prepared the same way.
    EXPECT_EQ(NeuTtsPrompt::buildIds(bpe, "", Reference{{}, "\uFF28\u2019"}, "angry"),
              frame({'H', '\'', ts::firstEmotionId}, {}));
}

TEST_F(NeuTtsPromptTest, AcceptsAFullWindowAndRefusesOneMore) {
    const auto bpe = tokenizer();
    // Empty texts in the neutral case encode to the one space: 4 ids before the codes.
    const Reference full{Ids(764, 3), ""};
    EXPECT_EQ(NeuTtsPrompt::buildIds(bpe, "", full, "neutral").size(), 768u);
    // A PromptError has no default constructor, so a factory supplies a starting value to assign
    // to. Its kind differs from the expected one and cannot pass for the caught error.
    PromptError error = PromptError::unknownSpeaker("");
    try {
        // One start id, one space, two closing ids and 765 codes make 769, a single id over the
        // window.
        NeuTtsPrompt::buildIds(bpe, "", Reference{Ids(765, 3), ""}, "neutral");
        FAIL() << "accepted 769 ids";
    } catch (const PromptError& thrown) {
        error = thrown;
    }
    EXPECT_EQ(error.kind(), PromptError::Kind::promptTooLong);
    EXPECT_EQ(error.count(), 769);
    EXPECT_EQ(error.limit(), 768);
    EXPECT_STREQ(error.what(), "Prompt is 769 tokens; prefill window is 768. Use shorter text.");
}

// "Happy" fails because the comparison is exact, even though the vocabulary holds a tag for
// "happy".
TEST_F(NeuTtsPromptTest, ChecksTheEmotionFirstAndReportsTheFirstMissingToken) {
    std::string message;
    const auto bpe = tokenizer();
    EXPECT_EQ(failure(
                  [&] {
                      NeuTtsPrompt::buildIds(bpe, "x", Reference{{1}, "y"}, "Happy");
                  },
                  &message),
              PromptError::Kind::unknownEmotion);
    EXPECT_EQ(
        message,
        "Unknown emotion 'Happy'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised");

    struct Case {
        std::set<std::string> missing;
        const char* emotion;
        const char* reported;
    };
    // The rows with two missing tokens pair an earlier lookup with a later one, and the earlier
    // must be named. The first two rows lack the same tokens: with "neutral" no tag is looked up,
    // so the speech token is reported instead.
    const Case cases[] = {
        {{"<|HAPPY|>", "<|speech_0|>"}, "happy", "<|HAPPY|>"},
        {{"<|HAPPY|>", "<|speech_0|>"}, "neutral", "<|speech_0|>"},
        {{"<|TEXT_PROMPT_START|>", "<|speech_0|>"}, "neutral", "<|speech_0|>"},
        {{"<|TEXT_PROMPT_END|>", "<|TEXT_PROMPT_START|>"}, "sad", "<|TEXT_PROMPT_START|>"},
        {{"<|SPEECH_GENERATION_START|>", "<|TEXT_PROMPT_END|>"}, "sad", "<|TEXT_PROMPT_END|>"},
        {{"<|SPEECH_GENERATION_START|>"}, "sad", "<|SPEECH_GENERATION_START|>"},
    };
    for (const auto& c : cases) {
        // Named rather than passed as a temporary, because the lambda below refers to it while it
        // runs.
        const auto incomplete = tokenizer({.missingTokens = c.missing});
        EXPECT_EQ(failure(
                      [&] {
                          NeuTtsPrompt::buildIds(incomplete, "x", Reference{{1}, "y"}, c.emotion);
                      },
                      &message),
                  PromptError::Kind::missingSpecialToken)
            << c.reported;
        EXPECT_EQ(message, std::string("Special token ") + c.reported + " missing from tokenizer vocabulary");
    }
    // The added tokens win over the vocabulary.
    const auto shadowed = tokenizer({.shadowedSpeechStart = true});
    // The +4 id is the one listed among the added tokens; plain speechStartId here would mean that
    // the vocabulary had been asked first.
    EXPECT_EQ(NeuTtsPrompt::buildIds(shadowed, "", Reference{{}, ""}, "neutral"),
              (Ids{ts::textStartId, kSpace, ts::textEndId, ts::speechStartId + 4}));
}

TEST_F(NeuTtsPromptTest, ExtractsOnlyTheSpeechCodes) {
    const auto bpe = tokenizer();
    // Offsets 3, 65535 and 0 are kept in input order. Offsets 65536 and -1 lie just outside the
    // two ends and are dropped. 65535 stands after the end token, which shows that the scan goes
    // on past it.
    const Ids generated{ts::speechZero + 3,     'a',
                        ts::speechEndId,        ts::speechZero + 65535,
                        ts::speechZero + 65536, ts::speechZero - 1,
                        ts::speechZero,         ts::textStartId};
    EXPECT_EQ(NeuTtsPrompt::extractCodes(bpe, generated), (Ids{3, 65535, 0}));
    EXPECT_TRUE(NeuTtsPrompt::extractCodes(bpe, Ids{}).empty());
    // The lookup comes before the scan, so a missing speech token throws even though the ids
    // themselves are unchanged.
    const auto without = tokenizer({.missingTokens = {"<|speech_0|>"}});
    EXPECT_EQ(failure([&] { NeuTtsPrompt::extractCodes(without, generated); }),
              PromptError::Kind::missingSpecialToken);
}

TEST_F(NeuTtsPromptTest, SpeakerRecordsKeepTheCodebookAndTheirKeyOrder) {
    // The input has "text" first and an unknown key; encode() below writes "codes" first and drops
    // the extra.
    const Reference read = Reference::decode(R"({"text": "Hi", "extra": 1, "codes": [0, 65535]})", "a.json");
    EXPECT_EQ(read.codes, (Ids{0, 65535}));
    EXPECT_EQ(read.text, "Hi");
    EXPECT_EQ(read.encode(), R"({"codes":[0,65535],"text":"Hi"})");

    struct Case {
        const char* json;
        const char* fragment;
    };
    // The third row is 2^64 - 1, the largest value the parser holds as an integer; as a signed
    // number it would read -1, so it tests the unsigned comparison. Fragments that start with the
    // label also check that the message names the file.
    const Case cases[] = {
        {R"({"codes": [1, 65536], "text": ""})", "samples/x.json: code 65536 is outside"},
        {R"({"codes": [-1], "text": ""})", "samples/x.json: code -1 is outside"},
        {R"({"codes": [18446744073709551615], "text": ""})", "code 18446744073709551615 is outside"},
        {R"({"codes": [1.5], "text": ""})", "code 1.5 is not an integer"},
        {R"({"codes": [1]})", "\"text\" missing"},
        {R"({"text": "a"})", "\"codes\" missing"},
        {R"([1])", "not a JSON object"},
    };
    for (const auto& c : cases) {
        try {
            Reference::decode(c.json, "samples/x.json");
            // Records the failure and lets the loop go on, so one accepted record does not hide
            // the rows after it.
            ADD_FAILURE() << c.json;
        } catch (const Reference::DecodeError& error) {
            EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << error.what();
        }
    }
    // Broken JSON leaves as the parser's own error, so a handler for DecodeError alone does not
    // catch it.
    EXPECT_THROW(Reference::decode("{", "x"), nlohmann::json::parse_error);
}

TEST_F(NeuTtsPromptTest, TheSpeakerErrorListsTheTable) {
    // Must be in place before the errors below are made, because the message takes its list from
    // the table at construction. The default speaker is the first entry.
    const ts::ScopedSpeakers speakers({"ann", "bob", "cid", "dot"});
    EXPECT_EQ(NeuTtsConstants::defaultSpeaker(), "ann");
    EXPECT_STREQ(PromptError::unknownSpeaker("x").what(),
                 "Unknown speaker 'x'. Available: ann, bob, cid, dot");
}

}  // namespace
}  // namespace aurelon
