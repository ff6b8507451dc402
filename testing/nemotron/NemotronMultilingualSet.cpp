/*
 * Builds small Core ML models from program text and weights, plus the JSON metadata and tokenizer
 * that go with them, so that a test can foresee each output. The scripted encoders turn tones in
 * the mel into token ids in feature rows 0 and 1, and copy their other inputs into rows 2 to 8,
 * where a test can read which cache, prompt or length a run received. The three split pieces fill
 * the same rows between them as the whole encoder does, so one expectation fits both. Caches grow
 * by a fixed mark on each run, which makes state that is carried over or reset visible.
 * writeMultilingualDirectory ties it together: it derives the encoder and decoder options from one
 * set of metadata values so that shapes and ids agree.
 */
#include "testing/nemotron/NemotronMultilingualSet.h"

#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/coreml/BundleWriter.h"

namespace testing::nemotron {

namespace fs = std::filesystem;
namespace ts = testing::streaming;
using W = BundleWriter::WeightType;
using ts::fp32;
using ts::int32;
using ts::ints;
using ts::number;
using ts::outputList;
using ts::sliceOf;
using ts::statement;

namespace {

// The mel feature count declared by the encoder inputs and written to the metadata as
// "mel_features"; both read this constant, so they cannot drift apart.
constexpr std::int64_t kMelBands = 128;
// Mel frames per encoder frame. It fixes the frame count of the output shape and is also the
// divisor the program uses at run time for pre_encoded_length, so both change together.
constexpr std::int64_t kMelPerFrame = 8;
constexpr float kSilenceLevel = 0.5f;
// Rows 0 to 8 carry meaning: two token ids, cache length, lower and upper channel cache, lower and
// upper time cache, prompt, mel length. Adding a scripted row means raising this too, since
// geometryOf uses it as the smallest feature count.
constexpr std::int64_t kScriptedRows = 9;
// The id a failure tone carries: past every id the encoder's id table holds.
constexpr std::int32_t kFailingId = 4096;

// "fp32(<value>)" in the shortest form that reads back as the same float, whatever the locale.
std::string floatConstant(float value) {
    // to_chars writes no terminating zero, so the string below is built from the pointer range. A
    // float in shortest form fits easily in 32 characters, which is why the result's error code is
    // not looked at.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return "fp32(" + std::string(text, result.ptr) + ")";
}

// Gives the cache shape of one split body piece: {1, 2, 3, 4} becomes {1, 1, 3, 4}. An odd layer
// count rounds down, and a shape without four dimensions comes back unchanged.
std::vector<std::int64_t> halfOf(std::vector<std::int64_t> shape) {
    if (shape.size() == 4) shape[1] /= 2;
    return shape;
}

// Sizes shared by the program builders: M total mel frames of a run, P the leading mel frames held
// over from the previous chunk, T encoder frames, D encoder features.
struct Geometry {
    std::int64_t M = 0, P = 0, T = 0, D = 0;
};

// Checks the sizes before weights are made from them, because the zero padding has D - 2 rows and
// T columns. For example, 121 mel frames with a cache of 9 give T = 112 / 8 = 14, while 12 with a
// cache of 9 give 3 / 8 = 0 and throw.
Geometry geometryOf(const MultilingualEncoderOptions& options) {
    Geometry g;
    g.M = options.totalMelFrames;
    g.P = options.preEncodeCache;
    g.T = encoderFramesOf(options);
    g.D = options.encoderDim;
    if (g.D < kScriptedRows) throw std::invalid_argument("the encoder needs at least 9 features");
    if (g.T < 1) throw std::invalid_argument("a chunk needs at least one encoder frame");
    return g;
}

// Adds "row<k>" ([1, D, 1], one at row k) to the writer once.
std::string rowWeight(BundleWriter& writer, std::int64_t D, std::int64_t row) {
    // A column of zeros with a single one picks out the feature row. The weight is named after the
    // row number alone, so a program should add each row once. The returned text is the body line
    // that refers to the weight; it has to stand above the statements that use it.
    std::vector<float> values(static_cast<std::size_t>(D), 0.0f);
    values[static_cast<std::size_t>(row)] = 1.0f;
    const std::string name = "row" + number(row);
    writer.weight(name, values, {1, D, 1}, W::float32);
    return "        {{" + name + "}}\n";
}

// Statements that add the float [1] value `value` at row `row` of [1, D, T] `source` into `target`.
std::string addRow(BundleWriter& writer, const Geometry& g, const std::string& source,
                   const std::string& target, std::int64_t row, const std::string& value) {
    // The row number is part of the intermediate names, which keeps them unique when several rows
    // are added in one program.
    const std::string r = number(row);
    std::string text = rowWeight(writer, g.D, row);
    text += statement(fp32({1, 1, 1}), "value" + r,
                      "reshape(x = " + value + ", shape = " + ints({1, 1, 1}) + ")");
    // Broadcasting does the placing: [1, D, 1] times [1, 1, 1] is zero outside the row, and adding
    // it to [1, D, T] repeats it over the frames. With row 2 and value 3, feature 2 rises by 3 in
    // every frame and the other features stay as they are. The result reads as the plain value
    // because the padding left that row at zero.
    text += statement(fp32({1, g.D, 1}), "placed" + r, "mul(x = row" + r + ", y = value" + r + ")");
    text += statement(fp32({1, g.D, g.T}), target, "add(x = " + source + ", y = placed" + r + ")");
    return text;
}

// The first value of layer `layer` (dimension 1) of a cache of the given shape, as float [1] `name`.
std::string firstValue(const std::string& cache, const std::vector<std::int64_t>& shape, std::int64_t layer,
                       const std::string& name) {
    // Cuts a single element: for shape {1, 2, 3, 4} and layer 1, begin is {0, 1, 0, 0} and size is
    // {1, 1, 1, 1}. One element is enough, since a run adds the same mark to all values of a
    // layer. A shape with fewer than two dimensions has no layer axis, so the layer is ignored.
    std::vector<std::int64_t> begin(shape.size(), 0), size(shape.size(), 1);
    if (shape.size() >= 2) begin[1] = layer;
    return statement(fp32(size), name + "Slice", sliceOf(cache, begin, size)) +
           statement(fp32({1}), name, "reshape(x = " + name + "Slice, shape = " + ints({1}) + ")");
}

// The encoder rows are float, so integer inputs such as cache_len and prompt_id pass through here
// before addRow can place them.
std::string asFloat(const std::string& intInput, const std::string& name) {
    return statement(fp32({1}), name, "cast(x = " + intInput + ", dtype = string(\"fp32\"))");
}

// From "mel" and "mel_length" to "pre_encoded" [1, D, T] (rows 0, 1 and 8) and "pre_encoded_length".
// With `spellGate` (the name of a float [1, 1] statement, 1 or 0) the tones of
// options.spellingTones (all when empty) are heard as silence when the gate is 0.
std::string frontendStatements(BundleWriter& writer, const ModelSetScript& script,
                               const MultilingualEncoderOptions& options, const Geometry& g,
                               const std::string& mel, const std::string& spellGate = "") {
    // Tones have the indices 0 to K - 1 and silence has index K, which is why the lookup tables
    // hold K + 1 entries.
    const std::int64_t K = kTones;
    if (static_cast<int>(script.symbols.size()) > K)
        throw std::invalid_argument("a set spells at most " + number(K) + " symbols");
    std::vector<float> tableA, tableB;
    bool failing = false;
    // Scripts write blank as kBlankId, whatever the vocabulary. The model's own blank id is put in
    // its place here, so the same script works with any blankId.
    const auto id = [&](std::int32_t value) {
        return static_cast<float>(value == kBlankId ? options.blankId : value);
    };
    // Runs up to and including K so that silence gets an entry too. Silence and tones past the end
    // of the script keep a default Symbol.
    for (int tone = 0; tone <= K; ++tone) {
        Symbol symbol;
        if (tone < K && tone < static_cast<int>(script.symbols.size())) {
            symbol = script.symbols[static_cast<std::size_t>(tone)];
            if (symbol.kind == Symbol::Kind::failEncoder) {
                failing = true;
                // The failing id goes into the tables like a token. It takes effect only when a
                // frame with this tone reaches the idTable lookup, so a chunk without the tone
                // still runs.
                symbol = Symbol::tokens(kFailingId, kFailingId);
            } else if (symbol.kind != Symbol::Kind::tokens) {
                throw std::invalid_argument("the multilingual encoder spells tokens and failures only");
            }
        }
        tableA.push_back(id(symbol.first));
        tableB.push_back(id(symbol.second));
    }
    writer.weight("tableA", tableA, {K + 1}, W::float32);
    writer.weight("tableB", tableB, {K + 1}, W::float32);
    // Zeros for rows 2 to D - 1. The later addRow calls rely on them, as they add to a row rather
    // than set it.
    writer.weight("padding", std::vector<float>(static_cast<std::size_t>((g.D - 2) * g.T), 0.0f),
                  {1, g.D - 2, g.T}, W::float32);
    std::string text = ts::toneDetectionStatements(writer, mel, g.M, g.P, g.T, kMelPerFrame, kSilenceLevel);
    text += "        {{tableA}}\n        {{tableB}}\n        {{padding}}\n";
    std::string pick = "pick";
    // Traced for a gated tone 3: toSilence is K - 3. With the gate at 0, closed is 1, shift is K -
    // 3 and pickHeard is K, which is silence. With the gate at 1, shift is 0 and the tone stays 3.
    // The sums are small whole numbers, so the cast back to int32 is exact.
    if (!spellGate.empty()) {
        // tone + (silence - tone) x gated(tone) x (1 - gate): silence (index K) for a gated tone while
        // the gate is 0, the tone otherwise.
        std::vector<float> gated(static_cast<std::size_t>(K + 1), 0.0f);
        // An empty spellingTones gates all tones. The entry for silence stays 0, which changes
        // nothing because its distance to silence is 0 anyway.
        for (int tone = 0; tone < K; ++tone)
            if (options.spellingTones.empty() || options.spellingTones.count(tone))
                gated[static_cast<std::size_t>(tone)] = 1.0f;
        writer.weight("gatedTones", gated, {K + 1}, W::float32);
        text += "        {{gatedTones}}\n";
        const std::string k = "fp32(" + number(K) + ")";
        text += statement(fp32({1, g.T}), "pickValue", "cast(x = pick, dtype = string(\"fp32\"))");
        text += statement(fp32({1, g.T}), "toSilence", "sub(x = " + k + ", y = pickValue)");
        text +=
            statement(fp32({1, g.T}), "isGated", "gather(x = gatedTones, indices = pick, axis = int32(0))");
        text += statement(fp32({1, 1}), "closed", "sub(x = fp32(1), y = " + spellGate + ")");
        text += statement(fp32({1, g.T}), "silenced", "mul(x = isGated, y = closed)");
        text += statement(fp32({1, g.T}), "shift", "mul(x = toSilence, y = silenced)");
        text += statement(fp32({1, g.T}), "pickHeard", "add(x = pickValue, y = shift)");
        text += statement(int32({1, g.T}), "heard", "cast(x = pickHeard, dtype = string(\"int32\"))");
        pick = "heard";
    }
    // The table holds ones at indices 0 to 4095, so multiplying by the looked-up value leaves an
    // id unchanged and keeps the lookup on the path to an output, where it has to be computed. In
    // a failing script the first ids, blank included, must therefore lie below 4096. A failure
    // tone that the gate has turned into silence does not fail the run, because the lookup uses
    // the gated index.
    if (failing) {
        // The failure tone's id is no index of the id table: a frame that carries it fails the run.
        writer.weight("idTable", std::vector<float>(static_cast<std::size_t>(kFailingId), 1.0f), {kFailingId},
                      W::float32);
        text += "        {{idTable}}\n";
        text +=
            statement(fp32({1, g.T}), "rawA", "gather(x = tableA, indices = " + pick + ", axis = int32(0))");
        text += statement(int32({1, g.T}), "idIndex", "cast(x = rawA, dtype = string(\"int32\"))");
        text += statement(fp32({1, g.T}), "idOk", "gather(x = idTable, indices = idIndex, axis = int32(0))");
        text += statement(fp32({1, g.T}), "a", "mul(x = rawA, y = idOk)");
    } else {
        text += statement(fp32({1, g.T}), "a", "gather(x = tableA, indices = " + pick + ", axis = int32(0))");
    }
    text += statement(fp32({1, g.T}), "b", "gather(x = tableB, indices = " + pick + ", axis = int32(0))");
    // writeWholeEncoder refers to aRow and bRow again for encoder_proj, so a rename here has to be
    // made there as well.
    text += statement(fp32({1, 1, g.T}), "aRow", "reshape(x = a, shape = " + ints({1, 1, g.T}) + ")");
    text += statement(fp32({1, 1, g.T}), "bRow", "reshape(x = b, shape = " + ints({1, 1, g.T}) + ")");
    text +=
        statement(fp32({1, g.D, g.T}), "tokens", "concat(values = (aRow, bRow, padding), axis = int32(1))");
    text += asFloat("mel_length", "melLength");
    text += addRow(writer, g, "tokens", "pre_encoded", 8, "melLength");
    // Computes the valid frames from the length passed at run time, not from the fixed input
    // shape. With P = 9, a mel_length of 121 gives 112 / 8 = 14. A mel_length of 5 gives -4 / 8,
    // which floors to -1, and the maximum lifts it to 0.
    text += statement(fp32({1}), "usable", "sub(x = melLength, y = fp32(" + number(g.P) + "))");
    text += statement(fp32({1}), "frames", "floor_div(x = usable, y = fp32(" + number(kMelPerFrame) + "))");
    text += statement(fp32({1}), "counted", "maximum(x = frames, y = fp32(0))");
    text += statement(int32({1}), "pre_encoded_length", "cast(x = counted, dtype = string(\"int32\"))");
    return text;
}

// The last step for a compiled bundle: program, weights and inputs have to be set on the writer
// before this call.
void finish(BundleWriter& writer) {
    writer.author("Aurelon test fixtures");
    writer.write();
}

// Writes the first split piece, which is the only one that depends on the script. It hands
// pre_encoded and pre_encoded_length on to the body pieces.
void writeFrontend(const fs::path& bundle, const ModelSetScript& script,
                   const MultilingualEncoderOptions& options) {
    // A copy takes the mel frame count of an overriding shape, so that T and the detection
    // statements match the declared input. Only the third dimension feeds the geometry; the first
    // two appear just in the input declaration.
    MultilingualEncoderOptions own = options;
    if (options.frontendMelShape) {
        if (options.frontendMelShape->size() != 3)
            throw std::invalid_argument("the mel input has three dimensions");
        own.totalMelFrames = (*options.frontendMelShape)[2];
    }
    const Geometry g = geometryOf(own);
    const std::vector<std::int64_t> melShape =
        options.frontendMelShape.value_or(std::vector<std::int64_t>{1, kMelBands, g.M});
    // The body reads the input under the same name as the declaration, so with frontendTakesMel
    // off the program stays consistent in itself and differs only in the name a caller has to
    // supply.
    const std::string melName = options.frontendTakesMel ? "mel" : "features";
    BundleWriter writer(bundle);
    const std::string body = frontendStatements(writer, script, own, g, melName);
    writer.program(ts::milHeader() + "    func main<ios17>(" + fp32(melShape) + " " + melName +
                   ", tensor<int32, [1]> mel_length) {\n" + body + "    } -> (" +
                   outputList({"pre_encoded", "pre_encoded_length"}, options.omittedFrontendOutputs) +
                   ");\n}\n");
    writer.input({melName, "MultiArray", "Float32", melShape});
    writer.input({"mel_length", "MultiArray", "Int32", {1}});
    finish(writer);
}

// Writes the second split piece, which fills rows 2, 3 and 5 from the cache length and its own
// half of the caches. It has no cache_len_out: the upper piece alone raises the length, so a chunk
// counts once even though both pieces receive cache_len.
void writeLower(const fs::path& bundle, const MultilingualEncoderOptions& options) {
    const Geometry g = geometryOf(options);
    // Without an override, the piece takes half the layers of the whole cache. An override lets a
    // piece declare a shape that does not fit the metadata.
    const auto C = options.lowerChannelShape.value_or(halfOf(options.cacheChannelShape));
    const auto S = options.lowerTimeShape.value_or(halfOf(options.cacheTimeShape));
    BundleWriter writer(bundle);
    std::string body = asFloat("cache_len", "cacheLen");
    body += firstValue("cache_channel", C, 0, "channelFirst") + firstValue("cache_time", S, 0, "timeFirst");
    body += addRow(writer, g, "pre_encoded", "with2", 2, "cacheLen");
    body += addRow(writer, g, "with2", "with3", 3, "channelFirst");
    body += addRow(writer, g, "with3", "hidden", 5, "timeFirst");
    // The rows show the cache as it came in, and the mark is added only to the copy that goes out.
    // Starting from zeros and feeding the output back, the third run shows 2 x lowerMark in row 3.
    body += statement(fp32(C), "cache_channel_out",
                      "add(x = cache_channel, y = " + floatConstant(options.lowerMark) + ")");
    body += statement(fp32(S), "cache_time_out",
                      "add(x = cache_time, y = " + floatConstant(options.lowerMark) + ")");
    writer.program(
        ts::milHeader() + "    func main<ios17>(" + fp32({1, g.D, g.T}) +
        " pre_encoded, tensor<int32, [1]> pre_encoded_length, " + fp32(C) + " cache_channel, " + fp32(S) +
        " cache_time, tensor<int32, [1]> cache_len) {\n" + body + "    } -> (" +
        outputList({"hidden", "cache_channel_out", "cache_time_out"}, options.omittedLowerOutputs) +
        ");\n}\n");
    writer.input({"pre_encoded", "MultiArray", "Float32", {1, g.D, g.T}});
    writer.input({"pre_encoded_length", "MultiArray", "Int32", {1}});
    writer.input({"cache_channel", "MultiArray", "Float32", C});
    writer.input({"cache_time", "MultiArray", "Float32", S});
    writer.input({"cache_len", "MultiArray", "Int32", {1}});
    finish(writer);
}

// Writes the last split piece, which fills rows 4, 6 and 7 on top of "hidden" and so completes the
// rows of the whole encoder. Its caches are separate inputs, so layer 0 here corresponds to the
// first layer of the upper half in the whole encoder.
void writeUpper(const fs::path& bundle, const MultilingualEncoderOptions& options) {
    const Geometry g = geometryOf(options);
    const auto C = options.upperChannelShape.value_or(halfOf(options.cacheChannelShape));
    const auto S = options.upperTimeShape.value_or(halfOf(options.cacheTimeShape));
    BundleWriter writer(bundle);
    std::string body = asFloat("prompt_id", "prompt");
    body += firstValue("cache_channel", C, 0, "channelFirst") + firstValue("cache_time", S, 0, "timeFirst");
    body += addRow(writer, g, "hidden", "with4", 4, "channelFirst");
    body += addRow(writer, g, "with4", "with6", 6, "timeFirst");
    body += addRow(writer, g, "with6", "encoded", 7, "prompt");
    // The length is passed through under a new name, because the output needs a name of its own
    // beside the input.
    body += statement(int32({1}), "encoded_length", "identity(x = pre_encoded_length)");
    // Uses upperMark where the lower piece uses lowerMark. With different marks, a caller that
    // swaps the two halves' caches shows up in the rows on the next run.
    body += statement(fp32(C), "cache_channel_out",
                      "add(x = cache_channel, y = " + floatConstant(options.upperMark) + ")");
    body += statement(fp32(S), "cache_time_out",
                      "add(x = cache_time, y = " + floatConstant(options.upperMark) + ")");
    body += statement(int32({1}), "cache_len_out", "add(x = cache_len, y = int32(1))");
    writer.program(
        ts::milHeader() + "    func main<ios17>(" + fp32({1, g.D, g.T}) +
        " hidden, tensor<int32, [1]> pre_encoded_length, " + fp32(C) + " cache_channel, " + fp32(S) +
        " cache_time, tensor<int32, [1]> cache_len, tensor<int32, [1]> prompt_id) {\n" + body + "    } -> (" +
        outputList({"encoded", "encoded_length", "cache_channel_out", "cache_time_out", "cache_len_out"},
                   options.omittedUpperOutputs) +
        ");\n}\n");
    writer.input({"hidden", "MultiArray", "Float32", {1, g.D, g.T}});
    writer.input({"pre_encoded_length", "MultiArray", "Int32", {1}});
    writer.input({"cache_channel", "MultiArray", "Float32", C});
    writer.input({"cache_time", "MultiArray", "Float32", S});
    writer.input({"cache_len", "MultiArray", "Int32", {1}});
    writer.input({"prompt_id", "MultiArray", "Int32", {1}});
    finish(writer);
}

// [1, L, 1, 1]: lowerMark for the first L / 2 layers, upperMark for the rest.
std::vector<float> layerMarks(const MultilingualEncoderOptions& options, std::int64_t layers) {
    // Starts with upperMark everywhere and then overwrites the first half. Two layers give
    // {lowerMark, upperMark}; three give {lowerMark, upperMark, upperMark}, since 3 / 2 is 1.
    std::vector<float> marks(static_cast<std::size_t>(layers), options.upperMark);
    for (std::int64_t layer = 0; layer < layers / 2; ++layer)
        marks[static_cast<std::size_t>(layer)] = options.lowerMark;
    return marks;
}

}  // namespace

// Integer division drops mel frames that do not fill a whole encoder frame: (121 - 9) / 8 is 14,
// and so is (125 - 9) / 8. The result is not checked here; geometryOf rejects values below 1.
std::int64_t encoderFramesOf(const MultilingualEncoderOptions& options) {
    return (options.totalMelFrames - options.preEncodeCache) / kMelPerFrame;
}

// Writes just the pieces named in the set, so a test can leave a folder incomplete. Names must
// match the file names exactly, and other names are ignored.
void writeSplitEncoder(const fs::path& folder, const ModelSetScript& script,
                       const MultilingualEncoderOptions& options, const std::set<std::string>& pieces) {
    fs::create_directories(folder);
    if (pieces.count("encoder_frontend.mlmodelc"))
        writeFrontend(folder / "encoder_frontend.mlmodelc", script, options);
    if (pieces.count("encoder_body_0_11.mlmodelc"))
        writeLower(folder / "encoder_body_0_11.mlmodelc", options);
    if (pieces.count("encoder_body_12_23.mlmodelc"))
        writeUpper(folder / "encoder_body_12_23.mlmodelc", options);
}

// Writes one model that does the work of all three split pieces and, on request, limits spelling
// to the first runs, checks the prompt, adds work layers or returns encoder_proj. The statements
// are appended in the order of their use, because a statement can refer only to names defined
// above it.
void writeWholeEncoder(const fs::path& bundle, const ModelSetScript& script,
                       const MultilingualEncoderOptions& options) {
    const Geometry g = geometryOf(options);
    const auto C = options.cacheChannelShape, S = options.cacheTimeShape;
    if (C.size() != 4 || S.size() != 4)
        throw std::invalid_argument("the whole encoder's caches have four dimensions");
    // The first layer of the upper half in each cache. It has to match the split in layerMarks,
    // otherwise the rows for the upper half would show the lower mark.
    const std::int64_t h = C[1] / 2, hTime = S[1] / 2;
    BundleWriter writer(bundle);
    std::string body;
    std::string spellGate;
    if (options.spellingCalls > 0) {
        // The cache itself is the run counter, so a mark of zero or less would never reach the
        // limit. Layer 0 carries lowerMark only when the channel cache has at least two layers.
        if (!(options.lowerMark > 0)) throw std::invalid_argument("counting runs needs a positive lowerMark");
        // The runs since a reset, as the first cache value of layer 0 shows them in lowerMark steps.
        const float below = (static_cast<float>(options.spellingCalls) - 0.5f) * options.lowerMark;
        body += firstValue("cache_channel", C, 0, "runsSeen");
        body +=
            statement("tensor<bool, [1]>", "spells", "less(x = runsSeen, y = " + floatConstant(below) + ")");
        body += statement(fp32({1}), "spellsValue", "cast(x = spells, dtype = string(\"fp32\"))");
        body +=
            statement(fp32({1, 1}), "spellGate", "reshape(x = spellsValue, shape = " + ints({1, 1}) + ")");
        spellGate = "spellGate";
    }
    body += frontendStatements(writer, script, options, g, "mel", spellGate);
    body += asFloat("cache_len", "cacheLen") + asFloat("prompt_id", "prompt");
    // Reads both halves of each cache, layer 0 and the first upper layer, under separate names, so
    // the rows match what the lower and upper pieces would add.
    body +=
        firstValue("cache_channel", C, 0, "lowerChannel") + firstValue("cache_channel", C, h, "upperChannel");
    body += firstValue("cache_time", S, 0, "lowerTime") + firstValue("cache_time", S, hTime, "upperTime");
    body += addRow(writer, g, "pre_encoded", "with2", 2, "cacheLen");
    body += addRow(writer, g, "with2", "with3", 3, "lowerChannel");
    body += addRow(writer, g, "with3", "with4", 4, "upperChannel");
    body += addRow(writer, g, "with4", "with5", 5, "lowerTime");
    body += addRow(writer, g, "with5", "with6", 6, "upperTime");
    // With work layers the rows pass through layers of real cost that leave them as they are.
    const std::string rows = options.workLayers > 0 ? "encodedRows" : "encoded";
    // The table holds promptLimit zeros, so adding the looked-up value keeps the prompt unchanged
    // while tying the lookup to the output. With a limit of 4, the ids 0 to 3 have entries; an id
    // of 4 has none and fails the run in the way the failure tone does.
    if (options.promptLimit > 0) {
        writer.weight("promptTable", std::vector<float>(static_cast<std::size_t>(options.promptLimit), 0.0f),
                      {options.promptLimit}, W::float32);
        body += "        {{promptTable}}\n";
        body += statement(fp32({1}), "promptCheck",
                          "gather(x = promptTable, indices = prompt_id, axis = int32(0))");
        body += statement(fp32({1}), "promptChecked", "add(x = prompt, y = promptCheck)");
        body += addRow(writer, g, "with6", rows, 7, "promptChecked");
    } else {
        body += addRow(writer, g, "with6", rows, 7, "prompt");
    }
    if (options.workLayers > 0)
        body +=
            encoderWorkStatements(writer, g.D, g.T, options.workLayers, options.workWidth, rows, "encoded");
    body += statement(int32({1}), "encoded_length", "identity(x = pre_encoded_length)");
    std::vector<std::string> outputs{"encoded", "encoded_length", "cache_channel_out", "cache_time_out",
                                     "cache_len_out"};
    // Offers the same two ids in the layout [1, T, 640] with features last: the pair of rows is
    // transposed and 638 zeros are appended, so each frame starts with its first and second id.
    // The width matches the 640 that batchedBundle expects of encoder_proj.
    if (options.encoderProj) {
        writer.weight("projPadding", std::vector<float>(static_cast<std::size_t>(g.T * 638), 0.0f),
                      {1, g.T, 638}, W::float32);
        body += "        {{projPadding}}\n";
        body += statement(fp32({1, 2, g.T}), "pair", "concat(values = (aRow, bRow), axis = int32(1))");
        body += statement(fp32({1, g.T, 2}), "pairT", "transpose(x = pair, perm = " + ints({0, 2, 1}) + ")");
        body += statement(fp32({1, g.T, 640}), "encoder_proj",
                          "concat(values = (pairT, projPadding), axis = int32(2))");
        outputs.push_back("encoder_proj");
    }
    // One mark per layer, shaped [1, L, 1, 1], broadcasts over the rest of the cache. This is why
    // the caches need four dimensions here, while the split pieces add a plain constant.
    writer.weight("channelMarks", layerMarks(options, C[1]), {1, C[1], 1, 1}, W::float32);
    writer.weight("timeMarks", layerMarks(options, S[1]), {1, S[1], 1, 1}, W::float32);
    body += "        {{channelMarks}}\n        {{timeMarks}}\n";
    body += statement(fp32(C), "cache_channel_out", "add(x = cache_channel, y = channelMarks)");
    body += statement(fp32(S), "cache_time_out", "add(x = cache_time, y = timeMarks)");
    body += statement(int32({1}), "cache_len_out", "add(x = cache_len, y = int32(1))");
    writer.program(ts::milHeader() + "    func main<ios17>(" + fp32({1, kMelBands, g.M}) +
                   " mel, tensor<int32, [1]> mel_length, " + fp32(C) + " cache_channel, " + fp32(S) +
                   " cache_time, tensor<int32, [1]> cache_len, tensor<int32, [1]> prompt_id) {\n" + body +
                   "    } -> (" + outputList(outputs, options.omittedWholeOutputs) + ");\n}\n");
    writer.input({"mel", "MultiArray", "Float32", {1, kMelBands, g.M}});
    writer.input({"mel_length", "MultiArray", "Int32", {1}});
    writer.input({"cache_channel", "MultiArray", "Float32", C});
    writer.input({"cache_time", "MultiArray", "Float32", S});
    writer.input({"cache_len", "MultiArray", "Int32", {1}});
    writer.input({"prompt_id", "MultiArray", "Int32", {1}});
    // The extension of the path decides the form written. The early return keeps finish from
    // writing the compiled form as well.
    if (bundle.extension() == ".mlpackage") {
        writer.author("Aurelon test fixtures");
        writer.writePackage(bundle);
        return;
    }
    finish(writer);
}

// Writes the values a loader reads to size its buffers. The ordered JSON type keeps the keys in
// the order they are assigned here.
std::string multilingualMetadataJson(const MultilingualMetadata& m) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["sample_rate"] = 16000;
    json["mel_features"] = kMelBands;
    json["chunk_mel_frames"] = m.chunkMelFrames;
    // One mel frame stands for 10 ms, so 112 mel frames give 1120.
    json["chunk_ms"] = m.chunkMelFrames * 10;
    json["pre_encode_cache"] = m.preEncodeCache;
    json["total_mel_frames"] = m.totalMelFrames;
    json["vocab_size"] = m.vocabSize;
    json["blank_idx"] = m.blankIdx;
    json["encoder_dim"] = m.encoderDim;
    json["decoder_hidden"] = m.decoderHidden;
    json["decoder_layers"] = m.decoderLayers;
    json["cache_channel_shape"] = m.cacheChannelShape;
    json["cache_time_shape"] = m.cacheTimeShape;
    json["num_prompts"] = m.numPrompts;
    json["default_prompt_id"] = m.defaultPromptId;
    // Set to an object first, so that an empty dictionary is written as {} instead of being left
    // out.
    json["prompt_dictionary"] = nlohmann::ordered_json::object();
    for (const auto& [code, id] : m.promptDictionary) json["prompt_dictionary"][code] = id;
    json["lang_tag_token_ids"] =
        std::vector<std::int64_t>(m.langTagTokenIds.begin(), m.langTagTokenIds.end());
    return json.dump(2);
}

