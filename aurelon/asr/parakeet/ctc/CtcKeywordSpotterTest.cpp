#include "aurelon/asr/parakeet/ctc/CtcKeywordSpotter.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/ctc/CtcDecoder.h"
#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"
#include "testing/ctc/CtcModelPair.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace pair = testing::ctc;

std::vector<int> blanks(int count) {
    return std::vector<int>(static_cast<std::size_t>(count), pair::blankId());
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

CustomVocabularyTerm termWithIds(const std::string& text, std::vector<int> ids) {
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::move(ids));
}

std::string processingMessage(const std::function<void()>& body) {
    try {
        body();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        return error.what();
    }
    return "<no error>";
}

class CtcKeywordSpotterTest : public ::testing::Test {
protected:
    CtcKeywordSpotter spotterFor(const pair::PairOptions& options = {}) {
        const fs::path folder = tmp / ("pair" + std::to_string(counter++));
        pair::writeModelPair(folder, options);
        auto models = CtcModels::loadDirect(folder);
        return CtcKeywordSpotter(models, static_cast<int>(models.vocabulary.size()));
    }

    CustomVocabularyContext vocabulary(const fs::path& folder) {
        auto tokenizer = CtcTokenizer::load(folder);
        CustomVocabularyContext context;
        for (const char* text : {"hello", "world", "cat"})
            context.terms.push_back(termWithIds(text, tokenizer->encode(text)));
        return context;
    }

    // "hello" (▁hel over frames 5 to 7, lo over 9 to 11) and "world" (18 to 20), silence around: 28
    // frames, 2.1 s. Every frame of the model costs about the same small amount, so the best
    // alignment uses one frame per token: the last frame of the first token's run to the first of
    // the last token's.
    std::vector<int> helloWorldFrames() const {
        return concat({blanks(5), pair::spell({"\xE2\x96\x81hel", "lo"}, 3, 1), blanks(5),
                       pair::spell({"\xE2\x96\x81world"}, 3, 0), blanks(7)});
    }

    testing::TemporaryDirectory tmp{"voxtil-ctc-spotter"};
    int counter = 0;
};

TEST_F(CtcKeywordSpotterTest, SpotsTheWordsTheAudioSpellsInEveryModelLayout) {
    const pair::PairOptions layouts[] = {{},
                                         {.fp16Audio = true},
                                         {.rank1Audio = true},
                                         {.rank4Head = true},
                                         {.postSoftmax = true},
                                         {.rank4Head = true, .postSoftmax = true, .fp16Head = true},
                                         {.fp16Audio = true, .fp16Head = true}};
    const auto frames = helloWorldFrames();
    const auto audio = pair::audioFor(frames);
    for (const auto& layout : layouts) {
        SCOPED_TRACE(testing::PrintToString(std::vector<bool>{
            layout.fp16Audio, layout.rank1Audio, layout.rank4Head, layout.postSoftmax, layout.fp16Head}));
        const auto spotter = spotterFor(layout);
        const auto context = vocabulary(*spotter.models().directory);
        ASSERT_EQ(context.terms[0].ctcTokenIds,
                  (std::vector<int>{pair::idOf("\xE2\x96\x81hel"), pair::idOf("lo")}));

        const auto result = spotter.spotKeywordsWithLogProbs(audio, context);
        // 28 valid frames of the 200 a window yields, plus the one kept after them.
        EXPECT_EQ(result.totalFrames, 29);
        EXPECT_NEAR(result.frameDuration, 0.075, 1e-12);
        ASSERT_EQ(result.detections.size(), 2u);
        const auto& hello = result.detections[0];
        EXPECT_EQ(hello.term.text, "hello");
        EXPECT_EQ(hello.startFrame, 7);
        EXPECT_EQ(hello.endFrame, 10);
        EXPECT_EQ(hello.totalFrames, 29);
        EXPECT_NEAR(hello.startTime, 0.525, 1e-9);
        EXPECT_NEAR(hello.endTime, 0.75, 1e-9);
        EXPECT_GT(hello.score, -0.01f);
        const auto& world = result.detections[1];
        EXPECT_EQ(world.term.text, "world");
        EXPECT_EQ(world.startFrame, 20);
        EXPECT_EQ(world.endFrame, 21);

        // The rows are the model's log-probabilities: a post-softmax head is taken through a log,
        // so a token frame keeps its near-certain token and its distant rivals.
        const auto expected = pair::expectedRow(pair::idOf("\xE2\x96\x81hel"));
        const auto& row = result.logProbs[6];
        ASSERT_EQ(row.size(), expected.size());
        for (std::size_t j = 0; j < row.size(); ++j) {
            if (expected[j] < -15) {
                EXPECT_LT(row[j], -15) << j;  // fp16 probabilities underflow to zero there
            } else {
                EXPECT_NEAR(row[j], expected[j], 0.2) << j;
            }
        }

        // The same matrix decodes to the words.
        EXPECT_EQ(ctcGreedyDecode(result.logProbs, spotter.models().vocabulary, spotter.blankId()),
                  "hello world");
        EXPECT_EQ(ctcBeamSearch(result.logProbs, spotter.models().vocabulary, nullptr, 4, 0.5f, 0.0f,
                                spotter.blankId(), 5),
                  "hello world");
    }
}

