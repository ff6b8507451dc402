/*
 * Checks the engine by running a small scripted model whose outputs reveal what it was fed. Cache
 * contents act as probes: the first key element of layer 0 sums the rows prefilled, and its value
 * elements count the prefill calls, so a test can tell a refused request from one that reached the
 * model. Further tests cover snapshot round trips, models with missing or malformed outputs, and
 * the conversion of voice caches. The layout tests at the end use the static tensor helpers alone
 * and need no model.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsStateEngine.h"

#include <gtest/gtest.h>

#include <numeric>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/assets/PocketTtsVoiceData.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/PocketTtsPack.h"

namespace aurelon {
namespace {

namespace tp = testing::pockettts;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using StateError = PocketTtsStateEngine::StateError;

constexpr int layers = 6;
constexpr std::size_t elements = PocketTtsStateEngine::stateElements;

// Expected values go through the same rounding as the cache. Whole numbers up to 2048 are exact in
// half precision, so sums such as 500 or 511 compare without loss.
std::uint16_t half(float value) {
    return platform::accelerate::floatToHalfBits(value);
}

// The scripted stateful model of a 6-layer pack on the real runtime: prefill adds valid_len to every
// key element of layer 0 and 1 to every value element (a call counter); generate returns the noise plus
// the first key element and is_eos = position - 40.
class PocketTtsStateEngineTest : public ::testing::Test {
protected:
    // Writes a new model bundle per call and loads it twice, once for each function name. The
    // options switch single features of the model on or off.
    PocketTtsStateModels load(const tp::PocketStateOptions& options = {}) {
        // The counter gives each bundle its own path, because several tests load more than one
        // model into the same temporary directory.
        const auto bundle = dir.path() / ("pocket_state" + std::to_string(++written) + ".mlmodelc");
        tp::writePocketState(bundle, layers, options);
        MLModelConfiguration prefill, generate;
        prefill.functionName = "prefill";
        generate.functionName = "generate";
        return {MLModel::load(bundle, prefill), MLModel::load(bundle, generate)};
    }
    // The fill value does not matter to the expectations, as the scripted prefill reacts to
    // valid_len and not to the row contents.
    static std::vector<float> rows(int count) {
        return std::vector<float>(static_cast<std::size_t>(count) * 1024, 0.25f);
    }
    // Turns the error text into a value to compare, with "succeeded" when nothing was thrown. A
    // StateError is not caught here; tests that expect one catch it themselves to look at its kind
    // and name.
    static std::string failure(const std::function<void()>& run) {
        try {
            run();
        } catch (const PocketTTSError& error) {
            return error.text();
        }
        return "succeeded";
    }

    testing::TemporaryDirectory dir{"pocket-state"};
    int written = 0;
};

TEST_F(PocketTtsStateEngineTest, PrefillFeedsBatchesOf256AndFollowsTheModelsPosition) {
    // Runs once with a model that returns new_position and once without, so both ways of advancing
    // the position have to reach the same 500.
    for (const bool newPosition : {true, false}) {
        SCOPED_TRACE(newPosition);
        PocketTtsStateEngine engine(load({.newPosition = newPosition}), layers);
        engine.prefill(rows(500), 0);  // no rows: no call
        EXPECT_EQ(engine.position(), 0.0f);
        // The value elements count calls, so 0 proves the model was not run at all, which the
        // position alone would not show.
        EXPECT_EQ(engine.captureSnapshot().vBuffers[0][0], 0);
        engine.prefill(rows(500), 500);
        EXPECT_EQ(engine.position(), 500.0f);
        const auto snapshot = engine.captureSnapshot();
        EXPECT_EQ(snapshot.kBuffers[0][0], half(500));  // 256 + 244 rows fed
        EXPECT_EQ(snapshot.vBuffers[0][123], half(2));  // in two calls
        EXPECT_EQ(snapshot.kBuffers[1][0], 0);          // the other layers untouched
        EXPECT_EQ(snapshot.position, 500.0f);
    }
    // More rows than the cache holds fail before any call.
    PocketTtsStateEngine engine(load(), layers);
    // The first batch of 256 would fit, so this passes only if the whole request is checked before
    // the loop starts.
    EXPECT_EQ(failure([&] { engine.prefill(rows(600), 600); }),
              "PocketTTS KV cache capacity exceeded: position 0, requested 600 additional position(s), "
              "capacity 512");
    // Still zero calls, so the refused request did not leave part of itself in the cache.
    EXPECT_EQ(engine.captureSnapshot().vBuffers[0][0], 0);
}

TEST_F(PocketTtsStateEngineTest, GenerateStopsAtTheCacheEndBeforeCallingTheModel) {
    PocketTtsStateEngine engine(load({.eosPosition = 500}), layers);
    // Leaves exactly one free position out of 512, so the next frame is the last that fits.
    engine.prefill(rows(511), 511);
    // Forty values, 1 to 40, are more than a frame takes. The latent must come back with 32,
    // ending at 32 + 511.
    std::vector<float> noise(40);
    std::iota(noise.begin(), noise.end(), 1.0f);
    const PocketTtsStateEngine::Frame frame = engine.generateFrame(std::vector<float>(40, 0.5f), noise);
    EXPECT_EQ(engine.position(), 512.0f);
    ASSERT_EQ(frame.latent.size(), 32u);
    // The first 32 noise values plus the state's first key element (511, rounded to half precision).
    EXPECT_EQ(frame.latent[0], 1.0f + 511.0f);
    EXPECT_EQ(frame.latent[31], 32.0f + 511.0f);
    EXPECT_EQ(frame.eosLogit, 11.0f);  // position 511 - 500
    // The position is now 512, and one more would make 513. The same noise serves as the sequence,
    // since the call fails before its contents matter.
    EXPECT_EQ(failure([&] { engine.generateFrame(noise, noise); }),
              "PocketTTS KV cache capacity exceeded: position 512, requested 1 additional position(s), "
              "capacity 512");
    EXPECT_EQ(engine.position(), 512.0f);
}

TEST_F(PocketTtsStateEngineTest, SnapshotsRestoreTheWholeCache) {
    PocketTtsStateEngine engine(load(), layers);
    // Three rows make the first key element 3, which shows up again in the frame generated after
    // the restore.
    engine.prefill(rows(3), 3);
    const auto filled = engine.captureSnapshot();
    engine.resetToZero();
    const auto zero = engine.captureSnapshot();
    EXPECT_EQ(zero.position, 0.0f);
    ASSERT_EQ(zero.kBuffers.size(), 6u);
    ASSERT_EQ(zero.vBuffers.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(zero.kBuffers[i], std::vector<std::uint16_t>(elements, 0)) << i;
        EXPECT_EQ(zero.vBuffers[i], std::vector<std::uint16_t>(elements, 0)) << i;
    }
    // The restored voice is what the next frame sees.
    engine.reset(filled);
    EXPECT_EQ(engine.position(), 3.0f);
    EXPECT_EQ(engine.captureSnapshot(), filled);
    // Noise 0.5 plus the restored key element 3 gives 3.5; with the cache still zeroed it would be
    // 0.5. This frame also moves the position from 3 to 4, which the last check of the test
    // depends on.
    EXPECT_EQ(engine.generateFrame(std::vector<float>(32, 0), std::vector<float>(32, 0.5f)).latent[5], 3.5f);

    // A buffer one value short fails at layer 0's keys; the position stays.
    auto shortened = filled;
    // A position that differs from the engine's, so that taking it over despite the failed write
    // would be noticed.
    shortened.position = 9;
    for (auto& buffer : shortened.kBuffers) buffer.pop_back();
    try {
        engine.reset(shortened);
        FAIL() << "reset accepted a short buffer";
    } catch (const StateError& error) {
        EXPECT_EQ(error.kind(), StateError::Kind::stateBufferMismatch);
        EXPECT_EQ(error.name(), "k_cache0");
        // Expected is the length of the buffer handed in, 512 * 1024 - 1, and actual is the size
        // of the model's tensor.
        EXPECT_EQ(error.expected(), 524287);
        EXPECT_EQ(error.actual(), 524288);
    }
    EXPECT_EQ(engine.position(), 4.0f);
}

TEST_F(PocketTtsStateEngineTest, BrokenModelsAreNamed) {
    {
        // The state tensors are not float16 here. Zeroing starts with the keys of layer 0, so that
        // is the name in the error.
        PocketTtsStateEngine engine(load({.halfStates = false}), layers);
        try {
            engine.resetToZero();
            FAIL();
        } catch (const StateError& error) {
            EXPECT_EQ(error.kind(), StateError::Kind::unsupportedStateLayout);
            EXPECT_EQ(error.name(), "k_cache0");
        }
    }
    // Each pass leaves out exactly one of the two outputs, and the error has to name the one that
    // is absent.
    for (const bool latentFinal : {false, true}) {
        PocketTtsStateEngine engine(load({.latentFinal = latentFinal, .isEos = !latentFinal}), layers);
        try {
            engine.generateFrame(std::vector<float>(32), std::vector<float>(32));
            FAIL();
        } catch (const StateError& error) {
            EXPECT_EQ(error.kind(), StateError::Kind::missingOutput);
            EXPECT_EQ(error.name(), latentFinal ? "is_eos" : "latent_final");
        }
        // The prediction itself ran, but a frame that could not be read does not count as a
        // position.
        EXPECT_EQ(engine.position(), 0.0f);
    }
    {
        // Fewer latent values than a frame has: refused, not read past the output's end.
        PocketTtsStateEngine engine(load({.latentWidth = 1}), layers);
        EXPECT_EQ(failure([&] { engine.generateFrame(std::vector<float>(32), std::vector<float>(32)); }),
                  "generate output latent_final has 1 values, expected at least 32");
        EXPECT_EQ(engine.position(), 0.0f);
    }
}

TEST_F(PocketTtsStateEngineTest, VoiceSnapshotsBecomeHalfPrecisionCaches) {
    PocketTtsVoiceCacheSnapshot empty;
    // Six layers with no cached floats but an offset of 7. The position must come from the offset,
    // even though the cache holds nothing.
    empty.layers.assign(6, {{}, 7});
    const auto zeros = PocketTtsStateEngine::fp16Snapshot(empty, 6);
    EXPECT_EQ(zeros.position, 7.0f);
    ASSERT_EQ(zeros.kBuffers.size(), 6u);
    EXPECT_EQ(zeros.kBuffers[5], std::vector<std::uint16_t>(elements, 0));
    EXPECT_EQ(zeros.vBuffers[0], std::vector<std::uint16_t>(elements, 0));

    PocketTtsVoiceCacheSnapshot two;
    two.cacheSeqLen = 2;
    for (int i = 0; i < 6; ++i) {
        // Two positions of 1024 values make 2048 keys followed by 2048 values. The differing
        // fills, 1 and -2, would expose a split at the wrong place.
        std::vector<float> cache(4096, 1.0f);
        std::fill(cache.begin() + 2048, cache.end(), -2.0f);
        // Marks the last key, so that index 2047 checks the end of the converted part and 2048 the
        // start of the zero padding.
        cache[2047] = 0.1f;
        two.layers.push_back({cache, 2});
    }
    const auto converted = PocketTtsStateEngine::fp16Snapshot(two, 6);
    EXPECT_EQ(converted.kBuffers[3][2047], half(0.1f));
    EXPECT_EQ(converted.kBuffers[3][2048], 0);
    EXPECT_EQ(converted.vBuffers[3][0], half(-2.0f));
    EXPECT_EQ(converted.vBuffers[3][2048], 0);

    EXPECT_EQ(failure([&] { PocketTtsStateEngine::fp16Snapshot(two, 24); }),
              "voice snapshot layer count 6 != model layer count 24");
    // Layer 0 is still complete and passes, so the error has to name layer 1, the first one that
    // is short.
    two.layers[1].cache.pop_back();
    EXPECT_EQ(failure([&] { PocketTtsStateEngine::fp16Snapshot(two, 6); }),
              "voice snapshot layer 1 has 4095 floats, expected 4096");
    // Layer 1 is still one float short, yet the length error is expected: capacity is checked
    // before any layer is looked at.
    two.cacheSeqLen = 513;
    EXPECT_EQ(failure([&] { PocketTtsStateEngine::fp16Snapshot(two, 6); }),
              "voice snapshot seqLen 513 exceeds capacity 512");
}

TEST(PocketTtsStateEngineLayoutTest, ContiguousMeansDenseRowMajorStrides) {
    struct Case {
        std::vector<std::int64_t> shape, strides;
        bool contiguous;
    };
    // In turn: the dense strides of a state-shaped tensor, a wrong stride on a size-1 axis, more
    // strides than axes, an empty shape, and an innermost stride other than 1.
    const Case cases[] = {
        {{1, 512, 16, 64}, {524288, 1024, 64, 1}, true},
        {{1, 512, 16, 64}, {1, 1024, 64, 1}, false},  // size-1 axes are not exempt
        {{2, 3}, {3, 1, 1}, false},
        {{}, {}, true},
        {{4}, {2}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PocketTtsStateEngine::isContiguous(c.shape, c.strides), c.contiguous) << c.strides.size();
}

TEST(PocketTtsStateEngineLayoutTest, StridedTensorsAreWalkedInLogicalOrder) {
    const std::vector<std::int64_t> shape{2, 3, 4, 5};
    std::vector<std::uint16_t> values(120);
    // Every element gets its own logical index, 0 to 119, so a swapped axis or a wrong offset
    // shows up as a wrong number.
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = half(static_cast<float>(k));
    const auto dense = MLMultiArray::create(shape, MLMultiArrayDataType::float16);
    // Padded rows and planes: a layout no block copy fits.
    const auto strided = MLMultiArray::create(shape, MLMultiArrayDataType::float16, {160, 40, 8, 1});
    PocketTtsStateEngine::writeTensor(*dense, values, "k_cache0");
    PocketTtsStateEngine::writeTensor(*strided, values, "k_cache0");
    // Compares by logical index, not storage offset, so both layouts must agree although their
    // elements lie in different places.
    for (std::int64_t k = 0; k < 120; ++k) EXPECT_EQ(strided->value(k), dense->value(k)) << k;
    EXPECT_EQ(PocketTtsStateEngine::readTensor(*strided, "k_cache0"), values);
    EXPECT_EQ(PocketTtsStateEngine::readTensor(*dense, "k_cache0"), values);

    // A strided tensor of another rank, or of single precision, is not a state this engine copies.
    const auto flat3 = MLMultiArray::create({3, 4, 5}, MLMultiArrayDataType::float16, {40, 8, 1});
    EXPECT_THROW(PocketTtsStateEngine::readTensor(*flat3, "v_cache2"), StateError);
    // The element count matches the 120 values, so the data type is the only possible reason for
    // the refusal.
    const auto single = MLMultiArray::create(shape, MLMultiArrayDataType::float32);
    EXPECT_THROW(PocketTtsStateEngine::writeTensor(*single, values, "v_cache2"), StateError);
}

}  // namespace
}  // namespace aurelon
