/*
 * Builds MIL program text for a small audio encoder whose output rows are means and counts of its
 * inputs, so expected values can be worked out by hand. `function` writes one function per block
 * size, `encoderProgram` joins them and `writeEncoder` stores the program in a bundle. Later
 * statements take earlier tensors by name, so names and declared shapes must agree along the
 * chain. The call count lives in the state, which the caller has to carry from one call to the
 * next.
 */
#include "testing/lfm3/EncoderModels.h"

#include <algorithm>

#include "testing/coreml/BundleWriter.h"
#include "testing/lfm3/MilText.h"

namespace testing::lfm3 {

namespace {

using mil::f16;
using mil::f32;
using mil::ints;
using mil::n;
using mil::statement;

// Inputs are cast to fp32 and results go back to fp16 at the end. The counts survive that, as fp16
// holds every whole number up to 2048 and "m1" at size 375 sums at most 1504 ones.
std::string function(const EncoderLayout& l, std::int64_t size) {
    const std::int64_t columns = 8 * size + l.contextColumns, rows = l.embRows > 0 ? l.embRows : size;
    const std::string N = n(size), R = n(rows), M = n(columns), W = n(size + 31);
    const std::string kOut = l.stateOutputsMatch ? "1, 31, 4" : "1, 30, 4";
    std::string b;
    b += statement(f32("1, 128, " + M), "melf", "cast(x = mel, dtype = string(\"fp32\"))");
    // The context columns come first and are skipped, which leaves 8N columns whatever the context
    // width. Size 12 with 8 context columns takes columns 8 to 103.
    b += statement(f32("1, 1, " + n(8 * size)), "band0",
                   "slice_by_index(x = melf, begin = " + ints({0, 0, l.contextColumns}) +
                       ", end = " + ints({1, 1, columns}) + ")");
    b += statement(f32(N + ", 8"), "rows8", "reshape(x = band0, shape = " + ints({size, 8}) + ")");
    b += statement(f32(N + ", 1"), "mean",
                   "reduce_mean(x = rows8, axes = " + ints({1}) + ", keep_dims = bool(true))");
    // A column of N zeros, derived from a tensor that already has the right shape. Adding a [1, 1]
    // number to it repeats that number in each row.
    b += statement(f32(N + ", 1"), "zeron", "mul(x = mean, y = fp32(0))");
    b += statement(f32("1, 2, 8"), "convf", "cast(x = conv, dtype = string(\"fp32\"))");
    b += statement(
        f32("1, 1, 1"), "calls3",
        "slice_by_index(x = convf, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 1, 1}) + ")");
    b += statement(f32("1, 1"), "calls", "reshape(x = calls3, shape = " + ints({1, 1}) + ")");
    b += statement(f32(N + ", 1"), "callsn", "add(x = zeron, y = calls)");
    b += statement(f32("1, " + N + ", " + W), "maskf", "cast(x = mask, dtype = string(\"fp32\"))");
    b += statement(f32(N + ", " + W), "mask2", "reshape(x = maskf, shape = " + ints({size, size + 31}) + ")");
    // A mask entry of 0 ends up as 1 and one of -30000 as 0, so the row sum counts the open keys.
    // At size 12 a row has 43 entries; 5 zeros among -30000s give 5.
    b += statement(f32(N + ", " + W), "masks", "real_div(x = mask2, y = fp32(30000))");
    b += statement(f32(N + ", " + W), "vis", "add(x = masks, y = fp32(1))");
    b += statement(f32(N + ", 1"), "seen",
                   "reduce_sum(x = vis, axes = " + ints({1}) + ", keep_dims = bool(true))");
    for (const auto& [name, width] :
         {std::pair{std::string("m1"), 4 * size + 4}, std::pair{std::string("m2"), 2 * size + 2}}) {
        b += statement(f32("1, " + n(width)), name + "f", "cast(x = " + name + ", dtype = string(\"fp32\"))");
        b += statement(f32("1, 1"), name + "s",
                       "reduce_sum(x = " + name + "f, axes = " + ints({1}) + ", keep_dims = bool(true))");
        b += statement(f32(N + ", 1"), name + "n", "add(x = zeron, y = " + name + "s)");
    }
    b += statement(f32(N + ", 5"), "feats",
                   "concat(values = (mean, callsn, seen, m1n, m2n), axis = int32(1))");
    b +=
        statement(f32("1, " + N + ", 5"), "feats3", "reshape(x = feats, shape = " + ints({1, size, 5}) + ")");
    std::string source = "feats3";
    if (rows < size) {
        b += statement(
            f32("1, " + R + ", 5"), "fewer",
            "slice_by_index(x = feats3, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, rows, 5}) + ")");
        source = "fewer";
    }
    // The 5 columns and 2043 zeros make 2048. At size 12, embRows 14 adds two zero rows here,
    // while embRows 10 was already cut by the slice and adds none.
    b += statement(f32("1, " + R + ", 2048"), "placed",
                   "pad(x = " + source +
                       ", pad = " + ints({0, 0, 0, std::max<std::int64_t>(rows - size, 0), 0, 2043}) +
                       ", mode = string(\"constant\"))");
    b += statement(f16("1, " + R + ", 2048"), "emb", "cast(x = placed, dtype = string(\"fp16\"))");
    // "calls" is taken from the state before this addition, so the first call on a zero state
    // reports 0 and the second 1.
    b += statement(f32("1, 2, 8"), "conv1", "add(x = convf, y = fp32(1))");
    b += statement(f16("1, 2, 8"), "conv_out", "cast(x = conv1, dtype = string(\"fp16\"))");
    b += statement(f32("1, 31, 4"), "kf", "cast(x = k, dtype = string(\"fp32\"))");
    b += statement(f32("1, 31, 4"), "k1", "add(x = kf, y = fp32(1))");
    if (l.stateOutputsMatch) {
        b += statement(f16(kOut), "k_out", "cast(x = k1, dtype = string(\"fp16\"))");
    } else {
        b += statement(
            f32(kOut), "k30",
            "slice_by_index(x = k1, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 30, 4}) + ")");
        b += statement(f16(kOut), "k_out", "cast(x = k30, dtype = string(\"fp16\"))");
    }
    b += statement(f32("1, 31, 4"), "vf", "cast(x = v, dtype = string(\"fp32\"))");
    b += statement(f32("1, 31, 4"), "v2", "add(x = vf, y = fp32(2))");
    b += statement(f16("1, 31, 4"), "v_out", "cast(x = v2, dtype = string(\"fp16\"))");
    return "    func n" + N + "<ios18>(" + f16("1, 128, " + M) + " mel, " + f16("1, " + n(4 * size + 4)) +
           " m1, " + f16("1, " + n(2 * size + 2)) + " m2, " + f16("1, " + N + ", " + W) + " mask, " +
           f16("1, 2, 8") + " conv, " + f16("1, 31, 4") + " k, " + f16("1, 31, 4") + " v) {\n" + b +
           "    } -> (conv_out, k_out, v_out, emb);\n";
}

}  // namespace

std::string encoderProgram(const EncoderLayout& layout) {
    std::string program = "program(1.3)\n{\n";
    // The size becomes the function's name, so the sizes must differ from each other.
    for (const auto size : layout.sizes) program += function(layout, size);
    return program + "}\n";
}

std::filesystem::path writeEncoder(const std::filesystem::path& folder, const EncoderLayout& layout) {
    BundleWriter bundle(folder / (layout.name + ".mlmodelc"));
    bundle.program(encoderProgram(layout)).write();
    return bundle.path();
}

}  // namespace testing::lfm3
