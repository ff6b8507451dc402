#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/tts/lfm3audio/LFM3AudioDepthDecoder.h"

namespace aurelon {

struct LFM3AudioCodecHead;

// The hand-off from the generation loop (one producer that never waits) to the decoding thread (one
// consumer that takes everything queued at each wake-up). The consumer can mark the queue failed, so
// the producer stops making frames nobody will decode.
class LFM3AudioFrameQueue {
public:
    void push(const LFM3AudioFrameCodes& frame);
    // No more frames will come.
    void finish();
    // Every frame queued since the last call; waits while there are none; nothing once finished and
    // empty.
    std::optional<std::vector<LFM3AudioFrameCodes>> next();
    // The consumer gave up (its error is its own to report).
    void fail();
    bool failed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LFM3AudioFrameCodes> pending_;
    bool finished_ = false;
    bool failed_ = false;
};

// Overlap-add of windowed time frames with a hop of 320, normalised by the summed squared window. It
// hands out the samples no later frame can change and keeps the overlapping 960 for the next call; a
// stream's first 480 and last 480 samples are dropped, so R rows give R x 320 samples in all.
class LFM3AudioOverlapAdd {
public:
    static constexpr int hop = 320;
    static constexpr int tail = 960;

    LFM3AudioOverlapAdd(const std::vector<float>& window, int maxRows);

    // `rows` frames of n samples at `frames`. processingFailed("overlap-add of R rows (max M)") for
    // more than maxRows. With `finalize` the stream ends and its remaining samples are returned.
    std::vector<float> add(const float* frames, int rows, bool finalize);
    void reset();

private:
    int maxRows_;
    int n_;
    std::vector<float> windowSquared_;
    std::vector<float> audio_, envelope_;
    std::vector<float> audioTail_, envelopeTail_;
    bool started_ = false;
    bool hasTail_ = false;
};

// Turns frames of 12 codes into 24 kHz samples with the streaming codec decoder (functions of 1, 4
// and 25 frames per call carrying a convolution state and a key/value cache between calls), the
// codec head and the overlap-add. Every frame becomes 6 rows of 320 new samples. Used by one
// decoding thread at a time; every array is made once.
class LFM3AudioCodecWorker {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;
    static constexpr int rowsPerFrame = 6;
    static constexpr int cachedRows = 29;

    // modelNotFound("CodecDecoder function f1") without the 1-frame function; invalidModel("missing
    // tensor NAME") for a missing "conv", "k" or "v" of it.
    LFM3AudioCodecWorker(const std::map<std::int64_t, Model>& models,
                         std::shared_ptr<const LFM3AudioCodecHead> head);
    ~LFM3AudioCodecWorker();
    LFM3AudioCodecWorker(const LFM3AudioCodecWorker&) = delete;
    LFM3AudioCodecWorker& operator=(const LFM3AudioCodecWorker&) = delete;

    // Starts a new stream.
    void reset();
    // Decodes the frames (calls of 25, then 4, then 1 frames as available) and returns the samples
    // they complete; with `finalize` also the rest of the stream. Failures: processingFailed("codec
    // code N") for a code outside 0 ... 2015 (before the model runs); modelNotFound for a missing
    // function; invalidModel("missing tensor NAME"); prediction errors pass unchanged.
    std::vector<float> push(const std::vector<LFM3AudioFrameCodes>& frames, bool finalize);

    // The frame counts of the calls a push of `frames` frames makes.
    std::vector<int> callSizes(std::size_t frames) const;
    // The latent of a code: four values of a 8 x 7 x 6 x 6 grid, the first varying fastest.
    static std::array<float, 4> fsq(std::int32_t code);
    // The attention mask of a call of `rows` rows after `decodedRows` rows of the stream: rows x
    // (rows + 29) values, 0 where a row sees a position (itself and the 29 before it, as far as they
    // exist), else -30000. Columns 0 to 28 are the cached positions, the newest last.
    static std::vector<float> mask(int rows, std::int64_t decodedRows);

    std::int64_t decodedRows() const { return decodedRows_; }

    // The codec head alone over `rows` rows of 512 half values (at most 6 x the largest call, in whole
    // frames): windowed time frames of 1280 samples, valid until the next call.
    const float* synthesisFrames(const platform::accelerate::Float16* hidden, int rows);

private:
    struct Function;
    struct Scratch {
        std::vector<float> latents, projected, spectrum, magnitude, sine, cosine, frames;
    };

    std::vector<float> decode(const LFM3AudioFrameCodes* frames, int count, bool finalize);

    std::map<std::int64_t, std::unique_ptr<Function>> functions_;
    std::shared_ptr<const LFM3AudioCodecHead> head_;
    std::vector<float> fsq_;  // 2016 x 4
    Scratch scratch_;
    std::unique_ptr<LFM3AudioOverlapAdd> overlapAdd_;
    std::shared_ptr<platform::coreml::MLMultiArray> zeroConv_, zeroK_, zeroV_;
    std::shared_ptr<platform::coreml::MLMultiArray> conv_, k_, v_;
    int flip_ = 0;
    std::int64_t decodedRows_ = 0;
};

}  // namespace aurelon
