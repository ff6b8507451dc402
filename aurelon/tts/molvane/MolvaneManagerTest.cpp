/*
 * Runs the manager against a test hub and scripted models whose audio shows what reached them. A
 * test publishes the files of a version, builds a manager, initialises it and then compares
 * phonemes or samples. A frame is 600 samples long; frameAt() reads the voice indices out of a
 * frame, and the noise in the rest shows which seed a chunk was given. The hub's request list and
 * the captured log show whether something was fetched again or reported missing.
 */
#include "aurelon/tts/molvane/MolvaneManager.h"

#include <fstream>
#include <functional>
#include <limits>
#include <stop_token>

#include <gtest/gtest.h>

#include "aurelon/tts/cadrel/BoxMullerNoiseSource.h"
#include "aurelon/tts/kokoro/g2p/english/MisakiBritishFallback.h"
#include "aurelon/tts/molvane/MolvaneModelStore.h"
#include "aurelon/tts/molvane/MolvaneSynthesizer.h"
#include "aurelon/tts/molvane/MolvaneTestSupport.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Unicode.h"
#include "testing/hub/StopDuringTransfer.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tm = testing::molvane;
namespace unicode = platform::foundation::unicode;
using molvane_test::caught;
using molvane_test::frameAt;
using platform::coreml::MLComputeUnits;
using V = MolvaneVoice;

class MolvaneManagerTest : public molvane_test::MolvaneHubTest {
protected:
    MolvaneManager manager(MolvaneVersion version, MLComputeUnits units = MLComputeUnits::cpuOnly) {
        // Returned as a temporary and so built in place; the mutex makes a manager impossible to
        // copy or move.
        return MolvaneManager(version, MolvaneVariant::int8, models.path(), units);
    }
    // The frames the scripted text model gives a chunk: ids × 0.5 rounded, the framing zeros included.
    static std::int64_t framesOf(const std::string& chunk) {
        // Symbols without an id are left out, as the manager's encoding leaves them out. The
        // rounding comes from the synthesizer's own frameCounts(), so the tests that use this
        // check chunking and seeds and not the rounding rule.
        std::vector<float> durations{0.0f};
        for (const char32_t c : unicode::toCodePoints(chunk))
            if (const std::int32_t id = tm::vocabId(c)) durations.push_back(0.5f * static_cast<float>(id));
        durations.push_back(0.0f);
        std::int64_t frames = 0;
        for (const std::int64_t count : MolvaneSynthesizer::frameCounts(durations, 1.0f)) frames += count;
        return frames;
    }
    // Whether the noise samples of `frames` frames from `offset` are those of `seed`'s source.
    static bool noiseOf(const std::vector<float>& audio, std::size_t offset, std::int64_t frames, std::uint64_t seed) {
        // The source is created afresh for each call, so a chunk passes only if its noise starts
        // at the beginning of its seed's sequence, whatever its offset in the audio. The first
        // three samples of each frame are left out of the comparison.
        std::vector<float> noise(static_cast<std::size_t>(frames) * 600);
        BoxMullerNoiseSource(seed).fill(noise);
        for (std::size_t k = 0; k < noise.size(); ++k)
            if (k % 600 >= 3 && audio.at(offset + k) != noise[k]) return false;
        return true;
    }
};

TEST_F(MolvaneManagerTest, EachVoiceReachesItsLanguagesPhonemizerAndItsModelVoice) {
    publishAll(MolvaneVersion::v13);
    MolvaneManager m = manager(MolvaneVersion::v13);
    m.initialize();
    struct Case {
        V voice;
        std::string text;
        std::string phonemes;
    };
    // "Hello" ends in O for the American voices and in Q for the British ones, which shows the
    // lexicon that was used. Two voices of one language give the same phonemes, so only the
    // indices checked below tell them apart.
    const Case cases[] = {
        {V::afHeart, "Hello", "h\u0259l\u02C8O"},
        {V::amPuck, "Hello", "h\u0259l\u02C8O"},
        {V::bfIsabella, "Hello", "h\u0259l\u02C8Q"},
        {V::bmFable, "Hello", "h\u0259l\u02C8Q"},
        {V::hfAlpha, "\u0928\u092E\u0938\u094D\u0924\u0947", "n\u0259m\u0259ste"},
        {V::hmOmega, "\u0928\u092E\u0938\u094D\u0924\u0947", "n\u0259m\u0259ste"},
        {V::ffSiwis, "Bonjour", "b\u0254\u0303\u0292u\u0281"},
        {V::emAlex, "por", "po\u027E"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m.phonemes(c.text, c.voice), c.phonemes) << c.voice.rawValue();
        const std::vector<float> audio = m.synthesize(c.text, c.voice, 1.0f, 3);
        // The voice is handed to the text model and to the acoustic model, and both have to report
        // it.
        EXPECT_EQ(frameAt(audio, 0).textVoice, c.voice.index());
        EXPECT_EQ(frameAt(audio, 0).acousticVoice, c.voice.index());
    }
}