TEST_F(CtcKeywordSpotterTest, ThresholdsFollowTheTermLength) {
    // A term of n ids: ▁hel lo then ▁c repeated; each frame row is the model's own prediction.
    const auto spotter = spotterFor();
    CtcLogProbMatrix matrix;
    for (int id : concat({blanks(2), pair::spell({"\xE2\x96\x81hel", "lo"}, 2, 1), blanks(3)}))
        matrix.push_back(pair::expectedRow(id));
    const int hel = pair::idOf("\xE2\x96\x81hel"), lo = pair::idOf("lo"),
              cat = pair::idOf(
                  "\xE2\x96\x81"
                  "cat");
    // "hello" costs about 0.001 per token; ▁cat is never said.
    struct Case {
        std::vector<int> ids;
        std::optional<float> minScore;
        bool found;
    };
    const Case cases[] = {
        {{hel, lo}, std::nullopt, true},
        {{hel, lo}, -0.0002f, false},  // even a near-perfect match scores a little below 0
        {{hel, lo}, -0.1f, true},
        {{hel, lo, cat}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        CustomVocabularyContext context;
        context.terms.push_back(termWithIds("term", c.ids));
        const auto result = spotter.spotKeywordsFromLogProbs(matrix, 0.08, context, c.minScore);
        EXPECT_EQ(!result.detections.empty(), c.found) << testing::PrintToString(c.ids);
    }

    // A matrix where the threshold alone decides: every token costs -10 in every frame and the
    // blank nothing, so a term of distinct ids scores exactly -10 per id.
    CtcLogProbMatrix flat(12, std::vector<float>(10, -10.0f));
    for (auto& row : flat) row[9] = 0.0f;  // blank id 9
    CtcKeywordSpotter flatSpotter(spotter.models(), 9);
    struct Threshold {
        int ids;
        std::optional<float> minScore;
        bool found;
    };
    const Threshold thresholds[] = {
        {1, std::nullopt, true},  {7, std::nullopt, true},  // -10 reaches -15 whatever the length
        {3, -10.0f, true},        {3, -9.99f, false},       // up to 3 ids the bar is minScore
        {4, -11.0f, true},        {4, -10.5f, true},        // 4 ids: -10 - 1 = -11
        {7, -14.0f + 4.0f, true}, {7, -5.99f, false},       // 7 ids: bar minScore - 4
    };
    for (const auto& t : thresholds) {
        std::vector<int> ids;
        for (int k = 0; k < t.ids; ++k) ids.push_back(k);
        CustomVocabularyContext context;
        context.terms.push_back(termWithIds("term", ids));
        const auto result = flatSpotter.spotKeywordsFromLogProbs(flat, 0.08, context, t.minScore);
        EXPECT_EQ(!result.detections.empty(), t.found)
            << t.ids << " ids, minScore " << t.minScore.value_or(0);
    }
}

TEST_F(CtcKeywordSpotterTest, TermsAreChosenByLengthAndTokenIds) {
    const auto spotter = spotterFor();
    CtcLogProbMatrix matrix;
    for (int id : concat({blanks(2),
                          pair::spell({"\xE2\x96\x81"
                                       "cat"},
                                      2, 1),
                          blanks(2)}))
        matrix.push_back(pair::expectedRow(id));
    const std::vector<int> cat{
        pair::idOf("\xE2\x96\x81"
                   "cat")};
    CustomVocabularyContext context;
    context.terms = {
        termWithIds("ca", cat),                                                            // too short
        CustomVocabularyTerm("cat", std::nullopt, std::nullopt, cat, std::vector<int>{}),  // empty CTC ids
        CustomVocabularyTerm("kat", std::nullopt, std::nullopt, cat, std::nullopt),  // falls back to tokenIds
        CustomVocabularyTerm("gato"),                                                // no ids at all
        termWithIds("Cat", cat),
    };
    testing::LogCapture logs;
    const auto result = spotter.withDebugMode(true).spotKeywordsFromLogProbs(matrix, 0.5, context);
    ASSERT_EQ(result.detections.size(), 2u);
    EXPECT_EQ(result.detections[0].term.text, "kat");
    EXPECT_EQ(result.detections[1].term.text, "Cat");
    // Times are frames × duration, not capped, in this form.
    EXPECT_EQ(result.detections[1].startFrame, 3);
    EXPECT_EQ(result.detections[1].endFrame, 4);
    EXPECT_DOUBLE_EQ(result.detections[1].endTime, 2.0);
    EXPECT_TRUE(logs.contains("DEBUG CtcKeywordSpotter:   Skipping 'ca': too short (2 < 3 chars)"));
    // Without debug mode nothing is written.
    logs.clear();
    spotter.spotKeywordsFromLogProbs(matrix, 0.5, context);
    EXPECT_FALSE(logs.contains("Skipping"));
}

TEST_F(CtcKeywordSpotterTest, EmptyInputsGiveEmptyResults) {
    // No model call happens for empty audio: models that could not run are never touched.
    CtcModels nothing(nullptr, nullptr, {}, {{0, "a"}}, CtcModelVariant::ctc110m, std::nullopt);
    const CtcKeywordSpotter spotter(nothing, 1);
    CustomVocabularyContext context;
    context.terms.push_back(termWithIds("abc", {0}));
    for (const auto& result : {spotter.spotKeywordsWithLogProbs({}, context),
                               spotter.spotKeywordsFromLogProbs({}, 0.08, context)}) {
        EXPECT_TRUE(result.detections.empty());
        EXPECT_TRUE(result.logProbs.empty());
        EXPECT_EQ(result.frameDuration, 0);
        EXPECT_EQ(result.totalFrames, 0);
    }
}

TEST_F(CtcKeywordSpotterTest, WindowsAreTrimmedAndJoined) {
    const auto spotter = spotterFor();
    CustomVocabularyContext none;
    struct Case {
        int samples;
        int frames;
        double frameDuration;
    };
    const Case cases[] = {
        {16000, 15, 16000.0 / 14 / 16000},  // 1200 samples a frame: 14 valid frames and one more
        {1, 2, 1.0 / 16000},                // one valid frame and one more
        {239999, 200, 239999.0 / 200 / 16000},
        {240000, 200, 0.075},  // exactly one window, nothing trimmed
        {240001, 202, 0.075},  // a second window of 32001 samples: 28 rows, 26 averaged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> silence(static_cast<std::size_t>(c.samples), 0.0f);
        const auto computed = static_cast<int>(silence.size()) > spotter.maxModelSamples()
                                  ? spotter.computeLogProbsChunked(silence)
                                  : spotter.computeWithStagedModels(silence);
        EXPECT_EQ(computed.totalFrames, c.frames);
        EXPECT_EQ(static_cast<int>(computed.logProbs.size()), c.frames);
        EXPECT_NEAR(computed.frameDuration, c.frameDuration, 1e-12);
        EXPECT_EQ(computed.audioSamplesUsed, c.samples);
    }

    // A word in the second window of 20 s of audio lands at the joined frame: the second window's
    // frames follow the first window's 200 frames less the 26 averaged ones.
    std::vector<float> audio(208000, 0.0f);
    const auto word =
        pair::audioFor(concat({blanks(40), pair::spell({"\xE2\x96\x81world"}, 3, 0), blanks(57)}));
    audio.insert(audio.end(), word.begin(), word.end());
    ASSERT_EQ(audio.size(), 208000u + 100u * 1200u);
    CustomVocabularyContext context;
    context.terms.push_back(termWithIds("world", {pair::idOf("\xE2\x96\x81world")}));
    const auto result = spotter.spotKeywordsWithLogProbs(audio, context);
    EXPECT_EQ(result.totalFrames, 200 + 101 - 26);  // 100 valid frames and one more
    ASSERT_EQ(result.detections.size(), 1u);
    EXPECT_EQ(result.detections[0].startFrame, 174 + 42);
    EXPECT_EQ(result.detections[0].endFrame, 174 + 43);
    EXPECT_NEAR(result.detections[0].startTime, 216 * 0.075, 1e-9);
}

TEST_F(CtcKeywordSpotterTest, PlanAndJoinFollowTheWindowRules) {
    const auto spotter = spotterFor();
    using Plan = std::vector<std::pair<int, int>>;
    EXPECT_EQ(spotter.windowPlan(500000), (Plan{{0, 240000}, {208000, 448000}, {416000, 500000}}));
    EXPECT_EQ(spotter.windowPlan(240001), (Plan{{0, 240000}, {208000, 240001}}));
    EXPECT_EQ(spotter.windowPlan(448000), (Plan{{0, 240000}, {208000, 448000}}));
    EXPECT_TRUE(spotter.windowPlan(0).empty());

    const float inf = std::numeric_limits<float>::infinity();
    CtcKeywordSpotter::CtcLogProbResult first{{{-1.0f, -inf}, {-2.0f, -inf}, {-0.5f, -0.7f}}, 1.0, 3, 10};
    // Overlap K = 32000 / 16000 / 1.0 = 2 frames; the second window has only 1 row, so it is averaged
    // into the last joined row and nothing is appended.
    CtcKeywordSpotter::CtcLogProbResult second{{{-0.5f, -inf, 7.0f}}, 1.0, 1, 10};
    const auto joined = spotter.joinWindows({first, second}, 20);
    ASSERT_EQ(joined.totalFrames, 3);
    EXPECT_EQ(joined.logProbs[1], (std::vector<float>{-2.0f, -inf}));
    ASSERT_EQ(joined.logProbs[2].size(), 2u);       // the shorter row's length
    EXPECT_FLOAT_EQ(joined.logProbs[2][0], -0.5f);  // the average of a and a is a
    EXPECT_FLOAT_EQ(joined.logProbs[2][1], std::log((std::exp(-0.7f) + 0.0f) / 2));
    EXPECT_EQ(joined.frameDuration, 1.0);
    EXPECT_EQ(joined.audioSamplesUsed, 20);
    // -inf with -inf stays -inf; -inf with a is half of a's probability.
    CtcKeywordSpotter::CtcLogProbResult impossible{{{-inf, -inf}}, 1.0, 1, 10};
    CtcKeywordSpotter::CtcLogProbResult half{{{-inf, -1.0f}}, 1.0, 1, 10};
    const auto both = spotter.joinWindows({impossible, half}, 20);
    ASSERT_EQ(both.totalFrames, 1);
    EXPECT_EQ(both.logProbs[0][0], -inf);
    EXPECT_FLOAT_EQ(both.logProbs[0][1], -1.0f - 0.6931472f);
    // No usable first window: nothing.
    EXPECT_EQ(spotter.joinWindows({CtcKeywordSpotter::CtcLogProbResult{}, first}, 20).totalFrames, 0);
}

TEST_F(CtcKeywordSpotterTest, ConstrainedScoringClampsItsRange) {
    const auto spotter = spotterFor();
    CtcLogProbMatrix matrix;
    for (int id : concat({blanks(2), pair::spell({"\xE2\x96\x81hel", "lo"}, 2, 1), blanks(2)}))
        matrix.push_back(pair::expectedRow(id));
    const std::vector<int> hello{pair::idOf("\xE2\x96\x81hel"), pair::idOf("lo")};
    const auto full = spotter.ctcWordSpotConstrained(matrix, hello, -5, 100);
    EXPECT_EQ(full.startFrame, 3);
    EXPECT_EQ(full.endFrame, 6);
    EXPECT_GT(full.score, -0.01f);
    // From frame 4 on, ▁hel must take a frame of lo (-8, its nearest rival): -4 per token, and the
    // frames are counted in the full matrix.
    const auto late = spotter.ctcWordSpotConstrained(matrix, hello, 4, 100);
    EXPECT_NEAR(late.score, -4.0f, 0.01f);
    EXPECT_EQ(late.startFrame, 5);
    EXPECT_EQ(late.endFrame, 7);
    const float inf = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(spotter.ctcWordSpotConstrained(matrix, hello, 3, 4),
              (CtcKeywordSpotter::ConstrainedScore{inf, 3, 3}));
    EXPECT_EQ(spotter.ctcWordSpotConstrained(matrix, {}, 0, 9),
              (CtcKeywordSpotter::ConstrainedScore{inf, 0, 0}));
    EXPECT_EQ(spotter.ctcWordSpotConstrained(matrix, hello, 9, 4),
              (CtcKeywordSpotter::ConstrainedScore{inf, 9, 9}));
    // Only a wildcard: the undivided best value, 0.
    EXPECT_EQ(spotter.ctcWordSpotConstrained(matrix, {-1}, 0, 9).score, 0.0f);
}

TEST_F(CtcKeywordSpotterTest, HeadOutputsAreReadInBothLayouts) {
    // frames × vocabulary = 2 × 3, logits known; rank 3 and rank 4 with padded strides give the same.
    const std::vector<float> logits{1, 2, 3, 0, 0, 0};
    const auto rank3 = testing::makePaddedArray({1, 2, 3}, logits);
    std::vector<float> transposed{1, 0, 2, 0, 3, 0};  // [1, 3, 1, 2]
    const auto rank4 = testing::makeArray({1, 3, 1, 2}, transposed);
    const auto a = CtcKeywordSpotter::makeLogProbs(*rank3, false, 1.0f, 0.0f, 2);
    const auto b = CtcKeywordSpotter::makeLogProbs(*rank4, false, 1.0f, 0.0f, 2);
    EXPECT_EQ(a, b);
    const float lse = std::log(std::exp(1.0f) + std::exp(2.0f) + std::exp(3.0f));
    EXPECT_NEAR(a[0][2], 3 - lse, 1e-6);
    EXPECT_NEAR(a[1][0], -std::log(3.0f), 1e-6);
    // Blank bias lowers the blank only, without renormalising; temperature divides first.
    const auto biased = CtcKeywordSpotter::makeLogProbs(*rank3, false, 2.0f, 0.5f, 2);
    const float lse2 = std::log(std::exp(0.5f) + std::exp(1.0f) + std::exp(1.5f));
    EXPECT_NEAR(biased[0][2], 1.5f - lse2 - 0.5f, 1e-6);
    EXPECT_NEAR(biased[0][0], 0.5f - lse2, 1e-6);
    // A blank id beyond the row leaves it untouched.
    EXPECT_EQ(CtcKeywordSpotter::makeLogProbs(*rank3, false, 1.0f, 0.5f, 3), a);
    EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax({{1, 2, 3}, {}}, 2, 1.0f, 0.0f),
              (CtcLogProbMatrix{a[0], {}}));
    // An empty axis names 2 frames of 3 classes and holds none of them: read, they were the memory
    // the array lies in (here the logits above).
    for (const std::vector<std::int64_t>& empty :
         {std::vector<std::int64_t>{1, 3, 0, 2}, std::vector<std::int64_t>{0, 3, 1, 2}})
        EXPECT_TRUE(CtcKeywordSpotter::makeLogProbs(
                        *platform::coreml::MLMultiArray::view(rank4, 0, empty, rank4->strides()), false, 1.0f,
                        0.0f, 2)
                        .empty());

    EXPECT_EQ(processingMessage([] {
                  CtcKeywordSpotter::makeLogProbs(*testing::makeArray({1, 6}, std::vector<float>(6, 0.f)),
                                                  false, 1, 0, 0);
              }),
              "ASR processing failed: Unexpected CTC output rank: [1, 6]");
    EXPECT_EQ(
        processingMessage([] {
            CtcKeywordSpotter::makeLogProbs(platform::coreml::MLDictionaryFeatureProvider(), 1, 0, 0);
        }),
        "ASR processing failed: Missing CTC head output from encoder model (expected ctc_head_raw_output or "
        "ctc_head_output)");
}

