#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/shared/Error.h"
#include "platform/coreml/MLComputePlan.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

class AppLogger;

// The folded generator: one package "KokoroGeneratorFold_<frames>" per decoder bucket that turns a
// chunk's decoder features and harmonic spectrum into audio in one prediction. The chunk's half-frames
// are cut into `rows` overlapping rows (each owning `core` half-frames, with `halo` half-frames of
// context on both sides), the model answers a spectrum per row ("logits": 11 log-magnitudes and 11
// phase values per 5-sample step), the owned spans are joined and an inverse transform on the CPU
// (20-point inverse DFT, hop 5) makes 600 samples per acoustic frame.
//
//   const KokoroAneV3FoldedGenerator generator(foldFolder, std::vector<int>{140});
//   KokoroAneV3FoldedGenerator::gate(generator, foldFolder, stop);  // PlacementRefusal: not used
//   const auto geometry = generator.geometries.at(140);
//   auto in = KokoroAneV3FoldedGenerator::inputs(*features, har, timbre, frames, geometry);
//   auto audio = KokoroAneV3FoldedGenerator::audio(generator.predict(140, in, stop), frames, geometry);
//
// A loaded value is never changed; it may be shared by threads.
struct KokoroAneV3FoldedGenerator {
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    struct Geometry {
        int rows = 0;
        int core = 0;
        int halo = 0;
        // W: the padded row length in half-frames.
        int width() const { return core + 2 * halo; }
        bool operator==(const Geometry&) const = default;

        // The cut of a bucket (acoustic frames) into rows of at most 240 half-frames each, or nothing
        // when its half-frames do not divide evenly.
        static std::optional<Geometry> forBucket(std::int64_t frames);
    };

    static constexpr const char* kPackagePrefix = "KokoroGeneratorFold_";
    static constexpr int kHalo = 10;
    static constexpr int kBins = 11;
    static constexpr int kChannels = 2 * kBins;
    static constexpr int kFeatureChannels = 512;
    static constexpr int kStyleWidth = 128;
    static constexpr int kStepsPerHalfFrame = 60;
    static constexpr int kHop = 5;
    static constexpr int kWindow = 20;

    // All keyed by bucket size in acoustic frames.
    std::map<int, std::shared_ptr<platform::coreml::MLModel>> models;
    std::map<int, Geometry> geometries;
    std::map<int, std::filesystem::path> compiledURLs;  // the compiled folders loaded (the gate measures them)

    KokoroAneV3FoldedGenerator() = default;
    // Loads and checks one package per bucket, in order, for the CPU and Neural Engine. The first
    // bucket that cannot be used throws: KokoroAneV3Error::missingModel(name) without a geometry, the
    // loader's error (KokoroAneV3Pipeline::loadModel), invalidInput(name + " input 'x' does not match
    // geometry [..]") for an input that is missing, not float16 or of another shape, and
    // missingOutput(name + " logits").
    KokoroAneV3FoldedGenerator(const std::filesystem::path& directory, std::span<const int> buckets);

    // False when AURELON_KOKORO_FOLDED_GENERATOR, trimmed of spaces and tabs and lower-cased, is "0",
    // "false", "off" or "no".
    static bool isEnabledByEnvironment();

    // The bucket sizes with a usable package in the folder, ascending, each once: a compiled bundle
    // (a folder holding coremldata.bin) or a source package. Never throws (an unreadable folder: none).
    static std::vector<int> buckets(const std::filesystem::path& directory);

    // The package name of a bucket.
    static std::string packageName(int bucket);

    // The eight model inputs of a chunk of T acoustic frames: features [1, 512, 2T] (any element type),
    // har 22 channel-major rows of 120T + 1 steps, styleTimbre 128 values. A chunk that does not fit:
    // KokoroAneV3Error::invalidInput("Folded generator holds ..."); array errors pass through.
    static std::map<std::string, Array> inputs(const platform::coreml::MLMultiArray& features,
                                               std::span<const float> har, std::span<const float> styleTimbre,
                                               int acousticFrames, const Geometry& geometry);

