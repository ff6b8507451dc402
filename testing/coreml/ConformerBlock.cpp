/*
 * Builds a one-block conformer model with random weights and computes the same block in plain C++,
 * so that a runtime's output can be checked against an independent result. The writer draws the
 * weights, stores them in a BundleWriter, emits the matching MIL program and returns the weights;
 * the reference function takes those weights with the same shape description and input. Weight
 * names are the contract between the two, and a change to one side's arithmetic needs the same
 * change on the other. The position table serves either as a constant in the model or as an input,
 * and a separate function estimates the arithmetic cost.
 */
#include "testing/coreml/ConformerBlock.h"

#include <cmath>
#include <random>

#include "platform/accelerate/Float16.h"

namespace testing {

namespace {

// Gives "[1, 4, 8]" for {1, 4, 8}; the program uses this text for tensor types, reshape targets
// and slice ends alike.
std::string dims(std::initializer_list<std::int64_t> values) {
    std::string text = "[";
    bool first = true;
    for (auto v : values) {
        text += (first ? "" : ", ") + std::to_string(v);
        first = false;
    }
    return text + "]";
}

// Goes to fp16 and back, which leaves a float that fp16 can hold exactly. Applying it twice gives
// the same value as once.
float roundedAs(bool half, float v) {
    return half ? platform::accelerate::halfBitsToFloat(platform::accelerate::floatToHalfBits(v)) : v;
}

}  // namespace

// Returns 2 * frames - 1 rows of width values, running from position frames - 1 down to -(frames -
// 1). With 3 frames the rows stand for 2, 1, 0, -1, -2. frames must be at least 1, or the row
// count would go negative before the unsigned cast.
std::vector<float> relativePositionTable(int frames, int width) {
    const std::size_t P = static_cast<std::size_t>(2 * frames - 1), D = static_cast<std::size_t>(width);
    std::vector<float> table(P * D);
    for (std::size_t k = 0; k < P; ++k) {
        const double position = static_cast<double>(frames - 1) - static_cast<double>(k);
        for (std::size_t i = 0; i < D; i += 2) {
            // Equals position / 10000^(i / width), so the first pair of columns turns fastest. The
            // row for position 0 reads 0, 1, 0, 1 and so on.
            const double angle =
                position * std::exp(-static_cast<double>(i) * std::log(10000.0) / static_cast<double>(D));
            table[k * D + i] = static_cast<float>(std::sin(angle));
            // An odd width ends on a sine column with no cosine partner.
            if (i + 1 < D) table[k * D + i + 1] = static_cast<float>(std::cos(angle));
        }
    }
    return table;
}

// Adds the weights to the bundle and sets its program, but writes nothing to disk; the caller does
// that. width must be a multiple of heads, since the reshapes need heads * dk to equal width. A
// second call on the same bundle throws, because the weight names repeat.
ConformerBlockWeights writeConformerBlock(BundleWriter& bundle, const ConformerBlockShape& s, unsigned seed) {
    const std::int64_t D = s.width, H = s.heads, dk = D / H, F = s.feedForward, K = s.kernel, T = s.frames,
                       P = 2 * T - 1;
    const std::string t = s.half ? "fp16" : "fp32";
    const auto storage = s.half ? BundleWriter::WeightType::float16 : BundleWriter::WeightType::float32;
    ConformerBlockWeights weights;
    std::mt19937 generator(seed);
    // Draws values around offset, within scale either way, and records them in both the bundle and
    // the returned map. Rounding before storing makes the two agree exactly in fp16. All calls
    // share one generator, so reordering or inserting a call changes every later weight for a
    // given seed.
    auto add = [&](const std::string& name, std::vector<std::int64_t> shape, float scale, float offset = 0) {
        std::int64_t count = 1;
        for (auto d : shape) count *= d;
        std::uniform_real_distribution<float> distribution(-scale, scale);
        std::vector<float> values(static_cast<std::size_t>(count));
        for (auto& v : values) v = roundedAs(s.half, offset + distribution(generator));
        bundle.weight(name, values, shape, storage);
        // The move has to follow bundle.weight, which still reads the values.
        weights[name] = std::move(values);
    };
    // Dividing by the square root of the number of summed inputs keeps the size of the outputs
    // roughly independent of the layer width.
    const float inScale = 1.0f / std::sqrt(static_cast<float>(D)),
                ffScale = 1.0f / std::sqrt(static_cast<float>(F));
    for (const char* ln : {"ff1_ln", "att_ln", "conv_ln", "ff2_ln", "out_ln"}) {
        add(std::string(ln) + "_g", {D}, 0.2f, 1.0f);
        add(std::string(ln) + "_b", {D}, 0.1f);
    }
    for (const char* ff : {"ff1", "ff2"}) {
        add(std::string(ff) + "_w1", {F, D}, inScale);
        add(std::string(ff) + "_b1", {F}, 0.05f);
        add(std::string(ff) + "_w2", {D, F}, ffScale);
        add(std::string(ff) + "_b2", {D}, 0.05f);
    }
    for (const char* p : {"q", "k", "v", "o"}) {
        add(std::string("att_w") + p, {D, D}, inScale);
        add(std::string("att_b") + p, {D}, 0.05f);
    }
    // The position projection has no bias, and the reference passes an empty bias name to match.
    add("att_wpos", {D, D}, inScale);
    add("att_bias_u", {H, dk}, 0.1f);
    add("att_bias_v", {H, dk}, 0.1f);
    // Twice the channels come out because the gate below splits them into a value half and a gate
    // half.
    add("conv_pw1_w", {2 * D, D, 1}, inScale);
    add("conv_pw1_b", {2 * D}, 0.05f);
    add("conv_dw_w", {D, 1, K}, 1.0f / std::sqrt(static_cast<float>(K)));
    add("conv_dw_b", {D}, 0.05f);
    add("conv_bn_mean", {D}, 0.1f);
    // Lies between 0.7 and 1.3, so the square root in batch normalisation gets a positive value.
    add("conv_bn_var", {D}, 0.3f, 1.0f);
    add("conv_bn_g", {D}, 0.2f, 1.0f);
    add("conv_bn_b", {D}, 0.1f);
    add("conv_pw2_w", {D, D, 1}, inScale);
    add("conv_pw2_b", {D}, 0.05f);
    // An embedded table uses the name that the function input would otherwise have, so the
    // attention code can refer to pos_emb in both cases.
    if (s.positionsInside) {
        auto table = relativePositionTable(s.frames, s.width);
        for (auto& v : table) v = roundedAs(s.half, v);
        bundle.weight("pos_emb", table, {1, P, D}, storage);
        weights["pos_emb"] = std::move(table);
    }

    const std::string xT = "tensor<" + t + ", " + dims({1, T, D}) + ">";
    std::string p;
    auto line = [&](const std::string& text) { p += "        " + text + "\n"; };
    // Emits one placeholder per weight ahead of the operations that use them; the bundle later
    // expands each into its const statement.
    for (const auto& [name, values] : weights) line("{{" + name + "}}");
    line("tensor<" + t + ", []> half = const()[name = string(\"half\"), val = " + t + "(0.5)];");
    line("tensor<" + t + ", []> zero = const()[name = string(\"zero\"), val = " + t + "(0)];");
    // The reference hard-codes the same 1e-5, so the two have to change together.
    line("tensor<" + t + ", []> eps = const()[name = string(\"eps\"), val = " + t + "(0.00001)];");
    // std::to_string keeps six decimals: a head size of 64 gives 0.125000 and 32 gives 0.176777,
    // so the model's factor may differ slightly from the reference's.
    line("tensor<" + t + ", []> scale = const()[name = string(\"scale\"), val = " + t + "(" +
         std::to_string(1.0 / std::sqrt(static_cast<double>(dk))) + ")];");
    std::string in = "x", pos = "pos_emb";
    // The model's interface stays fp32 in both modes. In half mode the inputs are cast once here
    // and the block then runs in fp16 until the final cast.
    if (s.half) {
        line(xT + " xh = cast(x = x, dtype = string(\"fp16\"))[name = string(\"xh\")];");
        in = "xh";
        if (!s.positionsInside) {
            line("tensor<fp16, " + dims({1, P, D}) +
                 "> posh = cast(x = pos_emb, dtype = string(\"fp16\"))[name = string(\"posh\")];");
            pos = "posh";
        }
    }
    // Uses out as both the variable and the operation name, so each call needs a fresh one. The
    // gain and bias are found by adding _g and _b to ln.
    auto layerNorm = [&](const std::string& out, const std::string& from, const std::string& ln) {
        line(xT + " " + out + " = layer_norm(x = " + from + ", axes = [-1], gamma = " + ln +
             "_g, beta = " + ln + "_b, epsilon = eps)[name = string(\"" + out + "\")];");
    };
    // Adds half of the module's output to from, the input before normalisation. The intermediate
    // names start with ff, which keeps the two modules apart.
    auto feedForward = [&](const std::string& ff, const std::string& from, const std::string& out) {
        layerNorm(ff + "_ln", from, ff + "_ln");
        const std::string hT = "tensor<" + t + ", " + dims({1, T, F}) + ">";
        line(hT + " " + ff + "_h = linear(x = " + ff + "_ln, weight = " + ff + "_w1, bias = " + ff +
             "_b1)[name = string(\"" + ff + "_h\")];");
        line(hT + " " + ff + "_a = silu(x = " + ff + "_h)[name = string(\"" + ff + "_a\")];");
        line(xT + " " + ff + "_o = linear(x = " + ff + "_a, weight = " + ff + "_w2, bias = " + ff +
             "_b2)[name = string(\"" + ff + "_o\")];");
        line(xT + " " + ff + "_s = mul(x = " + ff + "_o, y = half)[name = string(\"" + ff + "_s\")];");
        line(xT + " " + out + " = add(x = " + from + ", y = " + ff + "_s)[name = string(\"" + out + "\")];");
    };
    feedForward("ff1", in, "x1");

    // Relative-position self-attention.
    layerNorm("att_ln", "x1", "att_ln");
    const std::string headsT = "tensor<" + t + ", " + dims({1, T, H, dk}) + ">";
    const std::string perHeadT = "tensor<" + t + ", " + dims({1, H, T, dk}) + ">";
    for (const char* n : {"q", "k", "v"}) {
        const std::string v = n;
        line(xT + " " + v + " = linear(x = att_ln, weight = att_w" + v + ", bias = att_b" + v +
             ")[name = string(\"" + v + "\")];");
        line(headsT + " " + v + "4 = reshape(x = " + v + ", shape = " + dims({1, T, H, dk}) +
             ")[name = string(\"" + v + "4\")];");
    }
    // The query gets one bias for content scores and another for position scores. The [heads, dk]
    // biases line up with the last two axes only in this layout, so they are added before the
    // transpose moves the frame axis between them.
    line(headsT + " qu4 = add(x = q4, y = att_bias_u)[name = string(\"qu4\")];");
    line(headsT + " qv4 = add(x = q4, y = att_bias_v)[name = string(\"qv4\")];");
    for (const char* n : {"qu", "qv", "k", "v"}) {
        const std::string v = n;
        line(perHeadT + " " + v + "t = transpose(x = " + v + "4, perm = [0, 2, 1, 3])[name = string(\"" + v +
             "t\")];");
    }
    line("tensor<" + t + ", " + dims({1, P, D}) + "> p = linear(x = " + pos +
         ", weight = att_wpos)[name = string(\"p\")];");
    line("tensor<" + t + ", " + dims({1, P, H, dk}) + "> p4 = reshape(x = p, shape = " + dims({1, P, H, dk}) +
         ")[name = string(\"p4\")];");
    line("tensor<" + t + ", " + dims({1, H, P, dk}) +
         "> pt = transpose(x = p4, perm = [0, 2, 1, 3])[name = string(\"pt\")];");
    const std::string scoresT = "tensor<" + t + ", " + dims({1, H, T, T}) + ">";
    line(scoresT +
         " ac = matmul(x = qut, y = kt, transpose_x = false, transpose_y = true)[name = string(\"ac\")];");
    // Column m of the result scores position frames - 1 - m, not yet a key frame; the steps that
    // follow realign it.
    line("tensor<" + t + ", " + dims({1, H, T, P}) +
         "> bd = matmul(x = qvt, y = pt, transpose_x = false, transpose_y = true)[name = string(\"bd\")];");
    // Shifts each row by its own frame index without a gather. One zero in front of each row, a
    // reshape to rows of length T and the loss of the first T elements move row i so that column j
    // holds the old column j + T - 1 - i. With T = 3, row 0 ends up with old columns 2, 3, 4, row
    // 1 with 1, 2, 3 and row 2 with 0, 1, 2.
    line("tensor<" + t + ", " + dims({1, H, T, P + 1}) +
         "> bd_pad = pad(x = bd, pad = [0, 0, 0, 0, 0, 0, 1, 0], mode = string(\"constant\"), constant_val = "
         "zero)[name = string(\"bd_pad\")];");
    line("tensor<" + t + ", " + dims({1, H, P + 1, T}) + "> bd_rows = reshape(x = bd_pad, shape = " +
         dims({1, H, P + 1, T}) + ")[name = string(\"bd_rows\")];");
    line("tensor<" + t + ", " + dims({1, H, P, T}) +
         "> bd_drop = slice_by_index(x = bd_rows, begin = [0, 0, 1, 0], end = " + dims({1, H, P + 1, T}) +
         ")[name = string(\"bd_drop\")];");
    line("tensor<" + t + ", " + dims({1, H, T, P}) +
         "> bd_back = reshape(x = bd_drop, shape = " + dims({1, H, T, P}) + ")[name = string(\"bd_back\")];");
    // Only the first T columns pair a query with a real key frame; the rest is left over from the
    // shift.
    line(scoresT + " bd_shift = slice_by_index(x = bd_back, begin = [0, 0, 0, 0], end = " +
         dims({1, H, T, T}) + ")[name = string(\"bd_shift\")];");
    line(scoresT + " scores = add(x = ac, y = bd_shift)[name = string(\"scores\")];");
    line(scoresT + " scaled = mul(x = scores, y = scale)[name = string(\"scaled\")];");
    line(scoresT + " attn = softmax(x = scaled, axis = -1)[name = string(\"attn\")];");
    line(
        perHeadT +
        " ctx = matmul(x = attn, y = vt, transpose_x = false, transpose_y = false)[name = string(\"ctx\")];");
    // Brings the heads of a frame next to each other again; reshaping without this would mix
    // values of different frames.
    line(headsT + " ctx_t = transpose(x = ctx, perm = [0, 2, 1, 3])[name = string(\"ctx_t\")];");
    line(xT + " ctx_r = reshape(x = ctx_t, shape = " + dims({1, T, D}) + ")[name = string(\"ctx_r\")];");
    line(xT + " att_o = linear(x = ctx_r, weight = att_wo, bias = att_bo)[name = string(\"att_o\")];");
    line(xT + " x2 = add(x = x1, y = att_o)[name = string(\"x2\")];");

    // Convolution module over [1, width, frames].
    layerNorm("conv_ln", "x2", "conv_ln");
    const std::string chT = "tensor<" + t + ", " + dims({1, D, T}) + ">";
    // Convolution expects channels before frames, so the tensor is turned here and turned back
    // after the second pointwise convolution.
    line(chT + " ct = transpose(x = conv_ln, perm = [0, 2, 1])[name = string(\"ct\")];");
    line("tensor<" + t + ", " + dims({1, 2 * D, T}) +
         "> pw1 = conv(x = ct, weight = conv_pw1_w, bias = conv_pw1_b, pad_type = string(\"valid\"))[name = "
         "string(\"pw1\")];");
    // The first D channels carry values and the last D go through the sigmoid as gates; the
    // reference reads them in the same order.
    line("(" + chT + " ga, " + chT +
         " gb) = split(x = pw1, num_splits = int32(2), axis = int32(1))[name = string(\"glu_split\")];");
    line(chT + " gs = sigmoid(x = gb)[name = string(\"gs\")];");
    line(chT + " glu = mul(x = ga, y = gs)[name = string(\"glu\")];");
    // One group per channel makes this depthwise, which is why the weight has shape [D, 1, K].
    line(chT +
         " dw = conv(x = glu, weight = conv_dw_w, bias = conv_dw_b, pad_type = string(\"same\"), groups = "
         "int32(" +
         std::to_string(D) + "))[name = string(\"dw\")];");
    // Normalises with the stored mean and variance, not with statistics of the current input.
    line(chT +
         " bn = batch_norm(x = dw, mean = conv_bn_mean, variance = conv_bn_var, gamma = conv_bn_g, beta = "
         "conv_bn_b, epsilon = eps)[name = string(\"bn\")];");
    line(chT + " bn_act = silu(x = bn)[name = string(\"bn_act\")];");
    line(chT +
         " pw2 = conv(x = bn_act, weight = conv_pw2_w, bias = conv_pw2_b, pad_type = string(\"valid\"))[name "
         "= string(\"pw2\")];");
    line(xT + " conv_o = transpose(x = pw2, perm = [0, 2, 1])[name = string(\"conv_o\")];");
    line(xT + " x3 = add(x = x2, y = conv_o)[name = string(\"x3\")];");

    feedForward("ff2", "x3", "x4");
    // The function returns y, so in half mode the last normalisation writes yh and the cast below
    // produces y.
    layerNorm(s.half ? "yh" : "y", "x4", "out_ln");
    if (s.half)
        line("tensor<fp32, " + dims({1, T, D}) +
             "> y = cast(x = yh, dtype = string(\"fp32\"))[name = string(\"y\")];");

    // Declares the position argument only when the table is not embedded, so callers pass one or
    // two inputs depending on positionsInside.
    const std::string positionInput =
        s.positionsInside ? "" : ", tensor<fp32, " + dims({1, P, D}) + "> pos_emb";
    bundle.program("program(1.3)\n{\n    func main<ios18>(tensor<fp32, " + dims({1, T, D}) + "> x" +
                   positionInput + ") {\n" + p + "    } -> (y);\n}\n");
    return weights;
}

// Computes the block in double and returns frames * width values in row-major order. xIn needs
// frames * width values and posEmb (2 * frames - 1) * width. The table is taken from posEmb even
// when the model embeds its own, so callers must pass the matching one. Batch is taken as 1
// throughout.
std::vector<float> conformerBlockReference(const ConformerBlockWeights& w, const ConformerBlockShape& s,
                                           const std::vector<float>& xIn, const std::vector<float>& posEmb) {
    const std::size_t D = static_cast<std::size_t>(s.width), H = static_cast<std::size_t>(s.heads),
                      dk = D / H, F = static_cast<std::size_t>(s.feedForward),
                      K = static_cast<std::size_t>(s.kernel), T = static_cast<std::size_t>(s.frames),
                      P = 2 * T - 1;
    using Matrix = std::vector<double>;  // row-major
    auto at = [&](const std::string& name) -> const std::vector<float>& { return w.at(name); };
    // Normalises each frame over its channels, with the variance divided by D and epsilon added
    // inside the square root.
    auto layerNorm = [&](const Matrix& x, const std::string& ln) {
        Matrix y(x.size());
        for (std::size_t r = 0; r < T; ++r) {
            double mean = 0, var = 0;
            for (std::size_t c = 0; c < D; ++c) mean += x[r * D + c];
            mean /= static_cast<double>(D);
            for (std::size_t c = 0; c < D; ++c) var += (x[r * D + c] - mean) * (x[r * D + c] - mean);
            var /= static_cast<double>(D);
            for (std::size_t c = 0; c < D; ++c)
                y[r * D + c] =
                    (x[r * D + c] - mean) / std::sqrt(var + 1e-5) * at(ln + "_g")[c] + at(ln + "_b")[c];
        }
        return y;
    };
    // rows x in -> rows x out through weight [out, in] (+ bias).
    auto linear = [&](const Matrix& x, std::size_t rows, std::size_t in, std::size_t out,
                      const std::string& weight, const std::string& bias) {
        Matrix y(rows * out);
        const auto& wt = at(weight);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t o = 0; o < out; ++o) {
                // An empty bias name means no bias. Pointwise convolutions can use this function
                // too, as a weight of shape [out, in, 1] has the same memory order as [out, in].
                double sum = bias.empty() ? 0.0 : at(bias)[o];
                for (std::size_t i = 0; i < in; ++i) sum += x[r * in + i] * wt[o * in + i];
                y[r * out + o] = sum;
            }
        return y;
    };
    // Same as v times sigmoid(v). For very negative v the exponential overflows to infinity and
    // the quotient goes to zero, not NaN.
    auto silu = [](double v) { return v / (1 + std::exp(-v)); };
    auto feedForward = [&](const Matrix& x, const std::string& ff) {
        Matrix h = linear(layerNorm(x, ff + "_ln"), T, D, F, ff + "_w1", ff + "_b1");
        for (auto& v : h) v = silu(v);
        Matrix o = linear(h, T, F, D, ff + "_w2", ff + "_b2");
        Matrix y = x;
        for (std::size_t k = 0; k < y.size(); ++k) y[k] += 0.5 * o[k];
        return y;
    };
    Matrix x(xIn.begin(), xIn.end());
    // Only the inputs need rounding, as the weights were rounded when drawn. Intermediate results
    // stay in double, so an fp16 run still differs by its own rounding at each step and needs a
    // tolerance.
    if (s.half) {
        for (auto& v : x) v = roundedAs(true, static_cast<float>(v));
    }
    Matrix x1 = feedForward(x, "ff1");

