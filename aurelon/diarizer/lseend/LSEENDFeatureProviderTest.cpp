/*
 * Checks the chunk queue on its own, then the feature provider, which runs audio through one such
 * queue and mel frames through another. Several tests collect the inputs of a reference stream and
 * require the same ones from a stream that was cut up, reset or rolled back; the others compare
 * with frames, masks or counts worked out separately. With the default metadata an audio chunk is
 * 10 * 10 * 160 = 16000 samples and needs 96 more after it, so k chunks are ready once 16000k + 96
 * samples are queued, and several lengths below rest on that.
 */
#include "aurelon/diarizer/lseend/LSEENDFeatureProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "aurelon/diarizer/lseend/LSEENDError.h"
#include "aurelon/diarizer/lseend/LSEENDTestAudio.h"
#include "aurelon/diarizer/lseend/StreamingChunkQueue.h"
#include "aurelon/shared/AudioMelSpectrogram.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/LSEENDModelSet.h"
#include "testing/diarizer/SortformerAudio.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace td = testing::diarizer;

LSEENDMetadata metadataOf(const td::LSEENDModelConfig& config = {}) {
    return LSEENDMetadata::decode(td::configDocument(config));
}

// What one emitted input held.
struct Emitted {
    std::vector<float> mel;
    std::vector<float> mask;
    std::int64_t warmup = 0;
    bool operator==(const Emitted&) const = default;
};

// Copies the arrays out of each input before asking for the next, because emitNextChunk() returns
// the same object and overwrites it. Audio and frames short of a whole chunk stay in the provider.
std::vector<Emitted> drainChunks(LSEENDFeatureProvider& provider) {
    std::vector<Emitted> out;
    while (LSEENDInput* input = provider.emitNextChunk())
        out.push_back({input->melFeatures()->toFloatVector(), input->decoderMask()->toFloatVector(),
                       input->warmupFrames()});
    return out;
}

std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> out(count);
    for (auto& v : out) v = normal(random);
    return out;
}

TEST(StreamingChunkQueueTest, ChunksOverlapByTheirContextAndTheStorageIsReused) {
    // Chunks of 3 steps of 2 floats, with 2 steps of left and 1 of right context.
    StreamingChunkQueue queue(3, 2, 1, 2);
    EXPECT_EQ(queue.buffer, std::vector<float>(4, 0.0f)) << "the left context starts as zeros";
    // A padded chunk is (3 + 2 + 1) steps of 2 floats, while a pop moves on by only 3 * 2 = 6.
    EXPECT_EQ(queue.paddedChunkFloats, 12);
    EXPECT_EQ(queue.readyChunks(), 0);
    std::vector<float> values(14);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
    queue.append(values);  // 18 unread: one chunk, and a second needs 6 more
    EXPECT_EQ(queue.readyChunks(), 2);
    const auto first = queue.popNextChunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::vector<float>(first->begin(), first->end()),
              (std::vector<float>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    const auto second = queue.popNextChunk();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)[0], 3.0f) << "the next chunk starts one step of context before the first one's end";
    // Two pops used 12 of the 18 floats; the 6 left are context alone, so no chunk can be formed.
    EXPECT_FALSE(queue.popNextChunk());

    // From here each round appends 6 floats and consumes 6, so the capacity holds only if the
    // queue reclaims the space already read.
    const auto capacity = queue.buffer.capacity();
    for (int round = 0; round < 50; ++round) {
        queue.append(std::vector<float>(6, static_cast<float>(round)));
        ASSERT_TRUE(queue.popNextChunk());
    }
    EXPECT_EQ(queue.buffer.capacity(), capacity) << "steady streaming grew the storage";
    EXPECT_LE(queue.buffer.size(), capacity);

    queue.appendZeros(6 * 4);
    const auto all = queue.popAllChunks();
    ASSERT_TRUE(all);
    // 6 leftover floats and 24 zeros make 30: four chunks laid end to end, with their 6 floats of
    // context counted once.
    EXPECT_EQ(all->size(), 4u * 6u + 6u);
    EXPECT_EQ(queue.unreadFloats(), 6);
    queue.reset();
    EXPECT_EQ(queue.buffer, std::vector<float>(4, 0.0f));
}

