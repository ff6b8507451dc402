/*
 * Writes a set of small Core ML stages that pass token ids through plain arithmetic, so the audio
 * of a whole synthesis can be computed by hand. The text encoder and bert copy the ids into their
 * channels, the duration predictor turns each id into one to four frames, and the two decoders add
 * the first reference value and hold each result over many samples. writeBundle() picks the
 * builder from the file name, and writeRepository() calls it for the full list. expectedDuration()
 * and expectedAudio() repeat the arithmetic in C++, so a change to a stage's formula has to be
 * made there too.
 */
#include "testing/styletts2/StyleTTS2ModelSet.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/CostLayers.h"
#include "testing/coreml/MilText.h"
#include "testing/kokoro/KokoroModelSet.h"

namespace testing::styletts2 {

namespace fs = std::filesystem;
using kokoro::Dim;
using kokoro::Stage;
using kokoro::StageTensor;
using mil::ints;
using mil::let;

namespace {

// Upper bounds of the flexible axes. Curves and x_pre carry two values per frame, so their bound
// is 2 x 20,000 = 40,000.
constexpr std::int64_t kMaxTokens = 512;
constexpr std::int64_t kMaxFrames = 20000;

Dim one() {
    return Dim::fixed(1);
}
Dim tokens() {
    return Dim::flexible(1, kMaxTokens, 16);
}
Dim frames() {
    return Dim::flexible(1, kMaxFrames, 40);
}
Dim style(std::int64_t width = 128) {
    return Dim::fixed(width);
}

// Returns a bare expression; let() gives it a type and a name.
std::string castTo(const std::string& x, const std::string& dtype) {
    return "cast(x = " + x + ", dtype = string(\"" + dtype + "\"))";
}

// Channel 0 of a [1, C, L] tensor as [1, 1, L].
std::string channelZero(const std::string& x, const std::string& name) {
    // The end mask is set for the last axis, so its end of 0 is ignored and the full length is
    // taken whatever L is.
    return let(mil::f32({1, 1, -1}), name,
               "slice_by_index(x = " + x + ", begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 1, 0}) +
                   ", end_mask = " + mil::bools({false, false, true}) + ")");
}

// A [1, 1, L] row with each value repeated `times`: [1, 1, L × times].
std::string repeatEach(const std::string& x, std::int64_t times, const std::string& name) {
    // The row becomes a column before tiling so that copies of one value end up side by side: [a,
    // b] held twice gives [a, a, b, b], where tiling the row itself would give [a, b, a, b]. The
    // intermediate results are named after `name`, which must therefore be unique in the program.
    return let(mil::f32({1, -1, 1}), name + "Col",
               "transpose(x = " + x + ", perm = " + ints({0, 2, 1}) + ")") +
           let(mil::f32({1, -1, times}), name + "Held",
               "tile(x = " + name + "Col, reps = " + ints({1, 1, times}) + ")") +
           let(mil::f32({1, 1, -1}), name, "reshape(x = " + name + "Held, shape = " + ints({1, 1, -1}) + ")");
}

// `x` (any shape) summed to [1] and multiplied by zero, so an input is consumed without changing anything.
std::string nothing(const std::string& x, int rank, const std::string& name) {
    // `rank` must be the rank of `x`, since the sum runs over that many axes and keeps each as 1.
    // The reshape to [1] lets the zero be added to a tensor of another rank. The result is zero
    // only for finite sums: an infinity or NaN in the input turns it into NaN.
    std::vector<std::int64_t> axes;
    std::string ones;
    for (int k = 0; k < rank; ++k) {
        axes.push_back(k);
        ones += k ? ", 1" : "1";
    }
    return let("tensor<fp32, [" + ones + "]>", name + "Sum",
               "reduce_sum(x = " + x + ", axes = " + ints(axes) + ", keep_dims = bool(true))") +
           let(mil::f32({1}), name + "Flat", "reshape(x = " + name + "Sum, shape = " + ints({1}) + ")") +
           let(mil::f32({1}), name, "mul(x = " + name + "Flat, y = fp32(0))");
}

// Sets `padded` in both cases: "bert_fp16_t128.mlmodelc" gives 128 and true, a name without a
// known size gives 57 and false.
bool isBucket(const std::string& file, std::int64_t& padded) {
    for (const std::int64_t size : {64, 128, 256})
        if (file.find("_t" + std::to_string(size) + ".mlmodelc") != std::string::npos) {
            padded = size;
            return true;
        }
    padded = 57;
    return false;
}

Stage textEncoder(const std::string& file, const ModelSetOptions& o) {
    Stage s{file,
            {{"tokens", "int32", {one(), tokens()}},
             {"input_lengths", "int32", {one()}},
             {"text_mask", "fp32", {one(), tokens()}}},
            {{"t_en", "fp32", {one(), Dim::fixed(o.textChannels), tokens()}}},
            {},
            {}};
    // Each channel of t_en is the row of ids itself, so any one channel is enough to read the
    // tokens back. The lengths and the mask are declared as inputs but do not affect the result.
    s.body = let(mil::f32({1, -1}), "ids", castTo("tokens", "fp32")) +
             let(mil::f32({1, 1, -1}), "row", "expand_dims(x = ids, axes = " + ints({1}) + ")") +
             let(mil::f32({1, o.textChannels, -1}), "t_en",
                 "tile(x = row, reps = " + ints({1, o.textChannels, 1}) + ")");
    return s;
}

Stage bert(const std::string& file, std::int64_t padded, const ModelSetOptions& o) {
    // Only the 57-token bundle can have the wider d_en; the sized bundles keep d_en as long as
    // their tokens.
    const bool last64 = o.dEnLast64 && padded == 57;
    const std::int64_t dEnLength = last64 ? 64 : padded;
    // sampler() works out the width of its `embedding` input by the same rule, so the two must
    // change together or bert_dur no longer fits there.
    const std::int64_t cb = o.bertEcho ? 2 : o.bertDurChannels;
    StageTensor bertDur{"bert_dur", "fp32", {one(), Dim::fixed(padded), Dim::fixed(cb)}};
    StageTensor dEn{"d_en", "fp32", {one(), Dim::fixed(o.dEnChannels), Dim::fixed(dEnLength)}};
    // Only the order of declaration changes; names, shapes and values stay, so a reader that goes
    // by position gets the other tensor.
    Stage s{
        file,
        {{"tokens", "int32", {one(), Dim::fixed(padded)}},
         {"attention_mask", "int32", {one(), Dim::fixed(padded)}}},
        o.outputsOutOfOrder ? std::vector<StageTensor>{dEn, bertDur} : std::vector<StageTensor>{bertDur, dEn},
        {},
        {}};
    s.body = let(mil::f32({1, padded}), "ids", castTo("tokens", "fp32")) +
             let(mil::f32({1, padded}), "mask", castTo("attention_mask", "fp32")) +
             let(mil::f32({1, padded}), "masked", "mul(x = ids, y = mask)") +
             let(mil::f32({1, padded, 1}), "maskedCol", "expand_dims(x = masked, axes = " + ints({2}) + ")");
    // The echo gives a pair (id, mask) per position, which shows exactly what the model was fed.
    // Otherwise each channel holds id x mask, so padding with mask 0 reads as zero.
    if (o.bertEcho)
        s.body +=
            let(mil::f32({1, padded, 1}), "maskCol", "expand_dims(x = mask, axes = " + ints({2}) + ")") +
            let(mil::f32({1, padded, 1}), "idsCol", "expand_dims(x = ids, axes = " + ints({2}) + ")") +
            let(mil::f32({1, padded, 2}), "bert_dur",
                "concat(values = (idsCol, maskCol), axis = int32(2), interleave = bool(false))");
    else
        s.body += let(mil::f32({1, padded, cb}), "bert_dur",
                      "tile(x = maskedCol, reps = " + ints({1, 1, cb}) + ")");
    // d_en is made from the ids without the mask, so ids in padded positions show up in it.
    s.body += let(mil::f32({1, 1, padded}), "idsRow", "expand_dims(x = ids, axes = " + ints({1}) + ")");
    std::string source = "idsRow";
    if (last64) {
        std::vector<std::int64_t> indices;
        // Indices past the last token repeat it: for 57 tokens they run 0 ... 56 and then 56 seven
        // more times, which fills 64 positions.
        for (std::int64_t k = 0; k < 64; ++k) indices.push_back(std::min<std::int64_t>(k, padded - 1));
        s.body += let(mil::f32({1, 1, 64}), "idsWide",
                      "gather(x = idsRow, indices = " + ints(indices) + ", axis = int32(2))");
        source = "idsWide";
    }
    s.body += let(mil::f32({1, o.dEnChannels, dEnLength}), "d_en",
                  "tile(x = " + source + ", reps = " + ints({1, o.dEnChannels, 1}) + ")");
    return s;
}

Stage refEncoder(const std::string& file) {
    Stage s{file,
            {{"mel", "fp32", {one(), one(), Dim::fixed(80), frames()}}},
            {{"ref_s", "fp32", {one(), Dim::fixed(256)}}},
            {},
            [](BundleWriter& writer) {
                std::vector<float> ramp(256);
                for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = kRefRamp * static_cast<float>(k);
                writer.weight("ramp", ramp, {1, 256}, BundleWriter::WeightType::float32);
            }};
    // ref_s[k] is the mean of the mel plus kRefRamp x k. Entry 0 is thus the plain mean, and the
    // ramp tells the 256 positions apart, so a wrongly split or shifted style vector shows. The
    // mean does not depend on the number of frames as long as the level is constant.
    s.body = "{{ramp}}\n" +
             let(mil::f32({1, 1, 1, 1}), "average",
                 "reduce_mean(x = mel, axes = " + ints({0, 1, 2, 3}) + ", keep_dims = bool(true))") +
             let(mil::f32({1, 1}), "level", "reshape(x = average, shape = " + ints({1, 1}) + ")") +
             let(mil::f32({1, 256}), "ref_s", "add(x = level, y = ramp)");
    return s;
}

Stage sampler(const std::string& file, std::int64_t padded, const ModelSetOptions& o) {
    // The echo returns the 256 initial values followed by the four auxiliary blocks of 256, 1280
    // in all.
    const std::int64_t outputs = o.samplerEcho ? 1280 : 256;
    Stage s{
        file,
        {{"noise_init", "fp32", {one(), one(), Dim::fixed(256)}},
         {"noises_aux", "fp32", {Dim::fixed(4), one(), one(), Dim::fixed(256)}},
         {"embedding", "fp32", {one(), Dim::fixed(padded), Dim::fixed(o.bertEcho ? 2 : o.bertDurChannels)}},
         {"features", "fp32", {one(), Dim::fixed(256)}}},
        {{"s_pred", "fp32", {one(), Dim::fixed(outputs)}}},
        {},
        {}};
    s.body = let(mil::f32({1, 256}), "initial", "reshape(x = noise_init, shape = " + ints({1, 256}) + ")") +
             nothing("embedding", 3, "unused");
    if (o.samplerEcho) {
        // The reshape keeps the order of the blocks, so value k of block i lands at 256 + 256 x i
        // + k; block 2 starts at 768. The features have no part in this form.
        s.body +=
            let(mil::f32({1, 1024}), "blocks", "reshape(x = noises_aux, shape = " + ints({1, 1024}) + ")") +
            let(mil::f32({1, 1280}), "joined",
                "concat(values = (initial, blocks), axis = int32(1), interleave = bool(false))") +
            let(mil::f32({1, 1280}), "s_pred", "add(x = joined, y = unused)");
    } else {
        // Of the four auxiliary blocks only the last, index 3, counts. The prediction is
        // noise_init + noises_aux[3] + features, so with zero noise it equals the features.
        s.body += let(mil::f32({1, 1, 1, 256}), "last",
                      "slice_by_index(x = noises_aux, begin = " + ints({3, 0, 0, 0}) +
                          ", end = " + ints({4, 1, 1, 256}) + ")") +
                  let(mil::f32({1, 256}), "lastFlat", "reshape(x = last, shape = " + ints({1, 256}) + ")") +
                  let(mil::f32({1, 256}), "noise", "add(x = initial, y = lastFlat)") +
                  let(mil::f32({1, 256}), "styled", "add(x = noise, y = features)") +
                  let(mil::f32({1, 256}), "s_pred", "add(x = styled, y = unused)");
    }
    return s;
}

Stage durationPredictor(const std::string& file, const ModelSetOptions& o) {
    StageTensor d{"d", "fp32", {one(), tokens(), Dim::fixed(o.dEnChannels)}};
    StageTensor duration{"duration", "fp32", {one(), tokens(), Dim::fixed(kDurationClasses)}};
    std::vector<StageTensor> outputs =
        o.outputsOutOfOrder ? std::vector<StageTensor>{duration, d} : std::vector<StageTensor>{d, duration};
    // `extra` has the shape of `d` and comes last in either order, so a search by shape alone
    // finds two candidates.
    if (o.threeOutputDurations)
        outputs.push_back({"extra", "fp32", {one(), tokens(), Dim::fixed(o.dEnChannels)}});
    Stage s{
        file,
        {{"d_en", "fp32", {one(), Dim::fixed(o.dEnChannels), tokens()}},
         {"s", "fp32", {one(), style()}},
         {"text_mask", "fp32", {one(), tokens()}}},
        outputs,
        {},
        [](BundleWriter& writer) {
            std::vector<float> classes(kDurationClasses);
            // Thresholds lie halfway between whole frame counts, so the difference taken below is
            // never zero and its sign is always +1 or -1.
            for (std::size_t j = 0; j < classes.size(); ++j) classes[j] = static_cast<float>(j) + 0.5f;
            writer.weight("classes", classes, {1, 1, kDurationClasses}, BundleWriter::WeightType::float32);
        }};
    // The id is read from channel 0 of d_en, which bert() filled with it, and gives (id mod 4) + 1
    // frames. Id 6 gives 3: the thresholds 0.5, 1.5 and 2.5 lie below it, so the first three
    // classes get +kLogit and the others -kLogit. The count of positive classes is the duration,
    // which needs at least four classes to hold the longest.
    s.body =
        "{{classes}}\n" +
        let(mil::f32({1, -1, o.dEnChannels}), "d", "transpose(x = d_en, perm = " + ints({0, 2, 1}) + ")") +
        channelZero("d_en", "idRow") +
        let(mil::f32({1, -1, 1}), "idCol", "transpose(x = idRow, perm = " + ints({0, 2, 1}) + ")") +
        let(mil::f32({1, -1, 1}), "idMod", "mod(x = idCol, y = fp32(4))") +
        let(mil::f32({1, -1, 1}), "frames", "add(x = idMod, y = fp32(1))") +
        let(mil::f32({1, -1, kDurationClasses}), "margin", "sub(x = frames, y = classes)") +
        let(mil::f32({1, -1, kDurationClasses}), "side", "sign(x = margin)") +
        let(mil::f32({1, -1, kDurationClasses}), "duration", "mul(x = side, y = " + mil::fp32(kLogit) + ")");
    if (o.threeOutputDurations) s.body += let(mil::f32({1, -1, o.dEnChannels}), "extra", "identity(x = d)");
    return s;
}

Stage f0nHarSource(const std::string& file, const ModelSetOptions& o) {
    // Twice the bounds of frames(), since the curves hold two values per frame.
    const Dim curve = Dim::flexible(2, 2 * kMaxFrames, 80);
    Stage s{file,
            {{"en", "fp32", {one(), Dim::fixed(o.dEnChannels), frames()}}, {"s", "fp32", {one(), style()}}},
            {{"F0_pred", "fp32", {one(), curve}},
             {"N_pred", "fp32", {one(), curve}},
             {"har", "fp32", {one(), curve}}},
            {},
            {}};
    // Reversing three outputs puts har first and F0_pred last, while N_pred stays in the middle.
    // All three have the same shape, so only the names tell them apart.
    if (o.outputsOutOfOrder) std::reverse(s.outputs.begin(), s.outputs.end());
    // F0_pred is channel 0 of `en` with each frame doubled: frames 5, 7 give 5, 5, 7, 7. har
    // repeats it and N_pred is zero throughout, so mixing up F0_pred and N_pred is visible for ids
    // other than 0.
    s.body = channelZero("en", "first") + repeatEach("first", 2, "twice") +
             let(mil::f32({1, -1}), "F0_pred", "reshape(x = twice, shape = " + ints({1, -1}) + ")") +
             let(mil::f32({1, -1}), "N_pred", "mul(x = F0_pred, y = fp32(0))") +
             let(mil::f32({1, -1}), "har", "identity(x = F0_pred)");
    return s;
}

// Residual feed-forward layers of `width` over the frames of a [1, C, L] input, added times zero.
void addCost(Stage& s, const std::string& input, std::int64_t channels, std::int64_t width,
             const std::string& result) {
    // This writer only serves to obtain the layers' text; the weights it is given here are not the
    // stage's. Those are added later, by the callback below.
    BundleWriter scratch(fs::temp_directory_path() / "styletts2-cost-unused.mlmodelc");
    std::mt19937 textGenerator(11);
    // The statements use fixed names such as costRows and costSum, so a stage can take this cost
    // only once. The layers work on rows of `channels` values, hence the transpose, and their
    // output is read under the name h2.
    s.body += let(mil::f32({1, -1, channels}), "costRows",
                  "transpose(x = " + input + ", perm = " + ints({0, 2, 1}) + ")") +
              mil::residualFeedForward(scratch, textGenerator, "costRows", channels, width) +
              let(mil::f32({1, 1, 1}), "costSum",
                  "reduce_sum(x = h2, axes = " + ints({1, 2}) + ", keep_dims = bool(true))") +
              let(mil::f32({1, 1, 1}), result, "mul(x = costSum, y = fp32(0))");
    // A stage may already have a weights callback; it is kept and runs first.
    auto previous = s.weights;
    // The same seed and the same arguments as above make the second run match the text already in
    // the body. The callback runs after this function has returned, so it captures copies.
    s.weights = [previous, channels, width](BundleWriter& writer) {
        if (previous) previous(writer);
        std::mt19937 generator(11);
        mil::residualFeedForward(writer, generator, "costRows", channels, width);
    };
}

Stage decoderPre(const std::string& file, const ModelSetOptions& o) {
    // The curve inputs may be as short as one value, while x_pre has at least two, one frame
    // doubled.
    const Dim curve = Dim::flexible(1, 2 * kMaxFrames, 80);
    const Dim doubled = Dim::flexible(2, 2 * kMaxFrames, 80);
    Stage s{file,
            {{"asr", "fp32", {one(), Dim::fixed(o.textChannels), frames()}},
             {"f0_pred", "fp32", {one(), curve}},
             {"n_pred", "fp32", {one(), curve}},
             {"ref", "fp32", {one(), style()}}},
            {{"x_pre", "fp32", {one(), Dim::fixed(kXPreChannels), doubled}}},
            {},
            {}};
    // Each frame of `asr` becomes two frames of channel 0 + ref[0]: id 9 with a reference of 0.5
    // gives 9.5 twice. The curves only enter as a zero sum, so their length need not match that of
    // `asr`.
    s.body = channelZero("asr", "first") + repeatEach("first", 2, "twice") +
             let(mil::f32({1, 1}), "ref0",
                 "slice_by_index(x = ref, begin = " + ints({0, 0}) + ", end = " + ints({1, 1}) + ")") +
             let(mil::f32({1, 1, 1}), "ref0r", "reshape(x = ref0, shape = " + ints({1, 1, 1}) + ")") +
             nothing("f0_pred", 2, "unusedF0") + nothing("n_pred", 2, "unusedN") +
             let(mil::f32({1, 1, -1}), "shifted", "add(x = twice, y = ref0r)") +
             let(mil::f32({1, 1, -1}), "withF0", "add(x = shifted, y = unusedF0)") +
             let(mil::f32({1, 1, -1}), "level", "add(x = withF0, y = unusedN)");
    // `last` names the tensor that feeds the final tile, so the cost can be slipped in between
    // without a second version of the ending.
    std::string last = "level";
    if (o.decoderPreCost > 0) {
        addCost(s, "asr", o.textChannels, o.decoderPreCost, "cost");
        s.body += let(mil::f32({1, 1, -1}), "costed", "add(x = level, y = cost)");
        last = "costed";
    }
    s.body += let(mil::f32({1, kXPreChannels, -1}), "x_pre",
                  "tile(x = " + last + ", reps = " + ints({1, kXPreChannels, 1}) + ")");
    return s;
}

Stage decoderUpsample(const std::string& file, const ModelSetOptions& o) {
    const Dim doubled = Dim::flexible(2, 2 * kMaxFrames, 80);
    const Dim har = Dim::flexible(1, 2 * kMaxFrames, 80);
    // With a fixed count the output has that one length; otherwise it follows x_pre,
    // kSamplesPerXPreFrame samples for each of its frames.
    const Dim audio = o.audioSamples > 0
                          ? Dim::fixed(o.audioSamples)
                          : Dim::flexible(2 * kSamplesPerXPreFrame, 2 * kMaxFrames * kSamplesPerXPreFrame,
                                          80 * kSamplesPerXPreFrame);
    Stage s{file,
            {{"x_pre", "fp32", {one(), Dim::fixed(kXPreChannels), doubled}},
             {"ref", "fp32", {one(), style()}},
             {"har_source", "fp32", {one(), one(), har}}},
            {{"audio", "fp32", {one(), audio}}},
            {},
            {}};
    // The first channel of x_pre is held for kSamplesPerXPreFrame samples per frame, so the audio
    // is a staircase with one level per frame. The reference was already added in decoderPre();
    // here it and har_source are read but add only zero.
    s.body = channelZero("x_pre", "first") + repeatEach("first", kSamplesPerXPreFrame, "held") +
             nothing("har_source", 3, "unusedHar") + nothing("ref", 2, "unusedRef") +
             let(mil::f32({1, 1, -1}), "withHar", "add(x = held, y = unusedHar)") +
             let(mil::f32({1, 1, -1}), "level", "add(x = withHar, y = unusedRef)");
    std::string last = "level";
    if (o.decoderUpsampleCost > 0) {
        addCost(s, "x_pre", kXPreChannels, o.decoderUpsampleCost, "cost");
        s.body += let(mil::f32({1, 1, -1}), "costed", "add(x = level, y = cost)");
        last = "costed";
    }
    // The cut keeps the first audioSamples values, so x_pre must be long enough to yield at least
    // that many.
    if (o.audioSamples > 0)
        s.body += let(mil::f32({1, 1, o.audioSamples}), "cut",
                      "slice_by_index(x = " + last + ", begin = " + ints({0, 0, 0}) +
                          ", end = " + ints({1, 1, o.audioSamples}) + ")") +
                  let(mil::f32({1, o.audioSamples}), "audio",
                      "reshape(x = cut, shape = " + ints({1, o.audioSamples}) + ")");
    else
        s.body += let(mil::f32({1, -1}), "audio", "reshape(x = " + last + ", shape = " + ints({1, -1}) + ")");
    return s;
}

}  // namespace

// The file name alone selects the builder. Names for bert and the sampler are compared by their
// beginning, so that "bert_fp16.mlmodelc" and "bert_fp16_t256.mlmodelc" share one builder and
// differ in `padded`; the others must match in full. An unknown name throws before a stage is
// written.
void writeBundle(const fs::path& folder, const std::string& file, const ModelSetOptions& options) {
    std::int64_t padded = 57;
    isBucket(file, padded);
    Stage stage;
    if (file == "text_encoder_fp16.mlmodelc")
        stage = textEncoder(file, options);
    else if (file.rfind("bert_fp16", 0) == 0)
        stage = bert(file, padded, options);
    else if (file == "ref_encoder_fp16.mlmodelc")
        stage = refEncoder(file);
    else if (file.rfind("fused_diffusion_sampler_fp16", 0) == 0)
        stage = sampler(file, padded, options);
    else if (file == "duration_predictor_fp16.mlmodelc")
        stage = durationPredictor(file, options);
    else if (file == "fused_f0n_har_source.mlmodelc")
        stage = f0nHarSource(file, options);
    else if (file == "decoder_pre_fp16.mlmodelc")
        stage = decoderPre(file, options);
    else if (file == "decoder_upsample_fp16.mlmodelc")
        stage = decoderUpsample(file, options);
    else
        throw std::out_of_range("no StyleTTS2 bundle " + file);
    kokoro::writeStage(folder, stage);
}

std::vector<std::string> writeRepository(const fs::path& folder, const ModelSetOptions& options,
                                         bool buckets) {
    std::vector<std::string> names{
        "text_encoder_fp16.mlmodelc",       "bert_fp16.mlmodelc",
        "ref_encoder_fp16.mlmodelc",        "fused_diffusion_sampler_fp16.mlmodelc",
        "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
        "decoder_pre_fp16.mlmodelc",        "decoder_upsample_fp16.mlmodelc"};
    // The sized bundles come in addition to the 57-token ones: six more names, 14 in all.
    if (buckets)
        for (const int size : {64, 128, 256}) {
            names.push_back("bert_fp16_t" + std::to_string(size) + ".mlmodelc");
            names.push_back("fused_diffusion_sampler_fp16_t" + std::to_string(size) + ".mlmodelc");
        }
    std::vector<std::string> written;
    for (const auto& name : names) {
        // `skip` holds full file names. A skipped bundle is neither written nor returned, so the
        // result lists just what this call wrote, in the order above.
        if (options.skip.count(name)) continue;
        writeBundle(folder, name, options);
        written.push_back(name);
    }
    return written;
}

// The C++ counterpart of the duration predictor. The remainder of a negative id is negative in C++
// and is lifted into 0 ... 3 first: -1 gives 3 and so four frames.
int expectedDuration(std::int32_t id) {
    const int m = id % 4;
    return (m < 0 ? m + 4 : m) + 1;
}

std::vector<float> expectedAudio(const std::vector<std::int32_t>& ids, float ref0) {
    // One entry per frame, naming the token it belongs to: ids 1, 2 last 2 and 3 frames and give
    // 1, 1, 2, 2, 2.
    std::vector<std::int32_t> owner;
    for (const auto id : ids) owner.insert(owner.end(), static_cast<std::size_t>(expectedDuration(id)), id);
    std::vector<float> audio;
    for (std::size_t f = 0; f < owner.size(); ++f) {
        // Each frame takes the token of the frame before it, and frame 0 its own, so 1, 1, 2, 2, 2
        // is heard as 1, 1, 1, 2, 2 and the last entry drops out. No stage above makes this shift.
        // With ref0 = 0.5 the levels are 1.5 three times, then 2.5 twice.
        const float value = static_cast<float>(owner[f == 0 ? 0 : f - 1]) + ref0;
        // A frame is two x_pre frames long, hence the factor of two.
        audio.insert(audio.end(), 2 * kSamplesPerXPreFrame, value);
    }
    // The last 50 samples are cut off. Comparing first keeps the unsigned difference from
    // wrapping, so audio of 50 samples or fewer, and an empty list of ids, gives an empty result.
    audio.resize(audio.size() > 50 ? audio.size() - 50 : 0);
    return audio;
}

}  // namespace testing::styletts2
