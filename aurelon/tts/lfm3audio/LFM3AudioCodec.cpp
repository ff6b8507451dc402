/*
 * Moves codec frames between threads and turns them into audio samples. The worker splits a push
 * into calls of the available sizes; each call looks codes up as latents, runs the model with the
 * state left by the call before, and passes the hidden rows through the head to windowed time
 * frames. The overlap-add then sums these and returns the finished samples. Model state, row count
 * and audio tail belong to one stream, so calls must arrive in stream order and reset() must come
 * between streams. The queue has its own mutex, while the worker and the overlap-add have no
 * locking.
 */
#include "aurelon/tts/lfm3audio/LFM3AudioCodec.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "aurelon/asr/lfm3audio/LFM3AudioArrays.h"
#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioInputs.h"
#include "aurelon/tts/lfm3audio/LFM3AudioSpeechModels.h"
#include "platform/accelerate/Blas.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

namespace {

using platform::accelerate::Float16;
using Head = LFM3AudioCodecHead;
// Stays finite once the mask is converted to half precision, whose largest magnitude is 65504.
constexpr float blocked = -30000.0f;

}  // namespace

// ---- frame queue

void LFM3AudioFrameQueue::push(const LFM3AudioFrameCodes& frame) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(frame);
    }
    // Notified after the lock is released, so the woken consumer does not run straight into a held
    // mutex.
    changed_.notify_all();
}

void LFM3AudioFrameQueue::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

// Tests for frames before the finished flag, so frames queued ahead of finish() are still
// delivered and only the following call gives nullopt. The swap empties the queue without copying
// frames under the lock.
std::optional<std::vector<LFM3AudioFrameCodes>> LFM3AudioFrameQueue::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_.empty() || finished_; });
    if (pending_.empty()) return std::nullopt;
    std::vector<LFM3AudioFrameCodes> frames;
    frames.swap(pending_);
    return frames;
}

// Wakes nobody: next() does not wait on this flag, and the producer has to poll failed().
void LFM3AudioFrameQueue::fail() {
    std::lock_guard lock(mutex_);
    failed_ = true;
}

bool LFM3AudioFrameQueue::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

// ---- overlap-add

LFM3AudioOverlapAdd::LFM3AudioOverlapAdd(const std::vector<float>& window, int maxRows)
    : maxRows_(maxRows), n_(static_cast<int>(window.size())) {
    windowSquared_.resize(window.size());
    platform::accelerate::vsq(window.data(), windowSquared_.data(), window.size());
    // Room for the largest call, for example 150 rows of 1280 samples: 149 x 320 + 1280 = 48960.
    // It is at least one tail long, because a flush without rows still uses 960 samples.
    const auto length = static_cast<std::size_t>(std::max((std::max(maxRows, 1) - 1) * hop + n_, tail));
    audio_.assign(length, 0.0f);
    envelope_.assign(length, 0.0f);
    audioTail_.assign(tail, 0.0f);
    envelopeTail_.assign(tail, 0.0f);
}

// The buffers can keep their old values, since the tail is read only while hasTail_ is set.
// Clearing started_ makes the next call drop the 480 leading samples again.
void LFM3AudioOverlapAdd::reset() {
    started_ = false;
    hasTail_ = false;
}