TEST(LSEENDFeatureProviderTest, PiecesOfAnySizeGiveTheInputsOfTheWholeSignal) {
    const auto m = metadataOf();
    // 81234 samples pass the 80096 that five chunks need but not the 96096 of a sixth.
    const auto audio = noise(16000 * 5 + 1234, 7);
    LSEENDFeatureProvider whole(m);
    whole.enqueueAudio(audio, std::nullopt, true);
    const auto expected = drainChunks(whole);
    ASSERT_EQ(expected.size(), 5u);

    LSEENDFeatureProvider pieces(m);
    std::mt19937 random(3);
    std::vector<Emitted> got;
    for (std::size_t at = 0; at < audio.size();) {
        const std::size_t n = std::min<std::size_t>(audio.size() - at, 1 + random() % 5000);
        // Random eager conversion shows that the moment of conversion does not matter, since
        // emitNextChunk() first converts any whole audio chunks still queued.
        pieces.enqueueAudio(std::span(audio).subspan(at, n), std::nullopt, random() % 2 == 0);
        at += n;
        for (auto& e : drainChunks(pieces)) got.push_back(std::move(e));
    }
    EXPECT_EQ(got, expected);
}

TEST(LSEENDFeatureProviderTest, FramesAreNormalisedByTheRunningMeanOfTheStream) {
    const auto m = metadataOf();
    LSEENDFeatureProvider provider(m);
    // The first mel frame is centred on the first sample: 98 frames plus the 7 zero frames of left
    // context fill the first chunk.
    const std::int64_t frames = 98;
    // Frame 97 is centred on sample 97 * 160 = 15520 and reaches 256 further, so 15776 samples
    // suffice for it, though not for an audio chunk of 16096.
    const auto audio = noise(static_cast<std::size_t>((frames - 1) * 160 + 256), 11);
    provider.enqueueAudio(audio, std::nullopt, true);
    EXPECT_EQ(provider.cmnCount(), 0) << "converted before a whole audio chunk was queued";
    provider.enqueueAudio(noise(16000, 12), std::nullopt, true);
    // 31776 samples now make one audio chunk but not two; it yields 100 frames, two more than the
    // first model chunk takes.
    ASSERT_EQ(provider.cmnCount(), 100);
    LSEENDInput* input = provider.emitNextChunk();
    ASSERT_NE(input, nullptr);

    // The same frames computed directly, in base-10 logarithms.
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.0f, 1, 1e-10f,
                            AudioMelSpectrogram::LogFloorMode::clamped, true, std::nullopt, std::nullopt);
    // These zeros match the audio queue's left context of half an FFT, so both computations window
    // the same samples.
    std::vector<float> padded(256, 0.0f);
    padded.insert(padded.end(), audio.begin(), audio.end());
    const auto raw =
        mel.computeFlatTransposed(padded, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt);
    ASSERT_GE(raw.melLength, frames);

    const auto features = input->melFeatures()->toFloatVector();
    // Rows 0-6: left context zeros; row 7: the first frame, all zeros after normalisation.
    for (std::size_t i = 0; i < 8 * 128; ++i) ASSERT_EQ(features[i], 0.0f) << i;
    // Row 7 + k is frame k less the mean of frames 0 ... k.
    for (const std::int64_t k : {1, 2, 50, 97}) {
        for (const std::int64_t band : {0, 61, 127}) {
            // Summed afresh in double for each k, so the check does not depend on the provider's
            // incremental float mean.
            double sum = 0;
            for (std::int64_t f = 0; f <= k; ++f)
                sum += raw.mel[static_cast<std::size_t>(f * 128 + band)] * LSEENDFeatureProvider::log10Scale;
            const double x =
                raw.mel[static_cast<std::size_t>(k * 128 + band)] * LSEENDFeatureProvider::log10Scale;
            EXPECT_NEAR(features[static_cast<std::size_t>((7 + k) * 128 + band)],
                        x - sum / static_cast<double>(k + 1), 2e-4)
                << "frame " << k << " band " << band;
        }
    }
}

