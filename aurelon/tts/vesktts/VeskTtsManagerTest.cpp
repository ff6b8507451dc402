#include "aurelon/tts/vesktts/VeskTtsManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/PolyphaseResampler.h"
#include "aurelon/tts/vesktts/VeskTtsContinuation.h"
#include "aurelon/tts/vesktts/VeskTtsError.h"
#include "aurelon/tts/vesktts/VeskTtsModelStore.h"
#include "aurelon/tts/vesktts/VeskTtsSynthesizer.h"
#include "aurelon/tts/vesktts/VeskTtsTestSupport.h"
#include "aurelon/tts/vesktts/g2p/VeskTtsG2p.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/vesktts/G2pResourceFiles.h"

namespace aurelon {
namespace {

using namespace vesktts_test;

// Ids of a text: `text` of letters, spaces, commas and "z" (the marked token).
std::vector<std::int32_t> ids(const std::string& text) {
    return tv::idsOf(text);
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// The longest run of exact zeros in [from, to).
std::size_t zeroRun(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    std::size_t best = 0, run = 0;
    for (std::size_t i = from; i < std::min(to, samples.size()); ++i) {
        run = samples[i] == 0.0f ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

class VeskTtsManagerTest : public VeskTtsHubTest {
protected:
    std::unique_ptr<VeskTtsManager> ready(const tv::RepositoryOptions& options = {}) {
        publish(options);
        return VeskTtsManager::downloadAndCreate(models.path(), "gpu");
    }
    static tv::RepositoryOptions marked() {
        tv::RepositoryOptions options;
        options.variants = {"gpu"};
        options.models.markedToken = tv::idOf("z");
        return options;
    }
    std::string failureOf(const std::function<void()>& request) {
        try {
            request();
        } catch (const VeskTtsError& error) {
            return error.what();
        }
        return "";
    }
};

TEST_F(VeskTtsManagerTest, RequestsWaitForInitializeWhichLoadsOnce) {
    VeskTtsManager manager(models.path(), "gpu");
    const auto prompt = promptFile("p.wav", 51200);
    const std::string notReady = "VeskTTS is not initialized. Call initialize() first.";
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(failureOf([&] { manager.synthesize("hello", prompt, "hi"); }), notReady);
    EXPECT_EQ(failureOf([&] { manager.synthesizePhonemes("abc", prompt, "abc"); }), notReady);
    EXPECT_EQ(failureOf([&] { manager.synthesizeTokenIds(ids("abc"), prompt, ids("abc")); }), notReady);

    publish();
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(logs.count("INFO VeskTtsManager: VeskTTS ready (variant: gpu)"), 1u);
    logs.clear();
    hub.clearRequests();
    manager.initialize();
    EXPECT_TRUE(logs.lines().empty());

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(failureOf([&] { manager.synthesizeTokenIds(ids("abc"), prompt, ids("abc")); }), notReady);
    manager.initialize();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("VeskTTS assets found in cache at "));
    EXPECT_TRUE(manager.isAvailable());

    EXPECT_EQ(VeskTtsManager::evenPausePositions(3), (std::vector<double>{1.0 / 6, 0.5, 5.0 / 6}));
    EXPECT_TRUE(VeskTtsManager::evenPausePositions(0).empty());
    EXPECT_TRUE(VeskTtsManager::evenPausePositions(-2).empty());
}

TEST_F(VeskTtsManagerTest, PromptsAreReadOrRefusedBeforeAnyModelRuns) {
    auto manager = ready();
    const auto missing = prompts.path() / "missing.wav";
    const std::string refused = failureOf([&] { manager->synthesizeTokenIds(ids("abc"), missing, ids("abc")); });
    EXPECT_EQ(refused.rfind("VeskTTS prompt audio invalid: cannot load " + missing.string() + ": ", 0), 0u) << refused;

    // A transcript far too short for its clip: 20 frames per token, spans of 23 tokens.
    const auto prompt = promptFile("p.wav", 51200);
    EXPECT_EQ(failureOf([&] { manager->synthesizeTokenIds(letters(103), prompt, letters(10)); }),
              "VeskTTS input exceeds the fixed CoreML shape bucket: prompt yields 20.0 mel frames per token "
              "(plausible \u2264 12) at speed 1.0, leaving spans of 23 tokens (minimum 8); trim prompt silence or "
              "check that the transcript matches the clip");
    EXPECT_FALSE(logs.contains("VeskTTS synth:"));
    EXPECT_EQ(failureOf([&] { manager->synthesizeTokenIds(letters(30), prompt, letters(20), 0.0f); }),
              "VeskTTS prompt audio invalid: speed must be > 0 (got 0.0)");

    // Six seconds: a warning, and only the first five condition the model.
    const auto longPrompt = promptFile("long.wav", 144000);
    const auto result = manager->synthesizeTokenIds(letters(20), longPrompt, letters(60));
    EXPECT_EQ(result.promptFrames, 469);
    EXPECT_EQ(result.generatedFrames, 157);
    EXPECT_TRUE(logs.contains(
        "WARN VeskTtsManager: VeskTTS prompt is 6.0 s; only the first 5.0 s condition the model while the whole "
        "transcript sets the duration ratio \u2014 trim the clip and transcript to match"));
}

TEST_F(VeskTtsManagerTest, TextsThatFitTheShapesAreSpokenInOneSpan) {
    auto manager = ready();
    struct Case {
        std::int64_t promptSamples;
        std::size_t promptTokens, textTokens;
        std::size_t spans;  // 1: no cut
    };
    // 100 frames / 20 tokens: G 510; 188 / 25: G 768 > 555; 103 tokens: past the span cap (spans of 93).
    const Case cases[] = {{25600, 20, 102, 1}, {48128, 25, 102, 2}, {25600, 20, 103, 2}};
    for (const Case& c : cases) {
        logs.clear();
        const auto prompt = promptFile("p" + std::to_string(c.promptSamples) + ".wav", c.promptSamples);
        const auto result = manager->synthesizeTokenIds(letters(c.textTokens), prompt, letters(c.promptTokens));
        EXPECT_EQ(logs.count("VeskTTS synth:"), c.spans) << c.textTokens;
        EXPECT_EQ(logs.contains("INFO VeskTtsManager: VeskTTS continuation synthesis: " + std::to_string(c.textTokens) +
                                " target tokens in " + std::to_string(c.spans) + " balanced spans"),
                  c.spans > 1);
        EXPECT_EQ(result.featuresLength, result.promptFrames + result.generatedFrames);
        if (c.spans == 1) {
            EXPECT_EQ(result.generatedFrames, 510);
        }
    }
}

TEST_F(VeskTtsManagerTest, IdsOutsideTheTokenTableAreRefusedBeforeTheFirstSpan) {
    auto manager = ready();
    const auto prompt = promptFile("p.wav", 51200);
    const std::string table =
        " is outside the token table (ids 0 to " + std::to_string(tv::symbols().size() - 1) + ")";
    // 103 tokens make two spans: the bad id in the second is refused before the first is spoken.
    auto text = letters(103);
    text[90] = -4;
    EXPECT_EQ(failureOf([&] { manager->synthesizeTokenIds(text, prompt, letters(20)); }),
              "VeskTTS tokenizer failure: text token id -4" + table);
    auto promptIds = letters(20);
    promptIds[0] = -1;
    EXPECT_EQ(failureOf([&] { manager->synthesizeTokenIds(letters(30), prompt, promptIds); }),
              "VeskTTS tokenizer failure: prompt token id -1" + table);
    EXPECT_FALSE(logs.contains("VeskTTS synth:"));
}

TEST_F(VeskTtsManagerTest, LaterSpansTakeTheirOwnPaceAtSpeedOne) {
    auto manager = ready();
    const auto prompt = promptFile("p.wav", 51200);  // 200 frames
    // 10 frames per token at speed 1.5: spans of 70, so 52 + 51 tokens. Span 1 makes ⌈346.7⌉ = 347 frames;
    // span 2 is conditioned on them and keeps their pace at speed 1: ⌈347 ÷ 52 × 51⌉ = 341.
    const auto result = manager->synthesizeTokenIds(letters(103), prompt, letters(20), 1.5f);
    EXPECT_EQ(result.promptFrames, 200);
    EXPECT_EQ(result.generatedFrames, 347 + 341);
    EXPECT_EQ(result.featuresLength, 888);
    EXPECT_EQ(result.sampleRate, 48000);
}

TEST_F(VeskTtsManagerTest, ASpanThatPausesWithoutReasonIsRedrawnWithTheNextSeeds) {
    auto manager = ready(marked());
    const auto prompt = promptFile("p.wav", 51200);
    // 20 prompt tokens + 40 text tokens over 600 frames: 10 each; "z" (text 20) holds frames 400 … 409.
    const auto text = ids(repeat("a", 20) + "z" + repeat("a", 19));
    const auto silenced = [](std::uint64_t seed) { return silencedByNoise(seed, 600, 400, 10); };
    const auto plain = [&](std::uint64_t seed) {
        return manager->synthesizeTokenIds(text, prompt, letters(20), 1.0f, seed, 0).samples;
    };

    std::uint64_t seed = 1;
    while (!(silenced(seed) && silenced(seed + 1) && !silenced(seed + 2))) ++seed;
    logs.clear();
    const auto redrawn = manager->synthesizeTokenIds(text, prompt, letters(20), 1.0f, seed, 3);
    EXPECT_EQ(redrawn.redraws, 2);
    EXPECT_EQ(redrawn.residualPauses, 0);
    EXPECT_TRUE(logs.contains("INFO VeskTtsManager: VeskTTS span 1/1: 1 spurious pause(s) beyond the 0 the text "
                              "allows; re-drawing (attempt 2)"));
    EXPECT_FALSE(logs.contains("attempt 3"));
    EXPECT_FALSE(logs.contains("remain after"));
    EXPECT_EQ(redrawn.samples, plain(seed + 2));

    // Passes that all pause: the first is kept (ties keep the earlier one) and the pause is counted.
    seed = 1;
    while (!(silenced(seed) && silenced(seed + 1) && silenced(seed + 2) && silenced(seed + 3))) ++seed;
    logs.clear();
    const auto kept = manager->synthesizeTokenIds(text, prompt, letters(20), 1.0f, seed, 3);
    EXPECT_EQ(kept.redraws, 3);
    EXPECT_EQ(kept.residualPauses, 1);
    EXPECT_EQ(kept.samples, plain(seed));
    EXPECT_TRUE(logs.contains("WARN VeskTtsManager: VeskTTS span 1/1: 1 spurious pause(s) remain after 3 "
                              "re-draws; keeping the cleanest pass"));

    logs.clear();
    const auto once = manager->synthesizeTokenIds(text, prompt, letters(20), 1.0f, seed, 0);
    EXPECT_EQ(once.redraws, 0);
    EXPECT_EQ(once.residualPauses, 1);
    EXPECT_FALSE(logs.contains("re-drawing"));
    // A pause the caller announces is no fault.
    const auto allowed = manager->synthesizeTokenIds(text, prompt, letters(20), 1.0f, seed, 3, 1);
    EXPECT_EQ(allowed.redraws, 0);
    EXPECT_EQ(allowed.residualPauses, 0);
    // However many pauses are announced, they excuse this one and the first pass is kept.
    for (const int allowance : {40 * 600, std::numeric_limits<int>::max()}) {
        const auto generous =
            manager->synthesizeTokenIds(text, prompt, letters(20), 1.0f, seed, 3, allowance);
        EXPECT_EQ(generous.redraws, 0) << allowance;
        EXPECT_EQ(generous.residualPauses, 0) << allowance;
        EXPECT_EQ(generous.samples, once.samples) << allowance;
    }
}

TEST_F(VeskTtsManagerTest, EachSpanDrawsFromItsOwnSeeds) {
    auto manager = ready(marked());
    const auto prompt = promptFile("p.wav", 51200);
    // 103 tokens at 10 frames per token: spans of 34, 35, 34. Span 2 is conditioned on span 1's 340
    // frames and 34 tokens and makes 350: 690 frames of 69 tokens, 10 each; its "z" (17th) holds frames
    // 510 … 519.
    const auto text = ids(repeat("a", 51) + "z" + repeat("a", 51));
    const auto silenced = [](std::uint64_t seed) { return silencedByNoise(seed, 690, 510, 10); };
    std::uint64_t seed = 1;
    while (!(silenced(seed + 64) && silenced(seed + 65) && !silenced(seed + 66))) ++seed;
    const auto result = manager->synthesizeTokenIds(text, prompt, letters(20), 1.0f, seed, 3);
    EXPECT_EQ(result.generatedFrames, 340 + 350 + 340);
    EXPECT_EQ(result.redraws, 2);
    EXPECT_EQ(result.residualPauses, 0);
    EXPECT_TRUE(logs.contains("VeskTTS span 2/3: 1 spurious pause(s) beyond the 0 the text allows; re-drawing "
                              "(attempt 2)"));
    EXPECT_FALSE(logs.contains("VeskTTS span 1/3"));
    EXPECT_FALSE(logs.contains("VeskTTS span 3/3"));

    // Spans of a third of the text each: a huge allowance still excuses the pause of the middle one.
    const std::string phonemes = repeat("a", 51) + "z" + repeat("a", 51);
    for (const int allowance : {3, std::numeric_limits<int>::max()}) {
        logs.clear();
        const auto excused =
            manager->synthesizePhonemes(phonemes, prompt, repeat("a", 20), 1.0f, seed, 3, allowance);
        EXPECT_EQ(excused.redraws, 0) << allowance;
        EXPECT_EQ(excused.residualPauses, 0) << allowance;
        EXPECT_FALSE(logs.contains("re-drawing")) << allowance;
    }
}

// The next span's prompt is made while the pass is checked and joined: it must be the kept pass's
// output at 24 kHz (the polyphase filter's), fitted to its frames, never a dropped pass's.
TEST_F(VeskTtsManagerTest, TheNextSpanIsConditionedOnTheKeptPass) {
    // The output follows the prompt's mel, so span 2's audio tells which audio conditioned it.
    tv::RepositoryOptions options = marked();
    options.models.speechSumScale = 1e-6f;
    auto manager = ready(options);
    const auto prompt = promptFile("p.wav", 51200);  // 200 frames for 20 tokens
    // 60 tokens: two spans of 30; span 1's "z" (its 11th) holds frames 300 … 309 of 500.
    const auto text = ids(repeat("a", 10) + "z" + repeat("a", 49));
    std::uint64_t seed = 1;
    while (!(silencedByNoise(seed, 500, 300, 10) && !silencedByNoise(seed + 1, 500, 300, 10))) ++seed;
    const auto result = manager->synthesizeTokenIds(text, prompt, letters(20), 1.0f, seed, 3);
    ASSERT_EQ(result.redraws, 1);

    AudioConverter converter(24000.0);
    const auto prompt24k = converter.resampleAudioFile(prompt);
    const auto spans = VeskTtsContinuation::chunks(
        text, VeskTtsContinuation::maxSpanTokens(result.promptFrames, 20, 1.0), {});
    ASSERT_EQ(spans.size(), 2u);
    const VeskTtsSynthesizer synthesizer(manager->store());
    const auto spanTwoAfter = [&](std::uint64_t spanOneSeed) {
        const auto one = synthesizer.synthesize(letters(20), spans[0], prompt24k, 1.0f, spanOneSeed);
        auto next = PolyphaseResampler::between(48000, 24000)->resample(one.samples);
        VeskTtsContinuation::fitPromptLength(next, one.generatedFrames);
        return synthesizer.synthesize(spans[0], spans[1], next, 1.0f, seed + 64).samples;
    };
    const auto kept = spanTwoAfter(seed + 1);
    const auto dropped = spanTwoAfter(seed);
    // The last span ends the text: its whole end is the output's.
    const std::size_t tail = 20000;
    ASSERT_GT(kept.size(), tail);
    const auto end = [&](const std::vector<float>& samples) {
        return std::vector<float>(samples.end() - static_cast<std::ptrdiff_t>(tail), samples.end());
    };
    EXPECT_EQ(end(result.samples), end(kept));
    EXPECT_NE(end(kept), end(dropped));
}

TEST_F(VeskTtsManagerTest, JoinsKeepThirtyMillisecondsAroundSpeechUnlessASpanEndsAtAPause) {
    auto manager = ready();
    // 210 frames for 20 tokens (10.5 each) and 80 text tokens: two spans of 40, cut after the space.
    // Span 1 has 630 frames of 60 tokens: 10 each and 30 silent pad frames at its end. Span 2 starts
    // with commas whose frames fall partly before its generated part: 20 silent frames lead its speech.
    const auto prompt = promptFile("p.wav", 53760);
    const auto midSentence = manager->synthesizeTokenIds(ids(repeat("a", 39) + " " + repeat(",", 4) + repeat("a", 36)),
                                                         prompt, letters(20));
    ASSERT_EQ(midSentence.generatedFrames, 420 + 420);
    // Span 1's speech ends at sample 199,680; what follows in the output until span 2's speech is the
    // two margins of 30 ms less the cross-fade between them (and window rounding).
    const std::size_t midGap = zeroRun(midSentence.samples, 150000, 260000);
    EXPECT_GE(midGap, 1440u);
    EXPECT_LT(midGap, 1440u + 480u);

    const auto atPause = manager->synthesizeTokenIds(ids(repeat("a", 39) + "," + repeat(",", 4) + repeat("a", 36)),
                                                     prompt, letters(20));
    // A span that ends at a comma keeps its 39 silent frames after the speech (the last one is not
    // voiced): 19,968 samples.
    const std::size_t pauseGap = zeroRun(atPause.samples, 150000, 260000);
    EXPECT_GE(pauseGap, 19968u);
    EXPECT_LT(pauseGap, 19968u + 480u);
}

TEST_F(VeskTtsManagerTest, CancellationEndsTheRequestBeforeThePass) {
    auto manager = ready();
    const auto prompt = promptFile("p.wav", 51200);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(manager->synthesizeTokenIds(letters(30), prompt, letters(20), 1.0f, 1, 3, 0, stop.get_token()),
                 platform::dispatch::CancellationError);
    EXPECT_FALSE(logs.contains("VeskTTS synth:"));
}

// Runs `hook` on the first log line that contains "VeskTTS synth:" (a pass just ended).
struct AfterFirstPass {
    static inline std::function<void()> hook;
    static inline std::atomic<bool> fired{false};
    explicit AfterFirstPass(std::function<void()> action) {
        hook = std::move(action);
        fired = false;
        AppLogger::Sinks sinks;
        sinks.writeConsole = [](std::string_view) { return true; };
        sinks.systemLogEnabled = [](AppLogger::Level) { return true; };
        sinks.writeSystemLog = [](AppLogger::Level, std::string_view, std::string_view, std::string_view message) {
            if (message.find("VeskTTS synth:") != std::string_view::npos && !fired.exchange(true)) hook();
        };
        AppLogger::setSinks(sinks);
    }
    ~AfterFirstPass() { AppLogger::setSinks(AppLogger::defaultSinks()); }
};

TEST_F(VeskTtsManagerTest, CancellationBetweenSpansAndCleanupDuringARequest) {
    auto manager = ready();
    const auto prompt = promptFile("p.wav", 51200);
    {
        std::stop_source stop;
        AfterFirstPass cancel([&] { stop.request_stop(); });
        EXPECT_THROW(manager->synthesizeTokenIds(letters(103), prompt, letters(20), 1.0f, 1, 3, 0, stop.get_token()),
                     platform::dispatch::CancellationError);
        EXPECT_TRUE(AfterFirstPass::fired);
    }
    std::thread cleaner;
    {
        AfterFirstPass cleanup([&] { cleaner = std::thread([&] { manager->cleanup(); }); });
        // The cleanup waits for the request, whose later spans still have their models.
        const auto result = manager->synthesizeTokenIds(letters(103), prompt, letters(20));
        EXPECT_EQ(result.generatedFrames, 340 + 350 + 340);
    }
    cleaner.join();
    EXPECT_FALSE(manager->isAvailable());
}

TEST_F(VeskTtsManagerTest, TextIsSpokenThroughTheEnglishFrontEnd) {
    const testing::vesktts::G2pResourceFolder resources({{"hello", "hɛlˈoʊ"}, {"there", "ðˈɛɹ"}, {"odd", "ɒɬd"}},
                                                        testing::vesktts::AuxTables());
    auto manager = ready();
    const auto g2p = manager->englishG2p();
    const auto prompt = promptFile("p.wav", 51200);
    const auto result = manager->synthesize("hello there", prompt, "odd hello there");
    EXPECT_GT(result.samples.size(), 0u);
    EXPECT_EQ(logs.count("Skipped OOV phoneme tokens: \u026C"), 1u);
    manager->cleanup();
    EXPECT_EQ(manager->englishG2p(), g2p);
}

}  // namespace
}  // namespace aurelon
