/*
 * Checks the extractor at two levels. The static waveform and mask helpers are compared value by
 * value with expectations computed from simple index formulas. The full path runs on a test model
 * set and rendered audio, where an embedding is judged by its cosine with the direction of the
 * speaker who should be heard. Quiet masks and missing outputs are compared with exact zeros,
 * since those are filled in and not computed.
 */
#include "aurelon/diarizer/extraction/EmbeddingExtractor.h"

#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "aurelon/diarizer/core/DiarizerError.h"
#include "testing/diarizer/ChunkedStageModels.h"
#include "testing/diarizer/OfflineModelSet.h"

namespace aurelon {
namespace {

namespace td = testing::diarizer;

std::vector<float> ramp(std::size_t n) {
    // Starting at 1 keeps each sample different from the 0 of silence, and distinct values reveal
    // a shifted copy. The sizes used here stay exact in a float.
    std::vector<float> values(n);
    std::iota(values.begin(), values.end(), 1.0f);
    return values;
}

TEST(EmbeddingExtractorTest, ShortAudioIsRepeatedAcrossTheFirstRowAndLongAudioContinuesIntoTheNext) {
    struct Case {
        std::size_t samples;
        std::int64_t frames;
        std::int64_t maskFrames;
    };
    // The mask counts follow frames times samples over 160,000: 500 at 64,000 gives 200, while 589
    // at 272 gives 1.001 and so 1. A single sample rounds down to 0.
    const Case cases[] = {{64000, 500, 200}, {160000, 589, 589}, {200000, 500, 500},
                          {0, 589, 0},       {1, 589, 0},        {272, 589, 1}};
    // One buffer serves all cases in turn, so the 40,000 values that the 200,000-sample case
    // leaves in row 1 must be gone in the empty case after it.
    std::vector<float> waveform(3 * 160000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto audio = ramp(c.samples);
        EmbeddingExtractor::fillWaveformBuffer(audio, waveform);
        EXPECT_EQ(EmbeddingExtractor::maskFrames(c.frames, static_cast<std::int64_t>(c.samples)),
                  c.maskFrames);
        for (std::size_t i = 0; i < waveform.size(); ++i) {
            float expected = 0;
            // Audio longer than a row is expected to run on into row 1, so this test comes before
            // the one for the row's end.
            if (i < c.samples) {
                expected = audio[i];
            } else if (c.samples > 0 && i < 160000) {
                expected = audio[i % c.samples];  // the 4 s twice, then its first 2 s
            }
            if (waveform[i] != expected) {
                ADD_FAILURE() << "sample " << i << ": " << waveform[i] << " instead of " << expected;
                // One report per case is enough; a shifted fill could otherwise produce hundreds
                // of thousands.
                break;
            }
        }
    }
}

TEST(EmbeddingExtractorTest, ARefillClearsOnlyWhatTheLastFillLeftAndPadsTheAudioWithSilence) {
    constexpr std::int64_t W = EmbeddingExtractor::windowSamples;
    struct Case {
        std::size_t samples;
        std::int64_t length;  // the audio followed by silence up to this many samples
        std::int64_t extent;  // the earlier fill's extent: values before it are stale
    };
    // The last case has a length shorter than its audio and an extent beyond the buffer, so both
    // limits are exercised. The cases without samples cover an empty result and a row made only of
    // silence.
    const Case cases[] = {{160000, 160000, 3 * W}, {40000, 160000, W},    {40000, 160000, 0},
                          {40000, 40000, W},       {40000, 50000, 3 * W}, {0, 0, W},
                          {0, 80000, 2 * W},       {200000, 200000, W},   {100, 0, 5 * W}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.samples << " samples padded to " << c.length << " after " << c.extent);
        const auto audio = ramp(c.samples);
        std::vector<float> waveform(static_cast<std::size_t>(3 * W), 0.0f);
        // The value -7 occurs neither in the ramp nor in silence, so anything left uncleared shows
        // up. Values from the extent on stay zero, as the function requires.
        std::fill(waveform.begin(), waveform.begin() + std::min<std::int64_t>(c.extent, 3 * W), -7.0f);
        const auto extent = EmbeddingExtractor::fillWaveformBuffer(audio, c.length, waveform, c.extent);
        // The padded audio, repeated across row 0 when it is shorter than a row, zeros elsewhere.
        const auto n = std::max<std::int64_t>(c.length, static_cast<std::int64_t>(c.samples));
        const auto padded = [&](std::int64_t i) {
            return i < static_cast<std::int64_t>(c.samples) ? audio[static_cast<std::size_t>(i)] : 0.0f;
        };
        for (std::int64_t i = 0; i < 3 * W; ++i) {
            // With 40,000 samples padded to 50,000, index 50,000 expects sample 0 again and index
            // 90,000 expects silence, since it falls at 40,000 within the repeated span.
            const float expected = i < n ? padded(i) : (n > 0 && n < W && i < W ? padded(i % n) : 0.0f);
            ASSERT_EQ(waveform[static_cast<std::size_t>(i)], expected) << "at " << i;
        }
        // Nothing gives 0, anything shorter than a row gives the full row, and 200,000 samples
        // give 200,000.
        EXPECT_EQ(extent, n == 0 ? 0 : std::max(std::min(n, 3 * W), W));
    }
}

TEST(EmbeddingExtractorTest, PreparedAudioIsTheWholeWaveformItsFirstRowAndComesBackCleanFromThePool) {
    // The extractor is fresh, so its pool is empty and holds exactly one set once the block below
    // ends.
    const EmbeddingExtractor extractor(td::standardChunkedSet().embedding);
    // 12.5 s: row 0 and a quarter of row 1.
    const auto longer = td::renderAudio({12.5, {{5, 0.0, 12.5}}});
    const auto shortChunk = td::renderAudio({4.0, {{4, 0.5, 3.5}}});
    const void* firstStorage = nullptr;
    {
        // The audio has 200,000 samples, more than the padded length, so it reaches into row 1 and
        // leaves something there to clear.
        auto prepared = extractor.prepareAudio(longer, 160000);
        // The storage address identifies the arrays, which lets the checks below prove that they
        // were reused.
        firstStorage = prepared.waveform()->dataPointer();
    }
    // The next call takes the same arrays back, still holding the longer audio, and pads the short
    // chunk with silence: the first row is what a zero-padded segmentation input of it would hold,
    // and the other rows are silent again.
    auto prepared = extractor.prepareAudio(shortChunk, 160000);
    const auto& row = *prepared.firstRow();
    ASSERT_EQ(row.shape(), (std::vector<std::int64_t>{1, 1, 160000}));
    ASSERT_TRUE(row.isContiguous());
    EXPECT_EQ(row.dataPointer(), firstStorage);
    const auto& waveform = *prepared.waveform();
    ASSERT_EQ(waveform.shape(), (std::vector<std::int64_t>{3, 160000}));
    ASSERT_EQ(waveform.dataPointer(), firstStorage);
    const float* values = waveform.data<float>();
    // Padded to a full window, the 4 s are not repeated: the rest of row 0 must be silent, not a
    // second copy.
    for (std::size_t i = 0; i < 3 * 160000; ++i) {
        const float expected = i < shortChunk.size() ? shortChunk[i] : 0.0f;
        ASSERT_EQ(values[i], expected) << "at " << i;
    }
    // The embeddings of the prepared audio are those of the padded chunk, also under a mask that lies
    // past the 4 s.
    const auto weights = td::expectedSpeakerWeights(shortChunk, 0);
    std::vector<std::vector<float>> masks(2, std::vector<float>(weights.size(), 0.0f));
    for (std::size_t f = 0; f < weights.size(); ++f) masks[0][f] = weights[f][1];
    // The 4 s end near frame 236, so these 289 frames cover only silence, yet their sum is well
    // above the threshold and the model does run.
    for (std::size_t f = 300; f < 589; ++f) masks[1][f] = 1.0f;
    const auto embeddings = extractor.getEmbeddings(prepared, masks, 10.0f);
    // The prepared set is still in use, so this call gets newly allocated arrays, and the
    // comparison sets recycled arrays against new ones.
    const auto direct = extractor.getEmbeddings(shortChunk, 160000, masks, 10.0f);
    ASSERT_EQ(embeddings.size(), 2u);
    EXPECT_GT(td::cosine(embeddings[0], td::speakerDirection(4)), 0.9999);
    for (std::size_t k = 0; k < 2; ++k) {
        ASSERT_EQ(embeddings[k].size(), 256u);
        for (std::size_t i = 0; i < 256; ++i)
            EXPECT_NEAR(embeddings[k][i], direct[k][i], 1e-6f) << k << " " << i;
    }
    // Had the full chunk stayed in the tail, the second mask would find its speaker there.
    EXPECT_LT(std::fabs(td::cosine(embeddings[1], td::speakerDirection(5))), 0.5);
}

TEST(EmbeddingExtractorTest, EachMaskGivesItsSpeakersDirectionAndQuietMasksGiveZerosWithoutARun) {
    // Speaker 0 for the first 5 s, speaker 4 (local slot 1) for the rest.
    const auto audio = td::renderAudio({10.0, {{0, 0.0, 5.0}, {4, 5.0, 10.0}}});
    const auto weights = td::expectedSpeakerWeights(audio, 0);
    std::vector<std::vector<float>> masks(3, std::vector<float>(weights.size()));
    // Each column of the weights becomes the mask of one local slot.
    for (std::size_t f = 0; f < weights.size(); ++f)
        for (std::size_t s = 0; s < 3; ++s) masks[s][f] = weights[f][s];
    const EmbeddingExtractor extractor(td::standardChunkedSet().embedding);
    // Slot 2 has a sum of 0, below the threshold of 10, so its zeros come from the skipped run.
    const auto embeddings = extractor.getEmbeddings(audio, masks, 10.0f);
    ASSERT_EQ(embeddings.size(), 3u);
    EXPECT_GT(td::cosine(embeddings[0], td::speakerDirection(0)), 0.9999);
    EXPECT_GT(td::cosine(embeddings[1], td::speakerDirection(4)), 0.9999);
    EXPECT_EQ(embeddings[2], std::vector<float>(256, 0.0f));  // slot 2 never speaks
}

TEST(EmbeddingExtractorTest, AMaskRunsTheModelExactlyFromTheThreshold) {
    const auto audio = td::renderAudio({10.0, {{1, 0.0, 10.0}}});
    const EmbeddingExtractor extractor(td::standardChunkedSet().embedding);
    struct Case {
        float sum;
        bool runs;
    };
    for (const Case c : {Case{9.5f, false}, Case{10.0f, true}}) {
        SCOPED_TRACE(c.sum);
        std::vector<float> mask(589, 0.0f);
        // Nineteen frames of 0.5 make 9.5, and the extra frame adds 0 or 0.5. Halves add up
        // exactly in a float, so the second case lands on 10 itself and not merely close to it.
        for (int f = 0; f < 19; ++f) mask[static_cast<std::size_t>(100 + f)] = 0.5f;
        mask[200] = c.sum - 9.5f;
        const auto embedding = extractor.getEmbeddings(audio, {mask}, 10.0f).at(0);
        if (c.runs)
            EXPECT_GT(td::cosine(embedding, td::speakerDirection(1)), 0.9999);
        else
            EXPECT_EQ(embedding, std::vector<float>(256, 0.0f));
    }
}

TEST(EmbeddingExtractorTest, FourSecondsOfSpeechLineUpWithTheirRepeatedMask) {
    // 4 s: speaker 0 in the first 2 s, speaker 3 (same slot) in the next 2. The mask keeps only
    // speaker 0's frames of the real 4 s; repeated, they must still cover speaker 0's repetitions.
    const auto audio = td::renderAudio({4.0, {{0, 0.0, 2.0}, {3, 2.0, 4.0}}});
    std::vector<float> repeated(160000);
    // Builds the same repetition as the extractor does, so that frame centres can be looked up in
    // the full window.
    for (std::size_t i = 0; i < repeated.size(); ++i) repeated[i] = audio[i % audio.size()];
    std::vector<float> mask(589, 0.0f);
    // This gives 236 frames; the later ones stay zero here, and the extractor has to fill them by
    // repetition.
    const auto used = EmbeddingExtractor::maskFrames(589, 64000);
    for (std::int64_t f = 0; f < used; ++f)
        mask[static_cast<std::size_t>(f)] =
            td::speakerOfLevel(repeated[static_cast<std::size_t>(td::frameCentre(f))]) == 0;
    const EmbeddingExtractor extractor(td::standardChunkedSet().embedding);
    // No padded length is passed, so the 64,000 samples are repeated and not followed by silence.
    const auto embedding = extractor.getEmbeddings(audio, {mask}, 10.0f).at(0);
    EXPECT_GT(td::cosine(embedding, td::speakerDirection(0)), 0.99);
    // If the repeated mask slipped against the repeated audio, frames of speaker 3 would fall
    // under it and raise this value.
    EXPECT_LT(std::fabs(td::cosine(embedding, td::speakerDirection(3))), 0.2);
}

TEST(EmbeddingExtractorTest, UnequalMasksAreRefusedAndAMissingOutputGivesZeros) {
    const auto audio = td::renderAudio({10.0, {{0, 0.0, 10.0}}});
    const EmbeddingExtractor extractor(td::standardChunkedSet().embedding);
    try {
        // Lengths are compared before the first prediction, so the valid first mask does not
        // produce a partial result.
        extractor.getEmbeddings(audio, {std::vector<float>(589, 1.0f), std::vector<float>(300, 1.0f)}, 10.0f);
        ADD_FAILURE() << "no error";
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
    }
    // No masks is a valid request with an empty answer, not an error.
    EXPECT_TRUE(extractor.getEmbeddings(audio, {}, 10.0f).empty());

    td::ChunkedModelSetOptions options;
    // Under another name the output is not found as "embedding", although the masks are loud
    // enough for the model to run.
    options.embeddingOutputName = "vector";
    const EmbeddingExtractor unnamed(td::loadChunkedSet(options).embedding);
    const auto embeddings =
        unnamed.getEmbeddings(audio, {std::vector<float>(589, 1.0f), std::vector<float>(589, 1.0f)}, 10.0f);
    // Both masks still get an entry, which keeps results and masks aligned when the output is
    // absent.
    ASSERT_EQ(embeddings.size(), 2u);
    for (const auto& e : embeddings) EXPECT_EQ(e, std::vector<float>(256, 0.0f));
}

}  // namespace
}  // namespace aurelon
