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
#include "aurelon/tts/kokoro/v3/KokoroAneV3Arrays.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Pipeline.h"
#include "platform/accelerate/Blas.h"
#include "platform/accelerate/Float16.h"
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

// Copies source[from, to) of a sequence that starts at absolute position `start` in the row into a
// row whose first position is absolute position `rowStart` and which is `length` long.
void copyWindow(const float* source, std::int64_t sourceLength, std::int64_t rowStart, std::int64_t length,
                float* row) {
    const std::int64_t from = std::max<std::int64_t>(0, rowStart);
    const std::int64_t to = std::min(sourceLength, rowStart + length);
    if (from < to) std::memcpy(row + (from - rowStart), source + from, static_cast<std::size_t>(to - from) * sizeof(float));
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
    const std::int64_t n = extra + std::int64_t{rate} * g.width();
    const std::int64_t ownedPerRow = std::int64_t{rate} * g.core;
    Masks masks{std::vector<float>(static_cast<std::size_t>(g.rows * n)),
                std::vector<float>(static_cast<std::size_t>(g.rows * n))};
    for (int r = 0; r < g.rows; ++r) {
        const std::int64_t start = (std::int64_t{r} * g.core - g.halo) * rate;
        // Positions h of the row that are real data, and those of them the row's core owns (the last
        // row also owns everything past its core).
        const std::int64_t validFrom = std::max<std::int64_t>(0, start);
        const std::int64_t validTo = std::min<std::int64_t>(valid, start + n);
        const std::int64_t ownedFrom = std::max(validFrom, ownedPerRow * r);
        const std::int64_t ownedTo = r + 1 == g.rows ? validTo : std::min(validTo, ownedPerRow * (r + 1));
        float* zero = masks.zero.data() + r * n;
        float* stats = masks.stats.data() + r * n;
        if (validFrom < validTo) std::fill(zero + (validFrom - start), zero + (validTo - start), 1.0f);
        if (ownedFrom < ownedTo) std::fill(stats + (ownedFrom - start), stats + (ownedTo - start), 1.0f);
    }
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

    std::vector<float> xPre(static_cast<std::size_t>(g.rows * kFeatures * width));
    {
        const std::vector<float> values = KokoroAneV3Arrays::readFloats(features);
        for (int r = 0; r < g.rows; ++r) {
            const std::int64_t start = std::int64_t{r} * g.core - g.halo;
            for (int c = 0; c < kFeatures; ++c)
                copyWindow(values.data() + c * halfFrames, halfFrames, start, width,
                           xPre.data() + (std::int64_t{r} * kFeatures + c) * width);
        }
    }
    std::vector<float> harRows(static_cast<std::size_t>(g.rows * kChannels * length));
    for (int r = 0; r < g.rows; ++r) {
        const std::int64_t start = std::int64_t{kStepRate} * (std::int64_t{r} * g.core - g.halo);
        for (int c = 0; c < kChannels; ++c)
            copyWindow(har.data() + c * steps, steps, start, length,
                       harRows.data() + (std::int64_t{r} * kChannels + c) * length);
    }
    // Channel i * 6 + j at block k holds step 6k + j - 3 of channel i: the row shifted right by three
    // steps and split into blocks of six.
    std::vector<float> harS2d(static_cast<std::size_t>(g.rows * kChannels * kFold * folded));
    for (std::int64_t line = 0; line < std::int64_t{g.rows} * kChannels; ++line) {
        const float* source = harRows.data() + line * length;
        for (int j = 0; j < kFold; ++j) {
            float* target = harS2d.data() + (line * kFold + j) * folded;
            const std::int64_t first = j < kFoldShift ? 1 : 0;
            const std::int64_t last = std::min(folded, (length - 1 + kFoldShift - j) / kFold + 1);
            for (std::int64_t k = first; k < last; ++k) target[k] = source[kFold * k + j - kFoldShift];
        }
    }
    const Masks low = masks(10, 0, static_cast<int>(20 * std::int64_t{acousticFrames}), g);
    const Masks high = masks(kStepRate, kHop, static_cast<int>(steps), g);

    std::map<std::string, Array> result;
    result["x_pre"] = KokoroAneV3Arrays::float16Array(shapes.xPre, xPre);
    result["har"] = KokoroAneV3Arrays::float16Array(shapes.har, harRows);
    result["har_s2d"] = KokoroAneV3Arrays::float16Array(shapes.harS2d, harS2d);
    result["style_timbre"] = KokoroAneV3Arrays::float16Array(shapes.style, styleTimbre);
    result["sm1"] = KokoroAneV3Arrays::float16Array(shapes.mask1, low.stats);
    result["zm1"] = KokoroAneV3Arrays::float16Array(shapes.mask1, low.zero);
    result["sm2"] = KokoroAneV3Arrays::float16Array(shapes.mask2, high.stats);
    result["zm2"] = KokoroAneV3Arrays::float16Array(shapes.mask2, high.zero);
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
    const std::vector<float>& basis = synthesisBasis();
    std::vector<float> padded(static_cast<std::size_t>(kHop * n + 15), 0.0f);
    const std::int64_t block = std::min(n, kTailBlock);
    // One block's spectrum (11 real rows, then 11 imaginary rows), its windowed waveforms (20 rows)
    // and its phases.
    std::vector<float> spectrum(static_cast<std::size_t>(kChannels * block));
    std::vector<float> waves(static_cast<std::size_t>(kWindow * block));
    std::vector<float> phase(static_cast<std::size_t>(block)), sine(static_cast<std::size_t>(block)),
        cosine(static_cast<std::size_t>(block));
    for (std::int64_t first = 0; first < n; first += block) {
        const std::int64_t count = std::min(block, n - first);
        const auto size = static_cast<std::size_t>(count);
        for (int b = 0; b < kBins; ++b) {
            float* real = spectrum.data() + b * count;
            float* imaginary = spectrum.data() + (kBins + b) * count;
            acc::vexp(logits.data() + b * n + first, real, size);
            acc::vsin(logits.data() + (kBins + b) * n + first, phase.data(), size);
            acc::vsincos(phase.data(), sine.data(), cosine.data(), size);
            acc::vmul(real, sine.data(), imaginary, size);
            acc::vmul(real, cosine.data(), real, size);
        }
        acc::sgemmUnbanded(false, false, kWindow, static_cast<int>(count), kChannels, 1.0f, basis.data(), kChannels,
                           spectrum.data(), static_cast<int>(count), 0.0f, waves.data(), static_cast<int>(count));
        // Overlap-add: sample i of step t lands at 5t + i.
        for (int i = 0; i < kWindow; ++i) {
            const float* wave = waves.data() + i * count;
            float* target = padded.data() + kHop * first + i;
            for (std::int64_t t = 0; t < count; ++t) target[kHop * t] += wave[t];
        }
    }
    return std::vector<float>(padded.begin() + 10, padded.begin() + kHop * n + 5);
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
    std::vector<float> spectrum(static_cast<std::size_t>(kChannels * steps));
    for (int r = 0; r < g.rows; ++r) {
        const std::int64_t a = owned * r;
        const std::int64_t b = r + 1 == g.rows ? steps : std::min(owned * (r + 1), steps);
        if (a >= b) continue;
        const std::int64_t count = std::min(length - halo, b - a);
        for (int c = 0; c < kChannels; ++c)
            std::memcpy(spectrum.data() + c * steps + a,
                        logits.data() + (std::int64_t{r} * kChannels + c) * length + halo,
                        static_cast<std::size_t>(count) * sizeof(float));
    }
    return tail(spectrum, static_cast<int>(steps));
}

}  // namespace aurelon
