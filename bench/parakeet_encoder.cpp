// A Parakeet-size FastConformer encoder on one 15 s window (1,501 mel frames, 188 encoder frames): the
// subsampling front end (three stride-2 convolutions, the last two depthwise and pointwise, 256
// channels, then the 4096 -> 1024 projection) and 24 blocks of width 1024, 8 heads, feed-forward 4096,
// each with weights of its own in single precision (about 0.6 billion parameters, 2.4 GB as stored)
// and the window's relative-position table as a constant (as an encoder of fixed windows holds it, so
// that each block's projection of it is made once, at load), written as bundles by the test helpers
// and run one after another on the runtime, on one thread and on all of them, once per number format
// of the products:
//   "fp32": the models configured cpuOnly (exact single precision);
//   "bf16": configured for all compute units, every packed product in bfloat16 with single-precision
//           sums where the processor has AVX512_BF16;
//   "int8": the same in 8-bit integers (AVX512_VNNI, AVX-VNNI, or else AVX2's byte multiplies);
//   "automatic": the same with the choice per product the runtime makes by default for such models.
// A format the processor lacks falls back to single precision; the label counts the products of a
// block that ran reduced. Counters: "x_real_time" (15 s over the encoder's time), "load_s" (loading
// the whole encoder, packing and any accuracy probe included) and "share_outside_products": the share
// of the encoder's time spent outside its matrix products, from the same products (every linear layer
// and pointwise convolution on weights packed in the format most of a block's products took, the
// attention products in bfloat16 where a model allowing reduced precision runs them so, else in single
// precision, one block's weights standing for each of the 24) run bare on the same threads;
// "cosine_vs_fp32" and "relative_l2_vs_fp32": the agreement of the encoder's output with the
// single-precision output (from the fp32 runs, which come first).
// BM_ParakeetDictation5s measures a 5 s dictation from key release to text on all cores, and
// BM_ParakeetLongAudio10min ten minutes of audio through the chunked pipeline (see there).
// BM_ReducedProductChoice times packing one 1024 x 4096 weight per mode, so the accuracy probe's share
// of the load shows. PARAKEET_BENCH_BLOCKS=n runs n blocks instead of 24 (the real-time factor then
// counts the front end and n blocks only). PARAKEET_BENCH_THREADS=n takes n threads for "all" (with
// taskset, to stand for a machine of n cores). PARAKEET_BENCH_STEPS=n prints, for each 15 s window
// case, the n steps that took longest (their time a window, summed over the blocks, and their share
// of all the steps' time) to standard error; the last table of a case is that of its reported run.
// The dictation cases print theirs too, the recogniser's steps among the encoder's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/shared/AppLogger.h"
#include "bench/ParakeetBenchSet.h"
#include "platform/accelerate/Blas.h"
#include "platform/accelerate/PackedGemm.h"
#include "platform/accelerate/Parallel.h"
#include "platform/coreml/MLComputePlan.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/mil/PackedWeights.h"
#include "platform/coreml/mil/StepTimes.h"
#include "platform/dispatch/ThreadPool.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ConformerBlock.h"
#include "testing/coreml/ProgramRunner.h"

namespace {

using platform::coreml::MLComputeUnits;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using Precision = platform::accelerate::PackedMatrix::Precision;
namespace mil = platform::coreml::mil;

enum class Format { fp32, bf16, int8, automatic };

const char* formatName(Format format) {
    const char* names[] = {"single precision", "bfloat16", "8-bit", "automatic"};
    return names[static_cast<int>(format)];
}

constexpr std::int64_t kMelBins = 128, kChannels = 256;
const testing::ConformerBlockShape kShape{};  // 1024 wide, 188 frames

// A window of audio: its mel frames and encoder frames (three stride-2 subsamplings).
struct Window {
    double seconds;
    std::int64_t melFrames, frames;
};
constexpr Window k15s{15.0, 1501, 188}, k5s{5.0, 501, 63};

// A positive count from the environment, or `otherwise`.
int countFromEnvironment(const char* name, int otherwise) {
    const char* n = std::getenv(name);
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : otherwise;
}

int allThreads() {
    return countFromEnvironment("PARAKEET_BENCH_THREADS",
                                static_cast<int>(platform::dispatch::ThreadPool::usableProcessorCount()));
}

int blockCount() {
    return countFromEnvironment("PARAKEET_BENCH_BLOCKS", 24);
}

// `value` with `decimals` decimals, whatever the locale.
std::string fixed(double value, int decimals) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr;
    return std::string(text, end);
}

