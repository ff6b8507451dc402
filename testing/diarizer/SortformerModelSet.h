#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "testing/coreml/BundleWriter.h"

namespace testing::diarizer {

// Small Sortformer models for tests, in the real bundle format with the diarizers' feature names and
// shapes, whose speaker probabilities follow the audio:
//
// - Speaker slot s listens to the mel band of tone s (testing::streaming tones 0 ... 3, bands 60, 64,
//   68, 72): its probability for an encoder frame is sigmoid(kGain x (m - kActiveLevel)), m the mean
//   log-mel of that band over the frame's 8 mel frames. A slot is active exactly while its tone is
//   loud; silence (log-mel about -16.6), other tones and the zero padding of an input array are not.
// - The streaming bundle ("chunk" [1, chunkMelFrames, 128], "chunk_lengths" [1], "spkcache" [1,
//   spkcacheLen, 512], "spkcache_lengths" [1], "fifo" [1, fifoLen, 512], "fifo_lengths" [1]) embeds
//   each encoder frame of the chunk as 512 values: the 4 slot probabilities, the frame's mean over
//   its 8 mel frames of each of the 128 bands, then zeros. A cache or FIFO row is predicted from its
//   embedding: its probabilities are the row's first 4 values. The predictions output packs the valid
//   rows as the diarizer reads them: spkcache_lengths cache rows, fifo_lengths FIFO rows, then the
//   chunk's frames, [1, spkcacheLen + fifoLen + chunkMelFrames / 8, 4]. The embedding length is
//   ceil(chunk_lengths / 8).
// - The whole-file bundle ("mel" [1, 128, 3072] band-major, "mel_length" [1]) gives "speaker_preds"
//   [1, 384, 4] the same way, zero from frame ceil(mel_length / 8) on; and when the swap marker tone
//   (tone 4, band 76) is loud in any valid frame of the window, it reports slots 0 and 1 in each
//   other's columns, as a model numbering a window's speakers on its own would.

inline constexpr float kActiveLevel = 2.0f;  // log-mel level at which a slot's probability is 0.5
inline constexpr float kGain = 4.0f;
inline constexpr int kSlots = 4;
inline constexpr int kSwapMarkerTone = 4;
inline constexpr std::int64_t kEmbeddingWidth = 512;
inline constexpr std::int64_t kMelBands = 128;
inline constexpr std::int64_t kSubsampling = 8;

// The streaming geometry a bundle is made for, in encoder frames.
struct StreamingGeometry {
    std::int64_t chunkLen = 6;
    std::int64_t chunkLeftContext = 1;
    std::int64_t chunkRightContext = 7;
    std::int64_t fifoLen = 40;
    std::int64_t spkcacheLen = 188;

    std::int64_t chunkMelFrames() const {
        return (chunkLen + chunkLeftContext + chunkRightContext) * kSubsampling;
    }
    std::int64_t chunkFrames() const { return chunkLen + chunkLeftContext + chunkRightContext; }
};

enum class OutputNames {
    suffixed,  // "speaker_preds_out", "chunk_pre_encoder_lengths_out", "chunk_pre_encoder_embs_out"
    plain,     // "speaker_preds", "chunk_pre_encoder_lengths", "chunk_pre_encoder_embs"
    // Both sets. The plain ones are decoys a reader must not prefer: probabilities 1 - p, lengths one
    // less, embeddings all zero.
    both,
};

struct StreamingBundleOptions {
    StreamingGeometry geometry;
    OutputNames names = OutputNames::suffixed;
    // The five geometry keys in the creator metadata ("chunk_len", ...), from `geometry`.
    bool metadata = true;
    // Replaces or adds metadata entries (after the geometry keys).
    std::map<std::string, std::string> extraMetadata;
    // "chunk_pre_encoder_embs_out" as 16-bit floats (with OutputNames::both the plain embeddings are then
    // the real ones in 32 bits rather than decoys).
    bool fp16Embeddings = false;
    // "chunk_pre_encoder_lengths_out" exists but holds no element; "chunk_pre_encoder_lengths" is added
    // with the real count.
    bool emptySuffixedLengths = false;
    // Outputs left out by name (for a model that lacks one).
    std::set<std::string> omittedOutputs;
    // The prediction fails (an index out of range inside the program) whenever fifo_lengths is this
    // value: a model error in the middle of a stream, at a chunk known in advance.
    std::optional<std::int64_t> failAtFifoLength;
};

void writeStreamingBundle(const std::filesystem::path& bundle, const StreamingBundleOptions& options = {});
// The same model as an uncompiled package (Name.mlpackage).
void writeStreamingPackage(const std::filesystem::path& package, const StreamingBundleOptions& options = {},
                           BundleWriter::PackageForm form = BundleWriter::PackageForm::protobuf);

struct OfflineBundleOptions {
    bool swapMarker = true;  // the marker tone swaps slots 0 and 1 of a window
    // Every probability is scaled by mel_length / 3072: a window that heard less is less sure. Windows
    // that share frames then report different values for them.
    bool lengthScaled = false;
};
void writeOfflineBundle(const std::filesystem::path& bundle, const OfflineBundleOptions& options = {});
void writeOfflinePackage(const std::filesystem::path& package, const OfflineBundleOptions& options = {},
                         BundleWriter::PackageForm form = BundleWriter::PackageForm::protobuf);

}  // namespace testing::diarizer
