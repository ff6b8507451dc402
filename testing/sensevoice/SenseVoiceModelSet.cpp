/*
 * Writes a scripted SenseVoice set to disk: a preprocessor, an encoder and vocab.json. The encoder
 * is MIL program text put together from string pieces, and its logits come from table lookups and
 * one-hot rows, so a test can work out each token id by hand. writeModelSet calls the two model
 * writers and then adds the vocabulary; the model writers share no state beyond the options.
 * Within writeEncoder the bad options are rejected first, then the fixed part of the program is
 * built, then optional steps are appended, each reading the tensor left by the one before. Program
 * text and bundle description are written separately and have to agree on names, types and widths.
 */
#include "testing/sensevoice/SenseVoiceModelSet.h"

#include <fstream>
#include <random>
#include <stdexcept>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/CostLayers.h"
#include "testing/coreml/MilText.h"

namespace testing::sensevoice {

namespace fs = std::filesystem;
using mil::f16;
using mil::f32;
using mil::i32;
using mil::ints;
using mil::let;
using mil::seeded;
using mil::str;

namespace {

// Marks a dimension known only at prediction time; here that is the frame count, B for the input
// and B + 4 for the logits.
constexpr std::int64_t kAny = -1;

// Both the program text and the output description take the name from here, so a renamed output
// stays consistent within its bundle: "ctc_logits" becomes "ctc_logits_renamed" in both places.
std::string out(const ModelSetOptions& options, const std::string& name) {
    return options.missingOutput == name ? name + "_renamed" : name;
}

// one_hot of an int32 [1] index tensor into a [1, width] row peaking at `peak`.
std::string hotRow(const std::string& name, const std::string& indices, std::int64_t width, float peak) {
    return let(f32({1, width}), name,
               "one_hot(indices = " + indices + ", one_hot_vector_size = int32(" + str(width) +
                   "), axis = int32(-1), on_value = " + mil::fp32(peak) + ", off_value = fp32(0))");
}

// An int32 [1] input moved by `shift` and held inside 0 ... width - 1.
std::string clippedId(const std::string& name, const std::string& input, std::int32_t shift,
                      std::int64_t width) {
    // The sum is made in int32, clipped in fp32 and cast back, which keeps the one-hot index
    // inside the row. With shift 3 and width 160, input 1 gives 4, input 200 gives 203 and is held
    // at 159, and input -5 gives -2 and is held at 0. The intermediate tensors take their names
    // from `name`, so each call in one program needs a different one.
    return let(i32({1}), name + "Shifted", "add(x = " + input + ", y = int32(" + str(shift) + "))") +
           let(f32({1}), name + "Value", "cast(x = " + name + "Shifted, dtype = string(\"fp32\"))") +
           let(f32({1}), name + "Clipped",
               "clip(x = " + name + "Value, alpha = fp32(0), beta = fp32(" + str(width - 1) + "))") +
           let(i32({1}), name, "cast(x = " + name + "Clipped, dtype = string(\"int32\"))");
}

}  // namespace

// A precision other than "int8" and "fp32", not just "fp16", gets the plain name.
std::string encoderName(const std::string& precision) {
    if (precision == "int8") return "SenseVoiceSmall_int8";
    if (precision == "fp32") return "SenseVoiceSmall_fp32";
    return "SenseVoiceSmall";
}

// The named pieces go in first and the last loop fills the gaps, so the result has an entry for
// each id from 0 to 159. That covers the default logit width of 160; a wider encoder can produce
// ids that have no piece here.
std::map<int, std::string> defaultPieces() {
    std::map<int, std::string> pieces{{0, "<unk>"}, {1, "<s>"}, {2, "</s>"}};
    const char* languages[] = {"zh", "en", "yue", "ja", "ko", "nospeech"};
    for (int k = 0; k < 6; ++k) pieces[3 + k] = std::string("<|") + languages[k] + "|>";
    pieces[14] = "<|woitn|>";
    pieces[15] = "<|withitn|>";
    const char* emotions[] = {"HAPPY",     "SAD",       "ANGRY", "NEUTRAL",    "FEARFUL",
                              "DISGUSTED", "SURPRISED", "OTHER", "EMO_UNKNOWN"};
    for (int k = 0; k < 9; ++k) pieces[16 + k] = std::string("<|") + emotions[k] + "|>";
    const char* events[] = {"Speech", "BGM",   "Laughter", "Applause",     "Cry",      "Sneeze",
                            "Breath", "Cough", "Sing",     "Speech_Noise", "Event_UNK"};
    for (int k = 0; k < 11; ++k) pieces[25 + k] = std::string("<|") + events[k] + "|>";
    const std::string mark = "\xE2\x96\x81";
    pieces[kPadToken] = mark + "PAD";
    // Ids already taken are skipped, so the tags and the padding piece keep their text. The gaps
    // are 9 ... 13, 36 ... 38 and 40 onwards; id 56, for example, becomes "w56" behind the mark.
    for (int id = 3; id < 160; ++id)
        if (!pieces.count(id)) pieces[id] = mark + "w" + std::to_string(id);
    return pieces;
}

// Translates the options into those of the Paraformer level preprocessor. Misfit::logitsRank2
// concerns the encoder, so here it maps to `none` and the features keep their normal shape.
void writePreprocessor(const fs::path& folder, const ModelSetOptions& options) {
    using PM = testing::paraformer::Misfit;
    const std::string name = "SenseVoicePreprocessor";
    testing::paraformer::writeLevelPreprocessor(
        folder, name,
        {.fp16 = options.fp16Features,
         .renamed = options.missingOutput == "features",
         .misfit = options.misfit == Misfit::featuresRank2    ? PM::featuresRank2
                   : options.misfit == Misfit::featuresNarrow ? PM::featuresNarrow
                                                              : PM::none,
         .package = options.packages.count(name) > 0,
         .realisticCost = options.realisticCost});
}

// Builds the encoder as text. `body` collects the operations, `current` names the tensor holding
// the logits so far and `type` is its declared type; an optional step that changes the result has
// to update them, or the next step reads the wrong tensor. options.frameCounts must not be empty,
// because its first entry gives the default shapes.
void writeEncoder(const fs::path& folder, const ModelSetOptions& options) {
    const std::string name = encoderName(options.precision);
    const std::int64_t V = options.logitWidth;
    std::vector<std::int32_t> rows(static_cast<std::size_t>(kLevelSteps + 1));
    // The table has 65 entries, rows 0 to 64. Row 0 is the blank 0 and row r is 40 + r, so row 16
    // gives 56 and row 64 gives 104, before rowTokens replaces single entries.
    for (std::int64_t r = 0; r <= kLevelSteps; ++r)
        rows[static_cast<std::size_t>(r)] = r == 0 ? 0 : kFirstRowToken + static_cast<std::int32_t>(r);
    for (const auto& [row, token] : options.rowTokens) {
        if (row < 0 || row > kLevelSteps) throw std::invalid_argument("a level row is outside 0 ... 64");
        rows[static_cast<std::size_t>(row)] = token;
    }
    // The default table alone needs a width of at least 105, as row 64 maps to 104.
    for (const auto token : rows)
        if (token < 0 || token >= V) throw std::invalid_argument("a row token is outside the logits");
    // The 18 is round(1800 / 100), the probe's answer for the longest input the range form allows,
    // so the width must be at least 159. This holds even when bucketProbe is off.
    if (options.emotionId >= V || options.eventId >= V || kProbeBase + 18 >= V)
        throw std::invalid_argument("the logits are too narrow for the query frames");

    // The checks above come before the writer is made, so options they reject throw before any
    // bundle work starts.
    BundleWriter writer(folder / (name + ".mlmodelc"));
    writer.weight("rowTable", rows, {kLevelSteps + 1}, BundleWriter::WeightType::int32);
    const std::string& speech = options.speechName;
    // The level is read from feature 0 of each frame, since the level preprocessor gives a frame
    // one value throughout. A level of 0.25 becomes 16, row 16 and token 56; the clip to 0 ... 64
    // keeps the gather inside the table, so a level of 1.5 uses row 64. `ones` copies the shape of
    // `level`, and its inclusive cumsum numbers the frames from 1. That is why less_equal is
    // right: with length 3, positions 1, 2 and 3 are valid and frame index 3 is the first padding.
    std::string body =
        "        {{rowTable}}\n" + clippedId("languageId", "language", 3, V) +
        hotRow("frame0", "languageId", V, options.queryPeak) +
        hotRow("frame1", ints({options.emotionId}), V, options.queryPeak) +
        hotRow("frame2", ints({options.eventId}), V, options.queryPeak) +
        clippedId("textnormId", "textnorm", 0, V) + hotRow("frame3", "textnormId", V, options.queryPeak) +
        let(f32({4, V}), "query",
            "concat(values = (frame0, frame1, frame2, frame3), axis = int32(0), interleave = bool(false))") +
        let(f32({1, 4, V}), "queryFrames", "expand_dims(x = query, axes = " + ints({0}) + ")") +
        let(f32({1, kAny, 1}), "level",
            "slice_by_index(x = " + speech + ", begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 0, 1}) +
                ", end_mask = " + mil::bools({true, true, false}) + ")") +
        let(f32({1, kAny, 1}), "scaled", "mul(x = level, y = fp32(" + str(kLevelSteps) + "))") +
        let(f32({1, kAny, 1}), "rounded", "round(x = scaled)") +
        let(f32({1, kAny, 1}), "clipped",
            "clip(x = rounded, alpha = fp32(0), beta = fp32(" + str(kLevelSteps) + "))") +
        let(i32({1, kAny, 1}), "rowColumn", "cast(x = clipped, dtype = string(\"int32\"))") +
        let(i32({1, kAny}), "row", "squeeze(x = rowColumn, axes = " + ints({2}) + ")") +
        let(i32({1, kAny}), "rowToken", "gather(x = rowTable, indices = row, axis = int32(0))") +
        let(f32({1, kAny, 1}), "ones", "fill_like(ref_tensor = level, value = fp32(1))") +
        let(f32({1, kAny, 1}), "positionColumn",
            "cumsum(x = ones, axis = int32(1), exclusive = bool(false), reverse = bool(false))") +
        let(f32({1, kAny}), "position", "squeeze(x = positionColumn, axes = " + ints({2}) + ")") +
        let(f32({1}), "length", "cast(x = speech_lengths, dtype = string(\"fp32\"))") +
        let(mil::boolean({1, kAny}), "valid", "less_equal(x = position, y = length)");
    std::string token = "rowToken";
    // Summing `ones` over the frames gives the frame count B of this prediction. B = 400 gives 4
    // and token 144; the default counts 128, 256, 512, 1024 and 1800 give 141, 143, 145, 150 and
    // 158, all different. Sound is judged by the row and not the token, so rowTokens has no effect
    // in this mode and a row 0 frame yields 0.
    if (options.bucketProbe) {
        body +=
            let(f32({1, 1, 1}), "bucket",
                "reduce_sum(x = ones, axes = " + ints({1}) + ", keep_dims = bool(true))") +
            let(f32({1, 1, 1}), "hundreds", "real_div(x = bucket, y = fp32(100))") +
            let(f32({1, 1, 1}), "hundredsRounded", "round(x = hundreds)") +
            let(f32({1, 1, 1}), "probeValue", "add(x = hundredsRounded, y = fp32(" + str(kProbeBase) + "))") +
            let(i32({1, 1, 1}), "probeCell", "cast(x = probeValue, dtype = string(\"int32\"))") +
            let(i32({1}), "probe", "reshape(x = probeCell, shape = " + ints({1}) + ")") +
            let(mil::boolean({1, kAny}), "sound", "greater(x = row, y = int32(0))") +
            let(i32({1, kAny}), "probeToken", "select(cond = sound, a = probe, b = int32(0))");
        token = "probeToken";
    }
    // Padding is chosen last, so it overrides both the row token and the probe token. The query
    // frames are joined in front afterwards and do not depend on speech_lengths; audio frame t
    // therefore lands at output frame t + 4.
    body += let(i32({1, kAny}), "ids",
                "select(cond = valid, a = " + token + ", b = int32(" + str(kPadToken) + "))") +
            let(f32({1, kAny, V}), "hot",
                "one_hot(indices = ids, one_hot_vector_size = int32(" + str(V) +
                    "), axis = int32(-1), on_value = fp32(1), off_value = fp32(0))") +
            let(f32({1, kAny, V}), "scripted",
                "concat(values = (queryFrames, hot), axis = int32(1), interleave = bool(false))");
    std::string current = "scripted";
    if (options.realisticCost) {
        // An input projection, two feed-forward layers of a real encoder's width and a CTC head over the
        // whole vocabulary, for every frame.
        constexpr std::int64_t W = 512;
        std::mt19937 generator(31);
        // The feed-forward layers and the head draw from one generator with a fixed seed, so
        // changing their order changes the weights. Four zero rows go in front of the B frame
        // states to match the B + 4 scripted frames. The projection is multiplied by 0 before it
        // is added, so finite values leave the scripted logits unchanged while the work stays part
        // of the output's graph.
        body += mil::residualFeedForward(writer, generator, speech, kFeatureWidth, W);
        writer.weight("head", seeded(static_cast<std::size_t>(V * W), generator, 0.03f), {V, W});
        body += "        {{head}}\n" +
                let(f32({1, 4, W}), "queryStates", "fill(shape = " + ints({1, 4, W}) + ", value = fp32(0))") +
                let(f32({1, kAny, W}), "states",
                    "concat(values = (queryStates, h2), axis = int32(1), interleave = bool(false))") +
                let(f32({1, kAny, V}), "projected", "linear(x = states, weight = head)") +
                let(f32({1, kAny, V}), "silent", "mul(x = projected, y = fp32(0))") +
                let(f32({1, kAny, V}), "summed", "add(x = scripted, y = silent)");
        current = "summed";
    }
    std::string type = f32({1, kAny, V});
    // This slice uses three-element bounds and so has to come before the rank is reduced below.
    if (options.outputFrames > 0) {
        type = f32({1, options.outputFrames, V});
        body += let(type, "kept",
                    "slice_by_index(x = " + current + ", begin = " + ints({0, 0, 0}) +
                        ", end = " + ints({1, options.outputFrames, V}) + ")");
        current = "kept";
    }
    if (options.misfit == Misfit::logitsRank2) {
        type = f32({kAny, V});
        body += let(type, "fitted", "squeeze(x = " + current + ", axes = " + ints({0}) + ")");
        current = "fitted";
    }
    // type.replace edits `type` in place and hands the edited string to `let`, so the declared
    // type matches the cast.
    if (options.fp16Logits)
        body += let(type.replace(type.find("fp32"), 4, "fp16"), out(options, "ctc_logits"),
                    "cast(x = " + current + ", dtype = string(\"fp16\"))");
    else
        body += let(type, out(options, "ctc_logits"), "identity(x = " + current + ")");

    // The 560 is spelled out in this text, so it has to change together with kFeatureWidth. The
    // speech name must be the one used in the body and in the input description below.
    writer.program(mil::program("tensor<fp32, [1, ?, 560]> " + speech +
                                    ", tensor<int32, [1]> speech_lengths, tensor<int32, [1]> language, "
                                    "tensor<int32, [1]> textnorm",
                                body, out(options, "ctc_logits")));
    BundleWriter::Feature input{
        speech, "MultiArray", "Float32", {1, options.frameCounts.front(), kFeatureWidth}};
    // The default shape comes from the first frame count in each form. Counts {8, 16} list [1, 8,
    // 560] and [1, 16, 560] when enumerated; `fixed` adds nothing, leaving [1, 8, 560] as the one
    // shape.
    switch (options.speechInput) {
        case SpeechInput::enumerated:
            for (const auto b : options.frameCounts) input.enumeratedShapes.push_back({1, b, kFeatureWidth});
            break;
        case SpeechInput::range:
            input.ranges = {{1, 1}, {1, 1800}, {kFeatureWidth, kFeatureWidth}};
            break;
        case SpeechInput::fixed:
            break;
    }
    writer.input(input);
    writer.input({"speech_lengths", "MultiArray", "Int32", {1}});
    writer.input({"language", "MultiArray", "Int32", {1}});
    writer.input({"textnorm", "MultiArray", "Int32", {1}});
    writer.output({out(options, "ctc_logits"),
                   "MultiArray",
                   options.fp16Logits ? "Float16" : "Float32",
                   {1, options.frameCounts.front() + 4, V}});
    writer.author("Aurelon test fixtures");
    // The key is the base name with its precision suffix: an int8 encoder becomes a package when
    // `packages` holds "SenseVoiceSmall_int8", not "SenseVoiceSmall".
    if (options.packages.count(name))
        writer.writePackage(folder / (name + ".mlpackage"));
    else
        writer.write();
}

// Creates the folder first, since the vocabulary stream does not create directories. The stream is
// a temporary, so vocab.json is closed by the time the function returns.
void writeModelSet(const fs::path& folder, const ModelSetOptions& options,
                   const std::map<int, std::string>& pieces, VocabularyForm form) {
    fs::create_directories(folder);
    writePreprocessor(folder, options);
    writeEncoder(folder, options);
    std::ofstream(folder / "vocab.json", std::ios::binary) << vocabJson(pieces, form);
}

}  // namespace testing::sensevoice
