#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLState.h"
#include "platform/coreml/mil/FunctionPlan.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

// softmax(q kᵀ / √E + mask) v for one batch of [L, E], [S, E], [S, EV]; `keep` masks with false.
std::vector<float> attention(const float* q, const float* k, const float* v, std::int64_t l, std::int64_t s,
                             std::int64_t e, std::int64_t ev,
                             const std::function<float(std::int64_t, std::int64_t)>& additive) {
    std::vector<float> out(static_cast<std::size_t>(l * ev), 0.0f);
    for (std::int64_t i = 0; i < l; ++i) {
        std::vector<double> scores(static_cast<std::size_t>(s));
        double largest = -1e300;
        for (std::int64_t j = 0; j < s; ++j) {
            double dot = 0;
            for (std::int64_t d = 0; d < e; ++d) dot += static_cast<double>(q[i * e + d]) * k[j * e + d];
            scores[static_cast<std::size_t>(j)] = dot / std::sqrt(static_cast<double>(e)) + additive(i, j);
            largest = std::max(largest, scores[static_cast<std::size_t>(j)]);
        }
        double sum = 0;
        for (auto& sc : scores) sum += (sc = std::exp(sc - largest));
        for (std::int64_t j = 0; j < s; ++j) {
            for (std::int64_t d = 0; d < ev; ++d)
                out[static_cast<std::size_t>(i * ev + d)] +=
                    static_cast<float>(scores[static_cast<std::size_t>(j)] / sum * v[j * ev + d]);
        }
    }
    return out;
}

// Several query rows, and the single row of a decoder step (computed by matrix-vector products).
TEST(AttentionOpsTest, ScaledDotProductAttentionWithMasksAndBroadcastBatches) {
    for (const std::int64_t l : {3, 1}) {
        SCOPED_TRACE(l);
        ::testing::TemporaryDirectory tmp;
        ProgramRunner runner(tmp.path());
        const std::int64_t heads = 2, s = 4, e = 5, ev = 6;
        const auto q = ::testing::randomValues(static_cast<std::size_t>(heads * l * e), 1);
        const auto k = ::testing::randomValues(static_cast<std::size_t>(s * e), 2);  // shared by both heads
        const auto v = ::testing::randomValues(static_cast<std::size_t>(heads * s * ev), 3);
        const auto bias = ::testing::randomValues(static_cast<std::size_t>(l * s), 4);
        const std::string rows = std::to_string(l);
        auto out = runner.run(
            "tensor<fp32, [2, " + rows +
                ", 6]> plain = scaled_dot_product_attention(query = q, key = k, value = v)[name = "
                "string(\"plain\")];\n"
                "tensor<fp32, [" +
                rows +
                ", 4]> causal = band_part(x = ones, lower = int32(-1), upper = int32(1))[name = "
                "string(\"causalf\")];\n"
                "tensor<bool, [" +
                rows +
                ", 4]> keep = cast(x = causal, dtype = string(\"bool\"))[name = string(\"keep\")];\n"
                "tensor<fp32, [2, " +
                rows +
                ", 6]> masked = scaled_dot_product_attention(query = q, key = k, value = v, attn_mask = "
                "keep)[name = string(\"masked\")];\n"
                "tensor<fp32, [2, " +
                rows +
                ", 6]> biased = scaled_dot_product_attention(query = q, key = k, value = v, attn_mask = "
                "bias)[name = string(\"biased\")];",
            {"plain", "masked", "biased"},
            {{"q", ::testing::makeArray({heads, l, e}, q)},
             {"k", ::testing::makeArray({1, s, e}, k)},
             {"v", ::testing::makeArray({heads, s, ev}, v)},
             {"ones", ::testing::makeArray({l, s}, std::vector<float>(static_cast<std::size_t>(l * s), 1))},
             {"bias", ::testing::makeArray({1, l, s}, bias)}});
        const auto plain = ProgramRunner::values(*out, "plain");
        const auto masked = ProgramRunner::values(*out, "masked");
        const auto biased = ProgramRunner::values(*out, "biased");
        for (std::int64_t h = 0; h < heads; ++h) {
            const float* qh = q.data() + h * l * e;
            const float* vh = v.data() + h * s * ev;
            const auto p = attention(qh, k.data(), vh, l, s, e, ev, [](auto, auto) { return 0.0f; });
            const auto m = attention(qh, k.data(), vh, l, s, e, ev, [](std::int64_t i, std::int64_t j) {
                return j - i <= 1 ? 0.0f : -std::numeric_limits<float>::infinity();
            });
            const auto b = attention(qh, k.data(), vh, l, s, e, ev, [&](std::int64_t i, std::int64_t j) {
                return bias[static_cast<std::size_t>(i * s + j)];
            });
            for (std::size_t x = 0; x < p.size(); ++x) {
                const std::size_t at = static_cast<std::size_t>(h * l * ev) + x;
                EXPECT_NEAR(plain[at], p[x], 1e-5);
                EXPECT_NEAR(masked[at], m[x], 1e-5);
                EXPECT_NEAR(biased[at], b[x], 1e-5);
            }
        }
    }
}

