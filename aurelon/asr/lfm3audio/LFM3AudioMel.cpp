/*
 * Turns 16 kHz samples into scaled log-mel frames with two matrix products per block of 16 frames:
 * the windowed cosine and sine basis times the samples, then the filter bank times the power
 * spectrum. The offline calls and the stream all end in compute and differ only in how many frames
 * they ask for and the index of the first. The stream keeps the samples from the next frame's
 * start on and passes its count of emitted frames as that index, which puts a frame in the same
 * block column however the audio was cut. The two tables are built once and shared read-only.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioMel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "platform/accelerate/Blas.h"
#include "platform/accelerate/VectorOps.h"

namespace aurelon {

namespace {

// Frames per product. A frame sits at column (index mod kBlock) of the block holding its index,
// whichever call computes it: BLAS rounds an element according to the product's shape and the
// element's place in it, so equal places give equal bits.
constexpr int kBlock = 16;
// 402 rows: 201 real parts, then 201 imaginary parts.
constexpr int kRows = 2 * LFM3AudioLogMel::bins;

// Multiplies the window into the transform, so one product both windows and transforms a frame.
std::vector<float> makeBasis() {
    constexpr int n = LFM3AudioLogMel::windowLength;
    std::vector<float> basis(static_cast<std::size_t>(kRows) * n);
    for (int i = 0; i < LFM3AudioLogMel::bins; ++i) {
        for (int j = 0; j < n; ++j) {
            // The periodic window divides by n, not n - 1: it is 0 at j = 0 and 1 at j = 200, and
            // the second zero would fall on j = 400, outside the frame.
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / n);
            // Whole turns are dropped in integers before the angle is formed, which keeps it exact
            // for longer: i = 3, j = 150 gives 450 % 400 = 50, an angle of pi / 4. The largest
            // product, 200 * 399 = 79,800, fits an int.
            const double a = static_cast<double>((i * j) % n) * 2 * std::numbers::pi / n;
            basis[static_cast<std::size_t>(n * i + j)] = static_cast<float>(w * std::cos(a));
            basis[static_cast<std::size_t>(LFM3AudioLogMel::bins * n + n * i + j)] =
                static_cast<float>(-(w * std::sin(a)));
        }
    }
    return basis;
}

// Linear below 1000 Hz, logarithmic above. Both branches give 15 at 1000 Hz, and 8000 Hz maps to
// about 45.25.
double hzToMel(double f) {
    if (f < 1000) return 3 * f / 200;
    return 15 + std::log(std::max(f, 1e-30) / 1000) * 14.54507850578556;
}

// The inverse of hzToMel. The two long constants are reciprocals of each other and must change
// together.
double melToHz(double m) {
    if (m < 15) return 200 * m / 3;
    return 1000 * std::exp((m - 15) * 0.06875177742094912);
}

// Slaney-scale triangles with area normalisation over the 201 bins of a 400-point transform.
std::vector<float> melFilters(int mels, int sampleRate) {
    const double fmax = sampleRate * 0.5;
    const int bins = LFM3AudioLogMel::bins;
    std::vector<double> hz(static_cast<std::size_t>(mels) + 2);
    const double top = hzToMel(fmax);
    // mels + 2 edges, evenly spaced in mel from 0 Hz to fmax. Filter b rises from edge b to b + 1
    // and falls to b + 2, so neighbouring triangles overlap; 128 bands need 130 edges.
    for (int j = 0; j < mels + 2; ++j) hz[static_cast<std::size_t>(j)] = melToHz(top * j / (mels + 1));
    std::vector<float> filters(static_cast<std::size_t>(mels) * bins);
    for (int b = 0; b < mels; ++b) {
        const double lo = hz[static_cast<std::size_t>(b)], mid = hz[static_cast<std::size_t>(b) + 1],
                     hi = hz[static_cast<std::size_t>(b) + 2];
        for (int k = 0; k < bins; ++k) {
            // The frequency of bin k, 40 Hz apart at 16 kHz.
            const double g = fmax * k / (bins - 1);
            const double rising = (g - lo) / (mid - lo);
            const double falling = (hi - g) / (hi - mid);
            // Outside the triangle one of the slopes is negative, and the max cuts it to 0. The
            // factor 2 / (hi - lo) gives each triangle area 1. Filter 0 has edges near 0, 23.4 and
            // 46.8 Hz, so bin 1 at 40 Hz lies on the falling side at about 0.29 and gets the
            // weight 0.0124.
            filters[static_cast<std::size_t>(b * bins + k)] =
                static_cast<float>(std::max(0.0, std::min(rising, falling)) * 2 / (hi - lo));
        }
    }
    return filters;
}

}  // namespace

struct LFM3AudioLogMel::Tables {
    std::vector<float> basis = makeBasis();
    std::vector<float> filters = melFilters(bands, sampleRate);
};

LFM3AudioLogMel::LFM3AudioLogMel() {
    // The tables are constants: every front end of the process shares one copy.
    static const std::shared_ptr<const Tables> shared = std::make_shared<const Tables>();
    // The first construction builds the tables; a local static is initialised once even when
    // several threads arrive together.
    tables_ = shared;
}

const std::vector<float>& LFM3AudioLogMel::basis() const {
    return tables_->basis;
}

const std::vector<float>& LFM3AudioLogMel::filters() const {
    return tables_->filters;
}

LFM3AudioMelBuffer LFM3AudioLogMel::operator()(std::span<const float> samples) const {
    const std::size_t n = samples.size();
    // Rounds up: 400 samples give 1 frame, 401 give (1 + 159) / 160 + 1 = 2. The short case needs
    // its own branch because n is unsigned and n - windowLength would wrap.
    const std::int64_t frameCount =
        n <= windowLength ? 1 : static_cast<std::int64_t>((n - windowLength + hopLength - 1) / hopLength) + 1;
    return compute(samples.data(), n, frameCount, 0);
}

LFM3AudioMelBuffer LFM3AudioLogMel::frames(const float* samples, std::size_t count) const {
    // Also keeps the unsigned subtraction below from wrapping. The division rounds down: 559
    // samples give 1 frame, 560 give 2.
    if (count < windowLength) return {};
    return compute(samples, count, static_cast<std::int64_t>((count - windowLength) / hopLength) + 1, 0);
}

LFM3AudioMelBuffer LFM3AudioLogMel::compute(const float* samples, std::size_t count, std::int64_t frameCount,
                                            std::int64_t firstFrame) const {
    LFM3AudioMelBuffer out;
    if (frameCount <= 0) return out;
    // Checked before the output is allocated. At the limit, 128 bands times 16,777,215 frames is
    // 2,147,483,520 values, still within a signed 32-bit count; one more frame would pass it.
    if (frameCount > maxFramesPerCall) {
        throw LFM3AudioError::processingFailed("mel of " + std::to_string(frameCount) +
                                               " frames in one call, at most 16777215");
    }
    out.frames = frameCount;
    out.data.resize(static_cast<std::size_t>(bands * frameCount));

    // Work buffers for one block, reused by every block of the call.
    std::vector<float> block(static_cast<std::size_t>(kBlock) * windowLength);
    std::vector<float> spectrum(static_cast<std::size_t>(kRows) * kBlock);
    std::vector<float> power(static_cast<std::size_t>(bins) * kBlock);
    std::vector<float> mel(static_cast<std::size_t>(bands) * kBlock);
    const float* re = spectrum.data();
    const float* im = spectrum.data() + static_cast<std::size_t>(bins) * kBlock;

    const std::int64_t end = firstFrame + frameCount;
    // Starts at the block that holds firstFrame, not at firstFrame. Frames 20 to 49 use the blocks
    // at 16, 32 and 48: the first fills columns 4 to 15, the last columns 0 and 1.
    for (std::int64_t blockStart = firstFrame / kBlock * kBlock; blockStart < end; blockStart += kBlock) {
        const std::int64_t from = std::max(firstFrame, blockStart) - blockStart;
        const std::int64_t to = std::min(end, blockStart + kBlock) - blockStart;
        // Row c of the block holds the window of frame blockStart + c (zeros past the samples and
        // outside this call's frames).
        std::fill(block.begin(), block.end(), 0.0f);
        for (std::int64_t c = from; c < to; ++c) {
            // samples[0] belongs to firstFrame, so the offset counts from there and not from the
            // block: frame 20 goes to column 4 but reads from sample 0.
            const std::size_t start = static_cast<std::size_t>(blockStart + c - firstFrame) * hopLength;
            // A frame wholly past the samples stays zero; the test also keeps count - start from
            // wrapping.
            if (start >= count) continue;
            const std::size_t available = std::min<std::size_t>(windowLength, count - start);
            std::memcpy(&block[static_cast<std::size_t>(c) * windowLength], samples + start,
                        available * sizeof(float));
        }
        // The block is transposed, so the spectrum has one column per frame. All 16 columns are
        // multiplied even when a few are in use: a smaller product could round differently and
        // break the bitwise match between stream and offline.
        platform::accelerate::sgemmUnbanded(false, true, kRows, kBlock, windowLength, 1.0f,
                                            tables_->basis.data(), windowLength, block.data(), windowLength,
                                            0.0f, spectrum.data(), kBlock);
        for (std::size_t i = 0; i < power.size(); ++i) power[i] = re[i] * re[i] + im[i] * im[i];
        platform::accelerate::sgemmUnbanded(false, false, bands, kBlock, bins, 1.0f, tables_->filters.data(),
                                            bins, power.data(), kBlock, 0.0f, mel.data(), kBlock);
        // Zero power has a logarithm of minus infinity. The clamp below lifts it to -12, which
        // scales to -12 * 0.25 + 1 = -2.
        platform::accelerate::vlog10(mel.data(), mel.data(), mel.size());
        for (int b = 0; b < bands; ++b) {
            const float* row = &mel[static_cast<std::size_t>(b) * kBlock];
            float* target = &out.data[static_cast<std::size_t>(b * frameCount + blockStart - firstFrame)];
            for (std::int64_t c = from; c < to; ++c)
                target[c] = std::clamp(row[c], -12.0f, FLT_MAX) * 0.25f + 1.0f;
        }
    }
    return out;
}

// The data is band-major, so new frames cannot simply go at the end: every band is moved to a
// wider stride. Joining 96 and 4 frames moves the start of band 1 from index 96 to 100.
void LFM3AudioMelBuffer::append(const LFM3AudioMelBuffer& other) {
    if (other.frames == 0) return;
    const std::int64_t total = frames + other.frames;
    std::vector<float> merged(static_cast<std::size_t>(bands * total));
    for (int b = 0; b < bands; ++b) {
        float* target = &merged[static_cast<std::size_t>(b * total)];
        std::copy_n(data.begin() + b * frames, frames, target);
        std::copy_n(other.data.begin() + b * other.frames, other.frames, target + frames);
    }
    // Data and frame count change only after the loop, which still needs the old stride.
    data = std::move(merged);
    frames = total;
}

LFM3AudioMelBuffer LFM3AudioMelBuffer::columns(std::int64_t first, std::int64_t end) const {
    LFM3AudioMelBuffer out;
    // A range outside the buffer is cut, not refused: of 100 frames, columns(96, 200) returns 4
    // and columns(50, 20) none. first is clamped before end because it is the lower bound for end.
    first = std::clamp<std::int64_t>(first, 0, frames);
    end = std::clamp<std::int64_t>(end, first, frames);
    out.frames = end - first;
    out.data.resize(static_cast<std::size_t>(bands * out.frames));
    for (int b = 0; b < bands; ++b)
        std::copy_n(data.begin() + b * frames + first, out.frames, out.data.begin() + b * out.frames);
    return out;
}

LFM3AudioMelStream::LFM3AudioMelStream(LFM3AudioLogMel mel) : mel_(std::move(mel)) {}

LFM3AudioMelBuffer LFM3AudioMelStream::push(std::span<const float> samples, bool isFinal) {
    constexpr std::int64_t window = LFM3AudioLogMel::windowLength, hop = LFM3AudioLogMel::hopLength;
    if (finished_) return {};
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    totalSamples_ += static_cast<std::int64_t>(samples.size());
    const auto pending = static_cast<std::int64_t>(pending_.size());
    if (!isFinal) {
        if (pending < window) return {};
        // With 15,600 samples pending, e = 15,200 / 160 + 1 = 96 frames.
        const std::int64_t e = (pending - window) / hop + 1;
        auto frames = mel_.compute(pending_.data(), pending_.size(), e, emittedFrames_);
        // Drops one hop per frame, not one window, because the next frame overlaps the last by 240
        // samples. What remains is at least 240 and fewer than 400 samples.
        pending_.erase(pending_.begin(), pending_.begin() + e * hop);
        emittedFrames_ += e;
        return frames;
    }
    // The offline front end pads the whole stream to a whole number of frames (at least one).
    const std::int64_t padded =
        totalSamples_ < window ? window : window + (totalSamples_ - window + hop - 1) / hop * hop;
    // Frames of the padded stream less those already returned. A stream of 401 samples that has
    // emitted one frame pads to 560 and owes (560 - 400) / 160 + 1 - 1 = 1 more. One of exactly
    // 400 owes none, although 240 samples are still pending.
    const std::int64_t e = (padded - window) / hop + 1 - emittedFrames_;
    LFM3AudioMelBuffer frames;
    // The tail may be shorter than its frames; compute reads zeros past the end.
    if (e >= 1) frames = mel_.compute(pending_.data(), pending_.size(), e, emittedFrames_);
    pending_.clear();
    if (e > 0) emittedFrames_ += e;
    finished_ = true;
    return frames;
}

}  // namespace aurelon
