// The recogniser over scripted model sets on the real runtime.
#include "aurelon/asr/canary/CanaryManager.h"

#include <cmath>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/vad/VadTestModels.h"
#include "aurelon/vad/VadTypes.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/canary/CanaryModelSet.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tc = testing::canary;
using Tokens = std::vector<std::int64_t>;

// "w<from> ... w<to - 1>"
std::string words(std::int32_t from, std::int32_t to) {
    std::string text;
    for (std::int32_t id = from; id < to; ++id) text += (text.empty() ? "w" : " w") + std::to_string(id);
    return text;
}

std::vector<std::int32_t> run(std::int32_t from, std::int32_t to) {
    std::vector<std::int32_t> tokens;
    for (std::int32_t id = from; id < to; ++id) tokens.push_back(id);
    return tokens;
}

std::vector<std::int32_t> english() {
    return {CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end()};
}

class CanaryManagerTest : public ::testing::Test {
protected:
    CanaryModels modelSet(const tc::Script& script, const tc::ModelSetOptions& options = {}) {
        const fs::path folder = tmp / ("set" + std::to_string(counter++));
        tc::writeModelSet(folder, script, options);
        return CanaryModels::load(folder, *canaryPrecision(options.precision));
    }
    std::unique_ptr<CanaryManager> manager(const tc::Script& script, const tc::ModelSetOptions& options = {},
                                           std::vector<std::int32_t> prompt = english()) {
        return std::make_unique<CanaryManager>(modelSet(script, options), std::move(prompt));
    }

    // Three levels whose windows overlap in the scripts' seams.
    static tc::Script seamScript() {
        tc::Script script;
        script.rows[48] = run(200, 208);
        script.rows[52] = run(204, 212);
        script.rows[56] = run(208, 214);
        return script;
    }

    testing::LogCapture logs;
    testing::TemporaryDirectory tmp{"voxtil-canary-manager"};
    int counter = 0;
};

TEST_F(CanaryManagerTest, OneWindowDecodesTheScriptOfItsLevel) {
    tc::Script script;
    script.rows[48] = {200, 201, 202};
    script.rows[32] = {210, 211};
    script.rows[40] = {};  // the first token chosen is the end token
    auto canary = manager(script);
    struct Case {
        const char* name;
        std::vector<float> audio;
        Tokens tokens;
    };
    const Case cases[] = {
        {"one second", tc::levelAudio({{16000, tc::level(48)}}), {200, 201, 202}},
        {"a whole window", tc::levelAudio({{240000, tc::level(32)}}), {210, 211}},
        {"a few samples", tc::levelAudio({{200, tc::level(48)}}), {200, 201, 202}},
        {"end token first", tc::levelAudio({{16000, tc::level(40)}}), {}},
        {"an unscripted level", tc::levelAudio({{16000, tc::level(20)}}), {}},
        // The level is what the window begins with; what follows the first second does not count.
        {"a later change", tc::levelAudio({{32000, tc::level(32)}, {32000, tc::level(48)}}), {210, 211}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canary->tokenIds(c.audio), c.tokens);
    }
    EXPECT_EQ(canary->transcribe(tc::levelAudio({{16000, tc::level(48)}})), "w200 w201 w202");
    EXPECT_EQ(canary->transcribe(tc::levelAudio({{16000, tc::level(40)}})), "");
}

TEST_F(CanaryManagerTest, EmptyAudioIsOneWindowOfSilence) {
    tc::Script script;
    script.rows[0] = {220, 221};
    auto canary = manager(script);
    EXPECT_EQ(canary->transcribe(std::vector<float>{}), "w220 w221");
    EXPECT_EQ(canary->transcribe(std::vector<float>(16000, 0.0f)), "w220 w221");
}

TEST_F(CanaryManagerTest, EachWindowTellsTheModelHowManySamplesAreReal) {
    // The probing preprocessor decodes the row of "audio_length" modulo 64.
    tc::Script script;
    script.rows[0] = {200};
    script.rows[40] = {201};
    script.rows[63] = {202};
    script.rows[32] = {203};
    script.rows[1] = {204};
    auto canary = manager(script, {.lengthProbe = true});
    struct Case {
        std::size_t samples;
        Tokens tokens;
    };
    const Case cases[] = {
        {0, {200}},
        {1000, {201}},
        {239999, {202}},
        {240000, {200}},
        {240001, {200, 204}},       // 240,000 and 48,001
        {300000, {200, 203}},       // 240,000 and 108,000
        {432001, {200, 200, 204}},  // 240,000, 240,000 and 48,001
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(canary->tokenIds(std::vector<float>(c.samples, 0.25f)), c.tokens);
    }
    // A span reports its own length: 8,000 and 9,000 samples.
    const std::vector<float> audio(48000, 0.25f);
    EXPECT_EQ(canary->transcribe(audio, {{0.5, 1.0}}), "w200");
    EXPECT_EQ(canary->transcribe(audio, {{0.5, 1.0625}}), "w201");
}

