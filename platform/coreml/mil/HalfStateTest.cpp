#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLState.h"
#include "platform/coreml/mil/FunctionPlan.h"
#include "platform/foundation/CompilerWarnings.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

// Attention over a half-precision key/value cache kept in the model's state: each call writes its
// rows of keys and values at "position", then scores its queries against every cached key (plus a
// mask) and sums the values by the softmax of the scores. Functions of several query counts share
// the state, as a decoder's prefill and step functions do.
struct AttentionCase {
    const char* name;
    std::int64_t span, width;
    std::int64_t heads;  // 0: the cache is [span, width]; otherwise [1, heads, span, width / heads]
    std::vector<std::int64_t> queries;  // one function per query count, all on one state
    bool throughCast = false;           // the cache is widened with a cast before its rows are written
    bool sliced = false;                // the products read the first span - 3 rows of the cache
    bool interleaved = false;           // heads: the cache is [1, span, heads, d], its heads transposed out
    bool readElsewhere = false;         // a reduce_sum also reads the cache: it keeps a single-precision copy
    // Products of several query rows over this cache are large enough for OpenBLAS in column bands:
    // the in-place form widens the cache a band at a time and makes one product per band, the copy
    // makes one product that sgemm splits by the idle pool threads. OpenBLAS rounds a column
    // differently with the width of the call (its Haswell and Zen kernels for any width, its Skylake-X
    // ones for some), so bit equality is no property of these products, nor of sgemm on the
    // copy from one call to the next: their outputs agree within single-precision rounding of the
    // sums (kRoundingTolerance). Products of one query row (the matrix-vector kernels, which promise
    // the widened matrix's bits on every kernel family) and small products (one call the same shape
    // on both sides) are compared to the bit, and the caches always are.
    bool bandedProducts = false;
};

// Scores are sums of `width` products of values in [-1, 1], contexts averages of values in [-1, 1]:
// summed in other orders their single-precision roundings differ by a few units in the last place
// (2e-7 relative to 1 + |value| at most, measured), far less than this; a wrong band would not.
constexpr double kRoundingTolerance = 1e-5;

void PrintTo(const AttentionCase& c, std::ostream* os) {
    *os << c.name;
}

std::string dims(const std::vector<std::int64_t>& d) {
    std::string s = "[";
    for (std::size_t k = 0; k < d.size(); ++k) s += (k ? ", " : "") + std::to_string(d[k]);
    return s + "]";
}

std::string statement(const std::string& type, const std::string& name, const std::string& expression) {
    return "        " + type + " " + name + " = " + expression + "[name = string(\"" + name + "\")];\n";
}

std::string f32(const std::vector<std::int64_t>& d) {
    return "tensor<fp32, " + dims(d) + ">";
}

// The shape of `rows` rows of the cache (or of queries), in the case's layout.
std::vector<std::int64_t> rowsShape(const AttentionCase& c, std::int64_t rows) {
    if (c.heads == 0) return {rows, c.width};
    if (c.interleaved) return {1, rows, c.heads, c.width / c.heads};
    return {1, c.heads, rows, c.width / c.heads};
}