// The `count` steps that took longest while they were collected, as time a window over `windows`
// windows and as a share of all the steps' time.
void printStepTimes(const std::string& title, int count, double windows) {
    const auto steps = mil::stepTimes();
    double total = 0;
    for (const auto& s : steps) total += s.seconds;
    std::string text = "steps of " + title + " (ms a window, share of the steps' " +
                       fixed(total / windows * 1e3, 1) + " ms):\n";
    auto padded = [](std::string field, std::size_t width) {
        return std::string(width - std::min(width, field.size()), ' ') + field;
    };
    for (std::size_t i = 0; i < steps.size() && i < static_cast<std::size_t>(count); ++i)
        text += padded(fixed(steps[i].seconds / windows * 1e3, 2), 10) +
                padded(fixed(total > 0 ? 100.0 * steps[i].seconds / total : 0.0, 1), 7) + "%  " +
                steps[i].step + "\n";
    std::fputs(text.c_str(), stderr);
}

std::string dims(const std::vector<std::int64_t>& d) {
    std::string s = "[";
    for (std::size_t i = 0; i < d.size(); ++i) s += (i ? ", " : "") + std::to_string(d[i]);
    return s + "]";
}

// The subsampling front end: mel [1, 128, 1501] -> [1, 188, 1024].
void writeFrontEnd(const std::filesystem::path& path, const Window& window) {
    testing::BundleWriter bundle(path);
    const auto f32 = testing::BundleWriter::WeightType::float32;
    const std::int64_t C = kChannels, D = kShape.width, T = window.frames, kMelFrames = window.melFrames;
    auto scaled = [](std::size_t count, unsigned seed, double fanIn) {
        const float s = static_cast<float>(1.0 / std::sqrt(fanIn));
        return testing::randomValues(count, seed, -s, s);
    };
    bundle.weight("c1_w", scaled(C * 9, 1, 9), {C, 1, 3, 3}, f32);
    bundle.weight("c1_b", scaled(C, 2, 9), {C}, f32);
    bundle.weight("d2_w", scaled(C * 9, 3, 9), {C, 1, 3, 3}, f32);
    bundle.weight("p2_w", scaled(C * C, 4, C), {C, C, 1, 1}, f32);
    bundle.weight("p2_b", scaled(C, 5, C), {C}, f32);
    bundle.weight("d3_w", scaled(C * 9, 6, 9), {C, 1, 3, 3}, f32);
    bundle.weight("p3_w", scaled(C * C, 7, C), {C, C, 1, 1}, f32);
    bundle.weight("p3_b", scaled(C, 8, C), {C}, f32);
    bundle.weight("out_w", scaled(static_cast<std::size_t>(D * C * 16), 9, C * 16), {D, C * 16}, f32);
    bundle.weight("out_b", scaled(static_cast<std::size_t>(D), 10, C * 16), {D}, f32);
    const std::int64_t t1 = (kMelFrames - 1) / 2 + 1, t2 = (t1 - 1) / 2 + 1, t3 = T, f1 = 64, f2 = 32,
                       f3 = 16;
    auto conv = [&](const std::string& out, const std::vector<std::int64_t>& shape, const std::string& in,
                    const std::string& weight, const std::string& extra) {
        return "        tensor<fp32, " + dims(shape) + "> " + out + " = conv(x = " + in + ", weight = " + weight +
               extra + ")[name = string(\"" + out + "\")];\n";
    };
    const std::string stride = ", strides = [2, 2], pad_type = string(\"custom\"), pad = [1, 1, 1, 1]";
    const std::string depthwise = stride + ", groups = int32(" + std::to_string(C) + ")";
    std::string p;
    p += "        {{c1_w}}\n        {{c1_b}}\n        {{d2_w}}\n        {{p2_w}}\n        {{p2_b}}\n";
    p += "        {{d3_w}}\n        {{p3_w}}\n        {{p3_b}}\n        {{out_w}}\n        {{out_b}}\n";
    p += "        tensor<fp32, " + dims({1, kMelFrames, kMelBins}) +
         "> mt = transpose(x = mel, perm = [0, 2, 1])[name = string(\"mt\")];\n";
    p += "        tensor<fp32, " + dims({1, 1, kMelFrames, kMelBins}) + "> m4 = reshape(x = mt, shape = " +
         dims({1, 1, kMelFrames, kMelBins}) + ")[name = string(\"m4\")];\n";
    p += conv("c1", {1, C, t1, f1}, "m4", "c1_w", ", bias = c1_b" + stride);
    p += "        tensor<fp32, " + dims({1, C, t1, f1}) + "> r1 = relu(x = c1)[name = string(\"r1\")];\n";
    p += conv("d2", {1, C, t2, f2}, "r1", "d2_w", depthwise);
    p += conv("p2", {1, C, t2, f2}, "d2", "p2_w", ", bias = p2_b, pad_type = string(\"valid\")");
    p += "        tensor<fp32, " + dims({1, C, t2, f2}) + "> r2 = relu(x = p2)[name = string(\"r2\")];\n";
    p += conv("d3", {1, C, t3, f3}, "r2", "d3_w", depthwise);
    p += conv("p3", {1, C, t3, f3}, "d3", "p3_w", ", bias = p3_b, pad_type = string(\"valid\")");
    p += "        tensor<fp32, " + dims({1, C, t3, f3}) + "> r3 = relu(x = p3)[name = string(\"r3\")];\n";
    p += "        tensor<fp32, " + dims({1, t3, C, f3}) +
         "> rt = transpose(x = r3, perm = [0, 2, 1, 3])[name = string(\"rt\")];\n";
    p += "        tensor<fp32, " + dims({1, t3, C * f3}) + "> flat = reshape(x = rt, shape = " +
         dims({1, t3, C * f3}) + ")[name = string(\"flat\")];\n";
    p += "        tensor<fp32, " + dims({1, t3, D}) +
         "> y = linear(x = flat, weight = out_w, bias = out_b)[name = string(\"y\")];\n";
    bundle.program("program(1.3)\n{\n    func main<ios18>(tensor<fp32, " + dims({1, kMelBins, kMelFrames}) +
                   "> mel) {\n" + p + "    } -> (y);\n}\n");
    bundle.write();
}

