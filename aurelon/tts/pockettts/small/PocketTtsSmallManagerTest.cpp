/*
 * Runs the manager against tiny packs with scripted models, written to a temporary folder, so that
 * loading, voice caching, speaking and file output can be compared with exact values. A test
 * writes a pack, loads it and speaks with a fixed seed wherever it compares audio, since sampling
 * noise would otherwise differ between calls. Streamed frames serve as the raw reference, and a
 * filter written out separately here gives the expected cleaned audio. Failures are compared by
 * message or error type, and several tests then check what the manager still holds or which files
 * exist.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <memory>

#include "aurelon/shared/download/RetryPolicy.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsLoader.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallEngine.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallManager.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallSession.h"
#include "aurelon/tts/shared/AudioPostProcessor.h"
#include "platform/avfoundation/AVAudioFile.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/pockettts/SmallPackModels.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using Precision = PocketTtsSmallMimiPrecision;
using tp::messageOf;

// The full message seen by callers: the error's own "Model ... not found" wraps the text handed to
// it, hence the odd wording.
const char* const notInitialized = "Model PocketTTS small model not initialized not found";

// Drains the stream until next() gives an empty result, so it returns only once the session behind
// it has ended. The samples are as streamed, with no clean-up filter applied.
std::vector<float> concatenated(PocketTtsSynthesizer::FrameStream frames) {
    std::vector<float> samples;
    while (auto frame = frames.next()) samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
    return samples;
}

// The clean-up from its definition: the 80 Hz high-pass, then the shelf from its bit patterns.
std::vector<float> referenceClean(std::vector<float> samples) {
    // The high-pass runs first and for any length, so an array too short for the shelf is still
    // changed by it.
    AudioPostProcessor::removeRumble(samples, 24000, 80);
    if (samples.size() < 3) return samples;
    // Bit patterns pin the coefficients to the exact float, with no rounding from decimal text,
    // because results are compared for equality. The two feedback terms are stored already
    // negated, which is why they are added below.
    const float b0 = std::bit_cast<float>(0x3F5765ACu), b1 = std::bit_cast<float>(0x3DAE250Du),
                b2 = std::bit_cast<float>(0x3E155183u), minusA1 = std::bit_cast<float>(0x3DCEF8C5u),
                minusA2 = std::bit_cast<float>(0xBE31771Cu);
    float s1 = 0, s2 = 0;
    for (float& x : samples) {
        // The order inside the loop matters: y needs the old s1, s1 needs the old s2, and x may be
        // overwritten only after both states have used it.
        const float y = b0 * x + s1;
        s1 = b1 * x + minusA1 * y + s2;
        s2 = b2 * x + minusA2 * y;
        x = y;
    }
    return samples;
}

// Gives each test its own log capture and folder, so log counts and pack files from one test can't
// reach another.
class PocketTtsSmallManagerTest : public ::testing::Test {
protected:
    // Writes a complete pack with its models under the given folder name and returns its path. The
    // edit runs after the defaults are in place and before anything is written, so it can replace
    // any of them, including the embedding table.
    fs::path write(const std::string& name, const tp::SmallModelOptions& options = {},
                   const std::function<void(tp::SmallPack&)>& edit = {}) {
        tp::SmallPackDims dims = tp::tinySmallPackDims();
        // 64 cache positions are what the voice tests count against: a voice of 63 leaves a single
        // free position.
        dims.kvCacheLen = 64;
        tp::SmallPack pack(dims);
        // Small text embeddings keep the scripted keys, and so the audio, within half precision.
        std::string table;
        for (std::int64_t row = 0; row < dims.textVocab; ++row)
            for (std::int64_t column = 0; column < dims.dModel; ++column) {
                // With 8 columns the largest entry is 0.06 + 0.007 = 0.067. Values are appended
                // row by row, the layout of a table indexed by token and then by column.
                const float value = 0.01f * static_cast<float>(row % 7) + 0.001f * static_cast<float>(column);
                table.append(reinterpret_cast<const char*>(&value), sizeof value);
            }
        pack.files["constants_bin/text_embed_table.bin"] = table;
        if (edit) edit(pack);
        tp::SmallModelOptions scripted = options;
        // Scripts the same logit of 5 for all 64 cache positions, so runs end early and at a fixed
        // length: 7 frames of 16 samples, or 112 samples, in the tests below. emplace keeps any
        // position the caller has already scripted.
        for (std::int64_t p = 0; p < 64; ++p) scripted.eosLogits.emplace(p, 5.0f);
        return tp::writeSmallPackWithModels(pack, folder / name, scripted);
    }

    testing::LogCapture logs;
    testing::TemporaryDirectory folder{"voxtil-small-manager"};
};

TEST_F(PocketTtsSmallManagerTest, NothingWorksBeforeALoad) {
    PocketTtsSmallManager tessel(PocketTtsSmallModel::tessel31m);
    EXPECT_EQ(tessel.defaultVoice(), "default");
    EXPECT_FALSE(tessel.isInitialized());
    EXPECT_FALSE(tessel.arch());
    EXPECT_EQ(messageOf([&] { tessel.availableVoices(); }), notInitialized);
    EXPECT_EQ(messageOf([&] { tessel.makeSession(); }), notInitialized);
    EXPECT_EQ(messageOf([&] { tessel.synthesizeSamples("hi"); }), notInitialized);
    // The failure comes before any output is opened, so no empty file may appear at the path.
    EXPECT_EQ(messageOf([&] { tessel.synthesizeToFile("hi", folder / "x.wav"); }), notInitialized);
    EXPECT_FALSE(fs::exists(folder / "x.wav"));
    tessel.setDefaultVoice("anything");
    EXPECT_EQ(tessel.defaultVoice(), "anything");
    // The default voice depends on the model chosen at construction, and is known before any pack
    // is loaded.
    EXPECT_EQ(PocketTtsSmallManager().defaultVoice(), "alba");
}

TEST_F(PocketTtsSmallManagerTest, LoadingLogsTheShapeAndChecksTheFusedFunction) {
    const fs::path pack = write("pack");
    PocketTtsSmallManager manager;
    manager.load(pack);
    EXPECT_TRUE(manager.isInitialized());
    EXPECT_EQ(manager.arch()->dModel, 8);
    EXPECT_EQ(logs.countTimed("INFO PocketTtsSmallManager: Loaded PocketTTS english_18m_2026-10 (8-d, 2L, mimi "
                              "fp16-fused) in "),
              1u);
    EXPECT_EQ(manager.availableVoices(), std::vector<std::string>{"alba"});

    // A pack whose pocket_state.json offers no fused function is refused for the fused form before a
    // model loads (its bundle is not even there), and the manager keeps what it had.
    const fs::path plain = write("plain", {.generateDecode = false}, [](tp::SmallPack& p) {
        p.state.set("functions", "[\"prefill\", \"generate\"]");
    });
    // With the bundle gone, an attempt to load the models first would fail with a different error,
    // so the kind checked below proves the order.
    fs::remove_all(plain / "pocket_state.mlmodelc");
    try {
        manager.load(plain);
        ADD_FAILURE() << "loaded";
    } catch (const PocketTtsSmallEngine::EngineError& error) {
        EXPECT_EQ(error.kind(), PocketTtsSmallEngine::EngineError::Kind::fusedFunctionMissing);
    }
    EXPECT_TRUE(manager.isInitialized());
    EXPECT_EQ(manager.availableVoices(), std::vector<std::string>{"alba"});

    const fs::path plainWithModels = write("plain2", {.generateDecode = false}, [](tp::SmallPack& p) {
        p.state.set("functions", "[\"prefill\", \"generate\"]");
    });
    // The same kind of pack loads in the fp32 form, which doesn't need the fused function. The
    // logged name follows the model given to the constructor: the pack written here is no
    // different in name from the others.
    PocketTtsSmallManager fp32(PocketTtsSmallModel::english2m, std::nullopt, platform::coreml::MLComputeUnits::all,
                               Precision::fp32);
    fp32.load(plainWithModels);
    EXPECT_TRUE(logs.contains("Loaded PocketTTS english_2m_2026-10 (8-d, 2L, mimi fp32) in "));
    EXPECT_EQ(concatenated(fp32.synthesizeStreaming("hello", std::nullopt, 0.7f, 3)).size(), 7u * 16u);
}

TEST_F(PocketTtsSmallManagerTest, EachVoiceIsPreparedOnceAndForgottenOnReload) {
    const fs::path pack = write("pack", {}, [](tp::SmallPack& p) {
        // Each voice gets its own length (4, 5 and 63, beside 3 for the pack's own "alba"), so the
        // position a session reports tells which voice it really got.
        p.addSnapshotVoice("xy", 4);
        p.addConditioningVoice("cond", 5);
        p.addSnapshotVoice("full", 63);
    });
    PocketTtsSmallManager manager;
    manager.load(pack);
    EXPECT_TRUE(manager.preparedVoices().empty());

    // "x/y" is read from xy.safetensors and kept under the name as asked.
    EXPECT_EQ(manager.makeSession("x/y", 0.7f, 1)->voicePosition(), 4);
    EXPECT_EQ(manager.makeSession("cond", 0.7f, 1)->voicePosition(), 5);
    EXPECT_EQ(manager.makeSession(std::nullopt, 0.7f, 1)->voicePosition(), 3);
    EXPECT_EQ(manager.preparedVoices(), (std::vector<std::string>{"alba", "cond", "x/y"}));

    // Prepared voices are not read again: their files may go.
    fs::remove(pack / "constants_bin/xy.safetensors");
    fs::remove(pack / "voices/cond.safetensors");
    EXPECT_EQ(manager.makeSession("x/y", 0.7f, 1)->voicePosition(), 4);
    EXPECT_EQ(concatenated(manager.synthesizeStreaming("hello", "cond", 0.7f, 1)).size(), 7u * 16u);

    // An unknown voice is taken for a conditioning voice, fails, and caches nothing.
    try {
        manager.makeSession("nobody");
        ADD_FAILURE() << "no failure";
    } catch (const PocketTtsConstantsLoader::LoadError& error) {
        EXPECT_EQ(error, PocketTtsConstantsLoader::LoadError::fileNotFound("voices/nobody.safetensors"));
    }
    EXPECT_EQ(manager.preparedVoices().size(), 3u);

    // A voice that leaves no room fails the first text that says something.
    EXPECT_TRUE(manager.synthesizeSamples("  ", "full", 0.7f, 1).empty());
    EXPECT_EQ(messageOf([&] { manager.synthesizeSamples("hello", "full", 0.7f, 1); }),
              "Processing failed: PocketTTS voice conditioning uses 63 of 64 cache positions, leaving too little "
              "room for generation");

    // A reload starts from an empty cache, so the deleted voice files now show.
    manager.load(pack);
    EXPECT_TRUE(manager.preparedVoices().empty());
    EXPECT_THROW(manager.makeSession("x/y"), PocketTtsConstantsLoader::LoadError);
    // The default voice's files were not deleted, so it can be prepared again after the reload.
    EXPECT_EQ(manager.makeSession(std::nullopt, 0.7f, 1)->voicePosition(), 3);
}

TEST_F(PocketTtsSmallManagerTest, WholeTextCallsCleanUpOnRequest) {
    PocketTtsSmallManager manager;
    manager.load(write("pack"));
    // Model, voice, temperature and seed 11 are repeated in the calls below, which makes exact
    // equality of floats a fair check.
    const std::vector<float> raw = concatenated(manager.synthesizeStreaming("hello world", std::nullopt, 0.7f, 11));
    ASSERT_EQ(raw.size(), 7u * 16u);
    EXPECT_EQ(manager.synthesizeSamples("hello world", std::nullopt, 0.7f, 11, false), raw);
    const std::vector<float> cleaned = referenceClean(raw);
    // Guards the next check: if the filter changed nothing, cleaned and raw output could not be
    // told apart.
    EXPECT_NE(cleaned, raw);
    EXPECT_EQ(manager.synthesizeSamples("hello world", std::nullopt, 0.7f, 11, true), cleaned);
    // 7 frames of 16 samples last 112 / 24000 = 0.0047 seconds, which prints as 0.00.
    EXPECT_TRUE(logs.contains("INFO PocketTtsSmallManager: english_18m_2026-10: 7 frames, 0.00s audio in "));

    // Short arrays: only the high-pass, or nothing.
    for (const std::vector<float>& tiny : {std::vector<float>{0.5f}, std::vector<float>{0.5f, -0.25f}}) {
        std::vector<float> filtered = tiny;
        PocketTtsSmallManager::deEss(filtered);
        EXPECT_EQ(filtered, referenceClean(tiny));
    }

    // synthesizeToFile always cleans up; the file holds the peak-normalised samples.
    const fs::path out = folder / "out.wav";
    // The stream is a temporary, closed at the end of this statement, so the old content is on
    // disk before the call has to replace it.
    std::ofstream(out) << "old";
    manager.synthesizeToFile("hello world", out, std::nullopt, 0.7f, 11);
    const auto file = platform::avfoundation::AVAudioFile::forReading(out);
    EXPECT_EQ(file->fileFormat().sampleRate(), 24000);
    const auto buffer = platform::avfoundation::AVAudioPCMBuffer::make(file->processingFormat(),
                                                                        static_cast<std::uint32_t>(file->length()));
    file->read(*buffer);
    ASSERT_EQ(buffer->frameLength(), cleaned.size());
    float peak = 0;
    for (const float x : cleaned) peak = std::max(peak, std::abs(x));
    // A sample is scaled so that the peak becomes 32767, then read back divided by 32768, so the
    // peak returns as about 0.99997. The tolerance of one and a half 16-bit steps allows for
    // rounding to an integer.
    for (std::size_t i = 0; i < cleaned.size(); ++i)
        EXPECT_NEAR(buffer->floatChannelData()[0][i], cleaned[i] / peak * 32767 / 32768, 1.5 / 32768) << i;
    // A 44-byte header and two bytes a sample: 44 + 2 * 112 = 268 bytes.
    EXPECT_EQ(manager.synthesize("hello world", std::nullopt, 0.7f, 11, true).size(), 44u + 2 * cleaned.size());

    // Nothing to say: no samples, a header-only WAV, and a log line of zeros.
    logs.clear();
    EXPECT_TRUE(manager.synthesizeSamples("   ").empty());
    EXPECT_TRUE(logs.contains("INFO PocketTtsSmallManager: english_18m_2026-10: 0 frames, 0.00s audio in "));
    EXPECT_TRUE(logs.contains("ms (RTFx 0.0)"));
    EXPECT_EQ(manager.synthesize("").size(), 44u);

    // A path that cannot be written: the file error, nothing else changes.
    std::ofstream(folder / "blocker") << "x";
    EXPECT_THROW(manager.synthesizeToFile("hello", folder / "blocker" / "x.wav"), std::system_error);
}

// The noise is scaled by the square root of the temperature: any other than a finite number of at least
// 0, the caller's or the pack's, makes every frame NaN and is refused before anything is spoken.
TEST_F(PocketTtsSmallManagerTest, ATemperatureThatMakesNoNoiseIsRefused) {
    PocketTtsSmallManager manager;
    manager.load(write("pack"));
    const std::string refused =
        "Processing failed: PocketTTS temperature must be a finite number of at least 0, got ";
    const struct {
        float temperature;
        const char* written;
    } cases[] = {{-0.5f, "-0.5"}, {std::nanf(""), "nan"}, {INFINITY, "inf"}};
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf([&] { manager.synthesizeSamples("hello", std::nullopt, c.temperature, 1); }),
                  refused + c.written);
        // makeSession refuses the value itself, so a streaming caller learns of it before there is
        // any stream to read.
        EXPECT_EQ(messageOf([&] { manager.makeSession(std::nullopt, c.temperature, 1); }),
                  refused + c.written);
    }
    // Zero is the inclusive lower bound: it removes the noise but must still speak the full 7
    // frames.
    EXPECT_EQ(manager.synthesizeSamples("hello", std::nullopt, 0.0f, 1).size(), 7u * 16u);

    PocketTtsSmallManager cold;
    // The pack loads despite its negative temperature, because the value is checked only when a
    // session needs it. A caller's own temperature takes its place, so the last call succeeds on
    // the same manager.
    cold.load(write("cold", {}, [](tp::SmallPack& p) { p.arch.set("temperature", "-1.0"); }));
    EXPECT_EQ(messageOf([&] { cold.synthesizeSamples("hello"); }), refused + "-1");
    EXPECT_EQ(concatenated(cold.synthesizeStreaming("hello", std::nullopt, 0.7f, 1)).size(), 7u * 16u);
}

TEST_F(PocketTtsSmallManagerTest, AStoppedWholeTextCallIsACancellation) {
    PocketTtsSmallManager manager;
    manager.load(write("pack"));
    std::stop_source stop;
    // Requested before the call starts, so the outcome doesn't depend on how fast the frames
    // arrive.
    stop.request_stop();
    try {
        manager.synthesizeSamples("hello", std::nullopt, 0.7f, 1, true, stop.get_token());
        ADD_FAILURE() << "no failure";
    } catch (...) {
        // The retry code must recognise the error as a cancellation too, or a stopped call could
        // be taken for a failure worth repeating.
        EXPECT_TRUE(RetryPolicy::isCancellation(std::current_exception()));
    }
    EXPECT_THROW(manager.synthesizeToFile("hello", folder / "c.wav", std::nullopt, 0.7f, 1, stop.get_token()),
                 platform::dispatch::CancellationError);
    EXPECT_FALSE(fs::exists(folder / "c.wav"));
}

}  // namespace
}  // namespace aurelon