// Fills each id below vocabSize with a distinct word, such as "w7" behind the word-start mark
// U+2581 for id 7, so decoded text shows which ids were used. The given pieces go in last: they
// replace filler words and may also add ids at or beyond vocabSize.
std::map<std::int64_t, std::string> multilingualVocabulary(
    std::int64_t vocabSize, const std::map<std::int64_t, std::string>& pieces) {
    std::map<std::int64_t, std::string> vocabulary;
    for (std::int64_t id = 0; id < vocabSize; ++id) vocabulary[id] = "\u2581w" + std::to_string(id);
    for (const auto& [id, piece] : pieces) vocabulary[id] = piece;
    return vocabulary;
}

// Gives the codes consecutive ids in list order and overwrites whatever piece the vocabulary held
// there. With firstId 5, the codes "en-US" and "de-DE" become "<en-US>" at 5 and "<de-DE>" at 6. A
// code listed twice takes two ids, and the returned map keeps the later one.
std::map<std::string, std::int64_t> addLanguageTags(std::map<std::int64_t, std::string>& vocabulary,
                                                    const std::vector<std::string>& codes,
                                                    std::int64_t firstId) {
    std::map<std::string, std::int64_t> ids;
    std::int64_t id = firstId;
    for (const auto& code : codes) {
        vocabulary[id] = "<" + code + ">";
        ids[code] = id++;
    }
    return ids;
}

