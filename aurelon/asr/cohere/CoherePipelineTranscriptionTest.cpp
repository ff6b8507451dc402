/*
 * Runs transcribe and transcribeLong from end to end on small scripted models and compares tokens,
 * texts, errors and log lines with exact values. A script picks its answer by a row, which comes
 * from the window's length in samples, and by the last token of the prompt. A test therefore has
 * to know which ranges the pipeline will cut and which prompt the language and mode produce.
 * Loaded writes and loads such a model set, and pauseRows repeats the pause-aligned cutting to
 * find the rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aurelon/asr/cohere/CohereAsrError.h"
#include "aurelon/asr/cohere/CoherePipeline.h"
#include "platform/coreml/MLModelError.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/cohere/CohereModelSet.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace tc = testing::cohere;
using Chunking = CoherePipeline::ChunkingMode;
using Language = CohereAsrConfig::Language;
using Mode = CohereAsrConfig::TranscriptMode;
using Model = CohereAsrConfig::Model;
using Result = CoherePipeline::TranscriptionResult;

// Pieces of a language written without spaces, each with a word mark that a per-window text loses.
std::map<int, std::string> japanesePieces() {
    // The default pieces stay in place and ids 300 to 303 are set on top of them.
    auto pieces = tc::defaultPieces();
    pieces[300] = "\xE2\x96\x81\xE6\x97\xA5\xE6\x9C\xAC";  // ▁日本
    pieces[301] = "\xE2\x96\x81\xE8\xAA\x9E";              // ▁語
    pieces[302] = "\xE3\x81\xA7";                          // で
    pieces[303] = "\xE3\x81\x99";                          // す
    return pieces;
}

// A model set written to a folder and loaded: 2.0 with a v3 decoder of 8 small layers by default.
struct Loaded {
    explicit Loaded(const tc::Script& script, tc::DecoderOptions decoder = {},
                    Model model = Model::transcribe2,
                    const std::map<int, std::string>& pieces = tc::defaultPieces()) {
        // Set here whatever the caller passed, which keeps the cache arrays small.
        decoder.headDim = 1;
        tc::writeModelSet(folder.path(), script, {}, decoder, pieces);
        // The variant used for loading has to agree with the one the decoder was written as, so it
        // is derived from the same options.
        const auto variant = decoder.variant == tc::Variant::v1   ? CoherePipeline::DecoderVariant::v1
                             : decoder.variant == tc::Variant::v2 ? CoherePipeline::DecoderVariant::v2
                                                                  : CoherePipeline::DecoderVariant::v3;
        models = CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), model, variant);
    }
    // Declared before the models so that it is destroyed after them: the folder is still there for
    // as long as the loaded models are.
    testing::TemporaryDirectory folder;
    CoherePipeline::LoadedModels models;
};

CoherePipeline pipeline() {
    return CoherePipeline(CohereMelSpectrogram::modelConfig());
}

std::vector<float> tone(std::int64_t samples) {
    // An amplitude of 0.5 is far above the silence threshold, so these windows are not skipped.
    return tc::toneBlocks({{samples, 0.5f}});
}

// 45 s with pauses at 15.6 s and 31.25 s: cut at pauses into three chunks of at most 20 s.
std::vector<float> pausedSpeech() {
    // The blocks add up to 720000 samples, which is over the 560000 of a single window, so
    // transcribeLong has to cut them.
    return tc::toneBlocks({{250000, 0.5f}, {6000, 0.0f}, {244000, 0.5f}, {6000, 0.0f}, {214000, 0.5f}});
}

// The script rows of the windows that pause-aligned cutting gives.
std::vector<int> pauseRows(const std::vector<float>& audio, std::int64_t maxSamples,
                           std::int64_t searchSamples) {
    std::vector<int> rows;
    // The sizes passed in, and the 1600 here, have to equal those transcribeLong uses. If they
    // differ, the rows belong to other ranges and the script no longer answers the real windows.
    for (const auto& range : CoherePipeline::pauseAlignedChunks(audio, maxSamples, searchSamples, 1600))
        rows.push_back(tc::rowOf(range.upper - range.lower));
    return rows;
}

// Returns the message of the CohereAsrError that the call throws, after checking its kind. When
// nothing is thrown it records a failure and returns an empty string; other exception types pass
// through to the test.
template <typename Call>
std::string cohereFailure(Call call, CohereAsrError::Kind kind) {
    try {
        call();
    } catch (const CohereAsrError& e) {
        EXPECT_EQ(e.kind(), kind);
        return e.what();
    }
    ADD_FAILURE() << "no CohereAsrError";
    return {};
}

TEST(CoherePipelineTranscriptionTest, TokenBudgetOfAWindow) {
    // The decoder answers 1000 + its position: the tokens show how many steps were decoded.
    tc::DecoderOptions decoder;
    decoder.report = tc::Report::position;
    const Loaded set(tc::Script{}, decoder);
    // One second of audio; the script has no answers because the decoder reports positions
    // instead.
    const auto audio = tone(16000);
    struct Case {
        std::optional<int> maxNewTokens;
        int tokens;
        const char* capWarning;
    };
    // The prompt has 6 tokens, so 108 slots leave 108 - 6 + 1 = 103. Asking for 500 is lowered to
    // that, and -5 is raised to 0.
    const Case cases[] = {
        {std::nullopt, 103, "Window hit the 103-token decode cap without EOS (108-slot cache)"},
        {500, 103, "Window hit the 103-token decode cap without EOS (108-slot cache)"},
        {3, 3, "Window hit the 3-token decode cap without EOS (108-slot cache)"},
        {-5, 0, "Window hit the 0-token decode cap without EOS (108-slot cache)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tokens);
        testing::LogCapture log;
        auto recogniser = pipeline();
        const auto result =
            recogniser.transcribe(audio, set.models, Language::english, Mode::clean, c.maxNewTokens);
        std::vector<int> expected;
        // The first new token is the answer at position 5, the last prompt token, hence 1005. With
        // 103 tokens the last is 1107, from position 107, the final slot of the cache.
        for (int k = 0; k < c.tokens; ++k) expected.push_back(1005 + k);
        EXPECT_EQ(result.tokenIds, expected);
        EXPECT_EQ(result.text, "");
        // Every case ends at its budget, even the one with 0 tokens, so each counts as one capped
        // window.
        EXPECT_EQ(result.cappedWindows, 1);
        EXPECT_TRUE(log.contains(std::string("WARN CoherePipeline: ") + c.capWarning +
                                 "; trailing speech in this window was dropped."))
            << testing::PrintToString(log.lines());
    }
}

TEST(CoherePipelineTranscriptionTest, SettingsAreCheckedBeforeAnyAudio) {
    const Loaded set(tc::Script{});
    auto recogniser = pipeline();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float penalty;
        const char* shown;
    };
    // NaN is included because a plain check for values of zero or less would let it through.
    for (const auto& c : {Case{0.0f, "0.0"}, Case{-1.5f, "-1.5"}, Case{nan, "nan"}}) {
        SCOPED_TRACE(c.shown);
        const std::string expected =
            std::string("Invalid input: repetitionPenalty must be positive (1.0 disables it), got ") +
            c.shown;
        EXPECT_EQ(cohereFailure(
                      [&] {
                          // The audio is empty on purpose: it would fail as too short, so getting
                          // the penalty message shows that settings are checked first.
                          recogniser.transcribe({}, set.models, Language::english, Mode::clean, std::nullopt,
                                                c.penalty);
                      },
                      CohereAsrError::Kind::invalidInput),
                  expected);
        EXPECT_EQ(cohereFailure(
                      [&] {
                          // Empty audio would give an empty result here, so the error again has to
                          // come from the settings.
                          recogniser.transcribeLong({}, set.models, Language::english, Mode::clean,
                                                    std::nullopt, c.penalty);
                      },
                      CohereAsrError::Kind::invalidInput),
                  expected);
    }

    // Too little audio for one mel frame.
    const std::string tooShort = "Invalid input: Audio too short to extract mel features";
    const auto few = tone(159);
    EXPECT_EQ(cohereFailure([&] { recogniser.transcribe({}, set.models, Language::english); },
                            CohereAsrError::Kind::invalidInput),
              tooShort);
    EXPECT_EQ(cohereFailure([&] { recogniser.transcribe(few, set.models, Language::english); },
                            CohereAsrError::Kind::invalidInput),
              tooShort);
    EXPECT_EQ(cohereFailure(
                  [&] {
                      // The last argument turns off skipping of silent windows. With it on, empty
                      // audio would return before mel extraction and no error would appear.
                      recogniser.transcribeLong({}, set.models, Language::english, Mode::clean, std::nullopt,
                                                std::nullopt, std::nullopt, Chunking::automatic(), false);
                  },
                  CohereAsrError::Kind::invalidInput),
              tooShort);
    // Skipping silent windows, no audio is an empty result.
    const auto empty = recogniser.transcribeLong({}, set.models, Language::english);
    EXPECT_EQ(empty.text, "");
    EXPECT_TRUE(empty.tokenIds.empty());
    EXPECT_EQ(empty.cappedWindows, 0);
    EXPECT_EQ(empty.encoderSeconds, 0.0);
    // The samples are not zero, but a peak of 0.0009 lies below the threshold and counts as
    // silence.
    const auto quiet =
        recogniser.transcribeLong(std::vector<float>(16000, 0.0009f), set.models, Language::english);
    EXPECT_TRUE(quiet.tokenIds.empty());
}

TEST(CoherePipelineTranscriptionTest, GenerationDefaultsAndItsPrompt) {
    // 03-2026 needs a language; its defaults (penalty 1.1, no-repeat 3) shape the choice. The prompt
    // ends with "nodiarize" (13), after which the script alternates 200 201.
    tc::Script script;
    script.say(tc::rowOf(16000), 13, {200, 201}, true);
    tc::DecoderOptions decoder;
    decoder.kvHeads = 8;
    const Loaded set(script, decoder, Model::transcribeMarch2026);
    auto recogniser = pipeline();
    const auto audio = tone(16000);
    EXPECT_EQ(
        cohereFailure([&] { recogniser.transcribe(audio, set.models); }, CohereAsrError::Kind::invalidInput),
        "Invalid input: Cohere Transcribe 03-2026 does not support language detection; pass a language.");
    // After 200 201 200 201 another 200 would repeat the run 200 201 200, so 201 is chosen. Then
    // 200 is allowed, as 201 201 200 is new. A further 201 would repeat 201 200 201, which leads
    // to 202.
    EXPECT_EQ(recogniser.transcribe(audio, set.models, Language::german).tokenIds,
              (std::vector<int>{200, 201, 200, 201, 201, 200, 202}));
    // An explicit 0 overrides the model's no-repeat size, so the alternation goes on until the
    // limit of 6 tokens. The penalty keeps its default, which alone does not break the pattern.
    EXPECT_EQ(recogniser.transcribe(audio, set.models, Language::german, Mode::verbatim, 6, std::nullopt, 0)
                  .tokenIds,
              (std::vector<int>{200, 201, 200, 201, 200, 201}));
}

TEST(CoherePipelineTranscriptionTest, OneWindowUpTo35Seconds) {
    tc::Script script;
    // 62 is the last prompt token for English in clean mode, so the script answers just after it.
    script.say(tc::rowOf(560000), 62, {200, 201, 202});
    const Loaded set(script);
    auto recogniser = pipeline();

    testing::LogCapture log;
    // 560000 samples is the longest audio that is still a single window.
    const auto exact = recogniser.transcribeLong(tone(560000), set.models, Language::english);
    EXPECT_EQ(exact.text, "w200 w201 w202");
    EXPECT_EQ(exact.cappedWindows, 0);
    // A single window is decoded without a label and so writes no line of its own to the log.
    EXPECT_FALSE(log.contains("Window 0"));
    EXPECT_GT(exact.totalSeconds, 0.0);

    // transcribe keeps the first 35 s and says what it dropped.
    const auto longer = recogniser.transcribe(tone(560000 + 24000), set.models, Language::english);
    EXPECT_EQ(longer.text, "w200 w201 w202");
    EXPECT_TRUE(
        log.contains("WARN CoherePipeline: Audio of 36.50 s is longer than one 35 s window; transcribe "
                     "decodes the first 35 s and drops 1.50 s. Use transcribeLong for longer audio."))
        << testing::PrintToString(log.lines());
}

TEST(CoherePipelineTranscriptionTest, SlidingWindowsAreStitchedAtTheirOverlap) {
    // 560,001 samples: [0, 560000) and [480000, 560001), whose tokens share the run 201 ... 204.
    tc::Script script;
    // The first window ends with 201 to 204 and the second starts with them, so stitching adds
    // just 210 from the second.
    script.say(tc::rowOf(560000), 62, {200, 201, 202, 203, 204});
    script.say(tc::rowOf(80001), 62, {201, 202, 203, 204, 210});
    const Loaded set(script);
    auto recogniser = pipeline();
    testing::LogCapture log;
    const auto result = recogniser.transcribeLong(tone(560001), set.models, Language::english);
    EXPECT_EQ(result.tokenIds, (std::vector<int>{200, 201, 202, 203, 204, 210}));
    EXPECT_EQ(result.text, "w200 w201 w202 w203 w204 w210");
    EXPECT_TRUE(log.contains("DEBUG CoherePipeline: Window 0 [0.00s, 35.00s): 5 tokens, encoder "));
    // The window ends at 560001 samples, 35.00006 s, which is rounded to 35.00 in the label.
    EXPECT_TRUE(log.contains("DEBUG CoherePipeline: Window 1 [30.00s, 35.00s): 5 tokens, encoder "));
    EXPECT_FALSE(log.contains("Long audio with language detection"));

    // Without a language the sliding windows stay, with a notice.
    tc::Script detected;
    // 21 is the last prompt token when no language is given. Only the row of the first window is
    // scripted, so the single 200 comes from there.
    detected.say(tc::rowOf(560000), 21, {200});
    const Loaded detecting(detected);
    log.clear();
    EXPECT_EQ(recogniser.transcribeLong(tone(560001), detecting.models).tokenIds, (std::vector<int>{200}));
    EXPECT_TRUE(
        log.contains("INFO CoherePipeline: Long audio with language detection uses the 35 s sliding window; "
                     "pass .japanese or .chinese, or chunking: .pauseAligned(), for pause-aligned chunks."));
}

TEST(CoherePipelineTranscriptionTest, PauseAlignedChunksOfSpacelessTextJoinAsTheyAre) {
    const auto audio = pausedSpeech();
    // 20 s chunks with a 10 s search range, the geometry that both automatic Japanese and the
    // plain pauseAligned use in the cases below.
    const auto rows = pauseRows(audio, 320000, 160000);
    // The script below indexes three rows, so the test must stop here if the cut gives fewer.
    ASSERT_EQ(rows.size(), 3u);
    // Each chunk says its own words after the prompt's last token.
    const auto scriptAfter = [&](int last) {
        // The last prompt token depends on the language, so the same three answers are scripted
        // anew for each case.
        tc::Script script;
        script.say(rows[0], last, {300});
        script.say(rows[1], last, {301});
        script.say(rows[2], last, {302, 303});
        return script;
    };
    struct Case {
        const char* name;
        int promptLast;
        std::optional<Language> language;
        Chunking chunking;
        std::map<int, std::string> pieces;
        std::string text;
    };
    auto mixed = japanesePieces();
    // One Latin word among the Japanese texts. Trimmed it holds no whitespace, so it is the
    // spaceless check that has to turn joining off.
    mixed[301] = "\xE2\x96\x81Go";
    // The pieces are Japanese in the English case too, which shows that a given language outweighs
    // the look of the texts.
    const Case cases[] = {
        // Window texts trimmed and joined without a separator.
        {"Japanese, automatic", 98, Language::japanese, Chunking::automatic(), japanesePieces(),
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99"},
        {"no language, spaceless texts", 21, std::nullopt, Chunking::pauseAligned(), japanesePieces(),
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99"},
        // Otherwise the stitched tokens are detokenised: the word marks become spaces.
        {"no language, one Latin text", 21, std::nullopt, Chunking::pauseAligned(), mixed,
         "\xE6\x97\xA5\xE6\x9C\xAC Go\xE3\x81\xA7\xE3\x81\x99"},
        {"English, pause-aligned", 62, Language::english, Chunking::pauseAligned(), japanesePieces(),
         "\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded set(scriptAfter(c.promptLast), {}, Model::transcribe2, c.pieces);
        auto recogniser = pipeline();
        const auto result = recogniser.transcribeLong(audio, set.models, c.language, Mode::clean,
                                                      std::nullopt, std::nullopt, std::nullopt, c.chunking);
        // The tokens are the same in all cases; the choice between joining and detokenising
        // changes the text alone.
        EXPECT_EQ(result.tokenIds, (std::vector<int>{300, 301, 302, 303}));
        EXPECT_EQ(result.text, c.text);
    }
}

TEST(CoherePipelineTranscriptionTest, ParallelWindowsComeBackInWindowOrder) {
    // 44 s cut at pauses into chunks of at most 5 s, each saying a token of its own row.
    std::vector<std::pair<std::int64_t, float>> blocks;
    // Each tone is 1700 samples longer than the one before, from 60000 to 75300, so that the
    // chunks differ in length and get rows of their own. Tones and pauses add up to 706500
    // samples, about 44 s.
    for (int k = 0; k < 10; ++k) {
        blocks.push_back({std::int64_t{60000} + 1700 * k, 0.5f});
        blocks.push_back({3000, 0.0f});
    }
    const auto audio = tc::toneBlocks(blocks);
    // 5 s and 2 s in samples, matching pauseAligned(5, 2) in the call below.
    const auto rows = pauseRows(audio, 80000, 32000);
    // With more than 8 windows, a limit of 4 leaves some waiting, so the refilling of free places
    // is tested as well.
    ASSERT_GT(rows.size(), 8u);
    tc::Script script;
    std::vector<int> expected;
    for (const int row : rows) {
        // The token carries its row number, so a result delivered to the wrong place would show in
        // the order of the tokens.
        script.say(row, 62, {300 + row});
        expected.push_back(300 + row);
    }
    const Loaded set(script);
    auto recogniser = pipeline();
    // 0 is raised to one window at a time, and 100 is lowered to the number of windows.
    for (const int concurrency : {0, 1, 4, 100}) {
        SCOPED_TRACE(concurrency);
        const auto result = recogniser.transcribeLong(audio, set.models, Language::english, Mode::clean,
                                                      std::nullopt, std::nullopt, std::nullopt,
                                                      Chunking::pauseAligned(5, 2), true, concurrency);
        EXPECT_EQ(result.tokenIds, expected);
        EXPECT_EQ(result.cappedWindows, 0);
    }
}

TEST(CoherePipelineTranscriptionTest, SilentWindowsAreSkipped) {
    // Three sliding windows; the middle one, [480000, 1040000), is all silence.
    const auto audio = tc::toneBlocks({{480000, 0.5f}, {560000, 0.0f}, {60000, 0.5f}});
    tc::Script script;
    // The first window holds 30 s of tone and 5 s of silence. It is kept, because a window is
    // skipped only when all of it is below the threshold.
    script.say(tc::rowOf(560000), 62, {200});
    // The third window is [960000, 1100000), which is 140000 samples.
    script.say(tc::rowOf(140000), 62, {211});
    const Loaded set(script);
    auto recogniser = pipeline();
    testing::LogCapture log;
    const auto result = recogniser.transcribeLong(audio, set.models, Language::english);
    EXPECT_EQ(result.tokenIds, (std::vector<int>{200, 211}));
    EXPECT_TRUE(log.contains("INFO CoherePipeline: Skipped 1 silent window(s) of 3."))
        << testing::PrintToString(log.lines());
    EXPECT_FALSE(log.contains("[30.00s, 65.00s)"));
    // It is the third planned window but the second one decoded, so its label says 1.
    EXPECT_TRUE(log.contains("Window 1 [60.00s, 68.75s): 1 tokens"));
    // Not skipping, the silent window is decoded too (its row says nothing).
    log.clear();
    const auto all =
        recogniser.transcribeLong(audio, set.models, Language::english, Mode::clean, std::nullopt,
                                  std::nullopt, std::nullopt, Chunking::automatic(), false);
    // The silent window is 560000 samples long like the first, so the same row answers and gives a
    // second 200. Stitching keeps both, although the two windows overlap.
    EXPECT_EQ(all.tokenIds, (std::vector<int>{200, 200, 211}));
    EXPECT_FALSE(log.contains("Skipped"));
}

TEST(CoherePipelineTranscriptionTest, AFailingWindowEndsTheCall) {
    const auto audio = pausedSpeech();
    const auto rows = pauseRows(audio, 320000, 160000);
    tc::Script script;
    for (const int row : rows) script.say(row, 98, {300});
    // The middle chunk fails while its neighbours could succeed, so the call must not return a
    // partial transcript.
    script.failingRows.insert(rows[1]);
    const Loaded set(script, {}, Model::transcribe2, japanesePieces());
    auto recogniser = pipeline();
    // With 1 the failure comes before the third window is started; with 4 all three have been
    // started together.
    for (const int concurrency : {1, 4}) {
        SCOPED_TRACE(concurrency);
        try {
            // Only MLModelError is caught, so an error of another type would leave the test body
            // and fail the test.
            recogniser.transcribeLong(audio, set.models, Language::japanese, Mode::clean, std::nullopt,
                                      std::nullopt, std::nullopt, Chunking::automatic(), true, concurrency);
            FAIL() << "no error";
        } catch (const platform::coreml::MLModelError& e) {
            // The decoder's own error for the window of the failing row, not a cancellation.
            EXPECT_NE(std::string(e.what()).find("out of range"), std::string::npos) << e.what();
        }
    }
}

TEST(CoherePipelineTranscriptionTest, ACancelledCallDecodesNothing) {
    tc::Script script;
    script.say(tc::rowOf(16000), 62, {200});
    const Loaded set(script);
    auto recogniser = pipeline();
    std::stop_source stop;
    // The stop is requested before either call, so no window gets as far as a result.
    stop.request_stop();
    // A single window has no task around it, so the cancellation error comes straight to the
    // caller.
    EXPECT_THROW(recogniser.transcribe(tone(16000), set.models, Language::english, Mode::clean, std::nullopt,
                                       std::nullopt, std::nullopt, stop.get_token()),
                 platform::dispatch::CancellationError);
    EXPECT_EQ(cohereFailure(
                  [&] {
                      // Here the windows see the stop and deliver nothing, and the call fails with
                      // its own error, which names the first missing window, [0, 560000).
                      recogniser.transcribeLong(tone(560001), set.models, Language::english, Mode::clean,
                                                std::nullopt, std::nullopt, std::nullopt, Chunking::sliding(),
                                                true, 4, stop.get_token());
                  },
                  CohereAsrError::Kind::decodingFailed),
              "Decoding failed: Window 0..<560000 was not decoded (cancelled).");
}

}  // namespace
}  // namespace aurelon
