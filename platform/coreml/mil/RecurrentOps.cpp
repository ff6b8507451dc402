// lstm and gru: the input projection of all time steps is one BLAS product; each step adds the
// recurrent product and applies the gates. Gate order of lstm weights is input, forget, output, cell;
// of gru weights reset, output (the candidate state), update.

#include "platform/accelerate/Blas.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

enum class Activation { sigmoid, tanh, relu, hardSigmoid, linear };

// Reads an optional string argument, with `fallback` standing in when it is absent. An unknown
// name fails here, before the caller creates its outputs.
Activation activation(OpContext& c, const char* name, const char* fallback) {
    const std::string value = c.stringValue(name, fallback);
    if (value == "sigmoid") return Activation::sigmoid;
    if (value == "tanh") return Activation::tanh;
    if (value == "relu") return Activation::relu;
    if (value == "hard_sigmoid") return Activation::hardSigmoid;
    if (value == "linear") return Activation::linear;
    c.fail("unsupported activation '" + value + "'");
}

inline float apply(Activation a, float x) {
    switch (a) {
        case Activation::sigmoid:
            // For a very negative x the exponential overflows to infinity and the quotient becomes
            // 0, which is the right limit.
            return 1.0f / (1.0f + std::exp(-x));
        case Activation::tanh:
            return std::tanh(x);
        case Activation::relu:
            return x > 0 ? x : 0.0f;
        case Activation::hardSigmoid:
            // A straight line cut off at 0 and 1: x = 1 gives 0.7, x = 3 gives 1.1 and so 1, x =
            // -3 gives -0.1 and so 0.
            return std::min(std::max(0.2f * x + 0.5f, 0.0f), 1.0f);
        case Activation::linear:
            return x;
    }
    return x;
}

// The BLAS calls take int sizes while shapes are 64-bit. A plain cast would silently wrap a large
// dimension, so it is refused instead.
int blasInt(const OpContext& c, std::int64_t v) {
    if (v < 0 || v > std::numeric_limits<int>::max())
        c.fail("dimension " + std::to_string(v) + " is too large for BLAS");
    return static_cast<int>(v);
}

// Weights of one direction, as views into the op's arguments. `bias` and `peephole` stay null when
// absent, and the loops test for that.
struct Weights {
    const float* ih = nullptr;
    const float* hh = nullptr;
    const float* bias = nullptr;
    const float* peephole = nullptr;
};

// An empty count means the product of the dimensions overflowed, so there is no number to print.
std::string valuesText(std::optional<std::int64_t> count) {
    return count ? std::to_string(*count) + " values" : "more values than can be counted";
}

// Collects the weights of one direction; the suffix picks the set, "" or "_back". Only the number
// of values is compared here, so the layout, one row per gate unit with the four gates one after
// another, is taken for granted.
Weights readWeights(OpContext& c, const char* suffix, std::int64_t hidden, std::int64_t inputSize) {
    auto get = [&](const std::string& name, std::optional<std::int64_t> count,
                   bool required) -> const float* {
        const Tensor* t = c.find(name + suffix);
        if (!t) {
            if (required) c.fail("missing argument '" + name + suffix + "'");
            return nullptr;
        }
        // An overflowed count is an empty optional, which differs from any real count, so that
        // case fails here too and only the wording changes.
        if (!t->isFloat() || t->count() != count) {
            c.fail(name + suffix + " of shape " + t->shape.toString() +
                   (count ? " does not have " : " would need ") + valuesText(count));
        }
        return t->f();
    };
    Weights w;
    w.ih = get("weight_ih", checkedProduct({4, hidden, inputSize}), true);
    w.hh = get("weight_hh", checkedProduct({4, hidden, hidden}), true);
    // 4 * hidden cannot overflow: lstm has already matched the checked product of 4 and H against
    // a real dimension.
    w.bias = get("bias", 4 * hidden, false);
    // Three parts and not four, because the cell candidate has no peephole. They lie in the order
    // input, forget, output.
    w.peephole = get("peephole", 3 * hidden, false);
    return w;
}