    const Matrix a = layerNorm(x1, "att_ln");
    const Matrix q = linear(a, T, D, D, "att_wq", "att_bq"), k = linear(a, T, D, D, "att_wk", "att_bk"),
                 v = linear(a, T, D, D, "att_wv", "att_bv");
    Matrix pos(posEmb.begin(), posEmb.end());
    if (s.half) {
        for (auto& e : pos) e = roundedAs(true, static_cast<float>(e));
    }
    const Matrix p = linear(pos, P, D, D, "att_wpos", "");
    Matrix context(T * D);
    const double scale = 1.0 / std::sqrt(static_cast<double>(dk));
    // Heads are read as slices of dk columns at h * dk, which replaces the reshapes and transposes
    // of the program.
    for (std::size_t h = 0; h < H; ++h) {
        for (std::size_t i = 0; i < T; ++i) {
            std::vector<double> scores(T);
            double largest = -1e300;
            // T - 1 is added before i is subtracted, so the unsigned index cannot wrap. It runs
            // from 0 to 2T - 2, exactly the rows of p.
            for (std::size_t j = 0; j < T; ++j) {
                // Relative shift: score (i, j) takes position row j + T - 1 - i.
                const std::size_t m = j + T - 1 - i;
                double ac = 0, bd = 0;
                for (std::size_t e = 0; e < dk; ++e) {
                    const double qe = q[i * D + h * dk + e];
                    ac += (qe + at("att_bias_u")[h * dk + e]) * k[j * D + h * dk + e];
                    bd += (qe + at("att_bias_v")[h * dk + e]) * p[m * D + h * dk + e];
                }
                scores[j] = (ac + bd) * scale;
                largest = std::max(largest, scores[j]);
            }
            double sum = 0;
            // Subtracting the largest score caps each exponential at 1 and makes at least one
            // equal 1, so the sum cannot overflow or be zero.
            for (auto& sc : scores) {
                sc = std::exp(sc - largest);
                sum += sc;
            }
            for (std::size_t e = 0; e < dk; ++e) {
                double value = 0;
                for (std::size_t j = 0; j < T; ++j) value += scores[j] / sum * v[j * D + h * dk + e];
                // Writing each head at its own column offset gives the joined [T, D] layout that
                // the output projection expects.
                context[i * D + h * dk + e] = value;
            }
        }
    }
    const Matrix o = linear(context, T, D, D, "att_wo", "att_bo");
    Matrix x2 = x1;
    for (std::size_t e = 0; e < x2.size(); ++e) x2[e] += o[e];

