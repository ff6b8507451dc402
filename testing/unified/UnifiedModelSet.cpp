/*
 * Builds Core ML bundles and JSON files whose table weights turn tones in a mel input into
 * scripted token ids. For each network the code registers weights with a BundleWriter, assembles
 * the MIL program text statement by statement, and declares the same inputs and outputs again for
 * the bundle's description, so both must change together. The networks share one layout: the
 * encoder puts two ids and a probability in features 0 to 2, the prediction network puts the last
 * token's bits in the signs of its first features, and the joint reads both to choose a token.
 * writeModelSet writes the encoder first, because the script is checked on that path.
 */
#include "testing/unified/UnifiedModelSet.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/coreml/BundleWriter.h"

namespace testing::unified {

namespace fs = std::filesystem;
namespace ts = testing::streaming;
using ts::fp32;
using ts::int32;
using ts::ints;
using ts::number;
using ts::shapeText;
using ts::sliceOf;
using ts::statement;
using W = BundleWriter::WeightType;

namespace {

// The joint reads its token bits from the first ts::kTokenBits features of the prediction output,
// so this must not drop below that count: the features after it are zero padding, and a zero reads
// as a cleared bit.
constexpr std::int64_t kSmallLstm = 16;     // LSTM units of a small set (the rest of the state is zero)
constexpr std::int64_t kMelPerFrame = 8;    // mel frames behind one encoder frame
// Must stay above the highest failDecoder id, 4095 + 1 + 10 = 4106 for Nemotron, and at or below
// kFailJointToken (9000). Otherwise the wrong network would fail.
constexpr std::int64_t kJointTable = 4200;  // token ids the joint can emit (failDecoder lies inside)
// Fixes the second dimension of the encoder's "mel" input, both in the program's signature and in
// the bundle's description.
constexpr std::int64_t kBands = 128;

// Starts the network file names and is also the "model" value in metadata.json.
std::string prefixOf(Family family) {
    return family == Family::parakeet ? "parakeet_unified" : "nemotron_unified";
}

std::int64_t encoderWidth(const ModelSetOptions& options) {
    return options.realWidths ? kRealWidth : kSmallWidth;
}

std::int64_t lstmUnits(const ModelSetOptions& options) {
    return options.realWidths ? kStateWidth : kSmallLstm;
}

// ----- encoder -----

std::string encoderProgram(BundleWriter& writer, const ModelSetScript& script,
                           const ModelSetOptions& options) {
    // With the default geometry T is 70 + 2 + 2 = 74 and M is 74 * 1280 / 160 + 1 = 593. T * 8 =
    // 592 fits within M, so each encoder frame has its eight mel frames.
    const std::int64_t K = ts::kTones, T = encoderFramesOf(options), M = melFramesOf(options),
                       D = encoderWidth(options);
    const bool prompted = options.family == Family::nemotron;
    const auto blank = static_cast<float>(blankOf(options.family));

    // Lookup tables with K + 1 rows: rows 0 to K - 1 belong to the tones and row K to silence. The
    // program indexes them by the tone heard in a frame, so they must all keep the same row order.
    std::vector<std::int32_t> guard;
    std::vector<float> tableA, tableB, tableP, promptMask;
    for (int tone = 0; tone <= K; ++tone) {
        Symbol symbol;  // silence (row K) and tones without a symbol: blank
        // Without this reset, silent rows would report the Symbol default of 0.75 as their
        // probability.
        symbol.prob = 0;
        if (tone < K && tone < static_cast<int>(script.symbols.size())) symbol = script.symbols[tone];
        // Turns the negative "blank" marker into the family's real blank id, since the joint
        // compares ids as plain numbers and a negative one would become a gather index there.
        const auto idOf = [&](std::int32_t id) { return id < 0 ? blank : static_cast<float>(id); };
        float first = idOf(symbol.first);
        // Ten past the end of the prediction network's vocabulary, so 1035 for Parakeet and 4106
        // for Nemotron. Both lie inside kJointTable, so the joint can still emit the token and the
        // failure waits until it is fed back.
        if (symbol.kind == Symbol::Kind::failDecoder)
            first = static_cast<float>(vocabularySize(options.family) + 10);
        // Rows map to themselves except for failEncoder, which maps to K + 1. The "unit" table has
        // K + 1 entries, with K as its last valid index, so that lookup goes out of range.
        guard.push_back(symbol.kind == Symbol::Kind::failEncoder ? static_cast<std::int32_t>(K + 1) : tone);
        // A promptId row holds 0 here and 1 in promptMask, and other rows hold their id and 0.
        // Adding the two parts later therefore yields either the prompt number or the scripted id,
        // never a mix.
        tableA.push_back(symbol.kind == Symbol::Kind::promptId ? 0.0f : first);
        tableB.push_back(idOf(symbol.second));
        tableP.push_back(symbol.prob);
        promptMask.push_back(symbol.kind == Symbol::Kind::promptId ? 1.0f : 0.0f);
    }
    std::vector<std::int32_t> frameIndex;
    for (std::int64_t t = 0; t < T; ++t) frameIndex.push_back(static_cast<std::int32_t>(t));
    writer.weight("guard", guard, {K + 1}, W::int32);
    writer.weight("unit", std::vector<float>(static_cast<std::size_t>(K + 1), 1.0f), {K + 1}, W::float32);
    writer.weight("tableA", tableA, {K + 1}, W::float32);
    writer.weight("tableB", tableB, {K + 1}, W::float32);
    writer.weight("tableP", tableP, {K + 1}, W::float32);
    writer.weight("promptMask", promptMask, {K + 1}, W::float32);
    writer.weight("frameIndex", frameIndex, {1, T}, W::int32);
    // One silence row index per frame, used in place of the detected tone for frames that are not
    // fully covered by valid mel.
    writer.weight("nothingHeard",
                  std::vector<std::int32_t>(static_cast<std::size_t>(T), static_cast<std::int32_t>(K)),
                  {1, T}, W::int32);
    // Fills features 3 to D - 1 with zeros so that the concat reaches the declared width. A small
    // set (D = 4) needs one such row, real widths 1021.
    writer.weight("padding", std::vector<float>(static_cast<std::size_t>((D - 3) * T), 0.0f), {1, D - 3, T},
                  W::float32);

    // The detection statements come first because the select further down reads their result
    // `pick`, one tone index per frame.
    std::string body = ts::toneDetectionStatements(writer, "mel", M, 0, T, kMelPerFrame, kSilenceLevel);
    body +=
        "        {{guard}}\n        {{unit}}\n        {{tableA}}\n        {{tableB}}\n        {{tableP}}\n"
        "        {{promptMask}}\n        {{frameIndex}}\n        {{nothingHeard}}\n        {{padding}}\n";
    const std::string T2 = fp32({1, T}), I2 = int32({1, T}), T3 = fp32({1, 1, T});
    // Only frames wholly inside the valid mel frames are heard.
    body += statement(int32({1}), "fullFrames", "floor_div(x = mel_length, y = int32(8))");
    // Frame t is kept when t < floor(mel_length / 8). With mel_length 20 that is 2, so frames 0
    // and 1 are heard and frame 2, which has only four valid mel frames, is treated as silence.
    body +=
        statement("tensor<bool, " + shapeText({1, T}) + ">", "full", "less(x = frameIndex, y = fullFrames)");
    // From here on `heard` is the only row index in use, so an incomplete frame gets blank ids and
    // probability 0 from the tables, and cannot trigger a failEncoder row either.
    body += statement(I2, "heard", "select(cond = full, a = pick, b = nothingHeard)");
    body += statement(I2, "guarded", "gather(x = guard, indices = heard, axis = int32(0))");
    // Reads 1 for a normal row. Its value matters only because tablePart multiplies by it below,
    // which makes the encoder output depend on this lookup; without that link the deliberate
    // failure could be dropped as unused work.
    body += statement(T2, "ok", "gather(x = unit, indices = guarded, axis = int32(0))");
    body += statement(T2, "a0", "gather(x = tableA, indices = heard, axis = int32(0))");
    body += statement(T2, "b", "gather(x = tableB, indices = heard, axis = int32(0))");
    body += statement(T2, "p", "gather(x = tableP, indices = heard, axis = int32(0))");
    body += statement(T2, "isPrompt", "gather(x = promptMask, indices = heard, axis = int32(0))");
    // Without a prompt input (Parakeet) a promptId symbol writes 0.
    const std::string promptSource = prompted ? "prompt_id" : "fullFrames";
    // Both possible sources are int32 tensors of shape [1], so the same cast works for either
    // family. Parakeet borrows fullFrames just to have a valid operand and multiplies it by 0.
    body += statement(fp32({1}), "promptNumber", "cast(x = " + promptSource + ", dtype = string(\"fp32\"))");
    body += statement(fp32({1}), "promptValue",
                      "mul(x = promptNumber, y = fp32(" + std::string(prompted ? "1" : "0") + "))");
    body += statement(T2, "promptPart", "mul(x = isPrompt, y = promptValue)");
    body += statement(T2, "tablePart", "mul(x = a0, y = ok)");
    body += statement(T2, "a", "add(x = tablePart, y = promptPart)");
    body += statement(T3, "aRow", "reshape(x = a, shape = " + ints({1, 1, T}) + ")");
    body += statement(T3, "bRow", "reshape(x = b, shape = " + ints({1, 1, T}) + ")");
    body += statement(T3, "pRow", "reshape(x = p, shape = " + ints({1, 1, T}) + ")");
    // The output statements below read "frames". When work layers follow, this tensor takes
    // another name so that the work section can define "frames" itself.
    const std::string scripted = options.encoderWorkLayers > 0 ? "scripted" : "frames";
    // The order fixes features 0, 1 and 2 as first id, second id and probability. writeJoint
    // slices them by these positions.
    body +=
        statement(fp32({1, D, T}), scripted, "concat(values = (aRow, bRow, pRow, padding), axis = int32(1))");
    if (options.encoderWorkLayers > 0) {
        // Thrown while the program text is still being assembled, before writer.write() is
        // reached.
        if (!options.realWidths) throw std::invalid_argument("encoder work needs real widths");
        const std::int64_t Wd = options.encoderWorkWidth;
        // linear works on the last dimension, so features move there for the work layers and are
        // moved back in workT.
        body +=
            statement(fp32({1, T, D}), "work0", "transpose(x = scripted, perm = " + ints({0, 2, 1}) + ")");
        // Each pass is a residual block, work[l+1] = work[l] + out(relu(in(work[l]))), so width D
        // is preserved and layers can be chained in any number.
        for (std::int64_t l = 0; l < options.encoderWorkLayers; ++l) {
            const std::string n = number(l), next = number(l + 1);
            // Three consecutive salts per layer (100 to 102, then 103 to 105), so no two weights
            // in the stack share a seed.
            const auto salt = static_cast<std::uint32_t>(100 + 3 * l);
            writer.weight("workIn" + n, ts::seededValues(static_cast<std::size_t>(Wd * D), salt, 0.03f),
                          {Wd, D});
            writer.weight("workInBias" + n, ts::seededValues(static_cast<std::size_t>(Wd), salt + 1, 0.1f),
                          {Wd});
            writer.weight("workOut" + n, ts::seededValues(static_cast<std::size_t>(D * Wd), salt + 2, 0.015f),
                          {D, Wd});
            body += "        {{workIn" + n + "}}\n        {{workInBias" + n + "}}\n        {{workOut" + n +
                    "}}\n";
            body +=
                statement(fp32({1, T, Wd}), "workH" + n,
                          "linear(x = work" + n + ", weight = workIn" + n + ", bias = workInBias" + n + ")");
            body += statement(fp32({1, T, Wd}), "workR" + n, "relu(x = workH" + n + ")");
            body += statement(fp32({1, T, D}), "workO" + n,
                              "linear(x = workR" + n + ", weight = workOut" + n + ")");
            body += statement(fp32({1, T, D}), "work" + next, "add(x = work" + n + ", y = workO" + n + ")");
        }
        const std::string last = "work" + number(options.encoderWorkLayers);
        body += statement(fp32({1, D, T}), "workT",
                          "transpose(x = " + last + ", perm = " + ints({0, 2, 1}) + ")");
        // Scaling by zero and adding to the scripted features makes the output depend on the whole
        // stack without changing the ids. This holds only while the work values stay finite, as
        // zero times infinity is NaN.
        body += statement(fp32({1, D, T}), "workZero", "mul(x = workT, y = fp32(0))");
        body += statement(fp32({1, D, T}), "frames", "add(x = scripted, y = workZero)");
    }
    // The rank 2 variant drops only the batch dimension of size 1, so the values and their order
    // stay the same. The output description below must follow the same choice.
    if (options.rank2EncoderOutput)
        body += statement(fp32({D, T}), "encoder", "reshape(x = frames, shape = " + ints({D, T}) + ")");
    else
        body += statement(fp32({1, D, T}), "encoder", "identity(x = frames)");
    // Adding 7 before dividing by 8 rounds up. A mel_length of 20 gives 27 / 8 = 3 frames, one
    // more than the two that are heard, so the reported length may include a silent partial frame.
    body += statement(int32({1}), "lengthPlus", "add(x = mel_length, y = int32(7))");
    body += statement(int32({1}), "lengthFrames", "floor_div(x = lengthPlus, y = int32(8))");
    body += statement(int32({1}), "lengthShort",
                      "sub(x = lengthFrames, y = int32(" + number(options.lengthShortfall) + "))");
    // Both branches clamp at 0, so a shortfall larger than the frame count cannot report a
    // negative length. The empty variant then takes a slice of size 0, which leaves a tensor with
    // no elements.
    if (options.emptyEncoderLength) {
        body += statement(int32({1}), "lengthFloor", "maximum(x = lengthShort, y = int32(0))");
        body += statement(int32({0}), "encoder_length", sliceOf("lengthFloor", {0}, {0}));
    } else {
        body += statement(int32({1}), "encoder_length", "maximum(x = lengthShort, y = int32(0))");
    }

    // An omitted output is left out here and in the description below. Its statements remain in
    // the body, but the program does not return it.
    std::string outputs;
    for (const char* name : {"encoder", "encoder_length"}) {
        if (options.omittedEncoderOutputs.count(name)) continue;
        outputs += (outputs.empty() ? "" : ", ") + std::string(name);
    }
    std::string inputs = fp32({1, kBands, M}) + " mel, " + int32({1}) + " mel_length";
    if (prompted) inputs += ", " + int32({1}) + " prompt_id";
    writer.input({"mel", "MultiArray", "Float32", {1, kBands, M}});
    writer.input({"mel_length", "MultiArray", "Int32", {1}});
    if (prompted) writer.input({"prompt_id", "MultiArray", "Int32", {1}});
    if (!options.omittedEncoderOutputs.count("encoder"))
        writer.output({"encoder", "MultiArray", "Float32",
                       options.rank2EncoderOutput ? std::vector<std::int64_t>{D, T}
                                                  : std::vector<std::int64_t>{1, D, T}});
    if (!options.omittedEncoderOutputs.count("encoder_length"))
        writer.output({"encoder_length", "MultiArray", "Int32", {options.emptyEncoderLength ? 0 : 1}});
    return ts::milHeader() + "    func main<ios17>(" + inputs + ") {\n" + body + "    } -> (" + outputs +
           ");\n}\n";
}

void writeEncoderBundle(const fs::path& bundle, const ModelSetScript& script,
                        const ModelSetOptions& options) {
    BundleWriter writer(bundle);
    writer.program(encoderProgram(writer, script, options));
    writer.author("Aurelon test fixtures");
    writer.write();
}

// ----- prediction network -----

void writeDecoder(const fs::path& bundle, const ModelSetOptions& options) {
    const std::int64_t U = lstmUnits(options), H = kStateWidth, L = kStateLayers;
    BundleWriter writer(bundle);
    ts::addTokenBitsLstmWeights(writer, U, vocabularySize(options.family));
    std::string body;
    // Only the first U units of layer 0 feed the LSTM. Layer 1 of the incoming state has no
    // influence on the prediction.
    body += statement(fp32({1, 1, U}), "h3", sliceOf("h_in", {0, 0, 0}, {1, 1, U}));
    body += statement(fp32({1, 1, U}), "c3", sliceOf("c_in", {0, 0, 0}, {1, 1, U}));
    body += statement(fp32({1, U}), "h0", "reshape(x = h3, shape = " + ints({1, U}) + ")");
    body += statement(fp32({1, U}), "c0", "reshape(x = c3, shape = " + ints({1, U}) + ")");
    body += ts::tokenBitsLstmStatements("targets", U, "h0", "c0");
    // The state shape stays 640 wide whatever the LSTM size. A small set pads its 16 computed
    // units with 624 zeros.
    if (U < H) {
        writer.weight("statePadding", std::vector<float>(static_cast<std::size_t>(H - U), 0.0f),
                      {1, 1, H - U}, W::float32);
        body += "        {{statePadding}}\n";
        body += statement(fp32({1, 1, H}), "hNew", "concat(values = (hn, statePadding), axis = int32(2))");
        body += statement(fp32({1, 1, H}), "cNew", "concat(values = (cn, statePadding), axis = int32(2))");
    } else {
        body += statement(fp32({1, 1, H}), "hNew", "identity(x = hn)");
        body += statement(fp32({1, 1, H}), "cNew", "identity(x = cn)");
    }
    // The prediction output is the new hidden state itself, laid out as [1, H, 1], which is the
    // shape the joint takes as "decoder_step".
    body += statement(fp32({1, H, 1}), "decoder", "reshape(x = hNew, shape = " + ints({1, H, 1}) + ")");
    std::vector<std::int64_t> stateShape{L, 1, H};
    // Only the outputs shrink to one layer; "h_in" and "c_in" still take kStateLayers layers.
    if (options.singleLayerStateOutputs) {
        stateShape = {1, 1, H};
        body += statement(fp32(stateShape), "hState", "identity(x = hNew)");
        body += statement(fp32(stateShape), "cState", "identity(x = cNew)");
    } else {
        // Layer 1 keeps what layer 0 held: the token fed before this one.
        body += statement(fp32({1, 1, H}), "hPrevious", sliceOf("h_in", {0, 0, 0}, {1, 1, H}));
        // After feeding 17 and then 18, layer 0 of the output holds the state for 18 and layer 1
        // the state for 17. The full width H is copied, padding included.
        body += statement(fp32({1, 1, H}), "cPrevious", sliceOf("c_in", {0, 0, 0}, {1, 1, H}));
        body += statement(fp32(stateShape), "hState", "concat(values = (hNew, hPrevious), axis = int32(0))");
        body += statement(fp32(stateShape), "cState", "concat(values = (cNew, cPrevious), axis = int32(0))");
    }
    const std::string stateType = options.fp16StateOutputs ? "fp16" : "fp32";
    // The first letter of the output name selects its source, so a further output would need its
    // own case here.
    for (const char* name : {"h_out", "c_out"}) {
        const std::string source = name[0] == 'h' ? "hState" : "cState";
        if (options.fp16StateOutputs)
            body += statement("tensor<fp16, " + shapeText(stateShape) + ">", name,
                              "cast(x = " + source + ", dtype = string(\"fp16\"))");
        else
            body += statement(fp32(stateShape), name, "identity(x = " + source + ")");
    }
    writer.program(ts::milHeader() + "    func main<ios17>(" + int32({1, 1}) + " targets, " + int32({1}) +
                   " target_length, " + fp32({L, 1, H}) + " h_in, " + fp32({L, 1, H}) + " c_in) {\n" + body +
                   "    } -> (decoder, h_out, c_out);\n}\n");
    writer.input({"targets", "MultiArray", "Int32", {1, 1}});
    writer.input({"target_length", "MultiArray", "Int32", {1}});
    writer.input({"h_in", "MultiArray", "Float32", {L, 1, H}});
    writer.input({"c_in", "MultiArray", "Float32", {L, 1, H}});
    writer.output({"decoder", "MultiArray", "Float32", {1, H, 1}});
    writer.output({"h_out", "MultiArray", options.fp16StateOutputs ? "Float16" : "Float32", stateShape});
    writer.output({"c_out", "MultiArray", options.fp16StateOutputs ? "Float16" : "Float32", stateShape});
    writer.author("Aurelon test fixtures");
    writer.write();
}

// ----- joint decision -----

void writeJoint(const fs::path& bundle, const ModelSetOptions& options) {
    const std::int64_t D = encoderWidth(options), H = kStateWidth, B = ts::kTokenBits;
    BundleWriter writer(bundle);
    // Weight 2^bit for each token bit. Summing the weights of the set bits restores the id: 17 has
    // bits 0 and 4 set, giving 1 + 16.
    std::vector<float> powers(static_cast<std::size_t>(B));
    for (std::int64_t bit = 0; bit < B; ++bit)
        powers[static_cast<std::size_t>(bit)] = static_cast<float>(1 << bit);
    writer.weight("powers", powers, {1, B, 1}, W::float32);
    // All ones, so a lookup inside the table leaves the chosen id unchanged when multiplied by it.
    // An id past the end, such as failJoint's 9000, makes the lookup leave the table.
    writer.weight("valid", std::vector<float>(static_cast<std::size_t>(kJointTable), 1.0f), {kJointTable},
                  W::float32);
    const std::string one = fp32({1, 1, 1});
    std::string body = "        {{powers}}\n        {{valid}}\n";
    body += statement(one, "first", sliceOf("encoder_step", {0, 0, 0}, {1, 1, 1}));
    body += statement(one, "second", sliceOf("encoder_step", {0, 1, 0}, {1, 1, 1}));
    body += statement(one, "prob", sliceOf("encoder_step", {0, 2, 0}, {1, 1, 1}));
    body += statement(fp32({1, B, 1}), "bits", sliceOf("decoder_step", {0, 0, 0}, {1, B, 1}));
    // A bit counts as set only when its unit is strictly positive, so negative and zero units both
    // read as cleared.
    body += statement("tensor<bool, " + shapeText({1, B, 1}) + ">", "on", "greater(x = bits, y = fp32(0))");
    body += statement(fp32({1, B, 1}), "onValue", "cast(x = on, dtype = string(\"fp32\"))");
    body += statement(fp32({1, B, 1}), "weighted", "mul(x = onValue, y = powers)");
    body +=
        statement(one, "last", "reduce_sum(x = weighted, axes = " + ints({1}) + ", keep_dims = bool(true))");
    // The first token unless it was the last, then the second; a pair whose second token was the
    // last is done (an equal pair never is).
    const std::string blank = "fp32(" + number(blankOf(options.family)) + ")";
    const std::string flag = "tensor<bool, [1, 1, 1]>";
    // Trace for the pair (17, 18): with any other last token `turned` is 17, after 17 it is 18,
    // and after 18 it would be 17 again. pairDone catches that last case and puts the blank there.
    body += statement(flag, "same", "equal(x = last, y = first)");
    body += statement(one, "turned", "select(cond = same, a = second, b = first)");
    body += statement(flag, "secondWasLast", "equal(x = last, y = second)");
    // For a single token the second id is the blank. Without this test a last token equal to the
    // blank would count as a finished pair, and the first token would never be emitted.
    body += statement(flag, "secondIsToken", "not_equal(x = second, y = " + blank + ")");
    // For an equal pair such as (5, 5) this is false, so pairDone stays false and 5 is chosen
    // again on each step.
    body += statement(flag, "distinct", "not_equal(x = first, y = second)");
    body += statement(flag, "pairStarted", "logical_and(x = secondWasLast, y = secondIsToken)");
    body += statement(flag, "pairDone", "logical_and(x = pairStarted, y = distinct)");
    body += statement(one, "chosen", "select(cond = pairDone, a = " + blank + ", b = turned)");
    body += statement(int32({1, 1, 1}), "chosenIndex", "cast(x = chosen, dtype = string(\"int32\"))");
    body += statement(one, "ok", "gather(x = valid, indices = chosenIndex, axis = int32(0))");
    // Ties the table lookup to the result, so an id outside the table affects the output path and
    // not an unused value.
    body += statement(one, "checked", "mul(x = chosen, y = ok)");
    std::string decided = "checked";
    // Runs the full-size projections and reduces their logits to one index. That index is finite,
    // so multiplying it by 0 and adding it leaves the scripted token as it was while the output
    // still depends on the work.
    if (options.realWidths) {
        const std::int64_t V = vocabularySize(options.family);
        // The six weights use seeds 7 to 12, apart from the encoder work layers' seeds, which
        // start at 100.
        writer.weight("encW", ts::seededValues(static_cast<std::size_t>(H * D), 7, 0.03f), {H, D});
        writer.weight("encB", ts::seededValues(static_cast<std::size_t>(H), 8, 0.1f), {H});
        writer.weight("decW", ts::seededValues(static_cast<std::size_t>(H * H), 9, 0.04f), {H, H});
        writer.weight("decB", ts::seededValues(static_cast<std::size_t>(H), 10, 0.1f), {H});
        writer.weight("outW", ts::seededValues(static_cast<std::size_t>(V * H), 11, 0.04f), {V, H});
        writer.weight("outB", ts::seededValues(static_cast<std::size_t>(V), 12, 0.1f), {V});
        body +=
            "        {{encW}}\n        {{encB}}\n        {{decW}}\n        {{decB}}\n        {{outW}}\n"
            "        {{outB}}\n";
        body += statement(fp32({1, D}), "e", "reshape(x = encoder_step, shape = " + ints({1, D}) + ")");
        body += statement(fp32({1, H}), "d", "reshape(x = decoder_step, shape = " + ints({1, H}) + ")");
        body += statement(fp32({1, H}), "ep", "linear(x = e, weight = encW, bias = encB)");
        body += statement(fp32({1, H}), "dp", "linear(x = d, weight = decW, bias = decB)");
        body += statement(fp32({1, H}), "s", "add(x = ep, y = dp)");
        body += statement(fp32({1, H}), "r", "relu(x = s)");
        body += statement(fp32({1, V}), "logits", "linear(x = r, weight = outW, bias = outB)");
        body += statement(int32({1, 1}), "best",
                          "reduce_argmax(x = logits, axis = int32(1), keep_dims = bool(true))");
        body += statement(fp32({1, 1}), "bestValue", "cast(x = best, dtype = string(\"fp32\"))");
        body += statement(one, "best3", "reshape(x = bestValue, shape = " + ints({1, 1, 1}) + ")");
        body += statement(one, "nothing", "mul(x = best3, y = fp32(0))");
        body += statement(one, "worked", "add(x = checked, y = nothing)");
        decided = "worked";
    }
    std::string tokenType = "Int32";
    switch (options.tokenIdType) {
        case TokenIdType::int32:
            body += statement(int32({1, 1, 1}), "token_id",
                              "cast(x = " + decided + ", dtype = string(\"int32\"))");
            break;
        case TokenIdType::float32:
            body += statement(one, "token_id", "identity(x = " + decided + ")");
            tokenType = "Float32";
            break;
        // A half float holds each integer exactly only up to 2048. Parakeet's ids, including the
        // failDecoder id 1035, lie within that range.
        case TokenIdType::float16:
            body += statement("tensor<fp16, [1, 1, 1]>", "token_id",
                              "cast(x = " + decided + ", dtype = string(\"fp16\"))");
            tokenType = "Float16";
            break;
    }
    std::string outputs = "token_id";
    writer.output({"token_id", "MultiArray", tokenType, {1, 1, 1}});
    // The probability is the encoder's feature 2 for this frame, passed through whichever token is
    // chosen, so a symbol that has already been emitted reports it alongside the blank too.
    if (options.tokenProb) {
        if (options.fp16TokenProb)
            body += statement("tensor<fp16, [1, 1, 1]>", "token_prob",
                              "cast(x = prob, dtype = string(\"fp16\"))");
        else
            body += statement(one, "token_prob", "identity(x = prob)");
        outputs += ", token_prob";
        writer.output({"token_prob", "MultiArray", options.fp16TokenProb ? "Float16" : "Float32", {1, 1, 1}});
    }
    writer.program(ts::milHeader() + "    func main<ios17>(" + fp32({1, D, 1}) + " encoder_step, " +
                   fp32({1, H, 1}) + " decoder_step) {\n" + body + "    } -> (" + outputs + ");\n}\n");
    writer.input({"encoder_step", "MultiArray", "Float32", {1, D, 1}});
    writer.input({"decoder_step", "MultiArray", "Float32", {1, H, 1}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

}  // namespace

std::string Geometry::suffix() const {
    return number(leftFrames) + "_" + number(chunkFrames) + "_" + number(rightFrames);
}

std::int32_t blankOf(Family family) {
    return family == Family::parakeet ? kParakeetBlank : kNemotronBlank;
}

// The blank is the highest id, so the count includes it.
std::int32_t vocabularySize(Family family) {
    return blankOf(family) + 1;
}

// The offline window gives 240000 / 160 + 1 = 1501 mel frames.
std::int64_t melFramesOf(const ModelSetOptions& options) {
    return options.offline ? kOfflineWindowSamples / 160 + 1 : options.geometry.melFrames();
}

std::int64_t encoderFramesOf(const ModelSetOptions& options) {
    return options.offline ? kOfflineWindowSamples / 1280 : options.geometry.frames();
}

// The defaults give "parakeet_unified_encoder_streaming_70_2_2_int8.mlmodelc", and offline with
// fp16Encoder gives "parakeet_unified_encoder.mlmodelc". The precision option changes only this
// name, not the weights. Decoder and joint names depend on the family alone, so encoders of
// several geometries can share one pair in a folder.
FileNames fileNamesOf(const ModelSetOptions& options) {
    const std::string prefix = prefixOf(options.family);
    const std::string precision = options.fp16Encoder ? ".mlmodelc" : "_int8.mlmodelc";
    return {options.offline ? prefix + "_encoder" + precision
                            : prefix + "_encoder_streaming_" + options.geometry.suffix() + precision,
            prefix + "_decoder.mlmodelc", prefix + "_joint_decision_single_step.mlmodelc"};
}

std::map<std::int32_t, std::string> vocabularyOf(const ModelSetScript& script, Family family) {
    std::map<std::int32_t, std::string> vocabulary;
    const std::int32_t blank = blankOf(family);
    for (std::int32_t id = 0; id < blank; ++id) vocabulary[id] = "\u2581w" + std::to_string(id);
    vocabulary[blank] = "<blank>";
    // Script pieces are applied last, so they replace generated entries, the blank's included, and
    // an id above the blank adds an entry.
    for (const auto& [id, piece] : script.pieces) vocabulary[id] = piece;
    return vocabulary;
}

std::string writeEncoder(const fs::path& folder, const ModelSetScript& script,
                         const ModelSetOptions& options) {
    // encoderProgram ignores symbols beyond the last tone, so without this check an overlong
    // script would lose its tail silently.
    if (static_cast<int>(script.symbols.size()) > ts::kTones)
        throw std::invalid_argument("a set spells at most " + std::to_string(ts::kTones) + " symbols");
    const std::string name = fileNamesOf(options).encoder;
    writeEncoderBundle(folder / name, script, options);
    return name;
}

WrittenModelSet writeModelSet(const fs::path& folder, const ModelSetScript& script,
                              const ModelSetOptions& options) {
    WrittenModelSet written;
    written.folder = folder;
    fs::create_directories(folder);
    const FileNames names = fileNamesOf(options);
    // Running the encoder first means a script with too many symbols throws before the decoder,
    // joint and JSON files are written. The folder has already been created by then.
    written.files.push_back(writeEncoder(folder, script, options));
    writeDecoder(folder / names.decoder, options);
    writeJoint(folder / names.jointDecision, options);
    written.files.push_back(names.decoder);
    written.files.push_back(names.jointDecision);
    std::string vocabulary = script.vocabularyText.value_or("");
    // Tests for presence and not for content, so a vocabularyText that is set but empty is written
    // as an empty file.
    if (!script.vocabularyText) {
        nlohmann::json json = nlohmann::json::object();
        for (const auto& [id, piece] : vocabularyOf(script, options.family)) json[std::to_string(id)] = piece;
        vocabulary = json.dump();
    }
    ts::writeTextFile(folder / "vocab.json", vocabulary);
    // Generated from the family even when the script supplies its own vocabulary text, so the two
    // files can disagree on purpose. Parakeet gets vocab_size 1025 and blank_id 1024.
    const nlohmann::json metadata{{"model", prefixOf(options.family)},
                                  {"vocab_size", vocabularySize(options.family)},
                                  {"blank_id", blankOf(options.family)}};
    ts::writeTextFile(folder / "metadata.json", metadata.dump(2));
    written.files.push_back("vocab.json");
    written.files.push_back("metadata.json");
    return written;
}

}  // namespace testing::unified