// The fused op over a key/value cache held in the model's state, as a decoder reads it: keys
// [batch..., S, E] and values [batch..., S, EV] (batch dimensions as the queries', or all 1: one cache
// for every head), queries [batch..., L, E]. A half-precision cache is read where it lies, widened as
// the products go (one query row: matrix-vector products over the 16-bit rows; a few rows: one such
// product per row; more: general products over bands of rows widened in turn).
struct CacheCase {
    const char* name;
    std::vector<std::int64_t> query;  // [batch..., L, E]
    std::vector<std::int64_t> cache;  // [batch..., S, E]
    std::int64_t valueWidth;
    enum class Mask { none, keep, hiddenRow, additive } mask;
};

// How the cache is held: a half-precision state read in place, the same state computed on through a
// single-precision copy (the form the op had before it read half-precision storage), or a
// single-precision state.
enum class Holding { halfInPlace, halfCopied, single };

std::string typeText(const char* element, const std::vector<std::int64_t>& shape) {
    return std::string("tensor<") + element + ", " + ::testing::shapeText(shape) + ">";
}

// Whether row i (of L) sees slot j (of S): causal over the last L slots, the last two slots not yet
// written; with hiddenRow the first row sees nothing (its output is zeros).
bool sees(const CacheCase& c, std::int64_t i, std::int64_t j, std::int64_t l, std::int64_t s) {
    if (c.mask == CacheCase::Mask::hiddenRow && i == 0) return false;
    return j <= std::max<std::int64_t>(s - 3 - (l - 1) + i, 0);
}

// Results agree within this, relative to 1 + |value|: scores are sums of E products of values in
// [-1, 1], outputs weighted means of values in [-1, 1]; summed in other orders (a product per row, or
// in bands, against one general product) their single-precision roundings differ by a few units in
// the last place, far less than this, while a wrong row, band or scale would not.
constexpr double kTolerance = 1e-5;

