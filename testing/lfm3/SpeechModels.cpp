/*
 * Writes scripted speech models into a pack folder and predicts their output in plain C++.
 * depthProgram and codecProgram build MIL program text; writeSpeechModels stores it with its
 * constants, then adds sparse half-float tables and the codec head. depthCodes and codecHidden
 * repeat the arithmetic of that text, so a change to a formula on one side needs the same change
 * on the other. slotValue, codebookValue and headValues feed the written files and are callable
 * from tests, which keeps expected and stored values equal.
 */
#include "testing/lfm3/SpeechModels.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <system_error>

#include "platform/accelerate/Float16.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/lfm3/MilText.h"

namespace testing::lfm3 {

namespace fs = std::filesystem;

namespace {

using mil::f16;
using mil::f32;
using mil::ints;
using mil::n;
using mil::statement;

constexpr int kCodebooks = 12;
// Codes run from 0 to 2016, hence the cap of 2016 in depthPass and depthCodes. With 12 codebooks
// the pairs fill 12 * 2017 = 24,204 rows; the depth table has one row more, which no pair reaches.
constexpr int kCodes = 2017;

// A file of `bytes` bytes that is a hole except for the rows written by `fill`.
class SparseFile {
public:
    // O_TRUNC drops earlier content before ftruncate sets the length, so rows left unwritten read
    // back as zero even when the file existed.
    SparseFile(const fs::path& path, std::int64_t bytes) : path_(path) {
        fs::create_directories(path.parent_path());
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
        if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot size " + path.string());
    }
    ~SparseFile() { ::close(fd_); }
    // The offset counts bytes, not values. pwrite takes its own position, so rows may come in any
    // order, and a short count is treated as a failure.
    void write(std::int64_t offset, const std::vector<std::uint16_t>& values) {
        const auto size = values.size() * 2;
        if (::pwrite(fd_, values.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size))
            throw std::system_error(errno, std::generic_category(), "cannot write " + path_.string());
    }

private:
    fs::path path_;
    int fd_ = -1;
};

std::uint16_t half(float value) {
    return platform::accelerate::floatToHalfBits(value);
}

// Computes in fp32 and casts at the end. Hidden values 3.7 and -0.5 become 3 and -1 under floor,
// then 3 and 0 under maximum, so column 0 holds whole numbers that are not negative.
std::string depthIn() {
    std::string b;
    b += statement(f32("1, 2048"), "hf", "cast(x = h, dtype = string(\"fp32\"))");
    b += statement(f32("1, 12"), "h12",
                   "slice_by_index(x = hf, begin = " + ints({0, 0}) + ", end = " + ints({1, 12}) + ")");
    b += statement(f32("1, 12"), "hfl", "floor(x = h12)");
    b += statement(f32("1, 12"), "hpos", "maximum(x = hfl, y = fp32(0))");
    b += statement(f32("1, 12, 1"), "h3", "reshape(x = hpos, shape = " + ints({1, 12, 1}) + ")");
    // The pad list holds a before and after count for each axis. The last pair, 0 and 1023, puts
    // zeros behind the single column and widens it to 1024.
    b += statement(f32("1, 12, 1024"), "placed",
                   "pad(x = h3, pad = " + ints({0, 0, 0, 0, 0, 1023}) + ", mode = string(\"constant\"))");
    b += statement(f16("1, 12, 1024"), "din", "cast(x = placed, dtype = string(\"fp16\"))");
    return "    func depth_in<ios18>(" + f16("1, 2048") + " h) {\n" + b + "    } -> (din);\n";
}

// Turns the distance between each code and the target into a logit: 0 at distance 0, otherwise
// -30. With column 0 at 5 and a column-1 sum of 3 the target is 8, so code 8 gets 0 while codes 7
// and 2000 both get -30.
std::string depthPass() {
    std::string b;
    b += statement(f32("1, 12, 1024"), "sf", "cast(x = slots, dtype = string(\"fp32\"))");
    b += statement(f32("1, 12, 1"), "c0",
                   "slice_by_index(x = sf, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 12, 1}) + ")");
    b += statement(f32("1, 12, 1"), "c1",
                   "slice_by_index(x = sf, begin = " + ints({0, 0, 1}) + ", end = " + ints({1, 12, 2}) + ")");
    // Summing over axis 1 gives one number for all 12 slots; keep_dims leaves it as 1 x 1 x 1, so
    // it broadcasts in the addition below.
    b += statement(f32("1, 1, 1"), "d",
                   "reduce_sum(x = c1, axes = " + ints({1}) + ", keep_dims = bool(true))");
    b += statement(f32("1, 12, 1"), "t", "add(x = c0, y = d)");
    // Above 2016 no code would match the target, and every logit of that slot would be -30.
    b += statement(f32("1, 12, 1"), "tm", "minimum(x = t, y = fp32(2016))");
    // The placeholder has to carry the name of the weight registered in writeSpeechModels. Its
    // shape 1 x 1 x 2017 broadcasts against the 12 targets.
    b += "        {{codes}}\n";
    b += statement(f32("1, 12, 2017"), "diff", "sub(x = codes, y = tm)");
    b += statement(f32("1, 12, 2017"), "ad", "abs(x = diff)");
    // Distances are whole numbers here, so capping at 1 leaves just 0 or 1.
    b += statement(f32("1, 12, 2017"), "cl", "minimum(x = ad, y = fp32(1))");
    b += statement(f32("1, 12, 2017"), "lg", "mul(x = cl, y = fp32(-30))");
    b += statement(f16("1, 12, 2017"), "logits", "cast(x = lg, dtype = string(\"fp16\"))");
    return "    func depth_pass<ios18>(" + f16("1, 12, 1024") + " slots) {\n" + b + "    } -> (logits);\n";
}

// Emits one function for a fixed frame count, since all shapes are written as literals. Four
// frames give f4 with 24 rows and a mask of 24 x 53.
std::string codecFunction(std::int64_t frames) {
    const std::int64_t rows = 6 * frames, columns = rows + 29;
    const std::string F = n(frames), R = n(rows), C = n(columns);
    std::string b;
    b += statement(f32("1, " + F + ", 48"), "latf", "cast(x = lat48, dtype = string(\"fp32\"))");
    b += statement(f32(F + ", 1, 48"), "lat2", "reshape(x = latf, shape = " + ints({frames, 1, 48}) + ")");
    // The extra middle axis makes the six copies of a frame consecutive: rows 0 to 5 are frame 0,
    // rows 6 to 11 frame 1. Tiling the first axis instead would cycle through the frames.
    b += statement(f32(F + ", 6, 48"), "lat6", "tile(x = lat2, reps = " + ints({1, 6, 1}) + ")");
    b += statement(f32(R + ", 48"), "rowsl", "reshape(x = lat6, shape = " + ints({rows, 48}) + ")");
    // Eleven copies of 48 make 528 columns, the first whole multiple past 512. Cutting to 512
    // leaves latent c mod 48 in column c.
    b += statement(f32(R + ", 528"), "wide", "tile(x = rowsl, reps = " + ints({1, 11}) + ")");
    b += statement(f32(R + ", 512"), "base",
                   "slice_by_index(x = wide, begin = " + ints({0, 0}) + ", end = " + ints({rows, 512}) + ")");
    b += statement(f32(R + ", 512"), "half", "mul(x = base, y = fp32(0.5))");
    b += statement(f32("1, " + R + ", " + C), "maskf", "cast(x = mask, dtype = string(\"fp32\"))");
    b += statement(f32(R + ", " + C), "mask2", "reshape(x = maskf, shape = " + ints({rows, columns}) + ")");
    // A mask cell of 0 ends as 1 and a cell of -30000 as 0, so the row sum counts visible cells.
    // Other mask values would add fractions.
    b += statement(f32(R + ", " + C), "masks", "real_div(x = mask2, y = fp32(30000))");
    b += statement(f32(R + ", " + C), "vis", "add(x = masks, y = fp32(1))");
    b += statement(f32(R + ", 1"), "seen",
                   "reduce_sum(x = vis, axes = " + ints({1}) + ", keep_dims = bool(true))");
    b += statement(f32(R + ", 1"), "seen1", "mul(x = seen, y = fp32(0.01))");
    b += statement(f32("1, 2"), "convf", "cast(x = conv, dtype = string(\"fp32\"))");
    b += statement(f32("1, 1"), "c0",
                   "slice_by_index(x = convf, begin = " + ints({0, 0}) + ", end = " + ints({1, 1}) + ")");
    // The constant's name includes the frame count because all functions share one bundle and each
    // needs its own length.
    b += "        {{rowidx" + F + "}}\n";
    b += statement(f32(R + ", 1"), "absrow", "add(x = rowidx" + F + ", y = c0)");
    b += statement(f32(R + ", 1"), "rowterm", "mul(x = absrow, y = fp32(0.001))");
    b += statement(f32("1, 4"), "kf", "cast(x = k, dtype = string(\"fp32\"))");
    b += statement(f32("1, 4"), "vf", "cast(x = v, dtype = string(\"fp32\"))");
    b += statement(f32("1, 1"), "k0",
                   "slice_by_index(x = kf, begin = " + ints({0, 0}) + ", end = " + ints({1, 1}) + ")");
    b += statement(f32("1, 1"), "v0",
                   "slice_by_index(x = vf, begin = " + ints({0, 0}) + ", end = " + ints({1, 1}) + ")");
    // Each call adds 1 to k and 2 to v, so k - v / 2 stays 0 when both are carried. After three
    // calls they hold 3 and 6; if v were reset to 0, every hidden value would shift by 3 * 0.05 =
    // 0.15.
    b += statement(f32("1, 1"), "vh", "mul(x = v0, y = fp32(0.5))");
    b += statement(f32("1, 1"), "kv", "sub(x = k0, y = vh)");
    b += statement(f32("1, 1"), "kvterm", "mul(x = kv, y = fp32(0.05))");
    b += statement(f32(R + ", 512"), "h1", "add(x = half, y = seen1)");
    b += statement(f32(R + ", 512"), "h2", "add(x = h1, y = rowterm)");
    b += statement(f32(R + ", 512"), "h3", "add(x = h2, y = kvterm)");
    b += statement(f32("1, " + R + ", 512"), "h4", "reshape(x = h3, shape = " + ints({1, rows, 512}) + ")");
    b += statement(f16("1, " + R + ", 512"), "hidden", "cast(x = h4, dtype = string(\"fp16\"))");
    // The state advances by rows, not frames: one f4 call adds 24, as four f1 calls of 6 do. The
    // next call therefore continues the row numbers.
    b += statement(f32("1, 2"), "conv1", "add(x = convf, y = fp32(" + n(rows) + "))");
    b += statement(f16("1, 2"), "conv_out", "cast(x = conv1, dtype = string(\"fp16\"))");
    b += statement(f32("1, 4"), "k2", "add(x = kf, y = fp32(1))");
    b += statement(f16("1, 4"), "k_out", "cast(x = k2, dtype = string(\"fp16\"))");
    b += statement(f32("1, 4"), "v2", "add(x = vf, y = fp32(2))");
    b += statement(f16("1, 4"), "v_out", "cast(x = v2, dtype = string(\"fp16\"))");
    return "    func f" + F + "<ios18>(" + f16("1, " + F + ", 48") + " lat48, " + f16("1, " + R + ", " + C) +
           " mask, " + f16("1, 2") + " conv, " + f16("1, 4") + " k, " + f16("1, 4") + " v) {\n" + b +
           "    } -> (conv_out, k_out, v_out, hidden);\n";
}

}  // namespace

// For codes from 0 up the result is 1 to 4, so a written row differs from a zero one. Code 7 gives
// 4.
float slotValue(std::int32_t code) {
    return static_cast<float>(code % 4 + 1);
}

// The remainder is 0 to 63, so values lie between -0.5 and 31/64. Codebook 2, code 3, column 1
// gives 26 - 32 = -6, or -0.09375.
float codebookValue(int codebook, std::int32_t code, int column) {
    return static_cast<float>((codebook * 5 + code * 3 + column * 7) % 64 - 32) / 64.0f;
}

// Decides four codebooks in each of three passes. With all named values 5.9, and 5 the one written
// code, the first pass gives 5; each counts slotValue(5) = 2, so later passes add 8 and give 13.
// Code 13 has no written row and adds nothing. The order must hold each index from 0 to 11 once;
// one left out would keep code 0.
std::array<std::int32_t, 12> depthCodes(const std::array<float, 12>& named, const std::array<int, 12>& order,
                                        const std::vector<std::int32_t>& written) {
    std::array<std::int32_t, 12> codes{};
    std::array<bool, 12> decided{};
    auto value = [&written](std::int32_t code) {
        for (const auto w : written)
            if (w == code) return slotValue(code);
        return 0.0f;
    };
    for (int pass = 0; pass < 3; ++pass) {
        // The sum is taken before the pass starts, so the four codebooks decided together do not
        // affect one another.
        float d = 0;
        for (int i = 0; i < 12; ++i)
            if (decided[static_cast<std::size_t>(i)]) d += value(codes[static_cast<std::size_t>(i)]);
        for (int position = 4 * pass; position < 4 * pass + 4; ++position) {
            const auto k = static_cast<std::size_t>(order[static_cast<std::size_t>(position)]);
            codes[k] = static_cast<std::int32_t>(std::min(std::max(std::floor(named[k]), 0.0f) + d, 2016.0f));
            decided[k] = true;
        }
    }
    return codes;
}

// Leaves out the k and v term, which is 0 while the state is carried. The additions run in the
// same order as in codecFunction, because float rounding depends on it. The latent needs at least
// 48 values.
std::vector<float> codecHidden(const std::vector<float>& latent, int seen, std::int64_t row) {
    std::vector<float> out(512);
    for (std::size_t c = 0; c < 512; ++c) {
        float v = latent[c % 48] * 0.5f;
        v += static_cast<float>(seen) * 0.01f;
        v += static_cast<float>(row) * 0.001f;
        // The round trip through half precision matches the final fp16 cast of the model.
        out[c] = platform::accelerate::halfBitsToFloat(half(v));
    }
    return out;
}

// Values come from fixed formulas, so each call returns the same head: 1282 rows of 512 weights,
// one bias per row and 1280 window samples.
HeadValues headValues() {
    HeadValues v;
    v.weight.resize(1282 * 512);
    for (std::size_t i = 0; i < v.weight.size(); ++i)
        v.weight[i] = 0.02f * static_cast<float>(std::sin(0.37 * static_cast<double>(i) + 1.3));
    v.bias.resize(1282);
    // The first 641 biases stay between -3.5 and -2.5, the other 641 between -3 and 3.
    for (std::size_t i = 0; i < 641; ++i)
        v.bias[i] = -3.0f + 0.5f * static_cast<float>(std::cos(0.11 * static_cast<double>(i)));
    for (std::size_t i = 641; i < 1282; ++i)
        v.bias[i] = 3.0f * static_cast<float>(std::sin(1.7 * static_cast<double>(i)));
    v.window.resize(1280);
    // Dividing by 1280 rather than 1279 gives the periodic Hann window: 0 at j = 0, 1 at j = 640,
    // and no closing zero.
    for (std::size_t j = 0; j < 1280; ++j)
        v.window[j] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / 1280.0));
    return v;
}

