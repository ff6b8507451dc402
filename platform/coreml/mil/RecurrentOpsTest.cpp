/*
 * Compares the lstm and gru ops, run through ProgramRunner, with plain loop versions written here,
 * and checks that initial states of the wrong shape are refused. The two comparison tests share
 * one path: draw values from a running seed, register the weights with the runner, build the
 * program text, run it, then compute the expected arrays. For those, the initial state is split by
 * direction, a reference function advances one direction at a time, and the results are placed
 * side by side along the last axis. The references update the state vectors passed to them in
 * place, so the tests hand them slices copied from the initial state.
 */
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

// Weights of one direction, row-major, with the four gates stacked by rows: ih is [4 · hidden,
// in], hh is [4 · hidden, hidden] and bias is [4 · hidden]. peephole holds 3 · hidden values in
// the order input, forget, output. An empty bias or peephole counts as zeros.
struct Direction {
    std::vector<float> ih, hh, bias, peephole;
};

// One direction of an LSTM, step by step; gates in the order input, forget, output, cell.
void referenceLstm(const std::vector<float>& x, std::int64_t steps, std::int64_t batch, std::int64_t in,
                   std::int64_t hidden, const Direction& w, bool backward, float clip, std::vector<float>& h,
                   std::vector<float>& c, std::vector<std::vector<float>>& perStep) {
    // Slots are created up front because a backward pass fills them from the last to the first.
    perStep.assign(static_cast<std::size_t>(steps), {});
    // A clip of 0 turns clamping off. It bounds the argument of each activation, not the cell or
    // the hidden state: with clip 0.5, 0.8 becomes 0.5 and -2 becomes -0.5.
    auto clamp = [&](float v) { return clip > 0 ? std::min(std::max(v, -clip), clip) : v; };
    for (std::int64_t s = 0; s < steps; ++s) {
        // s counts the updates and t is the input step being read; backward over 4 steps reads t =
        // 3, 2, 1, 0.
        const std::int64_t t = backward ? steps - 1 - s : s;
        // New values go to a copy, since the sums below read the previous h of all units. Writing
        // into h directly would let unit 1 see the new value of unit 0.
        std::vector<float> next = h;
        for (std::int64_t b = 0; b < batch; ++b) {
            for (std::int64_t k = 0; k < hidden; ++k) {
                float g[4];
                for (int gate = 0; gate < 4; ++gate) {
                    // Rows are grouped by gate, then by unit: with hidden = 5, gate 2 (output) and
                    // unit 3 use row 13.
                    const std::int64_t row = gate * hidden + k;
                    double sum = w.bias.empty() ? 0.0 : w.bias[static_cast<std::size_t>(row)];
                    // x is laid out as [steps, batch, in], so with batch = 2 and in = 3 the value
                    // at t = 1, b = 1, i = 2 has index (1 · 2 + 1) · 3 + 2 = 11.
                    for (std::int64_t i = 0; i < in; ++i)
                        sum += w.ih[static_cast<std::size_t>(row * in + i)] *
                               x[static_cast<std::size_t>((t * batch + b) * in + i)];
                    for (std::int64_t j = 0; j < hidden; ++j)
                        sum += w.hh[static_cast<std::size_t>(row * hidden + j)] *
                               h[static_cast<std::size_t>(b * hidden + j)];
                    g[gate] = static_cast<float>(sum);
                }
                // The cell can be overwritten in place, unlike h, because unit k reads no cell but
                // its own.
                float& cell = c[static_cast<std::size_t>(b * hidden + k)];
                // Peepholes are one weight per unit and gate, not a matrix. The cell candidate
                // g[3] has none, hence three blocks rather than four.
                const float pi = w.peephole.empty() ? 0 : w.peephole[static_cast<std::size_t>(k)];
                const float pf = w.peephole.empty() ? 0 : w.peephole[static_cast<std::size_t>(hidden + k)];
                const float po =
                    w.peephole.empty() ? 0 : w.peephole[static_cast<std::size_t>(2 * hidden + k)];
                // The input and forget gates look at the cell from before this step, so they must
                // be computed before it is overwritten.
                const float i = sigmoid(clamp(g[0] + pi * cell)), f = sigmoid(clamp(g[1] + pf * cell)),
                            z = std::tanh(clamp(g[3]));
                cell = f * cell + i * z;
                // The output gate looks at the cell just updated. Moving this above the update
                // would change the results of the peephole cases.
                const float o = sigmoid(clamp(g[2] + po * cell));
                next[static_cast<std::size_t>(b * hidden + k)] = o * std::tanh(cell);
            }
        }
        h = next;
        // Stored under the input step, not the order of processing. After a backward pass the
        // final h is therefore perStep[0], and no reversal is needed when building the expected
        // sequence.
        perStep[static_cast<std::size_t>(t)] = h;
    }
}

