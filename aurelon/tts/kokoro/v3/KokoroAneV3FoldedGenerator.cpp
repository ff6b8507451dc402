#include "aurelon/tts/kokoro/v3/KokoroAneV3FoldedGenerator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>
#include <system_error>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/ModelOutputs.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Arrays.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Pipeline.h"
#include "platform/accelerate/Blas.h"
#include "platform/accelerate/Float16.h"
#include "platform/accelerate/VectorFunctions.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/ProcessInfo.h"

namespace aurelon {

namespace fs = std::filesystem;
namespace cm = platform::coreml;
namespace acc = platform::accelerate;

namespace {

using Geometry = KokoroAneV3FoldedGenerator::Geometry;
using Shape = std::vector<std::int64_t>;
constexpr int kBins = KokoroAneV3FoldedGenerator::kBins;
constexpr int kChannels = KokoroAneV3FoldedGenerator::kChannels;
constexpr int kFeatures = KokoroAneV3FoldedGenerator::kFeatureChannels;
constexpr int kStepRate = KokoroAneV3FoldedGenerator::kStepsPerHalfFrame;
constexpr int kHop = KokoroAneV3FoldedGenerator::kHop;
constexpr int kWindow = KokoroAneV3FoldedGenerator::kWindow;
// Phases of the space-to-depth fold of the harmonic spectrum, and the steps it shifts the row by.
constexpr int kFold = 6;
constexpr int kFoldShift = 3;
// Steps transformed together: their scratch stays in the cache.
constexpr std::int64_t kTailBlock = 1024;

// Steps per row: 60 per half-frame and five more.
std::int64_t rowSteps(const Geometry& g) {
    return std::int64_t{kStepRate} * g.width() + kHop;
}
std::int64_t foldedSteps(const Geometry& g) {
    return std::int64_t{10} * g.width() + kFoldShift;
}

struct Shapes {
    Shape xPre, har, harS2d, style, mask1, mask2;
    explicit Shapes(const Geometry& g)
        : xPre{g.rows, kFeatures, 1, g.width()},
          har{g.rows, kChannels, 1, rowSteps(g)},
          harS2d{g.rows, kChannels * kFold, 1, foldedSteps(g)},
          style{1, KokoroAneV3FoldedGenerator::kStyleWidth},
          mask1{g.rows, 1, 1, std::int64_t{10} * g.width()},
          mask2{g.rows, 1, 1, rowSteps(g)} {}
    std::vector<std::pair<const char*, const Shape*>> all() const {
        return {{"x_pre", &xPre}, {"har", &har}, {"har_s2d", &harS2d}, {"style_timbre", &style},
                {"sm1", &mask1},  {"zm1", &mask1}, {"sm2", &mask2},    {"zm2", &mask2}};
    }
};

// The half-precision bit pattern of 1.0.
constexpr std::uint16_t kHalfOne = 0x3C00;

// The part of a source sequence of `sourceLength` positions that a row starting at position
// `rowStart` and `length` long holds: [from, to) in the source's positions (empty when from >= to).
struct Window {
    std::int64_t from, to;
    Window(std::int64_t sourceLength, std::int64_t rowStart, std::int64_t length)
        : from(std::max<std::int64_t>(0, rowStart)), to(std::min(sourceLength, rowStart + length)) {}
    bool empty() const { return from >= to; }
    std::size_t size() const { return static_cast<std::size_t>(to - from); }
};

// A zero-filled float16 input array of the shape.
KokoroAneV3FoldedGenerator::Array halfArray(const Shape& shape) {
    return KokoroAneArrays::makeArray(shape, cm::MLMultiArrayDataType::float16, KokoroAneArrays::currentAllocation());
}

// The positions of each row a mask marks, in the row's own positions: every valid position (zero),
// and those the row's core owns (stats; the last row also owns everything past its core).
struct MaskSpans {
    std::int64_t length;  // positions per row: extra + rate * W
    struct Row {
        std::int64_t validFrom, validTo, ownedFrom, ownedTo;
    };
    std::vector<Row> rows;