// The bundles of a window, written once per program.
struct Bundles {
    testing::TemporaryDirectory directory{"parakeet-encoder-bench"};
    std::filesystem::path frontEnd;
    std::vector<std::filesystem::path> blocks;
};

const Bundles& bundles(const Window& window) {
    static std::map<double, std::unique_ptr<Bundles>> written;
    auto& slot = written[window.seconds];
    if (!slot) {
        slot = std::make_unique<Bundles>();
        slot->frontEnd = slot->directory.path() / "FrontEnd.mlmodelc";
        writeFrontEnd(slot->frontEnd, window);
        testing::ConformerBlockShape shape = kShape;
        shape.frames = static_cast<int>(window.frames);
        shape.positionsInside = true;
        for (int i = 0; i < blockCount(); ++i) {
            slot->blocks.push_back(slot->directory.path() / ("Block" + std::to_string(i) + ".mlmodelc"));
            testing::BundleWriter bundle(slot->blocks.back());
            testing::writeConformerBlock(bundle, shape, 100 + static_cast<unsigned>(i));
            bundle.write();
        }
    }
    return *slot;
}

struct Encoder {
    std::shared_ptr<MLModel> frontEnd;
    std::vector<std::shared_ptr<MLModel>> blocks;
    std::size_t reducedProducts = 0, products = 0;  // as the blocks' compute plans report them
    Precision commonest = Precision::float32;       // the format most of a block's products take
    double loadSeconds = 0;
};

