/*
 * Turns audio into overlapping chunks of log-mel frames, each a core with the context around it.
 * In streaming, appended samples wait in a buffer, computeMel() turns them into cached frames, and
 * nextChunk() cuts a chunk once enough frames exist. Positions are absolute from the start of the
 * stream, and the two start offsets tie them to the trimmed buffers. The loader cuts a finished
 * mel sequence by the same geometry, and both paths share fillChunk().
 */
#include "aurelon/diarizer/nemotron3/Nemotron3FeatureChunking.h"

#include <algorithm>
#include <cstring>

#include "aurelon/shared/AudioMelSpectrogram.h"

namespace aurelon {

namespace {

constexpr float kLogFloor = 5.9604645e-08f;  // 2^-24

std::unique_ptr<AudioMelSpectrogram> makeMel(float preemphasis) {
    return std::make_unique<AudioMelSpectrogram>(16000, 128, 512, 160, 400, preemphasis, 1, kLogFloor,
                                                 AudioMelSpectrogram::LogFloorMode::additive, false,
                                                 std::nullopt, std::nullopt);
}

// `length` frames from absolute frame `start` of `frames` (whose first frame is `framesStart`) into a
// zeroed chunk of `capacity` frames; frames outside `frames` stay zero.
void fillChunk(Nemotron3Chunk& chunk, std::span<const float> frames, std::int64_t framesStart,
               std::int64_t start, std::int64_t length, std::int64_t capacity, std::int64_t width) {
    // assign() also wipes what an earlier chunk left in reused storage, so the padding really is
    // zero.
    chunk.features.assign(static_cast<std::size_t>(capacity * width), 0.0f);
    const std::int64_t available = static_cast<std::int64_t>(frames.size()) / width;
    const std::int64_t first = std::max(start, framesStart);
    const std::int64_t last = std::min({start + length, framesStart + available, start + capacity});
    // An empty overlap must stop here: a negative count would turn into a huge size in the cast
    // below.
    if (last <= first) return;
    std::memcpy(chunk.features.data() + (first - start) * width,
                frames.data() + (first - framesStart) * width,
                static_cast<std::size_t>((last - first) * width) * sizeof(float));
}

}  // namespace

// The mel object gets pre-emphasis 0 because computeMel() applies the filter itself, across the
// borders of pieces. A second filter there would distort the features.
Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(Nemotron3Config config)
    : config_(std::move(config)), mel_(makeMel(0.0f)) {}

// Defined here, as are the moves, because the header only forward-declares AudioMelSpectrogram and
// unique_ptr needs the complete type to delete it.
Nemotron3StreamingFrontend::~Nemotron3StreamingFrontend() = default;
Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(Nemotron3StreamingFrontend&&) noexcept = default;
Nemotron3StreamingFrontend& Nemotron3StreamingFrontend::operator=(Nemotron3StreamingFrontend&&) noexcept =
    default;

void Nemotron3StreamingFrontend::reset() {
    // segment_ can stay as it is, since computeMel() reassigns it before use.
    audio_.clear();
    melCache_.clear();
    audioStart_ = samplesReceived_ = melCacheStart_ = melFramesComputed_ = nextCoreMel_ = 0;
}

void Nemotron3StreamingFrontend::appendAudio(std::span<const float> samples) {
    audio_.insert(audio_.end(), samples.begin(), samples.end());
    // Keeps audioStart_ + audio_.size() == samplesReceived_, on which the index arithmetic of
    // computeMel() rests.
    samplesReceived_ += static_cast<std::int64_t>(samples.size());
}

std::size_t Nemotron3StreamingFrontend::cachedMelFrames() const {
    return melCache_.size() / static_cast<std::size_t>(config_.melFeatures);
}

// Computes the frames from melFramesComputed_ up to T, the number the audio allows so far, and
// then drops the samples no later frame needs.
void Nemotron3StreamingFrontend::computeMel(bool final) {
    const std::int64_t hop = mel_->hopLength(), pad = mel_->nFFT() / 2, window = mel_->winLength();
    const std::int64_t N = samplesReceived_;
    std::int64_t T = 0;
    if (final) {
        // The end counts as padded with zeros, as in a whole recording: 16,000 samples give 16,112
        // / 160 + 1 = 101 frames.
        T = N < 1 ? 0 : (N + 2 * pad - window) / hop + 1;
    } else {
        // Frame t needs samples up to t * 160 + 256, so only frames without end padding count:
        // 16,735 samples give 103 and 16,736 give 104.
        T = N < pad ? 0 : (N - pad) / hop + 1;
    }
    if (melFramesComputed_ >= T) return;

    const std::int64_t F = melFramesComputed_;
    // For the first frame this is -256; the positions before sample 0 keep the zeros of assign()
    // and act as the padding.
    const std::int64_t start = F * hop - pad;
    const std::int64_t end = (T - 1) * hop + pad;
    segment_.assign(static_cast<std::size_t>(end - start), 0.0f);
    const std::int64_t from = std::max<std::int64_t>(start, 0), to = std::min(end, N);
    for (std::int64_t t = std::max(from, audioStart_); t < to; ++t) {
        const float x = audio_[static_cast<std::size_t>(t - audioStart_)];
        // The first buffered sample has no predecessor here; at the start of a stream it is sample 0.
        const float previous = t > audioStart_ ? audio_[static_cast<std::size_t>(t - 1 - audioStart_)] : 0.0f;
        segment_[static_cast<std::size_t>(t - start)] = t == audioStart_ ? x : x - preemph * previous;
    }
    // The segment holds (T - F - 1) * 160 + 512 samples, just enough for the new frames, and
    // already includes its padding.
    const auto result = mel_->computeFlatTransposed(
        segment_, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, static_cast<int>(T - F));
    const auto values = static_cast<std::size_t>((T - F) * config_.melFeatures);
    melCache_.insert(melCache_.end(), result.mel.begin(),
                     result.mel.begin() + static_cast<std::ptrdiff_t>(std::min(values, result.mel.size())));
    // Should fewer values come back, zeros fill the gap so that the cache stays in step with
    // melFramesComputed_.
    melCache_.resize(melCache_.size() + (values - std::min(values, result.mel.size())), 0.0f);
    melFramesComputed_ = T;

    // The next segment starts at T * hop - pad; one sample more is kept as the predecessor for its
    // pre-emphasis. With T = 104 that is sample 16,383 for a start at 16,384.
    const std::int64_t keep = std::min(std::max<std::int64_t>(T * hop - pad - 1, 0), N);
    if (keep > audioStart_) {
        audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(keep - audioStart_));
        audioStart_ = keep;
    }
}

