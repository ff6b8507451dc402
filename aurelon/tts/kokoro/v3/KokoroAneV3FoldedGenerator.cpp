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
#include "platform/accelerate/Parallel.h"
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

// Padding columns on each side of the windowed waveforms: a sample sums the windows of four steps,
// the outermost three of which may lie before the first step or past the last.
constexpr std::int64_t kWavePad = 3;
// Per band of the transform: one block's spectrum (11 real rows, then 11 imaginary rows) and its
// phases.
constexpr std::int64_t kBandScratch = (kChannels + 1) * kTailBlock;

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define KOKORO_FOLD_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KOKORO_FOLD_CLONES
#endif

// Magnitudes (in `real`) at phases p in [-1, 1] become real and imaginary parts, m cos p and
// m sin p. On that interval the series of the sine and cosine to p^11 and p^12 leave out less than
// p^13 / 13! and p^14 / 14!, far below a float's precision, and the loop runs on vector registers.
KOKORO_FOLD_CLONES void rotate(const float* __restrict phase, float* __restrict real, float* __restrict imaginary,
                               std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float p = phase[i], q = p * p;
        const float sine =
            p * (1.0f + q * (-1.0f / 6 + q * (1.0f / 120 + q * (-1.0f / 5040 + q * (1.0f / 362880 + q * (-1.0f / 39916800))))));
        const float cosine =
            1.0f + q * (-0.5f + q * (1.0f / 24 + q * (-1.0f / 720 + q * (1.0f / 40320 + q * (-1.0f / 3628800 +
                                                                                             q * (1.0f / 479001600))))));
        const float magnitude = real[i];
        imaginary[i] = magnitude * sine;
        real[i] = magnitude * cosine;
    }
}

// One block of the fixed grid, steps [first, first + count): magnitudes and phases of the runs that
// cover it become real and imaginary parts, and one product with the synthesis basis writes the
// block's windowed waveforms into `waves` (20 rows of `stride`, column kWavePad + step).
void transformBlock(std::span<const SpectrumRun> runs, std::int64_t first, std::int64_t count, float* scratch,
                    float* waves, std::int64_t stride) {
    float* spectrum = scratch;
    float* phase = scratch + kChannels * kTailBlock;
    // Steps no run covers stay silent.
    std::fill_n(spectrum, kChannels * count, 0.0f);
    for (const SpectrumRun& run : runs) {
        const std::int64_t from = std::max(first, run.first), to = std::min(first + count, run.first + run.count);
        if (from >= to) continue;
        const auto size = static_cast<std::size_t>(to - from);
        const std::int64_t in = from - run.first, at = from - first;
        for (int b = 0; b < kBins; ++b) {
            float* real = spectrum + b * count + at;
            float* imaginary = spectrum + (kBins + b) * count + at;
            acc::vexpFast(run.data + b * run.channelStride + in, real, size);
            // The phase is the sine of the value, so it lies within [-1, 1].
            acc::vsin(run.data + (kBins + b) * run.channelStride + in, phase, size);
            rotate(phase, real, imaginary, size);
        }
    }
    const std::vector<float>& basis = KokoroAneV3FoldedGenerator::synthesisBasis();
    acc::sgemmUnbanded(false, false, kWindow, static_cast<int>(count), kChannels, 1.0f, basis.data(), kChannels,
                       spectrum, static_cast<int>(count), 0.0f, waves + kWavePad + first, static_cast<int>(stride));
}

