#include <gtest/gtest.h>

#include <cmath>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

float sigmoid(float v) {
    return 1.0f / (1.0f + std::exp(-v));
}

struct Direction {
    std::vector<float> ih, hh, bias, peephole;
};

// One direction of an LSTM, step by step; gates in the order input, forget, output, cell.
void referenceLstm(const std::vector<float>& x, std::int64_t steps, std::int64_t batch, std::int64_t in,
                   std::int64_t hidden, const Direction& w, bool backward, float clip, std::vector<float>& h,
                   std::vector<float>& c, std::vector<std::vector<float>>& perStep) {
    perStep.assign(static_cast<std::size_t>(steps), {});
    auto clamp = [&](float v) { return clip > 0 ? std::min(std::max(v, -clip), clip) : v; };
    for (std::int64_t s = 0; s < steps; ++s) {
        const std::int64_t t = backward ? steps - 1 - s : s;
        std::vector<float> next = h;
        for (std::int64_t b = 0; b < batch; ++b) {
            for (std::int64_t k = 0; k < hidden; ++k) {
                float g[4];
                for (int gate = 0; gate < 4; ++gate) {
                    const std::int64_t row = gate * hidden + k;
                    double sum = w.bias.empty() ? 0.0 : w.bias[static_cast<std::size_t>(row)];
                    for (std::int64_t i = 0; i < in; ++i)
                        sum += w.ih[static_cast<std::size_t>(row * in + i)] *
                               x[static_cast<std::size_t>((t * batch + b) * in + i)];
                    for (std::int64_t j = 0; j < hidden; ++j)
                        sum += w.hh[static_cast<std::size_t>(row * hidden + j)] *
                               h[static_cast<std::size_t>(b * hidden + j)];
                    g[gate] = static_cast<float>(sum);
                }
                float& cell = c[static_cast<std::size_t>(b * hidden + k)];
                const float pi = w.peephole.empty() ? 0 : w.peephole[static_cast<std::size_t>(k)];
                const float pf = w.peephole.empty() ? 0 : w.peephole[static_cast<std::size_t>(hidden + k)];
                const float po =
                    w.peephole.empty() ? 0 : w.peephole[static_cast<std::size_t>(2 * hidden + k)];
                const float i = sigmoid(clamp(g[0] + pi * cell)), f = sigmoid(clamp(g[1] + pf * cell)),
                            z = std::tanh(clamp(g[3]));
                cell = f * cell + i * z;
                const float o = sigmoid(clamp(g[2] + po * cell));
                next[static_cast<std::size_t>(b * hidden + k)] = o * std::tanh(cell);
            }
        }
        h = next;
        perStep[static_cast<std::size_t>(t)] = h;
    }
}