TEST(RecurrentOpsTest, LstmMatchesTheStepwiseReference) {
    // All four sizes differ, so a swapped axis is unlikely to go unnoticed. The batch of 2 is also
    // written out in the output types of the program text below and has to change with it.
    const std::int64_t steps = 4, batch = 2, in = 3, hidden = 5;
    struct Case {
        const char* direction;
        bool sequence, peephole, bias;
        float clip;
    };
    // Between them the cases cover the three directions, both output forms, peepholes, a missing
    // bias and clipping. Clipping is tested without peepholes.
    const Case cases[] = {
        {"forward", true, false, true, 0},    {"forward", false, true, true, 0},
        {"reverse", true, false, false, 0},   {"bidirectional", true, true, true, 0},
        {"forward", true, false, true, 0.5f},
    };
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // Raised after each draw, so no two tensors share a seed. Adding or reordering draws shifts
    // the values of everything drawn later.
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
        // Declared inside the loop so that an optional bias or peephole from an earlier case is
        // not carried over. With a single direction w[1] stays empty and unused.
        Direction w[2];
        std::string args;
        for (int d = 0; d < directions; ++d) {
            // The suffix marks the second direction of a bidirectional op. A purely reverse op has
            // one direction and passes its weights under the plain names.
            const std::string suffix = d == 1 ? "_back" : "";
            w[d].ih = ::testing::randomValues(static_cast<std::size_t>(4 * hidden * in), seed++, -0.5f, 0.5f);
            w[d].hh =
                ::testing::randomValues(static_cast<std::size_t>(4 * hidden * hidden), seed++, -0.5f, 0.5f);
            runner.weights().weight("wih" + suffix, w[d].ih, {4 * hidden, in},
                                    ::testing::BundleWriter::WeightType::float32);
            runner.weights().weight("whh" + suffix, w[d].hh, {4 * hidden, hidden},
                                    ::testing::BundleWriter::WeightType::float32);
            args += ", weight_ih" + suffix + " = wih" + suffix + ", weight_hh" + suffix + " = whh" + suffix;
            // Without a bias the argument is left out altogether and w[d].bias stays empty, which
            // the reference reads as zero.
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
            // Placeholders for the weights registered above, under the same names. They come
            // before the op, whose arguments refer to those names.
            body += "        {{wih" + suffix + "}}\n        {{whh" + suffix + "}}\n";
            if (c.bias) body += "        {{b" + suffix + "}}\n";
            if (c.peephole) body += "        {{p" + suffix + "}}\n";
        }
        // Passed just for a positive clip, matching the reference, where 0 means none; 0.5 is
        // written as 0.500000.
        if (c.clip > 0) args += ", clip = fp32(" + std::to_string(c.clip) + ")";
        // The step and width axes are left as ?, so one text serves all cases: o has 4 steps or 1,
        // and a width of 5 or 10. The actual sizes are checked after the run.
        body += std::string(
                    "        (tensor<fp32, [?, 2, ?]> o, tensor<fp32, [1, 2, ?]> hn, tensor<fp32, [1, 2, ?]> "
                    "cn) = lstm(x = x, initial_h = h0, initial_c = c0") +
                args + ", direction = string(\"" + c.direction + "\"), output_sequence = bool(" +
                (c.sequence ? "true" : "false") + "))[name = string(\"l\")];";
        auto out = runner.run(body, {"o", "hn", "cn"},
                              {{"x", ::testing::makeArray({steps, batch, in}, x)},
                               {"h0", ::testing::makeArray({batch, directions * hidden}, h0)},
                               {"c0", ::testing::makeArray({batch, directions * hidden}, c0)}});
        // Both directions sit next to each other in the last axis, so a bidirectional state has 2
        // · 5 = 10 values per batch entry.
        const std::int64_t width = directions * hidden;
        std::vector<float> expectedOut(static_cast<std::size_t>((c.sequence ? steps : 1) * batch * width));
        std::vector<float> expectedH(static_cast<std::size_t>(batch * width)), expectedC(expectedH.size());
        for (int d = 0; d < directions; ++d) {
            std::vector<float> h(static_cast<std::size_t>(batch * hidden)), cell(h.size());
            for (std::int64_t b = 0; b < batch; ++b) {
                for (std::int64_t k = 0; k < hidden; ++k) {
                    // Picks this direction's part out of the combined state: for b = 1, d = 1, k =
                    // 2 the source index is 1 · 10 + 5 + 2 = 17 and the target index is 7.
                    h[static_cast<std::size_t>(b * hidden + k)] =
                        h0[static_cast<std::size_t>(b * width + d * hidden + k)];
                    cell[static_cast<std::size_t>(b * hidden + k)] =
                        c0[static_cast<std::size_t>(b * width + d * hidden + k)];
                }
            }
            std::vector<std::vector<float>> perStep;
            const bool backward = d == 1 || std::string(c.direction) == "reverse";
            // On return h and cell hold the state after the last update, which for a backward pass
            // is the one that read input step 0.
            referenceLstm(x, steps, batch, in, hidden, w[d], backward, c.clip, h, cell, perStep);
            for (std::int64_t b = 0; b < batch; ++b) {
                for (std::int64_t k = 0; k < hidden; ++k) {
                    // Position within one step of the combined layout; it serves the final states
                    // directly and, plus t · batch · width, the sequence output.
                    const auto at = static_cast<std::size_t>(b * width + d * hidden + k);
                    expectedH[at] = h[static_cast<std::size_t>(b * hidden + k)];
                    expectedC[at] = cell[static_cast<std::size_t>(b * hidden + k)];
                    // Without the sequence, o is a single step equal to the final hidden state.
                    if (!c.sequence) expectedOut[at] = expectedH[at];
                    for (std::int64_t t = 0; c.sequence && t < steps; ++t) {
                        expectedOut[static_cast<std::size_t>(t * batch * width) + at] =
                            perStep[static_cast<std::size_t>(t)][static_cast<std::size_t>(b * hidden + k)];
                    }
                }
            }
        }
        // The shapes are compared as well as the values because a flat comparison could not tell
        // [4, 2, 5] from [4, 5, 2]. hn keeps a leading axis of 1 even with two directions.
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

// Weights of one direction with three gates stacked by rows: ih is [3 · hidden, in], hh is [3 ·
// hidden, hidden] and both biases have 3 · hidden values. inputBias is optional and is left empty
// when absent.
struct GruWeights {
    std::vector<float> ih, hh, bias, inputBias;
};

// One direction of a GRU, step by step; gates in the order reset, output, update.
void referenceGru(const std::vector<float>& x, std::int64_t steps, std::int64_t batch, std::int64_t in,
                  std::int64_t hidden, const GruWeights& w, bool backward, bool resetAfter, bool half,
                  std::vector<float>& h, std::vector<std::vector<float>>& perStep) {
    auto round = [&](float v) { return half ? ::testing::toHalf(v) : v; };
    // Reads an absent bias as zero, so the formulas below need no separate branch for it.
    auto at = [](const std::vector<float>& v, std::int64_t k) {
        return v.empty() ? 0.0 : static_cast<double>(v[static_cast<std::size_t>(k)]);
    };
    perStep.assign(static_cast<std::size_t>(steps), {});
    for (std::int64_t s = 0; s < steps; ++s) {
        const std::int64_t t = backward ? steps - 1 - s : s;
        std::vector<float> next = h;
        for (std::int64_t b = 0; b < batch; ++b) {
            auto inputPart = [&](std::int64_t row) {
                double sum = 0;
                for (std::int64_t i = 0; i < in; ++i)
                    sum += w.ih[static_cast<std::size_t>(row * in + i)] *
                           x[static_cast<std::size_t>((t * batch + b) * in + i)];
                return sum;
            };
            // The state is a parameter because the candidate may need the reset-scaled state where
            // the gates use the plain one.
            auto hiddenPart = [&](std::int64_t row, const std::vector<double>& state) {
                double sum = 0;
                for (std::int64_t j = 0; j < hidden; ++j)
                    sum +=
                        w.hh[static_cast<std::size_t>(row * hidden + j)] * state[static_cast<std::size_t>(j)];
                return sum;
            };
            // hb is this batch entry's previous state, widened to double. It stays fixed while the
            // new values are written to next.
            std::vector<double> hb(static_cast<std::size_t>(hidden)), reset(static_cast<std::size_t>(hidden));
            for (std::int64_t k = 0; k < hidden; ++k)
                hb[static_cast<std::size_t>(k)] = h[static_cast<std::size_t>(b * hidden + k)];
            // All reset values are needed before any candidate: with reset applied first, each
            // candidate sums over the scaled state of every unit, so this cannot be merged into
            // the loop below.
            for (std::int64_t k = 0; k < hidden; ++k) {
                reset[static_cast<std::size_t>(k)] =
                    1.0 / (1.0 + std::exp(-(inputPart(k) + at(w.bias, k) + at(w.inputBias, k) +
                                            hiddenPart(k, hb))));
            }
            std::vector<double> scaled(static_cast<std::size_t>(hidden));
            for (std::int64_t k = 0; k < hidden; ++k)
                scaled[static_cast<std::size_t>(k)] =
                    reset[static_cast<std::size_t>(k)] * hb[static_cast<std::size_t>(k)];
            for (std::int64_t k = 0; k < hidden; ++k) {
                // Rows follow the order reset, output, update: with hidden = 4, unit 1 takes its
                // candidate from row 5 and its update gate from row 9.
                const std::int64_t zr = 2 * hidden + k, orow = hidden + k;
                const double z = 1.0 / (1.0 + std::exp(-(inputPart(zr) + at(w.bias, zr) +
                                                         at(w.inputBias, zr) + hiddenPart(zr, hb))));
                // With resetAfter, the unit's own reset value scales the finished hidden product
                // together with bias, while inputBias stays outside. Otherwise the state is scaled
                // before the product and both biases are added in full. For one unit with reset
                // 0.5, hidden product 2 and bias 1, the first form gives 0.5 · (2 + 1) = 1.5 and
                // the second 1 + 1 = 2.
                const double candidate = resetAfter ? inputPart(orow) + at(w.inputBias, orow) +
                                                          reset[static_cast<std::size_t>(k)] *
                                                              (hiddenPart(orow, hb) + at(w.bias, orow))
                                                    : inputPart(orow) + at(w.bias, orow) +
                                                          at(w.inputBias, orow) + hiddenPart(orow, scaled);
                const double o = std::tanh(candidate);
                // z is the share of the old state that is kept, not the share replaced. With z =
                // 0.25, a candidate of 0.8 and an old value of 0.4 the result is 0.6 + 0.1 = 0.7.
                next[static_cast<std::size_t>(b * hidden + k)] =
                    static_cast<float>((1 - z) * o + z * hb[static_cast<std::size_t>(k)]);
            }
        }
        h = next;
        perStep[static_cast<std::size_t>(t)] = h;
    }
    for (auto& v : h) v = round(v);
    for (auto& step : perStep)
        for (auto& v : step) v = round(v);
}

TEST(RecurrentOpsTest, GruMatchesTheStepwiseReference) {
    const std::int64_t steps = 5, batch = 2, in = 3, hidden = 4;
    struct Case {
        const char* direction;
        bool sequence, resetAfter, inputBias, half;
    };
    // reset_after is run in both settings for the reverse direction, and with an input bias in the
    // forward and bidirectional cases. The last case repeats the first in fp16.
    const Case cases[] = {
        {"forward", true, false, false, false},     {"forward", false, true, true, false},
        {"reverse", true, false, false, false},     {"reverse", true, true, false, false},
        {"bidirectional", true, true, true, false}, {"forward", true, false, false, true},
    };
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    unsigned seed = 700;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.direction) + (c.sequence ? " sequence" : "") +
                     (c.resetAfter ? " reset_after" : "") + (c.half ? " fp16" : ""));
        const int directions = std::string(c.direction) == "bidirectional" ? 2 : 1;
        const char* element = c.half ? "fp16" : "fp32";
        // The array type, the element name in the program text and the weight storage below all
        // follow c.half and have to agree.
        const auto type = c.half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
        auto x = ::testing::randomValues(static_cast<std::size_t>(steps * batch * in), seed++);
        auto h0 = ::testing::randomValues(static_cast<std::size_t>(batch * directions * hidden), seed++);
        // Rounded before either side uses them, so that the reference starts from the values an
        // fp16 array can hold and input rounding does not count as a difference.
        if (c.half) {
            x = ::testing::toHalf(x);
            h0 = ::testing::toHalf(h0);
        }
        GruWeights w[2];
        std::string args;
        const auto storage = c.half ? ::testing::BundleWriter::WeightType::float16
                                    : ::testing::BundleWriter::WeightType::float32;
        for (int d = 0; d < directions; ++d) {
            const std::string suffix = d == 1 ? "_back" : "";
            w[d].ih = ::testing::randomValues(static_cast<std::size_t>(3 * hidden * in), seed++, -0.6f, 0.6f);
            w[d].hh =
                ::testing::randomValues(static_cast<std::size_t>(3 * hidden * hidden), seed++, -0.6f, 0.6f);
            w[d].bias = ::testing::randomValues(static_cast<std::size_t>(3 * hidden), seed++);
            if (c.inputBias)
                w[d].inputBias = ::testing::randomValues(static_cast<std::size_t>(3 * hidden), seed++);
            // The weights are rounded for the same reason as the inputs: the reference reads w
            // directly, while the program reads the float16 copy.
            if (c.half) {
                w[d].ih = ::testing::toHalf(w[d].ih);
                w[d].hh = ::testing::toHalf(w[d].hh);
                w[d].bias = ::testing::toHalf(w[d].bias);
            }
            runner.weights().weight("wih" + suffix, w[d].ih, {3 * hidden, in}, storage);
            runner.weights().weight("whh" + suffix, w[d].hh, {3 * hidden, hidden}, storage);
            runner.weights().weight("b" + suffix, w[d].bias, {3 * hidden}, storage);
            args += ", weight_ih" + suffix + " = wih" + suffix + ", weight_hh" + suffix + " = whh" + suffix +
                    ", bias" + suffix + " = b" + suffix;
            if (c.inputBias) {
                runner.weights().weight("ib" + suffix, w[d].inputBias, {3 * hidden}, storage);
                args += ", input_bias" + suffix + " = ib" + suffix;
            }
        }
        std::string decls;
        for (int d = 0; d < directions; ++d) {
            const std::string suffix = d == 1 ? "_back" : "";
            decls +=
                "        {{wih" + suffix + "}}\n        {{whh" + suffix + "}}\n        {{b" + suffix + "}}\n";
            if (c.inputBias) decls += "        {{ib" + suffix + "}}\n";
        }
        const std::int64_t width = directions * hidden;
        const std::int64_t outSteps = c.sequence ? steps : 1;
        // The output shapes are written out in full here, unlike in the LSTM test. The final state
        // h is [batch, width], with no leading axis of 1.
        const std::string body =
            decls + "        (tensor<" + element + ", [" + std::to_string(outSteps) + ", " +
            std::to_string(batch) + ", " + std::to_string(width) + "]> y, tensor<" + element + ", [" +
            std::to_string(batch) + ", " + std::to_string(width) + "]> h) = gru(x = x, initial_h = h0" +
            args + ", direction = string(\"" + c.direction +
            "\"), output_sequence = " + (c.sequence ? "true" : "false") +
            ", reset_after = " + (c.resetAfter ? "true" : "false") + ")[name = string(\"g\")];";
        auto out = runner.run(body, {"y", "h"},
                              {{"x", ::testing::makeArray({steps, batch, in}, x, type)},
                               {"h0", ::testing::makeArray({batch, width}, h0, type)}});
        std::vector<float> expectedY(static_cast<std::size_t>(outSteps * batch * width));
        std::vector<float> expectedH(static_cast<std::size_t>(batch * width));
        for (int d = 0; d < directions; ++d) {
            std::vector<float> h(static_cast<std::size_t>(batch * hidden));
            for (std::int64_t b = 0; b < batch; ++b)
                for (std::int64_t k = 0; k < hidden; ++k)
                    h[static_cast<std::size_t>(b * hidden + k)] =
                        h0[static_cast<std::size_t>(b * width + d * hidden + k)];
            std::vector<std::vector<float>> perStep;
            const bool backward = std::string(c.direction) == "reverse" || d == 1;
            referenceGru(x, steps, batch, in, hidden, w[d], backward, c.resetAfter, false, h, perStep);
            for (std::int64_t b = 0; b < batch; ++b) {
                for (std::int64_t k = 0; k < hidden; ++k) {
                    expectedH[static_cast<std::size_t>(b * width + d * hidden + k)] =
                        h[static_cast<std::size_t>(b * hidden + k)];
                    for (std::int64_t t = 0; t < outSteps; ++t) {
                        // With a single output step the source is the final state. perStep[0]
                        // would be wrong for a forward pass, where it holds the state after the
                        // first input step.
                        const auto& source = c.sequence ? perStep[static_cast<std::size_t>(t)] : h;
                        // For t = 1, b = 1, d = 1, k = 2 and a width of 8 the index is (1 · 2 + 1)
                        // · 8 + 4 + 2 = 30.
                        expectedY[static_cast<std::size_t>((t * batch + b) * width + d * hidden + k)] =
                            source[static_cast<std::size_t>(b * hidden + k)];
                    }
                }
            }
        }
        // The expected values are not computed in half precision, so fp16 needs more room:
        // neighbouring half values just below 1 are already about 0.0005 apart.
        const float tolerance = c.half ? 2e-3f : 1e-5f;
        const auto y = ProgramRunner::values(*out, "y");
        const auto h = ProgramRunner::values(*out, "h");
        // Fatal checks, because the loops below index the expected arrays by the size of the
        // actual ones.
        ASSERT_EQ(y.size(), expectedY.size());
        ASSERT_EQ(h.size(), expectedH.size());
        for (std::size_t k = 0; k < y.size(); ++k) EXPECT_NEAR(y[k], expectedY[k], tolerance) << k;
        for (std::size_t k = 0; k < h.size(); ++k) EXPECT_NEAR(h[k], expectedH[k], tolerance) << k;
    }
}

