#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "testing/TemporaryDirectory.h"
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
            "tensor<fp32, [2, " + rows + ", 6]> plain = scaled_dot_product_attention(query = q, key = k, value = v)[name = string(\"plain\")];\n"
            "tensor<bool, [" + rows + ", 4]> causal = band_part(x = ones, lower = int32(-1), upper = int32(1))[name = string(\"causalf\")];\n"
            "tensor<bool, [" + rows + ", 4]> keep = cast(x = causal, dtype = string(\"bool\"))[name = string(\"keep\")];\n"
            "tensor<fp32, [2, " + rows + ", 6]> masked = scaled_dot_product_attention(query = q, key = k, value = v, attn_mask = keep)[name = string(\"masked\")];\n"
            "tensor<fp32, [2, " + rows + ", 6]> biased = scaled_dot_product_attention(query = q, key = k, value = v, attn_mask = bias)[name = string(\"biased\")];",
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
