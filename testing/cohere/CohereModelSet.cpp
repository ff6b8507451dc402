/*
 * Generates Core ML encoder and decoder bundles and a vocabulary whose outputs are plain
 * arithmetic on the inputs, so mistakes in lengths, masks or caches show up as tokens. The encoder
 * puts the feature length into unit 0 of each frame; the decoder reads it back, takes it modulo
 * kRows to pick a script row, and looks up the next token by the one just fed. It also compares
 * caches and masks with what the position implies and answers kFaultToken when they differ.
 * writeModelSet keeps the two bundles in step by copying the encoder's shape and type into the
 * decoder options.
 */
#include "testing/cohere/CohereModelSet.h"

#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"

namespace testing::cohere {

namespace fs = std::filesystem;
namespace mil = testing::mil;
using mil::let;
using mil::str;

namespace {

// "tensor<fp16, [1, 4, ?, 8]>" for a shape given as a list (negative: open).
std::string tensor(const std::string& element, const std::vector<std::int64_t>& shape) {
    std::string list;
    for (const auto v : shape) list += (list.empty() ? "" : ", ") + (v < 0 ? std::string("?") : str(v));
    return "tensor<" + element + ", [" + list + "]>";
}

// Callers use the returned name both where the value is bound and in the output list, so the
// program stays consistent while the wanted output name is absent from it.
std::string name(const std::string& wanted, const std::string& missing) {
    return wanted == missing ? wanted + "_renamed" : wanted;
}

// The values of a weight drawn from a fixed seed.
std::vector<float> seeded(std::size_t count, unsigned seed, float scale) {
    // The generator's sequence is fixed by the C++ standard, but the distribution's mapping to
    // floats is not, so the values repeat with one standard library and may differ with another.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(count);
    for (auto& v : values) v = distribution(generator);
    return values;
}

}  // namespace

// Records successors, not a timed list: say(0, 4, {300, 301}, true) stores 4 → 300, 300 → 301 and
// 301 → 300. Without cycle the last token gets no entry here, and the decoder's table falls back
// to kEndToken unless another call sets one. Returning the script lets calls be chained.
Script& Script::say(int row, int after, const std::vector<int>& tokens, bool cycle) {
    // front() and back() below need at least one token, and leaving early also avoids creating an
    // empty row.
    if (tokens.empty()) return *this;
    auto& table = next[row];
    table[after % kScriptTokens] = tokens.front();
    // Keys are reduced modulo 512 while the stored successor keeps its full id: token 2000 is
    // filed under 464 and shares that entry with token 464. A token that occurs twice in the list
    // keeps only its later successor.
    for (std::size_t k = 0; k + 1 < tokens.size(); ++k) table[tokens[k] % kScriptTokens] = tokens[k + 1];
    if (cycle) table[tokens.back() % kScriptTokens] = tokens.front();
    return *this;
}

// The oldest variant carries no version suffix. The empty name is reached only by a value outside
// the enumerators.
std::string decoderFileName(Variant variant) {
    switch (variant) {
        case Variant::v3:
            return "cohere_decoder_cache_external_v3.mlmodelc";
        case Variant::v2:
            return "cohere_decoder_cache_external_v2.mlmodelc";
        case Variant::v1:
            return "cohere_decoder_cache_external.mlmodelc";
    }
    return "";
}

std::map<int, std::string> defaultPieces() {
    // The kFaultToken text is split after \x81 because a hex escape takes in all hex digits that
    // follow it, and the F of FAULT is one.
    std::map<int, std::string> pieces{
        {0, "<unk>"},
        {1, "<|nospeech|>"},
        {2, "<pad>"},
        {3, "<|endoftext|>"},
        {4, "<|startoftranscript|>"},
        {5, "<|pnc|>"},
        {6, "<|nopnc|>"},
        {7, "<|startofcontext|>"},
        {8, "<|itn|>"},
        {9, "<|noitn|>"},
        {10, "<|timestamp|>"},
        {11, "<|notimestamp|>"},
        {12, "<|diarize|>"},
        {13, "<|nodiarize|>"},
        {16, "<|emo:undefined|>"},
        {21, "<|unklang|>"},
        {221, "<|verbatim|>"},
        {222, "<|clean|>"},
        {13764, "\xE2\x96\x81"},
        {kFaultToken,
         "\xE2\x96\x81"
         "FAULT"},
    };
    const std::pair<int, const char*> languages[] = {
        {62, "en"},  {69, "fr"}, {76, "de"}, {169, "es"}, {97, "it"}, {149, "pt"}, {60, "nl"},
        {148, "pl"}, {77, "el"}, {28, "ar"}, {98, "ja"},  {50, "zh"}, {194, "vi"}, {110, "ko"}};
    for (const auto& [id, code] : languages) pieces[id] = std::string("<|") + code + "|>";
    // Fills the ids from 200 up to the script's key range that have no piece yet, so that scripted
    // tokens decode to readable words such as w300. It must run after the named entries: 221 and
    // 222 keep their control tokens.
    for (int id = 200; id < kScriptTokens; ++id)
        if (!pieces.count(id)) pieces[id] = "\xE2\x96\x81w" + std::to_string(id);
    const char* hex = "0123456789ABCDEF";
    // One piece per byte value, with the id 2000 + byte: byte 226 becomes <0xE2> at id 2226. These
    // assignments replace whatever was at ids 2000 to 2255.
    for (int byte = 0; byte < 256; ++byte)
        pieces[2000 + byte] = std::string("<0x") + hex[byte / 16] + hex[byte % 16] + ">";
    return pieces;
}

// The ordered JSON type keeps the map's numeric order; the default one would sort the keys as text
// and put 10 before 2. dump() throws on invalid UTF-8, so a piece may not hold part of a
// character.
std::string vocabJson(const std::map<int, std::string>& pieces) {
    nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
    for (const auto& [id, piece] : pieces) vocab[std::to_string(id)] = piece;
    return vocab.dump();
}

void writeVocabulary(const fs::path& folder, const std::map<int, std::string>& pieces) {
    fs::create_directories(folder);
    std::ofstream(folder / "vocab.json", std::ios::binary) << vocabJson(pieces);
}

// Each output frame holds the feature length, the mean of the valid mel values, samples of the
// lowest and highest mel band, and zeros. The optional stages then run in a fixed order: added
// cost, dropped batch axis, cast to fp16.
void writeEncoder(const fs::path& folder, const EncoderOptions& options) {
    // Units 0 to 3 are written in each frame, so a narrower state could not hold them.
    if (options.hidden < 4) throw std::invalid_argument("the encoder needs at least 4 hidden units");
    if (options.realisticCost && options.hidden != 1280)
        throw std::invalid_argument("a realistic encoder has 1280 hidden units");
    BundleWriter writer(folder / "cohere_encoder.mlmodelc");
    const std::int64_t T = options.frames;
    const std::int64_t H = options.hidden;
    // Only frames before feature_length count towards the mean. With all features at 0.5 and a
    // length of 100, the total is 6,400 and the cell count 12,800, giving 0.5. A length of 0 is
    // raised to 1 for the division, so the mean becomes 0 rather than 0 / 0.
    std::string body =
        let(mil::i32({kMelFrames}), "frameIndex",
            "range_1d(start = int32(0), end = int32(" + str(kMelFrames) + "), step = int32(1))") +
        let(mil::boolean({kMelFrames}), "inside", "less(x = frameIndex, y = feature_length)") +
        let(mil::f32({kMelFrames}), "keep", "cast(x = inside, dtype = string(\"fp32\"))") +
        let(mil::f32({1, 128, kMelFrames}), "kept", "mul(x = input_features, y = keep)") +
        let(mil::f32({1}), "total",
            "reduce_sum(x = kept, axes = " + mil::ints({1, 2}) + ", keep_dims = bool(false))") +
        let(mil::f32({1}), "lengthValue", "cast(x = feature_length, dtype = string(\"fp32\"))") +
        let(mil::f32({1}), "counted", "maximum(x = lengthValue, y = fp32(1))") +
        let(mil::f32({1}), "cells", "mul(x = counted, y = fp32(128))") +
        let(mil::f32({1}), "mean", "real_div(x = total, y = cells)") +
        let(mil::f32({1, 1, 1}), "lengthCell",
            "reshape(x = lengthValue, shape = " + mil::ints({1, 1, 1}) + ")") +
        let(mil::f32({1, T, 1}), "unit0", "tile(x = lengthCell, reps = " + mil::ints({1, T, 1}) + ")") +
        let(mil::f32({1, 1, 1}), "meanCell", "reshape(x = mean, shape = " + mil::ints({1, 1, 1}) + ")") +
        let(mil::f32({1, T, 1}), "unit1", "tile(x = meanCell, reps = " + mil::ints({1, T, 1}) + ")");
    // Rounded-up division by 8, the number of frames a stride of 8 picks: 3,500 mel frames give
    // 3507 / 8 = 438. For another T the sampled bands would not fit the output, so units 2 and 3
    // are zero.
    if (T == (kMelFrames + 7) / 8) {
        for (const auto& [unit, band] : {std::pair<const char*, std::int64_t>{"unit2", 0}, {"unit3", 127}}) {
            const std::string picked = std::string(unit) + "Band";
            // The bands are read from the raw input, not from the masked copy, so samples past
            // feature_length show up as well. The transpose turns [1, 1, T] into the [1, T, 1]
            // column that the concat needs.
            body += let(mil::f32({1, 1, T}), picked,
                        "slice_by_index(x = input_features, begin = " + mil::ints({0, band, 0}) +
                            ", end = " + mil::ints({1, band + 1, kMelFrames}) +
                            ", stride = " + mil::ints({1, 1, 8}) + ")") +
                    let(mil::f32({1, T, 1}), unit,
                        "transpose(x = " + picked + ", perm = " + mil::ints({0, 2, 1}) + ")");
        }
    } else {
        body += let(mil::f32({1, T, 1}), "unit2", "mul(x = unit0, y = fp32(0))") +
                let(mil::f32({1, T, 1}), "unit3", "mul(x = unit0, y = fp32(0))");
    }
    std::string units = "unit0, unit1, unit2, unit3";
    // At a width of exactly 4 the units fill the frame, and a filler of width 0 is left out.
    if (H > 4) {
        body += let(mil::f32({1, T, H - 4}), "rest",
                    "fill(shape = " + mil::ints({1, T, H - 4}) + ", value = fp32(0))");
        units += ", rest";
    }
    const std::string output = options.missingOutput ? "hidden_states_renamed" : "hidden_states";
    // Whichever stage runs last has to bind the output's name, and the earlier ones use inner
    // names. With realisticCost and rank2Output the chain is scripted, costed, then the output;
    // with no option the concat itself is the output.
    const std::string scripted =
        options.realisticCost || options.fp16Output || options.rank2Output ? "scripted" : output;
    body += let(mil::f32({1, T, H}), scripted,
                "concat(values = (" + units + "), axis = int32(2), interleave = bool(false))");
    std::string current = scripted;
    if (options.realisticCost) {
        // A strided projection of the mel frames to 1280 units and one full-width layer, added times zero.
        writer.weight("projection", seeded(1280 * 128, 21, 0.05f), {1280, 128});
        writer.weight("layer", seeded(1280 * 1280, 22, 0.02f), {1280, 1280});
        // The strided slice is declared T frames long, so the realistic encoder needs T to be the
        // rounded-up eighth of kMelFrames. The multiplication by zero keeps the scripted units
        // unchanged while the output still depends on the layers.
        body += "        {{projection}}\n        {{layer}}\n" +
                let(mil::f32({1, 128, T}), "strided",
                    "slice_by_index(x = input_features, begin = " + mil::ints({0, 0, 0}) + ", end = " +
                        mil::ints({1, 128, kMelFrames}) + ", stride = " + mil::ints({1, 1, 8}) + ")") +
                let(mil::f32({1, T, 128}), "frames",
                    "transpose(x = strided, perm = " + mil::ints({0, 2, 1}) + ")") +
                let(mil::f32({1, T, 1280}), "projected", "linear(x = frames, weight = projection)") +
                let(mil::f32({1, T, 1280}), "activated", "gelu(x = projected, mode = string(\"EXACT\"))") +
                let(mil::f32({1, T, 1280}), "layered", "linear(x = activated, weight = layer)") +
                let(mil::f32({1, T, 1280}), "silent", "mul(x = layered, y = fp32(0))");
        const std::string sum = options.fp16Output || options.rank2Output ? "costed" : output;
        body += let(mil::f32({1, T, H}), sum, "add(x = " + current + ", y = silent)");
        current = sum;
    }
    // Drops the batch axis, leaving [T, H]. The cast below has to declare the same rank, which is
    // why it picks its shape by this option.
    if (options.rank2Output) {
        const std::string reshaped = options.fp16Output ? "flat" : output;
        body += let(mil::f32({T, H}), reshaped,
                    "reshape(x = " + current + ", shape = " + mil::ints({T, H}) + ")");
        current = reshaped;
    }
    if (options.fp16Output) {
        const auto shape =
            options.rank2Output ? std::vector<std::int64_t>{T, H} : std::vector<std::int64_t>{1, T, H};
        body += let(tensor("fp16", shape), output, "cast(x = " + current + ", dtype = string(\"fp16\"))");
    }
    // The 3500 here describes the tensor that the body slices and masks by kMelFrames, so the two
    // must stay equal.
    writer.program(mil::program(
        "tensor<fp32, [1, 128, 3500]> input_features, tensor<int32, [1]> feature_length", body, output));
    writer.author("Aurelon test fixtures");
    writer.write();
}

// Serves for input descriptions of any kind: the program takes the listed inputs, uses none of
// them and returns a single zero.
void writeDescribedDecoder(const fs::path& bundle, const std::vector<DescribedInput>& inputs) {
    BundleWriter writer(bundle);
    std::string signature;
    std::string first;
    for (const auto& input : inputs) {
        // A data type other than Float16 or Int32 is declared as fp32 in the program text, while
        // the description keeps the given name.
        const std::string element = input.dataType == "Float16" ? "fp16"
                                    : input.dataType == "Int32" ? "int32"
                                                                : "fp32";
        std::vector<std::int64_t> shape = input.shape;
        // A dimension whose range has two different bounds becomes open in the signature: [1, 8]
        // with the ranges {1, 1} and {1, 8} turns into [1, ?]. Enumerated shapes go only into the
        // description and leave the signature fixed.
        if (!input.ranges.empty())
            for (std::size_t d = 0; d < shape.size() && d < input.ranges.size(); ++d)
                if (input.ranges[d].first != input.ranges[d].second) shape[d] = -1;
        signature += (signature.empty() ? "" : ", ") + tensor(element, shape) + " " + input.name;
        writer.input(
            {input.name, "MultiArray", input.dataType, input.shape, input.ranges, input.enumeratedShapes});
        if (first.empty()) first = input.name;
    }
    const std::string body =
        let(mil::f32({1}), "logits", "fill(shape = " + mil::ints({1}) + ", value = fp32(0))");
    writer.program(mil::program(signature, body, "logits"));
    writer.write();
}

// Assembles one step in stages: cache update and check, self mask, cross mask, script row, table
// lookup, optional report, scores. The largest cache, self mask and cross mask differences are
// added up, and a total above 0.5 counts as a fault. The row comes from unit 0 of the first
// encoder frame, rounded, modulo kRows, so a length of kRows + 2 selects row 2.
void writeDecoder(const fs::path& folder, const Script& script, const DecoderOptions& options) {
    BundleWriter writer(folder / decoderFileName(options.variant));
    // v1 takes a self mask that grows with the position; the other variants take one of fixed
    // length. The signature, the declared inputs and the mask check all branch on this.
    const bool staticMask = options.variant != Variant::v1;
    const std::int64_t S = options.slots;
    const std::int64_t T = options.encoderFrames;
    const std::int64_t H = options.encoderHidden;
    const std::int64_t V = options.logitCount;
    const std::int64_t maskLength = options.maskLength > 0 ? options.maskLength : S;
    const std::string cacheType = options.fp16Cache ? "fp16" : "fp32";
    const std::string cacheData = options.fp16Cache ? "Float16" : "Float32";
    const std::string statesType = options.fp16EncoderStates ? "fp16" : "fp32";
    const std::vector<std::int64_t> cacheShape{1, options.kvHeads, S, options.headDim};
    const auto& missing = options.missingOutput;
    // The costly layers multiply with weights of 1,280 rows or columns, which fit no other encoder
    // width.
    if (options.realisticCost && H != 1280)
        throw std::invalid_argument("a realistic decoder attends to 1280 units");

    // The signature and the declared inputs.
    std::string signature = "tensor<int32, [1, 1]> input_id, tensor<int32, [1, 1]> position_id, " +
                            tensor(statesType, {1, T, H}) + " encoder_hidden_states, " +
                            tensor(cacheType, {1, 1, 1, T}) + " cross_attention_mask, " +
                            tensor(cacheType, {1, 1, 1, staticMask ? maskLength : -1}) + " attention_mask";
    // The growing mask is described with a default length of 1 and a range of 1 to S, one entry
    // for each slot that can be open.
    if (!staticMask)
        writer.input(
            {"attention_mask", "MultiArray", cacheData, {1, 1, 1, 1}, {{1, 1}, {1, 1}, {1, 1}, {1, S}}});
    // A template for all the cache inputs: the constraint is filled in once here, and the name is
    // set on a copy for each cache.
    BundleWriter::Feature cacheFeature{"", "MultiArray", cacheData, cacheShape};
    switch (options.slotConstraint) {
        case SlotConstraint::fixed:
            break;
        case SlotConstraint::range:
            cacheFeature.ranges = {
                {1, 1}, {options.kvHeads, options.kvHeads}, {1, S}, {options.headDim, options.headDim}};
            break;
        // An upper bound of -1 marks the slot dimension as unlimited, while the program's own
        // cache shape still has S slots.
        case SlotConstraint::unbounded:
            cacheFeature.ranges = {
                {1, 1}, {options.kvHeads, options.kvHeads}, {1, -1}, {options.headDim, options.headDim}};
            break;
        case SlotConstraint::enumerated:
            for (const auto slots : options.enumeratedSlots)
                cacheFeature.enumeratedShapes.push_back({1, options.kvHeads, slots, options.headDim});
            break;
    }
    // Signature order is k then v within each layer: k_cache_0, v_cache_0, k_cache_1 and so on.
    // With a fixed slot count no description is added here, and the signature alone states the
    // shape.
    for (int i = 0; i < options.layers; ++i)
        for (const char* kind : {"k_cache_", "v_cache_"}) {
            const std::string input = kind + str(i);
            signature += ", " + tensor(cacheType, cacheShape) + " " + input;
            if (options.slotConstraint != SlotConstraint::fixed) {
                auto feature = cacheFeature;
                feature.name = input;
                writer.input(feature);
            }
        }

    // Both branches bind the target name, so the later stages can read one fp32 name whatever the
    // input type. The identity is needed because that name would otherwise not exist for fp32
    // input.
    const auto toFloat = [&](const std::string& source, const std::string& target,
                             const std::vector<std::int64_t>& shape, bool half) {
        return let(
            tensor("fp32", shape), target,
            half ? "cast(x = " + source + ", dtype = string(\"fp32\"))" : "identity(x = " + source + ")");
    };
    // The reverse step for cache outputs, which must have the element type of the cache inputs so
    // that a step's result can be fed to the next.
    const auto toCache = [&](const std::string& source, const std::string& target,
                             const std::vector<std::int64_t>& shape) {
        return let(tensor(cacheType, shape), target,
                   options.fp16Cache ? "cast(x = " + source + ", dtype = string(\"fp16\"))"
                                     : "identity(x = " + source + ")");
    };

    // Turns the position into masks over the slots. For p = 2 and S = 4, isP is [0, 0, 1, 0],
    // keep4 is [1, 1, 0, 1] and before is [1, 1, 0, 0]; a fed token 300 gives written = [0, 0,
    // 300, 0]. The reshapes to [1, 1, S, 1] let these broadcast over heads and head width. A
    // position of S or more matches no slot, so nothing is recorded.
    std::string body =
        let(mil::i32({1}), "p", "reshape(x = position_id, shape = " + mil::ints({1}) + ")") +
        let(mil::i32({1}), "x", "reshape(x = input_id, shape = " + mil::ints({1}) + ")") +
        let(mil::f32({1}), "pf", "cast(x = p, dtype = string(\"fp32\"))") +
        let(mil::f32({1}), "xf", "cast(x = x, dtype = string(\"fp32\"))") +
        let(mil::i32({S}), "slot",
            "range_1d(start = int32(0), end = int32(" + str(S) + "), step = int32(1))") +
        let(mil::f32({S}), "slotf", "cast(x = slot, dtype = string(\"fp32\"))") +
        let(mil::boolean({S}), "isP", "equal(x = slot, y = p)") +
        let(mil::f32({S}), "isPf", "cast(x = isP, dtype = string(\"fp32\"))") +
        let(mil::f32({1, 1, S, 1}), "isP4", "reshape(x = isPf, shape = " + mil::ints({1, 1, S, 1}) + ")") +
        let(mil::f32({1, 1, S, 1}), "keep4", "sub(x = fp32(1), y = isP4)") +
        let(mil::f32({1, 1, 1, 1}), "xf4", "reshape(x = xf, shape = " + mil::ints({1, 1, 1, 1}) + ")") +
        let(mil::f32({1, 1, S, 1}), "written", "mul(x = isP4, y = xf4)") +
        let(mil::boolean({S}), "beforeP", "less(x = slot, y = p)") +
        let(mil::f32({S}), "before", "cast(x = beforeP, dtype = string(\"fp32\"))");

    // Caches: record the fed token in k, the step's marker in v, and check the v markers of the steps
    // before.
    std::string outputs;
    std::string cacheDiff;
    for (int i = 0; i < options.layers; ++i) {
        const std::string l = str(i);
        const std::string kOut = name("k_cache_" + l + "_out", missing);
        const std::string vOut = name("v_cache_" + l + "_out", missing);
        // Slot p is cleared and then set, so an old value there cannot add to the new one. The v
        // marker is p + layer + 1, and the check runs on the incoming cache: layer 1 at p = 3
        // expects 2, 3, 4 and then zeros. A cache moved by one slot or swapped with a neighbouring
        // layer is off by at least 1, above the 0.5 limit, and so is a leftover marker at p or
        // later.
        body +=
            toFloat("k_cache_" + l, "k32_" + l, cacheShape, options.fp16Cache) +
            let(tensor("fp32", cacheShape), "kKept" + l, "mul(x = k32_" + l + ", y = keep4)") +
            let(tensor("fp32", cacheShape), "kNew" + l, "add(x = kKept" + l + ", y = written)") +
            toCache("kNew" + l, kOut, cacheShape) +
            toFloat("v_cache_" + l, "v32_" + l, cacheShape, options.fp16Cache) +
            let(mil::f32({1}), "marker" + l, "add(x = pf, y = fp32(" + str(i + 1) + "))") +
            let(mil::f32({1, 1, 1, 1}), "marker4_" + l,
                "reshape(x = marker" + l + ", shape = " + mil::ints({1, 1, 1, 1}) + ")") +
            let(mil::f32({1, 1, S, 1}), "vMark" + l, "mul(x = isP4, y = marker4_" + l + ")") +
            let(tensor("fp32", cacheShape), "vKept" + l, "mul(x = v32_" + l + ", y = keep4)") +
            let(tensor("fp32", cacheShape), "vNew" + l, "add(x = vKept" + l + ", y = vMark" + l + ")") +
            toCache("vNew" + l, vOut, cacheShape) +
            let(mil::f32({S}), "expectedRaw" + l, "add(x = slotf, y = fp32(" + str(i + 1) + "))") +
            let(mil::f32({S}), "expected" + l, "mul(x = expectedRaw" + l + ", y = before)") +
            let(mil::f32({1, 1, S, 1}), "expected4_" + l,
                "reshape(x = expected" + l + ", shape = " + mil::ints({1, 1, S, 1}) + ")") +
            let(tensor("fp32", cacheShape), "vDelta" + l, "sub(x = v32_" + l + ", y = expected4_" + l + ")") +
            let(tensor("fp32", cacheShape), "vAbs" + l, "abs(x = vDelta" + l + ")") +
            let(mil::f32({1, 1, 1, 1}), "vWorst4_" + l,
                "reduce_max(x = vAbs" + l + ", axes = " + mil::ints({0, 1, 2, 3}) +
                    ", keep_dims = bool(true))") +
            let(mil::f32({1}), "vWorst" + l,
                "reshape(x = vWorst4_" + l + ", shape = " + mil::ints({1}) + ")");
        const std::string sum = "cacheDiff" + l;
        // The first layer has nothing to add to, so its difference is passed on under the sum's
        // name. The terms are absolute values, so one layer's error cannot cancel another's.
        body += let(mil::f32({1}), sum,
                    cacheDiff.empty() ? "identity(x = vWorst" + l + ")"
                                      : "add(x = " + cacheDiff + ", y = vWorst" + l + ")");
        cacheDiff = sum;
        outputs += ", " + kOut + ", " + vOut;
    }
    // Without layers there is still a zero to add, as the sum of checks below names a cache
    // difference in any case.
    if (cacheDiff.empty()) {
        body += let(mil::f32({1}), "noCaches", "fill(shape = " + mil::ints({1}) + ", value = fp32(0))");
        cacheDiff = "noCaches";
    }

    // The self mask.
    if (staticMask) {
        // Slots up to and including p must be 0 and later ones -10000: for p = 2 and S = 5 that is
        // [0, 0, 0, -10000, -10000]. fp16 represents -10000 exactly, so a half-precision mask
        // compares without rounding error. maskOpen counts exact zeros only, so a slightly
        // negative entry is not open.
        body +=
            toFloat("attention_mask", "m32", {1, 1, 1, S}, options.fp16Cache) +
            let(mil::boolean({S}), "openSlot", "less_equal(x = slot, y = p)") +
            let(mil::f32({S}), "openSlotf", "cast(x = openSlot, dtype = string(\"fp32\"))") +
            let(mil::f32({S}), "closedSlotf", "sub(x = fp32(1), y = openSlotf)") +
            let(mil::f32({S}), "expectedMask", "mul(x = closedSlotf, y = fp32(-10000))") +
            let(mil::f32({1, 1, 1, S}), "expectedMask4",
                "reshape(x = expectedMask, shape = " + mil::ints({1, 1, 1, S}) + ")") +
            let(mil::f32({1, 1, 1, S}), "maskDelta", "sub(x = m32, y = expectedMask4)") +
            let(mil::f32({1, 1, 1, S}), "maskAbs", "abs(x = maskDelta)") +
            let(mil::f32({1, 1, 1, 1}), "maskWorst4",
                "reduce_max(x = maskAbs, axes = " + mil::ints({0, 1, 2, 3}) + ", keep_dims = bool(true))") +
            let(mil::f32({1}), "maskDiff", "reshape(x = maskWorst4, shape = " + mil::ints({1}) + ")") +
            let(mil::boolean({1, 1, 1, S}), "maskOpen", "equal(x = m32, y = fp32(0))");
    } else {
        // A growing mask must have p + 1 entries, all of them 0. At p = 2 a length of 4 gives a
        // difference of 1, enough on its own to count as a fault. The length is taken from the
        // tensor's shape at run time because the declared size is open.
        body +=
            toFloat("attention_mask", "m32", {1, 1, 1, -1}, options.fp16Cache) +
            let(mil::i32({4}), "maskShape", "shape(x = attention_mask)") +
            let(mil::i32({1}), "maskLength",
                "slice_by_index(x = maskShape, begin = " + mil::ints({3}) + ", end = " + mil::ints({4}) +
                    ")") +
            let(mil::i32({1}), "wantedLength", "add(x = p, y = int32(1))") +
            let(mil::i32({1}), "lengthDelta", "sub(x = maskLength, y = wantedLength)") +
            let(mil::f32({1}), "lengthDeltaf", "cast(x = lengthDelta, dtype = string(\"fp32\"))") +
            let(mil::f32({1}), "lengthDiff", "abs(x = lengthDeltaf)") +
            let(mil::f32({1, 1, 1, -1}), "maskAbs", "abs(x = m32)") +
            let(mil::f32({1, 1, 1, 1}), "maskWorst4",
                "reduce_max(x = maskAbs, axes = " + mil::ints({0, 1, 2, 3}) + ", keep_dims = bool(true))") +
            let(mil::f32({1}), "valueDiff", "reshape(x = maskWorst4, shape = " + mil::ints({1}) + ")") +
            let(mil::f32({1}), "maskDiff", "add(x = lengthDiff, y = valueDiff)") +
            let(mil::boolean({1, 1, 1, -1}), "maskOpen", "equal(x = m32, y = fp32(0))");
    }
    // Counts the open slots for the openSelfSlots report. The shape has to stay open for v1, where
    // the mask length is known only at run time.
    body += let(tensor("fp32", {1, 1, 1, staticMask ? S : -1}), "maskOpenf",
                "cast(x = maskOpen, dtype = string(\"fp32\"))") +
            let(mil::f32({1, 1, 1, 1}), "openSelf4",
                "reduce_sum(x = maskOpenf, axes = " + mil::ints({0, 1, 2, 3}) + ", keep_dims = bool(true))") +
            let(mil::f32({1}), "openSelf", "reshape(x = openSelf4, shape = " + mil::ints({1}) + ")");

    // The cross mask: only 0 and -10000.
    body +=
        toFloat("cross_attention_mask", "c32", {1, 1, 1, T}, options.fp16Cache) +
        let(mil::f32({1, 1, 1, T}), "crossAbs", "abs(x = c32)") +
        let(mil::f32({1, 1, 1, T}), "crossShifted", "add(x = c32, y = fp32(10000))") +
        let(mil::f32({1, 1, 1, T}), "crossShiftedAbs", "abs(x = crossShifted)") +
        let(mil::f32({1, 1, 1, T}), "crossNearest", "minimum(x = crossAbs, y = crossShiftedAbs)") +
        let(mil::f32({1, 1, 1, 1}), "crossWorst4",
            "reduce_max(x = crossNearest, axes = " + mil::ints({0, 1, 2, 3}) + ", keep_dims = bool(true))") +
        let(mil::f32({1}), "crossDiff", "reshape(x = crossWorst4, shape = " + mil::ints({1}) + ")") +
        let(mil::boolean({1, 1, 1, T}), "crossOpen", "equal(x = c32, y = fp32(0))") +
        let(mil::f32({1, 1, 1, T}), "crossOpenf", "cast(x = crossOpen, dtype = string(\"fp32\"))") +
        let(mil::f32({1, 1, 1, 1}), "openCross4",
            "reduce_sum(x = crossOpenf, axes = " + mil::ints({0, 1, 2, 3}) + ", keep_dims = bool(true))") +
        let(mil::f32({1}), "openCross", "reshape(x = openCross4, shape = " + mil::ints({1}) + ")") +
        let(mil::f32({1}), "checks1", "add(x = " + cacheDiff + ", y = maskDiff)") +
        let(mil::f32({1}), "checks", "add(x = checks1, y = crossDiff)") +
        let(mil::boolean({1}), "fault", "greater(x = checks, y = fp32(0.5))");

    // The row: the feature length the encoder put in unit 0.
    body += toFloat("encoder_hidden_states", "e32", {1, T, H}, options.fp16EncoderStates) +
            let(mil::f32({1, 1, 1}), "lengthCell",
                "slice_by_index(x = e32, begin = " + mil::ints({0, 0, 0}) +
                    ", end = " + mil::ints({1, 1, 1}) + ")") +
            let(mil::f32({1}), "lengthFloat", "reshape(x = lengthCell, shape = " + mil::ints({1}) + ")") +
            let(mil::f32({1}), "lengthRounded", "round(x = lengthFloat)") +
            let(mil::i32({1}), "featureLength", "cast(x = lengthRounded, dtype = string(\"int32\"))") +
            let(mil::i32({1}), "row", "mod(x = featureLength, y = int32(" + str(kRows) + "))");

    // The script: table[row * 512 + fed mod 512], shifted out of range for failing rows.
    std::vector<std::int32_t> table(static_cast<std::size_t>(kRows * kScriptTokens), kEndToken);
    // Pairs without an entry keep kEndToken. Row 1 with fed token 300 lands at 1 × 512 + 300 =
    // 812. Rows that are kRows apart share their entries, matching the modulo the program applies
    // to the feature length.
    for (const auto& [row, entries] : script.next)
        for (const auto& [fed, next] : entries)
            table[static_cast<std::size_t>((row % kRows) * kScriptTokens + fed % kScriptTokens)] = next;
    std::vector<std::int32_t> shift(kRows, 0);
    // A failing row is moved by one whole table length, so even its smallest index lies past the
    // last entry; the other rows add 0 and look up normally.
    for (const int row : script.failingRows)
        shift[static_cast<std::size_t>(row % kRows)] = kRows * kScriptTokens;
    writer.weight("table", table, {kRows * kScriptTokens}, BundleWriter::WeightType::int32);
    writer.weight("shift", shift, {kRows}, BundleWriter::WeightType::int32);
    // The row index is used twice, once scaled to find the start of its 512 entries and once as it
    // is to fetch its shift.
    body += "        {{table}}\n        {{shift}}\n" +
            let(mil::i32({1}), "fedKey", "mod(x = x, y = int32(" + str(kScriptTokens) + "))") +
            let(mil::i32({1}), "rowBase", "mul(x = row, y = int32(" + str(kScriptTokens) + "))") +
            let(mil::i32({1}), "key", "add(x = rowBase, y = fedKey)") +
            let(mil::i32({1}), "rowShift", "gather(x = shift, indices = row, axis = int32(0))") +
            let(mil::i32({1}), "index", "add(x = key, y = rowShift)") +
            let(mil::i32({1}), "scripted", "gather(x = table, indices = index, axis = int32(0))");

    std::string reported = "scripted";
    // Replaces the scripted token by a measured number plus kReportBase, so position 5 is reported
    // as token kReportBase + 5. It may run only once per program, because a second call would bind
    // reportValue and reported again.
    const auto report = [&](const std::string& value) {
        body += let(mil::i32({1}), "reportValue", value) +
                let(mil::i32({1}), "reported", "add(x = reportValue, y = int32(" + str(kReportBase) + "))");
        reported = "reported";
    };
    switch (options.report) {
        case Report::script:
            break;
        case Report::position:
            report("identity(x = p)");
            break;
        case Report::openSelfSlots:
            report("cast(x = openSelf, dtype = string(\"int32\"))");
            break;
        case Report::openCrossFrames:
            report("cast(x = openCross, dtype = string(\"int32\"))");
            break;
        case Report::featureLength:
            report("identity(x = featureLength)");
            break;
        case Report::fedHistory:
            // The lookup reads k32_0, which is bound only if there is a layer 0.
            if (options.layers < 1) throw std::invalid_argument("reading the fed history needs a cache");
            // Reads the incoming cache, not the updated one, so the token of the current step is
            // not in it yet: at p = 5 a lag of 2 returns the token fed at step 3. Early steps are
            // held at slot 0. The id is returned without kReportBase, and with an fp16 cache it is
            // exact for ids up to 2048.
            body +=
                let(mil::i32({1}), "lagged", "sub(x = p, y = int32(" + str(options.echoLag) + "))") +
                let(mil::i32({1}), "echoSlot", "maximum(x = lagged, y = int32(0))") +
                let(mil::f32({1, 1, S, 1}), "recordColumn",
                    "slice_by_index(x = k32_0, begin = " + mil::ints({0, 0, 0, 0}) +
                        ", end = " + mil::ints({1, 1, S, 1}) + ")") +
                let(mil::f32({S}), "record", "reshape(x = recordColumn, shape = " + mil::ints({S}) + ")") +
                let(mil::f32({1}), "echoed", "gather(x = record, indices = echoSlot, axis = int32(0))") +
                let(mil::f32({1}), "echoRounded", "round(x = echoed)") +
                let(mil::i32({1}), "echo", "cast(x = echoRounded, dtype = string(\"int32\"))");
            reported = "echo";
            break;
    }
    // The fault is chosen last and so outranks both script and report. The chosen token scores 10
    // and the next id 5, giving a clear second place; the modulo wraps the last id, so for V - 1
    // the runner-up is 0. The chosen id must lie below V to appear in the scores at all.
    body += let(mil::i32({1}), "faultToken",
                "fill(shape = " + mil::ints({1}) + ", value = int32(" + str(kFaultToken) + "))") +
            let(mil::i32({1}), "chosen", "select(cond = fault, a = faultToken, b = " + reported + ")") +
            let(mil::i32({1}), "afterChosen", "add(x = chosen, y = int32(1))") +
            let(mil::i32({1}), "runnerUp", "mod(x = afterChosen, y = int32(" + str(V) + "))") +
            let(mil::f32({1, V}), "first",
                "one_hot(indices = chosen, one_hot_vector_size = int32(" + str(V) +
                    "), on_value = fp32(10), off_value = fp32(0))") +
            let(mil::f32({1, V}), "second",
                "one_hot(indices = runnerUp, one_hot_vector_size = int32(" + str(V) +
                    "), on_value = fp32(5), off_value = fp32(0))") +
            let(mil::f32({1, V}), "scores", "add(x = first, y = second)");

    std::string scores = "scores";
    if (options.realisticCost) {
        // Per step, eight 1024-wide layers, each attending to the encoder states, and the full
        // projection to the vocabulary; the result is added times zero.
        writer.weight("inner", seeded(1024 * 1024, 31, 0.03f), {1024, 1024});
        writer.weight("up", seeded(1280 * 1024, 32, 0.03f), {1280, 1024});
        writer.weight("down", seeded(1024 * 1280, 33, 0.03f), {1024, 1280});
        writer.weight("vocabulary", seeded(static_cast<std::size_t>(V) * 1024, 34, 0.03f), {V, 1024});
        body += "        {{inner}}\n        {{up}}\n        {{down}}\n        {{vocabulary}}\n" +
                let(mil::f32({1, T, 1024}), "statesHead",
                    "slice_by_index(x = e32, begin = " + mil::ints({0, 0, 0}) +
                        ", end = " + mil::ints({1, T, 1024}) + ")") +
                let(mil::f32({1, 1, 1024}), "h0",
                    "slice_by_index(x = statesHead, begin = " + mil::ints({0, 0, 0}) +
                        ", end = " + mil::ints({1, 1, 1024}) + ")");
        std::string h = "h0";
        // Each pass widens the state to 1,280, scores it against the T encoder frames, takes their
        // softmax-weighted sum and narrows it again. The names carry the layer number because a
        // name can be bound only once; layer 0 reads h0 and binds h1.
        for (int layer = 0; layer < 8; ++layer) {
            const std::string n = str(layer);
            body += let(mil::f32({1, 1, 1024}), "inner" + n, "linear(x = " + h + ", weight = inner)") +
                    let(mil::f32({1, 1, 1280}), "query" + n, "linear(x = inner" + n + ", weight = up)") +
                    let(mil::f32({1, 1, T}), "affinity" + n,
                        "matmul(x = query" + n +
                            ", y = e32, transpose_x = bool(false), transpose_y = bool(true))") +
                    let(mil::f32({1, 1, T}), "attention" + n,
                        "softmax(x = affinity" + n + ", axis = int32(-1))") +
                    let(mil::f32({1, 1, 1280}), "context" + n,
                        "matmul(x = attention" + n +
                            ", y = e32, transpose_x = bool(false), transpose_y = bool(false))") +
                    let(mil::f32({1, 1, 1024}), "h" + str(layer + 1),
                        "linear(x = context" + n + ", weight = down)");
            h = "h" + str(layer + 1);
        }
        // Multiplied by zero and added, so the scores keep their values of 10 and 5 while still
        // depending on the whole chain.
        body += let(mil::f32({1, 1, V}), "projected", "linear(x = " + h + ", weight = vocabulary)") +
                let(mil::f32({1, V}), "projectedRow",
                    "reshape(x = projected, shape = " + mil::ints({1, V}) + ")") +
                let(mil::f32({1, V}), "silent", "mul(x = projectedRow, y = fp32(0))") +
                let(mil::f32({1, V}), "costedScores", "add(x = scores, y = silent)");
        scores = "costedScores";
    }

    // A custom shape must hold exactly V values, as the scores are only reshaped: [1, V] works as
    // well as the default [1, 1, V].
    std::vector<std::int64_t> logitShape =
        options.logitShape.empty() ? std::vector<std::int64_t>{1, 1, V} : options.logitShape;
    const std::string logits = name("logits", missing);
    std::string list;
    for (const auto d : logitShape) list += (list.empty() ? "" : ", ") + str(d);
    const std::string shapeLiteral =
        "tensor<int32, [" + str(static_cast<std::int64_t>(logitShape.size())) + "]>([" + list + "])";
    // The reshape runs in fp32 and the cast comes last; 10, 5 and 0 are exact in fp16, so the
    // ranking does not change.
    if (options.fp16Logits) {
        body += let(tensor("fp32", logitShape), "shapedScores",
                    "reshape(x = " + scores + ", shape = " + shapeLiteral + ")") +
                let(tensor("fp16", logitShape), logits, "cast(x = shapedScores, dtype = string(\"fp16\"))");
    } else {
        body += let(tensor("fp32", logitShape), logits,
                    "reshape(x = " + scores + ", shape = " + shapeLiteral + ")");
    }
    // outputs begins with a comma when there are layers and is empty otherwise, so it can be
    // appended to the logits name directly.
    writer.program(mil::program(signature, body, logits + outputs));
    writer.author("Aurelon test fixtures");
    writer.write();
}

// The options are taken by value, so the adjustments below stay local to this call.
void writeModelSet(const fs::path& folder, const Script& script, EncoderOptions encoder,
                   DecoderOptions decoder, const std::map<int, std::string>& pieces) {
    fs::create_directories(folder);
    // The encoder decides these three: whatever the caller set in the decoder options is
    // overwritten, since the decoder has to accept the states in the encoder's size and element
    // type. The rank is not carried over, and the decoder still declares [1, T, H].
    decoder.encoderFrames = encoder.frames;
    decoder.encoderHidden = encoder.hidden;
    decoder.fp16EncoderStates = encoder.fp16Output;
    writeEncoder(folder, encoder);
    writeDecoder(folder, script, decoder);
    writeVocabulary(folder, pieces);
}

// Builds a 440 Hz tone at 16,000 samples per second from blocks of a sample count and an
// amplitude. An amplitude of 0 gives silence, and a count of 0 or less adds nothing.
std::vector<float> toneBlocks(const std::vector<std::pair<std::int64_t, float>>& blocks) {
    std::vector<float> samples;
    for (const auto& [count, amplitude] : blocks) {
        for (std::int64_t k = 0; k < count; ++k) {
            // Time runs from the start of the whole signal, not of the block, so the phase
            // continues across block borders: after a first block of 8,000 samples, the second
            // starts at 0.5 s.
            const double t = static_cast<double>(samples.size()) / 16000.0;
            samples.push_back(static_cast<float>(amplitude * std::sin(2.0 * M_PI * 440.0 * t)));
        }
    }
    return samples;
}

}  // namespace testing::cohere