    MaskSpans(int rate, int extra, std::int64_t valid, const Geometry& g)
        : length(extra + std::int64_t{rate} * g.width()) {
        const std::int64_t ownedPerRow = std::int64_t{rate} * g.core;
        rows.reserve(static_cast<std::size_t>(g.rows));
        for (int r = 0; r < g.rows; ++r) {
            const std::int64_t start = (std::int64_t{r} * g.core - g.halo) * rate;
            const std::int64_t validFrom = std::max<std::int64_t>(0, start);
            const std::int64_t validTo = std::min<std::int64_t>(valid, start + length);
            const std::int64_t ownedFrom = std::max(validFrom, ownedPerRow * r);
            const std::int64_t ownedTo = r + 1 == g.rows ? validTo : std::min(validTo, ownedPerRow * (r + 1));
            rows.push_back({validFrom - start, validTo - start, ownedFrom - start, ownedTo - start});
        }
    }

    // Writes `one` over the marked positions of zero-filled rows.
    template <class T>
    void fill(T* stats, T* zero, T one) const {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const Row& row = rows[r];
            const auto offset = static_cast<std::int64_t>(r) * length;
            if (row.validFrom < row.validTo) std::fill(zero + offset + row.validFrom, zero + offset + row.validTo, one);
            if (row.ownedFrom < row.ownedTo) std::fill(stats + offset + row.ownedFrom, stats + offset + row.ownedTo, one);
        }
    }
};

// A run of consecutive steps of a spectrum: 22 channels of `count` values, channel c of step
// `first` + i at data[c * channelStride + i].
struct SpectrumRun {
    std::int64_t first;
    std::int64_t count;
    const float* data;
    std::int64_t channelStride;
};

// The inverse transform of `steps` steps given as consecutive runs into `out` (5 (steps - 1)
// zero-filled samples): per block of steps, magnitudes and phases become real and imaginary parts,
// one product with the synthesis basis makes the windowed waveforms, which are overlap-added at hop 5
// straight into the cropped output (padded sample 5t + i is out[5t + i - 10]).
void synthesize(std::span<const SpectrumRun> runs, std::int64_t steps, float* out) {
    const std::vector<float>& basis = KokoroAneV3FoldedGenerator::synthesisBasis();
    const std::int64_t samples = kHop * (steps - 1);
    std::int64_t longest = 0;
    for (const SpectrumRun& run : runs) longest = std::max(longest, run.count);
    const std::int64_t block = std::min(longest, kTailBlock);
    // One block's spectrum (11 real rows, then 11 imaginary rows), its windowed waveforms (20 rows),
    // its phases with their sines and cosines.
    std::vector<float> spectrum(static_cast<std::size_t>(kChannels * block));
    std::vector<float> waves(static_cast<std::size_t>(kWindow * block));
    std::vector<float> phase(static_cast<std::size_t>(block)), sine(static_cast<std::size_t>(block)),
        cosine(static_cast<std::size_t>(block));
    for (const SpectrumRun& run : runs)
        for (std::int64_t done = 0; done < run.count; done += block) {
            const std::int64_t first = run.first + done;
            const std::int64_t count = std::min(block, run.count - done);
            const auto size = static_cast<std::size_t>(count);
            for (int b = 0; b < kBins; ++b) {
                float* real = spectrum.data() + b * count;
                float* imaginary = spectrum.data() + (kBins + b) * count;
                acc::vexpFast(run.data + b * run.channelStride + done, real, size);
                // The phase is the sine of the value, so it lies within [-1, 1], where the cosine is
                // positive: it is the root of one less the squared sine (at least 0.29, so the
                // difference loses nothing).
                acc::vsin(run.data + (kBins + b) * run.channelStride + done, phase.data(), size);
                acc::vsin(phase.data(), sine.data(), size);
                for (std::size_t i = 0; i < size; ++i) cosine[i] = 1.0f - sine[i] * sine[i];
                acc::vsqrt(cosine.data(), cosine.data(), size);
                acc::vmul(real, sine.data(), imaginary, size);
                acc::vmul(real, cosine.data(), real, size);
            }
            acc::sgemmUnbanded(false, false, kWindow, static_cast<int>(count), kChannels, 1.0f, basis.data(),
                               kChannels, spectrum.data(), static_cast<int>(count), 0.0f, waves.data(),
                               static_cast<int>(count));
            for (int i = 0; i < kWindow; ++i) {
                // Steps t of the block whose sample i lands inside the crop: 10 <= 5t + i < samples + 10.
                const std::int64_t low = std::max<std::int64_t>(first, (10 - i + kHop - 1) / kHop);
                const std::int64_t high = std::min(first + count, (samples + 10 - i + kHop - 1) / kHop);
                const float* wave = waves.data() + i * count;
                for (std::int64_t t = low; t < high; ++t) out[kHop * t + i - 10] += wave[t - first];
            }
        }
}

}  // namespace

