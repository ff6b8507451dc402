/*
 * Builds Core ML test models as MIL program text in which the speaker probabilities are a fixed
 * function of the input rows. A writer function for the monolithic or the split graph stores
 * weights, appends statements to one body string and hands its packed predictions to addOutputs,
 * which both graphs share. The program text is assembled last, because its return list needs the
 * names that addOutputs collected. The public functions then call write or writePackage on the
 * finished writer. The asset functions compute on the host what the split graph takes for granted:
 * a projection from mel frames to embeddings, and a silence row.
 */
#include "testing/diarizer/Nemotron3ModelSet.h"

#include <cstring>

#include "testing/coreml/MilText.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace testing::diarizer {

namespace fs = std::filesystem;
using W = BundleWriter::WeightType;
using testing::streaming::fp32;
using testing::streaming::int32;
using testing::streaming::ints;
using testing::streaming::number;
using testing::streaming::shapeText;
using testing::streaming::sliceOf;
using testing::streaming::statement;
using Shape = std::vector<std::int64_t>;

namespace {

// Type text for the comparison results that later drive the select and cast statements.
std::string boolType(const Shape& shape) {
    return "tensor<bool, " + shapeText(shape) + ">";
}

// The slot probabilities of embedding rows: sigmoid(gain x (first 8 values - level)).
std::string activity(const Shape& shape, const std::string& input, const std::string& name) {
    // The intermediate names derive from `name`, so each call within one program needs its own
    // prefix. Level 2 gives sigmoid(0) = 0.5, level 6 gives sigmoid(16), just under 1, and level
    // -9 gives sigmoid(-44), practically 0.
    return statement(fp32(shape), name + "Shifted",
                     "sub(x = " + input + ", y = " + testing::mil::fp32(kNemotron3ActiveLevel) + ")") +
           statement(fp32(shape), name + "Scaled",
                     "mul(x = " + name + "Shifted, y = " + testing::mil::fp32(kNemotron3Gain) + ")") +
           statement(fp32(shape), name, "sigmoid(x = " + name + "Scaled)");
}

// Runs from 1 for sub-frame 0 down to 25/32 = 0.78125 for sub-frame 7. The steps are multiples of
// 1/32, which a float holds exactly, so the scale itself adds no rounding.
std::vector<float> subFrameScale() {
    std::vector<float> scale;
    for (int k = 0; k < kNemotron3Subsampling; ++k) scale.push_back(1.0f - static_cast<float>(k) / 32.0f);
    return scale;
}

// Statements from `packed` [1, R, 8] to the two prediction outputs, and the outputs' declarations.
void addOutputs(BundleWriter& writer, std::string& body, std::vector<std::string>& outputs,
                const Nemotron3BundleOptions& options, std::int64_t R, const std::string& preds,
                const std::string& embs, std::int64_t E) {
    const std::int64_t S = kNemotron3Slots, U = kNemotron3Subsampling, D = kNemotron3Width;
    // Shaped to broadcast over rows and slots, so that the factor depends on the sub-frame axis
    // alone.
    writer.weight("subFrameScale", subFrameScale(), {1, 1, U, 1}, W::float32);
    body += "        {{subFrameScale}}\n";
    // The extra axis sits between row and slot so that tile puts the 8 copies of a row next to
    // each other. After the final reshape, sub-frame k of row r is at 8r + k; row 2, sub-frame 3
    // becomes 10 ms row 19.
    body += statement(fp32({1, R, 1, S}), "packedRows",
                      "reshape(x = " + preds + ", shape = " + ints({1, R, 1, S}) + ")");
    body +=
        statement(fp32({1, R, U, S}), "repeated", "tile(x = packedRows, reps = " + ints({1, 1, U, 1}) + ")");
    body += statement(fp32({1, R, U, S}), "scaledRows", "mul(x = repeated, y = subFrameScale)");
    body += statement(fp32({1, R * U, S}), "hires",
                      "reshape(x = scaledRows, shape = " + ints({1, R * U, S}) + ")");

    // Adds the statement, the return name and the declared feature of one output together, so the
    // three agree. `shape` is taken by value because the unbatched form shortens it.
    const auto output = [&](const std::string& name, const std::string& source, Shape shape) {
        // Returns before anything is emitted: an omitted output is missing from the program's
        // return list as well as from the declared features.
        if (options.omittedOutputs.count(name)) return;
        std::string value = source;
        if (options.unbatchedOutputs) {
            // Drops the leading 1, for example [1, 9, 8] to [9, 8]; the statement and the
            // declaration below both use the shortened shape.
            shape.erase(shape.begin());
            body += statement(fp32(shape), name + "Unbatched",
                              "reshape(x = " + source + ", shape = " + ints(shape) + ")");
            value = name + "Unbatched";
        }
        // Either branch ends in a statement named after the output itself. The identity exists for
        // that name, since the source value already has another one.
        if (options.fp16Outputs) {
            body += statement("tensor<fp16, " + shapeText(shape) + ">", name,
                              "cast(x = " + value + ", dtype = string(\"fp16\"))");
        } else {
            body += statement(fp32(shape), name, "identity(x = " + value + ")");
        }
        outputs.push_back(name);
        writer.output({name, "MultiArray", options.fp16Outputs ? "Float16" : "Float32", shape});
    };
    output("speaker_preds", preds, {1, R, S});
    output("speaker_preds_10ms", "hires", {1, R * U, S});
    // An empty `embs` means that the graph has no embedding output; the split graph passes it that
    // way, and E is then unused.
    if (!embs.empty()) output("chunk_pre_encode_embs", embs, {1, E, D});
}

// Comma-separated names for the program's return list, in the order in which the outputs were
// added.
std::string outputList(const std::vector<std::string>& outputs) {
    std::string list;
    for (const auto& name : outputs) list += (list.empty() ? "" : ", ") + name;
    return list;
}

// The graph that makes its own chunk embeddings. It predicts cache, FIFO and chunk rows at their
// full capacities, then gathers the valid ones to the front by computed row indices. R is the
// number of output rows, C + Q + E.
BundleWriter monolithicWriter(const fs::path& path, const Nemotron3BundleOptions& options) {
    const auto& g = options.geometry;
    const std::int64_t E = g.chunkFrames(), MF = E * kNemotron3Subsampling, C = g.spkcacheLen, Q = g.fifoLen;
    const std::int64_t S = kNemotron3Slots, D = kNemotron3Width, B = kNemotron3MelBands, R = C + Q + E;

    BundleWriter writer(path);
    // Band index of each slot's tone, used to gather the slot levels from the band means.
    std::vector<std::int32_t> bands;
    for (int s = 0; s < S; ++s) bands.push_back(static_cast<std::int32_t>(testing::streaming::toneBand(s)));
    writer.weight("slotBands", bands, {S}, W::int32);
    // Fills the embedding after 8 slot levels and 128 band means: 512 - 8 - 128 = 376 zeros per
    // row.
    writer.weight("embeddingPad", std::vector<float>(static_cast<std::size_t>(E * (D - S - B)), 0.0f),
                  {1, E, D - S - B}, W::float32);
    // One extra prediction row of zeros, the target for output rows behind the valid ones.
    writer.weight("zeroRow", std::vector<float>(static_cast<std::size_t>(S), 0.0f), {1, 1, S}, W::float32);
    std::vector<std::int32_t> rows(static_cast<std::size_t>(R)), chunkRows(static_cast<std::size_t>(E));
    for (std::int64_t r = 0; r < R; ++r) rows[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(r);
    for (std::int64_t e = 0; e < E; ++e)
        chunkRows[static_cast<std::size_t>(e)] = static_cast<std::int32_t>(e);
    writer.weight("rows", rows, {R}, W::int32);
    writer.weight("chunkRows", chunkRows, {1, E, 1}, W::int32);

    // Weight placeholders come first in the body, ahead of the statements that name them.
    std::string body =
        "        {{slotBands}}\n        {{embeddingPad}}\n        {{zeroRow}}\n        {{rows}}\n"
        "        {{chunkRows}}\n";
    // Splits the mel frames into groups of 8 per encoder frame, so that averaging over axis 2
    // yields one row per encoder frame. The mean covers all 8 frames whatever chunk_lengths says;
    // the length acts later, through the mask.
    body += statement(fp32({1, E, kNemotron3Subsampling, B}), "melGrouped",
                      "reshape(x = chunk, shape = " + ints({1, E, kNemotron3Subsampling, B}) + ")");
    body += statement(fp32({1, E, B}), "melMean",
                      "reduce_mean(x = melGrouped, axes = " + ints({2}) + ", keep_dims = bool(false))");
    body +=
        statement(fp32({1, E, S}), "slotLevel", "gather(x = melMean, indices = slotBands, axis = int32(2))");
    // The order must match the columns of nemotron3Projection: slot levels at 0 to 7, band means
    // at 8 to 135, zeros after that.
    body += statement(
        fp32({1, E, D}), "embs",
        "concat(values = (slotLevel, melMean, embeddingPad), axis = int32(2), interleave = bool(false))");
    // Valid chunk rows: ceil(chunk_lengths / 8).
    body += statement(int32({1}), "lengthPlus",
                      "add(x = chunk_lengths, y = int32(" + number(kNemotron3Subsampling - 1) + "))");
    // Adding 7 before the floor division rounds up: 12 mel frames give 19 / 8 = 2 rows, and 16
    // give 23 / 8 = 2.
    body += statement(int32({1}), "embLength",
                      "floor_div(x = lengthPlus, y = int32(" + number(kNemotron3Subsampling) + "))");
    body +=
        statement(int32({1, 1, 1}), "embLimit", "reshape(x = embLength, shape = " + ints({1, 1, 1}) + ")");
    // Broadcasts the row numbers [1, E, 1] against the limit [1, 1, 1], giving one flag per chunk
    // row.
    body += statement(boolType({1, E, 1}), "chunkValid", "less(x = chunkRows, y = embLimit)");
    if (options.failsOnShortChunks) {
        // A one-element table indexed by the missing frame count. A full chunk reads index 0 and
        // gets 1; a chunk 4 frames short asks for index 4, which does not exist.
        writer.weight("oneValue", std::vector<float>{1.0f}, {1}, W::float32);
        body += "        {{oneValue}}\n";
        body += statement(int32({1}), "shortBy", "sub(x = int32(" + number(MF) + "), y = chunk_lengths)");
        body += statement(fp32({1}), "fullCheck", "gather(x = oneValue, indices = shortBy, axis = int32(0))");
        body += statement(fp32({1, E, 1}), "validRows", "cast(x = chunkValid, dtype = string(\"fp32\"))");
        // Multiplying by the looked-up 1 leaves the mask unchanged and makes the predictions
        // depend on the lookup.
        body += statement(fp32({1, E, 1}), "chunkMask", "mul(x = validRows, y = fullCheck)");
    } else {
        body += statement(fp32({1, E, 1}), "chunkMask", "cast(x = chunkValid, dtype = string(\"fp32\"))");
    }
    body += activity({1, E, S}, "slotLevel", "chunkActive");
    // The mask zeroes the probabilities, not the embeddings, so the embedding output still shows
    // the levels of rows past the valid length.
    body += statement(fp32({1, E, S}), "chunkPreds", "mul(x = chunkActive, y = chunkMask)");
    // The first 8 values of a cache or FIFO row are its slot levels, so the slice reads them
    // directly. Rows past the valid lengths are predicted too, but the gather below does not
    // select them.
    body += statement(fp32({1, C, S}), "cacheLevel", sliceOf("spkcache", {0, 0, 0}, {1, C, S}));
    body += activity({1, C, S}, "cacheLevel", "cachePreds");
    body += statement(fp32({1, Q, S}), "fifoLevel", sliceOf("fifo", {0, 0, 0}, {1, Q, S}));
    body += activity({1, Q, S}, "fifoLevel", "fifoPreds");
    // This order fixes the offsets used below: cache rows start at 0, FIFO rows at C, chunk rows
    // at C + Q, and the zero row is at R.
    body += statement(fp32({1, R + 1, S}), "allPreds",
                      "concat(values = (cachePreds, fifoPreds, chunkPreds, zeroRow), axis = int32(1), "
                      "interleave = bool(false))");
    // Row r of the output: cache row r, FIFO row r - Lc, chunk row r - Lc - Lf, or the zero row.
    body += statement(boolType({R}), "inCache", "less(x = rows, y = spkcache_lengths)");
    body += statement(int32({1}), "cacheAndFifo", "add(x = spkcache_lengths, y = fifo_lengths)");
    body += statement(boolType({R}), "inFifo", "less(x = rows, y = cacheAndFifo)");
    // Each shift skips the unused capacity ahead of a block. With C = 4, Q = 2 and both lengths 1,
    // output row 1 reads 1 + 3 = 4, the first FIFO row, and output row 2 reads 2 + 4 = 6, the
    // first chunk row.
    body += statement(int32({1}), "fifoShift", "sub(x = int32(" + number(C) + "), y = spkcache_lengths)");
    body += statement(int32({1}), "chunkShift", "sub(x = int32(" + number(C + Q) + "), y = cacheAndFifo)");
    body += statement(int32({R}), "fifoRow", "add(x = rows, y = fifoShift)");
    body += statement(int32({R}), "chunkRow", "add(x = rows, y = chunkShift)");
    // inFifo is also true for cache rows, so the inCache choice has to be applied after this one
    // to win for them.
    body += statement(int32({R}), "afterCache", "select(cond = inFifo, a = fifoRow, b = chunkRow)");
    body += statement(int32({R}), "sourceRow", "select(cond = inCache, a = rows, b = afterCache)");
    body += statement(int32({R}), "sourceLow", "maximum(x = sourceRow, y = int32(0))");
    // Indices past the chunk rows are capped at R, the zero row. In the example above R is 9, so
    // output row 5 reads 9 directly and row 6, which would read 10, is capped to it.
    body += statement(int32({R}), "sourceIndex", "minimum(x = sourceLow, y = int32(" + number(R) + "))");
    body += statement(fp32({1, R, S}), "packedPreds",
                      "gather(x = allPreds, indices = sourceIndex, axis = int32(1))");

    std::vector<std::string> outputs;
    addOutputs(writer, body, outputs, options, R, "packedPreds", "embs", E);
    writer.program(testing::streaming::milHeader() + "    func main<ios18>(" + fp32({1, MF, B}) + " chunk, " +
                   int32({1}) + " chunk_lengths, " + fp32({1, C, D}) + " spkcache, " + int32({1}) +
                   " spkcache_lengths, " + fp32({1, Q, D}) + " fifo, " + int32({1}) + " fifo_lengths) {\n" +
                   body + "    } -> (" + outputList(outputs) + ");\n}\n");
    // The declared inputs repeat the names, types and shapes of main's parameters; a change to one
    // needs the same change to the other.
    writer.input({"chunk", "MultiArray", "Float32", {1, MF, B}});
    writer.input({"chunk_lengths", "MultiArray", "Int32", {1}});
    writer.input({"spkcache", "MultiArray", "Float32", {1, C, D}});
    writer.input({"spkcache_lengths", "MultiArray", "Int32", {1}});
    writer.input({"fifo", "MultiArray", "Float32", {1, Q, D}});
    writer.input({"fifo_lengths", "MultiArray", "Int32", {1}});
    writer.author("Aurelon test fixtures");
    return writer;
}

// The graph whose caller has already packed the rows. It has no length inputs: the mask and the
// bias decide which rows count, and no row is moved.
BundleWriter splitWriter(const fs::path& path, const Nemotron3BundleOptions& options) {
    const std::int64_t R = options.geometry.packedFrames(), S = kNemotron3Slots, D = kNemotron3Width;
    BundleWriter writer(path);
    std::string body;
    body += statement(fp32({1, R, S}), "rowLevel", sliceOf("packed", {0, 0, 0}, {1, R, S}));
    body += activity({1, R, S}, "rowLevel", "rowActive");
    // Brings the bias from [1, 1, 1, R] to one value per row, so that it lines up with the mask.
    body += statement(fp32({1, R, 1}), "bias", "reshape(x = attn_bias, shape = " + ints({1, R, 1}) + ")");
    // Offset by 30, a bias of 0 gives sigmoid(30), which is 1 to float precision, while -30000
    // gives sigmoid(-29970), which is 0.
    body += statement(fp32({1, R, 1}), "biasShifted", "add(x = bias, y = fp32(30.0))");
    body += statement(fp32({1, R, 1}), "gate", "sigmoid(x = biasShifted)");
    body += statement(fp32({1, R, 1}), "rowWeight", "mul(x = gate, y = output_mask)");
    body += statement(fp32({1, R, S}), "packedPreds", "mul(x = rowActive, y = rowWeight)");
    std::vector<std::string> outputs;
    addOutputs(writer, body, outputs, options, R, "packedPreds", "", 0);
    writer.program(testing::streaming::milHeader() + "    func main<ios18>(" + fp32({1, R, D}) + " packed, " +
                   fp32({1, 1, 1, R}) + " attn_bias, " + fp32({1, R, 1}) + " output_mask) {\n" + body +
                   "    } -> (" + outputList(outputs) + ");\n}\n");
    writer.input({"packed", "MultiArray", "Float32", {1, R, D}});
    writer.input({"attn_bias", "MultiArray", "Float32", {1, 1, 1, R}});
    writer.input({"output_mask", "MultiArray", "Float32", {1, R, 1}});
    writer.author("Aurelon test fixtures");
    return writer;
}

// The single place where the split option picks the graph; bundles and packages both go through
// it.
BundleWriter writerFor(const fs::path& path, const Nemotron3BundleOptions& options) {
    return options.split ? splitWriter(path, options) : monolithicWriter(path, options);
}

void writeText(const fs::path& path, const std::string& bytes) {
    testing::streaming::writeTextFile(path, bytes);
}

}  // namespace

void writeNemotron3Bundle(const fs::path& bundle, const Nemotron3BundleOptions& options) {
    writerFor(bundle, options).write();
}

void writeNemotron3Package(const fs::path& package, const Nemotron3BundleOptions& options,
                           BundleWriter::PackageForm form) {
    // The writer gets a sibling path with the package's stem, so a package "M.mlpackage" is built
    // by a writer for "M.mlmodelc" in the same folder.
    writerFor(package.parent_path() / (package.stem().string() + ".mlmodelc"), options)
        .writePackage(package, form);
}

std::vector<float> nemotron3SilenceEmbedding() {
    std::vector<float> values(static_cast<std::size_t>(kNemotron3Width));
    // The values are distinct, which lets a test recognise each position, and exact in float. The
    // 8 slot levels lie between -1/1024 and -8/1024, so each probability is about sigmoid(-8), or
    // 0.0003.
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = -static_cast<float>(k + 1) / 1024.0f;
    return values;
}

// Row k * 128 + b stands for band b of mel frame k, and each column averages one band over the 8
// frames. Columns from 136 on stay zero, like the graph's padding.
std::vector<float> nemotron3Projection() {
    const std::int64_t B = kNemotron3MelBands, D = kNemotron3Width, rows = kNemotron3Subsampling * B;
    std::vector<float> projection(static_cast<std::size_t>(rows * D), 0.0f);
    const float share = 1.0f / static_cast<float>(kNemotron3Subsampling);
    for (std::int64_t k = 0; k < kNemotron3Subsampling; ++k) {
        for (int s = 0; s < kNemotron3Slots; ++s) {
            // A tone band's row gets two entries: one here for the slot level and one below for
            // the band mean. For slot 3, whose tone is in band 72, they are columns 3 and 80.
            const std::int64_t row = k * B + testing::streaming::toneBand(s);
            projection[static_cast<std::size_t>(row * D + s)] = share;
        }
        for (std::int64_t b = 0; b < B; ++b)
            projection[static_cast<std::size_t>((k * B + b) * D + kNemotron3Slots + b)] = share;
    }
    return projection;
}

std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Copies the bit pattern to an integer and shifts out the low byte first, so the result
        // does not depend on the host's byte order.
        std::uint32_t bits = 0;
        std::memcpy(&bits, &values[i], 4);
        for (int b = 0; b < 4; ++b)
            bytes[4 * i + static_cast<std::size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    return bytes;
}

void writeNemotron3Repository(const fs::path& folder, const std::string& hubSubdirectory,
                              const std::string& modelFileName, const Nemotron3BundleOptions& options) {
    // The bundle goes into the subdirectory while both asset files stay at the root of `folder`; a
    // subdirectory of "." puts all three side by side.
    writeNemotron3Bundle(folder / hubSubdirectory / modelFileName, options);
    writeText(folder / "learnable_sil_emb.bin", floatBytes(nemotron3SilenceEmbedding()));
    writeText(folder / "pre_encode_proj_t.bin", floatBytes(nemotron3Projection()));
}

}  // namespace testing::diarizer