std::string program(const AttentionCase& c) {
    const auto cache = rowsShape(c, c.span);
    const std::int64_t visible = c.sliced ? c.span - 3 : c.span;
    std::string text = "program(1.3)\n{\n";
    for (const std::int64_t q : c.queries) {
        const auto rows = rowsShape(c, q);
        const std::string cacheType = "tensor<fp16, " + dims(cache) + ">";
        const std::vector<std::int64_t> maskShape = c.heads == 0
                                                        ? std::vector<std::int64_t>{q, visible}
                                                        : std::vector<std::int64_t>{1, 1, q, visible};
        text += "    func q" + std::to_string(q) + "<ios18>(" + f32(rows) + " q, " + f32(rows) + " k_new, " +
                f32(rows) + " v_new, tensor<fp16, " + dims(maskShape) +
                "> mask, tensor<int32, [1]> position, state<" + cacheType + "> k_cache, state<" + cacheType +
                "> v_cache) {\n";
        // Where the new rows go: the position along the cache's rows axis.
        const int rowsAxis = c.heads == 0 ? 0 : (c.interleaved ? 1 : 2);
        std::vector<std::int64_t> zeros(cache.size(), 0);
        text += statement("tensor<int32, [1]>", "zero", "mul(x = position, y = int32(0))");
        std::string parts;
        for (std::size_t d = 0; d < cache.size(); ++d)
            parts += std::string(d ? ", " : "") + (static_cast<int>(d) == rowsAxis ? "position" : "zero");
        const std::string n = std::to_string(cache.size());
        text += statement("tensor<int32, [" + n + "]>", "begin",
                          "concat(values = (" + parts + "), axis = int32(0))");
        text += statement("tensor<int32, [" + n + "]>", "end",
                          "add(x = begin, y = tensor<int32, [" + n + "]>(" + dims(rows) + "))");
        std::string kRead, vRead;  // what the products read
        for (const std::string kind : {"k", "v"}) {
            text += statement(cacheType, kind + "old", "read_state(input = " + kind + "_cache)");
            std::string x = kind + "old";
            if (c.throughCast) {
                text += statement(f32(cache), kind + "wide", "cast(x = " + x + ", dtype = string(\"fp32\"))");
                x = kind + "wide";
            }
            text +=
                statement(f32(cache), kind + "new",
                          "slice_update(x = " + x + ", update = " + kind + "_new, begin = begin, end = end)");
            text += statement(f32(cache), kind + "s",
                              "coreml_update_state(state = " + kind + "_cache, value = " + kind + "new)");
            std::string read = kind + "s";
            if (c.sliced) {
                auto shown = cache;
                shown[0] = visible;
                text +=
                    statement(f32(shown), kind + "shown",
                              "slice_by_index(x = " + read + ", begin = tensor<int32, [" + n + "]>(" +
                                  dims(zeros) + "), end = tensor<int32, [" + n + "]>(" + dims(shown) + "))");
                read = kind + "shown";
            }
            if (c.interleaved) {
                const std::vector<std::int64_t> split{1, c.heads, c.span, c.width / c.heads};
                text += statement(f32(split), kind + "heads",
                                  "transpose(x = " + read + ", perm = tensor<int32, [4]>([0, 2, 1, 3]))");
                read = kind + "heads";
            }
            (kind == "k" ? kRead : vRead) = read;
        }
        std::vector<std::int64_t> queries = rows, scores, context = rows;
        std::string qRead = "q";
        if (c.interleaved) {
            queries = {1, c.heads, q, c.width / c.heads};
            text +=
                statement(f32(queries), "qh", "transpose(x = q, perm = tensor<int32, [4]>([0, 2, 1, 3]))");
            qRead = "qh";
            context = queries;
        }
        scores = c.heads == 0 ? std::vector<std::int64_t>{q, visible}
                              : std::vector<std::int64_t>{1, c.heads, q, visible};
        text += statement(f32(scores), "scores",
                          "matmul(x = " + qRead + ", y = " + kRead +
                              ", transpose_x = bool(false), transpose_y = bool(true))");
        text += statement(f32(maskShape), "maskf", "cast(x = mask, dtype = string(\"fp32\"))");
        text += statement(f32(scores), "masked", "add(x = scores, y = maskf)");
        text += statement(f32(scores), "weights", "softmax(x = masked, axis = int32(-1))");
        text += statement(f32(context), "context", "matmul(x = weights, y = " + vRead + ")");
        std::string outputs = "context, scores";
        if (c.readElsewhere) {
            text += statement(f32({c.width}), "total", "reduce_sum(x = ks, axes = tensor<int32, [1]>([0]))");
            outputs += ", total";
        }
        text += "    } -> (" + outputs + ");\n";
    }
    return text + "}\n";
}

// The models of every function and their shared state, built with the half-precision states read in
// place or on single-precision copies.
struct Stage {
    std::map<std::int64_t, std::shared_ptr<MLModel>> functions;
    std::shared_ptr<MLState> state;

    Stage(const std::filesystem::path& bundle, const AttentionCase& c, bool inPlace) {
        setHalfStatesInPlace(inPlace);
        for (const std::int64_t q : c.queries) {
            MLModelConfiguration configuration;
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            configuration.functionName = "q" + std::to_string(q);
            VOXTIL_GCC12_WARNINGS_END
            functions[q] = MLModel::load(bundle, configuration);
        }
        setHalfStatesInPlace(true);
        state = functions.begin()->second->makeState();
    }
};

std::vector<std::uint8_t> stateBytes(MLState& state, const std::string& name) {
    std::vector<std::uint8_t> bytes;
    state.withMultiArray(name, [&](MLMultiArray& buffer) {
        const auto* p = static_cast<const std::uint8_t*>(buffer.dataPointer());
        bytes.assign(p, p + buffer.storageByteCount());
    });
    return bytes;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The largest difference between a and b relative to 1 + |a| (infinite when their sizes differ or
// only one is NaN).
double worstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) || std::isnan(b[i])) {
            if (std::isnan(a[i]) != std::isnan(b[i])) return std::numeric_limits<double>::infinity();
            continue;
        }
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]) / (1 + std::fabs(a[i])));
    }
    return worst;
}