// Lays the rows 320 samples apart over the carried tail. With 1280-sample frames, 6 rows span 5 x
// 320 + 1280 = 2880 samples: the first call returns 2880 - 480 - 960 = 1440, a later one 2880 -
// 960 = 1920, and a flush without rows 960 - 480 = 480.
std::vector<float> LFM3AudioOverlapAdd::add(const float* frames, int rows, bool finalize) {
    if (rows > maxRows_)
        throw LFM3AudioError::processingFailed("overlap-add of " + std::to_string(rows) + " rows (max " +
                                               std::to_string(maxRows_) + ")");
    // Each sample is summed in row order whatever the grouping of rows into calls: the carried tail
    // (earlier rows) first, then this call's rows. So a stream gives the same bits however it is cut.
    std::size_t length = 0;
    if (rows > 0) {
        length = static_cast<std::size_t>((rows - 1) * hop + n_);
    } else {
        if (!(finalize && started_ && hasTail_)) return {};
        length = tail;
    }
    std::fill_n(audio_.begin(), length, 0.0f);
    std::fill_n(envelope_.begin(), length, 0.0f);
    if (hasTail_) {
        std::copy(audioTail_.begin(), audioTail_.end(), audio_.begin());
        std::copy(envelopeTail_.begin(), envelopeTail_.end(), envelope_.begin());
    }
    for (int i = 0; i < rows; ++i) {
        float* audio = audio_.data() + static_cast<std::size_t>(i) * hop;
        float* envelope = envelope_.data() + static_cast<std::size_t>(i) * hop;
        platform::accelerate::vadd(audio, frames + static_cast<std::size_t>(i) * n_, audio,
                                   static_cast<std::size_t>(n_));
        platform::accelerate::vadd(envelope, windowSquared_.data(), envelope, static_cast<std::size_t>(n_));
    }
    std::size_t start = 0;
    if (!started_) {
        started_ = true;
        start = 480;
    }
    std::int64_t count = 0;
    if (finalize) {
        hasTail_ = false;
        count = static_cast<std::int64_t>(length) - static_cast<std::int64_t>(start) - 480;
    } else {
        // The tail is saved before the division, as plain sums, because the next rows still add to
        // both audio and envelope. With 1280-sample frames it starts at rows x 320, exactly where
        // the next call's first row belongs.
        std::copy_n(audio_.begin() + static_cast<std::ptrdiff_t>(length - tail), tail, audioTail_.begin());
        std::copy_n(envelope_.begin() + static_cast<std::ptrdiff_t>(length - tail), tail,
                    envelopeTail_.begin());
        hasTail_ = true;
        count = static_cast<std::int64_t>(length) - static_cast<std::int64_t>(start) - tail;
    }
    if (count <= 0) return {};
    std::vector<float> out(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = audio_[start + i] / envelope_[start + i];
    return out;
}

// ---- codec worker

struct LFM3AudioCodecWorker::Function {
    Model model;
    LFM3AudioArrays::Arrays inputs;
    // Two sets of output arrays, used in turn: a call's state outputs are the next call's inputs,
    // so the model must not write into the set it is reading. Both providers are built over the
    // one set of inputs.
    LFM3AudioArrays::Arrays outputs[2];
    std::unique_ptr<LFM3AudioInputs> providers[2];
    platform::coreml::MLPredictionOptions options[2];
    bool steadyMask = false;
};

namespace {

platform::coreml::MLMultiArray& tensor(const LFM3AudioArrays::Arrays& arrays, const std::string& name) {
    const auto it = arrays.find(name);
    if (it == arrays.end()) throw LFM3AudioError::invalidModel("missing tensor " + name);
    return *it->second;
}

// Gives the shared pointer instead of the array, because decode() keeps it as the state for the
// next call.
const std::shared_ptr<platform::coreml::MLMultiArray>& tensorPointer(const LFM3AudioArrays::Arrays& arrays,
                                                                     const std::string& name) {
    const auto it = arrays.find(name);
    if (it == arrays.end()) throw LFM3AudioError::invalidModel("missing tensor " + name);
    return it->second;
}

}  // namespace

LFM3AudioCodecWorker::LFM3AudioCodecWorker(const std::map<std::int64_t, Model>& models,
                                           std::shared_ptr<const LFM3AudioCodecHead> head)
    : head_(std::move(head)) {
    if (!head_) throw LFM3AudioError::modelNotFound("codec head");
    for (const auto& [frames, model] : models) {
        if (!model) continue;
        auto function = std::make_unique<Function>();
        function->model = model;
        function->inputs = LFM3AudioArrays::zeroInputs(model->modelDescription());
        for (int k = 0; k < 2; ++k) {
            function->outputs[k] = LFM3AudioArrays::outputBackings(model->modelDescription());
            function->options[k].outputBackings = function->outputs[k];
            function->providers[k] = std::make_unique<LFM3AudioInputs>(function->inputs);
        }
        functions_[frames] = std::move(function);
    }
    // The 1-frame function is required because callSizes() falls back to it without looking it up.
    const auto one = functions_.find(1);
    if (one == functions_.end()) throw LFM3AudioError::modelNotFound("CodecDecoder function f1");
    // The map is ordered by frame count, so its last key is the largest call, which sizes the
    // scratch buffers and the overlap-add.
    const auto largest = static_cast<int>(functions_.rbegin()->first);
    for (const char* name : {"conv", "k", "v"}) {
        const auto& shape = tensor(one->second->inputs, name).shape();
        (std::string(name) == "conv" ? zeroConv_
         : std::string(name) == "k"  ? zeroK_
                                     : zeroV_) = LFM3AudioArrays::float16(shape, Float16());
    }
    conv_ = zeroConv_;
    k_ = zeroK_;
    v_ = zeroV_;

    fsq_.resize(static_cast<std::size_t>(LFM3AudioSpeechShape::endOfAudio) * 4);
    for (std::int32_t q = 0; q < LFM3AudioSpeechShape::endOfAudio; ++q) {
        const auto values = fsq(q);
        std::copy(values.begin(), values.end(), fsq_.begin() + q * 4);
    }
    const auto rows = static_cast<std::size_t>(rowsPerFrame * largest);
    scratch_.latents.resize(rows * Head::latentWidth);
    scratch_.projected.resize(rows * Head::spectrumWidth);
    scratch_.spectrum.resize(rows * Head::spectrumWidth);
    scratch_.magnitude.resize(Head::bins);
    scratch_.sine.resize(Head::bins);
    scratch_.cosine.resize(Head::bins);
    scratch_.frames.resize(rows * Head::frameLength);
    overlapAdd_ = std::make_unique<LFM3AudioOverlapAdd>(head_->window, static_cast<int>(rows));
}

// Defined here, where Function is complete, as the map of unique_ptr needs for deletion.
LFM3AudioCodecWorker::~LFM3AudioCodecWorker() = default;

// Splits the code into mixed-radix digits and scales each around its centre. Code 1000 has digits
// 0, 6, 5 and 2, giving -1, 1, 2/3 and -1/3.
std::array<float, 4> LFM3AudioCodecWorker::fsq(std::int32_t q) {
    return {static_cast<float>(q % 8 - 4) / 4.0f, static_cast<float>((q / 8) % 7 - 3) / 3.0f,
            static_cast<float>((q / 56) % 6 - 3) / 3.0f, static_cast<float>(q / 336 - 3) / 3.0f};
}

std::vector<float> LFM3AudioCodecWorker::mask(int rows, std::int64_t decodedRows) {
    const std::int64_t cached = std::min<std::int64_t>(decodedRows, cachedRows);
    const int columns = rows + cachedRows;
    std::vector<float> out(static_cast<std::size_t>(rows) * columns, blocked);
    for (int i = 0; i < rows; ++i) {
        // The cache fills from its right end. After 6 decoded rows the first valid column is 29 -
        // 6 = 23, so row 0 sees columns 23 to 29; from 29 rows on, row i starts at column i and
        // sees 30.
        const std::int64_t first = std::max<std::int64_t>(i, cachedRows - cached);
        for (std::int64_t m = first; m <= i + cachedRows; ++m)
            out[static_cast<std::size_t>(i * columns + m)] = 0.0f;
    }
    return out;
}

// Binds the zero state again and restarts the row count, so the mask hides the cached positions of
// the previous stream.
void LFM3AudioCodecWorker::reset() {
    for (const auto& zero : {zeroConv_, zeroK_, zeroV_}) {
        auto values = LFM3AudioArrays::float16Values(*zero);
        std::fill(values.begin(), values.end(), Float16());
    }
    conv_ = zeroConv_;
    k_ = zeroK_;
    v_ = zeroV_;
    flip_ = 0;
    decodedRows_ = 0;
    for (auto& [frames, function] : functions_) function->steadyMask = false;
    overlapAdd_->reset();
}

std::vector<int> LFM3AudioCodecWorker::callSizes(std::size_t frames) const {
    std::vector<int> sizes;
    while (frames > 0) {
        int size = 1;
        // A size is chosen only when that many frames remain, so the unsigned subtraction below
        // cannot wrap.
        if (frames >= 25 && functions_.count(25) != 0) {
            size = 25;
        } else if (frames >= 4 && functions_.count(4) != 0) {
            size = 4;
        }
        sizes.push_back(size);
        frames -= static_cast<std::size_t>(size);
    }
    return sizes;
}

std::vector<float> LFM3AudioCodecWorker::push(const std::vector<LFM3AudioFrameCodes>& frames, bool finalize) {
    if (frames.empty()) {
        if (!finalize) return {};
        // With zero rows the frame pointer is not read; this only releases the tail.
        return overlapAdd_->add(scratch_.frames.data(), 0, true);
    }
    const auto sizes = callSizes(frames.size());
    std::vector<float> samples;
    samples.reserve(frames.size() * rowsPerFrame * LFM3AudioOverlapAdd::hop + 480);
    std::size_t at = 0;
    for (std::size_t c = 0; c < sizes.size(); ++c) {
        // Only the last call may finalize, since an earlier one would end the stream between two
        // blocks.
        const auto block = decode(frames.data() + at, sizes[c], finalize && c + 1 == sizes.size());
        samples.insert(samples.end(), block.begin(), block.end());
        at += static_cast<std::size_t>(sizes[c]);
    }
    return samples;
}

std::vector<float> LFM3AudioCodecWorker::decode(const LFM3AudioFrameCodes* frames, int count, bool finalize) {
    const auto found = functions_.find(count);
    if (found == functions_.end())
        throw LFM3AudioError::modelNotFound("CodecDecoder function f" + std::to_string(count));
    Function& function = *found->second;
    const int rows = rowsPerFrame * count;

    // Codes index the fsq_ table directly, so the whole call is checked before any input or state
    // changes.
    for (int i = 0; i < count; ++i)
        for (const auto q : frames[i])
            if (q < 0 || q >= LFM3AudioSpeechShape::endOfAudio)
                throw LFM3AudioError::processingFailed("codec code " + std::to_string(q));
    auto latents = LFM3AudioArrays::float16Values(tensor(function.inputs, "lat48"));
    if (latents.size() < static_cast<std::size_t>(count) * 48)
        throw LFM3AudioError::invalidModel("tensor lat48 holds " + std::to_string(latents.size()) +
                                           " values");
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < LFM3AudioSpeechShape::codebooks; ++j) {
            const float* values = fsq_.data() + frames[i][static_cast<std::size_t>(j)] * 4;
            // Each frame holds 12 groups of 4 values: frame 2, codebook 5, value 1 lands at 2 x 48
            // + 5 x 4 + 1 = 117.
            for (int c = 0; c < 4; ++c)
                latents[static_cast<std::size_t>(i * 48 + j * 4 + c)] = Float16(values[c]);
        }

    auto& maskInput = tensor(function.inputs, "mask");
    // Once 29 rows are decoded the mask depends only on the call size, so each function writes it
    // once more and then keeps it. With 1-frame calls it is written at 0, 6, 12, 18, 24 and 30
    // rows, and skipped from 36.
    if (!(decodedRows_ >= cachedRows && function.steadyMask)) {
        const auto values = mask(rows, decodedRows_);
        auto target = LFM3AudioArrays::float16Values(maskInput);
        if (target.size() != values.size())
            throw LFM3AudioError::invalidModel("tensor mask holds " + std::to_string(target.size()) +
                                               " values, expected " + std::to_string(values.size()));
        platform::accelerate::convertFloatToHalf(
            values.data(), reinterpret_cast<std::uint16_t*>(target.data()), values.size());
        function.steadyMask = decodedRows_ >= cachedRows;
    }

    // flip_ changes after each call whichever function ran, so the state bound here lies in the
    // zero arrays or in a set of the other index, not in the one this prediction fills.
    LFM3AudioInputs& provider = *function.providers[flip_];
    provider.set(conv_, "conv");
    provider.set(k_, "k");
    provider.set(v_, "v");
    function.model->prediction(provider, function.options[flip_]);

    const auto& outputs = function.outputs[flip_];
    const auto& nextConv = tensorPointer(outputs, "conv_out");
    const auto& nextK = tensorPointer(outputs, "k_out");
    const auto& nextV = tensorPointer(outputs, "v_out");
    const auto hidden = LFM3AudioArrays::float16Values(tensor(outputs, "hidden"));
    if (hidden.size() < static_cast<std::size_t>(rows) * Head::latentWidth)
        throw LFM3AudioError::invalidModel("tensor hidden holds " + std::to_string(hidden.size()) +
                                           " values");
    // The state advances only after the outputs were found and the hidden size checked, so those
    // errors leave the stream where it was.
    conv_ = nextConv;
    k_ = nextK;
    v_ = nextV;
    flip_ = 1 - flip_;
    decodedRows_ += rows;

    return overlapAdd_->add(synthesisFrames(hidden.data(), rows), rows, finalize);
}