std::optional<Geometry> Geometry::forBucket(std::int64_t frames) {
    // Far beyond any bucket: keeps every size derived from the cut (60 steps per half-frame) in range.
    if (frames < 1 || frames > (std::int64_t{1} << 24)) return std::nullopt;
    const std::int64_t halfFrames = 2 * frames;
    const std::int64_t rows = (halfFrames + 239) / 240;
    if (halfFrames % rows != 0) return std::nullopt;
    return Geometry{static_cast<int>(rows), static_cast<int>(halfFrames / rows), kHalo};
}

std::string KokoroAneV3FoldedGenerator::packageName(int bucket) {
    return kPackagePrefix + std::to_string(bucket);
}

const AppLogger& KokoroAneV3FoldedGenerator::logger() {
    static const AppLogger instance(AppLogger::defaultSubsystem, "KokoroAneV3FoldedGenerator");
    return instance;
}

bool KokoroAneV3FoldedGenerator::isEnabledByEnvironment() {
    const auto value = platform::foundation::ProcessInfo::environment("AURELON_KOKORO_FOLDED_GENERATOR");
    if (!value) return true;
    const auto first = value->find_first_not_of(" \t");
    if (first == std::string::npos) return true;
    std::string word = value->substr(first, value->find_last_not_of(" \t") - first + 1);
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return word != "0" && word != "false" && word != "off" && word != "no";
}

std::vector<int> KokoroAneV3FoldedGenerator::buckets(const fs::path& directory) {
    std::set<int> found;
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    if (error) return {};
    const std::string prefix = kPackagePrefix;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const fs::path& path = it->path();
        const std::string fileName = path.filename().string();
        if (fileName.rfind(prefix, 0) != 0) continue;
        const std::string extension = path.extension().string();
        if (extension == ".mlmodelc") {
            std::error_code statusError;
            if (!fs::is_directory(path, statusError) || !fs::is_regular_file(path / "coremldata.bin", statusError))
                continue;
        } else if (extension != ".mlpackage") {
            continue;
        }
        const std::string stem = path.stem().string();
        if (stem.size() <= prefix.size()) continue;
        const char* begin = stem.data() + prefix.size();
        const char* end = stem.data() + stem.size();
        int bucket = 0;
        const auto [next, parseError] = std::from_chars(begin, end, bucket);
        if (parseError != std::errc() || next != end) continue;
        found.insert(bucket);
    }
    return {found.begin(), found.end()};
}

KokoroAneV3FoldedGenerator::KokoroAneV3FoldedGenerator(const fs::path& directory, std::span<const int> buckets) {
    // Filled aside so that a failure leaves nothing half-built.
    KokoroAneV3FoldedGenerator loaded;
    for (const int bucket : buckets) {
        const std::string name = packageName(bucket);
        const auto geometry = Geometry::forBucket(bucket);
        if (!geometry) throw KokoroAneV3Error::missingModel(name);
        auto model = KokoroAneV3Pipeline::loadModel(directory, name, cm::MLComputeUnits::cpuAndNeuralEngine, false);
        const cm::MLModelDescription& description = model.model->modelDescription();
        const Shapes shapes(*geometry);
        for (const auto& [input, shape] : shapes.all()) {
            const auto it = description.inputDescriptionsByName.find(input);
            const bool matches = it != description.inputDescriptionsByName.end() &&
                                 it->second.multiArrayConstraint &&
                                 it->second.multiArrayConstraint->dataType == cm::MLMultiArrayDataType::float16 &&
                                 it->second.multiArrayConstraint->shape == *shape;
            if (!matches)
                throw KokoroAneV3Error::invalidInput(name + " input '" + input + "' does not match geometry " +
                                                     ModelOutputs::shapeText(*shape));
        }
        if (!description.outputDescriptionsByName.contains("logits"))
            throw KokoroAneV3Error::missingOutput(name + " logits");
        loaded.models[bucket] = std::move(model.model);
        loaded.geometries[bucket] = *geometry;
        loaded.compiledURLs[bucket] = std::move(model.compiledURL);
    }
    *this = std::move(loaded);
}