class HalfStateTest : public ::testing::TestWithParam<AttentionCase> {};

// Calls alternate between the functions, at rising positions, with a causal mask; after each, both
// stages must give the same bits (outputs and cache; outputs of banded products of several rows
// within rounding, see bandedProducts), and only the single-precision stage (or a case whose cache
// another op reads) holds a single-precision copy of the cache.
TEST_P(HalfStateTest, AttentionReadsTheHalfPrecisionCacheInPlaceWithTheSameResults) {
    const AttentionCase& c = GetParam();
    ::testing::TemporaryDirectory tmp;
    ::testing::BundleWriter bundle(tmp.path() / "Attention.mlmodelc");
    bundle.program(program(c)).write();
    Stage inPlace(bundle.path(), c, true), copied(bundle.path(), c, false);
    const std::int64_t visible = c.sliced ? c.span - 3 : c.span;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1, 1);
    std::int64_t position = 0;
    bool moved = false;
    for (int call = 0; call < 8; ++call) {
        const std::int64_t q = c.queries[static_cast<std::size_t>(call) % c.queries.size()];
        if (position + q > visible) break;
        SCOPED_TRACE(::testing::Message() << "call " << call << " q " << q << " at " << position);
        const auto rows = rowsShape(c, q);
        auto randomArray = [&] {
            std::vector<float> v(static_cast<std::size_t>(q * c.width));
            for (auto& x : v) x = value(random);
            return ::testing::makeArray(rows, v);
        };
        std::vector<float> mask(static_cast<std::size_t>(q * visible));
        for (std::int64_t i = 0; i < q; ++i)
            for (std::int64_t j = 0; j < visible; ++j)
                mask[static_cast<std::size_t>(i * visible + j)] = j <= position + i ? 0.0f : -30000.0f;
        const std::vector<std::int64_t> maskShape = c.heads == 0
                                                        ? std::vector<std::int64_t>{q, visible}
                                                        : std::vector<std::int64_t>{1, 1, q, visible};
        const std::map<std::string, MLFeatureValue> features{
            {"q", MLFeatureValue(randomArray())},
            {"k_new", MLFeatureValue(randomArray())},
            {"v_new", MLFeatureValue(randomArray())},
            {"mask", MLFeatureValue(::testing::makeArray(maskShape, mask, MLMultiArrayDataType::float16))},
            {"position",
             MLFeatureValue(::testing::makeIntArray({1}, {static_cast<std::int32_t>(position)}))}};
        auto fromInPlace =
            inPlace.functions.at(q)->prediction(MLDictionaryFeatureProvider(features), *inPlace.state);
        auto fromCopy =
            copied.functions.at(q)->prediction(MLDictionaryFeatureProvider(features), *copied.state);
        for (const char* output : {"context", "scores"}) {
            const auto a = ProgramRunner::values(*fromInPlace, output);
            const auto b = ProgramRunner::values(*fromCopy, output);
            if (c.bandedProducts && q > 1) {
                ASSERT_LT(worstDifference(a, b), kRoundingTolerance) << output;
            } else {
                ASSERT_TRUE(sameBits(a, b)) << output;
            }
            for (float v : a) moved = moved || v != 0.0f;
        }
        for (const char* cache : {"k_cache", "v_cache"})
            ASSERT_EQ(stateBytes(*inPlace.state, cache), stateBytes(*copied.state, cache)) << cache;
        EXPECT_EQ(inPlace.state->workingCopyBytes() == 0, !c.readElsewhere);
        EXPECT_GT(copied.state->workingCopyBytes(), 0u);
        position += q;
    }
    EXPECT_TRUE(moved);
    EXPECT_GT(position, 0);
}

