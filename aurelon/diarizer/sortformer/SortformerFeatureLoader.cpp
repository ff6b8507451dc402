/*
 * Computes the features of the whole recording up front, then slides over them: each call to
 * next() copies one core plus its available context and moves the start to the end of that core.
 * Cores never overlap, but contexts do.
 */
#include "aurelon/diarizer/sortformer/SortformerFeatureLoader.h"

#include <algorithm>

#include "aurelon/shared/AudioMelSpectrogram.h"

namespace aurelon {

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc(config.chunkLeftContext * config.subsamplingFactor),
      rc(config.chunkRightContext * config.subsamplingFactor),
      chunkLen(config.chunkLen * config.subsamplingFactor),
      melFeatures(config.melFeatures) {
    AudioMelSpectrogram mel;
    auto result = mel.computeFlatTransposed(audio, 0.0f);
    featSeq = std::move(result.mel);
    featLength = result.melLength;
    featSeqLength = result.numFrames;
    numChunks = chunkLen > 0 ? (featLength + chunkLen - 1) / chunkLen : 0;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= endFeat) return std::nullopt;
    Chunk chunk;
    // With 100 frames, a core of 48, left context 8 and right context 56, the chunks cover frames
    // 0-100, 40-100 and 88-100, for cores 0-48, 48-96 and 96-100.
    chunk.leftOffset = std::min(startFeat, lc);
    chunk.rightOffset = std::min(featLength - endFeat, rc);
    const std::int64_t first = startFeat - chunk.leftOffset;
    const std::int64_t last = endFeat + chunk.rightOffset;
    chunk.chunkFeatures.assign(featSeq.begin() + first * melFeatures, featSeq.begin() + last * melFeatures);
    // Equals the copied frame count, capped by the frames left from first onwards and never
    // negative.
    chunk.chunkLength =
        std::max<std::int64_t>(0, std::min(last - first, featSeqLength - startFeat + chunk.leftOffset));
    startFeat = endFeat;
    return chunk;
}

}  // namespace aurelon