    struct Masks {
        std::vector<float> stats;  // each valid position in the one row whose core holds it
        std::vector<float> zero;   // every valid position of every row
    };
    // The buffers chunks reuse, so that a chunk allocates nothing of its own size: the eight input
    // arrays, written in place at every position (nothing of an earlier, longer chunk stays), the
    // logits and the inverse transform's scratch. One chunk at a time. The buckets of a pipeline
    // share one: use() lays the arrays of a bucket's geometry out over one block as large as the
    // largest bucket's (in the guard-page allocation mode each array keeps a mapping of its own).
    //
    //   KokoroAneV3FoldedGenerator::Workspace workspace;
    //   workspace.use(geometry);                            // the chunk's bucket
    //   workspace.writeSource(har, timbre, frames);       // while the decoder predicts
    //   workspace.writeFeatures(*features, frames);       // the decoder's answer
    //   generator.predict(140, workspace.inputs(), stop, workspace.logits);
    //   auto audio = KokoroAneV3FoldedGenerator::audio(workspace.logits, frames, geometry, workspace.transform);
    struct TransformScratch {
        std::vector<float> waves;
        std::vector<float> bands;
    };
    class Workspace {
    public:
        // Holds nothing until use().
        Workspace() = default;
        // A workspace already in use for `geometry`.
        explicit Workspace(const Geometry& geometry);
        // The input arrays of `geometry` (nothing done when they are laid out already); the block
        // under them grows when a larger geometry comes. Array errors pass through.
        void use(const Geometry& geometry);
        // Lets go of the arrays and the block (use() lays them out again).
        void release();
        const Geometry& geometry() const { return geometry_; }
        // Bytes of the block (or arrays) under the inputs.
        std::size_t bytes() const { return bytes_; }
        // har, har_s2d, style_timbre and the four masks: everything that does not wait for the
        // decoder. har: 22 channel-major rows of 120T + 1 steps; styleTimbre: 128 values. A chunk that
        // does not fit: KokoroAneV3Error::invalidInput("Folded generator holds ...").
        void writeSource(std::span<const float> har, std::span<const float> styleTimbre, int acousticFrames);
        // x_pre from the decoder's features [1, 512, L] with L >= 2T (any element type; the first 2T
        // half-frames are read where they lie when they are float16 with unit time stride).
        void writeFeatures(const platform::coreml::MLMultiArray& features, int acousticFrames);
        const std::map<std::string, Array>& inputs() const { return inputs_; }

        std::vector<float> logits;
        TransformScratch transform;

    private:
        Geometry geometry_;
        std::map<std::string, Array> inputs_;
        // The block the inputs are views of (null in guard-page mode), and its bytes or theirs.
        Array block_;
        std::size_t bytes_ = 0;
        std::vector<std::uint16_t> converted_;
    };

    // Row-major rows × (extra + rate × W) masks over positions [0, valid) at `rate` per half-frame.
    static Masks masks(int rate, int extra, int valid, const Geometry& geometry);

    // The values of an array as dense floats; [a, b, 1, n] float16/float32 arrays line by line
    // (honouring padded strides on the first two axes), anything else in logical order.
    static std::vector<float> readRows(const platform::coreml::MLMultiArray& array);
    // The same into `values`, whose storage is reused.
    static void readRows(const platform::coreml::MLMultiArray& array, std::vector<float>& values);

    // One prediction of the bucket's model: "logits" as dense floats [rows][22][60W + 5].
    // KokoroAneV3Error::missingModel(name) for a bucket not loaded, dispatch::CancellationError when
    // `stop` was requested, missingOutput(name + " logits") for a missing or misshapen output;
    // prediction errors pass through.
    std::vector<float> predict(int bucket, const std::map<std::string, Array>& inputs,
                               std::stop_token stop = {}) const;
    // The same into `logits`, whose storage is reused.
    void predict(int bucket, const std::map<std::string, Array>& inputs, std::stop_token stop,
                 std::vector<float>& logits) const;

    // The inverse transform of a channel-major spectrum of 22 × frames values (11 log-magnitudes, 11
    // phase values whose sine is the phase): 5 × (frames − 1) samples. frames < 1 or another count:
    // KokoroAneV3Error::invalidInput.
    static std::vector<float> tail(std::span<const float> logits, int frames);
    // Joins the rows' owned spans of a predict result and transforms them: 600 × T samples. A T of
    // 0 or more than the geometry holds, or logits of another size: KokoroAneV3Error::invalidInput.
    static std::vector<float> audio(std::span<const float> logits, int acousticFrames, const Geometry& geometry);
    // Both with reused scratch, split over `bands` pool threads (0: as many as are free and the work
    // deserves). Steps are transformed in blocks of a fixed grid and each sample sums its four
    // windows in one order, so every split gives the single thread's bits.
    static std::vector<float> tail(std::span<const float> logits, int frames, TransformScratch& scratch,
                                   int bands = 0);
    static std::vector<float> audio(std::span<const float> logits, int acousticFrames, const Geometry& geometry,
                                    TransformScratch& scratch, int bands = 0);

