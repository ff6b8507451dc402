/*
 * Composes small Core ML programs as text, statement by statement, and passes them with their
 * constants, feature descriptions and metadata to a BundleWriter, which produces a compiled bundle
 * or a package. One builder makes the streaming model and another the whole-file model; the public
 * functions pick a builder and the form of the result. Both builders share the statement helpers
 * and the same sigmoid scoring of tone levels. A value must be defined by an earlier statement
 * before a later one names it, and the shapes in the program text have to agree with the declared
 * inputs and outputs.
 */
#include "testing/diarizer/SortformerModelSet.h"

#include <charconv>
#include <string>
#include <vector>

#include "testing/streaming/ScriptedStreaming.h"

namespace testing::diarizer {

namespace fs = std::filesystem;
using W = BundleWriter::WeightType;
using testing::streaming::number;
using testing::streaming::shapeText;

namespace {

// The element count goes into the type, so {0, 0, 0} becomes a constant of type tensor<int32,
// [3]>. Shapes, axes and permutations are passed to operations in this form, even a single axis
// such as {2}.
std::string ints(const std::vector<std::int64_t>& values) {
    return "tensor<int32, [" + number(static_cast<std::int64_t>(values.size())) + "]>(" + shapeText(values) +
           ")";
}

std::string f32(const std::vector<std::int64_t>& shape) {
    return "tensor<fp32, " + shapeText(shape) + ">";
}

std::string i32(const std::vector<std::int64_t>& shape) {
    return "tensor<int32, " + shapeText(shape) + ">";
}

// std::to_chars gives the shortest text that reads back as the same float, whatever the locale,
// but a whole number loses its fraction: 2.0f becomes "2". The appended ".0" keeps it a
// floating-point literal, fp32(2.0); text with a point or an exponent stays as it is.
std::string floatText(float value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    // std::to_chars writes no terminating null, so the string is built from the range up to the
    // returned end.
    std::string text(buffer, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return "fp32(" + text + ")";
}

// One statement: "<type> <name> = <expression>[name = string("<name>")];".
std::string stmt(const std::string& type, const std::string& name, const std::string& expression) {
    // The name is both the variable and the operation's label, so it can be used only once within
    // a program.
    return "        " + type + " " + name + " = " + expression + "[name = string(\"" + name + "\")];\n";
}

// sigmoid(kGain x (x - kActiveLevel)) of `input` into `name`.
std::string activity(const std::vector<std::int64_t>& shape, const std::string& input,
                     const std::string& name) {
    // A level of 6 gives (6 - 2) x 4 = 16 and a probability just under 1, a level of 2 gives
    // exactly 0.5, and -16 gives -72, practically 0. The helper also takes the names ending in
    // "Shifted" and "Scaled", which the rest of the program must leave free.
    return stmt(f32(shape), name + "Shifted", "sub(x = " + input + ", y = " + floatText(kActiveLevel) + ")") +
           stmt(f32(shape), name + "Scaled", "mul(x = " + name + "Shifted, y = " + floatText(kGain) + ")") +
           stmt(f32(shape), name, "sigmoid(x = " + name + "Scaled)");
}

// Derives all array sizes from the geometry, so the weights, the program text and the feature
// descriptions cannot drift apart. The caller decides on the returned writer whether a bundle or a
// package comes out.
BundleWriter streamingWriter(const fs::path& path, const StreamingBundleOptions& options) {
    const auto& g = options.geometry;
    // With the default geometry T is 6 + 1 + 7 = 14 encoder frames, MF is 112 mel frames, C is 188
    // and Q is 40.
    const std::int64_t T = g.chunkFrames(), MF = g.chunkMelFrames(), C = g.spkcacheLen, Q = g.fifoLen;
    const std::int64_t S = kSlots, D = kEmbeddingWidth, B = kMelBands, R = C + Q + T;
    // True for OutputNames::both as well, so that choice first emits the suffixed outputs and then
    // adds the plain ones.
    const bool suffixed = options.names != OutputNames::plain;
    const std::string suffix = "_out";

    BundleWriter writer(path);
    std::vector<std::int32_t> bands;
    for (int s = 0; s < S; ++s) bands.push_back(static_cast<std::int32_t>(testing::streaming::toneBand(s)));
    writer.weight("slotBands", bands, {S}, W::int32);
    // Fills each embedding up to its full width: 512 - 4 - 128 = 380 zeros per frame. The width
    // must stay larger than the slots and bands together.
    writer.weight("embeddingPad", std::vector<float>(static_cast<std::size_t>(T * (D - S - B)), 0.0f),
                  {1, T, D - S - B}, W::float32);
    // The numbers 0 to R - 1 as a constant, so the program can compare each output row with the
    // lengths it receives at run time.
    std::vector<std::int32_t> rows(static_cast<std::size_t>(R));
    for (std::int64_t r = 0; r < R; ++r) rows[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(r);
    writer.weight("rows", rows, {R}, W::int32);

    // These placeholders carry the names of the weights registered above. They lead the body
    // because later statements use slotBands, embeddingPad and rows by name.
    std::string body = "        {{slotBands}}\n        {{embeddingPad}}\n        {{rows}}\n";
    // Slot probabilities of each encoder frame of the chunk.
    body += stmt(f32({1, MF, S}), "tones", "gather(x = chunk, indices = slotBands, axis = int32(2))");
    // Time is the outer axis of the chunk, so this reshape puts consecutive mel frames together: 0
    // to 7 form encoder frame 0, 8 to 15 form frame 1.
    body += stmt(f32({1, T, kSubsampling, S}), "tonesGrouped",
                 "reshape(x = tones, shape = " + ints({1, T, kSubsampling, S}) + ")");
    body += stmt(f32({1, T, S}), "toneLevel",
                 "reduce_mean(x = tonesGrouped, axes = " + ints({2}) + ", keep_dims = bool(false))");
    // Probabilities are computed for all T frames whatever chunk_lengths says; that input affects
    // only the reported embedding length.
    body += activity({1, T, S}, "toneLevel", "probs");
    // Embeddings: the probabilities, the mean of every band, zeros.
    body += stmt(f32({1, T, kSubsampling, B}), "melGrouped",
                 "reshape(x = chunk, shape = " + ints({1, T, kSubsampling, B}) + ")");
    body += stmt(f32({1, T, B}), "melMean",
                 "reduce_mean(x = melGrouped, axes = " + ints({2}) + ", keep_dims = bool(false))");
    // The probabilities must come first. When a caller feeds these embeddings back as cache or
    // FIFO rows, the slices below read the first four values as that row's prediction.
    body +=
        stmt(f32({1, T, D}), "embs",
             "concat(values = (probs, melMean, embeddingPad), axis = int32(2), interleave = bool(false))");
    // Adding 7 before the floor division rounds up: 25 mel frames give 32 / 8 = 4 encoder frames,
    // and 9 give 16 / 8 = 2.
    body +=
        stmt(i32({1}), "lengthPlus", "add(x = chunk_lengths, y = int32(" + number(kSubsampling - 1) + "))");
    body += stmt(i32({1}), "embLength", "floor_div(x = lengthPlus, y = int32(" + number(kSubsampling) + "))");
    // Predictions of the valid cache rows, then the valid FIFO rows, then the chunk's frames.
    body +=
        stmt(f32({1, C, S}), "cachePreds",
             "slice_by_size(x = spkcache, begin = " + ints({0, 0, 0}) + ", size = " + ints({1, C, S}) + ")");
    body += stmt(f32({1, Q, S}), "fifoPreds",
                 "slice_by_size(x = fifo, begin = " + ints({0, 0, 0}) + ", size = " + ints({1, Q, S}) + ")");
    // Here every section has its full capacity: cache rows start at 0, FIFO rows at C and chunk
    // frames at C + Q. The statements that follow close the gaps left by unused cache and FIFO
    // rows.
    body +=
        stmt(f32({1, R, S}), "allPreds",
             "concat(values = (cachePreds, fifoPreds, probs), axis = int32(1), interleave = bool(false))");
    // inCache and inFifo mark where an output row comes from. inFifo is also true for the cache
    // rows, which does no harm because the final select tests inCache first.
    body += stmt("tensor<bool, " + shapeText({R}) + ">", "inCache", "less(x = rows, y = spkcache_lengths)");
    body += stmt(i32({1}), "cacheAndFifo", "add(x = spkcache_lengths, y = fifo_lengths)");
    body += stmt("tensor<bool, " + shapeText({R}) + ">", "inFifo", "less(x = rows, y = cacheAndFifo)");
    // Each shift is the distance from a packed row to its place in allPreds. With C = 8, Q = 3,
    // two cache rows and three FIFO rows, both shifts are 6: output row 2 reads row 8, the first
    // FIFO row, and output row 5 reads row 11, the first chunk frame.
    body += stmt(i32({1}), "fifoShift", "sub(x = int32(" + number(C) + "), y = spkcache_lengths)");
    body += stmt(i32({1}), "chunkShift", "sub(x = int32(" + number(C + Q) + "), y = cacheAndFifo)");
    body += stmt(i32({R}), "fifoRow", "add(x = rows, y = fifoShift)");
    body += stmt(i32({R}), "chunkRow", "add(x = rows, y = chunkShift)");
    body += stmt(i32({R}), "afterCache", "select(cond = inFifo, a = fifoRow, b = chunkRow)");
    body += stmt(i32({R}), "sourceRow", "select(cond = inCache, a = rows, b = afterCache)");
    body += stmt(i32({R}), "sourceLow", "maximum(x = sourceRow, y = int32(0))");
    // Output rows after the last chunk frame would point beyond allPreds. In the example above row
    // 9 asks for 15, and the limit of R - 1 = 14 makes it repeat the last chunk frame, so readers
    // must stop at the valid count.
    body += stmt(i32({R}), "sourceIndex", "minimum(x = sourceLow, y = int32(" + number(R - 1) + "))");
    body += stmt(f32({1, R, S}), "packed", "gather(x = allPreds, indices = sourceIndex, axis = int32(1))");
    std::string predictions = "packed";
    // The selected name goes into the real predictions output below. With the check enabled, that
    // output depends on the probing gather, so the gather cannot be dropped as unused.
    if (options.failAtFifoLength) {
        // Index T (one past the chunk's frames) when the FIFO holds the given length, T / (d^2 + 1) < T
        // otherwise; the gathered values count for nothing.
        body += stmt(i32({1}), "fifoDiff",
                     "sub(x = fifo_lengths, y = int32(" + number(*options.failAtFifoLength) + "))");
        body += stmt(i32({1}), "fifoDiffSquare", "mul(x = fifoDiff, y = fifoDiff)");
        body += stmt(i32({1}), "fifoDiffPlus", "add(x = fifoDiffSquare, y = int32(1))");
        // With T = 14, a difference of 0 gives index 14, one past the end; a difference of 1 gives
        // 14 / 2 = 7, and from 4 upward the index is 0. Squaring makes lengths below and above the
        // chosen one behave alike.
        body += stmt(i32({1}), "failIndex", "floor_div(x = int32(" + number(T) + "), y = fifoDiffPlus)");
        body += stmt(f32({1, 1, S}), "failProbe", "gather(x = probs, indices = failIndex, axis = int32(1))");
        body += stmt(f32({1, 1, S}), "failZero", "mul(x = failProbe, y = fp32(0.0))");
        body += stmt(f32({1, R, S}), "packedChecked", "add(x = packed, y = failZero)");
        predictions = "packedChecked";
    }

    std::vector<std::string> outputs;
    // Adds the statement, the returned name and the feature description together, so an omitted
    // output vanishes from all three. The names used here share one namespace with the
    // intermediate values.
    const auto output = [&](const std::string& name, const std::string& type, const std::string& expression,
                            const std::string& dataType, const std::vector<std::int64_t>& shape) {
        if (options.omittedOutputs.count(name)) return;
        body += stmt(type, name, expression);
        outputs.push_back(name);
        writer.output({name, "MultiArray", dataType, shape});
    };
    const std::string halfType = "tensor<fp16, " + shapeText({1, T, D}) + ">";
    if (!suffixed) {
        output("speaker_preds", f32({1, R, S}), "identity(x = " + predictions + ")", "Float32", {1, R, S});
        output("chunk_pre_encoder_lengths", i32({1}), "identity(x = embLength)", "Int32", {1});
        if (options.fp16Embeddings) {
            output("chunk_pre_encoder_embs", halfType, "cast(x = embs, dtype = string(\"fp16\"))", "Float16",
                   {1, T, D});
        } else {
            output("chunk_pre_encoder_embs", f32({1, T, D}), "identity(x = embs)", "Float32", {1, T, D});
        }
    } else {
        output("speaker_preds" + suffix, f32({1, R, S}), "identity(x = " + predictions + ")", "Float32",
               {1, R, S});
        // A slice of size 0 yields an array that exists but has no elements, and the declared
        // shape {0} matches it. This applies only when suffixed names are in use.
        if (options.emptySuffixedLengths) {
            output("chunk_pre_encoder_lengths" + suffix, i32({0}),
                   "slice_by_size(x = embLength, begin = " + ints({0}) + ", size = " + ints({0}) + ")",
                   "Int32", {0});
        } else {
            output("chunk_pre_encoder_lengths" + suffix, i32({1}), "identity(x = embLength)", "Int32", {1});
        }
        if (options.fp16Embeddings) {
            output("chunk_pre_encoder_embs" + suffix, halfType, "cast(x = embs, dtype = string(\"fp16\"))",
                   "Float16", {1, T, D});
        } else {
            output("chunk_pre_encoder_embs" + suffix, f32({1, T, D}), "identity(x = embs)", "Float32",
                   {1, T, D});
        }
    }
    // The first three flags choose decoy or real values, the last two whether predictions and
    // embeddings are emitted at all. Lengths are always requested, because the empty suffixed
    // lengths need a plain replacement.
    const auto plainOutputs = [&](bool decoyPreds, bool decoyLengths, bool decoyEmbeddings, bool withPreds,
                                  bool withEmbeddings) {
        if (withPreds) {
            output("speaker_preds", f32({1, R, S}),
                   decoyPreds ? "sub(x = fp32(1.0), y = packed)" : "identity(x = " + predictions + ")",
                   "Float32", {1, R, S});
        }
        output("chunk_pre_encoder_lengths", i32({1}),
               decoyLengths ? "sub(x = embLength, y = int32(1))" : "identity(x = embLength)", "Int32", {1});
        if (withEmbeddings) {
            output("chunk_pre_encoder_embs", f32({1, T, D}),
                   decoyEmbeddings ? "mul(x = embs, y = fp32(0.0))" : "identity(x = embs)", "Float32",
                   {1, T, D});
        }
    };
    if (options.names == OutputNames::both) {
        // A plain output is real exactly where its suffixed partner is empty or in 16 bits, so a
        // reader that falls back for that one output finds correct data while the others remain
        // decoys.
        plainOutputs(true, !options.emptySuffixedLengths, !options.fp16Embeddings, true, true);
    } else if (options.emptySuffixedLengths && suffixed) {
        // Only the plain lengths are added, with the real count; the suffixed predictions and
        // embeddings need no fallback.
        plainOutputs(false, false, false, false, false);
    }

    std::string list;
    for (const auto& name : outputs) list += (list.empty() ? "" : ", ") + name;
    // The parameter names and types repeat the input descriptions declared below, so a change to
    // one needs the same change in the other.
    writer.program(testing::streaming::milHeader() + "    func main<ios18>(" + f32({1, MF, B}) + " chunk, " +
                   i32({1}) + " chunk_lengths, " + f32({1, C, D}) + " spkcache, " + i32({1}) +
                   " spkcache_lengths, " + f32({1, Q, D}) + " fifo, " + i32({1}) + " fifo_lengths) {\n" +
                   body + "    } -> (" + list + ");\n}\n");
    writer.input({"chunk", "MultiArray", "Float32", {1, MF, B}});
    writer.input({"chunk_lengths", "MultiArray", "Int32", {1}});
    writer.input({"spkcache", "MultiArray", "Float32", {1, C, D}});
    writer.input({"spkcache_lengths", "MultiArray", "Int32", {1}});
    writer.input({"fifo", "MultiArray", "Float32", {1, Q, D}});
    writer.input({"fifo_lengths", "MultiArray", "Int32", {1}});
    if (options.metadata) {
        writer.userMetadata("chunk_len", number(g.chunkLen));
        writer.userMetadata("chunk_left_context", number(g.chunkLeftContext));
        writer.userMetadata("chunk_right_context", number(g.chunkRightContext));
        writer.userMetadata("fifo_len", number(g.fifoLen));
        writer.userMetadata("spkcache_len", number(g.spkcacheLen));
    }
    for (const auto& [key, value] : options.extraMetadata) writer.userMetadata(key, value);
    writer.author("Aurelon test fixtures");
    return writer;
}

// Works on one fixed window of 384 encoder frames, 384 x 8 = 3072 mel frames, and scores the
// marker tone as a fifth column beside the four slots.
BundleWriter offlineWriter(const fs::path& path, const OfflineBundleOptions& options) {
    const std::int64_t H = 384, WM = H * kSubsampling, S = kSlots, B = kMelBands;
    BundleWriter writer(path);
    std::vector<std::int32_t> bands;
    for (int s = 0; s < S; ++s) bands.push_back(static_cast<std::int32_t>(testing::streaming::toneBand(s)));
    // The marker's band has to stay last: the slices below take columns 0 to 3 as slots and column
    // 4 as the marker.
    bands.push_back(static_cast<std::int32_t>(testing::streaming::toneBand(kSwapMarkerTone)));
    writer.weight("toneBands", bands, {S + 1}, W::int32);
    writer.weight("swapOrder", std::vector<std::int32_t>{1, 0, 2, 3}, {S}, W::int32);
    std::vector<std::int32_t> frames(static_cast<std::size_t>(H));
    for (std::int64_t f = 0; f < H; ++f) frames[static_cast<std::size_t>(f)] = static_cast<std::int32_t>(f);
    // The shape {1, H, 1} lets one comparison per frame broadcast over all columns.
    writer.weight("frameIndex", frames, {1, H, 1}, W::int32);

    std::string body = "        {{toneBands}}\n        {{swapOrder}}\n        {{frameIndex}}\n";
    // The mel input is band-major here, so bands are gathered on axis 1 and time is the last axis.
    // The transpose further down restores the frame-by-column order of the output.
    body += stmt(f32({1, S + 1, WM}), "tones", "gather(x = mel, indices = toneBands, axis = int32(1))");
    body += stmt(f32({1, S + 1, H, kSubsampling}), "grouped",
                 "reshape(x = tones, shape = " + ints({1, S + 1, H, kSubsampling}) + ")");
    body += stmt(f32({1, S + 1, H}), "levelByBand",
                 "reduce_mean(x = grouped, axes = " + ints({3}) + ", keep_dims = bool(false))");
    body += stmt(f32({1, H, S + 1}), "level", "transpose(x = levelByBand, perm = " + ints({0, 2, 1}) + ")");
    body += activity({1, H, S + 1}, "level", "active");
    // Rounds up to whole encoder frames, so mel_length 100 gives 107 / 8 = 13 and the mask keeps
    // frames 0 to 12. Later frames are multiplied by zero and come out as exactly 0.
    body += stmt(i32({1}), "lengthPlus", "add(x = mel_length, y = int32(" + number(kSubsampling - 1) + "))");
    body +=
        stmt(i32({1}), "validFrames", "floor_div(x = lengthPlus, y = int32(" + number(kSubsampling) + "))");
    body += stmt(i32({1, 1, 1}), "validLimit", "reshape(x = validFrames, shape = " + ints({1, 1, 1}) + ")");
    body +=
        stmt("tensor<bool, " + shapeText({1, H, 1}) + ">", "isValid", "less(x = frameIndex, y = validLimit)");
    body += stmt(f32({1, H, 1}), "mask", "cast(x = isValid, dtype = string(\"fp32\"))");
    if (options.lengthScaled) {
        body += stmt(f32({1}), "heard", "cast(x = mel_length, dtype = string(\"fp32\"))");
        // For mel_length 1536 the share is 1536 / 3072 = 0.5, which halves the values of all
        // columns, the marker's included.
        body += stmt(f32({1}), "heardShare",
                     "real_div(x = heard, y = " + floatText(static_cast<float>(WM)) + ")");
        body +=
            stmt(f32({1, 1, 1}), "confidence", "reshape(x = heardShare, shape = " + ints({1, 1, 1}) + ")");
        body += stmt(f32({1, H, 1}), "weightedMask", "mul(x = mask, y = confidence)");
        body += stmt(f32({1, H, S + 1}), "maskedActive", "mul(x = active, y = weightedMask)");
    } else {
        body += stmt(f32({1, H, S + 1}), "maskedActive", "mul(x = active, y = mask)");
    }
    body += stmt(
        f32({1, H, S}), "probs",
        "slice_by_size(x = maskedActive, begin = " + ints({0, 0, 0}) + ", size = " + ints({1, H, S}) + ")");
    if (options.swapMarker) {
        // The marker is read after masking, so a marker tone beyond the valid frames has no
        // effect.
        body += stmt(f32({1, H, 1}), "marker",
                     "slice_by_size(x = maskedActive, begin = " + ints({0, 0, S}) +
                         ", size = " + ints({1, H, 1}) + ")");
        // The peak over time is a single value for the window, and select broadcasts it: one loud
        // marker frame exchanges columns 0 and 1 in all 384 frames.
        body += stmt(f32({1, 1, 1}), "markerPeak",
                     "reduce_max(x = marker, axes = " + ints({1}) + ", keep_dims = bool(true))");
        body += stmt("tensor<bool, " + shapeText({1, 1, 1}) + ">", "swapped",
                     "greater(x = markerPeak, y = fp32(0.5))");
        body +=
            stmt(f32({1, H, S}), "swappedProbs", "gather(x = probs, indices = swapOrder, axis = int32(2))");
        body += stmt(f32({1, H, S}), "speaker_preds", "select(cond = swapped, a = swappedProbs, b = probs)");
    } else {
        body += stmt(f32({1, H, S}), "speaker_preds", "identity(x = probs)");
    }
    writer.program(testing::streaming::milHeader() + "    func main<ios18>(" + f32({1, B, WM}) + " mel, " +
                   i32({1}) + " mel_length) {\n" + body + "    } -> (speaker_preds);\n}\n");
    writer.input({"mel", "MultiArray", "Float32", {1, B, WM}});
    writer.input({"mel_length", "MultiArray", "Int32", {1}});
    writer.output({"speaker_preds", "MultiArray", "Float32", {1, H, S}});
    writer.author("Aurelon test fixtures");
    return writer;
}

}  // namespace

void writeStreamingBundle(const fs::path& bundle, const StreamingBundleOptions& options) {
    streamingWriter(bundle, options).write();
}

void writeStreamingPackage(const fs::path& package, const StreamingBundleOptions& options,
                           BundleWriter::PackageForm form) {
    // The builder gets a sibling path with the bundle extension, a/Name.mlmodelc for
    // a/Name.mlpackage, while writePackage receives the package path itself.
    streamingWriter(package.parent_path() / (package.stem().string() + ".mlmodelc"), options)
        .writePackage(package, form);
}

void writeOfflineBundle(const fs::path& bundle, const OfflineBundleOptions& options) {
    offlineWriter(bundle, options).write();
}

void writeOfflinePackage(const fs::path& package, const OfflineBundleOptions& options,
                         BundleWriter::PackageForm form) {
    offlineWriter(package.parent_path() / (package.stem().string() + ".mlmodelc"), options)
        .writePackage(package, form);
}

}  // namespace testing::diarizer