TEST_F(MolvaneManagerTest, UnknownEnglishWordsGoToTheVersionsFallbacks) {
    for (const MolvaneVersion version : MolvaneVersion::allCases()) publishAll(version);
    // The neural model's answer to an unknown word is that word in capitals here, so the result
    // tells which fallback spoke.
    const std::string neural = "ZORK";
    MolvaneManager v10 = manager(MolvaneVersion::v10);
    v10.initialize();
    EXPECT_EQ(v10.phonemes("zork", V::afHeart), neural);
    MolvaneManager v12 = manager(MolvaneVersion::v12);
    v12.initialize();
    EXPECT_EQ(v12.phonemes("zork", V::amPuck), neural);
    // The neural model answers in American phonemes, so a British voice gets them converted.
    EXPECT_EQ(v12.phonemes("zork", V::bmFable), MisakiBritishFallback::fromAmerican(neural));
    // 1.3 asks its own converter first; a word with a digit is not one it spells.
    MolvaneManager v13 = manager(MolvaneVersion::v13);
    v13.initialize();
    EXPECT_EQ(v13.phonemes("zork", V::amPuck), tm::spelled(1, "en-us", "#", "zork", "#"));
    EXPECT_EQ(v13.phonemes("zork", V::bfIsabella), tm::spelled(1, "en-gb", "#", "zork", "#"));
    EXPECT_EQ(v13.phonemes("colour", V::bfIsabella), "GB-colour");
    // Compared with the answer of 1.2, which has no converter, to show that the word went on to
    // the neural model.
    EXPECT_EQ(v13.phonemes("zork9", V::amPuck), v12.phonemes("zork9", V::amPuck));
    // The lexicon's flap and glottal stop are written as Molvane's t sounds.
    EXPECT_EQ(v12.phonemes("water, button", V::afHeart), "w\u02C8\u0254T\u025A, b\u02C8\u028Ctn");
}

TEST_F(MolvaneManagerTest, AMissingLexiconWarnsOnEveryRequestAndSynthesisGoesOn) {
    publish(MolvaneVersion::v12);
    publishFrontEnd(true, false);
    MolvaneManager m = manager(MolvaneVersion::v12);
    // Passes although the British lexicon is missing, because initialize() fetches only the
    // American one.
    m.initialize();
    // Two rounds are needed to see that the phonemizer without a lexicon is not kept: the second
    // request looks again and raises the count from 1 to 2.
    for (int request = 1; request <= 2; ++request) {
        EXPECT_EQ(m.phonemes("hello", V::bfIsabella), MisakiBritishFallback::fromAmerican("HELLO"));
        EXPECT_EQ(logs.count("English lexicon cache unavailable"), static_cast<std::size_t>(request));
    }
    EXPECT_FALSE(m.synthesize("Hello there.", V::bfIsabella).empty());
    // The American lexicon is there all along.
    EXPECT_EQ(m.phonemes("hello", V::afHeart), "h\u0259l\u02C8O");
}