// Per step, with σ, tanh and tanh as the default activations: i, f and the candidate z come from x
// and the previous h; c' = f ∘ c + i ∘ z; o is computed after that; h' = o ∘ tanh(c'). Arguments
// are checked first, then outputs are made, then each direction runs on its own over all steps.
// The directions share the scratch buffers, so each one reloads its state and rebuilds its input
// projection.
void lstm(OpContext& c) {
    const Tensor& x = c.input("x");
    if (!x.isFloat() || x.shape.rank() != 3) c.fail("x must be a floating [time, batch, features] tensor");
    const std::int64_t steps = x.shape[0], batch = x.shape[1], inputSize = x.shape[2];
    const std::string direction = c.stringValue("direction", "forward");
    if (direction != "forward" && direction != "reverse" && direction != "bidirectional") {
        c.fail("unknown direction '" + direction + "'");
    }
    const int directions = direction == "bidirectional" ? 2 : 1;
    const Tensor& weightHH = c.input("weight_hh");
    // `hidden` is taken from this tensor, so its shape is settled before anything is sized by it.
    // Multiplying with checkedProduct keeps a huge H from wrapping around to a matching number.
    if (weightHH.shape.rank() != 2 || checkedProduct({4, weightHH.shape[1]}) != weightHH.shape[0])
        c.fail("weight_hh must be [4H, H]");
    const std::int64_t hidden = weightHH.shape[1];
    const Tensor& h0 = c.input("initial_h");
    const Tensor& c0 = c.input("initial_c");
    // Empty when the product overflows; the test below then refuses the state whatever its shape.
    const auto state = checkedProduct({batch, directions, hidden});
    // The state is read as [batch, directions · hidden]: a tensor of as many values in another
    // shape (directions first, or transposed) would hand each sequence another one's state.
    const Shape wanted{batch, directions * hidden};
    if (!state || h0.shape != wanted || c0.shape != wanted || !h0.isFloat() || !c0.isFloat())
        c.fail("initial_h and initial_c need " + valuesText(state) + " as " + wanted.toString() + ", not " +
               h0.shape.toString() + " and " + c0.shape.toString());
    const bool sequence = c.boolValue("output_sequence", false);
    const Activation gateAct = activation(c, "recurrent_activation", "sigmoid");
    const Activation cellAct = activation(c, "cell_activation", "tanh");
    const Activation outAct = activation(c, "activation", "tanh");
    // Clipping depends on the argument being there, not on its value; the 0 used when it is absent
    // never reaches a clamp.
    const Tensor* clipT = c.find("clip");
    const float clip = clipT ? static_cast<float>(c.floatValue("clip")) : 0.0f;

    const std::int64_t width = directions * hidden;
    // Without a sequence the time dimension stays, with length 1, and holds the state after the
    // last step.
    Tensor& out = c.output(0, x.dtype, Shape{sequence ? steps : 1, batch, width});
    // The state outputs follow the rank the program declares: rank 2 gives [batch, width], another
    // rank gets a leading 1. The values and their order are the same in both, so the copies at the
    // end need no distinction.
    auto stateShape = [&](int index) {
        if (index < c.outputCount() && c.declaredType(index).shape.size() == 2) return Shape{batch, width};
        return Shape{1, batch, width};
    };
    Tensor* hOut = c.outputCount() > 1 ? &c.output(1, x.dtype, stateShape(1)) : nullptr;
    Tensor* cOut = c.outputCount() > 2 ? &c.output(2, x.dtype, stateShape(2)) : nullptr;
    // No sequence or no state: every output is empty, whatever the steps.
    if (batch == 0 || width == 0) return;

    // Floats that one time step takes in `projected`: batch 2 with hidden 3 gives 2 * 4 * 3 = 24.
    const std::int64_t gatesPerStep = batch * 4 * hidden;
    // The input projection of every step, held to the limit of an output before it is made: without
    // a sequence out (or without input features) the steps are bounded by nothing else.
    float* projected = c.scratch<float>(checkedProduct({steps, gatesPerStep}), 0);
    // The numbers passed last keep the four scratch buffers apart; all of them are in use at the
    // same time.
    float* gates = c.scratch<float>(static_cast<std::size_t>(std::max<std::int64_t>(gatesPerStep, 1)), 1);
    float* h = c.scratch<float>(static_cast<std::size_t>(std::max<std::int64_t>(batch * hidden, 1)), 2);
    float* cell = c.scratch<float>(static_cast<std::size_t>(std::max<std::int64_t>(batch * hidden, 1)), 3);

    for (int dir = 0; dir < directions; ++dir) {
        // "reverse" has a single direction, dir 0, which runs backward but uses the weights
        // without a suffix. Only the second pass of "bidirectional" reads the "_back" ones.
        const bool backward = direction == "reverse" || dir == 1;
        const Weights w = readWeights(c, dir == 1 ? "_back" : "", hidden, inputSize);
        // Reloads the state for this direction, as `h` and `cell` still hold the end of the
        // previous one. Both directions of a sequence lie side by side: with hidden 3 and width 6,
        // sequence 1 of dir 1 starts at 1 * 6 + 3 = 9.
        for (std::int64_t b = 0; b < batch; ++b) {
            std::memcpy(h + b * hidden, h0.f() + b * width + dir * hidden,
                        static_cast<std::size_t>(hidden) * 4);
            std::memcpy(cell + b * hidden, c0.f() + b * width + dir * hidden,
                        static_cast<std::size_t>(hidden) * 4);
        }
        // Input projection of every step at once.
        if (steps > 0 && batch > 0) {
            for (std::int64_t r = 0; r < steps * batch; ++r) {
                float* row = projected + r * 4 * hidden;
                // Each row starts as the bias because the product below adds to what is there (its
                // beta is 1). Without a bias it must be zeroed, or old scratch contents would leak
                // into the gates.
                if (w.bias) {
                    std::memcpy(row, w.bias, static_cast<std::size_t>(4 * hidden) * 4);
                } else {
                    std::fill_n(row, 4 * hidden, 0.0f);
                }
            }
            // With no input features the projection is just the bias. The product is skipped, as
            // BLAS does not accept a leading dimension of 0.
            if (inputSize > 0) {
                // One row (a single step of a single sequence) is a matrix-vector product.
                if (steps * batch == 1)
                    accelerate::sgemv(blasInt(c, 4 * hidden), blasInt(c, inputSize), 1.0f, w.ih,
                                      blasInt(c, inputSize), x.f(), 1.0f, projected);
                else
                    accelerate::sgemm(false, true, blasInt(c, steps * batch), blasInt(c, 4 * hidden),
                                      blasInt(c, inputSize), 1.0f, x.f(), blasInt(c, inputSize), w.ih,
                                      blasInt(c, inputSize), 1.0f, projected, blasInt(c, 4 * hidden));
            }
        }
        for (std::int64_t step = 0; step < steps; ++step) {
            // Only the order of the steps changes when running backward: with 3 steps, step 0
            // handles t = 2. Reading and writing both go by t, so outputs stay lined up with their
            // inputs.
            const std::int64_t t = backward ? steps - 1 - step : step;
            // The step's gates begin as its input projection, and the product below adds the
            // recurrent part. It covers the whole batch before any h is overwritten, so each unit
            // sees the previous state of all units.
            std::memcpy(gates, projected + t * gatesPerStep, static_cast<std::size_t>(gatesPerStep) * 4);
            if (hidden > 0) {
                // A single sequence needs only a matrix-vector product, which gives the same sums
                // as the general one.
                if (batch == 1)
                    accelerate::sgemv(blasInt(c, 4 * hidden), blasInt(c, hidden), 1.0f, w.hh,
                                      blasInt(c, hidden), h, 1.0f, gates);
                else
                    accelerate::sgemm(false, true, blasInt(c, batch), blasInt(c, 4 * hidden),
                                      blasInt(c, hidden), 1.0f, h, blasInt(c, hidden), w.hh,
                                      blasInt(c, hidden), 1.0f, gates, blasInt(c, 4 * hidden));
            }
            for (std::int64_t b = 0; b < batch; ++b) {
                float* g = gates + b * 4 * hidden;
                float* hb = h + b * hidden;
                float* cb = cell + b * hidden;
                for (std::int64_t k = 0; k < hidden; ++k) {
                    // Raw gate inputs of unit k, with the four gates lying H apart in the row.
                    float gi = g[k], gf = g[hidden + k], go = g[2 * hidden + k], gc = g[3 * hidden + k];
                    // Input and forget gates look at the cell as the previous step left it, so
                    // this must come before cb[k] is overwritten.
                    if (w.peephole) {
                        gi += w.peephole[k] * cb[k];
                        gf += w.peephole[hidden + k] * cb[k];
                    }
                    // The clamp goes on the sums before the activations, peephole terms included.
                    // The cell state itself is not clipped.
                    if (clipT) {
                        gi = std::clamp(gi, -clip, clip);
                        gf = std::clamp(gf, -clip, clip);
                        gc = std::clamp(gc, -clip, clip);
                    }
                    const float i = apply(gateAct, gi), f = apply(gateAct, gf), z = apply(cellAct, gc);
                    // Forgets and adds in one go: with f = 0.5, an old cell of 2, i = 1 and z =
                    // 0.3, the new cell is 1.3.
                    cb[k] = f * cb[k] + i * z;
                    // The output gate's peephole reads the updated cell, unlike the other two, and
                    // for that reason its clamp also waits until here.
                    if (w.peephole) go += w.peephole[2 * hidden + k] * cb[k];
                    if (clipT) go = std::clamp(go, -clip, clip);
                    hb[k] = apply(gateAct, go) * apply(outAct, cb[k]);
                }
                // Row for time t and sequence b, with the backward half after the forward one. For
                // batch 2, hidden 3 and both directions, t = 1, b = 1, dir = 1 starts at (1 * 2 +
                // 1) * 6 + 3 = 21.
                if (sequence) {
                    std::memcpy(out.f() + (t * batch + b) * width + dir * hidden, hb,
                                static_cast<std::size_t>(hidden) * 4);
                }
            }
        }
        // `h` and `cell` now hold the state after this direction's last step, which for a backward
        // run is time 0. With no steps at all they are still the initial state, and that is what
        // gets copied.
        for (std::int64_t b = 0; b < batch; ++b) {
            if (!sequence)
                std::memcpy(out.f() + b * width + dir * hidden, h + b * hidden,
                            static_cast<std::size_t>(hidden) * 4);
            if (hOut)
                std::memcpy(hOut->f() + b * width + dir * hidden, h + b * hidden,
                            static_cast<std::size_t>(hidden) * 4);
            if (cOut)
                std::memcpy(cOut->f() + b * width + dir * hidden, cell + b * hidden,
                            static_cast<std::size_t>(hidden) * 4);
        }
    }
}