// The initial state is read as [batch, directions · hidden]. A state of as many values in another
// shape (directions first, transposed, flat) was taken as if it had that layout, handing each
// sequence values meant for another; it is refused, naming the shape wanted.
TEST(RecurrentOpsTest, InitialStateOfAnotherShapeIsRefused) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // Bidirectional, batch 3, hidden 1: the state is [3, 2].
    struct Case {
        const char* op;
        // Shapes given to h0 and c0. c stays empty for gru, which has no cell state.
        std::vector<std::int64_t> h, c;
        // Text the error must contain, or null when the run has to succeed.
        const char* message;
    };
    // The wanted shape is batch 3 by 2 directions of one unit. The LSTM text names both states, so
    // it is the same whichever of them is wrong.
    const char* lstmWanted = "initial_h and initial_c need 6 values as [3, 2]";
    const char* gruWanted = "initial_h needs 6 values as [3, 2]";
    // Every shape here holds 6 values, so a check on the count alone would let the wrong ones
    // through. The null entries make sure the correct shape is still accepted.
    const Case cases[] = {
        {"lstm", {2, 3}, {3, 2}, lstmWanted},     // transposed
        {"lstm", {2, 3, 1}, {3, 2}, lstmWanted},  // directions first
        {"lstm", {6}, {6}, lstmWanted},
        {"lstm", {3, 2}, {2, 3}, lstmWanted},  // only the cell state is wrong
        {"lstm", {3, 2}, {3, 2}, nullptr},
        {"gru", {2, 3}, {}, gruWanted},
        {"gru", {2, 3, 1}, {}, gruWanted},
        {"gru", {6}, {}, gruWanted},
        {"gru", {3, 2}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + ::testing::shapeText(c.h) + " " + ::testing::shapeText(c.c));
        const bool lstm = std::string(c.op) == "lstm";
        // With one input and one hidden unit, the ih and hh weights both have the shape [gates,
        // 1], so a single filled tensor w can stand for all four weight arguments.
        const std::int64_t gates = lstm ? 4 : 3;
        const std::string w = "tensor<int32, [2]>([" + std::to_string(gates) + ", 1])";
        std::string body =
            "        tensor<fp32, [" + std::to_string(gates) + ", 1]> w = fill(shape = " + w +
            ", value = fp32(0.5))[name = string(\"w\")];\n"
            "        tensor<fp32, [1, 3, 2]> y = " +
            c.op + "(x = x, initial_h = h0" + (lstm ? ", initial_c = c0" : "") +
            ", weight_ih = w, weight_hh = w, weight_ih_back = w, weight_hh_back = w, direction = "
            "string(\"bidirectional\"))[name = string(\"y\")];";
        // x is one step, a batch of 3 and one feature. All state values are equal, so the shape is
        // the one thing that varies between cases of the same op.
        std::vector<std::pair<std::string, ::testing::ArrayPtr>> inputs = {
            {"x", ::testing::makeArray({1, 3, 1}, {1, 2, 3})},
            {"h0", ::testing::makeArray(c.h, std::vector<float>(6, 0.25f))}};
        if (lstm) inputs.push_back({"c0", ::testing::makeArray(c.c, std::vector<float>(6, 0.25f))});
        const std::string message = ::testing::errorMessage([&] { runner.run(body, {"y"}, inputs); });
        if (c.message) {
            // The error has to name the op instance and its kind as well as the wanted shape, so
            // an unrelated failure does not pass for the refusal.
            EXPECT_NE(message.find(std::string("op 'y' (") + c.op), std::string::npos) << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        } else {
            // Comparing with the marker text, rather than skipping the check, makes an unexpected
            // error show up in full in the test output.
            EXPECT_EQ(message, "<no error>");
        }
    }
}

}  // namespace
}  // namespace platform::coreml::mil