mil::ReducedProducts modeOf(Format format) {
    switch (format) {
        case Format::fp32:
            return mil::ReducedProducts::none;
        case Format::bf16:
            return mil::ReducedProducts::bfloat16;
        case Format::int8:
            return mil::ReducedProducts::int8;
        case Format::automatic:
            return mil::ReducedProducts::automatic;
    }
    return mil::ReducedProducts::none;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The encoder of a window loaded for a format (once per program).
const Encoder& encoder(Format format, const Window& window) {
    static std::map<std::pair<Format, double>, std::unique_ptr<Encoder>> loaded;
    const std::pair<Format, double> key{format, window.seconds};
    if (loaded.count(key) == 0) {
        // Only one encoder's weights are held at a time.
        loaded.clear();
        auto& slot = loaded[key];
        slot = std::make_unique<Encoder>();
        platform::coreml::MLModelConfiguration configuration;
        configuration.computeUnits = format == Format::fp32 ? MLComputeUnits::cpuOnly : MLComputeUnits::all;
        mil::setReducedProducts(modeOf(format));
        const auto& b = bundles(window);
        const auto start = std::chrono::steady_clock::now();
        slot->frontEnd = MLModel::load(b.frontEnd, configuration);
        for (const auto& block : b.blocks) slot->blocks.push_back(MLModel::load(block, configuration));
        slot->loadSeconds = secondsSince(start);
        const auto plan = platform::coreml::MLComputePlan::load(b.blocks.front(), configuration);
        std::map<Precision, std::size_t> counts;
        for (const auto& op : plan->program()->functions.at("main").block.operations) {
            if (const auto precision = plan->productPrecision(op)) {
                ++slot->products;
                ++counts[*precision];
                if (*precision == Precision::bfloat16 || *precision == Precision::int8)
                    ++slot->reducedProducts;
            }
        }
        for (const auto& [precision, count] : counts) {
            if (count > counts[slot->commonest]) slot->commonest = precision;
        }
    }
    return *loaded.at(key);
}

// The encoder on a window: the front end on a mel, then every block, each output handed to the next
// block as it is (copying 188 x 1024 values element by element between blocks, as a test does, took a
// tenth of the all-core time, and an encoder in one model hands nothing over).
testing::ArrayPtr runEncoder(const Encoder& e, const testing::ArrayPtr& mel) {
    auto output = [](const platform::coreml::MLFeatureProvider& out) {
        return out.featureValue("y")->multiArrayValue();
    };
    auto x = output(*e.frontEnd->prediction(MLDictionaryFeatureProvider({{"mel", MLFeatureValue(mel)}})));
    for (const auto& block : e.blocks) {
        x = output(*block->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}})));
    }
    return x;
}