std::string depthProgram() {
    return "program(1.3)\n{\n" + depthIn() + depthPass() + "}\n";
}

// Function names come from the frame counts, so the list should not repeat one.
std::string codecProgram(const std::vector<std::int64_t>& functions) {
    std::string program = "program(1.3)\n{\n";
    for (const auto frames : functions) program += codecFunction(frames);
    return program + "}\n";
}

void writeSpeechModels(const fs::path& folder, const SpeechLayout& layout) {
    {
        BundleWriter codec(folder / "coreml/CodecDecoder-fp16.mlmodelc");
        for (const auto frames : layout.codecFunctions) {
            std::vector<float> rows(static_cast<std::size_t>(6 * frames));
            for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = static_cast<float>(r);
            codec.weight("rowidx" + n(frames), rows, {6 * frames, 1}, BundleWriter::WeightType::float32);
        }
        codec.program(codecProgram(layout.codecFunctions)).write();
    }
    std::vector<std::uint16_t> row;
    // Without depth both the model and its table are left out; the codebook embedding is still
    // written.
    if (layout.depth) {
        std::vector<float> codes(kCodes);
        for (int j = 0; j < kCodes; ++j) codes[static_cast<std::size_t>(j)] = static_cast<float>(j);
        BundleWriter depth(folder / "coreml/DepthDecoder-fp16.mlmodelc");
        depth.weight("codes", codes, {1, 1, kCodes}, BundleWriter::WeightType::float32)
            .program(depthProgram())
            .write();
        SparseFile tables(folder / "assets/depth_tables.f16.bin", kDepthTableBytes);
        // Column 0 stays zero so that adding a table row to a slot leaves the value from depth_in
        // unchanged.
        row.assign(1024, 0);
        for (int k = 0; k < kCodebooks; ++k)
            for (const auto code : layout.codes) {
                row[1] = half(slotValue(code));
                // Codebook 1, code 3 is row 2020, at byte 2020 * 2048 = 4,136,960.
                tables.write((static_cast<std::int64_t>(k) * kCodes + code) * 1024 * 2, row);
            }
    }
    {
        SparseFile codebook(folder / "assets/codebook_embedding.f16.bin", kCodebookBytes);
        row.assign(2048, 0);
        for (int k = 0; k < kCodebooks; ++k)
            for (const auto code : layout.codes) {
                for (int j = 0; j < 2048; ++j)
                    row[static_cast<std::size_t>(j)] = half(codebookValue(k, code, j));
                codebook.write((static_cast<std::int64_t>(k) * kCodes + code) * 2048 * 2, row);
            }
    }
    const auto head = headValues();
    // Weights, biases and window follow one another with no header: 658,946 floats, or 2,635,784
    // bytes.
    std::vector<float> values = head.weight;
    values.insert(values.end(), head.bias.begin(), head.bias.end());
    values.insert(values.end(), head.window.begin(), head.window.end());
    const auto exact = static_cast<std::int64_t>(values.size() * sizeof(float));
    // A negative delta cuts the tail, down to an empty file at most; a positive one is filled with
    // zero bytes below.
    const auto size = std::max<std::int64_t>(exact + layout.headBytesDelta, 0);
    fs::create_directories(folder / "assets");
    std::ofstream out(folder / "assets/codec_head.f32.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), std::min(size, exact));
    for (std::int64_t i = exact; i < size; ++i) out.put('\0');
    if (!out) throw std::runtime_error("cannot write the codec head");
}

}  // namespace testing::lfm3