std::string vocabularyJson(const std::map<std::int64_t, std::string>& vocabulary) {
    // The map runs in numeric order and the ordered type keeps it; a sorting JSON object would put
    // "10" before "2". dump throws if a piece is not valid UTF-8.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [id, piece] : vocabulary) json[std::to_string(id)] = piece;
    return json.dump();
}

namespace {

// Takes the sizes for decoder and joint from the same metadata values the encoder uses, so the
// models of a directory fit each other. Other options keep their defaults until the caller sets
// them.
ModelSetOptions decodeOptions(const MultilingualMetadata& values) {
    ModelSetOptions options;
    options.encoderDim = values.encoderDim;
    options.decoderHidden = values.decoderHidden;
    options.decoderLayers = values.decoderLayers;
    return options;
}

// Returns the writer unwritten, so that writeModel can still choose between compiled bundle and
// package. The full joint is built only for a [1, N, 640] input with N of at least 1, and N
// becomes its batch size. Any logits type other than "fp16" counts as not fp16.
BundleWriter batchedBundle(const fs::path& bundle, const MultilingualDirectory& d) {
    const auto& shape = d.batchedProjShape;
    const bool usable = shape.size() == 3 && shape[0] == 1 && shape[1] >= 1 && shape[2] == 640;
    if (usable) {
        ModelSetOptions options = decodeOptions(d.values);
        options.realWork = d.realWork;
        options.realWorkLogits = d.jointWorkLogits;
        return batchedProjectedJointBundle(bundle, options, shape[1], d.batchedLogitsType == "fp16");
    }
    // An input shape no real model has: the model only echoes the decoder step.
    BundleWriter writer(bundle);
    // The declared encoder_proj shape is what matters in this branch, so the work, logits type and
    // size settings have no effect on it.
    const std::string body = statement(fp32({1, 640, 1}), "logits", "identity(x = decoder)");
    writer.program(ts::milHeader() + "    func main<ios17>(" + fp32(shape) + " encoder_proj, " +
                   fp32({1, 640, 1}) + " decoder) {\n" + body + "    } -> (logits);\n}\n");
    writer.input({"encoder_proj", "MultiArray", "Float32", shape});
    writer.input({"decoder", "MultiArray", "Float32", {1, 640, 1}});
    return writer;
}

// An encoder that keeps a cache in a model state (every run adds one to it) and hears silence.
void writeStatefulEncoder(const fs::path& bundle, const MultilingualMetadata& v) {
    // The cache is not an input or output here: the program reads the state, adds one and stores
    // it back, so the count lives in the state object the caller passes to each run.
    BundleWriter writer(bundle);
    const std::int64_t M = v.totalMelFrames;
    std::string body;
    body += statement("tensor<fp16, [1, 2, 3, 4]>", "old", "read_state(input = encoder_cache)");
    body += statement("tensor<fp16, [1, 2, 3, 4]>", "next", "add(x = old, y = fp16(1))");
    body += statement("tensor<fp16, [1, 2, 3, 4]>", "stored",
                      "coreml_update_state(state = encoder_cache, value = next)");
    // Silence: [1, D, T] zeros cut from the mel.
    const std::int64_t T = (M - v.preEncodeCache) / kMelPerFrame;
    // The zeros get their shape from a slice of the mel, whose second dimension is 128, so
    // encoderDim must not exceed 128. Multiplying by zero then removes the content.
    body += statement(fp32({1, v.encoderDim, T}), "cut", sliceOf("mel", {0, 0, 0}, {1, v.encoderDim, T}));
    body += statement(fp32({1, v.encoderDim, T}), "encoded", "mul(x = cut, y = fp32(0))");
    body += statement(int32({1}), "encoded_length", "add(x = mel_length, y = int32(0))");
    body += statement(int32({1}), "cache_len_out", "add(x = cache_len, y = int32(1))");
    // Model states need the iOS 18 program version, which is why this function is declared ios18
    // while the other programs here use ios17.
    writer.program(
        ts::milHeader() + "    func main<ios18>(" + fp32({1, kMelBands, M}) +
        " mel, tensor<int32, [1]> mel_length, tensor<int32, [1]> cache_len, tensor<int32, [1]> prompt_id, "
        "state<tensor<fp16, [1, 2, 3, 4]>> encoder_cache) {\n" +
        body + "    } -> (encoded, encoded_length, cache_len_out);\n}\n");
    writer.write();
}

// The builders return a writer already bound to the .mlmodelc path. With package set, that path is
// passed over and only "<name>.mlpackage" is written, so one call leaves one form of the model in
// the folder.
void writeModel(BundleWriter writer, const fs::path& folder, const std::string& name, bool package) {
    if (package)
        writer.writePackage(folder / (name + ".mlpackage"));
    else
        writer.write();
}

}  // namespace