// A decoder step whose export widens the half-precision cache to single precision for the fused
// attention: the widening is a view of the cache where the attention alone reads it (no copy of the
// cache each step), and the results are those of a step that keeps the widened copy because another
// op reads it too.
TEST(HalfStateCastTest, ACacheWidenedOnlyForTheFusedAttentionIsNotCopied) {
    constexpr std::int64_t kHeads = 4, kSpan = 64, kDim = 16;
    const std::string cache = dims({1, kHeads, kSpan, kDim}), row = dims({1, kHeads, 1, kDim});
    const auto program = [&](bool alsoSummed) {
        std::string body;
        body += statement("tensor<int32, [1]>", "zero", "mul(x = position, y = int32(0))");
        body += statement("tensor<int32, [4]>", "begin",
                          "concat(values = (zero, zero, position, zero), axis = int32(0))");
        body += statement("tensor<int32, [4]>", "end",
                          "add(x = begin, y = tensor<int32, [4]>(" + dims({1, kHeads, 1, kDim}) + "))");
        for (const std::string kind : {"k", "v"}) {
            body += statement("tensor<fp16, " + row + ">", kind + "half",
                              "cast(x = " + kind + "_new, dtype = string(\"fp16\"))");
            body += statement("tensor<fp16, " + cache + ">", kind + "old", "read_state(input = " + kind + "_cache)");
            body += statement("tensor<fp16, " + cache + ">", kind + "new",
                              "slice_update(x = " + kind + "old, update = " + kind +
                                  "half, begin = begin, end = end)");
            body += statement("tensor<fp16, " + cache + ">", kind + "s",
                              "coreml_update_state(state = " + kind + "_cache, value = " + kind + "new)");
            body += statement("tensor<fp32, " + cache + ">", kind + "wide",
                              "cast(x = " + kind + "s, dtype = string(\"fp32\"))");
        }
        body += statement("tensor<fp32, " + row + ">", "context",
                          "scaled_dot_product_attention(query = q, key = kwide, value = vwide)");
        std::string outputs = "context";
        if (alsoSummed) {
            body += statement(f32({kDim}), "total",
                              "reduce_sum(x = kwide, axes = tensor<int32, [3]>([0, 1, 2]))");
            outputs += ", total";
        }
        const std::string f32Row = "tensor<fp32, " + row + ">";
        return "program(1.3)\n{\n    func main<ios18>(" + f32Row + " q, " + f32Row + " k_new, " + f32Row +
               " v_new, tensor<int32, [1]> position, state<tensor<fp16, " + cache +
               ">> k_cache, state<tensor<fp16, " + cache + ">> v_cache) {\n" + body + "    } -> (" + outputs +
               ");\n}\n";
    };
    ::testing::TemporaryDirectory tmp;
    struct Variant {
        std::shared_ptr<MLModel> model;
        std::shared_ptr<MLState> state;
        std::size_t bufferBytes = 0;
    };
    const auto load = [&](bool alsoSummed) {
        ::testing::BundleWriter bundle(tmp.path() / (alsoSummed ? "Summed.mlmodelc" : "Attention.mlmodelc"));
        bundle.program(program(alsoSummed)).write();
        Variant variant;
        variant.model = MLModel::load(bundle.path());
        variant.state = variant.model->makeState();
        const Program parsed = parseProgram(bundle.programText());
        variant.bufferBytes = FunctionPlan::build(*parsed.function("main"), bundle.path())->bufferBytes();
        return variant;
    };
    const Variant viewed = load(false), copied = load(true);
    constexpr std::size_t kWideCache = kHeads * kSpan * kDim * sizeof(float);
    EXPECT_LT(viewed.bufferBytes, kWideCache);
    EXPECT_GE(copied.bufferBytes, kWideCache);

    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(-1, 1);
    const auto randomRow = [&] {
        std::vector<float> v(static_cast<std::size_t>(kHeads * kDim));
        for (auto& x : v) x = value(random);
        return MLFeatureValue(::testing::makeArray({1, kHeads, 1, kDim}, v));
    };
    for (std::int32_t position = 0; position < 6; ++position) {
        SCOPED_TRACE(position);
        const MLDictionaryFeatureProvider input({{"q", randomRow()},
                                                 {"k_new", randomRow()},
                                                 {"v_new", randomRow()},
                                                 {"position", MLFeatureValue(::testing::makeIntArray({1}, {position}))}});
        const auto a = ProgramRunner::values(*viewed.model->prediction(input, *viewed.state), "context");
        const auto b = ProgramRunner::values(*copied.model->prediction(input, *copied.state), "context");
        EXPECT_TRUE(sameBits(a, b));
        EXPECT_EQ(viewed.state->workingCopyBytes(), 0u);
    }
}