// gru over x [time, batch, features]:
//   r = σ(W_ir x + W_hr h + b_r),  z = σ(W_iz x + W_hz h + b_z)
//   o = tanh(W_io x + b_o + W_ho (r ∘ h))          (reset applied before the product, the default)
//   o = tanh(W_io x + b_io + r ∘ (W_ho h + b_ho))   (reset_after: the reset scales the product)
//   h' = (1 - z) ∘ o + z ∘ h
// `bias` [3H] is added with the input projection, except with reset_after, where `input_bias` is
// the input side's and `bias` the recurrent side's (so b_ho stays inside the reset).
void gru(OpContext& c) {
    const Tensor& x = c.input("x");
    if (!x.isFloat() || x.shape.rank() != 3) c.fail("x must be a floating [time, batch, features] tensor");
    const std::int64_t steps = x.shape[0], batch = x.shape[1], inputSize = x.shape[2];
    const std::string direction = c.stringValue("direction", "forward");
    if (direction != "forward" && direction != "reverse" && direction != "bidirectional")
        c.fail("unknown direction '" + direction + "'");
    const int directions = direction == "bidirectional" ? 2 : 1;
    const Tensor& weightHH = c.input("weight_hh");
    // Fixes H before it sizes anything. As 3H is known to fit, the width of two directions fits as
    // well.
    if (weightHH.shape.rank() != 2 || checkedProduct({3, weightHH.shape[1]}) != weightHH.shape[0])
        c.fail("weight_hh must be [3H, H]");
    const std::int64_t hidden = weightHH.shape[1];
    const std::int64_t width = directions * hidden;
    const Tensor& h0 = c.input("initial_h");
    const auto state = checkedProduct({batch, width});
    // Read as [batch, directions · hidden], as the LSTM's state is.
    if (!state || !h0.isFloat() || h0.shape != Shape{batch, width})
        c.fail("initial_h needs " + valuesText(state) + " as " + Shape{batch, width}.toString() + ", not " +
               h0.shape.toString());
    const bool sequence = c.boolValue("output_sequence", false);
    // Decides where the reset gate acts: on h before the candidate's product, or on the product
    // itself. The biases, the recurrent product and the candidate below all depend on it.
    const bool resetAfter = c.boolValue("reset_after", false);
    const Activation gateAct = activation(c, "recurrent_activation", "sigmoid");
    const Activation outAct = activation(c, "activation", "tanh");

    Tensor& out = c.output(0, x.dtype, Shape{sequence ? steps : 1, batch, width});
    Tensor* hOut = nullptr;
    if (c.outputCount() > 1) {
        const bool flat = c.declaredType(1).shape.size() == 2;
        hOut = &c.output(1, x.dtype, flat ? Shape{batch, width} : Shape{1, batch, width});
    }
    // No sequence or no state: every output is empty, whatever the steps.
    if (batch == 0 || width == 0) return;
    // Three parts per unit here, lying H apart in each row: reset at 0, candidate at H, update at
    // 2H.
    const std::int64_t gatesPerStep = batch * 3 * hidden;
    float* projected = c.scratch<float>(checkedProduct({steps, gatesPerStep}), 0);
    // Kept apart from the input projection, unlike in lstm, because with reset_after the reset
    // gate must scale the recurrent part alone.
    float* recurrent = c.scratch<float>(static_cast<std::size_t>(std::max<std::int64_t>(gatesPerStep, 1)), 1);
    float* h = c.scratch<float>(static_cast<std::size_t>(std::max<std::int64_t>(batch * hidden, 1)), 2);
    float* reset = c.scratch<float>(static_cast<std::size_t>(std::max<std::int64_t>(batch * hidden, 1)), 3);

    // Finds an argument by its full name and checks its number of values. An absent optional one
    // gives null, and a count that overflowed matches no tensor.
    auto weight = [&](const std::string& name, std::optional<std::int64_t> count,
                      bool required) -> const float* {
        const Tensor* t = c.find(name);
        if (!t) {
            if (required) c.fail("missing argument '" + name + "'");
            return nullptr;
        }
        if (!t->isFloat() || t->count() != count)
            c.fail(name + " of shape " + t->shape.toString() + (count ? " does not have " : " would need ") +
                   valuesText(count));
        return t->f();
    };
    for (int dir = 0; dir < directions; ++dir) {
        const bool backward = direction == "reverse" || dir == 1;
        const std::string suffix = dir == 1 ? "_back" : "";
        const float* wih = weight("weight_ih" + suffix, checkedProduct({3, hidden, inputSize}), true);
        const float* whh = weight("weight_hh" + suffix, checkedProduct({3, hidden, hidden}), true);
        const float* bias = weight("bias" + suffix, 3 * hidden, false);
        const float* inputBias = weight("input_bias" + suffix, 3 * hidden, false);
        // The biases that join the input projection, and the one that stays inside the reset.
        const float* inner = resetAfter ? bias : nullptr;
        // Starts each direction from its own half of the initial state, since `h` holds the end of
        // the direction before.
        for (std::int64_t b = 0; b < batch; ++b)
            std::memcpy(h + b * hidden, h0.f() + b * width + dir * hidden,
                        static_cast<std::size_t>(hidden) * 4);
        for (std::int64_t r = 0; r < steps * batch; ++r) {
            float* row = projected + r * 3 * hidden;
            // Biases go in first and the product then adds to them. With reset_after and H = 2,
            // `bias` joins at k = 0, 1, 4 and 5; the entries 2 and 3 belong to the candidate and
            // wait for the reset.
            for (std::int64_t k = 0; k < 3 * hidden; ++k) {
                float v = 0;
                if (!resetAfter && bias) v += bias[k];
                if (inputBias) v += inputBias[k];
                // With reset_after, the recurrent bias of r and z adds like any other.
                if (resetAfter && bias && (k < hidden || k >= 2 * hidden)) v += bias[k];
                row[k] = v;
            }
        }
        // All steps are projected in one product. With nothing to multiply, the rows keep their
        // biases.
        if (steps * batch > 0 && inputSize > 0) {
            accelerate::sgemm(false, true, blasInt(c, steps * batch), blasInt(c, 3 * hidden),
                              blasInt(c, inputSize), 1.0f, x.f(), blasInt(c, inputSize), wih,
                              blasInt(c, inputSize), 1.0f, projected, blasInt(c, 3 * hidden));
        }
        for (std::int64_t step = 0; step < steps; ++step) {
            const std::int64_t t = backward ? steps - 1 - step : step;
            const float* p = projected + t * gatesPerStep;
            // Recurrent products of the reset and update gates, and of the candidate unless the reset
            // must scale h first.
            if (hidden > 0) {
                // A beta of 0 overwrites the buffer, so the previous step's products do not pile
                // up. All three parts are computed from the old h; the candidate's part is final
                // only with reset_after.
                accelerate::sgemm(false, true, blasInt(c, batch), blasInt(c, 3 * hidden), blasInt(c, hidden),
                                  1.0f, h, blasInt(c, hidden), whh, blasInt(c, hidden), 0.0f, recurrent,
                                  blasInt(c, 3 * hidden));
            }
            // Reset gates of the whole batch come first, because the candidate's product needs
            // every unit of r ∘ h and cannot be formed unit by unit.
            for (std::int64_t b = 0; b < batch; ++b) {
                const float* pb = p + b * 3 * hidden;
                const float* rb = recurrent + b * 3 * hidden;
                for (std::int64_t k = 0; k < hidden; ++k)
                    reset[b * hidden + k] = apply(gateAct, pb[k] + rb[k]);
            }
            if (!resetAfter && hidden > 0) {
                // W_ho (r ∘ h): the candidate's recurrent product redone over the reset state.
                float* scaled = c.scratch<float>(static_cast<std::size_t>(batch * hidden), 4);
                // The result goes into a buffer of its own, as the unscaled h is still needed for
                // the blend with the update gate.
                for (std::int64_t k = 0; k < batch * hidden; ++k) scaled[k] = reset[k] * h[k];
                for (std::int64_t b = 0; b < batch; ++b) {
                    // The candidate's rows start after the H rows of the reset gate, each H long,
                    // hence the offset of hidden * hidden. The result replaces the candidate's
                    // part of this sequence's row and leaves the update gate's part alone.
                    accelerate::sgemv(blasInt(c, hidden), blasInt(c, hidden), 1.0f, whh + hidden * hidden,
                                      blasInt(c, hidden), scaled + b * hidden, 0.0f,
                                      recurrent + b * 3 * hidden + hidden);
                }
            }
            for (std::int64_t b = 0; b < batch; ++b) {
                const float* pb = p + b * 3 * hidden;
                const float* rb = recurrent + b * 3 * hidden;
                float* hb = h + b * hidden;
                for (std::int64_t k = 0; k < hidden; ++k) {
                    const float z = apply(gateAct, pb[2 * hidden + k] + rb[2 * hidden + k]);
                    // With reset_after the recurrent bias is scaled by the reset together with the
                    // product. In the other case the reset is already inside rb and must not be
                    // applied again.
                    const float candidate =
                        resetAfter
                            ? pb[hidden + k] + reset[b * hidden + k] *
                                                   (rb[hidden + k] + (inner ? inner[hidden + k] : 0.0f))
                            : pb[hidden + k] + rb[hidden + k];
                    const float o = apply(outAct, candidate);
                    // The update gate says how much of the old state stays: z = 0.25, o = 0.8 and
                    // an old value of 0.4 give 0.75 * 0.8 + 0.25 * 0.4 = 0.7. Writing in place
                    // does no harm, as the products of this step are already made.
                    hb[k] = (1.0f - z) * o + z * hb[k];
                }
                // Goes by t and not by step, so a backward run also writes each state beside the
                // input it belongs to.
                if (sequence)
                    std::memcpy(out.f() + (t * batch + b) * width + dir * hidden, hb,
                                static_cast<std::size_t>(hidden) * 4);
            }
        }
        // The state after the last step fills output 0 when no sequence is wanted, and output 1
        // when it is declared. With no steps this is the initial state.
        for (std::int64_t b = 0; b < batch; ++b) {
            if (!sequence)
                std::memcpy(out.f() + b * width + dir * hidden, h + b * hidden,
                            static_cast<std::size_t>(hidden) * 4);
            if (hOut)
                std::memcpy(hOut->f() + b * width + dir * hidden, h + b * hidden,
                            static_cast<std::size_t>(hidden) * 4);
        }
    }
}

}  // namespace

// Appends both ops under the names that program text uses for them. The functions are local to
// this translation unit, so this table is the way to reach them.
void registerRecurrentOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"lstm", lstm});
    ops.push_back({"gru", gru});
}

}  // namespace platform::coreml::mil