TEST(RecurrentOpsTest, LstmMatchesTheStepwiseReference) {
    const std::int64_t steps = 4, batch = 2, in = 3, hidden = 5;
    struct Case {
        const char* direction;
        bool sequence, peephole, bias;
        float clip;
    };
    const Case cases[] = {
        {"forward", true, false, true, 0},    {"forward", false, true, true, 0},
        {"reverse", true, false, false, 0},   {"bidirectional", true, true, true, 0},
        {"forward", true, false, true, 0.5f},
    };
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    unsigned seed = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.direction) + (c.sequence ? " sequence" : "") +
                     (c.peephole ? " peephole" : "") + (c.clip > 0 ? " clip" : ""));
        const int directions = std::string(c.direction) == "bidirectional" ? 2 : 1;
        const auto x = ::testing::randomValues(static_cast<std::size_t>(steps * batch * in), seed++);
        const auto h0 =
            ::testing::randomValues(static_cast<std::size_t>(batch * directions * hidden), seed++);
        const auto c0 =
            ::testing::randomValues(static_cast<std::size_t>(batch * directions * hidden), seed++);
        Direction w[2];
        std::string args;
        for (int d = 0; d < directions; ++d) {
            const std::string suffix = d == 1 ? "_back" : "";
            w[d].ih = ::testing::randomValues(static_cast<std::size_t>(4 * hidden * in), seed++, -0.5f, 0.5f);
            w[d].hh =
                ::testing::randomValues(static_cast<std::size_t>(4 * hidden * hidden), seed++, -0.5f, 0.5f);
            runner.weights().weight("wih" + suffix, w[d].ih, {4 * hidden, in},
                                    ::testing::BundleWriter::WeightType::float32);
            runner.weights().weight("whh" + suffix, w[d].hh, {4 * hidden, hidden},
                                    ::testing::BundleWriter::WeightType::float32);
            args += ", weight_ih" + suffix + " = wih" + suffix + ", weight_hh" + suffix + " = whh" + suffix;
            if (c.bias) {
                w[d].bias = ::testing::randomValues(static_cast<std::size_t>(4 * hidden), seed++);
                runner.weights().weight("b" + suffix, w[d].bias, {4 * hidden},
                                        ::testing::BundleWriter::WeightType::float32);
                args += ", bias" + suffix + " = b" + suffix;
            }
            if (c.peephole) {
                w[d].peephole = ::testing::randomValues(static_cast<std::size_t>(3 * hidden), seed++);
                runner.weights().weight("p" + suffix, w[d].peephole, {3 * hidden},
                                        ::testing::BundleWriter::WeightType::float32);
                args += ", peephole" + suffix + " = p" + suffix;
            }
        }
        std::string body;
        for (int d = 0; d < directions; ++d) {
            const std::string suffix = d == 1 ? "_back" : "";
            body += "        {{wih" + suffix + "}}\n        {{whh" + suffix + "}}\n";
            if (c.bias) body += "        {{b" + suffix + "}}\n";
            if (c.peephole) body += "        {{p" + suffix + "}}\n";
        }
        if (c.clip > 0) args += ", clip = fp32(" + std::to_string(c.clip) + ")";
        body += std::string(
                    "        (tensor<fp32, [?, 2, ?]> o, tensor<fp32, [1, 2, ?]> hn, tensor<fp32, [1, 2, ?]> "
                    "cn) = lstm(x = x, initial_h = h0, initial_c = c0") +
                args + ", direction = string(\"" + c.direction + "\"), output_sequence = bool(" +
                (c.sequence ? "true" : "false") + "))[name = string(\"l\")];";
        auto out = runner.run(body, {"o", "hn", "cn"},
                              {{"x", ::testing::makeArray({steps, batch, in}, x)},
                               {"h0", ::testing::makeArray({batch, directions * hidden}, h0)},
                               {"c0", ::testing::makeArray({batch, directions * hidden}, c0)}});
        const std::int64_t width = directions * hidden;
        std::vector<float> expectedOut(static_cast<std::size_t>((c.sequence ? steps : 1) * batch * width));
        std::vector<float> expectedH(static_cast<std::size_t>(batch * width)), expectedC(expectedH.size());
        for (int d = 0; d < directions; ++d) {
            std::vector<float> h(static_cast<std::size_t>(batch * hidden)), cell(h.size());
            for (std::int64_t b = 0; b < batch; ++b) {
                for (std::int64_t k = 0; k < hidden; ++k) {
                    h[static_cast<std::size_t>(b * hidden + k)] =
                        h0[static_cast<std::size_t>(b * width + d * hidden + k)];
                    cell[static_cast<std::size_t>(b * hidden + k)] =
                        c0[static_cast<std::size_t>(b * width + d * hidden + k)];
                }
            }
            std::vector<std::vector<float>> perStep;
            const bool backward = d == 1 || std::string(c.direction) == "reverse";
            referenceLstm(x, steps, batch, in, hidden, w[d], backward, c.clip, h, cell, perStep);
            for (std::int64_t b = 0; b < batch; ++b) {
                for (std::int64_t k = 0; k < hidden; ++k) {
                    const auto at = static_cast<std::size_t>(b * width + d * hidden + k);
                    expectedH[at] = h[static_cast<std::size_t>(b * hidden + k)];
                    expectedC[at] = cell[static_cast<std::size_t>(b * hidden + k)];
                    if (!c.sequence) expectedOut[at] = expectedH[at];
                    for (std::int64_t t = 0; c.sequence && t < steps; ++t) {
                        expectedOut[static_cast<std::size_t>(t * batch * width) + at] =
                            perStep[static_cast<std::size_t>(t)][static_cast<std::size_t>(b * hidden + k)];
                    }
                }
            }
        }
        EXPECT_EQ(ProgramRunner::shape(*out, "o"),
                  (std::vector<std::int64_t>{c.sequence ? steps : 1, batch, width}));
        EXPECT_EQ(ProgramRunner::shape(*out, "hn"), (std::vector<std::int64_t>{1, batch, width}));
        const auto o = ProgramRunner::values(*out, "o");
        const auto hn = ProgramRunner::values(*out, "hn");
        const auto cn = ProgramRunner::values(*out, "cn");
        for (std::size_t k = 0; k < o.size(); ++k) EXPECT_NEAR(o[k], expectedOut[k], 1e-5) << k;
        for (std::size_t k = 0; k < hn.size(); ++k) {
            EXPECT_NEAR(hn[k], expectedH[k], 1e-5) << k;
            EXPECT_NEAR(cn[k], expectedC[k], 1e-5) << k;
        }
    }
}

}  // namespace
}  // namespace platform::coreml::mil