// The inverse transform of `steps` steps given as runs into `out` (5 (steps - 1) samples): the
// windowed waveforms of each block of a fixed grid (kTailBlock steps), then each sample the sum of
// the four windows over it, in the order of their steps (padded sample 5t + i is out[5t + i - 10]).
// The grid and the order never depend on the split, so any number of bands gives the same bits.
void synthesize(std::span<const SpectrumRun> runs, std::int64_t steps, float* out,
                KokoroAneV3FoldedGenerator::TransformScratch& scratch, int bands) {
    const std::int64_t samples = kHop * (steps - 1);
    const std::int64_t blocks = (steps + kTailBlock - 1) / kTailBlock;
    const std::int64_t stride = steps + 2 * kWavePad;
    // About 600 operations a step: 33 transcendental functions and the 440 multiply-adds of the basis.
    const std::int64_t parts =
        bands > 0 ? std::min<std::int64_t>(bands, blocks)
                  : acc::bandsFor(600 * steps, blocks, 1, std::int64_t{1} << 17, std::int64_t{1} << 19);
    scratch.waves.resize(static_cast<std::size_t>(kWindow * stride));
    scratch.bands.resize(static_cast<std::size_t>(std::max<std::int64_t>(parts, 1) * kBandScratch));
    float* waves = scratch.waves.data();
    for (int i = 0; i < kWindow; ++i) {
        std::fill_n(waves + i * stride, kWavePad, 0.0f);
        std::fill_n(waves + i * stride + kWavePad + steps, kWavePad, 0.0f);
    }
    float* bandScratch = scratch.bands.data();
    // Band p takes blocks [blocks p / parts, blocks (p + 1) / parts). Element-wise work inside stays
    // on the band's thread, whatever the split.
    acc::inBands(parts, parts, 1, [&](std::int64_t begin, std::int64_t end) {
        const acc::detail::InBand inside;
        for (std::int64_t p = begin; p < end; ++p)
            for (std::int64_t block = blocks * p / parts; block < blocks * (p + 1) / parts; ++block) {
                const std::int64_t first = block * kTailBlock;
                transformBlock(runs, first, std::min(kTailBlock, steps - first), bandScratch + p * kBandScratch, waves,
                               stride);
            }
    });
    // Sample n (padded p = n + 10 = 5j + r) sums windows i = r + 15, r + 10, r + 5, r of steps j - 3
    // to j; the padding columns stand for steps outside the spectrum.
    const auto at = [&](std::int64_t i, std::int64_t t) { return waves[i * stride + kWavePad + t]; };
    acc::inBands(parts, samples, 1, [&](std::int64_t begin, std::int64_t end) {
        std::int64_t j = (begin + 10) / kHop, r = (begin + 10) % kHop;
        for (std::int64_t n = begin; n < end; ++n) {
            out[n] = at(r + 15, j - 3) + at(r + 10, j - 2) + at(r + 5, j - 1) + at(r, j);
            if (++r == kHop) r = 0, ++j;
        }
    });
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
    Workspace workspace(g);
    workspace.writeSource(har, styleTimbre, acousticFrames);
    workspace.writeFeatures(features, acousticFrames);
    return workspace.inputs();
}

KokoroAneV3FoldedGenerator::Workspace::Workspace(const Geometry& g) {
    use(g);
}

void KokoroAneV3FoldedGenerator::Workspace::use(const Geometry& g) {
    if (!inputs_.empty() && g == geometry_) return;
    const Shapes shapes(g);
    const auto all = shapes.all();
    const auto count = [](const Shape& shape) {
        std::int64_t n = 1;
        for (const std::int64_t d : shape) n *= d;
        return n;
    };
    const auto allocation = KokoroAneArrays::currentAllocation();
    std::map<std::string, Array> inputs;
    if (allocation == KokoroAneArrays::InputAllocation::guard) {
        // Each array with its protected page right behind it, like every other input in this mode.
        inputs_.clear();
        block_.reset();
        std::size_t bytes = 0;
        for (const auto& [name, shape] : all) {
            inputs[name] = halfArray(*shape);
            bytes += static_cast<std::size_t>(count(*shape)) * sizeof(std::uint16_t);
        }
        inputs_ = std::move(inputs);
        bytes_ = bytes;
        geometry_ = g;
        return;
    }
    // Each array starts on a 64-byte boundary; in slack mode zeros follow it, as they follow an array
    // of its own.
    constexpr std::int64_t kAligned = KokoroAneArrays::kAlignment / sizeof(std::uint16_t);
    const std::int64_t slack = allocation == KokoroAneArrays::InputAllocation::slack
                                   ? static_cast<std::int64_t>(KokoroAneArrays::kSlackBytes / sizeof(std::uint16_t))
                                   : 0;
    std::vector<std::int64_t> offsets;
    std::int64_t end = 0;
    for (const auto& entry : all) {
        offsets.push_back((end + kAligned - 1) / kAligned * kAligned);
        end = offsets.back() + count(*entry.second) + slack;
    }
    if (!block_ || block_->shape()[0] < end) {
        inputs_.clear();
        block_.reset();
        const Shape blockShape{end};
        block_ = KokoroAneArrays::makeArray(blockShape, cm::MLMultiArrayDataType::float16,
                                            KokoroAneArrays::InputAllocation::exact);
        bytes_ = static_cast<std::size_t>(end) * sizeof(std::uint16_t);
    }
    auto* base = static_cast<std::uint16_t*>(block_->dataPointer());
    for (std::size_t a = 0; a < all.size(); ++a) {
        const Shape& shape = *all[a].second;
        inputs[all[a].first] = cm::MLMultiArray::view(block_, offsets[a], shape, cm::MLMultiArray::contiguousStrides(shape));
        // What lies between this array and the next may hold an earlier layout's values.
        const std::int64_t gapEnd = a + 1 < all.size() ? offsets[a + 1] : end;
        std::fill(base + offsets[a] + count(shape), base + gapEnd, std::uint16_t{0});
    }
    inputs_ = std::move(inputs);
    geometry_ = g;
}