// The encoder's matrix products alone: the front end's pointwise convolutions and projection, then per
// block the linear layers and pointwise convolutions on packed weights of the format and the attention
// products (scores, position scores, contexts per head), in bfloat16 where the model's would be.
class BareProducts {
public:
    // `reduced`: the attention products in bfloat16, as a model allowing reduced precision runs them.
    BareProducts(Precision precision, bool reduced) : reduced_(reduced) {
        const std::int64_t D = kShape.width, F = kShape.feedForward, C = kChannels;
        std::int64_t inputs = 0, outputs = 0;
        auto add = [&](std::int64_t rows, std::int64_t k, std::int64_t n, unsigned seed) {
            const auto w = testing::randomValues(static_cast<std::size_t>(k * n), seed, -0.03f, 0.03f);
            products_.push_back(
                {rows, platform::accelerate::PackedMatrix::pack(w.data(), k, n, k, true, precision)});
            inputs = std::max(inputs, rows * k);
            outputs = std::max(outputs, rows * n);
        };
        const std::int64_t T = kShape.frames;
        add(376 * 32, C, C, 1);  // front end: the two pointwise convolutions and the projection
        add(T * 16, C, C, 2);
        add(T, C * 16, D, 3);
        frontEnd_ = products_.size();
        add(T, D, F, 4);  // first feed-forward
        add(T, F, D, 5);
        for (unsigned i = 0; i < 4; ++i) add(T, D, D, 6 + i);  // q, k, v, out
        add(T, D, 2 * D, 11);                                  // pointwise convolutions
        add(T, D, D, 12);
        add(T, D, F, 13);  // second feed-forward
        add(T, F, D, 14);
        input_ = testing::randomValues(static_cast<std::size_t>(inputs), 15);
        output_.resize(static_cast<std::size_t>(outputs));
    }

    void run(int blocks) {
        for (std::size_t i = 0; i < frontEnd_; ++i) product(products_[i]);
        const std::int64_t T = kShape.frames, P = 2 * T - 1, D = kShape.width, dk = D / kShape.heads;
        for (int b = 0; b < blocks; ++b) {
            for (std::size_t i = frontEnd_; i < products_.size(); ++i) product(products_[i]);
            // Per head: q k^T, q p^T (T x P), then the weights times v, on the pool as the runtime
            // spreads heads.
            platform::accelerate::parallelFor(
                kShape.heads, 2 * T * P * dk + T * T * dk, [&](std::int64_t h0, std::int64_t h1) {
                    thread_local std::vector<float> scores;
                    scores.resize(static_cast<std::size_t>(2 * T * P));
                    for (std::int64_t h = h0; h < h1; ++h) {
                        const float* q = input_.data() + h * dk;
                        const auto local = reduced_ ? platform::accelerate::localGemmBfloat16
                                                    : platform::accelerate::localGemm;
                        local(false, true, T, T, dk, 1.0f, q, D, q, D, scores.data(), T, nullptr);
                        local(false, true, T, P, dk, 1.0f, q, D, q, D, scores.data() + T * P, P, nullptr);
                        local(false, false, T, dk, T, 1.0f, scores.data(), T, q, D, output_.data() + h * dk,
                              D, nullptr);
                    }
                });
        }
    }

private:
    struct Product {
        std::int64_t rows;
        std::shared_ptr<platform::accelerate::PackedMatrix> weight;
    };
    void product(const Product& p) {
        platform::accelerate::packedGemm(p.rows, input_.data(), p.weight->rows(), false, *p.weight,
                                         output_.data(), p.weight->columns(), false);
    }
    std::vector<Product> products_;
    bool reduced_ = false;
    std::size_t frontEnd_ = 0;
    std::vector<float> input_, output_;
};

