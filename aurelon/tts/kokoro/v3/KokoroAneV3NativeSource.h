#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

namespace aurelon {

// The harmonic excitation the version-3 decoder buckets take besides their features, made on the
// CPU: a sum of nine sine harmonics of the pitch curve (300 samples of 24 kHz audio per F0 value)
// and its short-time spectrum (11 bins, window 20, hop 5). No random numbers: the same F0 curve
// always gives the same waveform. Immutable; a copy per decode job is cheap enough.
//
//   const KokoroAneV3NativeSource source(fastFolder / "native-source.json");
//   const auto har = source.spectrum(source.waveform(f0));  // 22 rows of samples / 5 + 1 steps
class KokoroAneV3NativeSource {
public:
    // "native-source.json": "linear_weights" (9 harmonic weights), "linear_bias", "real_basis" and
    // "imag_basis" (11 bins x 20 window samples each, row-major; the analysis window is in them).
    struct Parameters {
        std::vector<float> linearWeights;
        float linearBias = 0;
        std::vector<float> realBasis;
        std::vector<float> imagBasis;
    };

    static constexpr std::size_t kHarmonics = 9;
    static constexpr std::size_t kBins = 11;
    static constexpr std::size_t kWindow = 20;
    static constexpr std::size_t kHop = 5;
    static constexpr std::size_t kSamplesPerValue = 300;
    static constexpr std::size_t kMaxF0Values = 4000;

    // Reads and checks the file; its read and JSON errors (also for nesting beyond the parser's
    // depth limit or a value of the wrong type) pass through unchanged.
    explicit KokoroAneV3NativeSource(const std::filesystem::path& parametersURL);
    // Throws KokoroAneV3Error::invalidInput("Invalid native source parameters") unless there are 9
    // weights and 220 values in each basis, all finite, and a finite bias.
    explicit KokoroAneV3NativeSource(Parameters parameters);

    const Parameters& parameters() const { return parameters_; }

    // 300 samples per F0 value (Hz). 1 to 4000 finite values, else
    // KokoroAneV3Error::invalidInput("Expected 1...4000 finite F0 frames").
    std::vector<float> waveform(std::span<const float> f0) const;

    // 22 rows of stepCount(N) values, row-major: magnitudes of bins 0 to 10, then their phases in
    // radians (bins 0 and 10: 0 or pi). An empty or non-finite waveform:
    // KokoroAneV3Error::invalidInput("Expected finite nonempty waveform").
    std::vector<float> spectrum(std::span<const float> waveform) const;

    static constexpr std::size_t stepCount(std::size_t samples) { return samples / kHop + 1; }

    // What passes reuse, one pass at a time: the waveform, the spectrum and the analysis scratch.
    struct Buffers {
        std::vector<float> waveform, spectrum, windows, product;
    };
    // The same two into the buffers (errors as above), with no allocation once they have held a
    // pass as long: buffers.spectrum then holds spectrum(waveform(f0)).
    void harmonics(std::span<const float> f0, Buffers& buffers) const;

private:
    void waveform(std::span<const float> f0, std::vector<float>& out) const;
    void spectrum(std::span<const float> waveform, Buffers& buffers) const;

    Parameters parameters_;
};

}  // namespace aurelon