void KokoroAneV3FoldedGenerator::Workspace::release() {
    inputs_.clear();
    block_.reset();
    bytes_ = 0;
    geometry_ = {};
    logits = {};
    transform = {};
    converted_ = {};
}

namespace {

// Writes `length` values of a row that holds source positions [window.from, window.to) from
// `rowStart` on: zeros, `copy(target, first, count)` for the window, zeros.
template <class Copy>
void writeRow(std::uint16_t* row, std::int64_t length, std::int64_t rowStart, const Window& window, const Copy& copy) {
    if (window.empty()) {
        std::fill_n(row, length, std::uint16_t{0});
        return;
    }
    const std::int64_t begin = window.from - rowStart, end = window.to - rowStart;
    std::fill_n(row, begin, std::uint16_t{0});
    copy(row + begin, window.from, static_cast<std::size_t>(end - begin));
    std::fill(row + end, row + length, std::uint16_t{0});
}

}  // namespace

void KokoroAneV3FoldedGenerator::Workspace::writeSource(std::span<const float> har,
                                                        std::span<const float> styleTimbre, int acousticFrames) {
    const Geometry& g = geometry_;
    const std::int64_t halfFrames = 2 * std::int64_t{acousticFrames};
    const std::int64_t holds = std::int64_t{g.rows} * g.core;
    const std::int64_t steps = std::int64_t{120} * acousticFrames + 1;
    if (halfFrames <= 0 || holds < halfFrames || static_cast<std::int64_t>(har.size()) != kChannels * steps ||
        styleTimbre.size() != kStyleWidth)
        throw KokoroAneV3Error::invalidInput("Folded generator holds " + std::to_string(holds) +
                                             " x_pre frames; got " + std::to_string(halfFrames) + " with har " +
                                             std::to_string(har.size()) + ", style " +
                                             std::to_string(styleTimbre.size()));
    const std::int64_t length = rowSteps(g), folded = foldedSteps(g);
    auto* rows = static_cast<std::uint16_t*>(inputs_.at("har")->dataPointer());
    for (int r = 0; r < g.rows; ++r) {
        const std::int64_t start = std::int64_t{kStepRate} * (std::int64_t{r} * g.core - g.halo);
        const Window window(steps, start, length);
        for (int c = 0; c < kChannels; ++c)
            writeRow(rows + (std::int64_t{r} * kChannels + c) * length, length, start, window,
                     [&](std::uint16_t* target, std::int64_t from, std::size_t count) {
                         acc::convertFloatToHalf(har.data() + c * steps + from, target, count);
                     });
    }
    // Channel i * 6 + j at block k holds step 6k + j - 3 of channel i: the row shifted right by
    // three steps and split into blocks of six; blocks before or past the row hold zeros.
    auto* s2d = static_cast<std::uint16_t*>(inputs_.at("har_s2d")->dataPointer());
    for (std::int64_t line = 0; line < std::int64_t{g.rows} * kChannels; ++line) {
        const std::uint16_t* source = rows + line * length;
        for (int j = 0; j < kFold; ++j) {
            std::uint16_t* target = s2d + (line * kFold + j) * folded;
            const std::int64_t first = j < kFoldShift ? 1 : 0;
            const std::int64_t last = std::max(first, std::min(folded, (length - 1 + kFoldShift - j) / kFold + 1));
            std::fill_n(target, first, std::uint16_t{0});
            const std::uint16_t* from = source + j - kFoldShift;
            for (std::int64_t k = first; k < last; ++k) target[k] = from[kFold * k];
            std::fill(target + last, target + folded, std::uint16_t{0});
        }
    }

    acc::convertFloatToHalf(styleTimbre.data(), static_cast<std::uint16_t*>(inputs_.at("style_timbre")->dataPointer()),
                            kStyleWidth);
    const auto masks = [&](const char* stats, const char* zero, const MaskSpans& spans) {
        auto* s = static_cast<std::uint16_t*>(inputs_.at(stats)->dataPointer());
        auto* z = static_cast<std::uint16_t*>(inputs_.at(zero)->dataPointer());
        const auto size = static_cast<std::size_t>(g.rows * spans.length);
        std::fill_n(s, size, std::uint16_t{0});
        std::fill_n(z, size, std::uint16_t{0});
        spans.fill(s, z, kHalfOne);
    };
    masks("sm1", "zm1", MaskSpans(10, 0, 20 * std::int64_t{acousticFrames}, g));
    masks("sm2", "zm2", MaskSpans(kStepRate, kHop, steps, g));
}