// The stored mask is convDelay zeros and then 10 ones, and each chunk reads the next 10 entries,
// stopping at the end. With a delay of 12 the chunks read entries 0-9, 10-19 and then 12-21, which
// hold 10, 2 and 0 zeros; the warm-up count must agree.
TEST(LSEENDFeatureProviderTest, TheDecoderMaskMarksTheWarmUpFramesOfTheStreamsFirstChunks) {
    struct Case {
        std::int64_t convDelay;
        std::vector<std::int64_t> zeros;  // leading zeros of the masks of the first three chunks
    };
    for (const Case& c :
         {Case{2, {2, 0, 0}}, Case{0, {0, 0, 0}}, Case{12, {10, 2, 0}}, Case{10, {10, 0, 0}}}) {
        SCOPED_TRACE(c.convDelay);
        td::LSEENDModelConfig config;
        config.convDelay = c.convDelay;
        LSEENDFeatureProvider provider(metadataOf(config));
        EXPECT_EQ(provider.decoderMask().size(), static_cast<std::size_t>(10 + c.convDelay));
        provider.enqueueAudio(noise(16000 * 3 + 96, 5), std::nullopt, false);
        const auto chunks = drainChunks(provider);
        ASSERT_EQ(chunks.size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) {
            std::vector<float> mask(10, 1.0f);
            std::fill(mask.begin(), mask.begin() + c.zeros[k], 0.0f);
            EXPECT_EQ(chunks[k].mask, mask) << "chunk " << k;
            EXPECT_EQ(chunks[k].warmup, c.zeros[k]) << "chunk " << k;
        }
    }
}

TEST(LSEENDFeatureProviderTest, DrainingWithSilencePadsTheStreamToWholeChunks) {
    const auto m = metadataOf();
    for (const std::size_t samples :
         {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{16096}, std::size_t{40000}}) {
        SCOPED_TRACE(samples);
        LSEENDFeatureProvider provider(m);
        // 7 context frames and 2 delayed output frames of 10 mel frames each, at 160 samples a
        // frame, plus half an FFT: 4576 samples.
        EXPECT_EQ(provider.flushSampleCount(), 160 * (7 + 10 * 2) + 256);
        provider.enqueueAudio(noise(samples, 1), std::nullopt, false);
        const auto before = provider.audioQueue();
        // Without the flush nothing leaves the audio queue, so the unread counts differ by exactly
        // the silence added.
        provider.drainRightContextWithSilence(false);
        const auto after = provider.audioQueue();
        const std::int64_t added = after.unreadFloats() - before.unreadFloats();
        EXPECT_GE(added, provider.flushSampleCount());
        // Rounding up adds less than a chunk. With no samples, 256 + 4576 - 352 of context leaves
        // 4480, so 11520 more zeros complete 16000.
        EXPECT_LT(added, provider.flushSampleCount() + after.chunkFloats);
        EXPECT_EQ((after.unreadFloats() - after.contextFloats) % after.chunkFloats, 0);
        // Unread positions count from head, not from the start of the buffer.
        for (std::int64_t i = before.unreadFloats(); i < after.unreadFloats(); ++i)
            ASSERT_EQ(after.buffer[static_cast<std::size_t>(after.head + i)], 0.0f);
        // Every real sample now reaches a model chunk.
        provider.drainRightContextWithSilence(true);
        // The second drain added another round of silence, so some chunks may hold nothing else
        // and the count is only bounded from below.
        const auto chunks = provider.readyChunks();
        EXPECT_GE(chunks * 16000, static_cast<std::int64_t>(samples));
    }
}

// Runs every ready chunk through the model; the probabilities of all of them.
std::vector<float> runChunks(LSEENDFeatureProvider& provider, const LSEENDModel& model) {
    std::vector<float> out;
    while (LSEENDInput* input = provider.emitNextChunk()) {
        // The prediction must come before the next emitNextChunk() call, which overwrites this
        // input.
        const auto frames = model.predict(*input);
        out.insert(out.end(), frames.begin(), frames.end());
    }
    return out;
}