TEST_F(MolvaneManagerTest, TheFrontEndIsPreparedOnceAndCleanupKeepsTheLoadedLexicon) {
    publishAll(MolvaneVersion::v12);
    MolvaneManager m = manager(MolvaneVersion::v12);
    m.initialize();
    EXPECT_EQ(m.phonemes("hello", V::afHeart), "h\u0259l\u02C8O");
    // Emptied after the first request, so whatever is listed from here on was asked for again.
    hub.clearRequests();
    EXPECT_EQ(m.phonemes("hello", V::afHeart), "h\u0259l\u02C8O");
    EXPECT_TRUE(hub.requests().empty());

    // Another lexicon on disk now: a rebuilt phonemizer that read it again would say so.
    std::ofstream(kokoroFolder() / "us_lexicon_cache.json", std::ios::trunc)
        << R"({"lower": {"hello": ["h", "ɛ", "l", "O"]}, "caseSensitive": {}})";
    // Drops the phonemizers but not the lexicon cache, so the next request has to build a new
    // phonemizer.
    m.cleanup();
    EXPECT_FALSE(m.isAvailable());
    EXPECT_EQ(caught([&] { m.phonemes("hello", V::afHeart); }).kind(), MolvaneError::Kind::notInitialized);
    EXPECT_EQ(caught([&] { m.synthesize("hello", V::afHeart); }).kind(), MolvaneError::Kind::notInitialized);
    m.initialize();
    EXPECT_TRUE(m.isAvailable());
    // Still the schwa of the first load and not the ɛ now on disk, so the lexicon came from
    // memory.
    EXPECT_EQ(m.phonemes("hello", V::afHeart), "h\u0259l\u02C8O");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(MolvaneManagerTest, AnEnglishModelThatCannotBeHadFailsTheRequestAndTheNextRetries) {
    publish(MolvaneVersion::v12);
    MolvaneManager m = manager(MolvaneVersion::v12);
    // No voice: the models load, the English front end is left alone.
    m.initialize(std::vector<V>{});
    EXPECT_TRUE(m.isAvailable());
    EXPECT_TRUE(hub.requests("kokoro").empty());
    // The first English request has to prepare the front end, which was not published; the failure
    // ends the request and is not turned into a degraded answer.
    EXPECT_THROW(m.phonemes("hello", V::afHeart), std::exception);
    publishFrontEnd();
    // The failure left the front end unmarked, so the same manager tries again and now finds the
    // files.
    EXPECT_EQ(m.phonemes("hello", V::afHeart), "h\u0259l\u02C8O");
}

TEST_F(MolvaneManagerTest, AStopDuringTheLexiconFetchEndsTheCallAndTheNextFetchesIt) {
    // Read as a missing lexicon, a stop would leave a front end marked ready that speaks through the
    // neural fallback, and a synthesis that waited out the whole transfer.
    publishAll(MolvaneVersion::v12);
    const fs::path lexicon = kokoroFolder() / "us_lexicon_cache.json";
    using Call = std::function<void(MolvaneManager&, std::stop_token)>;
    // The two requests are preceded by an initialize() with no voices, which leaves the front end
    // alone. The fetch, and with it the stop, then falls into the call under test.
    const std::pair<const char*, Call> calls[] = {
        {"initialize", [](MolvaneManager& m, std::stop_token stop) { m.initialize(std::nullopt, stop); }},
        {"synthesize",
         [](MolvaneManager& m, std::stop_token stop) {
             m.initialize(std::vector<V>{});
             m.synthesize("Hello there.", V::afHeart, MolvaneConstants::defaultSpeed, 0, stop);
         }},
        {"phonemes",
         [](MolvaneManager& m, std::stop_token stop) {
             m.initialize(std::vector<V>{});
             m.phonemes("hello", V::afHeart, stop);
         }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // An earlier round ends with the lexicon on disk, and without this removal there would be
        // no transfer to stop. The manager is new in each round for the same reason, as one with a
        // prepared front end would skip the fetch.
        fs::remove(lexicon);
        MolvaneManager m = manager(MolvaneVersion::v12);
        const std::exception_ptr thrown = testing::stopDuringTransfer(
            hub, "us_lexicon_cache.json", [&](std::stop_token stop) { call(m, stop); });
        // Must hold before the next line, because rethrowing a null exception_ptr is undefined.
        ASSERT_TRUE(thrown);
        EXPECT_THROW(std::rethrow_exception(thrown), platform::dispatch::CancellationError);
        // The interrupted transfer leaves no file that a later call could take for a complete
        // lexicon.
        EXPECT_FALSE(fs::exists(lexicon));
        // A stop must not be logged as an unavailable lexicon.
        EXPECT_EQ(logs.count("English lexicon cache unavailable"), 0u);
        // The next call fetches the lexicon and speaks through it.
        m.initialize();
        EXPECT_TRUE(fs::exists(lexicon));
        EXPECT_EQ(m.phonemes("hello", V::afHeart), "h\u0259l\u02C8O");
    }
}

TEST_F(MolvaneManagerTest, SplitsSentences) {
    struct Case {
        std::string text;
        std::vector<std::string> sentences;
    };
    // The stop in "3.5" has no white space after it and does not split. Of the two spaces after
    // the ellipsis the first ends the sentence and the second is skipped. A danda splits with or
    // without a space behind it, and "\r\n" gives no empty sentence between its neighbours.
    const Case cases[] = {
        {"A. B", {"A.", "B"}},
        {"It is 3.5 metres long.", {"It is 3.5 metres long."}},
        {"Wait\u2026  what? Yes! ok", {"Wait\u2026", "what?", "Yes!", "ok"}},
        {"\u0928\u092E\u0938\u094D\u0924\u0947\u0964\u0926\u0941\u0928\u093F\u092F\u093E",
         {"\u0928\u092E\u0938\u094D\u0924\u0947\u0964", "\u0926\u0941\u0928\u093F\u092F\u093E"}},
        {"x\u0965 y", {"x\u0965", "y"}},
        {"one\ntwo\r\nthree\u2028four", {"one", "two", "three", "four"}},
        {" \t padded \t ", {"padded"}},
        {"", {}},
        {" \n\t ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(MolvaneManager::sentences(c.text), c.sentences) << c.text;
}

TEST_F(MolvaneManagerTest, ChunksHoldAtMost510ScalarsAndEachTakesTheNextSeed) {
    publish(MolvaneVersion::v12);
    MolvaneManager m = manager(MolvaneVersion::v12);
    m.initialize(std::vector<V>{});
    // 100 words of five short-lived symbols and a space: 599 scalars.
    std::string phonemes;
    for (int w = 0; w < 100; ++w) phonemes += (w ? " " : "") + std::string("(\"')(");
    const std::vector<std::string> chunks = MolvaneManager::chunks(phonemes);
    // 599 scalars are more than one chunk of 510 can hold and fewer than two can.
    ASSERT_EQ(chunks.size(), 2u);
    for (const std::string& chunk : chunks) EXPECT_LE(unicode::toCodePoints(chunk).size(), 510u);
    // The cut falls on a space and drops it, so joining the chunks with one space must restore the
    // input.
    EXPECT_EQ(chunks[0] + " " + chunks[1], phonemes);

    // The largest seed there is, so adding the index of the second chunk overflows.
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    const std::vector<float> audio = m.synthesizePhonemes(phonemes, V::amPuck, 1.0f, last);
    const std::int64_t first = framesOf(chunks[0]);
    const std::int64_t second = framesOf(chunks[1]);
    // The exact length shows that the chunks are joined without a gap or an overlap.
    ASSERT_EQ(audio.size(), static_cast<std::size_t>((first + second) * 600));
    EXPECT_TRUE(noiseOf(audio, 0, first, last));
    EXPECT_TRUE(noiseOf(audio, static_cast<std::size_t>(first * 600), second, 0));  // 2^64 − 1 + 1 wraps
    // The same input and seed must give the same samples again.
    EXPECT_EQ(m.synthesizePhonemes(phonemes, V::amPuck, 1.0f, last), audio);

    // A chunk the vocabulary knows nothing of is skipped, and still counts for the seeds: the first
    // chunk is 510 unknown symbols, the second ends in a known tail.
    const std::string unknown = [] {
        std::string text;
        for (int k = 0; k < 520; ++k) text += "\u6C49";
        return text;
    }();
    // The second chunk is left with the remaining 10 unknown symbols, the space and the tail.
    const std::string mixed = unknown + " \u0259b\u0254";
    const std::vector<std::string> mixedChunks = MolvaneManager::chunks(mixed);
    ASSERT_EQ(mixedChunks.size(), 2u);
    const std::vector<float> skipped = m.synthesizePhonemes(mixed, V::amPuck, 1.0f, 7);
    ASSERT_EQ(skipped.size(), static_cast<std::size_t>(framesOf(mixedChunks[1]) * 600));
    // Seed 7 belonged to the skipped chunk, so the first samples heard come from 8.
    EXPECT_TRUE(noiseOf(skipped, 0, framesOf(mixedChunks[1]), 8));
    // With all chunks skipped there is no audio, and the call must throw instead of returning an
    // empty vector.
    EXPECT_STREQ(caught([&] { m.synthesizePhonemes(unknown, V::amPuck); }).what(),
                 "Molvane input processing failed: no speakable phonemes in input");
}

TEST_F(MolvaneManagerTest, RefusesWhatTheVersionOrTheStateDoesNotAllow) {
    publishAll(MolvaneVersion::v12);
    publish(MolvaneVersion::v10);
    MolvaneManager v10 = manager(MolvaneVersion::v10);
    EXPECT_FALSE(v10.isAvailable());
    // The voice is one that 1.0 has, so the missing initialize() is the only thing to object to.
    EXPECT_EQ(caught([&] { v10.synthesizePhonemes("\u0259b", V::afHeart); }).kind(), MolvaneError::Kind::notInitialized);
    EXPECT_EQ(caught([&] { v10.phonemes("hello", V::afHeart); }).kind(), MolvaneError::Kind::notInitialized);
    // One wrong voice refuses the whole list, although af_heart, which comes before it, is valid.
    EXPECT_STREQ(caught([&] { v10.initialize(std::vector<V>{V::afHeart, V::bfIsabella}); }).what(),
                 "Molvane 1.0 has no voice bf_isabella; its voices are af_heart.");
    EXPECT_FALSE(v10.isAvailable());  // refused before anything loaded
    v10.initialize(std::vector<V>{V::afHeart});
    EXPECT_EQ(caught([&] { v10.synthesizePhonemes("\u0259b", V::amPuck); }).kind(),
              MolvaneError::Kind::unsupportedVoice);
    const auto frame = frameAt(v10.synthesizePhonemes("\u0259b", V::afHeart), 1);
    // -1 stands for no voice: on 1.0 the manager passes none to the models, even though the caller
    // named af_heart.
    EXPECT_EQ(frame.textVoice, -1);
    EXPECT_EQ(frame.acousticVoice, -1);
    // White space alone yields no sentence and so no chunk; the error comes from the empty audio
    // at the end.
    EXPECT_STREQ(caught([&] { v10.synthesize(" \n ", V::afHeart); }).what(),
                 "Molvane input processing failed: no speakable phonemes in input");
    // The manager passes the speed on unchecked, so this message comes from the synthesis below
    // it.
    EXPECT_STREQ(caught([&] { v10.synthesizePhonemes("\u0259b", V::afHeart, -1.0f); }).what(),
                 "Molvane input processing failed: speed must be > 0, got -1.0");

    MolvaneManager v12 = manager(MolvaneVersion::v12);
    // This manager was never initialised, yet the error names the voice, because the voice is
    // checked before the state.
    EXPECT_STREQ(caught([&] { v12.synthesize("Bonjour", V::ffSiwis); }).what(),
                 "Molvane 1.2 has no voice ff_siwis; its voices are af_heart, bf_isabella, am_puck, bm_fable.");
    // Building the manager succeeds; the compute units are refused by initialize().
    MolvaneManager gpu = manager(MolvaneVersion::v12, MLComputeUnits::all);
    EXPECT_EQ(caught([&] { gpu.initialize(); }).kind(), MolvaneError::Kind::unsupportedComputeUnits);

    // The stop is requested before the call, and 1.0 is loaded with a valid voice, so the check
    // ahead of the first chunk is what ends it.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(v10.synthesizePhonemes("\u0259b", V::afHeart, 1.0f, 0, stop.get_token()),
                 platform::dispatch::CancellationError);
}

}  // namespace
}  // namespace aurelon