const float* LFM3AudioCodecWorker::synthesisFrames(const Float16* hidden, int rows) {
    using namespace platform::accelerate;
    constexpr int latent = Head::latentWidth, width = Head::spectrumWidth, bins = Head::bins;
    const auto r = static_cast<std::size_t>(rows);
    if (rows < 0 || rows % rowsPerFrame != 0 || r * Head::frameLength > scratch_.frames.size())
        throw std::invalid_argument("codec head: whole frames within the largest call");
    convertHalfToFloat(reinterpret_cast<const std::uint16_t*>(hidden), scratch_.latents.data(), r * latent);
    // The bias is laid down first and the product below adds to it (beta 1), giving bias plus
    // weight times latent in one pass.
    for (std::size_t i = 0; i < r; ++i)
        std::copy(head_->linearBias.begin(), head_->linearBias.end(), scratch_.projected.begin() + i * width);
    // One frame (6 rows) per product: the same shapes whatever the call size, so a row's figures do
    // not depend on how frames were grouped into calls.
    constexpr int block = rowsPerFrame;
    for (int b = 0; b + block <= rows; b += block)
        sgemmUnbanded(false, true, block, width, latent, 1.0f,
                      scratch_.latents.data() + static_cast<std::size_t>(b) * latent, latent,
                      head_->linearWeight.data(), latent, 1.0f,
                      scratch_.projected.data() + static_cast<std::size_t>(b) * width, width);
    // The first half of a row is the log magnitude and the second half the phase; they become the
    // real parts, then the imaginary parts, in the order the basis rows expect.
    for (std::size_t i = 0; i < r; ++i) {
        const float* row = scratch_.projected.data() + i * width;
        float* spectrum = scratch_.spectrum.data() + i * width;
        vexp(row, scratch_.magnitude.data(), bins);
        vsincos(row + bins, scratch_.sine.data(), scratch_.cosine.data(), bins);
        vmul(scratch_.magnitude.data(), scratch_.cosine.data(), spectrum, bins);
        vmul(scratch_.magnitude.data(), scratch_.sine.data(), spectrum + bins, bins);
    }
    // The basis already includes the window, so this one product is both inverse transform and
    // windowing. Beta 0 overwrites the frames of the previous call.
    for (int b = 0; b + block <= rows; b += block)
        sgemmUnbanded(false, false, block, Head::frameLength, width, 1.0f,
                      scratch_.spectrum.data() + static_cast<std::size_t>(b) * width, width,
                      head_->basis.data(), Head::frameLength, 0.0f,
                      scratch_.frames.data() + static_cast<std::size_t>(b) * Head::frameLength,
                      Head::frameLength);
    return scratch_.frames.data();
}

}  // namespace aurelon