void KokoroAneV3FoldedGenerator::Workspace::writeFeatures(const cm::MLMultiArray& features, int acousticFrames) {
    const Geometry& g = geometry_;
    const std::int64_t halfFrames = 2 * std::int64_t{acousticFrames};
    const std::int64_t holds = std::int64_t{g.rows} * g.core;
    const Shape& shape = features.shape();
    if (halfFrames <= 0 || holds < halfFrames || shape.size() != 3 || shape[0] != 1 || shape[1] != kFeatures ||
        shape[2] < halfFrames)
        throw KokoroAneV3Error::invalidInput("Folded generator holds " + std::to_string(holds) +
                                             " x_pre frames; got " + std::to_string(halfFrames) + " with features " +
                                             ModelOutputs::shapeText(shape));
    // The features as half-precision bits: a float16 array with unit time stride (what the decoder
    // gives) is read where it lies, anything else rounded once.
    const std::uint16_t* featureBits = nullptr;
    std::int64_t channelStride = shape[2];
    if (features.dataType() == cm::MLMultiArrayDataType::float16 && features.strides()[2] == 1) {
        featureBits = static_cast<const std::uint16_t*>(features.dataPointer());
        channelStride = features.strides()[1];
    } else {
        converted_ = KokoroAneV3Arrays::float16Bits(features);
        featureBits = converted_.data();
    }
    const std::int64_t width = g.width();
    auto* rows = static_cast<std::uint16_t*>(inputs_.at("x_pre")->dataPointer());
    for (int r = 0; r < g.rows; ++r) {
        const std::int64_t start = std::int64_t{r} * g.core - g.halo;
        const Window window(halfFrames, start, width);
        for (int c = 0; c < kFeatures; ++c)
            writeRow(rows + (std::int64_t{r} * kFeatures + c) * width, width, start, window,
                     [&](std::uint16_t* target, std::int64_t from, std::size_t count) {
                         std::memcpy(target, featureBits + c * channelStride + from, count * sizeof(std::uint16_t));
                     });
    }
}

std::vector<float> KokoroAneV3FoldedGenerator::readRows(const cm::MLMultiArray& array) {
    std::vector<float> values;
    readRows(array, values);
    return values;
}