TEST_F(CanaryManagerTest, DecodingStopsAtTheEndOfTheDecodersSequence) {
    tc::Script script;
    script.rows[48] = {230, 231, 232, 233, 234};
    script.cycling = {48};
    const auto audio = tc::levelAudio({{16000, tc::level(48)}});
    struct Case {
        std::int64_t decoderLength;
        std::size_t promptLength;
        std::size_t tokens;
    };
    const Case cases[] = {{128, 10, 118}, {64, 10, 54}, {64, 60, 4}, {64, 63, 1}, {64, 64, 0}, {64, 70, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.decoderLength) + " " + std::to_string(c.promptLength));
        // The prompt ends in the token the script follows.
        std::vector<std::int32_t> prompt(c.promptLength, 7);
        prompt.back() = 13;
        auto canary = manager(script, {.decoderLength = c.decoderLength}, prompt);
        const auto tokens = canary->tokenIds(audio);
        ASSERT_EQ(tokens.size(), c.tokens);
        for (std::size_t k = 0; k < tokens.size(); ++k)
            ASSERT_EQ(tokens[k], 230 + static_cast<std::int64_t>(k % 5));
    }
}

TEST_F(CanaryManagerTest, HalfPrecisionLogitsDecodeAlike) {
    tc::Script script;
    script.rows[48] = {200, 201, 202};
    const auto audio = tc::levelAudio({{16000, tc::level(48)}});
    EXPECT_EQ(manager(script, {.fp16Logits = true})->transcribe(audio), "w200 w201 w202");
    EXPECT_EQ(manager(script, {.fp16Logits = true, .logitCount = 300})->transcribe(audio), "w200 w201 w202");
}

TEST_F(CanaryManagerTest, ModelsOfRealisticCostDecodeAlike) {
    // The benchmark's set: a log-mel front end and full-width layers whose results count times zero.
    tc::Script script;
    script.rows[48] = {200, 201};
    EXPECT_EQ(manager(script, {.realisticCost = true})->transcribe(tc::levelAudio({{16000, tc::level(48)}})),
              "w200 w201");
}