TEST(LSEENDFeatureProviderTest, ARollbackReturnsToTheSnapshotsStream) {
    const auto model = lseend_test::scriptedModel();
    LSEENDFeatureProvider provider(model->metadata());
    provider.enqueueAudio(lseend_test::speech(1.3, {{0.5, 1.3, 1}}), std::nullopt, true);
    ASSERT_FALSE(runChunks(provider, *model).empty());
    auto snapshot = provider.takeSnapshot();
    const auto more = lseend_test::speech(2.1, {{0.0, 1.5, 1}, {1.0, 2.0, 2}}, 2);
    provider.enqueueAudio(more, std::nullopt, true);
    const auto first = runChunks(provider, *model);
    ASSERT_EQ(first.size(), 2u * 10u * 4u);
    const auto advanced = provider.input().state().encRetScale()->toFloatVector();

    // A snapshot is move-only and a rollback consumes it, so this later position is saved
    // separately before the first one is used.
    auto keepState = provider.takeSnapshot();
    provider.rollback(std::move(snapshot), false);
    // Shows that the caches really went back, so their match after the replay comes from running
    // the model again.
    EXPECT_NE(provider.input().state().encRetScale()->toFloatVector(), advanced);
    provider.enqueueAudio(more, std::nullopt, true);
    EXPECT_EQ(runChunks(provider, *model), first) << "the replay after the rollback heard something else";
    EXPECT_EQ(provider.input().state().encRetScale()->toFloatVector(), advanced);

    // Keeping the state restores the stream but leaves the caches as the model left them.
    provider.enqueueAudio(more, std::nullopt, true);
    runChunks(provider, *model);
    const auto later = provider.input().state().encRetScale()->toFloatVector();
    provider.rollback(std::move(keepState), true);
    EXPECT_EQ(provider.input().state().encRetScale()->toFloatVector(), later);
    // This snapshot was taken after every ready chunk had been consumed, so its restored queues
    // offer none.
    EXPECT_EQ(provider.readyChunks(), 0);
}

TEST(LSEENDFeatureProviderTest, EmptyAudioAndResetsLeaveAFreshStream) {
    const auto m = metadataOf();
    LSEENDFeatureProvider fresh(m);
    const auto audio = noise(40000, 4);
    fresh.enqueueAudio(audio, std::nullopt, true);
    const auto expected = drainChunks(fresh);

    LSEENDFeatureProvider provider(m);
    provider.enqueueAudio({}, 44100.0, true);
    EXPECT_EQ(provider.audioQueue().unreadFloats(), 256) << "empty audio was queued";
    EXPECT_EQ(provider.cmnCount(), 0);
    // Gives one chunk and leaves 14000 samples beyond it, so reset() has leftovers, a running mean
    // and a mask position to clear.
    provider.enqueueAudio(noise(30000, 9), std::nullopt, true);
    drainChunks(provider);
    // No model runs in this test, so a cache value is set by hand to make the reset of the
    // recurrent state visible.
    provider.input().state().decRetKv()->setValue(3, 1.0);
    provider.reset();
    EXPECT_EQ(provider.cmnCount(), 0);
    EXPECT_EQ(provider.decoderMaskEnd(), 0);
    EXPECT_EQ(provider.input().state().decRetKv()->value(3), 0.0);
    provider.enqueueAudio(audio, std::nullopt, true);
    EXPECT_EQ(drainChunks(provider), expected);
}