    // Convolution module, computed frame-major ([T, channels]).
    const Matrix c = layerNorm(x2, "conv_ln");
    const Matrix pw1 = linear(c, T, D, 2 * D, "conv_pw1_w", "conv_pw1_b");
    Matrix glu(T * D);
    // Channel ch is gated by channel D + ch of the same frame.
    for (std::size_t r = 0; r < T; ++r)
        for (std::size_t ch = 0; ch < D; ++ch)
            glu[r * D + ch] = pw1[r * 2 * D + ch] / (1 + std::exp(-pw1[r * 2 * D + D + ch]));
    Matrix act(T * D);
    // Padding in front of the first frame: a kernel of 9 reaches 4 frames back and 4 ahead.
    const std::size_t before = (K - 1) / 2;
    for (std::size_t r = 0; r < T; ++r)
        for (std::size_t ch = 0; ch < D; ++ch) {
            double sum = at("conv_dw_b")[ch];
            for (std::size_t j = 0; j < K; ++j) {
                // Signed arithmetic is needed because the source frame is negative near the start:
                // frame 0 with 4 frames of padding begins at -4.
                const std::ptrdiff_t src =
                    static_cast<std::ptrdiff_t>(r + j) - static_cast<std::ptrdiff_t>(before);
                // Skipping a frame outside the input has the same effect as padding with zeros.
                if (src < 0 || src >= static_cast<std::ptrdiff_t>(T)) continue;
                sum += glu[static_cast<std::size_t>(src) * D + ch] * at("conv_dw_w")[ch * K + j];
            }
            const double bn = (sum - at("conv_bn_mean")[ch]) / std::sqrt(at("conv_bn_var")[ch] + 1e-5) *
                                  at("conv_bn_g")[ch] +
                              at("conv_bn_b")[ch];
            act[r * D + ch] = silu(bn);
        }
    const Matrix pw2 = linear(act, T, D, D, "conv_pw2_w", "conv_pw2_b");
    Matrix x3 = x2;
    for (std::size_t e = 0; e < x3.size(); ++e) x3[e] += pw2[e];
    // The closing normalisation comes after the residual sum of the second feed-forward module, as
    // in the program.
    const Matrix y = layerNorm(feedForward(x3, "ff2"), "out_ln");
    return std::vector<float>(y.begin(), y.end());
}

// Counts the matrix products only; the depthwise convolution, normalisations, activations and
// softmax are left out. Double arithmetic avoids integer overflow for long inputs.
double conformerBlockProductFlops(const ConformerBlockShape& s) {
    const double D = s.width, F = s.feedForward, T = s.frames, P = 2.0 * s.frames - 1, H = s.heads,
                 dk = D / H;
    const double feedForward = 2 * (T * D * F) * 2;                       // two linears, two modules
    const double projections = 4 * T * D * D + P * D * D;                 // q, k, v, out; position
    const double attention = H * (T * T * dk + T * P * dk + T * T * dk);  // scores, position scores, context
    const double convolution = T * D * 2 * D + T * D * D;                 // two pointwise convolutions
    // The terms count multiply-add pairs, and each pair is two operations. With width 4,
    // feed-forward 8, 2 heads and 2 frames they are 256, 176, 56 and 96, which makes 584 pairs and
    // a result of 1168.
    return 2 * (feedForward + projections + attention + convolution);
}

}  // namespace testing
