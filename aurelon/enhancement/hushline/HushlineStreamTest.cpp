/*
 * Feeds a HushlineStream known sample ramps and compares what comes out with exact values: counts,
 * alignment, state between calls, refusals and recovery after errors. The fixture writes a model
 * bundle to a temporary folder, loads it and wraps it in a stream, optionally with a predictor
 * that counts, records or fails calls. The expected signal is mic minus reference, and the model's
 * first 256 output samples are a lag that the stream drops. A clip runs from its first enhance to
 * a flush, which hands out the withheld tail and leaves the stream ready for the next clip.
 */
#include <gtest/gtest.h>

#include "aurelon/enhancement/hushline/HushlineStream.h"
#include "aurelon/enhancement/hushline/HushlineTypes.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hushline/HushlineModels.h"

namespace aurelon {
namespace {

using testing::hushline::HushlineModelOptions;
using testing::hushline::ramp;

// The signal the stream is expected to give, mic minus reference. The length comes from a, so b
// must hold at least as many samples.
std::vector<float> difference(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[i];
    return out;
}

// Copies the samples, and from + count must not pass the end of values. A count of zero gives an
// empty vector, which the zero-length piece in a later test relies on.
std::vector<float> slice(const std::vector<float>& values, std::size_t from, std::size_t count) {
    return {values.begin() + static_cast<std::ptrdiff_t>(from),
            values.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

void append(std::vector<float>& to, const std::vector<float>& values) {
    to.insert(to.end(), values.begin(), values.end());
}

class HushlineStreamTest : public ::testing::Test {
protected:
    ::testing::TemporaryDirectory folder{"voxtil-hushline"};
    // Numbers the bundles so that two models in one test get separate paths, model0.mlmodelc and
    // then model1.mlmodelc. GoogleTest builds a new fixture for each test, so the count starts at
    // 0 again.
    int written = 0;

    std::shared_ptr<platform::coreml::MLModel> model(const HushlineModelOptions& options = {}) {
        const auto path = folder / ("model" + std::to_string(written++) + ".mlmodelc");
        testing::hushline::writeHushlineBundle(path, options);
        return platform::coreml::MLModel::load(path);
    }
    // The options are a copy because samplesPerCall is overwritten here: bundle and stream then
    // agree on n, and the caller can reuse its options for another size.
    std::unique_ptr<HushlineStream> stream(std::int64_t n, HushlineModelOptions options = {},
                                           HushlineStream::Predict predict = {}) {
        options.samplesPerCall = n;
        return std::make_unique<HushlineStream>(model(options), n, std::move(predict));
    }
};

// Samples in and out per call, and how many model calls ran (counted at an open gate).
TEST_F(HushlineStreamTest, OutputLinesUpWithTheInputAndAddsUpAfterTheFlush) {
    {
        // Declared before the stream, so it is destroyed after the stream and the predictor that
        // the stream holds.
        testing::hushline::PredictionGate calls(true);
        auto s = stream(256, {}, calls.predictor());
        const auto mic = ramp(512);
        const std::vector<float> silence(256, 0.0f);
        // The first window's 256 outputs are all lag, so nothing is handed out; the second call
        // then returns the first window.
        EXPECT_TRUE(s->enhance(slice(mic, 0, 256), silence).empty());
        EXPECT_EQ(s->enhance(slice(mic, 256, 256), silence), slice(mic, 0, 256));
        // Nothing is pending here, yet the lag still holds back the last 256 samples, and one more
        // model call brings them out.
        EXPECT_EQ(s->flush(), slice(mic, 256, 256));
        EXPECT_EQ(calls.arrivals(), 3u);
    }
    {
        testing::hushline::PredictionGate calls(true);
        auto s = stream(4096, {}, calls.predictor());
        const auto mic = ramp(10'000, 7);
        const std::vector<float> silence(10'000, 0.0f);
        const auto first = s->enhance(mic, silence);
        // Two full windows take 8,192 of the 10,000 samples and lose 256 to the lag, which leaves
        // 7,936. The other 1,808 wait for more input.
        EXPECT_EQ(first, slice(mic, 0, 7936));
        EXPECT_EQ(s->pendingSamples(), 1808u);
        EXPECT_EQ(calls.arrivals(), 2u);
        // 1,808 pending + 2,288 zeros make one window; its first 2,064 samples complete the clip.
        EXPECT_EQ(s->flush(), slice(mic, 7936, 2064));
        EXPECT_EQ(calls.arrivals(), 3u);
        EXPECT_EQ(s->pendingSamples(), 0u);
    }
}

// Any split of the audio gives the same output, for every shape of the contract the stream meets:
// fp16 state and output, two states, an extra output.
TEST_F(HushlineStreamTest, PiecesOfAnyLengthGiveTheCleanedSignalForEveryModelShape) {
    struct Case {
        const char* name;
        HushlineModelOptions options;
        std::int64_t states;
    };
    HushlineModelOptions half, counter, extra;
    half.halfPrecision = true;
    counter.callCounter = true;
    extra.extraOutput = true;
    const Case cases[] = {
        {"plain", {}, 1}, {"fp16", half, 1}, {"two states", counter, 2}, {"extra", extra, 1}};
    // The lengths add up to 16,593, the size of the ramps, so the last piece ends exactly at the
    // end of the input. They include an empty piece, a single sample, and lengths one below and
    // one above 4,096.
    const std::size_t pieces[] = {1, 100, 300, 4095, 5000, 0, 3000, 4097};
    for (const auto& c : cases) {
        for (std::int64_t n : {256, 4096}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(n));
            auto s = stream(n, c.options);
            EXPECT_EQ(s->stateCount(), c.states);
            const auto mic = ramp(16'593, 3);
            auto reference = ramp(16'593, 700);
            for (auto& r : reference) r *= 0.5f;
            std::vector<float> out;
            std::size_t at = 0;
            for (auto piece : pieces) {
                append(out, s->enhance(slice(mic, at, piece), slice(reference, at, piece)));
                at += piece;
            }
            append(out, s->flush());
            const auto expected = difference(mic, reference);
            // Sizes are compared first because the loop indexes expected by out's length. The loop
            // then stops at the first sample that differs and prints its index.
            ASSERT_EQ(out.size(), expected.size());
            for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expected[i]) << i;
            // Pieces far longer than a window never pass through the queues.
            EXPECT_LE(s->pendingCapacity(), static_cast<std::size_t>(2 * n));

            // Without a reference the stream cleans against silence.
            std::vector<float> alone;
            // The flush above ended the first clip, so the same stream starts over here with a new
            // lag to drop.
            at = 0;
            for (auto piece : pieces) {
                append(alone, s->enhance(slice(mic, at, piece)));
                at += piece;
            }
            append(alone, s->flush());
            EXPECT_EQ(alone, mic);
        }
    }
}

TEST_F(HushlineStreamTest, EveryClipStartsFromZeroStateWithTheLagDroppedAgain) {
    // The call counter is the state that shows whether a clip began from zero.
    std::vector<float> callsIn;
    // Notes the counter state that a call receives, then runs the real prediction. It captures
    // callsIn by reference, so the copy held by the stream writes to the vector the test reads and
    // clears.
    HushlineStream::Predict record = [&](const platform::coreml::MLModel& model,
                                         const platform::coreml::MLFeatureProvider& input) {
        callsIn.push_back(input.featureValue("in_calls")->multiArrayValue()->toFloatVector().front());
        return model.prediction(input);
    };
    HushlineModelOptions counter;
    counter.callCounter = true;
    auto s = stream(256, counter, record);
    EXPECT_TRUE(s->flush().empty());  // a fresh stream

    const auto a = ramp(700, 1);
    // 700 samples fill two windows of 256. Of the 512 outputs 256 are lag, so 256 come back and
    // 188 samples stay pending.
    EXPECT_EQ(s->enhance(a, std::vector<float>(700, 0.0f)).size(), 512u - 256u);
    auto rest = s->flush();
    // The remaining 444 samples are the 188 pending plus the 256 held back by the lag, more than
    // one window of 256 can give.
    EXPECT_EQ(rest, slice(a, 256, 444));
    EXPECT_TRUE(s->flush().empty());  // right after a flush

    // After a flush, and after a reset with samples pending: zero state in, 256 samples dropped.
    for (bool viaReset : {false, true}) {
        SCOPED_TRACE(viaReset);
        if (viaReset) {
            // One window runs and 44 samples stay pending, so the reset has both used state and
            // queued audio to discard.
            s->enhance(ramp(300, 900), std::vector<float>(300, 0.0f));
            s->reset();
            EXPECT_EQ(s->pendingSamples(), 0u);
        }
        // Forgets the calls of the earlier clip, so the list checked below covers clip b alone.
        callsIn.clear();
        const auto b = ramp(512, 300);
        auto out = s->enhance(b, std::vector<float>(512, 0.0f));
        append(out, s->flush());
        EXPECT_EQ(out, b);
        EXPECT_EQ(callsIn, (std::vector<float>{0, 1, 2}));
    }
}

// The model fills only the first 2,048 samples of a 4,096-sample window. The stream must still
// keep the window's full length, otherwise the audio of the next window would come out too early.
TEST_F(HushlineStreamTest, AShortEnhancedOutputYieldsZerosForTheMissingSamples) {
    HushlineModelOptions options;
    options.shortEnhanced = true;
    auto s = stream(4096, options);
    const auto mic = ramp(8192, 5);
    const auto out = s->enhance(mic, std::vector<float>(8192, 0.0f));
    ASSERT_EQ(out.size(), 8192u - 256u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t produced = i + 256;  // position in the model's output
        // At i = 1,791 the position is 2,047 and mic[1791] is expected. At i = 1,792 it is 2,048
        // and zeros begin, until i = 3,840 reaches position 4,096, the start of the next window.
        const float expected = produced % 4096 < 2048 ? mic[produced - 256] : 0.0f;
        ASSERT_EQ(out[i], expected) << i;
    }
}

TEST_F(HushlineStreamTest, UnequalCountsChangeNothing) {
    auto s = stream(256);
    const auto mic = ramp(300);
    s->enhance(slice(mic, 0, 100), std::vector<float>(100, 0.0f));
    try {
        // The refusal has to come before anything is queued, since the 100 samples already pending
        // must survive this call.
        s->enhance(std::vector<float>(5, 1.0f), std::vector<float>(4, 1.0f));
        FAIL() << "no error";
    } catch (const HushlineError& error) {
        EXPECT_EQ(error.kind(), HushlineError::Kind::lengthMismatch);
        EXPECT_STREQ(error.what(), "HushlineVQE mic (5) and reference (4) sample counts differ");
    }
    EXPECT_EQ(s->pendingSamples(), 100u);
    // These 200 samples follow directly on the first 100, so the result equals the whole ramp only
    // if the refused call left no trace.
    auto out = s->enhance(slice(mic, 100, 200), std::vector<float>(200, 0.0f));
    append(out, s->flush());
    EXPECT_EQ(out, mic);
}

TEST_F(HushlineStreamTest, AModelThatBreaksTheContractIsRefusedWithItsReason) {
    struct Case {
        const char* name;
        HushlineModelOptions options;
        std::int64_t samplesPerCall;
        std::string message;
    };
    // Starts from the default options and applies one change, so a case built with it departs from
    // a valid model in one place.
    auto with = [](auto change) {
        HushlineModelOptions options;
        change(options);
        return options;
    };
    const std::string prefix = "Failed to load HushlineVQE model: ";
    const Case cases[] = {
        {"no mic", with([](auto& o) { o.noMic = true; }), 4096, prefix + "model lacks 'mic'/'ref' inputs"},
        {"call size", {}, 256, prefix + "model consumes 4096 samples per call, expected 256"},
        {"ref shape", with([](auto& o) { o.flatMic = true; }), 4096,
         prefix + "model consumes 4096 samples per call, expected 4096"},
        {"unmatched state", with([](auto& o) { o.unmatchedState = true; }), 4096,
         prefix + "state 'echo' has no matching output"},
        {"no state", with([](auto& o) { o.stateless = true; }), 4096,
         prefix + "model exposes no in_*/out_* state tensors"},
        // A count past 64 bits is reported as the largest one rather than wrapping around.
        {"oversized", with([](auto& o) { o.oversizedInputs = true; }), 4096,
         prefix + "model consumes 9223372036854775807 samples per call, expected 4096"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bundle comes from model() and not stream(), which would set the model's call size to
        // the expected one and hide a size mismatch. Loading stays outside the try block, so only
        // the constructor can supply the expected refusal.
        auto loaded = model(c.options);
        try {
            HushlineStream s(loaded, c.samplesPerCall);
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted";
        } catch (const HushlineError& error) {
            EXPECT_EQ(error.kind(), HushlineError::Kind::modelLoadingFailed);
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST_F(HushlineStreamTest, AFailedCallDiscardsTheClipAndAStoppedCallerChangesNothing) {
    bool fail = false;
    // The flag is captured by reference, so the test can make calls fail and work again after the
    // stream has been built.
    HushlineStream::Predict predict = [&](const platform::coreml::MLModel& model,
                                          const platform::coreml::MLFeatureProvider& input) {
        if (fail) throw std::runtime_error("device lost");
        return model.prediction(input);
    };
    auto s = stream(256, {}, predict);
    const std::vector<float> silence(300, 0.0f);
    // One window runs and 44 samples stay pending, which the failing call below must throw away.
    s->enhance(ramp(300, 50), silence);
    fail = true;
    try {
        s->enhance(ramp(300, 350), silence);
        FAIL() << "no error";
    } catch (const HushlineError& error) {
        EXPECT_STREQ(error.what(), "HushlineVQE processing failed: device lost");
    }
    EXPECT_EQ(s->pendingSamples(), 0u);
    fail = false;

    // A stop before the call: an error, and the clip goes on as if the call never came.
    s->enhance(ramp(100, 1), std::vector<float>(100, 0.0f));
    std::stop_source stop;
    stop.request_stop();
    // Neither stopped call may touch the queue: the new 100 samples are not added, and the 100
    // from before stay pending.
    EXPECT_THROW(s->enhance(ramp(100, 9), std::vector<float>(100, 0.0f), stop.get_token()),
                 platform::dispatch::CancellationError);
    EXPECT_THROW(s->flush(stop.get_token()), platform::dispatch::CancellationError);
    EXPECT_EQ(s->pendingSamples(), 100u);
    // Continues the interrupted clip: 100 values from 1 and 200 from 101 make up the ramp of 300
    // expected below.
    auto out = s->enhance(ramp(200, 101), std::vector<float>(200, 0.0f));
    append(out, s->flush());
    EXPECT_EQ(out, ramp(300, 1));
}

}  // namespace
}  // namespace aurelon
