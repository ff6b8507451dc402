/*
 * Builds a folder of small Core ML bundles for a chunked speech recogniser, with programs
 * assembled as MIL text so that the outputs follow the inputs by fixed rules. Tones found in the
 * mel input pick ids from the script's tables, the encoder puts those ids in the first rows of its
 * frames, the prediction network turns the fed token into signs of its hidden state, and the joint
 * compares the two to score the next id. The statement helpers share one space of value names, so
 * a renamed value must change wherever a later helper reads it. Weights are registered with the
 * writer under the same names as the {{...}} lines in the text. Functions ending in Bundle return
 * a writer that has not been written yet, and writeModelSet puts the whole set into one folder.
 * Optional costly work joins the scripted results only after being multiplied by zero.
 */
#include "testing/nemotron/NemotronModelSet.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/coreml/BundleWriter.h"

namespace testing::nemotron {

namespace fs = std::filesystem;
namespace ts = testing::streaming;
using W = BundleWriter::WeightType;

// Feed-forward layers of real cost over the [1, D, T] `source`, added to it multiplied by zero: `result`
// holds the same bits as `source`.
std::string encoderWorkStatements(BundleWriter& writer, std::int64_t D, std::int64_t T, std::int64_t layers,
                                  std::int64_t width, const std::string& source, const std::string& result) {
    using ts::fp32;
    using ts::ints;
    using ts::number;
    using ts::statement;
    const std::int64_t Wd = width;
    // linear works on the last axis, so the features are moved there first and moved back after
    // the last layer. "work0" is the input of layer 0 and "work" + (l + 1) the output of layer l;
    // with no layers the text simply transposes there and back.
    std::string text =
        statement(fp32({1, T, D}), "work0", "transpose(x = " + source + ", perm = " + ints({0, 2, 1}) + ")");
    for (std::int64_t l = 0; l < layers; ++l) {
        const std::string n = number(l), next = number(l + 1);
        // Three seeds per layer, so no two weights of the stack share one: layer 0 takes 100, 101
        // and 102, layer 1 takes 103, 104 and 105.
        const auto salt = static_cast<std::uint32_t>(100 + 3 * l);
        writer.weight("workIn" + n, ts::seededValues(static_cast<std::size_t>(Wd * D), salt, 0.02f), {Wd, D});
        writer.weight("workInBias" + n, ts::seededValues(static_cast<std::size_t>(Wd), salt + 1, 0.1f), {Wd});
        writer.weight("workOut" + n, ts::seededValues(static_cast<std::size_t>(D * Wd), salt + 2, 0.02f),
                      {D, Wd});
        // Each weight is named in the text ahead of the statements that read it, under exactly the
        // name it was registered with above.
        text +=
            "        {{workIn" + n + "}}\n        {{workInBias" + n + "}}\n        {{workOut" + n + "}}\n";
        text += statement(fp32({1, T, Wd}), "workH" + n,
                          "linear(x = work" + n + ", weight = workIn" + n + ", bias = workInBias" + n + ")");
        text += statement(fp32({1, T, Wd}), "workR" + n, "relu(x = workH" + n + ")");
        text +=
            statement(fp32({1, T, D}), "workO" + n, "linear(x = workR" + n + ", weight = workOut" + n + ")");
        // The residual sum keeps the shape [1, T, D], which is what lets any number of layers
        // follow one another.
        text += statement(fp32({1, T, D}), "work" + next, "add(x = work" + n + ", y = workO" + n + ")");
    }
    text += statement(fp32({1, D, T}), "workT",
                      "transpose(x = work" + number(layers) + ", perm = " + ints({0, 2, 1}) + ")");
    // The result depends on the work through this product, so the layers stay on the path to the
    // output. The work has to remain finite: infinity times zero is NaN and would spoil the sum
    // below.
    text += statement(fp32({1, D, T}), "workZero", "mul(x = workT, y = fp32(0))");
    text += statement(fp32({1, D, T}), result, "add(x = " + source + ", y = workZero)");
    return text;
}

namespace {

constexpr std::int64_t kMelBands = 128;
constexpr std::int64_t kMelPerFrame = 8;        // mel frames behind one encoder frame
constexpr float kSilenceLevel = 0.5f;           // mean log-mel a tone must pass (zeros and silence do not)
constexpr std::int64_t kEmbeddedTokens = 2048;  // rows of the embedding: every id of kTokenBits bits
// Equals the number of rows listed before "padding" in the encoder's concat. A row added there
// needs this count raised too, or the encoder frame no longer has D features.
constexpr std::int64_t kScriptedFeatures = 9;   // features of "encoded" that carry something
constexpr std::int64_t kJointWidth = 640;       // the real joint's hidden width

using ts::fp32;
using ts::int32;
using ts::ints;
using ts::number;
using ts::outputList;
using ts::shapeText;
using ts::sliceOf;
using ts::statement;

std::vector<std::int64_t> zerosLike(std::size_t rank) {
    return std::vector<std::int64_t>(rank, 0);
}

std::vector<std::int64_t> onesLike(std::size_t rank) {
    return std::vector<std::int64_t>(rank, 1);
}

// ----- encoder -----

// Statements that turn the scripted [1, D, T] "scripted" into the wanted "encoded".
std::string encodedStatements(BundleWriter& writer, const ModelSetOptions& options, std::int64_t D,
                              std::int64_t T) {
    // The work, when asked for, comes first and replaces the source, so its cost is paid in every
    // one of the output cases below, including the all-zero one.
    std::string text;
    std::string source = "scripted";
    if (options.encoderWorkLayers > 0) {
        text += encoderWorkStatements(writer, D, T, options.encoderWorkLayers, options.encoderWorkWidth,
                                      "scripted", "worked");
        source = "worked";
    }
    switch (options.encoded) {
        case EncodedOutput::scripted:
            text += statement(fp32({1, D, T}), "encoded", "identity(x = " + source + ")");
            break;
        case EncodedOutput::allZero:
            text += statement(fp32({1, D, T}), "encoded", "mul(x = " + source + ", y = fp32(0))");
            break;
        case EncodedOutput::singleNonZero: {
            // The values are laid out row by row, so the last of the D × T is feature D - 1 of
            // frame T - 1. A check that looks only at the first features or the first frames would
            // take this output for all zeros.
            std::vector<float> last(static_cast<std::size_t>(D * T), 0.0f);
            last.back() = 1.0f;
            writer.weight("lastOne", last, {1, D, T}, W::float32);
            text += "        {{lastOne}}\n";
            text += statement(fp32({1, D, T}), "silenced", "mul(x = " + source + ", y = fp32(0))");
            text += statement(fp32({1, D, T}), "encoded", "add(x = silenced, y = lastOne)");
            break;
        }
        case EncodedOutput::batchOfTwo:
            // Only the batch dimension is wrong here: both halves are the same valid frames, so
            // the shape alone tells this output from a good one.
            text += statement(fp32({2, D, T}), "encoded",
                              "concat(values = (" + source + ", " + source + "), axis = int32(0))");
            break;
    }
    return text;
}

// ----- prediction network and joint -----

void addDecoderWeights(BundleWriter& writer, const ModelSetOptions& options) {
    // The first layer's weights carry the token and are needed in every variant. The second
    // layer's exist for cost alone; their 4 × H rows are the LSTM's four gates side by side.
    const std::int64_t H = options.decoderHidden;
    ts::addTokenBitsLstmWeights(writer, H, kEmbeddedTokens);
    if (options.realWork) {
        writer.weight("wih1", ts::seededValues(static_cast<std::size_t>(4 * H * H), 21, 0.04f), {4 * H, H});
        writer.weight("whh1", ts::seededValues(static_cast<std::size_t>(4 * H * H), 22, 0.04f), {4 * H, H});
        writer.weight("lstmBias1", ts::seededValues(static_cast<std::size_t>(4 * H), 23, 0.1f), {4 * H});
    }
}

// Statements from "token", "h_in" and "c_in" to "h_out", "c_out" and the [1, H, 1] "decoderStep".
std::string decoderStatements(const ModelSetOptions& options) {
    // The states have the shape [L, 1, H] with one row per layer. Row 0 drives the layer that
    // encodes the token; the other rows must come out again in their old places, because the
    // caller feeds the outputs back as the next inputs.
    const std::int64_t H = options.decoderHidden, L = options.decoderLayers;
    std::string text;
    text += statement(fp32({1, 1, H}), "h3", sliceOf("h_in", {0, 0, 0}, {1, 1, H}));
    text += statement(fp32({1, 1, H}), "c3", sliceOf("c_in", {0, 0, 0}, {1, 1, H}));
    // The slices keep three dimensions while lstm takes its initial states as [1, H], hence the
    // reshape.
    text += statement(fp32({1, H}), "h0", "reshape(x = h3, shape = " + ints({1, H}) + ")");
    text += statement(fp32({1, H}), "c0", "reshape(x = c3, shape = " + ints({1, H}) + ")");
    text += ts::tokenBitsLstmStatements("token", H, "h0", "c0");
    // These lists collect the layers' new states in layer order for the concat at the end. "step"
    // names the value that becomes the decoder output.
    std::string hLayers = "hn", cLayers = "cn", step = "hn";
    if (options.realWork && L >= 2) {
        // A second layer of real work whose state is the real one and whose output is multiplied by zero.
        text += "        {{wih1}}\n        {{whh1}}\n        {{lstmBias1}}\n";
        text += statement(fp32({1, 1, H}), "h13", sliceOf("h_in", {1, 0, 0}, {1, 1, H}));
        text += statement(fp32({1, 1, H}), "c13", sliceOf("c_in", {1, 0, 0}, {1, 1, H}));
        text += statement(fp32({1, H}), "h10", "reshape(x = h13, shape = " + ints({1, H}) + ")");
        text += statement(fp32({1, H}), "c10", "reshape(x = c13, shape = " + ints({1, H}) + ")");
        text +=
            "        (" + fp32({1, 1, H}) + " lstmOut1, " + fp32({1, 1, H}) + " hn1, " + fp32({1, 1, H}) +
            " cn1) = lstm(x = lstmOut, initial_h = h10, initial_c = c10, weight_ih = wih1, weight_hh = whh1, "
            "bias = lstmBias1, direction = string(\"forward\"), output_sequence = bool(false))[name = "
            "string(\"lstm1\")];\n";
        text += statement(fp32({1, 1, H}), "layerZero", "mul(x = lstmOut1, y = fp32(0))");
        // Adding the zeroed output ties the second layer to the decoder step, while the signs the
        // joint reads still come from "hn" alone.
        text += statement(fp32({1, 1, H}), "stepSum", "add(x = hn, y = layerZero)");
        hLayers += ", hn1";
        cLayers += ", cn1";
        step = "stepSum";
        if (L > 2) {
            // Layers 0 and 1 have been computed, so only the rest is copied: L = 5 takes three
            // rows from row 2. Without the real work the copy starts at row 1 and takes four.
            text += statement(fp32({L - 2, 1, H}), "hRest", sliceOf("h_in", {2, 0, 0}, {L - 2, 1, H}));
            text += statement(fp32({L - 2, 1, H}), "cRest", sliceOf("c_in", {2, 0, 0}, {L - 2, 1, H}));
            hLayers += ", hRest";
            cLayers += ", cRest";
        }
    } else if (L > 1) {
        // The other layers' states pass through unchanged.
        text += statement(fp32({L - 1, 1, H}), "hRest", sliceOf("h_in", {1, 0, 0}, {L - 1, 1, H}));
        text += statement(fp32({L - 1, 1, H}), "cRest", sliceOf("c_in", {1, 0, 0}, {L - 1, 1, H}));
        hLayers += ", hRest";
        cLayers += ", cRest";
    }
    // One layer needs no concat, but the outputs still need their public names, which identity
    // gives them.
    if (L == 1) {
        text += statement(fp32({1, 1, H}), "h_out", "identity(x = hn)");
        text += statement(fp32({1, 1, H}), "c_out", "identity(x = cn)");
    } else {
        text += statement(fp32({L, 1, H}), "h_out", "concat(values = (" + hLayers + "), axis = int32(0))");
        text += statement(fp32({L, 1, H}), "c_out", "concat(values = (" + cLayers + "), axis = int32(0))");
    }
    // The joint takes the decoder step with features in the middle and time last, so [1, 1, H]
    // becomes [1, H, 1].
    text += statement(fp32({1, H, 1}), "decoderStep",
                      "reshape(x = " + step + ", shape = " + ints({1, H, 1}) + ")");
    return text;
}

// Logits the joint's real work scores.
std::int64_t workLogitsOf(const ModelSetOptions& options) {
    // Zero or less means the ordinary 1025 logits. A larger count makes the last layer wider for
    // cost only, since the joint cuts its result back to 1025; a smaller one could not fill that
    // cut and is refused.
    if (options.realWorkLogits <= 0) return kLogits;
    if (options.realWorkLogits < kLogits)
        throw std::invalid_argument("the joint's work scores at least 1025 logits");
    return options.realWorkLogits;
}

// Registers what jointStatements names, under the same conditions: the prompt table only with a
// limit above zero, the six projection weights only with real work. Both functions must test the
// options alike, or the text names a weight that was not registered.
void addJointWeights(BundleWriter& writer, const ModelSetOptions& options) {
    std::vector<float> powers(ts::kTokenBits);
    for (int bit = 0; bit < ts::kTokenBits; ++bit)
        powers[static_cast<std::size_t>(bit)] = static_cast<float>(1 << bit);
    // Place values for turning the bits of the decoder step back into an id. Bits 0, 1 and 3 set
    // give 1 + 2 + 8 = 11. The scripted tables ask for float32, which holds these whole numbers
    // exactly, as the later equality tests require.
    writer.weight("powers", powers, {1, ts::kTokenBits, 1}, W::float32);
    // A table of ones, so looking up an id within its 2048 rows gives 1 and leaves the answer as
    // it was.
    writer.weight("valid", std::vector<float>(static_cast<std::size_t>(kEmbeddedTokens), 1.0f),
                  {kEmbeddedTokens}, W::float32);
    std::vector<float> positions(static_cast<std::size_t>(kLogits));
    for (std::int64_t k = 0; k < kLogits; ++k) positions[static_cast<std::size_t>(k)] = static_cast<float>(k);
    writer.weight("positions", positions, {1, 1, 1, kLogits}, W::float32);
    if (options.jointPromptLimit > 0)
        writer.weight("promptValid",
                      std::vector<float>(static_cast<std::size_t>(options.jointPromptLimit), 1.0f),
                      {options.jointPromptLimit}, W::float32);
    if (options.realWork) {
        // The projections follow the options' encoder and decoder sizes, so a caller that changes
        // the frame's width must pass the same options here and to jointStatements.
        const std::int64_t D = options.encoderDim, H = options.decoderHidden, J = kJointWidth;
        writer.weight("encW", ts::seededValues(static_cast<std::size_t>(J * D), 7, 0.03f), {J, D});
        writer.weight("encB", ts::seededValues(static_cast<std::size_t>(J), 8, 0.1f), {J});
        writer.weight("decW", ts::seededValues(static_cast<std::size_t>(J * H), 9, 0.04f), {J, H});
        writer.weight("decB", ts::seededValues(static_cast<std::size_t>(J), 10, 0.1f), {J});
        const std::int64_t V = workLogitsOf(options);
        writer.weight("outW", ts::seededValues(static_cast<std::size_t>(V * J), 11, 0.04f), {V, J});
        writer.weight("outB", ts::seededValues(static_cast<std::size_t>(V), 12, 0.1f), {V});
    }
}

// Statements from the [1, D, 1] encoder frame and the [1, H, 1] decoder step to "logits" [1, 1, 1, 1025].
std::string jointStatements(const std::string& encoder, const std::string& decoder,
                            const ModelSetOptions& options) {
    const std::int64_t B = ts::kTokenBits;
    std::string text = "        {{powers}}\n        {{valid}}\n        {{positions}}\n";
    // Rows 0 and 1 of the frame are the first and second id the encoder wrote for it. The rest of
    // the frame has no say in the scripted answer, apart from row 7 when a prompt limit is set.
    text += statement(fp32({1, 1, 1}), "first", sliceOf(encoder, {0, 0, 0}, {1, 1, 1}));
    text += statement(fp32({1, 1, 1}), "second", sliceOf(encoder, {0, 1, 0}, {1, 1, 1}));
    text += statement(fp32({1, B, 1}), "bits", sliceOf(decoder, {0, 0, 0}, {1, B, 1}));
    // Only the sign of each of the first B features counts, so the size of the LSTM's values does
    // not matter. Each positive one adds its power of two, and the sum is the token last fed to
    // the prediction network.
    text += statement("tensor<bool, " + shapeText({1, B, 1}) + ">", "on", "greater(x = bits, y = fp32(0))");
    text += statement(fp32({1, B, 1}), "onValue", "cast(x = on, dtype = string(\"fp32\"))");
    text += statement(fp32({1, B, 1}), "weighted", "mul(x = onValue, y = powers)");
    text += statement(fp32({1, 1, 1}), "last",
                      "reduce_sum(x = weighted, axes = tensor<int32, [1]>([1]), keep_dims = bool(true))");
    // After the first token the second; after a second that is a token of its own, nothing more.
    text += statement("tensor<bool, [1, 1, 1]>", "same", "equal(x = last, y = first)");
    text += statement("tensor<bool, [1, 1, 1]>", "afterSecond", "equal(x = last, y = second)");
    // When the last token is the blank and the second id is the blank too, "afterSecond" is true
    // although nothing was emitted. Without this test such a frame would answer blank and its
    // first id would be lost.
    text += statement("tensor<bool, [1, 1, 1]>", "secondIsToken",
                      "not_equal(x = second, y = fp32(" + number(kBlankId) + "))");
    text += statement("tensor<bool, [1, 1, 1]>", "done", "logical_and(x = afterSecond, y = secondIsToken)");
    text += statement(fp32({1, 1, 1}), "orBlank",
                      "select(cond = done, a = fp32(" + number(kBlankId) + "), b = first)");
    // "same" is tested ahead of "done". For a frame with ids 5 and 9, a last token of 3 gives 5,
    // then 5 gives 9, then 9 gives the blank. A following frame with the same ids gives the blank
    // at once, so a tone held over several frames is spelled once.
    text += statement(fp32({1, 1, 1}), "chosen", "select(cond = same, a = second, b = orBlank)");
    text += statement(int32({1, 1, 1}), "firstIndex", "cast(x = first, dtype = string(\"int32\"))");
    text += statement(fp32({1, 1, 1}), "ok", "gather(x = valid, indices = firstIndex, axis = int32(0))");
    // Multiplying by the looked-up one keeps the gather on the path to the logits without changing
    // the chosen id.
    text += statement(fp32({1, 1, 1}), "checked", "mul(x = chosen, y = ok)");
    text +=
        statement(fp32({1, 1, 1, 1}), "checked4", "reshape(x = checked, shape = " + ints({1, 1, 1, 1}) + ")");
    if (options.jointPromptLimit > 0) {
        // Row 7 of the frame (the prompt of the multilingual encoder) indexes a table of the limit's
        // size: a prompt past it makes the prediction fail.
        text += "        {{promptValid}}\n";
        // With a limit of 128 the prompts 0 to 127 find a one and leave the chosen id unchanged.
        // The row number is a fixed agreement with the encoder's feature order, so it must move if
        // those rows do.
        text += statement(fp32({1, 1, 1}), "promptRow", sliceOf(encoder, {0, 7, 0}, {1, 1, 1}));
        text += statement(int32({1, 1, 1}), "promptIndex", "cast(x = promptRow, dtype = string(\"int32\"))");
        text += statement(fp32({1, 1, 1}), "promptOk",
                          "gather(x = promptValid, indices = promptIndex, axis = int32(0))");
        text += statement(fp32({1, 1, 1, 1}), "checkedBase",
                          "reshape(x = checked, shape = " + ints({1, 1, 1, 1}) + ")");
        text += statement(fp32({1, 1, 1, 1}), "promptOk4",
                          "reshape(x = promptOk, shape = " + ints({1, 1, 1, 1}) + ")");
        text += statement(fp32({1, 1, 1, 1}), "checkedPrompt", "mul(x = checkedBase, y = promptOk4)");
        text += statement(fp32({1, 1, 1, kLogits}), "distance", "sub(x = positions, y = checkedPrompt)");
    } else {
        text += statement(fp32({1, 1, 1, kLogits}), "distance", "sub(x = positions, y = checked4)");
    }
    // The score of id k is minus its distance from the chosen id, which gives a single maximum.
    // For a chosen 5 the scores of ids 4, 5 and 6 are -1, 0 and -1, so the arg-max is 5.
    text += statement(fp32({1, 1, 1, kLogits}), "magnitude", "abs(x = distance)");
    if (!options.realWork) {
        text += statement(fp32({1, 1, 1, kLogits}), "logits", "mul(x = magnitude, y = fp32(-1))");
        return text;
    }
    const std::int64_t D = options.encoderDim, H = options.decoderHidden, J = kJointWidth;
    text +=
        "        {{encW}}\n        {{encB}}\n        {{decW}}\n        {{decB}}\n        {{outW}}\n        "
        "{{outB}}\n";
    // From here both inputs also go through two projections, a sum, a relu and a scoring layer, as
    // a joint of that width would do. The scripted scores are already complete in "scored".
    text += statement(fp32({1, 1, 1, kLogits}), "scored", "mul(x = magnitude, y = fp32(-1))");
    text += statement(fp32({1, D}), "e", "reshape(x = " + encoder + ", shape = " + ints({1, D}) + ")");
    text += statement(fp32({1, H}), "d", "reshape(x = " + decoder + ", shape = " + ints({1, H}) + ")");
    text += statement(fp32({1, J}), "ep", "linear(x = e, weight = encW, bias = encB)");
    text += statement(fp32({1, J}), "dp", "linear(x = d, weight = decW, bias = decB)");
    text += statement(fp32({1, J}), "s", "add(x = ep, y = dp)");
    text += statement(fp32({1, J}), "r", "relu(x = s)");
    const std::int64_t V = workLogitsOf(options);
    if (V == kLogits) {
        text += statement(fp32({1, kLogits}), "real", "linear(x = r, weight = outW, bias = outB)");
    } else {
        text += statement(fp32({1, V}), "realWide", "linear(x = r, weight = outW, bias = outB)");
        // Only the first 1025 of the wider scores are kept, to match the shape of the scripted
        // ones. All V are still computed by the layer above.
        text += statement(fp32({1, kLogits}), "real", sliceOf("realWide", {0, 0}, {1, kLogits}));
    }
    text += statement(fp32({1, 1, 1, kLogits}), "real4",
                      "reshape(x = real, shape = " + ints({1, 1, 1, kLogits}) + ")");
    // Zeroed before the sum, so the arg-max stays with the scripted id whatever the seeded weights
    // produce.
    text += statement(fp32({1, 1, 1, kLogits}), "nothing", "mul(x = real4, y = fp32(0))");
    text += statement(fp32({1, 1, 1, kLogits}), "logits", "add(x = scored, y = nothing)");
    return text;
}

// Gives the program's parameter text for the states. addStateInputs declares the same two to the
// writer, so names, shapes and order have to change in both together.
std::string stateInputs(const ModelSetOptions& options) {
    const std::string S = fp32({options.decoderLayers, 1, options.decoderHidden});
    return S + " h_in, " + S + " c_in";
}

void addStateInputs(BundleWriter& writer, const ModelSetOptions& options) {
    writer.input({"h_in", "MultiArray", "Float32", {options.decoderLayers, 1, options.decoderHidden}});
    writer.input({"c_in", "MultiArray", "Float32", {options.decoderLayers, 1, options.decoderHidden}});
}

}  // namespace

BundleWriter decoderBundle(const fs::path& bundle, const ModelSetOptions& options) {
    const std::int64_t H = options.decoderHidden, steps = options.decoderSteps;
    // Checked before the writer is made. With no steps the concat below would still list one value
    // while the declared output had a length of zero.
    if (steps < 1) throw std::invalid_argument("the prediction output needs at least one step");
    BundleWriter writer(bundle);
    addDecoderWeights(writer, options);
    std::string body = decoderStatements(options);
    if (steps == 1) {
        body += statement(fp32({1, H, 1}), "decoder_out", "identity(x = decoderStep)");
    } else {
        // Step 0 is the true output and every later step its negative. The joint reads tokens from
        // signs, so a reader that takes the wrong step gets the opposite bits and a different
        // token. For steps = 3 the values are decoderStep, negated, negated.
        body += statement(fp32({1, H, 1}), "negated", "mul(x = decoderStep, y = fp32(-1))");
        std::string values = "decoderStep";
        for (std::int64_t s = 1; s < steps; ++s) values += ", negated";
        body += statement(fp32({1, H, steps}), "decoder_out",
                          "concat(values = (" + values + "), axis = int32(2))");
    }
    // The omitted names are passed only to the list of returned values; the body still computes
    // them all. The input calls after this repeat the parameters of main with the same names,
    // types and shapes.
    writer.program(ts::milHeader() +
                   "    func main<ios17>(tensor<int32, [1, 1]> token, tensor<int32, [1]> token_length, " +
                   stateInputs(options) + ") {\n" + body + "    } -> (" +
                   outputList({"decoder_out", "h_out", "c_out"}, options.omittedDecoderOutputs) + ");\n}\n");
    writer.input({"token", "MultiArray", "Int32", {1, 1}});
    writer.input({"token_length", "MultiArray", "Int32", {1}});
    addStateInputs(writer, options);
    writer.author("Aurelon test fixtures");
    return writer;
}

void writeDecoder(const fs::path& bundle, const ModelSetOptions& options) {
    decoderBundle(bundle, options).write();
}

BundleWriter jointBundle(const fs::path& bundle, const ModelSetOptions& options) {
    const std::int64_t D = options.encoderDim, H = options.decoderHidden;
    BundleWriter writer(bundle);
    addJointWeights(writer, options);
    // The two names handed to jointStatements are the program's own parameters here, while the
    // fused programs pass values computed inside the body. The statements are otherwise the same,
    // so separate and fused models give the same scores for the same frame and token.
    writer.program(ts::milHeader() + "    func main<ios17>(" + fp32({1, D, 1}) + " encoder, " +
                   fp32({1, H, 1}) + " decoder) {\n" + jointStatements("encoder", "decoder", options) +
                   "    } -> (" + outputList({"logits"}, options.omittedJointOutputs) + ");\n}\n");
    writer.input({"encoder", "MultiArray", "Float32", {1, D, 1}});
    writer.input({"decoder", "MultiArray", "Float32", {1, H, 1}});
    writer.author("Aurelon test fixtures");
    return writer;
}

void writeJoint(const fs::path& bundle, const ModelSetOptions& options) {
    jointBundle(bundle, options).write();
}

namespace {

// The fused decoder and joint: a token, its length, the two states and one encoder frame in; the
// logits (with `argmax`: the arg-max token id of them) and the two new states out.
BundleWriter fusedDecoderJointBundle(const fs::path& bundle, const ModelSetOptions& options, bool argmax) {
    const std::int64_t D = options.encoderDim;
    BundleWriter writer(bundle);
    addDecoderWeights(writer, options);
    addJointWeights(writer, options);
    // The decoder statements come first because the joint reads their "decoderStep" directly. Both
    // texts land in one function, so a value name used in one must not be defined again in the
    // other.
    std::string body = decoderStatements(options) + jointStatements("encoder", "decoderStep", options);
    if (argmax) {
        // The logits have the shape [1, 1, 1, 1025]; reducing axis 3 without keeping it leaves one
        // id of shape [1, 1, 1]. The logits then stay inside the program and are not returned.
        body += statement(int32({1, 1, 1}), "token_id",
                          "reduce_argmax(x = logits, axis = int32(3), keep_dims = bool(false))");
    }
    writer.program(
        ts::milHeader() +
        "    func main<ios17>(tensor<int32, [1, 1]> token, tensor<int32, [1]> token_length, " +
        stateInputs(options) + ", " + fp32({1, D, 1}) + " encoder) {\n" + body + "    } -> (" +
        outputList({argmax ? "token_id" : "logits", "h_out", "c_out"}, options.omittedFusedOutputs) +
        ");\n}\n");
    writer.input({"token", "MultiArray", "Int32", {1, 1}});
    writer.input({"token_length", "MultiArray", "Int32", {1}});
    addStateInputs(writer, options);
    writer.input({"encoder", "MultiArray", "Float32", {1, D, 1}});
    writer.author("Aurelon test fixtures");
    return writer;
}

}  // namespace

BundleWriter fusedBundle(const fs::path& bundle, const ModelSetOptions& options) {
    return fusedDecoderJointBundle(bundle, options, false);
}

void writeFused(const fs::path& bundle, const ModelSetOptions& options) {
    fusedBundle(bundle, options).write();
}

BundleWriter fusedArgmaxBundle(const fs::path& bundle, const ModelSetOptions& options) {
    return fusedDecoderJointBundle(bundle, options, true);
}

BundleWriter fusedProjectedBundle(const fs::path& bundle, const ModelSetOptions& options) {
    BundleWriter writer(bundle);
    // Works on a copy, so the caller's options stay as they were. The frame is already 640 wide,
    // so the joint's first projection becomes 640 × 640, and the prompt lookup is off because row
    // 7 of such a frame is not treated as a prompt.
    ModelSetOptions own = options;
    own.jointPromptLimit = 0;
    own.encoderDim = kJointWidth;
    addDecoderWeights(writer, own);
    addJointWeights(writer, own);
    // Going from [1, 1, 640] to [1, 640, 1] needs no transpose, since only one dimension is longer
    // than 1. Feature 0 stays the first id and feature 1 the second, which is where
    // jointStatements looks for them.
    std::string body = statement(fp32({1, kJointWidth, 1}), "frame",
                                 "reshape(x = encoder_proj, shape = " + ints({1, kJointWidth, 1}) + ")");
    body += decoderStatements(own) + jointStatements("frame", "decoderStep", own);
    writer.program(ts::milHeader() +
                   "    func main<ios17>(tensor<int32, [1, 1]> token, tensor<int32, [1]> token_length, " +
                   stateInputs(own) + ", " + fp32({1, 1, kJointWidth}) + " encoder_proj) {\n" + body +
                   "    } -> (" + outputList({"logits", "h_out", "c_out"}, options.omittedFusedOutputs) +
                   ");\n}\n");
    writer.input({"token", "MultiArray", "Int32", {1, 1}});
    writer.input({"token_length", "MultiArray", "Int32", {1}});
    addStateInputs(writer, own);
    writer.input({"encoder_proj", "MultiArray", "Float32", {1, 1, kJointWidth}});
    writer.author("Aurelon test fixtures");
    return writer;
}

BundleWriter batchedProjectedJointBundle(const fs::path& bundle, const ModelSetOptions& options,
                                         std::int64_t K, bool halfLogits) {
    // Scores K projected frames against one decoder step. Features are the last axis here and
    // frames the middle one, the reverse of the single-frame joint, so the ids are cut from
    // features 0 and 1 of every frame.
    const std::int64_t B = ts::kTokenBits, H = options.decoderHidden, J = kJointWidth;
    BundleWriter writer(bundle);
    std::vector<float> powers(ts::kTokenBits);
    for (int bit = 0; bit < ts::kTokenBits; ++bit)
        powers[static_cast<std::size_t>(bit)] = static_cast<float>(1 << bit);
    writer.weight("powers", powers, {1, B, 1}, W::float32);
    std::vector<float> positions(static_cast<std::size_t>(kLogits));
    for (std::int64_t k = 0; k < kLogits; ++k) positions[static_cast<std::size_t>(k)] = static_cast<float>(k);
    writer.weight("positions", positions, {1, 1, 1, kLogits}, W::float32);
    std::string body = "        {{powers}}\n        {{positions}}\n";
    body += statement(fp32({1, K, 1}), "first", sliceOf("encoder_proj", {0, 0, 0}, {1, K, 1}));
    body += statement(fp32({1, K, 1}), "second", sliceOf("encoder_proj", {0, 0, 1}, {1, K, 1}));
    body += statement(fp32({1, B, 1}), "bits", sliceOf("decoder", {0, 0, 0}, {1, B, 1}));
    body += statement("tensor<bool, " + shapeText({1, B, 1}) + ">", "on", "greater(x = bits, y = fp32(0))");
    body += statement(fp32({1, B, 1}), "onValue", "cast(x = on, dtype = string(\"fp32\"))");
    body += statement(fp32({1, B, 1}), "weighted", "mul(x = onValue, y = powers)");
    body += statement(fp32({1, 1, 1}), "last",
                      "reduce_sum(x = weighted, axes = tensor<int32, [1]>([1]), keep_dims = bool(true))");
    // "last" has a single value and is compared with all K rows by broadcasting. Each row is
    // therefore answered as if it came next after the same token. With last = 9, rows (5, 9) and
    // (7, 2) give the blank and 7; rows after that 7 do not take it into account.
    body += statement("tensor<bool, " + shapeText({1, K, 1}) + ">", "same", "equal(x = first, y = last)");
    body +=
        statement("tensor<bool, " + shapeText({1, K, 1}) + ">", "afterSecond", "equal(x = second, y = last)");
    body += statement("tensor<bool, " + shapeText({1, K, 1}) + ">", "secondIsToken",
                      "not_equal(x = second, y = fp32(" + number(kBlankId) + "))");
    body += statement("tensor<bool, " + shapeText({1, K, 1}) + ">", "done",
                      "logical_and(x = afterSecond, y = secondIsToken)");
    // Builds the blank as a value of the shape [1, K, 1], so both branches of the select have one
    // entry per frame.
    body += statement(fp32({1, K, 1}), "blanks", "mul(x = first, y = fp32(0))");
    body += statement(fp32({1, K, 1}), "blankRow", "add(x = blanks, y = fp32(" + number(kBlankId) + "))");
    body += statement(fp32({1, K, 1}), "orBlank", "select(cond = done, a = blankRow, b = first)");
    body += statement(fp32({1, K, 1}), "chosen", "select(cond = same, a = second, b = orBlank)");
    body +=
        statement(fp32({1, K, 1, 1}), "chosen4", "reshape(x = chosen, shape = " + ints({1, K, 1, 1}) + ")");
    // Positions [1, 1, 1, 1025] minus ids [1, K, 1, 1] broadcast to one row of 1025 scores per
    // frame.
    body += statement(fp32({1, K, 1, kLogits}), "distance", "sub(x = positions, y = chosen4)");
    body += statement(fp32({1, K, 1, kLogits}), "magnitude", "abs(x = distance)");
    body += statement(fp32({1, K, 1, kLogits}), "scores", "mul(x = magnitude, y = fp32(-1))");
    std::string scored = "scores";
    if (options.realWork) {
        // The real joint's work for K frames at once (the decoder step projected to 640, added to every
        // projected frame, rectified, scored), multiplied by zero into the scripted scores.
        const std::int64_t V = workLogitsOf(options);
        // Other seeds than the single-frame joint's, and no encoder projection, because the frames
        // arrive already projected.
        writer.weight("batchDecW", ts::seededValues(static_cast<std::size_t>(J * H), 30, 0.04f), {J, H});
        writer.weight("batchOutW", ts::seededValues(static_cast<std::size_t>(V * J), 31, 0.04f), {V, J});
        writer.weight("batchOutB", ts::seededValues(static_cast<std::size_t>(V), 32, 0.1f), {V});
        body += "        {{batchDecW}}\n        {{batchOutW}}\n        {{batchOutB}}\n";
        body += statement(fp32({1, H}), "d", "reshape(x = decoder, shape = " + ints({1, H}) + ")");
        body += statement(fp32({1, J}), "dp", "linear(x = d, weight = batchDecW)");
        // The extra dimension lets the one projected decoder step be added to each of the K
        // frames.
        body += statement(fp32({1, 1, J}), "dp3", "reshape(x = dp, shape = " + ints({1, 1, J}) + ")");
        body += statement(fp32({1, K, J}), "s", "add(x = encoder_proj, y = dp3)");
        body += statement(fp32({1, K, J}), "r", "relu(x = s)");
        body += statement(fp32({1, K, V}), "realWide", "linear(x = r, weight = batchOutW, bias = batchOutB)");
        // Taken for every V: at 1025 the slice covers the whole row, beyond that it drops the
        // surplus scores.
        body += statement(fp32({1, K, kLogits}), "real", sliceOf("realWide", {0, 0, 0}, {1, K, kLogits}));
        body += statement(fp32({1, K, 1, kLogits}), "real4",
                          "reshape(x = real, shape = " + ints({1, K, 1, kLogits}) + ")");
        body += statement(fp32({1, K, 1, kLogits}), "nothing", "mul(x = real4, y = fp32(0))");
        body += statement(fp32({1, K, 1, kLogits}), "worked", "add(x = scores, y = nothing)");
        scored = "worked";
    }
    // The scripted scores are whole numbers, and float16 holds whole numbers up to 2048 exactly.
    // Distances among 1025 ids reach at most 1024, so the cast changes neither the scores nor the
    // arg-max.
    if (halfLogits)
        body += statement("tensor<fp16, " + shapeText({1, K, 1, kLogits}) + ">", "logits",
                          "cast(x = " + scored + ", dtype = string(\"fp16\"))");
    else
        body += statement(fp32({1, K, 1, kLogits}), "logits", "identity(x = " + scored + ")");
    writer.program(ts::milHeader() + "    func main<ios17>(" + fp32({1, K, J}) + " encoder_proj, " +
                   fp32({1, H, 1}) + " decoder) {\n" + body + "    } -> (logits);\n}\n");
    writer.input({"encoder_proj", "MultiArray", "Float32", {1, K, J}});
    writer.input({"decoder", "MultiArray", "Float32", {1, H, 1}});
    writer.author("Aurelon test fixtures");
    return writer;
}

namespace {

// Part of every published tier, never loaded by the recogniser.
void writePreprocessor(const fs::path& bundle, const TierGeometry& g) {
    // The samples go through unchanged; the only thing that varies between tiers is the chunk
    // length in the shape.
    BundleWriter writer(bundle);
    const std::string A = fp32({1, g.chunkSamples});
    writer.program(ts::milHeader() + "    func main<ios17>(" + A + " audio_signal) {\n" +
                   statement(A, "processed", "identity(x = audio_signal)") + "    } -> (processed);\n}\n");
    writer.input({"audio_signal", "MultiArray", "Float32", {1, g.chunkSamples}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

}  // namespace

TierGeometry geometryOf(Tier tier) {
    TierGeometry g;
    switch (tier) {
        case Tier::ms2240:
            g.chunkMs = 2240;
            g.chunkMelFrames = 224;
            break;
        case Tier::ms1120:
            g.chunkMs = 1120;
            g.chunkMelFrames = 112;
            break;
        case Tier::ms560:
            g.chunkMs = 560;
            g.chunkMelFrames = 56;
            break;
    }
    // The rest is derived from the chunk. For 2240 ms: 224 + 9 = 233 mel frames in total, 224 / 8
    // = 28 encoder frames, 224 × 160 = 35840 samples and the folder "2240ms". The cached frames
    // count towards the encoder's input but yield no encoder frames of their own.
    g.preEncodeCache = 9;
    g.totalMelFrames = g.chunkMelFrames + g.preEncodeCache;
    g.encoderFrames = g.chunkMelFrames / kMelPerFrame;
    g.chunkSamples = g.chunkMelFrames * 160;
    g.folder = number(g.chunkMs) + "ms";
    return g;
}

// Longest chunk first. The list is built once and lives until the program ends, so callers may
// keep the reference.
const std::vector<Tier>& allTiers() {
    static const std::vector<Tier> tiers{Tier::ms2240, Tier::ms1120, Tier::ms560};
    return tiers;
}

// Sizes the states and frames like a full model and turns on the work of decoder and joint. Two
// decoder layers are what lets the second LSTM run. The encoder's work has its own option and is
// not set here.
ModelSetOptions realSized(Tier tier) {
    ModelSetOptions options;
    options.tier = tier;
    options.cacheChannelShape = {1, 24, 70, 1024};
    options.cacheTimeShape = {1, 24, 1024, 8};
    options.encoderDim = 1024;
    options.decoderHidden = 640;
    options.decoderLayers = 2;
    options.realWork = true;
    return options;
}

void writeEncoder(const fs::path& bundle, const ModelSetScript& script, const ModelSetOptions& options,
                  int mark) {
    const TierGeometry g = geometryOf(options.tier);
    const std::int64_t K = kTones, M = g.totalMelFrames, T = g.encoderFrames, P = g.preEncodeCache,
                       D = options.encoderDim;
    // These checks come before any bundle is started. The nine scripted rows must fit into a
    // frame, the statements below slice the caches with four indices, and each symbol needs a tone
    // of its own.
    if (D < kScriptedFeatures) throw std::invalid_argument("the encoder needs at least 9 features");
    if (options.cacheChannelShape.size() != 4 || options.cacheTimeShape.size() != 4)
        throw std::invalid_argument("the caches have four dimensions");
    if (static_cast<int>(script.symbols.size()) > kTones)
        throw std::invalid_argument("a set spells at most " + number(kTones) + " symbols");
    BundleWriter writer(bundle);

    std::vector<std::int32_t> guard;
    std::vector<float> tableA, tableB, countMask;
    // Builds one row per tone plus row K for silence, so the tone detection's pick can index the
    // tables without a special case. Tones past the end of the script keep the default symbol and
    // behave like silence.
    for (int tone = 0; tone <= K; ++tone) {
        Symbol symbol;  // silence (row K) and tones without a symbol: blank
        if (tone < K && tone < static_cast<int>(script.symbols.size()))
            symbol = script.symbols[static_cast<std::size_t>(tone)];
        // Ordinary tones map to themselves, a failing tone to K + 1. The table "unit" has the rows
        // 0 to K, so that second lookup is out of range only for a failing tone, and only when the
        // tone is really in the input.
        guard.push_back(symbol.kind == Symbol::Kind::failEncoder ? static_cast<std::int32_t>(K + 1) : tone);
        tableA.push_back(static_cast<float>(symbol.first));
        tableB.push_back(static_cast<float>(symbol.second));
        countMask.push_back(symbol.kind == Symbol::Kind::callCount ? 1.0f : 0.0f);
    }
    writer.weight("guard", guard, {K + 1}, W::int32);
    writer.weight("unit", std::vector<float>(static_cast<std::size_t>(K + 1), 1.0f), {K + 1}, W::float32);
    writer.weight("tableA", tableA, {K + 1}, W::float32);
    writer.weight("tableB", tableB, {K + 1}, W::float32);
    writer.weight("countMask", countMask, {K + 1}, W::float32);
    writer.weight("ones", std::vector<float>(static_cast<std::size_t>(T), 1.0f), {1, 1, T}, W::float32);
    writer.weight("padding", std::vector<float>(static_cast<std::size_t>((D - kScriptedFeatures) * T), 0.0f),
                  {1, D - kScriptedFeatures, T}, W::float32);

    const auto C = options.cacheChannelShape, S = options.cacheTimeShape;
    // The first detection skips the P cached mel frames and picks one tone for each of the T
    // encoder frames, 8 mel frames apiece. The second treats the P cached frames as a single
    // frame, and its prefix keeps its value names apart from those of the first.
    std::string body = ts::toneDetectionStatements(writer, "mel", M, P, T, kMelPerFrame, kSilenceLevel);
    if (P > 0) body += ts::toneDetectionStatements(writer, "mel", M, 0, 1, P, kSilenceLevel, "carried");
    body +=
        "        {{guard}}\n        {{unit}}\n        {{tableA}}\n        {{tableB}}\n        {{countMask}}\n"
        "        {{ones}}\n        {{padding}}\n";
    const auto T2 = int32({1, T});
    body += statement(T2, "guarded", "gather(x = guard, indices = pick, axis = int32(0))");
    body += statement(fp32({1, T}), "ok", "gather(x = unit, indices = guarded, axis = int32(0))");
    body += statement(fp32({1, T}), "a0", "gather(x = tableA, indices = pick, axis = int32(0))");
    body += statement(fp32({1, T}), "b", "gather(x = tableB, indices = pick, axis = int32(0))");
    body += statement(fp32({1, T}), "isCount", "gather(x = countMask, indices = pick, axis = int32(0))");
    body += statement(fp32({1}), "calls", "cast(x = cache_len, dtype = string(\"fp32\"))");
    // Mixes two sources for the first id. For an ordinary tone isCount is 0 and keep is 1, so the
    // table's id is used. For a counting tone keep is 0 and the id is cache_len: 3 on input gives
    // token 3. As keep is made from "ok", the guarded lookup feeds the output as well.
    body += statement(fp32({1, T}), "countPart", "mul(x = isCount, y = calls)");
    body += statement(fp32({1, T}), "keep", "sub(x = ok, y = isCount)");
    body += statement(fp32({1, T}), "tablePart", "mul(x = a0, y = keep)");
    body += statement(fp32({1, T}), "a", "add(x = tablePart, y = countPart)");
    body += statement(fp32({1, 1, T}), "aRow", "reshape(x = a, shape = " + ints({1, 1, T}) + ")");
    body += statement(fp32({1, 1, T}), "bRow", "reshape(x = b, shape = " + ints({1, 1, T}) + ")");
    // Multiplying the row of ones by a single value repeats it over all T frames, so any one frame
    // is enough to read it back. The rows below use the same step.
    body += statement(fp32({1, 1, T}), "countRow", "mul(x = ones, y = calls)");
    // One element stands for the whole cache, because the program adds 1 to every element on each
    // call. Starting from zeros and handing the outputs back, the third call reads 2; a cache that
    // was reset or not passed on shows a smaller number.
    body += statement(fp32(onesLike(4)), "channelFirst", sliceOf("cache_channel", zerosLike(4), onesLike(4)));
    body += statement(fp32({1}), "channelValue", "reshape(x = channelFirst, shape = " + ints({1}) + ")");
    body += statement(fp32({1, 1, T}), "channelRow", "mul(x = ones, y = channelValue)");
    body += statement(fp32(onesLike(4)), "timeFirst", sliceOf("cache_time", zerosLike(4), onesLike(4)));
    body += statement(fp32({1}), "timeValue", "reshape(x = timeFirst, shape = " + ints({1}) + ")");
    body += statement(fp32({1, 1, T}), "timeRow", "mul(x = ones, y = timeValue)");
    if (P > 0) {
        body += statement(fp32({1, 1}), "carriedTone", "cast(x = carriedpick, dtype = string(\"fp32\"))");
        body += statement(fp32({1}), "carriedValue", "reshape(x = carriedTone, shape = " + ints({1}) + ")");
        body += statement(fp32({1, 1, T}), "carriedRow", "mul(x = ones, y = carriedValue)");
    } else {
        // Without cached frames the row says K, the same index that silence has.
        body += statement(fp32({1, 1, T}), "carriedRow", "mul(x = ones, y = fp32(" + number(K) + "))");
    }
    // Counts the mel frames whose lowest band is exactly zero, which makes zero-filled frames
    // visible in the output. Real values in that band are not counted, however quiet.
    body += statement(fp32({1, 1, M}), "band0", sliceOf("mel", {0, 0, 0}, {1, 1, M}));
    body +=
        statement("tensor<bool, " + shapeText({1, 1, M}) + ">", "isZero", "equal(x = band0, y = fp32(0))");
    body += statement(fp32({1, 1, M}), "zeroValue", "cast(x = isZero, dtype = string(\"fp32\"))");
    body += statement(fp32({1, 1}), "zeroCount",
                      "reduce_sum(x = zeroValue, axes = tensor<int32, [1]>([2]), keep_dims = bool(false))");
    body += statement(fp32({1}), "zeroFlat", "reshape(x = zeroCount, shape = " + ints({1}) + ")");
    body += statement(fp32({1, 1, T}), "zeroRow", "mul(x = ones, y = zeroFlat)");
    body += statement(fp32({1}), "lengthValue", "cast(x = mel_length, dtype = string(\"fp32\"))");
    body += statement(fp32({1, 1, T}), "lengthRow", "mul(x = ones, y = lengthValue)");
    body += statement(fp32({1, 1, T}), "markRow", "mul(x = ones, y = fp32(" + number(mark) + "))");
    // The order is an agreement with the readers: the joint takes rows 0 and 1 as ids and row 7,
    // here the mel length, when a prompt limit is set. Padding comes last and fills the frame up
    // to D features.
    body += statement(
        fp32({1, D, T}), "scripted",
        "concat(values = (aRow, bRow, countRow, channelRow, timeRow, carriedRow, zeroRow, lengthRow, "
        "markRow, padding), axis = int32(1))");
    body += encodedStatements(writer, options, D, T);
    // Each state goes out one higher than it came in, which is how the rows above show whether the
    // caller carried all three from call to call.
    body += statement(fp32(C), "cache_channel_out", "add(x = cache_channel, y = fp32(1))");
    body += statement(fp32(S), "cache_time_out", "add(x = cache_time, y = fp32(1))");
    body += statement(int32({1}), "cache_len_out", "add(x = cache_len, y = int32(1))");

    writer.program(ts::milHeader() + "    func main<ios17>(" + fp32({1, kMelBands, M}) +
                   " mel, tensor<int32, [1]> mel_length, " + fp32(C) + " cache_channel, " + fp32(S) +
                   " cache_time, tensor<int32, [1]> cache_len) {\n" + body + "    } -> (" +
                   outputList({"encoded", "cache_channel_out", "cache_time_out", "cache_len_out"},
                              options.omittedEncoderOutputs) +
                   ");\n}\n");
    writer.input({"mel", "MultiArray", "Float32", {1, kMelBands, M}});
    writer.input({"mel_length", "MultiArray", "Int32", {1}});
    writer.input({"cache_channel", "MultiArray", "Float32", C});
    writer.input({"cache_time", "MultiArray", "Float32", S});
    writer.input({"cache_len", "MultiArray", "Int32", {1}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

std::string metadataJson(const ModelSetOptions& options) {
    // A given text replaces the whole file as it stands, so it can be broken or disagree with the
    // bundles. Otherwise the shapes come from the same options as the bundles and match them.
    if (options.metadataText) return *options.metadataText;
    const TierGeometry g = geometryOf(options.tier);
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["sample_rate"] = 16000;
    json["mel_features"] = kMelBands;
    json["chunk_mel_frames"] = g.chunkMelFrames;
    json["chunk_ms"] = g.chunkMs;
    json["pre_encode_cache"] = g.preEncodeCache;
    json["total_mel_frames"] = g.totalMelFrames;
    json["vocab_size"] = 1024;
    json["blank_idx"] = kBlankId;
    json["encoder_dim"] = options.encoderDim;
    json["decoder_hidden"] = options.decoderHidden;
    json["decoder_layers"] = options.decoderLayers;
    json["cache_channel_shape"] = options.cacheChannelShape;
    json["cache_time_shape"] = options.cacheTimeShape;
    return json.dump(2);
}

std::map<std::int32_t, std::string> vocabularyOf(const ModelSetScript& script) {
    std::map<std::int32_t, std::string> vocabulary;
    // Every id below the blank gets a piece of its own first, such as "w7" after the word mark for
    // id 7, and the script's pieces then overwrite or add to these. Each token can thus be
    // recognised in the text even if the script does not name it.
    for (std::int32_t id = 0; id < kBlankId; ++id) vocabulary[id] = "\u2581w" + std::to_string(id);
    for (const auto& [id, piece] : script.pieces) vocabulary[id] = piece;
    return vocabulary;
}

std::string tokenizerJson(const ModelSetScript& script) {
    if (script.tokenizerText) return *script.tokenizerText;
    nlohmann::json json = nlohmann::json::object();
    // The ids become string keys, and this JSON type sorts them as text, so "10" stands before
    // "2". Readers have to go by key, not by position.
    for (const auto& [id, piece] : vocabularyOf(script)) json[std::to_string(id)] = piece;
    return json.dump();
}

WrittenModelSet writeModelSet(const fs::path& folder, const ModelSetScript& script,
                              const ModelSetOptions& options) {
    // The returned names are relative to the folder and use "/" for the encoder's subfolder. They
    // list only what these options caused to be written, in the order of writing.
    WrittenModelSet written;
    written.folder = folder;
    fs::create_directories(folder);
    if (options.metadata) {
        ts::writeTextFile(folder / "metadata.json", metadataJson(options));
        written.files.push_back("metadata.json");
    }
    ts::writeTextFile(folder / "tokenizer.json", tokenizerJson(script));
    written.files.push_back("tokenizer.json");
    writePreprocessor(folder / "preprocessor.mlmodelc", geometryOf(options.tier));
    writeDecoder(folder / "decoder.mlmodelc", options);
    writeJoint(folder / "joint.mlmodelc", options);
    written.files.insert(written.files.end(),
                         {"preprocessor.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc"});
    if (options.fused) {
        writeFused(folder / "decoder_joint.mlmodelc", options);
        written.files.push_back("decoder_joint.mlmodelc");
    }
    if (options.olderEncoder) {
        // Both encoders follow the same script and differ in the mark alone, 1 here and 2 for the
        // next, which row 8 of every frame carries. That tells which of them ran when both are
        // present; with both options off the set has no encoder.
        writeEncoder(folder / "encoder" / "encoder_int8.mlmodelc", script, options, 1);
        written.files.push_back("encoder/encoder_int8.mlmodelc");
    }
    if (options.v2Encoder) {
        writeEncoder(folder / "encoder" / "encoder_int8_v2.mlmodelc", script, options, 2);
        written.files.push_back("encoder/encoder_int8_v2.mlmodelc");
    }
    return written;
}

}  // namespace testing::nemotron