// Hands out at most one chunk, so callers repeat the call until it returns nothing.
std::optional<Nemotron3Chunk> Nemotron3StreamingFrontend::nextChunk(bool final) {
    computeMel(final);
    const std::int64_t sub = config_.subsamplingFactor;
    const std::int64_t lcMel = sub * config_.chunkLeftContext, rcMel = sub * config_.chunkRightContext;
    const std::int64_t coreMel = sub * config_.chunkLen;
    const std::int64_t H = melFramesComputed_, s = nextCoreMel_;
    std::int64_t coreEnd = s + coreMel;
    if (final) {
        // A final call takes whatever core is left, without waiting for context.
        if (s >= H) return std::nullopt;
    } else if (H < coreEnd + rcMel) {
        return std::nullopt;
    }
    // Shortens only on a final call. With 101 frames, a core of 72 and a right context of 32, the
    // first chunk has 29 frames of context and the second a core of 29.
    coreEnd = std::min(coreEnd, H);
    const std::int64_t right = std::min(H - coreEnd, rcMel);
    const std::int64_t left = std::min(s, lcMel);
    const std::int64_t start = s - left;
    Nemotron3Chunk chunk;
    chunk.length = coreEnd + right - start;
    chunk.leftOffset = left;
    chunk.rightOffset = right;
    fillChunk(chunk, melCache_, melCacheStart_, start, chunk.length, config_.chunkMelFrames(),
              config_.melFeatures);

    // Moves on by the core alone: the right context just used comes again as the next core.
    nextCoreMel_ = coreEnd;
    // The next core still needs its left context, so only frames before that go. Near the start
    // this is negative and nothing is dropped.
    const std::int64_t dropTo = coreEnd - lcMel;
    if (dropTo > melCacheStart_) {
        const auto drop = std::min<std::size_t>(
            static_cast<std::size_t>((dropTo - melCacheStart_) * config_.melFeatures), melCache_.size());
        melCache_.erase(melCache_.begin(), melCache_.begin() + static_cast<std::ptrdiff_t>(drop));
        melCacheStart_ = dropTo;
    }
    return chunk;
}

// `featSeq` is a view, so its storage must outlive the loader.
Nemotron3FeatureLoader::Nemotron3FeatureLoader(const Nemotron3Config& config, std::span<const float> featSeq,
                                               std::int64_t featLength, std::int64_t featSeqLength)
    : lcMel_(config.subsamplingFactor * config.chunkLeftContext),
      rcMel_(config.subsamplingFactor * config.chunkRightContext),
      coreMel_(config.subsamplingFactor * config.chunkLen),
      melFeatures_(config.melFeatures),
      capacityMel_(config.chunkMelFrames()),
      featSeq_(featSeq),
      featLength_(featLength),
      featSeqLength_(featSeqLength) {}

std::optional<Nemotron3Chunk> Nemotron3FeatureLoader::next() {
    Nemotron3Chunk chunk;
    if (!next(chunk)) return std::nullopt;
    return chunk;
}

bool Nemotron3FeatureLoader::next(Nemotron3Chunk& chunk) {
    const std::int64_t a = startFeat_;
    if (a >= featLength_) return false;
    const std::int64_t coreEnd = std::min(a + coreMel_, featLength_);
    const std::int64_t left = std::min(a, lcMel_);
    const std::int64_t right = std::min(featLength_ - coreEnd, rcMel_);
    fillChunk(chunk, featSeq_, 0, a - left, coreEnd + right - (a - left), capacityMel_, melFeatures_);
    startFeat_ = coreEnd;
    // Counts only real frames in the window, which starts at a - left. With 12 real frames, a = 16
    // and left = 8 the length is 4; a window wholly past them gives 0, not a negative length.
    chunk.length =
        std::max<std::int64_t>(std::min(coreEnd + right - (a - left), featSeqLength_ - a + left), 0);
    chunk.leftOffset = left;
    chunk.rightOffset = right;
    return true;
}

}  // namespace aurelon