TEST(AttentionOpsTest, ReadsTheCacheOfTheStateInPlaceWithTheSameResults) {
    using Mask = CacheCase::Mask;
    const CacheCase cases[] = {
        {"decodeStep", {4, 1, 16}, {4, 37, 16}, 16, Mask::keep},
        {"oneSlot", {2, 1, 8}, {2, 1, 8}, 8, Mask::none},
        {"sharedCacheOtherValueWidth", {3, 1, 20}, {1, 45, 20}, 12, Mask::additive},
        {"groupedRowsPerCacheHead", {2, 2, 3, 32}, {2, 2, 41, 32}, 32, Mask::keep},
        {"longDecode", {2, 1, 64}, {2, 1501, 64}, 64, Mask::additive},
        {"manyRowsInBands", {2, 7, 64}, {2, 700, 64}, 48, Mask::keep},
        {"manyRowsOneHidden", {2, 5, 8}, {2, 19, 8}, 8, Mask::hiddenRow},
    };
    for (const CacheCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int rank = static_cast<int>(c.query.size());
        const std::int64_t l = c.query[static_cast<std::size_t>(rank - 2)],
                           e = c.query[static_cast<std::size_t>(rank - 1)],
                           s = c.cache[static_cast<std::size_t>(rank - 2)], ev = c.valueWidth;
        std::int64_t batches = 1, cacheBatches = 1;
        for (int d = 0; d + 2 < rank; ++d) {
            batches *= c.query[static_cast<std::size_t>(d)];
            cacheBatches *= c.cache[static_cast<std::size_t>(d)];
        }
        auto valueShape = c.cache;
        valueShape.back() = ev;
        auto outShape = c.query;
        outShape.back() = ev;
        const auto q = ::testing::randomValues(static_cast<std::size_t>(batches * l * e), 1);
        // Half-precision values, so every holding holds the same ones.
        const auto keys =
            ::testing::toHalf(::testing::randomValues(static_cast<std::size_t>(cacheBatches * s * e), 2));
        const auto values =
            ::testing::toHalf(::testing::randomValues(static_cast<std::size_t>(cacheBatches * s * ev), 3));
        std::vector<float> mask(static_cast<std::size_t>(l * s));
        const auto noise = ::testing::randomValues(mask.size(), 4, -2.0f, 2.0f);
        for (std::int64_t i = 0; i < l; ++i) {
            for (std::int64_t j = 0; j < s; ++j) {
                const auto at = static_cast<std::size_t>(i * s + j);
                mask[at] = c.mask == Mask::additive
                               ? (j % 3 == 1 ? -std::numeric_limits<float>::infinity() : noise[at])
                               : (sees(c, i, j, l, s) ? 1.0f : 0.0f);
            }
        }
        // softmax(q kᵀ / √E + mask) v in double precision.
        std::vector<float> expected;
        for (std::int64_t b = 0; b < batches; ++b) {
            const std::int64_t cb = cacheBatches == 1 ? 0 : b;
            const auto part =
                attention(q.data() + b * l * e, keys.data() + cb * s * e, values.data() + cb * s * ev, l, s,
                          e, ev, [&](std::int64_t i, std::int64_t j) {
                              const float m = mask[static_cast<std::size_t>(i * s + j)];
                              if (c.mask == Mask::none || c.mask == Mask::additive)
                                  return c.mask == Mask::none ? 0.0f : m;
                              return m != 0 ? 0.0f : -std::numeric_limits<float>::infinity();
                          });
            expected.insert(expected.end(), part.begin(), part.end());
        }
        if (c.mask == Mask::hiddenRow) {
            // The reference divides 0 by 0 there; the op gives zeros.
            for (std::int64_t b = 0; b < batches; ++b) std::fill_n(expected.begin() + b * l * ev, ev, 0.0f);
        }

        std::map<Holding, std::vector<float>> results;
        for (const Holding holding : {Holding::halfInPlace, Holding::halfCopied, Holding::single}) {
            SCOPED_TRACE(static_cast<int>(holding));
            const char* element = holding == Holding::single ? "fp32" : "fp16";
            const std::vector<std::int64_t> maskShape{1, l, s};
            std::string inputs = typeText("fp32", c.query) + " q";
            if (c.mask != Mask::none) inputs += ", " + typeText("fp32", maskShape) + " m";
            inputs += ", state<" + typeText(element, c.cache) + "> k_cache, state<" +
                      typeText(element, valueShape) + "> v_cache";
            std::string body = "        " + typeText(element, c.cache) +
                               " k = read_state(input = k_cache)[name = string(\"k\")];\n" + "        " +
                               typeText(element, valueShape) +
                               " v = read_state(input = v_cache)[name = string(\"v\")];\n";
            std::string maskArgument;
            if (c.mask == Mask::additive) {
                maskArgument = ", attn_mask = m";
            } else if (c.mask != Mask::none) {
                body += "        " + typeText("bool", maskShape) +
                        " keep = cast(x = m, dtype = string(\"bool\"))[name = string(\"keep\")];\n";
                maskArgument = ", attn_mask = keep";
            }
            body += "        " + typeText("fp32", outShape) +
                    " out = scaled_dot_product_attention(query = q, key = k, value = v" + maskArgument +
                    ")[name = string(\"out\")];\n";
            ::testing::TemporaryDirectory tmp;
            ::testing::BundleWriter bundle(tmp.path() / "Attention.mlmodelc");
            bundle
                .program("program(1.3)\n{\n    func main<ios18>(" + inputs + ") {\n" + body +
                         "    } -> (out);\n}\n")
                .write();
            setHalfStatesInPlace(holding != Holding::halfCopied);
            const auto model = MLModel::load(bundle.path());
            setHalfStatesInPlace(true);
            const auto state = model->makeState();
            for (const auto& [name, held] : {std::pair{"k_cache", &keys}, std::pair{"v_cache", &values}}) {
                state->withMultiArray(name, [&](MLMultiArray& buffer) {
                    for (std::size_t k = 0; k < held->size(); ++k)
                        buffer.setValue(static_cast<std::int64_t>(k), (*held)[k]);
                });
            }
            std::map<std::string, MLFeatureValue> features{
                {"q", MLFeatureValue(::testing::makeArray(c.query, q))}};
            if (c.mask != Mask::none)
                features.emplace("m", MLFeatureValue(::testing::makeArray(maskShape, mask)));
            const auto out = model->prediction(MLDictionaryFeatureProvider(features), *state);
            ASSERT_EQ(ProgramRunner::shape(*out, "out"), outShape);
            const auto got = ProgramRunner::values(*out, "out");
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t x = 0; x < got.size(); ++x)
                ASSERT_NEAR(got[x], expected[x], kTolerance * (1 + std::fabs(expected[x]))) << x;
            // Only the copied holding keeps a single-precision copy of the cache.
            EXPECT_EQ(state->workingCopyBytes() > 0, holding == Holding::halfCopied);
            results[holding] = got;
        }
        // One query row over the 16-bit rows: the bits of the same products over the widened copy.
        const auto& inPlace = results[Holding::halfInPlace];
        const auto& copied = results[Holding::halfCopied];
        if (l == 1) {
            EXPECT_EQ(std::memcmp(inPlace.data(), copied.data(), inPlace.size() * sizeof(float)), 0);
        } else {
            for (std::size_t x = 0; x < inPlace.size(); ++x)
                ASSERT_NEAR(inPlace[x], copied[x], kTolerance * (1 + std::fabs(copied[x]))) << x;
        }
    }
}