void KokoroAneV3FoldedGenerator::readRows(const cm::MLMultiArray& array, std::vector<float>& values) {
    const Shape& shape = array.shape();
    const Shape& strides = array.strides();
    const bool half = array.dataType() == cm::MLMultiArrayDataType::float16;
    if (shape.size() != 4 || shape[2] != 1 || strides[3] != 1 ||
        !(half || array.dataType() == cm::MLMultiArrayDataType::float32)) {
        values = KokoroAneV3Arrays::readFloats(array);
        return;
    }
    const std::int64_t n = shape[3];
    values.resize(static_cast<std::size_t>(shape[0] * shape[1] * n));
    // Lines are converted side by side on the pool: 2.7 MB of logits at 240 frames.
    acc::parallelFor(shape[0] * shape[1], n, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t line = begin; line < end; ++line) {
            const std::int64_t row = line / shape[1], channel = line % shape[1];
            const std::int64_t offset = row * strides[0] + channel * strides[1];
            float* target = values.data() + line * n;
            if (half)
                acc::convertHalfToFloat(static_cast<const std::uint16_t*>(array.dataPointer()) + offset, target,
                                        static_cast<std::size_t>(n));
            else
                std::memcpy(target, static_cast<const float*>(array.dataPointer()) + offset,
                            static_cast<std::size_t>(n) * sizeof(float));
        }
    });
}

std::vector<float> KokoroAneV3FoldedGenerator::predict(int bucket, const std::map<std::string, Array>& inputs,
                                                       std::stop_token stop) const {
    std::vector<float> logits;
    predict(bucket, inputs, std::move(stop), logits);
    return logits;
}

void KokoroAneV3FoldedGenerator::predict(int bucket, const std::map<std::string, Array>& inputs, std::stop_token stop,
                                         std::vector<float>& logits) const {
    const std::string name = packageName(bucket);
    const auto model = models.find(bucket);
    const auto geometry = geometries.find(bucket);
    if (model == models.end() || geometry == geometries.end() || !model->second)
        throw KokoroAneV3Error::missingModel(name);
    platform::dispatch::checkCancellation(stop);
    std::map<std::string, cm::MLFeatureValue> features;
    for (const auto& [input, array] : inputs) features.emplace(input, cm::MLFeatureValue(array));
    const auto output = model->second->prediction(cm::MLDictionaryFeatureProvider(std::move(features)));
    const auto answer = output->featureValue("logits");
    const Geometry& g = geometry->second;
    const Shape expected{g.rows, kChannels, 1, rowSteps(g)};
    if (!answer || !answer->multiArrayValue() || answer->multiArrayValue()->shape() != expected)
        throw KokoroAneV3Error::missingOutput(name + " logits");
    readRows(*answer->multiArrayValue(), logits);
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
    TransformScratch scratch;
    return tail(logits, frames, scratch);
}

std::vector<float> KokoroAneV3FoldedGenerator::tail(std::span<const float> logits, int frames,
                                                    TransformScratch& scratch, int bands) {
    if (frames < 1 || logits.size() != static_cast<std::size_t>(kChannels) * static_cast<std::size_t>(frames))
        throw KokoroAneV3Error::invalidInput("Folded generator spectrum of " + std::to_string(logits.size()) +
                                             " values does not hold " + std::to_string(frames) + " steps");
    const std::int64_t n = frames;
    std::vector<float> samples(static_cast<std::size_t>(kHop * (n - 1)));
    const SpectrumRun whole{0, n, logits.data(), n};
    synthesize(std::span(&whole, 1), n, samples.data(), scratch, bands);
    return samples;
}

std::vector<float> KokoroAneV3FoldedGenerator::audio(std::span<const float> logits, int acousticFrames,
                                                     const Geometry& g) {
    TransformScratch scratch;
    return audio(logits, acousticFrames, g, scratch);
}

std::vector<float> KokoroAneV3FoldedGenerator::audio(std::span<const float> logits, int acousticFrames,
                                                     const Geometry& g, TransformScratch& scratch, int bands) {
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
    std::vector<float> samples(static_cast<std::size_t>(kHop * (steps - 1)));
    synthesize(runs, steps, samples.data(), scratch, bands);
    return samples;
}

}  // namespace aurelon