// Builds a joint with the layer sizes given by the caller and seeded numbers as weights: encoder
// and decoder step are each projected to 640, added, passed through relu and projected to V
// logits. It follows no script, so its logits suit tests of cost or shape rather than of decoded
// text.
void writeRealSizedJoint(const fs::path& bundle, std::int64_t D, std::int64_t H, std::int64_t V) {
    constexpr std::int64_t J = 640;
    BundleWriter writer(bundle);
    // Weight matrices are laid out as {outputs, inputs}, the order "linear" expects. Each table
    // has its own seed, so no two start from the same numbers.
    writer.weight("encW", ts::seededValues(static_cast<std::size_t>(J * D), 1, 0.03f), {J, D});
    writer.weight("encB", ts::seededValues(static_cast<std::size_t>(J), 2, 0.1f), {J});
    writer.weight("decW", ts::seededValues(static_cast<std::size_t>(J * H), 3, 0.04f), {J, H});
    writer.weight("decB", ts::seededValues(static_cast<std::size_t>(J), 4, 0.1f), {J});
    writer.weight("outW", ts::seededValues(static_cast<std::size_t>(V * J), 5, 0.04f), {V, J});
    writer.weight("outB", ts::seededValues(static_cast<std::size_t>(V), 6, 0.1f), {V});
    std::string body =
        "        {{encW}}\n        {{encB}}\n        {{decW}}\n        {{decB}}\n        {{outW}}\n"
        "        {{outB}}\n";
    body += statement(fp32({1, D}), "e", "reshape(x = encoder, shape = " + ints({1, D}) + ")");
    body += statement(fp32({1, H}), "d", "reshape(x = decoder, shape = " + ints({1, H}) + ")");
    body += statement(fp32({1, J}), "ep", "linear(x = e, weight = encW, bias = encB)");
    body += statement(fp32({1, J}), "dp", "linear(x = d, weight = decW, bias = decB)");
    body += statement(fp32({1, J}), "s", "add(x = ep, y = dp)");
    body += statement(fp32({1, J}), "r", "relu(x = s)");
    body += statement(fp32({1, V}), "flat", "linear(x = r, weight = outW, bias = outB)");
    body += statement(fp32({1, 1, 1, V}), "logits", "reshape(x = flat, shape = " + ints({1, 1, 1, V}) + ")");
    writer.program(ts::milHeader() + "    func main<ios17>(" + fp32({1, D, 1}) + " encoder, " +
                   fp32({1, H, 1}) + " decoder) {\n" + body + "    } -> (logits);\n}\n");
    writer.input({"encoder", "MultiArray", "Float32", {1, D, 1}});
    writer.input({"decoder", "MultiArray", "Float32", {1, H, 1}});
    writer.write();
}