void BM_ParakeetEncoder15s(benchmark::State& state, Format format, bool all) {
    const int threads = all ? allThreads() : 1;
    platform::accelerate::setBlasThreadCount(threads);
    const Encoder& e = encoder(format, k15s);
    const auto mel =
        testing::makeArray({1, kMelBins, k15s.melFrames},
                           testing::randomValues(static_cast<std::size_t>(kMelBins * k15s.melFrames), 1));
    auto run = [&] { return runEncoder(e, mel); };
    // The single-precision output, kept from the fp32 runs (registered first), for the agreement of
    // the others with it.
    static std::vector<float> reference;
    const std::vector<float> output = run()->toFloatVector();
    if (format == Format::fp32) reference = output;
    const int printedSteps = countFromEnvironment("PARAKEET_BENCH_STEPS", 0);
    if (printedSteps > 0) mil::collectStepTimes(true);
    double encoderSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(run());
        encoderSeconds += secondsSince(start);
    }
    const auto windows = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    encoderSeconds /= windows;
    if (printedSteps > 0) {
        mil::collectStepTimes(false);
        printStepTimes(std::string(formatName(format)) + (all ? ", all threads" : ", one thread"),
                       printedSteps, windows);
    }
    // The products alone, as often as the encoder ran (at least three times), the fastest pass counted.
    BareProducts bare(e.commonest,
                      format != Format::fp32 && platform::accelerate::PackedMatrix::bfloat16Available());
    const int blocks = static_cast<int>(e.blocks.size());
    bare.run(blocks);
    double productSeconds = 1e30;
    for (benchmark::IterationCount i = 0; i < std::max<benchmark::IterationCount>(state.iterations(), 3);
         ++i) {
        const auto start = std::chrono::steady_clock::now();
        bare.run(blocks);
        productSeconds = std::min(productSeconds, secondsSince(start));
    }
    platform::accelerate::setBlasThreadCount(0);
    state.counters["threads"] = threads;
    state.counters["blocks"] = static_cast<double>(e.blocks.size());
    state.counters["x_real_time"] =
        benchmark::Counter(k15s.seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["reduced_products_per_block"] = static_cast<double>(e.reducedProducts);
    state.counters["load_s"] = e.loadSeconds;
    state.counters["products_ms"] = productSeconds * 1e3;
    state.counters["share_outside_products"] = std::max(0.0, 1.0 - productSeconds / encoderSeconds);
    if (reference.size() == output.size()) {
        const auto agreement =
            mil::agreement(output.data(), reference.data(), static_cast<std::int64_t>(output.size()));
        state.counters["cosine_vs_fp32"] = agreement.cosine;
        state.counters["relative_l2_vs_fp32"] = agreement.relativeL2;
    }
    state.SetLabel(std::string(format == Format::fp32 ? "cpuOnly" : "all compute units") + ", " +
                   formatName(format) + ": " + std::to_string(e.reducedProducts) + " of " +
                   std::to_string(e.products) + " packed products per block reduced");
}

// A 5 s dictation from key release to text on all cores: the recogniser's own path (mel, encoder,
// the TDT decoder and joint loop) on the scripted Parakeet v3 test set, whose encoder is a single
// multiplication and whose decoder and joint have the real sets' inputs and outputs, plus this
// Parakeet-size encoder on the 5 s window (501 mel frames, 63 encoder frames) in the format: the
// figure a user would feel with a full-size encoder in the recogniser. Counters: "recogniser_ms" and
// "encoder_ms" (the two parts), "x_real_time" (5 s over the whole).
void BM_ParakeetDictation5s(benchmark::State& state, Format format) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::warning);
    const int threads = allThreads();
    platform::accelerate::setBlasThreadCount(threads);
    const Encoder& e = encoder(format, k5s);
    const auto mel =
        testing::makeArray({1, kMelBins, k5s.melFrames},
                           testing::randomValues(static_cast<std::size_t>(kMelBins * k5s.melFrames), 1));
    std::vector<float> audio(static_cast<std::size_t>(16000 * k5s.seconds));
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = parakeetbench::speechLikeSample(static_cast<double>(i) / 16000.0);
    aurelon::AsrManager manager(aurelon::ASRConfig{}, parakeetbench::scriptedV3Models(0));
    std::size_t characters = 0;
    auto dictation = [&](double& recogniser, double& encoderPart) {
        auto start = std::chrono::steady_clock::now();
        aurelon::TdtDecoderState decoderState = aurelon::TdtDecoderState::make(manager.decoderLayerCount());
        const auto result = manager.transcribe(audio, decoderState);
        characters = result.text.size();
        recogniser += secondsSince(start);
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(runEncoder(e, mel));
        encoderPart += secondsSince(start);
    };
    double recogniser = 0, encoderPart = 0;
    dictation(recogniser, encoderPart);
    recogniser = encoderPart = 0;
    const int printedSteps = countFromEnvironment("PARAKEET_BENCH_STEPS", 0);
    if (printedSteps > 0) mil::collectStepTimes(true);
    for (auto _ : state) dictation(recogniser, encoderPart);
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    if (printedSteps > 0) {
        mil::collectStepTimes(false);
        printStepTimes(std::string(formatName(format)) + ", dictation", printedSteps, n);
    }
    platform::accelerate::setBlasThreadCount(0);
    state.counters["threads"] = threads;
    state.counters["recogniser_ms"] = recogniser / n * 1e3;
    state.counters["encoder_ms"] = encoderPart / n * 1e3;
    state.counters["x_real_time"] =
        benchmark::Counter(k5s.seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(formatName(format)) + ": " + std::to_string(e.reducedProducts) + " of " +
                   std::to_string(e.products) + " packed products per block reduced; " +
                   std::to_string(characters) + " characters of text");
}

