/*
 * Generates the MIL text, weights and config of a scripted model whose emitted token depends on
 * how its caller handled cache, masks and positions. Two stage programs store a key and positions
 * per row in their state, read them back through the masks and leave the differences from the
 * expected sums in fixed columns of the hidden row. The head folds those columns into one error
 * and picks a scripted token or the fallback. Text and weights meet by name: a {{name}}
 * placeholder matches the weight that writeBackbone registers under that name. Column numbers are
 * likewise shared by stageFunction, headFeatures and the keep weights, so they must change
 * together.
 */
#include "testing/lfm3/BackboneModels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/coreml/BundleWriter.h"
#include "testing/lfm3/MilText.h"
#include "testing/lfm3/PackFiles.h"

namespace testing::lfm3 {

namespace {

using mil::f32;
using mil::i32;
using mil::ints;
using mil::n;
using mil::num;

// The second rotary frequency the backbone computes for a theta (in single precision, as it does).
float secondFrequency(double theta, std::int64_t headDim) {
    // The exponent 2 / headDim belongs to index 1 of the rotary series, which stageFunction reads
    // from column 1 of the tables. With theta 10000 and headDim 4 this is 1 / 10000^0.5 = 0.01.
    return 1.0f / std::pow(static_cast<float>(theta), 2.0f / static_cast<float>(headDim));
}

// Statements are collected one per line inside a function body.
class Body {
public:
    // The expression is a bare MIL call without a terminator, since the name attribute and
    // semicolon are added here. Names must be unique within a function because MIL values are
    // assigned once, and later statements refer to them as operands.
    void operator()(const std::string& type, const std::string& name, const std::string& expression) {
        text_ += "        " + type + " " + name + " = " + expression + "[name = string(\"" + name + "\")];\n";
    }
    // Takes the line unchanged, for weight placeholders and for topk, whose two results do not fit
    // the single type and name of operator().
    void raw(const std::string& line) { text_ += "        " + line + "\n"; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Emits one function in data order: keys and positions, cache write, masked reads, comparison,
// output. The state has fifoLen + cacheLen rows of four columns: key, position from the full
// table, position from the sliding table, and zero. The checks are computed in fp32 so that sums
// do not round before they are compared.
std::string stageFunction(const BackboneLayout& l, const BackboneLayout::Function& fn, int stage) {
    const std::int64_t q = fn.q, w = fn.span, f = l.fifoLen, s = l.cacheLen, d = l.headDim;
    const std::string Q = n(q), W = n(w), D = n(d), FQ = n(f + q), FS = n(f + s);
    // First of the eight hidden columns this stage owns: 1-8 or 9-16, leaving column 0 with the
    // input value. Stage 1 takes its key from column 2, which is stage 0's base 1 plus the index 1
    // of countg in feats.
    const std::int64_t base = stage == 0 ? 1 : 9;
    Body b;
    b(f32("1, " + Q + ", 2048"), "xf", "cast(x = x, dtype = string(\"fp32\"))");
    if (stage == 0) {
        b(f32("1, " + Q + ", 1"), "x0",
          "slice_by_index(x = xf, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, q, 1}) + ")");
        b(f32("1, " + Q + ", 1"), "x8", "mul(x = x0, y = fp32(8))");
        b(f32("1, " + Q + ", 1"), "key", "floor(x = x8)");
    } else {
        // Stage 0's visible count of the row.
        b(f32("1, " + Q + ", 1"), "key",
          "slice_by_index(x = xf, begin = " + ints({0, 0, 2}) + ", end = " + ints({1, q, 3}) + ")");
    }
    // Positions read back from the second frequency of each rotary table.
    for (const auto& [kind, theta] :
         {std::pair{std::string("g"), l.thetaFull}, std::pair{std::string("s"), l.thetaSliding}}) {
        b(f32("1, " + Q + ", " + D), "c" + kind, "cast(x = cos_" + kind + ", dtype = string(\"fp32\"))");
        b(f32("1, " + Q + ", " + D), "s" + kind, "cast(x = sin_" + kind + ", dtype = string(\"fp32\"))");
        // Column 0 turns by a full radian per position, so its angle would leave the range of atan
        // after one step. Column 1 turns slowly enough to be inverted over a useful range.
        b(f32("1, " + Q + ", 1"), "c1" + kind,
          "slice_by_index(x = c" + kind + ", begin = " + ints({0, 0, 1}) + ", end = " + ints({1, q, 2}) +
              ")");
        b(f32("1, " + Q + ", 1"), "s1" + kind,
          "slice_by_index(x = s" + kind + ", begin = " + ints({0, 0, 1}) + ", end = " + ints({1, q, 2}) +
              ")");
        // The tangent is inverted by atan, which covers only angles below pi / 2. At frequency
        // 0.01, position 50 has angle 0.5, and atan(sin / cos) / 0.01 gives 50 again.
        b(f32("1, " + Q + ", 1"), "t" + kind, "real_div(x = s1" + kind + ", y = c1" + kind + ")");
        b(f32("1, " + Q + ", 1"), "a" + kind, "atan(x = t" + kind + ")");
        b(f32("1, " + Q + ", 1"), "r" + kind,
          "real_div(x = a" + kind + ", y = fp32(" + num(secondFrequency(theta, d)) + "))");
        // Rounding removes the error of the fp16 tables, so the later checks compare whole numbers
        // and a correct row gives exactly 0.
        b(f32("1, " + Q + ", 1"), "p" + kind, "round(x = r" + kind + ")");
    }
    // Multiplying by zero yields a filler of the right shape for the fourth cache column.
    b(f32("1, " + Q + ", 1"), "zero3", "mul(x = key, y = fp32(0))");
    // This order defines the cache columns: the slices of aggg and aggs below pick 0 for the key,
    // 1 for pg and 2 for ps.
    b(f32("1, " + Q + ", 4"), "vals3", "concat(values = (key, pg, ps, zero3), axis = int32(2))");
    b(f32(Q + ", 4"), "vals", "reshape(x = vals3, shape = " + ints({q, 4}) + ")");

    // Write the rows into the cache (which has fifoLen empty slots in front of slot 0).
    b("tensor<fp16, [" + FS + ", 4]>", "old16", "read_state(input = cache)");
    b(f32(FS + ", 4"), "old", "cast(x = old16, dtype = string(\"fp32\"))");
    // Slot 0 lies at cache row fifoLen, so with fifoLen 8 a write_pos of 5 writes from row 13 on.
    b(i32("1"), "wp", "add(x = write_pos, y = int32(" + n(f) + "))");
    b(i32("1"), "zero1", "mul(x = write_pos, y = int32(0))");
    b(i32("2"), "wbegin", "concat(values = (wp, zero1), axis = int32(0))");
    b(i32("2"), "wend", "add(x = wbegin, y = " + ints({q, 4}) + ")");
    b(f32(FS + ", 4"), "written", "slice_update(x = old, update = vals, begin = wbegin, end = wend)");
    b(f32(FS + ", 4"), "stored", "coreml_update_state(state = cache, value = written)");

    // Global attention: the first `span` slots through mask_g (0 visible, -30000 blocked).
    b(f32(W + ", 4"), "keysg",
      "slice_by_index(x = stored, begin = " + ints({f, 0}) + ", end = " + ints({f + w, 4}) + ")");
    b(f32("1, 1, " + Q + ", " + W), "mg4", "cast(x = mask_g, dtype = string(\"fp32\"))");
    b(f32(Q + ", " + W), "mg", "reshape(x = mg4, shape = " + ints({q, w}) + ")");
    b(f32(Q + ", " + W), "mgs", "real_div(x = mg, y = fp32(30000))");
    // Turns the additive mask into weights: 0 becomes 1, and -30000 becomes -1 + 1 = 0.
    b(f32(Q + ", " + W), "visg", "add(x = mgs, y = fp32(1))");
    // With weights of 0 and 1, each result row holds the column sums over the slots visible to
    // that row, so one product yields both the key sum and the position sum.
    b(f32(Q + ", 4"), "aggg", "matmul(x = visg, y = keysg)");
    b(f32(Q + ", 1"), "countg", "reduce_sum(x = visg, axes = " + ints({1}) + ", keep_dims = bool(true))");

    // Sliding attention: the fifoLen slots before the call and its own rows, through mask_s.
    b(i32("2"), "sbegin", "concat(values = (write_pos, zero1), axis = int32(0))");
    // Starting at write_pos without the fifoLen offset reaches back exactly fifoLen slots. For
    // write_pos 5, fifoLen 8 and q 1 these are cache rows 5 to 13, the last being the new row. At
    // write_pos 0 the window begins in the empty rows in front, which keeps the slice in bounds.
    b(i32("2"), "send", "add(x = sbegin, y = " + ints({f + q, 4}) + ")");
    b(f32(FQ + ", 4"), "keyss", "slice_by_index(x = stored, begin = sbegin, end = send)");
    b(f32("1, 1, " + Q + ", " + FQ), "ms4", "cast(x = mask_s, dtype = string(\"fp32\"))");
    b(f32(Q + ", " + FQ), "msr", "reshape(x = ms4, shape = " + ints({q, f + q}) + ")");
    b(f32(Q + ", " + FQ), "mss", "real_div(x = msr, y = fp32(30000))");
    b(f32(Q + ", " + FQ), "viss", "add(x = mss, y = fp32(1))");
    b(f32(Q + ", 4"), "aggs", "matmul(x = viss, y = keyss)");
    b(f32(Q + ", 1"), "counts", "reduce_sum(x = viss, axes = " + ints({1}) + ", keep_dims = bool(true))");

    // What a correct cache shows a row at position p.
    b(f32(Q + ", 1"), "p", "reshape(x = pg, shape = " + ints({q, 1}) + ")");
    b(f32(Q + ", 1"), "psq", "reshape(x = ps, shape = " + ints({q, 1}) + ")");
    b(f32(Q + ", 1"), "p1", "add(x = p, y = fp32(1))");
    b(f32(Q + ", 1"), "pp1", "mul(x = p, y = p1)");
    // Expected sum of positions 0 to p; for p = 4 it is 4 * 5 / 2 = 10.
    b(f32(Q + ", 1"), "tri", "mul(x = pp1, y = fp32(0.5))");
    b(f32(Q + ", 1"), "sumk",
      "slice_by_index(x = aggg, begin = " + ints({0, 0}) + ", end = " + ints({q, 1}) + ")");
    b(f32(Q + ", 1"), "sumpg",
      "slice_by_index(x = aggg, begin = " + ints({0, 1}) + ", end = " + ints({q, 2}) + ")");
    b(f32(Q + ", 1"), "sumps",
      "slice_by_index(x = aggs, begin = " + ints({0, 2}) + ", end = " + ints({q, 3}) + ")");
    b(f32(Q + ", 1"), "okposg", "sub(x = sumpg, y = tri)");
    // Number of sliding slots a row should see: early rows have fewer than a full window behind
    // them.
    b(f32(Q + ", 1"), "c", "minimum(x = p1, y = fp32(" + num(static_cast<double>(l.slidingWindow)) + "))");
    b(f32(Q + ", 1"), "okcounts", "sub(x = counts, y = c)");
    b(f32(Q + ", 1"), "cp", "mul(x = c, y = p)");
    b(f32(Q + ", 1"), "cm1", "sub(x = c, y = fp32(1))");
    b(f32(Q + ", 1"), "ccm1", "mul(x = c, y = cm1)");
    b(f32(Q + ", 1"), "half", "mul(x = ccm1, y = fp32(0.5))");
    // Sum of the last c positions ending at p, as c * p - c * (c - 1) / 2. For p = 10 and a window
    // of 8 it is 80 - 28 = 52, which equals 3 + 4 + ... + 10.
    b(f32(Q + ", 1"), "exps", "sub(x = cp, y = half)");
    b(f32(Q + ", 1"), "dposs", "sub(x = sumps, y = exps)");
    b(f32(Q + ", 1"), "dps", "sub(x = psq, y = p)");
    b(f32(Q + ", 1"), "adposs", "abs(x = dposs)");
    b(f32(Q + ", 1"), "adps", "abs(x = dps)");
    // Two errors share this column, so both are made absolute first; otherwise +1 and -1 would
    // cancel to a pass.
    b(f32(Q + ", 1"), "okposs", "add(x = adposs, y = adps)");
    // onehot must mark write_pos.
    b(f32(W), "oh", "cast(x = onehot, dtype = string(\"fp32\"))");
    b.raw("{{arange" + W + "}}");
    // Weighting the marks by their index and summing gives the marked slot: a single 1 at index 5
    // gives 5, which must equal write_pos.
    b(f32(W), "ohi", "mul(x = oh, y = arange" + W + ")");
    b(f32("1"), "ohs", "reduce_sum(x = ohi, axes = " + ints({0}) + ", keep_dims = bool(true))");
    b(f32("1"), "wpf", "cast(x = write_pos, dtype = string(\"fp32\"))");
    b(f32("1"), "okw1", "sub(x = ohs, y = wpf)");
    // A zero per row, used to broadcast the call-wide onehot error and the span constant to q
    // rows.
    b(f32(Q + ", 1"), "zeroq", "mul(x = p, y = fp32(0))");
    b(f32(Q + ", 1"), "okw", "add(x = zeroq, y = okw1)");
    // Reported for inspection only: headFeatures gives columns 8 and 16 no weight, so the span
    // does not influence the token.
    b(f32(Q + ", 1"), "span", "add(x = zeroq, y = fp32(" + num(static_cast<double>(w)) + "))");
    if (stage == 0) {
        // The order fixes the hidden columns, from p in column 1 to span in column 8. Stage 1 and
        // headFeatures address them by number.
        b(f32(Q + ", 8"), "feats",
          "concat(values = (p, countg, okposg, sumk, okcounts, okposs, okw, span), axis = int32(1))");
    } else {
        // Stage 1 outputs the count as a difference from p + 1, whereas stage 0 outputs the raw
        // count because stage 1 needs it as its key.
        b(f32(Q + ", 1"), "okcount", "sub(x = countg, y = p1)");
        b(f32(Q + ", 1"), "p2", "add(x = p1, y = fp32(1))");
        b(f32(Q + ", 1"), "p1p2", "mul(x = p1, y = p2)");
        // Stage 1's keys are the counts 1, 2, ..., p + 1, so their visible sum is (p + 1)(p + 2) /
        // 2; for p = 2 that is 1 + 2 + 3 = 6.
        b(f32(Q + ", 1"), "tri2", "mul(x = p1p2, y = fp32(0.5))");
        b(f32(Q + ", 1"), "okk", "sub(x = sumk, y = tri2)");
        b(f32(Q + ", 8"), "feats",
          "concat(values = (p, okcount, okposg, okk, okcounts, okposs, okw, span), axis = int32(1))");
    }
    b(f32("1, " + Q + ", 8"), "feats3", "reshape(x = feats, shape = " + ints({1, q, 8}) + ")");
    // Pads only the last axis so that the eight features start at base: for stage 0, 1 + 8 + 2039
    // = 2048 columns.
    b(f32("1, " + Q + ", 2048"), "placed",
      "pad(x = feats3, pad = " + ints({0, 0, 0, 0, base, 2048 - base - 8}) +
          ", mode = string(\"constant\"))");
    b.raw("{{keep" + n(stage) + "}}");
    // The keep weight is 0 in this stage's own columns and 1 elsewhere, so the addition below
    // replaces those columns and passes the others on. That is how stage 0's results reach the
    // head through stage 1.
    b(f32("1, " + Q + ", 2048"), "kept", "mul(x = xf, y = keep" + n(stage) + ")");
    b(f32("1, " + Q + ", 2048"), "hf", "add(x = kept, y = placed)");
    // fp16 holds consecutive whole numbers only up to 2048, so a key sum beyond that may arrive
    // rounded and miss its scripted entry.
    b("tensor<fp16, [1, " + Q + ", 2048]>", "h", "cast(x = hf, dtype = string(\"fp16\"))");

    const std::string half16 = "tensor<fp16, [1, " + Q + ", " + D + "]>";
    // Input shapes follow q and span, but the state shape depends only on the layout, which lets
    // all functions of a stage work on the same cache.
    return "    func " + fn.name + "<ios18>(tensor<fp16, [1, " + Q + ", 2048]> x, " + half16 + " cos_g, " +
           half16 + " sin_g, " + half16 + " cos_s, " + half16 + " sin_s, tensor<fp16, [1, 1, " + Q + ", " +
           W + "]> mask_g, tensor<fp16, [1, 1, " + Q + ", " + FQ +
           "]> mask_s, tensor<int32, [1]> write_pos, tensor<fp16, [" + W + "]> onehot, state<tensor<fp16, [" +
           FS + ", 4]>> cache) {\n" + b.text() + "    } -> (h);\n";
}

// Feature rows of the head: position, stage 0 key sum, then every check that must be 0.
struct Feature {
    // Pairs of hidden column and weight; columns not listed weigh 0 in the head's linear layer.
    std::vector<std::pair<int, float>> columns;
    float bias = 0;
};

std::vector<Feature> headFeatures() {
    // These two must stay first: headProgram slices feature 0 as the position and feature 1 as the
    // key sum, and treats the rest as errors.
    std::vector<Feature> features{{{{9, 1.0f}}, 0}, {{{4, 1.0f}}, 0}};
    // For p = 3 a correct count is 4, and 4 - 3 - 1 = 0.
    features.push_back({{{2, 1.0f}, {1, -1.0f}}, -1.0f});  // stage 0: count = p + 1
    for (int column : {3, 5, 6, 7, 10, 11, 12, 13, 14, 15}) features.push_back({{{column, 1.0f}}, 0});
    features.push_back({{{9, 1.0f}, {1, -1.0f}}, 0});  // both stages read the same position
    return features;
}

}  // namespace

std::string stageProgram(const BackboneLayout& layout, int stage) {
    std::string program = "program(1.3)\n{\n";
    for (const auto& fn : layout.functions) program += stageFunction(layout, fn, stage);
    return program + "}\n";
}

std::string headProgram(const BackboneLayout& l, std::size_t entries) {
    const std::string V = n(l.vocab), E = n(static_cast<std::int64_t>(entries)),
                      E1 = n(static_cast<std::int64_t>(entries) + 1);
    const std::int64_t nf = static_cast<std::int64_t>(headFeatures().size());
    // The number of error features, which is all but the leading position and key sum.
    const std::string NF = n(nf), OK = n(nf - 2);
    const std::string per = n(l.vocab / l.chunks), K = n(l.k), C = n(l.chunks);
    Body b;
    b(f32("1, 1, 2048"), "h3", "cast(x = h, dtype = string(\"fp32\"))");
    b(f32("1, 2048"), "h2", "reshape(x = h3, shape = " + ints({1, 2048}) + ")");
    b.raw("{{select}}");
    b.raw("{{bias}}");
    b(f32("1, " + NF), "feat", "linear(x = h2, weight = select, bias = bias)");
    b(f32("1, 1"), "p", "slice_by_index(x = feat, begin = " + ints({0, 0}) + ", end = " + ints({1, 1}) + ")");
    b(f32("1, 1"), "s", "slice_by_index(x = feat, begin = " + ints({0, 1}) + ", end = " + ints({1, 2}) + ")");
    b(f32("1, " + OK), "oks",
      "slice_by_index(x = feat, begin = " + ints({0, 2}) + ", end = " + ints({1, nf}) + ")");
    // Absolute values keep errors of opposite sign from cancelling in the sum.
    b(f32("1, " + OK), "aoks", "abs(x = oks)");
    b(f32("1, 1"), "err", "reduce_sum(x = aoks, axes = " + ints({1}) + ", keep_dims = bool(true))");
    b.raw("{{positions}}");
    b.raw("{{sums}}");
    b(f32("1, " + E), "dp", "sub(x = p, y = positions)");
    b(f32("1, " + E), "adp", "abs(x = dp)");
    b(f32("1, " + E), "ds", "sub(x = s, y = sums)");
    b(f32("1, " + E), "ads", "abs(x = ds)");
    b(f32("1, " + E), "dist", "add(x = adp, y = ads)");
    // The error is added to the distance of each entry, so one failed check spoils even an exact
    // match.
    b(f32("1, " + E), "all", "add(x = dist, y = err)");
    b(f32("1, " + E), "score", "mul(x = all, y = fp32(-1))");
    b(f32("1, 1"), "zero", "mul(x = err, y = fp32(0))");
    // The distances are whole numbers, so an exact match scores 0 and a miss at most -1. A
    // threshold of -0.5 lies between them: the reject column wins exactly when no entry matches.
    b(f32("1, 1"), "reject", "sub(x = zero, y = fp32(0.5))");
    b(f32("1, " + E1), "scores", "concat(values = (score, reject), axis = int32(1))");
    b(i32("1"), "best", "reduce_argmax(x = scores, axis = int32(1))");
    b.raw("{{tokens}}");
    // The reject score stands after the entries, at index E, where writeBackbone puts wrongId.
    // With three entries and no match, best is 3 and tokens[3] is wrongId.
    b(i32("1"), "token", "gather(x = tokens, indices = best, axis = int32(0))");
    b(f32("1, " + V), "hot",
      "one_hot(indices = token, one_hot_vector_size = int32(" + V +
          "), on_value = fp32(10), off_value = fp32(0))");
    b(f32("1, 1, " + V), "pp32", "cast(x = pp, dtype = string(\"fp32\"))");
    b(f32("1, " + V), "pp2", "reshape(x = pp32, shape = " + ints({1, l.vocab}) + ")");
    // The chosen token leads by 10 before pp is added, so larger differences in pp can still
    // change the ranking.
    b(f32("1, " + V), "vocab", "add(x = hot, y = pp2)");
    b(f32("1, " + C + ", " + per), "chunked",
      "reshape(x = vocab, shape = " + ints({1, l.chunks, l.vocab / l.chunks}) + ")");
    // topk runs within each chunk, so the indices are local to it. With vocab 1024 in 4 chunks,
    // token 700 appears in chunk 2 as index 700 - 512 = 188. k must not exceed the chunk size.
    b.raw("(" + f32("1, " + C + ", " + K) + " tv, " + i32("1, " + C + ", " + K) +
          " topk_i) = topk(x = chunked, k = int32(" + K + "), axis = int32(-1))[name = string(\"top\")];");
    b("tensor<fp16, [1, " + C + ", " + K + "]>", "topk_v", "cast(x = tv, dtype = string(\"fp16\"))");
    return "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [1, 1, 2048]> h, tensor<fp16, [1, 1, " + V +
           "]> pp) {\n" + b.text() + "    } -> (topk_v, topk_i);\n}\n";
}

// Must mirror the mul and floor of stage 0. Flooring differs from a plain cast for negative
// values: -0.3 * 8 = -2.4 gives -3, not -2.
std::int64_t rowKey(float x0) {
    return static_cast<std::int64_t>(std::floor(x0 * 8.0f));
}

std::int64_t tokenKey(std::int32_t id) {
    return rowKey(embeddingValue(id, 0));
}

// Each entry describes the row whose output yields the token, so the first one is the last prompt
// row. With 5 prompt rows, key sum 12, script {7, 9} and a key of 3 for token 7, the entries are
// (4, 12, 7) and (5, 15, 9).
std::vector<HeadEntry> scriptEntries(std::int64_t promptRows, std::int64_t promptKeySum,
                                     const std::vector<std::int32_t>& script) {
    std::vector<HeadEntry> entries;
    std::int64_t sum = promptKeySum;
    for (std::size_t t = 0; t < script.size(); ++t) {
        entries.push_back({promptRows - 1 + static_cast<std::int64_t>(t), sum, script[t]});
        // Added after the entry is stored, because an emitted token enters the cache only as the
        // input row of the next step.
        sum += tokenKey(script[t]);
    }
    return entries;
}

std::string BackboneLayout::configJson() const {
    using Json = nlohmann::ordered_json;
    // Both stages get this same list, matching stageProgram, which emits every function of the
    // layout for either stage.
    Json functionList = Json::array();
    for (const auto& fn : functions)
        functionList.push_back({{"name", fn.name}, {"q", fn.q}, {"span", fn.span}, {"role", fn.role}});
    // Model names carry .mlpackage here even when writeBackbone writes .mlmodelc folders.
    // stagePackages needs at least two names, or at() throws std::out_of_range.
    Json config{
        {"hidden_size", 2048},
        {"vocab_size", vocab},
        {"head_dim", headDim},
        {"cache_len", cacheLen},
        {"fifo_len", fifoLen},
        {"sliding_window", slidingWindow},
        {"rope",
         {{"full", {{"theta", thetaFull}, {"pairs", headDim / 2}}},
          {"sliding", {{"theta", thetaSliding}, {"pairs", headDim / 2}}}}},
        {"embedding", {{"file", "embed_tokens.f16.bin"}, {"shape", embeddingShape}}},
        {"stages",
         Json::array({{{"package", stagePackages.at(0) + ".mlpackage"}, {"functions", functionList}},
                      {{"package", stagePackages.at(1) + ".mlpackage"}, {"functions", functionList}}})},
        {"prefill", {{"buckets", buckets}, {"pad_first", padFirst}}},
        {"topk", {{"k", k}, {"chunks", chunks}, {"chunk_size", vocab / chunks}}},
        {"head", {{"package", headPackage + ".mlpackage"}}},
    };
    return config.dump(2);
}

void writeBackbone(const std::filesystem::path& folder, const BackboneLayout& layout,
                   const std::vector<HeadEntry>& entries) {
    // Checked before anything is written. The head reshapes the vocabulary to chunks of vocab /
    // chunks, which would lose tokens if the division left a remainder.
    if (layout.cacheLen < 1 || layout.vocab % layout.chunks != 0)
        throw std::invalid_argument("backbone layout: cache and vocabulary chunks must be whole");
    for (int stage = 0; stage < 2; ++stage) {
        BundleWriter bundle(folder /
                            (layout.stagePackages.at(static_cast<std::size_t>(stage)) + ".mlmodelc"));
        std::vector<float> keep(2048, 1.0f);
        // Clears the same columns as base in stageFunction; a mismatch would add the features to
        // old values or erase the other stage's.
        for (int c = 0; c < 8; ++c) keep[static_cast<std::size_t>((stage == 0 ? 1 : 9) + c)] = 0.0f;
        bundle.weight("keep" + n(stage), keep, {2048}, BundleWriter::WeightType::float32);
        std::vector<std::int64_t> spans;
        for (const auto& fn : layout.functions) {
            // Functions with equal span refer to the same placeholder, so its weight is registered
            // once. The default layout has four functions but needs only arange256.
            if (std::find(spans.begin(), spans.end(), fn.span) != spans.end()) continue;
            spans.push_back(fn.span);
            std::vector<float> arange(static_cast<std::size_t>(fn.span));
            for (std::size_t i = 0; i < arange.size(); ++i) arange[i] = static_cast<float>(i);
            bundle.weight("arange" + n(fn.span), arange, {fn.span}, BundleWriter::WeightType::float32);
        }
        bundle.program(stageProgram(layout, stage)).write();
    }

    BundleWriter head(folder / (layout.headPackage + ".mlmodelc"));
    const auto features = headFeatures();
    std::vector<float> select(features.size() * 2048, 0.0f), bias;
    for (std::size_t r = 0; r < features.size(); ++r) {
        // Row-major with one row per feature, the output-by-input shape that linear expects.
        for (const auto& [column, weight] : features[r].columns)
            select[r * 2048 + static_cast<std::size_t>(column)] = weight;
        bias.push_back(features[r].bias);
    }
    const auto e = static_cast<std::int64_t>(entries.size());
    std::vector<float> positions, sums;
    std::vector<std::int32_t> tokens;
    for (const auto& entry : entries) {
        positions.push_back(static_cast<float>(entry.position));
        sums.push_back(static_cast<float>(entry.keySum));
        tokens.push_back(entry.id);
    }
    // Goes last so that its index equals the number of entries, which is where the reject score
    // sits.
    tokens.push_back(layout.wrongId);
    head.weight("select", select, {static_cast<std::int64_t>(features.size()), 2048},
                BundleWriter::WeightType::float32)
        .weight("bias", bias, {static_cast<std::int64_t>(features.size())}, BundleWriter::WeightType::float32)
        .weight("positions", positions, {1, e}, BundleWriter::WeightType::float32)
        .weight("sums", sums, {1, e}, BundleWriter::WeightType::float32)
        .weight("tokens", tokens, {e + 1}, BundleWriter::WeightType::int32)
        .program(headProgram(layout, entries.size()));
    if (layout.headAsPackage) {
        head.writePackage(folder / (layout.headPackage + ".mlpackage"));
    } else {
        head.write();
    }
}

}  // namespace testing::lfm3