TEST_F(CtcKeywordSpotterTest, UnusableMelOutputsAreReported) {
    const fs::path folder = tmp / "broken";
    pair::writeModelPair(folder);
    auto writeMel = [&](const std::string& body, const std::string& outputs) {
        fs::remove_all(folder / "MelSpectrogram.mlmodelc");
        testing::BundleWriter writer(folder / "MelSpectrogram.mlmodelc");
        writer.program(
            "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 240000]> audio, tensor<int32, [1]> "
            "audio_length) {\n" +
            body + "    } -> (" + outputs + ");\n}\n");
        writer.write();
    };
    const std::string features =
        "        tensor<fp32, [1, 200, 1200]> frames = reshape(x = audio, shape = tensor<int32, [3]>([1, "
        "200, 1200]))[name = string(\"frames\")];\n"
        "        tensor<fp32, [1, 200]> means = reduce_mean(x = frames, axes = tensor<int32, [1]>([2]), "
        "keep_dims = bool(false))[name = string(\"means\")];\n"
        "        tensor<fp32, [1, 1, 200]> melspectrogram_features = reshape(x = means, shape = "
        "tensor<int32, [3]>([1, 1, 200]))[name = string(\"melspectrogram_features\")];\n";
    const std::vector<float> audio(1600, 0.1f);

    writeMel(features +
                 "        tensor<fp32, [1, 1, 200]> other = identity(x = melspectrogram_features)[name = "
                 "string(\"other\")];\n",
             "other");
    auto models = CtcModels::loadDirect(folder);
    EXPECT_EQ(processingMessage([&] { CtcKeywordSpotter(models, 24).computeWithStagedModels(audio); }),
              "ASR processing failed: Missing melspectrogram_features from CTC MelSpectrogram model");

    writeMel(features +
                 "        tensor<int32, [1]> mel_length = mul(x = audio_length, y = int32(0))[name = "
                 "string(\"mel_length\")];\n",
             "melspectrogram_features, mel_length");
    models = CtcModels::loadDirect(folder);
    EXPECT_EQ(processingMessage([&] { CtcKeywordSpotter(models, 24).computeWithStagedModels(audio); }),
              "ASR processing failed: Invalid mel_length for CTC encoder input");

    // Without a length output the features' last dimension serves.
    writeMel(features, "melspectrogram_features");
    models = CtcModels::loadDirect(folder);
    EXPECT_EQ(CtcKeywordSpotter(models, 24).computeWithStagedModels(audio).totalFrames, 3);
}

TEST_F(CtcKeywordSpotterTest, DebugModeDescribesTheComputation) {
    const auto spotter = spotterFor().withDebugMode(true);
    testing::LogCapture logs;
    spotter.computeWithStagedModels(pair::audioFor(concat({blanks(2), pair::spell({"lo"}, 2, 0)})));
    EXPECT_TRUE(logs.contains("  Audio input: count=4800/240000, abs_max=0.3200, mean=0.1600"));
    EXPECT_TRUE(logs.contains("  mid_5=[0.3200, 0.3200, 0.3200, 0.3200, 0.3200]"));
    EXPECT_TRUE(logs.contains("Mel features shape: [1, 1, 200], mel_length: 4"));
    EXPECT_TRUE(logs.contains("CTC outputs available: ctc_head_raw_output=true, ctc_head_output=false"));
    EXPECT_TRUE(logs.contains("Using output: ctc_head_raw_output (raw logits)"));
    EXPECT_TRUE(logs.contains("[DEBUG]   samplesPerFrame=1200.00, validFrames=4, keptFrames=5"));
    EXPECT_TRUE(logs.contains("Log-probs: 5 frames (total: 200), vocab size: 25"));
}

}  // namespace
}  // namespace aurelon