TEST(LSEENDFeatureProviderTest, AudioAtAnotherRateIsResampledAsOneSignal) {
    const auto m = metadataOf();
    const auto tone = td::speakerAudio(1.0, {{0.2, 0.9, 0}}, 48000);
    LSEENDFeatureProvider whole(m);
    whole.enqueueAudio(tone, 48000.0, false);
    whole.drainRightContextWithSilence(true);
    const auto expected = drainChunks(whole);
    // The tone becomes about 16000 samples, and the drain's silence rounds that up to two chunks.
    ASSERT_EQ(expected.size(), 2u);

    // One sample at 48 kHz is a third of an output sample, so only a filter carried across calls
    // can give the right length.
    for (const std::size_t size : {1, 7, 1000}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << size << " samples");
        LSEENDFeatureProvider provider(m);
        for (std::size_t at = 0; at < tone.size(); at += size)
            provider.enqueueAudio(std::span(tone).subspan(at, std::min(size, tone.size() - at)), 48000.0,
                                  size == 7);
        provider.drainRightContextWithSilence(true);
        const auto got = drainChunks(provider);
        EXPECT_EQ(got.size(), expected.size());
        // The comparison below indexes both lists alike; the mismatch is already recorded and the
        // other sizes still run.
        if (got.size() != expected.size()) continue;
        float worst = 0;
        for (std::size_t c = 0; c < got.size(); ++c)
            for (std::size_t i = 0; i < got[c].mel.size(); ++i)
                worst = std::max(worst, std::fabs(got[c].mel[i] - expected[c].mel[i]));
        EXPECT_LT(worst, 1e-3f);
    }

    // The last samples of each rate, still in the filter, come before the audio that follows.
    LSEENDFeatureProvider provider(m);
    provider.enqueueAudio(tone, 48000.0, false);
    provider.enqueueAudio(td::speakerAudio(1.0, {{0.0, 1.0, 1}}, 44100), 44100.0, false);
    // An empty piece at the model's rate adds no samples but ends the resampler's stream, which
    // queues the 44.1 kHz tail. Each second then counts for about 16000 samples.
    provider.enqueueAudio({}, std::nullopt, false);
    EXPECT_NEAR(static_cast<double>(provider.audioQueue().unreadFloats() - 256), 32000.0, 2.0);
}

TEST(LSEENDFeatureProviderTest, ARollbackForgetsAudioResampledAfterTheSnapshot) {
    const auto m = metadataOf();
    const auto before = noise(20000, 3);
    const auto after = noise(20000, 5);
    LSEENDFeatureProvider straight(m);
    straight.enqueueAudio(before, std::nullopt, true);
    straight.enqueueAudio(after, std::nullopt, true);
    straight.drainRightContextWithSilence(true);
    const auto expected = drainChunks(straight);

    LSEENDFeatureProvider provider(m);
    provider.enqueueAudio(before, std::nullopt, true);
    // At this point one model chunk is ready but not emitted and some audio is unconverted; the
    // rollback must bring back both.
    auto snapshot = provider.takeSnapshot();
    // A clip at another rate, partly still in the resampler's filter when the rollback comes.
    provider.enqueueAudio(noise(9000, 7), 44100.0, false);
    // If the resampler kept its contents, the next piece at the model's rate would first queue the
    // clip's tail and shift all later audio.
    provider.rollback(std::move(snapshot), false);
    provider.enqueueAudio(after, std::nullopt, true);
    provider.drainRightContextWithSilence(true);
    EXPECT_EQ(drainChunks(provider), expected);
}

TEST(LSEENDFeatureProviderTest, AChunkOfTheWrongSizeIsRefusedAndStaysQueued) {
    const auto m = metadataOf();
    LSEENDFeatureProvider source(m);
    auto snapshot = source.takeSnapshot();
    // A stream whose mel frames have another width than the model's input.
    snapshot.melQueue = StreamingChunkQueue(100, 7, -2, 64);
    // 200 rows after 7 of context exceed the 105 a chunk needs, so the call passes its null return
    // and reaches the size check: 105 * 64 = 6720 against 105 * 128 = 13440.
    snapshot.melQueue.appendZeros(64 * 200);
    LSEENDFeatureProvider provider(m, std::move(snapshot));
    const auto before = provider.melQueue().unreadFloats();
    try {
        provider.emitNextChunk();
        ADD_FAILURE() << "accepted";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::invalidInputSize);
        EXPECT_EQ(std::string(error.what()), "Input size mismatch: new=6720 expected=13440");
    }
    EXPECT_EQ(provider.melQueue().unreadFloats(), before) << "the refused chunk was lost";
    // Had the mask moved on for a refused chunk, the next one emitted would miss its warm-up
    // zeros.
    EXPECT_EQ(provider.decoderMaskEnd(), 0);
}

}  // namespace
}  // namespace aurelon