// Ten minutes of audio through the chunked pipeline on all cores: the recogniser's own long-audio
// path (15 s windows overlapping by 2 s on its worker pool, one window per core, mel, decoder and
// joint loop, merging) on the scripted Parakeet v3 test set, whose encoder is a single
// multiplication, plus the 46 windows of this Parakeet-size encoder in the format, spread over the
// same number of workers with every product on its worker's thread, as the pool runs them. The two
// parts run one after the other, so their sum is what a full-size encoder in the pipeline would take
// at most. Counters: "pipeline_s", "encoder_s" and "x_real_time" (600 s over the sum).
void BM_ParakeetLongAudio10min(benchmark::State& state, Format format) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::warning);
    constexpr double kSeconds = 600.0, kOverlap = 2.0;
    const int workers = allThreads();
    const Encoder& e = encoder(format, k15s);
    const int windows = static_cast<int>(std::ceil((kSeconds - kOverlap) / (k15s.seconds - kOverlap)));
    const auto mel =
        testing::makeArray({1, kMelBins, k15s.melFrames},
                           testing::randomValues(static_cast<std::size_t>(kMelBins * k15s.melFrames), 1));
    std::vector<float> audio(static_cast<std::size_t>(16000 * kSeconds));
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = parakeetbench::speechLikeSample(static_cast<double>(i) / 16000.0);
    platform::accelerate::setBlasThreadCount(1);
    aurelon::ASRConfig config;
    config.parallelChunkConcurrency = workers;
    aurelon::AsrManager manager(config, parakeetbench::scriptedV3Models(0));
    auto encodeAll = [&] {
        std::atomic<int> next{0};
        std::vector<std::thread> pool;
        for (int w = 0; w < workers; ++w) {
            pool.emplace_back([&] {
                while (next.fetch_add(1) < windows) benchmark::DoNotOptimize(runEncoder(e, mel));
            });
        }
        for (auto& t : pool) t.join();
    };
    double pipeline = 0, encoderPart = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        aurelon::TdtDecoderState decoderState = aurelon::TdtDecoderState::make(manager.decoderLayerCount());
        benchmark::DoNotOptimize(manager.transcribe(audio, decoderState).text.size());
        pipeline += secondsSince(start);
        start = std::chrono::steady_clock::now();
        encodeAll();
        encoderPart += secondsSince(start);
    }
    platform::accelerate::setBlasThreadCount(0);
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["workers"] = workers;
    state.counters["windows"] = windows;
    state.counters["pipeline_s"] = pipeline / n;
    state.counters["encoder_s"] = encoderPart / n;
    state.counters["x_real_time"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(formatName(format)) + ": " + std::to_string(e.reducedProducts) + " of " +
                   std::to_string(e.products) + " packed products per block reduced");
}