// Small sizes that still meet the rules above: 16 features leave room for the 9 scripted rows, and
// two cache layers give each split piece exactly one. The blank id equals vocabSize, so it lies
// just past the ids 0 to 1023 and gets no filler word. Fields not set here keep their defaults.
MultilingualMetadata MultilingualDirectory::smallValues() {
    MultilingualMetadata v;
    v.vocabSize = 1024;
    v.blankIdx = 1024;
    v.encoderDim = 16;
    v.decoderHidden = 640;
    v.decoderLayers = 2;
    v.cacheChannelShape = {1, 2, 3, 4};
    v.cacheTimeShape = {1, 2, 4, 2};
    return v;
}

std::map<std::string, std::int64_t> writeMultilingualDirectory(const fs::path& folder,
                                                               const MultilingualDirectory& d) {
    fs::create_directories(folder);
    // The order decides who wins an id: filler words first, then the script's pieces, then the
    // language tags.
    auto vocabulary = multilingualVocabulary(d.values.vocabSize, {});
    for (const auto& [id, piece] : d.script.pieces) vocabulary[id] = piece;
    const auto tags = addLanguageTags(vocabulary, d.languageTags, kFirstTagId);
    // The tag ids go into a copy before the metadata is written, so metadata and tokenizer name
    // the same tags and the caller's directory stays unchanged. Tag ids already listed in the
    // values are kept.
    MultilingualMetadata values = d.values;
    for (const auto& [code, id] : tags) values.langTagTokenIds.insert(id);
    if (d.metadata) ts::writeTextFile(folder / "metadata.json", multilingualMetadataJson(values));
    if (d.tokenizer) ts::writeTextFile(folder / "tokenizer.json", vocabularyJson(vocabulary));

    // Sizes and blank id come from the values just written as metadata, so the encoder matches
    // what a loader reads there.
    MultilingualEncoderOptions encoderOptions;
    encoderOptions.totalMelFrames = values.totalMelFrames;
    encoderOptions.preEncodeCache = values.preEncodeCache;
    encoderOptions.encoderDim = values.encoderDim;
    encoderOptions.cacheChannelShape = values.cacheChannelShape;
    encoderOptions.cacheTimeShape = values.cacheTimeShape;
    encoderOptions.blankId = static_cast<std::int32_t>(values.blankIdx);
    encoderOptions.encoderProj = d.encoderProj;
    encoderOptions.promptLimit = d.encoderPromptLimit;
    encoderOptions.spellingCalls = d.encoderSpellingCalls;
    encoderOptions.spellingTones = d.encoderSpellingTones;
    encoderOptions.workLayers = d.encoderWorkLayers;
    encoderOptions.workWidth = d.encoderWorkWidth;
    // Only the whole encoder takes notice of "encoder" in packages; the v2 and stateful encoders
    // are written in compiled form either way. The split pieces come from writeSplitEncoder, not
    // from here.
    switch (d.encoder) {
        case MultilingualDirectory::Encoder::none:
            break;
        case MultilingualDirectory::Encoder::whole:
            writeWholeEncoder(
                folder / (d.packages.count("encoder") ? "encoder.mlpackage" : "encoder.mlmodelc"), d.script,
                encoderOptions);
            break;
        case MultilingualDirectory::Encoder::v2:
            writeWholeEncoder(folder / "encoder_v2.mlmodelc", d.script, encoderOptions);
            break;
        case MultilingualDirectory::Encoder::stateful:
            writeStatefulEncoder(folder / "encoder.mlmodelc", values);
            break;
    }

    ModelSetOptions options = decodeOptions(values);
    options.realWork = d.realWork;
    options.realWorkLogits = d.jointWorkLogits;
    options.jointPromptLimit = d.jointPromptLimit;
    const auto wanted = [&](const std::string& name) { return d.models.count(name) != 0; };
    const auto package = [&](const std::string& name) { return d.packages.count(name) != 0; };
    // The options of one model, with the outputs it leaves out.
    const auto optionsOf = [&](const std::string& name) {
        // These options serve a single model, so the same list of omitted outputs can go into all
        // three fields without asking which kind of model it is.
        ModelSetOptions own = options;
        const auto omitted = d.omittedOutputs.find(name);
        if (omitted != d.omittedOutputs.end())
            own.omittedDecoderOutputs = own.omittedJointOutputs = own.omittedFusedOutputs = omitted->second;
        return own;
    };
    if (wanted("decoder")) {
        ModelSetOptions decoder = optionsOf("decoder");
        // Gives the decoder alone a hidden size of 320, while the metadata and the joint models
        // keep theirs. With smallValues that is 320 against 640.
        if (d.mismatchedDecoder) decoder.decoderHidden = 320;
        writeModel(decoderBundle(folder / "decoder.mlmodelc", decoder), folder, "decoder",
                   package("decoder"));
    }
    if (wanted("joint"))
        writeModel(jointBundle(folder / "joint.mlmodelc", optionsOf("joint")), folder, "joint",
                   package("joint"));
    if (wanted("decoder_joint"))
        writeModel(fusedBundle(folder / "decoder_joint.mlmodelc", optionsOf("decoder_joint")), folder,
                   "decoder_joint", package("decoder_joint"));
    if (wanted("decoder_joint_argmax"))
        writeModel(
            fusedArgmaxBundle(folder / "decoder_joint_argmax.mlmodelc", optionsOf("decoder_joint_argmax")),
            folder, "decoder_joint_argmax", package("decoder_joint_argmax"));
    if (wanted("decoder_joint_noencproj"))
        writeModel(fusedProjectedBundle(folder / "decoder_joint_noencproj.mlmodelc",
                                        optionsOf("decoder_joint_noencproj")),
                   folder, "decoder_joint_noencproj", package("decoder_joint_noencproj"));
    // Built from the directory itself rather than through optionsOf, so omittedOutputs and
    // jointPromptLimit do not reach this model.
    if (wanted("joint_noencproj_batched"))
        writeModel(batchedBundle(folder / "joint_noencproj_batched.mlmodelc", d), folder,
                   "joint_noencproj_batched", package("joint_noencproj_batched"));
    // The caller gets the tag ids by language code, also when metadata and tokenizer were switched
    // off, and can use them in scripts and expectations.
    return tags;
}

}  // namespace testing::nemotron