KokoroAneV3FoldedGenerator::Masks KokoroAneV3FoldedGenerator::masks(int rate, int extra, int valid,
                                                                    const Geometry& g) {
    const MaskSpans spans(rate, extra, valid, g);
    Masks masks{std::vector<float>(static_cast<std::size_t>(g.rows * spans.length)),
                std::vector<float>(static_cast<std::size_t>(g.rows * spans.length))};
    spans.fill(masks.stats.data(), masks.zero.data(), 1.0f);
    return masks;
}

std::map<std::string, KokoroAneV3FoldedGenerator::Array> KokoroAneV3FoldedGenerator::inputs(
    const cm::MLMultiArray& features, std::span<const float> har, std::span<const float> styleTimbre,
    int acousticFrames, const Geometry& g) {
    const std::int64_t halfFrames = 2 * std::int64_t{acousticFrames};
    const std::int64_t holds = std::int64_t{g.rows} * g.core;
    const std::int64_t steps = std::int64_t{120} * acousticFrames + 1;
    const Shape expectedFeatures{1, kFeatures, halfFrames};
    if (halfFrames <= 0 || holds < halfFrames || features.shape() != expectedFeatures ||
        static_cast<std::int64_t>(har.size()) != kChannels * steps || styleTimbre.size() != kStyleWidth)
        throw KokoroAneV3Error::invalidInput("Folded generator holds " + std::to_string(holds) +
                                             " x_pre frames; got " + std::to_string(halfFrames) + " with " +
                                             "features " + ModelOutputs::shapeText(features.shape()) + ", har " +
                                             std::to_string(har.size()) + ", style " +
                                             std::to_string(styleTimbre.size()));
    const Shapes shapes(g);
    const std::int64_t width = g.width(), length = rowSteps(g), folded = foldedSteps(g);
    // Everything is written as float16 straight into the zero-filled input arrays: the windows
    // outside the chunk stay zero.
    std::map<std::string, Array> result;

    // The features as half-precision bits: a contiguous float16 array (what the decoder gives) is
    // read where it lies, anything else rounded once.
    std::vector<std::uint16_t> converted;
    const std::uint16_t* featureBits = nullptr;
    if (features.dataType() == cm::MLMultiArrayDataType::float16 && KokoroAneArrays::isContiguous(features)) {
        featureBits = static_cast<const std::uint16_t*>(features.dataPointer());
    } else {
        converted = KokoroAneV3Arrays::float16Bits(features);
        featureBits = converted.data();
    }
    Array xPre = halfArray(shapes.xPre);
    {
        auto* rows = static_cast<std::uint16_t*>(xPre->dataPointer());
        for (int r = 0; r < g.rows; ++r) {
            const std::int64_t start = std::int64_t{r} * g.core - g.halo;
            const Window window(halfFrames, start, width);
            if (window.empty()) continue;
            for (int c = 0; c < kFeatures; ++c)
                std::memcpy(rows + (std::int64_t{r} * kFeatures + c) * width + (window.from - start),
                            featureBits + c * halfFrames + window.from, window.size() * sizeof(std::uint16_t));
        }
    }

    Array harRows = halfArray(shapes.har);
    Array harS2d = halfArray(shapes.harS2d);
    {
        auto* rows = static_cast<std::uint16_t*>(harRows->dataPointer());
        for (int r = 0; r < g.rows; ++r) {
            const std::int64_t start = std::int64_t{kStepRate} * (std::int64_t{r} * g.core - g.halo);
            const Window window(steps, start, length);
            if (window.empty()) continue;
            for (int c = 0; c < kChannels; ++c)
                acc::convertFloatToHalf(har.data() + c * steps + window.from,
                                        rows + (std::int64_t{r} * kChannels + c) * length + (window.from - start),
                                        window.size());
        }
        // Channel i * 6 + j at block k holds step 6k + j - 3 of channel i: the row shifted right by
        // three steps and split into blocks of six.
        auto* s2d = static_cast<std::uint16_t*>(harS2d->dataPointer());
        for (std::int64_t line = 0; line < std::int64_t{g.rows} * kChannels; ++line) {
            const std::uint16_t* source = rows + line * length;
            for (int j = 0; j < kFold; ++j) {
                std::uint16_t* target = s2d + (line * kFold + j) * folded;
                const std::int64_t first = j < kFoldShift ? 1 : 0;
                const std::int64_t last = std::min(folded, (length - 1 + kFoldShift - j) / kFold + 1);
                for (std::int64_t k = first; k < last; ++k) target[k] = source[kFold * k + j - kFoldShift];
            }
        }
    }

    Array style = halfArray(shapes.style);
    acc::convertFloatToHalf(styleTimbre.data(), static_cast<std::uint16_t*>(style->dataPointer()), kStyleWidth);

    Array sm1 = halfArray(shapes.mask1), zm1 = halfArray(shapes.mask1);
    MaskSpans(10, 0, 20 * std::int64_t{acousticFrames}, g)
        .fill(static_cast<std::uint16_t*>(sm1->dataPointer()), static_cast<std::uint16_t*>(zm1->dataPointer()),
              kHalfOne);
    Array sm2 = halfArray(shapes.mask2), zm2 = halfArray(shapes.mask2);
    MaskSpans(kStepRate, kHop, steps, g)
        .fill(static_cast<std::uint16_t*>(sm2->dataPointer()), static_cast<std::uint16_t*>(zm2->dataPointer()),
              kHalfOne);

    result["x_pre"] = std::move(xPre);
    result["har"] = std::move(harRows);
    result["har_s2d"] = std::move(harS2d);
    result["style_timbre"] = std::move(style);
    result["sm1"] = std::move(sm1);
    result["zm1"] = std::move(zm1);
    result["sm2"] = std::move(sm2);
    result["zm2"] = std::move(zm2);
    return result;
}

