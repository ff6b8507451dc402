/*
 * Turns audio samples into a frame-major array of log mel values. The window, the filter weights
 * and each band's non-zero range are computed on first use into one static that all extractors
 * read and none changes. extract() takes the frames in groups as wide as the batched transform,
 * and each group goes through framing, windowed transform, magnitude, filter bank and logarithm in
 * one pass. Groups write to separate stretches of the result, so they run in parallel without a
 * lock.
 */
#include "aurelon/tts/vesktts/VeskTtsMelExtractor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "aurelon/tts/vesktts/VeskTtsConstants.h"
#include "platform/accelerate/Parallel.h"
#include "platform/accelerate/RealFFT.h"
#include "platform/accelerate/VectorOps.h"

namespace aurelon {

namespace {

namespace C = VeskTtsConstants;
// A real transform of 1,024 samples has 513 distinct bins, from 0 Hz up to and including the
// Nyquist frequency.
constexpr std::size_t kBins = C::nFFT / 2 + 1;
// Holds one float per frame of a group. Its width must equal the transform's lane count, because
// extract() copies one bin's values for the whole group straight into it.
typedef float FrameLanes
    __attribute__((vector_size(platform::accelerate::BatchedRealFFT::lanes * sizeof(float))));

struct Tables {
    std::vector<float> window;
    std::vector<float> filterbank;
    // The first and one past the last non-zero bin of each band, so the products skip the zeros.
    std::vector<std::size_t> first, end;
};

// Dividing by length instead of length − 1 makes the window periodic: for 1,024 the first value is
// 0, the peak of 1 falls at 512, and the closing 0 at 1,024 is left out.
std::vector<float> periodicHannWindow(int length) {
    std::vector<float> window(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i)
        window[static_cast<std::size_t>(i)] =
            (1.0f - std::cos(static_cast<float>(i) * 6.283185f / static_cast<float>(length))) * 0.5f;
    return window;
}

// Places nMels + 2 edges at equal mel steps from 0 to Nyquist; band b rises from edge b to edge b
// + 1 and falls to edge b + 2. At 24,000 Hz with 100 bands the step is about 32.3 mel, so band 0
// has edges near 0, 20.4 and 41.3 Hz. Its one non-zero bin is bin 1 at 23.4 Hz, with a weight of
// about 0.85.
std::vector<float> htkMelFilterbank(int nFFT, int nMels, int sampleRate) {
    const double nyquist = sampleRate / 2.0;
    const double melMax = 2595.0 * std::log10(1.0 + nyquist / 700.0);
    std::vector<double> hz(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t i = 0; i < hz.size(); ++i) {
        const double mel = melMax * static_cast<double>(i) / static_cast<double>(nMels + 1);
        hz[i] = 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
    }
    const std::size_t bins = static_cast<std::size_t>(nFFT / 2 + 1);
    std::vector<float> bank(static_cast<std::size_t>(nMels) * bins, 0.0f);
    for (std::size_t b = 0; b < static_cast<std::size_t>(nMels); ++b)
        for (std::size_t k = 0; k < bins; ++k) {
            const double f = nyquist * static_cast<double>(k) / static_cast<double>(nFFT / 2);
            const double rising = (f - hz[b]) / (hz[b + 1] - hz[b]);
            const double falling = (hz[b + 2] - f) / (hz[b + 2] - hz[b + 1]);
            // The lower of the two slopes traces the triangle. Outside the band one of them is
            // negative, which the clamp turns into an exact 0 that tables() can skip.
            bank[b * bins + k] = static_cast<float>(std::max(0.0, std::min(rising, falling)));
        }
    return bank;
}

// C++ runs the initialiser of a local static once even if several threads arrive together, so the
// returned reference is complete and stays valid.
const Tables& tables() {
    static const Tables instance = [] {
        Tables t;
        t.window = periodicHannWindow(C::nFFT);
        t.filterbank = htkMelFilterbank(C::nFFT, C::nMels, C::melSampleRate);
        for (std::size_t b = 0; b < static_cast<std::size_t>(C::nMels); ++b) {
            const float* row = t.filterbank.data() + b * kBins;
            // These start values leave first above end when a band has no weight at all; such a
            // band is stored as the empty range 0 to 0 and its sum stays zero.
            std::size_t first = kBins, end = 0;
            for (std::size_t k = 0; k < kBins; ++k)
                if (row[k] != 0.0f) {
                    first = std::min(first, k);
                    end = k + 1;
                }
            t.first.push_back(first < end ? first : 0);
            t.end.push_back(end);
        }
        return t;
    }();
    return instance;
}

}  // namespace

// Building the tables here spares the first extract() that cost.
VeskTtsMelExtractor::VeskTtsMelExtractor() : fft_(platform::accelerate::BatchedRealFFT::make(C::nFFT)) {
    tables();
}

// Defined here because the header only forward-declares the transform, and unique_ptr needs the
// complete type to delete it.
VeskTtsMelExtractor::~VeskTtsMelExtractor() = default;

const std::vector<float>& VeskTtsMelExtractor::hannWindow() {
    return tables().window;
}

const std::vector<float>& VeskTtsMelExtractor::melFilterbankFlat() {
    return tables().filterbank;
}

// Adding half a hop before the division rounds to the nearest hop: 24,000 samples give 24,128 /
// 256 = 94 frames.
std::int64_t VeskTtsMelExtractor::frameCount(std::int64_t sampleCount) {
    return (sampleCount + C::hopLength / 2) / C::hopLength;
}

std::vector<float> VeskTtsMelExtractor::extract(std::span<const float> audio) {
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t frames = frameCount(n);
    if (n == 0 || frames < 1 || !fft_) return {};
    const Tables& t = tables();
    // Frames read the prompt where it is; only those that reach past an end read a reflected copy of
    // their stretch (sample p of the padded prompt is reflectPad's, from this formula).
    constexpr auto pad = static_cast<std::int64_t>(C::nFFT / 2);
    // With n = 130, p = 512 reads sample 0 and p = 511 sample 1, while p = 0 would need sample 512
    // and is clamped to 129. Past the end, p = 642 reads sample 128.
    const auto padded = [&](std::int64_t p) {
        const std::int64_t k = p - pad;
        if (k < 0) return audio[static_cast<std::size_t>(std::min(n - 1, -k))];
        if (k < n) return audio[static_cast<std::size_t>(k)];
        const std::int64_t back = n - 2 - (k - n);
        return audio[static_cast<std::size_t>(back >= 0 ? back : 0)];
    };

    const auto bands = static_cast<std::size_t>(C::nMels);
    std::vector<float> mel(static_cast<std::size_t>(frames) * bands);
    // Frames are independent and transformed a group at a time; groups go over the pool in bands,
    // each frame's arithmetic the same whichever thread and group it falls in.
    constexpr std::size_t L = platform::accelerate::BatchedRealFFT::lanes;
    const platform::accelerate::BatchedRealFFT& fft = *fft_;
    const std::int64_t groups = (frames + static_cast<std::int64_t>(L) - 1) / static_cast<std::int64_t>(L);
    // A group costs about 200,000 operations (transforms, magnitudes, bands and their logarithms).
    platform::accelerate::parallelFor(groups, 200000, [&](std::int64_t firstGroup, std::int64_t lastGroup) {
        // Each call of the lambda owns its buffers and reuses them for all its groups. Bin k of
        // the group's frame f lies at k × L + f.
        std::vector<float> re(kBins * L), im(kBins * L), edge;
        for (std::int64_t g = firstGroup; g < lastGroup; ++g) {
            const std::int64_t first = g * static_cast<std::int64_t>(L);
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(L, frames - first));
            const std::int64_t begin = first * C::hopLength;
            // Neighbouring frames overlap, so a group spans count − 1 hops plus one window: four
            // frames need 3 × 256 + 1,024 = 1,792 samples.
            const std::int64_t end = begin + static_cast<std::int64_t>(count - 1) * C::hopLength + C::nFFT;
            const float* source = nullptr;
            // In padded positions the recording occupies 512 up to n + 512. The first group begins
            // at 0 and so always takes the copy.
            if (begin < pad || end > n + pad) {
                edge.resize(static_cast<std::size_t>(end - begin));
                for (std::int64_t p = begin; p < end; ++p)
                    edge[static_cast<std::size_t>(p - begin)] = padded(p);
                source = edge.data();
            } else {
                source = audio.data() + (begin - pad);
            }
            fft.forward(source, C::hopLength, count, t.window.data(), re.data(), im.data());
            // Magnitudes in place of the real parts, by the vectorised routines.
            float* magnitude = re.data();
            platform::accelerate::vsq(re.data(), re.data(), kBins * L);
            platform::accelerate::vsq(im.data(), im.data(), kBins * L);
            platform::accelerate::vadd(re.data(), im.data(), magnitude, kBins * L);
            platform::accelerate::vsqrt(magnitude, magnitude, kBins * L);
            for (std::size_t b = 0; b < bands; ++b) {
                const float* row = t.filterbank.data() + b * kBins;
                // One sum per frame of the group, in a vector's lanes.
                FrameLanes sum = {};
                for (std::size_t k = t.first[b]; k < t.end[b]; ++k) {
                    FrameLanes m;
                    // memcpy loads the lanes without requiring the vector type's alignment, which
                    // a float buffer need not have at k × L.
                    std::memcpy(&m, magnitude + k * L, sizeof m);
                    sum += row[k] * m;
                }
                // In a last, part-filled group only the first count lanes are real frames; writing
                // the others would run past the end of mel.
                for (std::size_t f = 0; f < count; ++f)
                    mel[(static_cast<std::size_t>(first) + f) * bands + b] =
                        std::log(std::max(sum[f], C::logMelFloor));
            }
        }
    });
    return mel;
}

}  // namespace aurelon