    // 20 rows (window samples) × 22 columns (real parts of bins 0 to 10, then imaginary parts): the
    // windowed inverse real DFT, normalised by the window's squares at hop 5.
    static const std::vector<float>& synthesisBasis();
    static const AppLogger& logger();

    // ---- The placement gate ----
    //
    // A package is kept only when at least 95 % of its placed operations prefer the Neural Engine;
    // verdicts are remembered in "placement-cache.json" of the fold folder for the same bundle bytes,
    // operating system and hardware. On Linux the system never reports operation placement (the
    // runtime here plans everything for the CPU), so the gate takes the branch of systems without it:
    // every package is accepted and the cache file is neither read nor written.

    struct Placement {
        std::int64_t neuralEngine = 0;
        std::int64_t gpu = 0;
        std::int64_t cpu = 0;
        std::int64_t other = 0;
        std::int64_t unplaced = 0;
        bool operator==(const Placement&) const = default;
    };
    struct PlacementKey {
        std::int64_t bytes = 0;
        std::string operatingSystem;
        std::string hardware;
        bool operator==(const PlacementKey&) const = default;
    };
    struct PlacementRecord {
        PlacementKey key;
        Placement placement;
        bool operator==(const PlacementRecord&) const = default;
    };
    using PlacementCache = std::map<std::string, PlacementRecord>;

    // what() is the package, one space, the reason.
    class PlacementRefusal : public Error {
    public:
        PlacementRefusal(std::string package, std::string reason);
        const std::string& package() const noexcept { return package_; }
        const std::string& reason() const noexcept { return reason_; }

    private:
        std::string package_, reason_;
    };

    // What a compute plan tells the gate: the program (nothing when the model is not an ML program)
    // and each operation's device usage (nothing when the operation is not placed).
    struct ComputePlan {
        std::optional<platform::coreml::MLComputePlan::Program> program;
        std::function<std::optional<platform::coreml::MLComputePlanDeviceUsage>(
            const platform::coreml::MLComputePlan::Operation&)>
            deviceUsage;
    };
    using PlanProvider =
        std::function<ComputePlan(const std::filesystem::path&, const platform::coreml::MLModelConfiguration&)>;
    // MLComputePlan::load.
    static ComputePlan loadComputePlan(const std::filesystem::path& compiled,
                                       const platform::coreml::MLModelConfiguration& configuration);

    struct GateSystem {
        // Whether the system reports where operations run (macOS 14.4 and later); never here.
        bool reportsPlacement = false;
        PlanProvider plans = loadComputePlan;
    };
    static GateSystem currentGateSystem();

    // Returns when every compiled package of the generator is accepted; throws PlacementRefusal for
    // the first one refused (or without a plan) and dispatch::CancellationError when `stop` fires
    // while measuring. Records measured in this call are written before it returns or throws.
    static void gate(const KokoroAneV3FoldedGenerator& generator, const std::filesystem::path& directory,
                     std::stop_token stop = {}, const GateSystem& system = currentGateSystem());

    // Counts the operations of every function's main block, nested blocks included, by preferred
    // device. Plan errors pass through; a model that is not an ML program:
    // KokoroAneV3Error::invalidInput(folder name + " is not an ML program").
    static Placement placement(const std::filesystem::path& compiled, platform::coreml::MLComputeUnits units,
                               const PlanProvider& plans = loadComputePlan);

    // Total size of the regular files below the folder; 0 when it cannot be walked.
    static std::int64_t bundleBytes(const std::filesystem::path& folder);
    // The key a package is measured under now.
    static PlacementKey currentKey(const std::filesystem::path& compiled);

    // The cache of a fold folder; empty for a missing, unreadable or malformed file.
    static PlacementCache readPlacementCache(const std::filesystem::path& directory);
    // Writes the whole cache atomically, pretty-printed with sorted keys; a failure is logged, never
    // thrown.
    static void writePlacementCache(const PlacementCache& cache, const std::filesystem::path& directory);
};

}  // namespace aurelon