TEST_F(CanaryManagerTest, TheEncoderLengthDecidesWhichFramesTheDecoderSees) {
    tc::Script script;
    script.rows[48] = {200, 201};
    script.rows[6] = {240};
    // Silence in the first encoder frame, speech from the second: only a mask beyond the first frame
    // lets the decoder hear it.
    const auto speechAfterFirstFrame = tc::levelAudio({{1280, 0.0f}, {16000, tc::level(48)}});
    // 1,300 samples: the model's own length covers two frames, the second holding 20 loud samples of
    // its 160 (a level of 6/64).
    const auto shortBurst = tc::levelAudio({{1280, 0.0f}, {20, tc::level(48)}});
    // Speech from the first sample: heard whenever the first frame is.
    const auto speechFromStart = tc::levelAudio({{16000, tc::level(48)}});
    struct Case {
        const char* name;
        tc::EncoderLength length;
        std::int32_t fixed;
        Tokens speech, burst;
    };
    const Case cases[] = {
        {"natural", tc::EncoderLength::natural, 0, {200, 201}, {240}},
        {"absent: every frame", tc::EncoderLength::absent, 0, {200, 201}, {240}},
        {"500: every frame", tc::EncoderLength::fixed, 500, {200, 201}, {240}},
        {"0: the first frame only", tc::EncoderLength::fixed, 0, {}, {}},
        {"1: the first frame only", tc::EncoderLength::fixed, 1, {}, {}},
        {"2: two frames", tc::EncoderLength::fixed, 2, {200, 201}, {240}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto canary = manager(script, {.encoderLength = c.length, .fixedEncoderLength = c.fixed});
        EXPECT_EQ(canary->tokenIds(speechAfterFirstFrame), c.speech);
        EXPECT_EQ(canary->tokenIds(shortBurst), c.burst);
        EXPECT_EQ(canary->tokenIds(speechFromStart), (Tokens{200, 201}));
    }
}

TEST_F(CanaryManagerTest, TheFeatureLengthReachesTheEncoder) {
    // Frames without audio carry a floor at level 20: only the encoder length keeps them unheard.
    tc::Script script;
    script.rows[0] = {200};
    script.rows[20] = {210};
    auto canary = manager(script, {.paddingLevel = tc::level(20)});
    // 1,000 samples: 7 feature frames, 1 encoder frame.
    EXPECT_EQ(canary->tokenIds(std::vector<float>(1000, 0.0f)), (Tokens{200}));
    // 20,000 samples: 126 feature frames, 16 encoder frames; the first 13 all hold audio.
    EXPECT_EQ(canary->tokenIds(std::vector<float>(20000, 0.0f)), (Tokens{200}));
    // Without an encoder length every frame counts, the floor too.
    auto unbounded =
        manager(script, {.encoderLength = tc::EncoderLength::absent, .paddingLevel = tc::level(20)});
    EXPECT_EQ(unbounded->tokenIds(std::vector<float>(1000, 0.0f)), (Tokens{210}));
}

TEST_F(CanaryManagerTest, MissingOrMisfitOutputsEndTheWindowNamingTheModel) {
    tc::Script script;
    script.rows[48] = {200, 201};
    const auto audio = tc::levelAudio({{16000, tc::level(48)}});
    struct Case {
        tc::ModelSetOptions options;
        std::string message;
    };
    const std::string p = "ASR processing failed: ";
    const Case cases[] = {
        {{.missingOutput = "processed"}, p + "Canary preprocessor produced no `processed`"},
        {{.missingOutput = "processed_length"}, p + "Canary preprocessor produced no `processed`"},
        {{.missingOutput = "encoder"}, p + "Canary encoder produced no `encoder`"},
        {{.missingOutput = "decoder"}, p + "Canary decoder produced no `decoder`"},
        {{.missingOutput = "logits"}, p + "Canary projection produced no `logits`"},
        {{.misfit = tc::Misfit::encoderRank2},
         p + "Canary encoder output `encoder` has shape [1024, 188]; at least [1, 1024, 188] is needed"},
        {{.misfit = tc::Misfit::encoderShortFrames},
         p + "Canary encoder output `encoder` has shape [1, 1024, 100]; at least [1, 1024, 188] is needed"},
        {{.misfit = tc::Misfit::decoderRank2},
         p + "Canary decoder output `decoder` has shape [128, 1024]; at least [1, 128, 1024] is needed"},
        {{.misfit = tc::Misfit::decoderNarrow},
         p + "Canary decoder output `decoder` has shape [1, 128, 512]; at least [1, 128, 1024] is needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto canary = manager(script, c.options);
        try {
            canary->transcribe(audio);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(CanaryManagerTest, APromptIsNeededAndLanguagePairsAreChecked) {
    tc::Script script;
    const auto models = modelSet(script);
    try {
        CanaryManager(models, std::vector<std::int32_t>{});
        ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Canary prompt is empty");
    }
    EXPECT_THROW(CanaryManager(models, CanaryLanguage::german, CanaryLanguage::french, true), ASRError);
    CanaryManager german(models, CanaryLanguage::german, CanaryLanguage::english, false);
    EXPECT_EQ(german.prompt(),
              CanaryConfig::makePrompt(CanaryLanguage::german, CanaryLanguage::english, false));
    // Managers share one model set.
    EXPECT_EQ(german.models().decoder, models.decoder);
}

TEST_F(CanaryManagerTest, LongAudioIsDecodedInOverlappingWindowsJoinedAtTheSeams) {
    auto canary = manager(seamScript());
    // Levels by twelve-second block: each window starts in its own block.
    const auto audio = [](std::int64_t samples) {
        auto all =
            tc::levelAudio({{192000, tc::level(48)}, {192000, tc::level(52)}, {192000, tc::level(56)}});
        all.resize(static_cast<std::size_t>(samples));
        return all;
    };
    struct Case {
        std::int64_t samples;
        std::string text;
    };
    const Case cases[] = {
        {240000, words(200, 208)},
        {240001, words(200, 212)},
        {432000, words(200, 212)},
        {432001, words(200, 214)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(canary->transcribe(audio(c.samples)), c.text);
    }
    // Windows without a long enough shared run are laid end to end.
    tc::Script apart;
    apart.rows[48] = run(200, 206);
    apart.rows[52] = run(203, 209);
    EXPECT_EQ(manager(apart)->transcribe(audio(300000)), words(200, 206) + " " + words(203, 209));
    EXPECT_EQ(logs.count("WARN CanaryManager"), 0u);
}

TEST_F(CanaryManagerTest, TranslatingLongAudioWarnsOnceThatSeamsAreUnreliable) {
    const auto models = modelSet(seamScript());
    const auto audio = tc::levelAudio({{192000, tc::level(48)}, {108000, tc::level(52)}});
    const std::string warning =
        "WARN CanaryManager: Translating 300000 samples (> 15 s) via overlap chunking; seam merges are "
        "unreliable "
        "for translation output. Use transcribe(audio:vad:) to split at pauses.";

    CanaryManager translating(models, CanaryLanguage::german, CanaryLanguage::english, true);
    EXPECT_EQ(translating.transcribe(audio), words(200, 212));
    EXPECT_EQ(logs.count(warning), 1u);
    EXPECT_EQ(logs.count("WARN"), 1u);

    logs.clear();
    CanaryManager transcribing(models, english());
    EXPECT_EQ(transcribing.transcribe(audio), words(200, 212));
    // A single window never warns, translating or not.
    EXPECT_EQ(translating.transcribe(tc::levelAudio({{240000, tc::level(48)}})), words(200, 208));
    EXPECT_EQ(logs.count("WARN"), 0u);
}

TEST_F(CanaryManagerTest, SpeechSegmentsAreDecodedAsSpansAndThePausesBetweenThemSkipped) {
    tc::Script script;
    script.rows[48] = {200, 201};
    script.rows[52] = {210, 211};
    script.rows[0] = {250};  // silence has words too, so a decoded pause would show
    auto canary = manager(script);
    // 20 s: speech at 0.5 s and at 18 s, silence elsewhere.
    const auto audio = tc::levelAudio(
        {{8000, 0.0f}, {8000, tc::level(48)}, {272000, 0.0f}, {8000, tc::level(52)}, {24000, 0.0f}});
    struct Case {
        const char* name;
        std::vector<VadSegment> segments;
        std::string text;
    };
    const Case cases[] = {
        {"two spans", {{0.5, 1.0}, {18.0, 18.5}}, "w200 w201 w210 w211"},
        {"out of order", {{18.0, 18.5}, {0.5, 1.0}}, "w200 w201 w210 w211"},
        {"overlapping", {{0.5, 1.0}, {0.75, 0.9}, {18.0, 18.5}}, "w200 w201 w210 w211"},
        // One span from 0.5 s to 2.5 s, decoded with its pause.
        {"one span", {{0.5, 1.0}, {2.0, 2.5}}, "w200 w201"},
        {"a span starting in silence", {{2.0, 2.5}}, "w250"},
        {"past the end", {{0.5, 1.0}, {25.0, 26.0}}, "w200 w201"},
        {"not finite", {{std::nan(""), 1.0}, {18.0, 18.5}}, "w210 w211"},
        {"none", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canary->transcribe(audio, c.segments), c.text);
    }
    // Without segments the whole recording is decoded window by window: the first window begins with
    // the first speech, the second with a pause, and the speech at 18 s begins no window.
    EXPECT_EQ(canary->transcribe(audio), "w200 w201 w250");
}

TEST_F(CanaryManagerTest, SpansLongerThanAWindowAreDecodedInOverlappingWindows) {
    auto canary = manager(seamScript());
    const auto audio = tc::levelAudio({{8000, 0.0f}, {192000, tc::level(48)}, {192000, tc::level(52)}});
    // 0.5 s to 24.5 s: windows at 0.5 s and 12.5 s.
    EXPECT_EQ(canary->transcribe(audio, {{0.5, 24.5}}), words(200, 212));
}

TEST_F(CanaryManagerTest, TheDetectorCutsTheRecordingAtPauses) {
    tc::Script script;
    script.rows[56] = {200, 201};
    script.rows[60] = {210, 211};
    script.rows[0] = {250};
    auto canary = manager(script);
    auto vad = vadtest::scriptedManager(tmp);
    // Silero chunks of 4,096 samples: speech (probability = level) in chunks 4-7 and 80-83, 25 s long.
    std::vector<float> levels(98, 0.0f);
    for (int c = 4; c < 8; ++c) levels[c] = tc::level(56);
    for (int c = 80; c < 84; ++c) levels[c] = tc::level(60);
    const auto audio = testing::vad::chunkedLevels(levels);

    const auto preset = CanaryConfig::vadSegmentation(0.5);
    EXPECT_EQ(canary->transcribe(audio, *vad, preset), "w200 w201 w210 w211");
    // The same segments given by hand.
    EXPECT_EQ(canary->transcribe(audio, vad->segmentSpeech(audio, preset)), "w200 w201 w210 w211");
    // Undivided, both windows begin in silence.
    EXPECT_EQ(canary->transcribe(audio), "w250 w250");

    // From a file, converted to 16 kHz mono.
    const fs::path file = tmp / "speech.wav";
    testing::writeAudioFile(file, testing::interleave({audio, audio}), 16000, 2,
                            platform::avfoundation::AVAudioFile::FileType::wav,
                            platform::avfoundation::AVAudioFile::SampleFormat::float32);
    EXPECT_EQ(canary->transcribe(file, *vad, preset), "w200 w201 w210 w211");
    EXPECT_EQ(canary->transcribe(file), "w250 w250");

    // Settings the segmentation refuses are refused before the detector runs.
    auto broken = preset;
    broken.minSilenceDuration = -1;
    EXPECT_THROW(canary->transcribe(audio, *vad, broken), std::invalid_argument);
}

}  // namespace
}  // namespace aurelon
