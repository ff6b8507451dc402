/*
 * Writes a chain of small Core ML models whose outputs can be worked out by hand, because each
 * token id is carried through as a plain number. A stage function fills a Stage with its tensors,
 * its MIL program body and, where needed, a callback that adds weights. The writing functions then
 * turn that Stage into program text and feature descriptions and hand both to a BundleWriter. The
 * arithmetic of neighbouring stages is paired: what prosody scales up, the vocoder scales down
 * again, so a change to one needs the matching change in the other.
 */
#include "testing/kokoro/KokoroModelSet.h"

#include <random>
#include <stdexcept>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/CostLayers.h"
#include "testing/coreml/MilText.h"
#include "testing/kokoro/KokoroFiles.h"

namespace testing::kokoro {

namespace fs = std::filesystem;
using mil::ints;
using mil::let;

namespace {

// These names serve twice: as the bundle's place in the model folder and as the key by which a
// replaced stage or a legacy bundle is looked up in the options.
const std::string kAlbert = "KokoroAlbert.mlmodelc";
const std::string kPostAlbert = "KokoroPostAlbert.mlmodelc";
const std::string kAlignment = "KokoroAlignment.mlmodelc";
const std::string kProsody = "KokoroProsody_v2.mlmodelc";
const std::string kNoise = "KokoroNoise_v2.mlmodelc";
const std::string kVocoder = "KokoroVocoder.mlmodelc";
const std::string kTail = "KokoroTail_v2.mlmodelc";

// The flexible sizes the chain feeds: ids, frames, curve values and samples of one pass.
Dim ids() {
    return Dim::flexible(1, kMaxInputIds, 16);
}
Dim frames() {
    // The last argument is 40 frames here and 40 frames' worth of values in curve() and samples().
    // Keep the three in step, since a stage such as the vocoder takes frames and curve values
    // together and its default shapes have to describe the same length of speech.
    return Dim::flexible(1, kMaxFrames, 40);
}
Dim curve() {
    return Dim::flexible(kCurveValuesPerFrame, kCurveValuesPerFrame * kMaxFrames, kCurveValuesPerFrame * 40);
}
Dim samples() {
    return Dim::flexible(kSamplesPerFrame, kSamplesPerFrame * kMaxFrames, kSamplesPerFrame * 40);
}
Dim one() {
    return Dim::fixed(1);
}
Dim style() {
    return Dim::fixed(kStyleWidth);
}

// "tensor<fp16, [1, ?, 8]>" written from the sizes a statement's result has.
std::string type(const std::string& dtype, std::initializer_list<std::int64_t> shape) {
    // A size of -1 stands for the one known only at run time, as in {1, -1, 8} for the example
    // above.
    return "tensor<" + dtype + ", " + mil::dims(shape) + ">";
}

std::string castTo(const std::string& x, const std::string& dtype) {
    // This is only the right-hand side of a statement; callers wrap it in let() to give the result
    // a type and a name.
    return "cast(x = " + x + ", dtype = string(\"" + dtype + "\"))";
}

// The first channel of a [1, C, L] tensor as [1, L, 1].
std::string firstChannel(const std::string& dtype, const std::string& x, std::int64_t channels,
                         const std::string& prefix = "") {
    // The result is the tensor named "level" after the prefix. The end_mask entries that are true
    // make the slice run to the end of those axes, so their end value of 0 is ignored; only the
    // channel axis is really cut, to index 0.
    return let(type(dtype, {1, -1, channels}), prefix + "frameMajor",
               "transpose(x = " + x + ", perm = " + ints({0, 2, 1}) + ")") +
           let(type(dtype, {1, -1, 1}), prefix + "level",
               "slice_by_index(x = " + prefix + "frameMajor, begin = " + ints({0, 0, 0}) + ", end = " +
                   ints({1, 0, 1}) + ", end_mask = " + mil::bools({true, true, false}) + ")");
}

// The first of each frame's two curve values of a [1, 2F] (or [1, 1, 2F]) tensor as [1, F, 1].
std::string firstOfPair(const std::string& dtype, const std::string& x, const std::string& name) {
    // The reshape puts each frame's pair in a row of its own, so the curve a0 b0 a1 b1 becomes the
    // rows (a0, b0) and (a1, b1), and the slice keeps a0 and a1. It needs a curve length that is a
    // multiple of kCurveValuesPerFrame.
    return let(type(dtype, {1, -1, kCurveValuesPerFrame}), name + "Pairs",
               "reshape(x = " + x + ", shape = " + ints({1, -1, kCurveValuesPerFrame}) + ")") +
           let(type(dtype, {1, -1, 1}), name,
               "slice_by_index(x = " + name + "Pairs, begin = " + ints({0, 0, 0}) + ", end = " +
                   ints({1, 0, 1}) + ", end_mask = " + mil::bools({true, true, false}) + ")");
}

// With realisticCost, a stage also does the work of its real counterpart and adds it, times zero, to
// its scripted output: `passes` of a shared feed-forward layer of `width` (hidden 2,048) over the
// fp32 rows [1, ?, inputWidth] that `rowsText` makes as `rows`. Without it the stage computes the output
// under its own name (scriptedName gives the name to use) and nothing is added.
// The name a stage gives its scripted output: the output's own unless work is added to it.
std::string scriptedName(const StageOptions& o, const std::string& output) {
    // A MIL name is assigned once, so the scripted value has to give up the output's name when a
    // later add is going to produce it.
    return o.realisticCost ? output + "Scripted" : output;
}

void finishOutput(Stage& s, const StageOptions& o, const std::string& outputType, int rank,
                  const std::string& output, const std::string& dtype, const std::string& scripted, const std::string& rowsText,
                  const std::string& rows, std::int64_t inputWidth, std::int64_t width, int passes) {
    // Nothing is left to do in this case, because scriptedName has already made the stage's body
    // define the output under its own name.
    if (!o.realisticCost) return;
    const std::string prefix = output + "Cost";
    // The weights are drawn again, in the same order, when the bundle is written.
    BundleWriter scratch(fs::temp_directory_path() / "kokoro-cost-unused.mlmodelc");
    // The seed and the arguments here must match those in the weights callback below. This run is
    // for the program text, the later one adds the weights to the real bundle, and the names and
    // values in the two have to agree.
    std::mt19937 textGenerator(11);
    s.body += rowsText + mil::sharedFeedForward(scratch, textGenerator, prefix, rows, inputWidth, width, 2048, passes);
    std::string nothing = prefix + "Nothing";
    // The added zero is fp32, while both operands of an add must share one element type, so it is
    // cast first for an fp16 output.
    if (dtype != "fp32") {
        s.body += let(type(dtype, {1, 1, 1}), prefix + "Cast", castTo(nothing, dtype));
        nothing = prefix + "Cast";
    }
    if (rank == 2) {  // a [1, ?] output keeps its rank
        // The zero has three axes. Added to a [1, ?] output as it is, it would broadcast the
        // result to rank 3 and no longer fit the declared output type.
        s.body += let(type(dtype, {1, 1}), prefix + "Flat", "reshape(x = " + nothing + ", shape = " + ints({1, 1}) + ")");
        nothing = prefix + "Flat";
    }
    // Adding zero leaves the scripted numbers unchanged but makes the output depend on the extra
    // layers, so they belong to the computation of that output.
    s.body += let(outputType, output, "add(x = " + scripted + ", y = " + nothing + ")");
    auto scriptedWeights = s.weights;
    // The callback runs after this function has returned, so it captures copies. It calls the
    // stage's earlier callback first; without that call, a stage with weights of its own, such as
    // the duration table, would lose them.
    s.weights = [scriptedWeights, prefix, rows, inputWidth, width, passes](BundleWriter& writer) {
        if (scriptedWeights) scriptedWeights(writer);
        std::mt19937 generator(11);
        mil::sharedFeedForward(writer, generator, prefix, rows, inputWidth, width, 2048, passes);
    };
}

// fp32 rows [1, F × repeat, C] of a [1, C, F] tensor `x` of `dtype`: each frame's channels `repeat`
// times, the finer time steps a real stage computes at.
std::string frameRows(const std::string& dtype, const std::string& x, std::int64_t channels, std::int64_t repeat,
                      const std::string& name) {
    // Repeating along the channel axis before the reshape keeps the copies of a frame next to each
    // other. With frames a and b of three channels and repeat 2, the tile gives two rows of six
    // numbers, aa and bb, and the reshape gives four rows of three: a, a, b, b. Tiling the time
    // axis instead would give a, b, a, b.
    std::string text;
    std::string wide = x;
    if (dtype != "fp32") {
        text += let(type("fp32", {1, channels, -1}), name + "Wide", castTo(x, "fp32"));
        wide = name + "Wide";
    }
    return text +
           let(type("fp32", {1, -1, channels}), name + "ByFrame", "transpose(x = " + wide + ", perm = " + ints({0, 2, 1}) + ")") +
           let(type("fp32", {1, -1, channels * repeat}), name + "Repeated",
               "tile(x = " + name + "ByFrame, reps = " + ints({1, 1, repeat}) + ")") +
           let(type("fp32", {1, -1, channels}), name,
               "reshape(x = " + name + "Repeated, shape = " + ints({1, -1, channels}) + ")");
}

Stage albert(const StageOptions& o) {
    const Dim cd = Dim::fixed(o.dChannels);
    Stage s{kAlbert,
            {{"input_ids", "int32", {one(), ids()}}, {"attention_mask", "int32", {one(), ids()}}},
            {{"bert_dur", "fp16", {one(), ids(), cd}}},
            {},
            {}};
    // Every channel of a token holds its id, and a token with mask 0 holds 0: id 43 becomes
    // dChannels copies of 43. float16 represents whole numbers up to 2048 exactly, so the ids of
    // the test vocabulary, at most 158, survive the cast.
    s.body = let(type("int32", {1, -1}), "masked", "mul(x = input_ids, y = attention_mask)") +
             let(type("fp16", {1, -1}), "masked16", castTo("masked", "fp16")) +
             let(type("fp16", {1, -1, 1}), "column", "expand_dims(x = masked16, axes = " + ints({-1}) + ")") +
             let(type("fp16", {1, -1, o.dChannels}), scriptedName(o, "bert_dur"),
                 "tile(x = column, reps = " + ints({1, 1, o.dChannels}) + ")");
    // Twelve passes of one layer of 768 over the ids, as a parameter-sharing text encoder does.
    finishOutput(s, o, type("fp16", {1, -1, o.dChannels}), 3, "bert_dur", "fp16", scriptedName(o, "bert_dur"),
                 let(type("fp32", {1, -1, o.dChannels}), "bertRows", castTo(scriptedName(o, "bert_dur"), "fp32")),
                 "bertRows",
                 o.dChannels, 768, 12);
    return s;
}

// The duration of a token is its table entry × mask / speed × the first value of style_s. An entry
// of 4 at speed 2 with a style value of 1 gives 2, and a masked token gives 0. The ids in d and
// t_en come from bert_dur rather than input_ids, so they arrive already masked, while input_ids
// serves only as the index into the table.
Stage postAlbert(const StageOptions& o) {
    const Dim cd = Dim::fixed(o.dChannels);
    const Dim ct = Dim::fixed(o.tEnChannels);
    Stage s{kPostAlbert,
            {{"bert_dur", "fp16", {one(), ids(), cd}},
             {"input_ids", "int32", {one(), ids()}},
             {"style_s", "fp16", {one(), style()}},
             {"speed", "fp16", {one()}},
             {"attention_mask", "int32", {one(), ids()}}},
            {{"duration", "fp32", {one(), ids()}}, {"d", "fp16", {one(), ids(), cd}}, {"t_en", "fp16", {one(), ct, ids()}}},
            {},
            {}};
    std::vector<float> table(kDurationTableSize, o.defaultDuration);
    // Ids not listed keep the default duration. The checked access throws std::out_of_range for an
    // id beyond the table, and for a negative one, which the cast turns into a huge index.
    for (const auto& [id, frames] : o.durations) table.at(static_cast<std::size_t>(id)) = frames;
    s.weights = [table](BundleWriter& writer) {
        // The name has to match the {{durationTable}} placeholder that opens the program body,
        // ahead of the gather that reads the table.
        writer.weight("durationTable", table, {kDurationTableSize}, BundleWriter::WeightType::float32);
    };
    // t_en: the id of each token in every one of its Ct channels.
    s.body = "        {{durationTable}}\n" +
             let(type("fp32", {1, -1}), "perId", "gather(x = durationTable, indices = input_ids, axis = int32(0))") +
             let(type("fp32", {1, -1}), "mask32", castTo("attention_mask", "fp32")) +
             let(type("fp32", {1}), "speed32", castTo("speed", "fp32")) +
             let(type("fp16", {1, 1}), "style0",
                 "slice_by_index(x = style_s, begin = " + ints({0, 0}) + ", end = " + ints({1, 1}) + ")") +
             let(type("fp32", {1, 1}), "style32", castTo("style0", "fp32")) +
             let(type("fp32", {1, -1}), "masked", "mul(x = perId, y = mask32)") +
             let(type("fp32", {1, -1}), "paced", "real_div(x = masked, y = speed32)") +
             let(type("fp32", {1, -1}), scriptedName(o, "duration"), "mul(x = paced, y = style32)") +
             let(type("fp16", {1, -1, o.dChannels}), "d", "identity(x = bert_dur)") +
             let(type("fp16", {1, -1, 1}), "idColumn",
                 "slice_by_index(x = bert_dur, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 0, 1}) +
                     ", end_mask = " + mil::bools({true, true, false}) + ")") +
             let(type("fp16", {1, 1, -1}), "idRow", "transpose(x = idColumn, perm = " + ints({0, 2, 1}) + ")") +
             let(type("fp16", {1, o.tEnChannels, -1}), "t_en",
                 "tile(x = idRow, reps = " + ints({1, o.tEnChannels, 1}) + ")");
    // Three passes of 512 over the tokens: the duration predictor's recurrent layers.
    finishOutput(s, o, type("fp32", {1, -1}), 2, "duration", "fp32", scriptedName(o, "duration"),
                 let(type("fp32", {1, -1, o.dChannels}), "dRows", castTo("bert_dur", "fp32")), "dRows", o.dChannels,
                 512, 3);
    return s;
}

// Durations play no part here: both outputs keep the token axis they came in with. The stage only
// turns d from [1, tokens, channels] into [1, channels, tokens] and passes t_en through as asr.
Stage alignment(const StageOptions& o) {
    const Dim cd = Dim::fixed(o.dChannels);
    const Dim ct = Dim::fixed(o.tEnChannels);
    Stage s{kAlignment,
            {{"d", "fp16", {one(), ids(), cd}}, {"t_en", "fp16", {one(), ct, ids()}}},
            {{"en", "fp16", {one(), cd, ids()}}, {"asr", "fp16", {one(), ct, ids()}}},
            {},
            {}};
    s.body = let(type("fp16", {1, o.dChannels, -1}), "en", "transpose(x = d, perm = " + ints({0, 2, 1}) + ")") +
             let(type("fp16", {1, o.tEnChannels, -1}), "asr", "identity(x = t_en)");
    return s;
}

Stage prosody(const StageOptions& o) {
    Stage s{kProsody,
            {{"en", "fp16", {one(), Dim::fixed(o.dChannels), frames()}}, {"style_s", "fp16", {one(), style()}}},
            {{"F0", "fp16", {one(), curve()}}, {"N", "fp16", {one(), curve()}}},
            {},
            {}};
    // A frame's id is read from channel 0 of en, written kCurveValuesPerFrame times, and scaled:
    // F0 is id × 10, N is 1, or id + 1 when nFollowsIds is set. Id 43 gives F0 values of 430 and N
    // values of 1 or 44. The vocoder divides by 10 and subtracts 1 to undo this. A frame of id 0
    // has F0 0, which the vocoder treats as unvoiced.
    s.body = firstChannel("fp16", "en", o.dChannels) +
             let(type("fp16", {1, -1, kCurveValuesPerFrame}), "pairs",
                 "tile(x = level, reps = " + ints({1, 1, kCurveValuesPerFrame}) + ")") +
             let(type("fp16", {1, -1}), "ids", "reshape(x = pairs, shape = " + ints({1, -1}) + ")") +
             let(type("fp16", {1, -1}), "f0Curve", "mul(x = ids, y = fp16(10))") +
             let(type("fp16", {1, -1}), "idsPerN", std::string("mul(x = ids, y = fp16(") + (o.nFollowsIds ? "1" : "0") + "))") +
             let(type("fp16", {1, -1}), "nCurve", "add(x = idsPerN, y = fp16(1))");
    // The extra zeros go on the end of both curves, making them longer than the frames call for
    // while F0 and N stay equal in length. With two values a frame, 40 frames and 2 extra values
    // give curves of 82.
    if (o.extraCurveValues > 0) {
        s.body += let(type("fp16", {1, o.extraCurveValues}), "extra",
                      "fill(shape = " + ints({1, o.extraCurveValues}) + ", value = fp16(0))") +
                  let(type("fp16", {1, -1}), scriptedName(o, "F0"),
                      "concat(values = (f0Curve, extra), axis = int32(1), interleave = bool(false))") +
                  let(type("fp16", {1, -1}), "N",
                      "concat(values = (nCurve, extra), axis = int32(1), interleave = bool(false))");
    } else {
        // The identities only give the curves their output names, as the concatenations do in the
        // other branch.
        s.body += let(type("fp16", {1, -1}), scriptedName(o, "F0"), "identity(x = f0Curve)") +
                  let(type("fp16", {1, -1}), "N", "identity(x = nCurve)");
    }
    // Three passes of 512 at twice the frame rate: the F0 and energy predictor's blocks.
    finishOutput(s, o, type("fp16", {1, -1}), 2, "F0", "fp16", scriptedName(o, "F0"),
                 frameRows("fp16", "en", o.dChannels, 2, "enRows"), "enRows", o.dChannels, 512, 3);
    return s;
}

Stage noise() {
    Stage s{
        kNoise,
        {{"F0_curve", "fp32", {one(), curve()}}, {"style_timbre", "fp32", {one(), style()}}},
        {{"x_source_0", "fp32", {one(), one(), curve()}}, {"x_source_1", "fp32", {one(), one(), curve()}}},
        {},
        {}};
    // x_source_0 is the F0 curve with a channel axis added, and x_source_1 is that curve times the
    // first timbre value. With F0 430 and a timbre value of 1.5 it holds 645, which is how the
    // voice row in use becomes visible in the audio. The timbre value is expanded to [1, 1, 1] so
    // that it has the same rank as the curve it multiplies.
    s.body =
        let(type("fp32", {1, 1, -1}), "x_source_0", "expand_dims(x = F0_curve, axes = " + ints({1}) + ")") +
        let(type("fp32", {1, 1}), "timbre0",
            "slice_by_index(x = style_timbre, begin = " + ints({0, 0}) + ", end = " + ints({1, 1}) + ")") +
        let(type("fp32", {1, 1, 1}), "timbre", "expand_dims(x = timbre0, axes = " + ints({1}) + ")") +
        let(type("fp32", {1, 1, -1}), "x_source_1", "mul(x = x_source_0, y = timbre)");
    return s;
}

// Both vocoders take the same float16 inputs; the float32 one computes and answers in float32.
Stage vocoder(const std::string& name, const std::string& dtype, const StageOptions& o) {
    Stage s{name,
            {{"asr", "fp16", {one(), Dim::fixed(o.tEnChannels), frames()}},
             {"F0_curve", "fp16", {one(), curve()}},
             {"N_pred", "fp16", {one(), curve()}},
             {"x_source_0", "fp16", {one(), one(), curve()}},
             {"x_source_1", "fp16", {one(), one(), curve()}},
             {"style_timbre", "fp16", {one(), style()}}},
            {{"x_pre", dtype, {one(), one(), samples()}}},
            {},
            {}};
    std::string asr = "asr", f0 = "F0_curve", n = "N_pred", source = "x_source_1";
    // The wide copies take over the local names below, so the rest of the body is written once for
    // both element types. For fp16 the inputs are used directly and the body is still empty at
    // this point.
    if (dtype != "fp16") {
        s.body = let(type(dtype, {1, o.tEnChannels, -1}), "asrWide", castTo("asr", dtype)) +
                 let(type(dtype, {1, -1}), "f0Wide", castTo("F0_curve", dtype)) +
                 let(type(dtype, {1, -1}), "nWide", castTo("N_pred", dtype)) +
                 let(type(dtype, {1, 1, -1}), "sourceWide", castTo("x_source_1", dtype));
        asr = "asrWide", f0 = "f0Wide", n = "nWide", source = "sourceWide";
    }
    // MIL constants carry their type, so the zero is spelled to match the curve it is compared
    // with, such as fp16(0).
    const std::string zero = dtype + "(0)";
    // Holds one value per frame for kSamplesPerPart samples, which makes the sample values
    // constant within a part.
    const auto part = [&](const std::string& x, const std::string& name) {
        return let(type(dtype, {1, -1, kSamplesPerPart}), name,
                   "tile(x = " + x + ", reps = " + ints({1, 1, kSamplesPerPart}) + ")");
    };
    // Each frame becomes three constant parts: the asr id where F0 is above 0 and otherwise 0,
    // then x_source_1 / 10, then N - 1. For id 43, F0 430, x_source_1 645 and N 1 they hold 43,
    // 64.5 and 0. The parts are joined inside the frame before the reshape lays the frames end to
    // end, so kSamplesPerFrame must be three times kSamplesPerPart.
    s.body += firstChannel(dtype, asr, o.tEnChannels) + firstOfPair(dtype, f0, "f0Level") +
              firstOfPair(dtype, n, "nLevel") + firstOfPair(dtype, source, "sourceLevel") +
              let(type("bool", {1, -1, 1}), "voiced", "greater(x = f0Level, y = " + zero + ")") +
              let(type(dtype, {1, -1, 1}), "gate", castTo("voiced", dtype)) +
              let(type(dtype, {1, -1, 1}), "gated", "mul(x = level, y = gate)") +
              let(type(dtype, {1, -1, 1}), "sourceId", "real_div(x = sourceLevel, y = " + dtype + "(10))") +
              let(type(dtype, {1, -1, 1}), "nAbove", "sub(x = nLevel, y = " + dtype + "(1))") + part("gated", "part0") +
              part("sourceId", "part1") + part("nAbove", "part2") +
              let(type(dtype, {1, -1, kSamplesPerFrame}), "held",
                  "concat(values = (part0, part1, part2), axis = int32(2), interleave = bool(false))") +
              let(type(dtype, {1, 1, -1}), scriptedName(o, "x_pre"), "reshape(x = held, shape = " + ints({1, 1, -1}) + ")");
    // Twelve passes of 512 at ten steps a frame (400 a second): about 20 GFLOP per second of audio,
    // what an upsampling convolutional vocoder spends.
    finishOutput(s, o, type(dtype, {1, 1, -1}), 3, "x_pre", dtype, scriptedName(o, "x_pre"),
                 frameRows("fp16", "asr", o.tEnChannels, 10, "asrRows"), "asrRows", o.tEnChannels, 512, 12);
    return s;
}

Stage tail() {
    Stage s{kTail,
            {{"x_pre", "fp32", {one(), one(), samples()}}},
            {{"audio", "fp32", {one(), samples()}}},
            {},
            {}};
    // Dropping the channel axis and scaling by 0.001 turns a sample of 43 into 0.043, so ids below
    // 1000 stay within the usual audio range of -1 to 1.
    s.body = let(type("fp32", {1, -1}), "flat", "reshape(x = x_pre, shape = " + ints({1, -1}) + ")") +
             let(type("fp32", {1, -1}), "audio", "mul(x = flat, y = fp32(0.001))");
    return s;
}

// The Mandarin polyphone model: download tests only need a well-formed bundle at its place; its own
// contract belongs to the Mandarin front end.
Stage polyphoneModel() {
    Stage s{"g2pw.mlmodelc",
            {{"input_ids", "int32", {one(), ids()}}},
            {{"logits", "fp32", {one(), ids()}}},
            {},
            {}};
    s.body = let(type("fp32", {1, -1}), "logits", castTo("input_ids", "fp32"));
    return s;
}

// Maps the element type as the program text spells it to the spelling of the feature description.
// Types used only inside a body, such as bool, are refused, so a new input or output type has to
// be added here first.
std::string dataTypeName(const std::string& dtype) {
    if (dtype == "fp16") return "Float16";
    if (dtype == "fp32") return "Float32";
    if (dtype == "int32") return "Int32";
    throw std::invalid_argument("unknown element type " + dtype);
}

BundleWriter::Feature feature(const StageTensor& tensor) {
    BundleWriter::Feature f;
    f.name = tensor.name;
    f.dataType = dataTypeName(tensor.dtype);
    f.shape = tensor.preferredShape();
    bool flexible = false;
    for (const Dim& dim : tensor.dims) flexible = flexible || dim.isFlexible();
    // A tensor with no flexible axis gets no ranges at all. Once one axis is flexible, the fixed
    // ones are listed too, so that the ranges line up with the axes of the shape.
    if (flexible)
        for (const Dim& dim : tensor.dims) f.ranges.emplace_back(dim.lower, dim.upper);
    return f;
}

std::string listText(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + std::to_string(values[k]);
    return text + "]";
}

}  // namespace

// Only flexible axes print as a question mark; a fixed one prints its lower bound, which is its
// size. The ids input comes out as tensor<int32, [1, ?]>.
std::string StageTensor::milType() const {
    std::string text = "tensor<" + dtype + ", [";
    for (std::size_t k = 0; k < dims.size(); ++k)
        text += (k ? ", " : "") + (dims[k].isFlexible() ? std::string("?") : std::to_string(dims[k].lower));
    return text + "]>";
}

std::vector<std::int64_t> StageTensor::preferredShape() const {
    std::vector<std::int64_t> shape;
    for (const Dim& dim : dims) shape.push_back(dim.preferred);
    return shape;
}

const std::vector<std::string>& stageBundleNames() {
    // The order is that of the chain, from ids to audio. The float32 vocoder is not in the list;
    // callers that want it append its name to a copy.
    static const std::vector<std::string> names{kAlbert, kPostAlbert, kAlignment, kProsody,
                                                kNoise,  kVocoder,    kTail};
    return names;
}

// Noise and tail take no options, so the channel counts and the added cost do not affect them. An
// unknown name throws instead of yielding an empty stage.
Stage defaultStage(const std::string& bundleName, const StageOptions& options) {
    if (bundleName == kAlbert) return albert(options);
    if (bundleName == kPostAlbert) return postAlbert(options);
    if (bundleName == kAlignment) return alignment(options);
    if (bundleName == kProsody) return prosody(options);
    if (bundleName == kNoise) return noise();
    if (bundleName == kVocoder) return vocoder(kVocoder, "fp16", options);
    if (bundleName == kFloat32VocoderName) return vocoder(kFloat32VocoderName, "fp32", options);
    if (bundleName == kTail) return tail();
    throw std::out_of_range("no Kokoro stage bundle named " + bundleName);
}

Stage withoutOutput(Stage stage, const std::string& name) {
    // The body still computes the value; it is just no longer returned or described, because the
    // program's result list and the output features are both made from this vector. A name that
    // matches nothing leaves the stage as it was.
    std::erase_if(stage.outputs, [&](const StageTensor& output) { return output.name == name; });
    return stage;
}

std::string flexibleShapeAttribute(const Stage& stage) {
    std::string defaults, ranges;
    for (const StageTensor& input : stage.inputs) {
        bool flexible = false;
        for (const Dim& dim : input.dims) flexible = flexible || dim.isFlexible();
        // Inputs of fixed size appear in neither dictionary, so for the second stage the style and
        // speed inputs are left out. An input that does appear lists a [lower, upper] pair for
        // each of its axes, for example [[1, 1], [1, 512]] for ids with an upper bound of 512.
        if (!flexible) continue;
        defaults += std::string(defaults.empty() ? "" : ", ") + "{\"" + input.name + "\", " +
                    listText(input.preferredShape()) + "}";
        std::string bounds;
        for (const Dim& dim : input.dims)
            bounds += (bounds.empty() ? "" : ", ") + listText({dim.lower, dim.upper});
        ranges += std::string(ranges.empty() ? "" : ", ") + "{\"" + input.name + "\", [" + bounds + "]}";
    }
    return "[FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, "
           "tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {" +
           defaults + "}), (\"RangeDims\", {" + ranges + "})))]";
}

std::string stageProgram(const Stage& stage, bool legacy) {
    std::string signature, outputs;
    for (const StageTensor& input : stage.inputs)
        signature += (signature.empty() ? "" : ", ") + input.milType() + " " + input.name;
    for (const StageTensor& output : stage.outputs) outputs += (outputs.empty() ? "" : ", ") + output.name;
    // The legacy form drops this attribute and nothing else: the signature still shows question
    // marks, and writeStage still records the ranges in the input features.
    const std::string attribute = legacy ? "" : " " + flexibleShapeAttribute(stage);
    return "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-version\", \"3500.14.1\"}})]\n{\n"
           "    func main<ios18>(" +
           signature + ")" + attribute + " {\n" + stage.body + "    } -> (" + outputs + ");\n}\n";
}

// The returned path is what was really written: the .mlmodelc bundle, or with `package` set the
// .mlpackage beside it. Tensors are described in the order of the stage's vectors, the same order
// the program text lists them in.
fs::path writeStage(const fs::path& folder, const Stage& stage, bool legacy, bool package) {
    BundleWriter writer(folder / stage.bundleName);
    if (stage.weights) stage.weights(writer);
    writer.program(stageProgram(stage, legacy));
    for (const StageTensor& input : stage.inputs) writer.input(feature(input));
    for (const StageTensor& output : stage.outputs) writer.output(feature(output));
    writer.author("Aurelon test fixtures");
    if (package) {
        // Only the extension changes, so KokoroAlbert.mlmodelc becomes KokoroAlbert.mlpackage in
        // the same folder.
        const fs::path path = (folder / stage.bundleName).replace_extension(".mlpackage");
        writer.writePackage(path);
        return path;
    }
    writer.write();
    return writer.path();
}

void writeStageBundles(const fs::path& folder, const ModelSetOptions& options) {
    std::vector<std::string> names = stageBundleNames();
    if (options.float32Vocoder) names.push_back(kFloat32VocoderName);
    for (const std::string& name : names) {
        const auto replaced = options.stages.find(name);
        // A replaced stage is used exactly as given, and stageOptions does not reach it. Its
        // folder comes from its own bundleName, while the legacy lookup below uses the key, so the
        // two should be the same name.
        Stage stage = replaced != options.stages.end() ? replaced->second : defaultStage(name, options.stageOptions);
        if (options.ballastValues > 0) {
            const std::int64_t count = options.ballastValues;
            // The capture copies the old callback before the assignment overwrites it, so the
            // stage keeps its own weights and the ballast is added after them.
            stage.weights = [count, weights = stage.weights](BundleWriter& writer) {
                if (weights) weights(writer);
                writer.weight("ballast", std::vector<float>(static_cast<std::size_t>(count), 0.25f), {count});
            };
            // The placeholder brings the ballast into the program, but no statement reads it, so
            // the bundle grows while the outputs stay the same. Each stage written here carries a
            // ballast of its own.
            stage.body = "        {{ballast}}\n" + stage.body;
        }
        writeStage(folder, stage, options.legacy.contains(name));
    }
}

std::string defaultVoicePath(Repository repository) {
    switch (repository) {
        case Repository::english:
            return "af_heart.bin";
        case Repository::mandarin:
            return "voices/zf_001.bin";
        case Repository::japanese:
            return "voices/jf_alpha.bin";
    }
    // Reached only by a value that is none of the enumerators.
    return "af_heart.bin";
}

// The result lists paths relative to the folder, with a bundle named once as a directory and not
// by the files inside it. The bundle names are gathered separately from the writing, so this list
// and writeStageBundles have to change together. Files already in the folder are not cleared
// first.
std::vector<std::string> writeRepository(const fs::path& folder, Repository repository,
                                         const ModelSetOptions& options) {
    writeStageBundles(folder, options);
    std::vector<std::string> written = stageBundleNames();
    if (options.float32Vocoder) written.push_back(kFloat32VocoderName);
    writeVocab(folder / "vocab.json");
    written.push_back("vocab.json");
    writeBinaryVoice(folder / defaultVoicePath(repository));
    written.push_back(defaultVoicePath(repository));
    if (repository == Repository::mandarin) {
        // The polyphone model sits in a subfolder of its own and is written directly, so ballast,
        // legacy and replaced stages do not apply to it.
        writeStage(folder / "g2pw", polyphoneModel());
        written.push_back("g2pw/g2pw.mlmodelc");
    }
    return written;
}

}  // namespace testing::kokoro