std::vector<float> KokoroAneV3FoldedGenerator::readRows(const cm::MLMultiArray& array) {
    const Shape& shape = array.shape();
    const Shape& strides = array.strides();
    const bool half = array.dataType() == cm::MLMultiArrayDataType::float16;
    if (shape.size() != 4 || shape[2] != 1 || strides[3] != 1 ||
        !(half || array.dataType() == cm::MLMultiArrayDataType::float32))
        return KokoroAneV3Arrays::readFloats(array);
    const std::int64_t n = shape[3];
    std::vector<float> values(static_cast<std::size_t>(shape[0] * shape[1] * n));
    for (std::int64_t row = 0; row < shape[0]; ++row)
        for (std::int64_t channel = 0; channel < shape[1]; ++channel) {
            const std::int64_t offset = row * strides[0] + channel * strides[1];
            float* target = values.data() + (row * shape[1] + channel) * n;
            if (half)
                acc::convertHalfToFloat(static_cast<const std::uint16_t*>(array.dataPointer()) + offset, target,
                                        static_cast<std::size_t>(n));
            else
                std::memcpy(target, static_cast<const float*>(array.dataPointer()) + offset,
                            static_cast<std::size_t>(n) * sizeof(float));
        }
    return values;
}

std::vector<float> KokoroAneV3FoldedGenerator::predict(int bucket, const std::map<std::string, Array>& inputs,
                                                       std::stop_token stop) const {
    const std::string name = packageName(bucket);
    const auto model = models.find(bucket);
    const auto geometry = geometries.find(bucket);
    if (model == models.end() || geometry == geometries.end() || !model->second)
        throw KokoroAneV3Error::missingModel(name);
    platform::dispatch::checkCancellation(stop);
    std::map<std::string, cm::MLFeatureValue> features;
    for (const auto& [input, array] : inputs) features.emplace(input, cm::MLFeatureValue(array));
    const auto output = model->second->prediction(cm::MLDictionaryFeatureProvider(std::move(features)));
    const auto logits = output->featureValue("logits");
    const Geometry& g = geometry->second;
    const Shape expected{g.rows, kChannels, 1, rowSteps(g)};
    if (!logits || !logits->multiArrayValue() || logits->multiArrayValue()->shape() != expected)
        throw KokoroAneV3Error::missingOutput(name + " logits");
    return readRows(*logits->multiArrayValue());
}