// Packing one feed-forward weight (1024 x 4096) as a model allowing reduced precision loads it: in
// single precision, forced into either reduced format (no probe), or automatically (the formats
// tried in turn, each probed against single precision). Counter "probe_share": the automatic packing's
// time beyond the forced packing of the format it chose, over the automatic packing's time.
void BM_ReducedProductChoice(benchmark::State& state, mil::ReducedProducts mode) {
    const std::int64_t k = 1024, n = 4096;
    auto values = testing::randomValues(static_cast<std::size_t>(k * n), 3, -0.03f, 0.03f);
    mil::Tensor weight;
    weight.dtype = mil::DType::fp32;
    const std::vector<std::int64_t> dims = {n, k};
    weight.shape = mil::Shape::of(dims);
    weight.data = values.data();
    const mil::ReducedProducts previous = mil::reducedProducts();
    mil::setReducedProducts(mode);
    Precision chosen = Precision::float32;
    for (auto _ : state) {
        auto packed = mil::packedWeight("", weight, k, n, true, true);
        chosen = packed->precision();
        benchmark::DoNotOptimize(packed);
    }
    if (mode == mil::ReducedProducts::automatic) {
        // The same format packed without the rule, for the probe's share.
        mil::setReducedProducts(chosen == Precision::int8       ? mil::ReducedProducts::int8
                                : chosen == Precision::bfloat16 ? mil::ReducedProducts::bfloat16
                                                                : mil::ReducedProducts::none);
        double automaticSeconds = 0, forcedSeconds = 0;
        for (int i = 0; i < 3; ++i) {
            mil::setReducedProducts(mode);
            auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(mil::packedWeight("", weight, k, n, true, true));
            automaticSeconds += secondsSince(start);
            mil::setReducedProducts(chosen == Precision::int8       ? mil::ReducedProducts::int8
                                    : chosen == Precision::bfloat16 ? mil::ReducedProducts::bfloat16
                                                                    : mil::ReducedProducts::none);
            start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(mil::packedWeight("", weight, k, n, true, true));
            forcedSeconds += secondsSince(start);
        }
        state.counters["probe_share"] = std::max(0.0, 1.0 - forcedSeconds / automaticSeconds);
    }
    mil::setReducedProducts(previous);
    const char* names[] = {"float32", "float16", "codes", "bfloat16", "int8"};
    state.SetLabel(std::string("packed as ") + names[static_cast<int>(chosen)]);
}

BENCHMARK_CAPTURE(BM_ReducedProductChoice, none, mil::ReducedProducts::none)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReducedProductChoice, bf16, mil::ReducedProducts::bfloat16)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReducedProductChoice, int8, mil::ReducedProducts::int8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReducedProductChoice, automatic, mil::ReducedProducts::automatic)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_ParakeetEncoder15s, fp32_one_thread, Format::fp32, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_ParakeetEncoder15s, fp32_all_threads, Format::fp32, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_ParakeetLongAudio10min, fp32_all_threads, Format::fp32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_ParakeetDictation5s, fp32_all_threads, Format::fp32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_ParakeetEncoder15s, bf16_one_thread, Format::bf16, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_ParakeetEncoder15s, bf16_all_threads, Format::bf16, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_ParakeetLongAudio10min, bf16_all_threads, Format::bf16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_ParakeetDictation5s, bf16_all_threads, Format::bf16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_ParakeetEncoder15s, int8_one_thread, Format::int8, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_ParakeetEncoder15s, int8_all_threads, Format::int8, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_ParakeetLongAudio10min, int8_all_threads, Format::int8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_ParakeetDictation5s, int8_all_threads, Format::int8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_ParakeetEncoder15s, automatic_one_thread, Format::automatic, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_ParakeetEncoder15s, automatic_all_threads, Format::automatic, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_ParakeetLongAudio10min, automatic_all_threads, Format::automatic)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_ParakeetDictation5s, automatic_all_threads, Format::automatic)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