TEST(AttentionOpsTest, EinsumMatchesTheSum) {
    struct Case {
        const char* equation;
        std::vector<std::int64_t> a, b, out;
    };
    const Case cases[] = {
        {"ij,jk->ik", {3, 4}, {4, 5}, {3, 5}},
        {"bij,bjk->bik", {2, 3, 4}, {2, 4, 5}, {2, 3, 5}},
        {"nchw,nwhu->nchu", {2, 3, 4, 5}, {2, 5, 4, 3}, {2, 3, 4, 3}},
        {"bhqd,bhkd->bhqk", {1, 2, 3, 4}, {1, 2, 5, 4}, {1, 2, 3, 5}},
        {"ik,jk->ji", {3, 4}, {2, 4}, {2, 3}},
    };
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    unsigned seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.equation);
        std::size_t na = 1, nb = 1;
        for (auto d : c.a) na *= static_cast<std::size_t>(d);
        for (auto d : c.b) nb *= static_cast<std::size_t>(d);
        const auto a = ::testing::randomValues(na, seed++), b = ::testing::randomValues(nb, seed++);
        auto out = runner.run(
            std::string("        tensor<fp32, [?]> y = einsum(values = (a, b), equation = string(\"") +
                c.equation + "\"))[name = string(\"y\")];",
            {"y"}, {{"a", ::testing::makeArray(c.a, a)}, {"b", ::testing::makeArray(c.b, b)}});
        EXPECT_EQ(ProgramRunner::shape(*out, "y"), c.out);
        // Naive: every output element sums over all assignments of the letters not in the output.
        const std::string eq = c.equation;
        const std::string sa = eq.substr(0, eq.find(',')),
                          sb = eq.substr(eq.find(',') + 1, eq.find('-') - eq.find(',') - 1),
                          so = eq.substr(eq.find('>') + 1);
        std::map<char, std::int64_t> size;
        for (std::size_t i = 0; i < sa.size(); ++i) size[sa[i]] = c.a[i];
        for (std::size_t i = 0; i < sb.size(); ++i) size[sb[i]] = c.b[i];
        std::string summed;
        for (const auto& [l, n] : size) {
            if (so.find(l) == std::string::npos) summed += l;
        }
        const auto y = ProgramRunner::values(*out, "y");
        for (std::int64_t k = 0; k < static_cast<std::int64_t>(y.size()); ++k) {
            std::map<char, std::int64_t> at;
            const auto index = ::testing::indexOf(k, c.out);
            for (std::size_t i = 0; i < so.size(); ++i) at[so[i]] = index[i];
            std::int64_t combos = 1;
            for (char l : summed) combos *= size[l];
            double sum = 0;
            for (std::int64_t s = 0; s < combos; ++s) {
                std::int64_t rest = s;
                for (char l : summed) {
                    at[l] = rest % size[l];
                    rest /= size[l];
                }
                auto offset = [&](const std::string& letters, const std::vector<std::int64_t>& shape) {
                    std::int64_t o = 0;
                    for (std::size_t i = 0; i < letters.size(); ++i) o = o * shape[i] + at[letters[i]];
                    return static_cast<std::size_t>(o);
                };
                sum += static_cast<double>(a[offset(sa, c.a)]) * b[offset(sb, c.b)];
            }
            EXPECT_NEAR(y[static_cast<std::size_t>(k)], sum, 1e-5) << k;
        }
    }
}

}  // namespace
}  // namespace platform::coreml::mil