const std::vector<float>& KokoroAneV3FoldedGenerator::synthesisBasis() {
    static const std::vector<float> basis = [] {
        std::vector<float> values(kWindow * kChannels);
        double window[kWindow];
        for (int n = 0; n < kWindow; ++n) window[n] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kWindow);
        const double normaliser = window[0] * window[0] + window[5] * window[5] + window[10] * window[10] +
                                  window[15] * window[15];
        for (int n = 0; n < kWindow; ++n)
            for (int k = 0; k < kBins; ++k) {
                const double gain = (k == 0 || k == kBins - 1 ? 1.0 : 2.0) / kWindow;
                const double angle = 2 * std::numbers::pi * k * n / kWindow;
                values[n * kChannels + k] = static_cast<float>(gain * window[n] * std::cos(angle) / normaliser);
                values[n * kChannels + kBins + k] =
                    static_cast<float>(-gain * window[n] * std::sin(angle) / normaliser);
            }
        return values;
    }();
    return basis;
}

std::vector<float> KokoroAneV3FoldedGenerator::tail(std::span<const float> logits, int frames) {
    if (frames < 1 || logits.size() != static_cast<std::size_t>(kChannels) * static_cast<std::size_t>(frames))
        throw KokoroAneV3Error::invalidInput("Folded generator spectrum of " + std::to_string(logits.size()) +
                                             " values does not hold " + std::to_string(frames) + " steps");
    const std::int64_t n = frames;
    std::vector<float> samples(static_cast<std::size_t>(kHop * (n - 1)), 0.0f);
    const SpectrumRun whole{0, n, logits.data(), n};
    synthesize(std::span(&whole, 1), n, samples.data());
    return samples;
}

std::vector<float> KokoroAneV3FoldedGenerator::audio(std::span<const float> logits, int acousticFrames,
                                                     const Geometry& g) {
    const std::int64_t length = rowSteps(g);
    if (acousticFrames < 1 || 2 * std::int64_t{acousticFrames} > std::int64_t{g.rows} * g.core ||
        logits.size() != static_cast<std::size_t>(g.rows * kChannels * length))
        throw KokoroAneV3Error::invalidInput("Folded generator output of " + std::to_string(logits.size()) +
                                             " values does not fit " + std::to_string(acousticFrames) +
                                             " frames in " + std::to_string(g.rows) + " rows");
    const std::int64_t steps = std::int64_t{120} * acousticFrames + 1;
    const std::int64_t halo = std::int64_t{kStepRate} * g.halo;
    const std::int64_t owned = std::int64_t{kStepRate} * g.core;
    // Each row's owned span is transformed where it lies in the model's output: no joined copy.
    std::vector<SpectrumRun> runs;
    runs.reserve(static_cast<std::size_t>(g.rows));
    for (int r = 0; r < g.rows; ++r) {
        const std::int64_t a = owned * r;
        const std::int64_t b = r + 1 == g.rows ? steps : std::min(owned * (r + 1), steps);
        if (a >= b) continue;
        runs.push_back({a, std::min(length - halo, b - a), logits.data() + std::int64_t{r} * kChannels * length + halo,
                        length});
    }
    std::vector<float> samples(static_cast<std::size_t>(kHop * (steps - 1)), 0.0f);
    synthesize(runs, steps, samples.data());
    return samples;
}

}  // namespace aurelon