// A half-precision result made by moving values (a prefill's key and value caches, layers tiled over
// heads or concatenated) is written by its op in half precision straight into the output array: no
// single-precision copy of it in the workspace, and the bits a single-precision copy converted at the
// end gives. The reference is the same program with another op (a reduce_sum) also reading the
// result, which keeps it in single precision.
struct HalfOutputCase {
    const char* name;
    std::string body;       // makes "kv" (fp16 [3, 8, 8, 16]) from x (fp32 [3, 1, 8, 16]) and the state
    bool stateful = false;  // reads the fp16 state "cache" [3, 1, 8, 16]
    bool moved = true;      // kv's values are only moved and cast: nothing of its size in single precision
};

void PrintTo(const HalfOutputCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<std::int64_t> kLayerShape{3, 1, 8, 16}, kOutputShape{3, 8, 8, 16};

std::string halfOutputProgram(const HalfOutputCase& c, bool alsoRead) {
    std::string body = statement(f32(kLayerShape), "xn", "mul(x = x, y = fp32(-3))");
    body += statement("tensor<fp16, " + dims(kLayerShape) + ">", "xh", "cast(x = x, dtype = string(\"fp16\"))");
    body += statement("tensor<fp16, " + dims(kLayerShape) + ">", "nh", "cast(x = xn, dtype = string(\"fp16\"))");
    body += c.body;
    std::string outputs = "kv";
    if (alsoRead) {
        body += statement("tensor<fp16, [16]>", "total",
                          "reduce_sum(x = kv, axes = tensor<int32, [3]>([0, 1, 2]), keep_dims = bool(false))");
        outputs += ", total";
    }
    std::string signature = f32(kLayerShape) + " x";
    if (c.stateful) signature += ", state<tensor<fp16, " + dims(kLayerShape) + ">> cache";
    return "program(1.3)\n{\n    func main<ios18>(" + signature + ") {\n" + body + "    } -> (" + outputs +
           ");\n}\n";
}

const std::string kHalfOutput = "tensor<fp16, " + dims(kOutputShape) + ">";
const std::string kReps = "reps = tensor<int32, [4]>([1, 8, 1, 1])";

class HalfOutputTest : public ::testing::TestWithParam<HalfOutputCase> {};

TEST_P(HalfOutputTest, IsWrittenInHalfPrecisionWithTheSameBits) {
    const HalfOutputCase& c = GetParam();
    ::testing::TemporaryDirectory tmp;
    struct Variant {
        std::shared_ptr<MLModel> model;
        std::shared_ptr<MLState> state;
        std::size_t bufferBytes = 0;
    };
    const auto load = [&](bool alsoRead) {
        ::testing::BundleWriter bundle(tmp.path() / (alsoRead ? "Read.mlmodelc" : "Direct.mlmodelc"));
        bundle.program(halfOutputProgram(c, alsoRead)).write();
        Variant variant;
        variant.model = MLModel::load(bundle.path());
        const Program parsed = parseProgram(bundle.programText());
        variant.bufferBytes = FunctionPlan::build(*parsed.function("main"), bundle.path())->bufferBytes();
        if (c.stateful) {
            variant.state = variant.model->makeState();
            const auto seeded = ::testing::randomValues(3 * 8 * 16, 5, -4, 4);
            variant.state->withMultiArray("cache", [&](MLMultiArray& buffer) {
                for (std::size_t k = 0; k < seeded.size(); ++k)
                    buffer.setValue(static_cast<std::int64_t>(k), seeded[k]);
            });
        }
        return variant;
    };
    const Variant direct = load(false), read = load(true);
    constexpr std::size_t kFloatOutput = 3 * 8 * 8 * 16 * sizeof(float);
    if (c.moved) {
        EXPECT_LT(direct.bufferBytes, kFloatOutput);
        EXPECT_GE(read.bufferBytes, kFloatOutput);
    }

    // Values that round, overflow the half range, fall to subnormals or are NaN.
    const auto input = [](unsigned seed) {
        auto values = ::testing::randomValues(3 * 8 * 16, seed, -70000, 70000);
        values[1] = 1e-6f;
        values[2] = std::numeric_limits<float>::quiet_NaN();
        values[3] = 65519.0f;
        values[4] = 65520.0f;
        values[5] = -3.0e-8f;
        return MLDictionaryFeatureProvider({{"x", MLFeatureValue(::testing::makeArray(kLayerShape, values))}});
    };
    const auto predict = [&](const Variant& variant, unsigned seed) {
        const auto out = variant.state ? variant.model->prediction(input(seed), *variant.state)
                                       : variant.model->prediction(input(seed));
        const auto array = out->featureValue("kv")->multiArrayValue();
        EXPECT_EQ(array->dataType(), MLMultiArrayDataType::float16);
        EXPECT_EQ(array->shape(), kOutputShape);
        return array;
    };
    const auto bits = [](const MLMultiArray& array) {
        const auto* p = static_cast<const std::uint16_t*>(array.dataPointer());
        return std::vector<std::uint16_t>(p, p + array.count());
    };
    const auto first = predict(direct, 1);
    const auto kept = bits(*first);
    EXPECT_EQ(kept, bits(*predict(read, 1)));
    // A second prediction writes its own array, leaving the first one's values alone.
    EXPECT_EQ(bits(*predict(direct, 2)), bits(*predict(read, 2)));
    EXPECT_EQ(bits(*first), kept);
}

INSTANTIATE_TEST_SUITE_P(
    Producers, HalfOutputTest,
    ::testing::Values(
        HalfOutputCase{"castThenTile", statement(kHalfOutput, "kv", "tile(x = xh, " + kReps + ")")},
        HalfOutputCase{"castThenConcat",
                       statement(kHalfOutput, "kv",
                                 "concat(values = (xh, nh, xh, xh, nh, nh, xh, nh), axis = int32(1))")},
        HalfOutputCase{"interleavedConcatReshaped",
                       statement("tensor<fp16, [3, 1, 64, 16]>", "woven",
                                 "concat(values = (xh, nh, xh, xh, nh, nh, xh, nh), axis = int32(2), "
                                 "interleave = bool(true))") +
                           statement(kHalfOutput, "kv",
                                     "reshape(x = woven, shape = tensor<int32, [4]>([3, 8, 8, 16]))")},
        HalfOutputCase{"stackReshapedThenCast",
                       statement("tensor<fp32, [3, 8, 1, 8, 16]>", "stacked",
                                 "stack(values = (x, xn, x, x, xn, xn, x, xn), axis = int32(1))") +
                           statement(f32(kOutputShape), "flat",
                                     "reshape(x = stacked, shape = tensor<int32, [4]>([3, 8, 8, 16]))") +
                           statement(kHalfOutput, "kv", "cast(x = flat, dtype = string(\"fp16\"))")},
        // Integers the plan has their concat write in half precision for the cast after it: the
        // concat's values stand for the cast's, whatever type the concat declares.
        HalfOutputCase{"integerConcatThenCast",
                       statement("tensor<int32, " + dims(kLayerShape) + ">", "xi",
                                 "cast(x = xn, dtype = string(\"int32\"))") +
                           statement("tensor<int32, " + dims(kOutputShape) + ">", "joined",
                                     "concat(values = (xi, xi, xi, xi, xi, xi, xi, xi), axis = int32(1))") +
                           statement(kHalfOutput, "kv", "cast(x = joined, dtype = string(\"fp16\"))")},
        HalfOutputCase{"tileThenCast",
                       statement(f32(kOutputShape), "tiled", "tile(x = xn, " + kReps + ")") +
                           statement(kHalfOutput, "kv", "cast(x = tiled, dtype = string(\"fp16\"))")},
        HalfOutputCase{"castOfComputed",
                       statement(f32(kOutputShape), "tiled", "tile(x = xn, " + kReps + ")") +
                           statement(f32(kOutputShape), "halved", "mul(x = tiled, y = fp32(0.5))") +
                           statement(kHalfOutput, "kv", "cast(x = halved, dtype = string(\"fp16\"))"),
                       false, false},
        HalfOutputCase{
            "stateThenConcat",
            statement("tensor<fp16, " + dims(kLayerShape) + ">", "old", "read_state(input = cache)") +
                statement(kHalfOutput, "kv",
                          "concat(values = (old, xh, old, nh, old, old, xh, old), axis = int32(1))"),
            true}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Caches, HalfStateTest,
    ::testing::Values(AttentionCase{"decode", 45, 20, 0, {1}},
                      AttentionCase{
                          "prefillAndDecode", 4160, 256, 0, {16, 1}, false, false, false, false, true},
                      AttentionCase{"throughCast", 45, 20, 0, {4, 1}, true},
                      AttentionCase{"sliced", 45, 20, 0, {4, 1}, false, true},
                      AttentionCase{"heads", 37, 32, 4, {4, 1}},
                      AttentionCase{"interleavedHeads", 37, 32, 4, {4, 1}, false, false, true},
                      AttentionCase{"readElsewhere", 45, 20, 0, {1}, false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::coreml::mil
