/*
 * Writes speech model sets as Core ML program text with weights, whose outputs follow a script.
 * The encoder writes frame t as t times a fixed sign pattern, the decoder does the same with its
 * count of non-blank tokens, and the joint projects both back to whole numbers and looks that pair
 * up in tables built from the script. Writers and readers must share the pattern's salt: 11 for
 * frames, 29 for counts. writeModelSet checks the script and writes bundles and vocabulary, and
 * serveOnHub publishes such a folder. Another function writes a decoder and joint of real size
 * with random weights.
 */
#include "testing/parakeet/ParakeetModelSet.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/coreml/BundleWriter.h"
#include "testing/hub/LocalHub.h"

namespace testing::parakeet {

namespace fs = std::filesystem;
using W = BundleWriter::WeightType;

namespace {

std::string str(std::int64_t value) {
    return std::to_string(value);
}

// A fixed +-1 pattern; `salt` makes the encoder's and the decoder's differ.
std::vector<float> signPattern(std::int64_t size, std::uint32_t salt) {
    std::vector<float> values(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the signs depend on nothing but the index and
        // the salt. That lets the joint rebuild the very pattern the encoder or decoder multiplied
        // by, without the two bundles sharing a file.
        const std::uint32_t mixed = (static_cast<std::uint32_t>(i) + salt) * 2654435761u;
        values[static_cast<std::size_t>(i)] = ((mixed >> 13) & 1u) ? -1.0f : 1.0f;
    }
    return values;
}

// Works on its own copy of the values. Called with 1 / size on a sign pattern, it gives the reader
// that undoes the pattern: over 512 units, 512 products of 1 / 512 add up to 1, so the reader
// applied to t * pattern gives t.
std::vector<float> scaled(std::vector<float> values, float factor) {
    for (auto& v : values) v *= factor;
    return values;
}

// 240,000 / 160 + 1 = 1501. It is the upper end of the encoder's flexible mel input and the frame
// count declared for a full window.
const std::int64_t kMaxMelFrames = 1501;     // melFrames(240,000)
// (1501 - 1) / 8 is 187 after rounding down, plus 1. The joint's tables have rows for exactly
// these frames, so this is also the bound on the frames a script may name.
const std::int64_t kMaxEncoderFrames = 188;  // encoderFrames(1,501)

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A file that could not be opened leaves the stream in a failed state and the write does
    // nothing, so this one check covers the open as well.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Samples to mel features: the mean energy of each 160-sample frame, spread over the bins with a fixed
// per-bin weight; "mel_length" is audio_length / 160 + 1.
std::string melStatements() {
    // A tail of 160 zeros is appended and the result is cut to whole frames. For 400 samples, hops
    // = 2, frames = 3 and used = 480, which fits in the 560 padded samples; used never exceeds the
    // sample count plus 160, so the cut stays in range. The frame count comes from the tensor's
    // shape, while mel_length comes from audio_length, so a padded window reports fewer valid
    // frames than it carries. A name in double braces has to match a weight added under that name.
    return R"(        tensor<int32, [2]> dims = shape(x = audio_signal)[name = string("dims")];
        tensor<int32, [1]> n = slice_by_size(x = dims, begin = tensor<int32, [1]>([1]), size = tensor<int32, [1]>([1]))[name = string("n")];
        tensor<int32, [1]> hops = floor_div(x = n, y = int32(160))[name = string("hops")];
        tensor<int32, [1]> frames = add(x = hops, y = int32(1))[name = string("frames")];
        tensor<int32, [1]> used = mul(x = frames, y = int32(160))[name = string("used")];
        {{tail}}
        tensor<fp32, [1, ?]> padded = concat(values = (audio_signal, tail), axis = int32(1))[name = string("padded")];
        tensor<int32, [1]> batchSize = const()[name = string("batchSize"), val = tensor<int32, [1]>([1])];
        tensor<int32, [2]> size = concat(values = (batchSize, used), axis = int32(0))[name = string("size")];
        tensor<fp32, [1, ?]> whole = slice_by_size(x = padded, begin = tensor<int32, [2]>([0, 0]), size = size)[name = string("whole")];
        tensor<fp32, [1, ?, 160]> framed = reshape(x = whole, shape = tensor<int32, [3]>([1, -1, 160]))[name = string("framed")];
        tensor<fp32, [1, ?, 160]> squared = mul(x = framed, y = framed)[name = string("squared")];
        tensor<fp32, [1, 1, ?]> energy = reduce_mean(x = squared, axes = tensor<int32, [1]>([2]), keep_dims = bool(true))[name = string("energy")];
        tensor<fp32, [1, ?, 1]> energyT = transpose(x = energy, perm = tensor<int32, [3]>([0, 2, 1]))[name = string("energyT")];
        tensor<fp32, [1, 1, ?]> energyRow = reshape(x = energyT, shape = tensor<int32, [3]>([1, 1, -1]))[name = string("energyRow")];
        {{bins}}
        tensor<fp32, [1, 128, ?]> mel = mul(x = energyRow, y = bins)[name = string("mel")];
        tensor<int32, [1]> lengthHops = floor_div(x = audio_length, y = int32(160))[name = string("lengthHops")];
        tensor<int32, [1]> mel_length = add(x = lengthHops, y = int32(1))[name = string("mel_length")];
)";
}

// Adds the weights that melStatements names, and with voices those that toneStatements names too.
// The two sides must change together, as the program text refers to the weights by name and by
// shape.
void addMelWeights(BundleWriter& writer, const ModelSetOptions& options) {
    writer.weight("tail", std::vector<float>(160, 0.0f), {1, 160}, W::float32);
    std::vector<float> bins(kMelBins);
    // The bin weights rise from 1.00 in bin 0 to 2.27 in bin 127, so the bins of one frame differ
    // although they share one energy.
    for (std::int64_t b = 0; b < kMelBins; ++b)
        bins[static_cast<std::size_t>(b)] = 1.0f + 0.01f * static_cast<float>(b);
    if (options.voiceTones) {
        // Bins 0 and 1 carry the tones' power alone, so silence leaves them at zero.
        bins[0] = bins[1] = 0;
        std::vector<float> basis;
        for (const double frequency : *options.voiceTones) {
            // Each tone gets a cosine row and a sine row, which makes the rows of the basis: first
            // tone cosine, first tone sine, second tone cosine, second tone sine. With one phase
            // alone, a tone shifted by a quarter period would project to almost nothing; the sum
            // of both squares still sees it. The shape {4, hop} holds for exactly two frequencies.
            for (const bool sine : {false, true}) {
                for (std::int64_t n = 0; n < kHopSamples; ++n) {
                    // n / 16000 is the time in seconds of sample n at 16 kHz. The phase starts
                    // again at 0 in each hop, as the same basis is applied to each frame.
                    const double phase = 2.0 * 3.14159265358979323846 * frequency * static_cast<double>(n) / 16000.0;
                    basis.push_back(static_cast<float>(sine ? std::sin(phase) : std::cos(phase)));
                }
            }
        }
        writer.weight("toneBasis", basis, {4, kHopSamples}, W::float32);
        // One row per mel bin and one column per basis row, stored row by row. Bin 1 therefore
        // starts at index 4, and its entries 2 and 3 pick the second tone. The other 126 rows stay
        // zero, so the tones leave those bins alone.
        std::vector<float> select(static_cast<std::size_t>(kMelBins) * 4, 0.0f);
        select[0] = select[1] = 1;      // bin 0: both phases of the first tone
        select[4 + 2] = select[4 + 3] = 1;  // bin 1: those of the second
        writer.weight("toneSelect", select, {kMelBins, 4}, W::float32);
    }
    // This comes after the voice branch because that branch clears the first two entries. Written
    // earlier, bins 0 and 1 would still carry the frame's plain energy beside the tone power.
    writer.weight("bins", bins, {1, kMelBins, 1}, W::float32);
}

// With voices, the power of both tones in every hop, added into mel bins 0 and 1.
std::string toneStatements() {
    // Continues the text of melStatements: it reads `framed`, the hops of 160 samples, and
    // `melEnergy`, the renamed product of energy and bin weights. The projections come out as [1,
    // frames, 4], are squared, summed into 128 bins and turned to [1, 128, frames] so that they
    // can be added.
    return R"(        {{toneBasis}}
        {{toneSelect}}
        tensor<fp32, [1, ?, 4]> toneProjection = linear(x = framed, weight = toneBasis)[name = string("toneProjection")];
        tensor<fp32, [1, ?, 4]> tonePower = mul(x = toneProjection, y = toneProjection)[name = string("tonePower")];
        tensor<fp32, [1, ?, 128]> toneBins = linear(x = tonePower, weight = toneSelect)[name = string("toneBins")];
        tensor<fp32, [1, 128, ?]> toneBinsT = transpose(x = toneBins, perm = tensor<int32, [3]>([0, 2, 1]))[name = string("toneBinsT")];
        tensor<fp32, [1, 128, ?]> mel = add(x = melEnergy, y = toneBinsT)[name = string("mel")];
)";
}

// With voices, the statement that makes `mel` is rewritten to make `melEnergy`, and the tone
// statements then produce `mel` from it. What follows in the program keeps reading `mel` and need
// not know which form it got.
std::string melStatements(const ModelSetOptions& options) {
    std::string text = melStatements();
    if (!options.voiceTones) return text;
    // This must match the statement in melStatements letter for letter, the line break included.
    // An edit there without one here ends in the logic_error below, and no bundle is written with
    // the tones silently left out.
    const std::string plain = "tensor<fp32, [1, 128, ?]> mel = mul(x = energyRow, y = bins)[name = string(\"mel\")];\n";
    const auto at = text.find(plain);
    if (at == std::string::npos) throw std::logic_error("the mel statement moved");
    text.replace(at, plain.size(),
                 "tensor<fp32, [1, 128, ?]> melEnergy = mul(x = energyRow, y = bins)[name = string(\"melEnergy\")];\n" +
                     toneStatements());
    return text;
}

// Encoder work (see ModelSetOptions): `layers` feed-forward layers over the frames of `input`
// ([1, hidden, frames]), then output = input + 0 * result.
std::string encoderWorkStatements(const std::string& input, const std::string& output, std::int64_t hidden,
                                  std::int64_t width, std::int64_t layers) {
    const std::string h = str(hidden), f = str(width);
    std::string text;
    std::string previous = input;
    // The layer number is part of every tensor and weight name, since names in one program must be
    // distinct. addEncoderWorkWeights counts the layers the same way and has to be called with the
    // same sizes.
    for (std::int64_t l = 0; l < layers; ++l) {
        const std::string n = str(l);
        // linear works on the last dimension, so each layer turns [1, hidden, frames] to [1,
        // frames, hidden] first and turns its result back at the end. That way a layer's output
        // has the layout of its input and the layers can be chained.
        text += "        tensor<fp32, [1, ?, " + h + "]> workX" + n + " = transpose(x = " + previous +
                ", perm = tensor<int32, [3]>([0, 2, 1]))[name = string(\"workX" + n + "\")];\n";
        text +=
            "        {{workIn" + n + "}}\n        {{workInBias" + n + "}}\n        {{workOut" + n + "}}\n";
        text += "        tensor<fp32, [1, ?, " + f + "]> workH" + n + " = linear(x = workX" + n +
                ", weight = workIn" + n + ", bias = workInBias" + n + ")[name = string(\"workH" + n +
                "\")];\n";
        text += "        tensor<fp32, [1, ?, " + f + "]> workR" + n + " = relu(x = workH" + n +
                ")[name = string(\"workR" + n + "\")];\n";
        text += "        tensor<fp32, [1, ?, " + h + "]> workO" + n + " = linear(x = workR" + n +
                ", weight = workOut" + n + ")[name = string(\"workO" + n + "\")];\n";
        text += "        tensor<fp32, [1, " + h + ", ?]> workT" + n + " = transpose(x = workO" + n +
                ", perm = tensor<int32, [3]>([0, 2, 1]))[name = string(\"workT" + n + "\")];\n";
        previous = "workT" + n;
    }
    // Multiplying by 0 gives 0 for finite values only; an infinity or NaN from the layers would
    // turn into NaN and spoil the scripted frames. The weights are kept small for this reason.
    text += "        tensor<fp32, [1, " + h + ", ?]> workZero = mul(x = " + previous +
            ", y = fp32(0))[name = string(\"workZero\")];\n";
    // Adding the zeros keeps the layers on the path to the output, while the frames pass through
    // with their values unchanged.
    text += "        tensor<fp32, [1, " + h + ", ?]> " + output + " = add(x = " + input +
            ", y = workZero)[name = string(\"" + output + "\")];\n";
    return text;
}

// Adds the three weights per layer that encoderWorkStatements names. With zero layers it adds
// nothing, so the callers need no condition around it.
void addEncoderWorkWeights(BundleWriter& writer, std::int64_t hidden, std::int64_t width,
                           std::int64_t layers) {
    // Small values of both signs, so activations stay in range through the layers.
    auto values = [](std::int64_t count, std::uint32_t salt, float scale) {
        std::vector<float> out(static_cast<std::size_t>(count));
        std::uint32_t state = salt;
        for (auto& v : out) {
            state = state * 1664525u + 1013904223u;
            // state >> 8 keeps 24 bits, which a float holds exactly. Dividing by 2^24 gives a
            // value from 0 up to but not including 1, so the result lies between -scale / 2 and
            // scale / 2. A shifted state of 8388608, for instance, gives 0.5 - 0.5 = 0.
            v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * scale;
        }
        return out;
    };
    for (std::int64_t l = 0; l < layers; ++l) {
        const std::string n = str(l);
        const auto salt = static_cast<std::uint32_t>(l);
        // Salts 3l + 1, 3l + 2 and 3l + 3 differ for each weight: layer 0 takes 1, 2, 3 and layer
        // 1 takes 4, 5, 6. With scale 2 / hidden no weight exceeds 1 / hidden in size, so a sum
        // over `hidden` inputs is no larger than the largest input.
        writer.weight("workIn" + n, values(width * hidden, 3 * salt + 1, 2.0f / static_cast<float>(hidden)),
                      {width, hidden}, W::float32);
        // At scale 0.1 a bias adds at most 0.05, which is thus about all that the largest
        // activation can grow by in one layer.
        writer.weight("workInBias" + n, values(width, 3 * salt + 2, 0.1f), {width}, W::float32);
        writer.weight("workOut" + n, values(hidden * width, 3 * salt + 3, 2.0f / static_cast<float>(width)),
                      {hidden, width}, W::float32);
    }
}

// Mel features to encoder frames: frame t of the output is t * pattern; the count of frames follows the
// mel's frame count and "encoder_length" follows the valid mel frames, both by (m - 1) / 8 + 1.
std::string encoderStatements(const std::string& melName, const std::string& melLengthName,
                              std::int64_t hidden, std::int64_t workLayers = 0, std::int64_t workWidth = 0,
                              std::optional<std::int64_t> silentBelow = std::nullopt, bool voices = false,
                              bool notANumberLength = false) {
    const std::string h = str(hidden);
    // With a NaN length, the whole-number length is made under another name and the output is 0 / 0.
    const std::string length = notANumberLength ? "wholeLength" : "encoder_length";
    // Each optional stage reads the name the stage before it wrote, and the last one in use must
    // write `encoder`. With all of them on, the frames pass as unvoiced, ungated, scripted and
    // then encoder; with none, they are made as `encoder` at once. A new stage has to be fitted
    // into this chain of names.
    const std::string output = workLayers > 0 ? "scripted" : "encoder";
    // Gated, the frames are made under another name and pass the gate under the output's.
    const std::string marked = silentBelow ? "ungated" : output;
    // With voices, the frames get the window's voice mark added.
    const std::string scripted = voices ? "unvoiced" : marked;
    // Averages each mel bin over the frames and takes bin 1 minus bin 0. A difference above 0
    // makes the voice 1, which adds the voice pattern to each frame of the window; silence or
    // equal power gives 0, the first voice. The decision is thus one per window, not per frame.
    const std::string voiceStatements =
        voices ? "        {{voiceDifference}}\n        {{voicePattern}}\n"
                 "        tensor<fp32, [1, 128, 1]> melMean = reduce_mean(x = " +
                     melName + R"(, axes = tensor<int32, [1]>([2]), keep_dims = bool(true))[name = string("melMean")];
        tensor<fp32, [1, 128]> melMeanRow = reshape(x = melMean, shape = tensor<int32, [2]>([1, 128]))[name = string("melMeanRow")];
        tensor<fp32, [1, 1]> louder = linear(x = melMeanRow, weight = voiceDifference)[name = string("louder")];
        tensor<bool, [1, 1]> second = greater(x = louder, y = fp32(0))[name = string("second")];
        tensor<fp32, [1, 1]> secondF = cast(x = second, dtype = string("fp32"))[name = string("secondF")];
        tensor<fp32, [1, 1, 1]> voice = reshape(x = secondF, shape = tensor<int32, [3]>([1, 1, 1]))[name = string("voice")];
        tensor<fp32, [1, )" + h + R"(, 1]> voiceMark = mul(x = voice, y = voicePattern)[name = string("voiceMark")];
        tensor<fp32, [1, )" + h + R"(, ?]> )" + marked + R"( = add(x = unvoiced, y = voiceMark)[name = string(")" +
                     marked + R"(")];
)"
               : std::string();
    // For 101 mel frames, 100 / 8 rounds down to 12, so there are 13 frames, numbered 0 to 12 by
    // range_1d. The valid length goes through the same steps from the mel length. The NaN length
    // is made from x - x = 0 and then 0 / 0. The gate compares the whole-number length, so it
    // works in that case too; a window shorter than silentBelow has its frames multiplied by 0,
    // and the joint then reads frame 0 throughout.
    return "        tensor<int32, [3]> melDims = shape(x = " + melName + R"()[name = string("melDims")];
        tensor<int32, [1]> m = slice_by_size(x = melDims, begin = tensor<int32, [1]>([2]), size = tensor<int32, [1]>([1]))[name = string("m")];
        tensor<int32, [1]> m1 = sub(x = m, y = int32(1))[name = string("m1")];
        tensor<int32, [1]> m8 = floor_div(x = m1, y = int32(8))[name = string("m8")];
        tensor<int32, [1]> count = add(x = m8, y = int32(1))[name = string("count")];
        tensor<int32, []> end = squeeze(x = count)[name = string("end")];
        tensor<int32, [?]> steps = range_1d(start = int32(0), end = end, step = int32(1))[name = string("steps")];
        tensor<fp32, [?]> stepsF = cast(x = steps, dtype = string("fp32"))[name = string("stepsF")];
        tensor<fp32, [1, 1, ?]> row = reshape(x = stepsF, shape = tensor<int32, [3]>([1, 1, -1]))[name = string("row")];
        {{framePattern}}
        tensor<fp32, [1, )" +
           h + R"(, ?]> )" + scripted + R"( = mul(x = row, y = framePattern)[name = string(")" + scripted +
           R"(")];
        tensor<int32, [1]> l1 = sub(x = )" +
           melLengthName + R"(, y = int32(1))[name = string("l1")];
        tensor<int32, [1]> l8 = floor_div(x = l1, y = int32(8))[name = string("l8")];
        tensor<int32, [1]> )" +
           length + R"( = add(x = l8, y = int32(1))[name = string(")" + length + R"(")];
)" + voiceStatements +
           (notANumberLength
                ? R"(        tensor<fp32, [1]> lengthF = cast(x = wholeLength, dtype = string("fp32"))[name = string("lengthF")];
        tensor<fp32, [1]> zeroLength = sub(x = lengthF, y = lengthF)[name = string("zeroLength")];
        tensor<fp32, [1]> encoder_length = real_div(x = zeroLength, y = zeroLength)[name = string("encoder_length")];
)"
                : std::string()) +
           (silentBelow ? "        tensor<bool, [1]> open = greater_equal(x = " + length + ", y = int32(" +
                              str(*silentBelow) + R"())[name = string("open")];
        tensor<fp32, [1]> openF = cast(x = open, dtype = string("fp32"))[name = string("openF")];
        tensor<fp32, [1, 1, 1]> gate = reshape(x = openF, shape = tensor<int32, [3]>([1, 1, 1]))[name = string("gate")];
        tensor<fp32, [1, )" + h +
                              R"(, ?]> )" + output + R"( = mul(x = ungated, y = gate)[name = string(")" +
                              output + R"(")];
)"
                        : std::string()) +
           (workLayers > 0 ? encoderWorkStatements(output, "encoder", hidden, workWidth, workLayers)
                           : std::string());
}

// The voice mark: the frame pattern with every other sign flipped, so that it adds nothing to the
// frame the joint reads (the two are orthogonal over an even width) and reads back as 0 or 1.
std::vector<float> voicePatternOf(std::int64_t hidden) {
    // The salt must be the one used for framePattern. With another, the two patterns would no
    // longer cancel and the mark would shift the frame number that the joint reads.
    auto pattern = signPattern(hidden, 11);
    // Multiplied with the frame pattern, the entries become +1, -1, +1, -1 and so on, which sums
    // to 0 over an even width. Multiplied with itself the mark sums to the width, so the scaled
    // reader gives 1 for it.
    for (std::size_t i = 1; i < pattern.size(); i += 2) pattern[i] = -pattern[i];
    return pattern;
}

// The frame pattern has shape {1, hidden, 1} so that it spreads over the frame numbers of shape
// [1, 1, frames]. The voice weights are added under the same option that makes encoderStatements
// name them.
void addEncoderWeights(BundleWriter& writer, std::int64_t hidden, const ModelSetOptions& options) {
    writer.weight("framePattern", signPattern(hidden, 11), {1, hidden, 1}, W::float32);
    if (options.voiceTones) {
        std::vector<float> difference(kMelBins, 0.0f);
        // Over the mean mel row this computes bin 1 minus bin 0. The remaining bins have weight 0,
        // so ordinary energy, however loud, has no say in which voice is chosen.
        difference[0] = -1;  // the second tone's mean power minus the first's
        difference[1] = 1;
        writer.weight("voiceDifference", difference, {1, kMelBins}, W::float32);
        writer.weight("voicePattern", voicePatternOf(hidden), {1, hidden, 1}, W::float32);
    }
}

// The declared type has to follow the program: with the NaN option encoderStatements makes
// encoder_length as fp32, otherwise as int32. Both writers that declare this output ask here,
// which keeps them in step.
const char* lengthType(const ModelSetOptions& options) {
    return options.notANumberEncoderLength ? "Float32" : "Int32";
}

// Leaves the program's outer brace open. Each caller appends its function or functions and the
// closing brace.
std::string header() {
    return "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-version\", \"3500.14.1\"}})]\n{\n";
}

// Writes the model from samples to mel features or, in a fused layout, from samples straight to
// encoder frames. The fused form joins the two bodies in one function: `mel` and `mel_length`
// become inner values that the encoder statements pick up by name.
void writePreprocessor(const fs::path& bundle, const VersionLayout& layout, const ModelSetOptions& options) {
    BundleWriter writer(bundle);
    addMelWeights(writer, options);
    std::string body = melStatements(options);
    std::string outputs = "mel, mel_length";
    if (layout.fusedEncoder) {
        addEncoderWeights(writer, layout.encoderHiddenSize, options);
        addEncoderWorkWeights(writer, layout.encoderHiddenSize, options.encoderWorkWidth,
                              options.encoderWorkLayers);
        body += encoderStatements("mel", "mel_length", layout.encoderHiddenSize, options.encoderWorkLayers,
                                  options.encoderWorkWidth, options.silentBelowEncoderLength,
                                  options.voiceTones.has_value(), options.notANumberEncoderLength);
        outputs = "encoder, encoder_length";
    }
    writer.program(
        header() +
        "    func main<ios17>(tensor<fp32, [1, ?]> audio_signal, tensor<int32, [1]> audio_length) {\n" +
        body + "    } -> (" + outputs + ");\n}\n");
    // The declared shape is one full window, with a range from 1 sample up to that window, so
    // shorter audio can be given without padding.
    writer.input(
        {"audio_signal", "MultiArray", "Float32", {1, kWindowSamples}, {{1, 1}, {1, kWindowSamples}}});
    writer.input({"audio_length", "MultiArray", "Int32", {1}});
    if (layout.fusedEncoder) {
        // The shape is the one for a full window. The program makes fewer frames for shorter
        // audio, so the size of an actual result has to be read from the result.
        writer.output({"encoder", "MultiArray", "Float32", {1, layout.encoderHiddenSize, kMaxEncoderFrames}});
        writer.output({"encoder_length", "MultiArray", lengthType(options), {1}});
    } else {
        writer.output({"mel", "MultiArray", "Float32", {1, kMelBins, kMaxMelFrames}});
        writer.output({"mel_length", "MultiArray", "Int32", {1}});
    }
    writer.author("Aurelon test fixtures");
    writer.write();
}

// Writes one bundle with several functions: `main`, which takes mel input of flexible length, and
// one function of fixed length for each step of the ladder. An empty ladder leaves `main` alone.
void writeEncoder(const fs::path& bundle, const VersionLayout& layout, const ModelSetOptions& options) {
    const std::vector<std::int64_t>& ladder = options.ladderMilliseconds;
    BundleWriter writer(bundle);
    addEncoderWeights(writer, layout.encoderHiddenSize, options);
    addEncoderWorkWeights(writer, layout.encoderHiddenSize, options.encoderWorkWidth,
                          options.encoderWorkLayers);
    // One body serves all the functions because it reads the frame count from the shape of `mel`
    // when it runs. The functions also name the same weights, which are added once.
    const std::string body = encoderStatements(
        "mel", "mel_length", layout.encoderHiddenSize, options.encoderWorkLayers, options.encoderWorkWidth,
        options.silentBelowEncoderLength, options.voiceTones.has_value(), options.notANumberEncoderLength);
    std::string text = header();
    text += "    func main<ios17>(tensor<fp32, [1, 128, ?]> mel, tensor<int32, [1]> mel_length) {\n" + body +
            "    } -> (encoder, encoder_length);\n";
    // The step goes into the function's name and its fixed input shape. A step of 5000 ms becomes
    // enc_5000ms with 5000 / 10 + 1 = 501 mel frames.
    for (std::int64_t ms : ladder) {
        const std::int64_t frames = ladderMelFrames(ms);
        text += "    func enc_" + str(ms) + "ms<ios18>(tensor<fp32, [1, 128, " + str(frames) +
                "]> mel, tensor<int32, [1]> mel_length) {\n" + body + "    } -> (encoder, encoder_length);\n";
    }
    text += "}\n";
    writer.program(text);
    // The ranges fix batch and bins and leave the frames free from 1 to 1501. They describe
    // `main`; the ladder functions carry their length in their own signatures.
    writer.input({"mel",
                  "MultiArray",
                  "Float32",
                  {1, kMelBins, kMaxMelFrames},
                  {{1, 1}, {kMelBins, kMelBins}, {1, kMaxMelFrames}}});
    writer.input({"mel_length", "MultiArray", "Int32", {1}});
    writer.output({"encoder", "MultiArray", "Float32", {1, layout.encoderHiddenSize, kMaxEncoderFrames}});
    writer.output({"encoder_length", "MultiArray", lengthType(options), {1}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

// The decoder counts the non-blank tokens it is fed in every element of its cell state and shows the
// count to the joint as count * pattern.
void writeScriptedDecoder(const fs::path& bundle, const VersionLayout& layout) {
    // The count lives in the cell state, so the caller must feed c_out back as c_in, starting from
    // zeros. Fed the blank, 7, the blank and 9, the decoder counts 0, 1, 1, 2. A caller that keeps
    // the old state after a rejected token keeps the old count with it.
    BundleWriter writer(bundle);
    const std::string L = str(layout.decoderLayers);
    // The same signs in two shapes: {1, 640, 1} for the output the joint reads and {1, 1, 640} for
    // the hidden state. Salt 29 must match the joint's countReader.
    writer.weight("decoderPattern", signPattern(kDecoderWidth, 29), {1, kDecoderWidth, 1}, W::float32);
    writer.weight("statePattern", signPattern(kDecoderWidth, 29), {1, 1, kDecoderWidth}, W::float32);
    // The comparison with the blank gives 0 or 1, which is added to each element of each layer's
    // cell state. The elements are thus equal, and reading the first one of the last layer is
    // enough. h_out is made from the new count alone, so what arrives in h_in has no effect on the
    // result.
    writer.program(header() +
                   "    func main<ios17>(tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, "
                   "tensor<fp32, [" +
                   L + ", 1, 640]> h_in, tensor<fp32, [" + L + ", 1, 640]> c_in) {\n" +
                   R"(        tensor<bool, [1, 1]> fed = not_equal(x = targets, y = int32()" +
                   str(layout.blankId) + R"())[name = string("fed")];
        tensor<fp32, [1, 1]> step = cast(x = fed, dtype = string("fp32"))[name = string("step")];
        tensor<fp32, [)" +
                   L + R"(, 1, 640]> c_out = add(x = c_in, y = step)[name = string("c_out")];
        tensor<fp32, [1, 1, 1]> count = slice_by_size(x = c_out, begin = tensor<int32, [3]>([)" +
                   str(layout.decoderLayers - 1) +
                   R"(, 0, 0]), size = tensor<int32, [3]>([1, 1, 1]))[name = string("count")];
        {{decoderPattern}}
        {{statePattern}}
        tensor<fp32, [1, 640, 1]> decoder = mul(x = count, y = decoderPattern)[name = string("decoder")];
        tensor<fp32, [)" +
                   L + R"(, 1, 640]> h_out = mul(x = c_out, y = statePattern)[name = string("h_out")];
    } -> (decoder, h_out, c_out);
}
)");
    writer.input({"targets", "MultiArray", "Int32", {1, 1}});
    writer.input({"target_length", "MultiArray", "Int32", {1}});
    writer.input({"h_in", "MultiArray", "Float32", {layout.decoderLayers, 1, kDecoderWidth}});
    writer.input({"c_in", "MultiArray", "Float32", {layout.decoderLayers, 1, kDecoderWidth}});
    writer.output({"decoder", "MultiArray", "Float32", {1, kDecoderWidth, 1}});
    writer.output({"h_out", "MultiArray", "Float32", {layout.decoderLayers, 1, kDecoderWidth}});
    writer.output({"c_out", "MultiArray", "Float32", {layout.decoderLayers, 1, kDecoderWidth}});
    writer.author("Aurelon test fixtures");
    writer.write();
}

// The joint's answer for one pair of frame and token count. The chosen token stands first in
// `topK`, with its alternatives after it; for a blank the list holds just the blank.
struct Decision {
    std::int32_t token;
    std::int32_t durationClass;
    float probability;
    std::vector<Candidate> topK;
};

// Decides what the joint answers at `frame` when `count` non-blank tokens have been fed. The count
// doubles as the index of the next scripted token, so tokens can come out in script order only,
// each at its own frame.
Decision decisionAt(const ModelSetScript& script, std::int32_t blankId, std::int64_t frame,
                    std::size_t count) {
    const auto& tokens = script.tokens;
    if (count < tokens.size() && tokens[count].frame == frame) {
        const auto& token = tokens[count];
        Decision d{token.tokenId, static_cast<std::int32_t>(token.durationClass), token.probability, {}};
        d.topK.push_back({token.tokenId, token.logit});
        for (const auto& alternative : token.alternatives) d.topK.push_back(alternative);
        return d;
    }
    // The widest jump applies when the script is used up. It also applies when the next token's
    // frame has already been passed: the count then stands still, and neither that token nor a
    // later one comes out in this window. A token's duration should therefore not lead past the
    // frame of the token after it.
    std::int64_t jump = kDurationClasses - 1;
    // A blank jumps to the next token's frame or as far towards it as a duration class reaches.
    // With classes 0 to 4, a token at frame 10 is reached from frame 0 by jumps of 4, 4 and 2, so
    // it cannot be skipped.
    if (count < tokens.size() && tokens[count].frame > frame)
        jump = std::clamp<std::int64_t>(tokens[count].frame - frame, 1, kDurationClasses - 1);
    Decision d{blankId, static_cast<std::int32_t>(jump), script.blankProbability, {{blankId, 8.0f}}};
    return d;
}

// The joint recovers the frame and the decoder's count from its inputs and looks the decision up.
void writeScriptedJoint(const fs::path& bundle, const VersionLayout& layout, const ModelSetScript& script,
                        const ModelSetOptions& options) {
    const std::int64_t frames = kMaxEncoderFrames;
    // One more than the tokens, because the count equals the number of tokens once the last one
    // has been fed. Three tokens need counts 0 to 3, so the tables have 188 * 4 = 752 rows.
    const std::int64_t counts = static_cast<std::int64_t>(script.tokens.size()) + 1;
    const std::int64_t rows = frames * counts;
    std::vector<std::int32_t> tokenTable, durationTable, topIds;
    std::vector<float> probTable, topLogits;
    // Frames run in the outer loop and counts in the inner one, so the row of a pair is frame *
    // counts + count. The program below computes the same number: with four counts, frame 10 and
    // count 2 lie in row 42. Swapping the loops would require changing that formula.
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t k = 0; k < counts; ++k) {
            const Decision d = decisionAt(script, layout.blankId, t, static_cast<std::size_t>(k));
            tokenTable.push_back(d.token);
            durationTable.push_back(d.durationClass);
            probTable.push_back(d.probability);
            // The token itself takes one of the kTopK places, which leaves kTopK - 1 for
            // alternatives. The check runs while the tables are built, before this bundle's writer
            // exists, though other bundles of the set may already be on disk.
            if (static_cast<std::int64_t>(d.topK.size()) > kTopK)
                throw std::invalid_argument("a scripted token has more than " + str(kTopK - 1) +
                                            " alternatives");
            for (std::int64_t i = 0; i < kTopK; ++i) {
                if (i < static_cast<std::int64_t>(d.topK.size())) {
                    topIds.push_back(d.topK[static_cast<std::size_t>(i)].tokenId);
                    topLogits.push_back(d.topK[static_cast<std::size_t>(i)].logit);
                } else {
                    // Rows with fewer candidates are filled up with the blank at a very low logit,
                    // because a table needs the same width in each row.
                    topIds.push_back(layout.blankId);
                    topLogits.push_back(-30.0f);
                }
            }
        }
    }
    const std::int64_t hidden = layout.encoderHiddenSize;
    BundleWriter writer(bundle);
    // Reader and encoder agree through the salt 11 and the width. The program rounds after the
    // projection, which takes away the small error of the summed floats.
    writer.weight("frameReader", scaled(signPattern(hidden, 11), 1.0f / static_cast<float>(hidden)),
                  {1, hidden}, W::float32);
    writer.weight("countReader",
                  scaled(signPattern(kDecoderWidth, 29), 1.0f / static_cast<float>(kDecoderWidth)),
                  {1, kDecoderWidth}, W::float32);
    writer.weight("tokenTable", tokenTable, {rows}, W::int32);
    writer.weight("durationTable", durationTable, {rows}, W::int32);
    writer.weight("probTable", probTable, {rows}, W::float32);
    const bool voices = options.voiceTones.has_value();
    const std::string blank = str(layout.blankId);
    const std::string shift = str(options.voiceIdShift);
    // Added under the same option as the encoder's voice mark. Since the mark and the frame
    // pattern cancel each other, frame number and voice can be read from the same vector
    // separately.
    if (voices) {
        writer.weight("voiceReader", scaled(voicePatternOf(hidden), 1.0f / static_cast<float>(hidden)), {1, hidden},
                      W::float32);
    }
    // The second voice's windows shift every emitted id; a blank stays a blank.
    const std::string voiceRead =
        voices ? R"(        {{voiceReader}}
        tensor<fp32, [1, 1]> voiceF = linear(x = frameVector, weight = voiceReader)[name = string("voiceF")];
        tensor<fp32, [1, 1]> voiceR = round(x = voiceF)[name = string("voiceR")];
        tensor<fp32, [1, 1]> voiceC = clip(x = voiceR, alpha = fp32(0), beta = fp32(1))[name = string("voiceC")];
        tensor<fp32, [1]> voice1 = reshape(x = voiceC, shape = tensor<int32, [1]>([1]))[name = string("voice1")];
        tensor<int32, [1]> voiceI = cast(x = voice1, dtype = string("int32"))[name = string("voiceI")];
        tensor<int32, [1]> voiceShift = mul(x = voiceI, y = int32()" +
                     shift + R"())[name = string("voiceShift")];
        tensor<bool, [1]> spoken = not_equal(x = plainToken, y = int32()" +
                     blank + R"())[name = string("spoken")];
        tensor<int32, [1]> spokenI = cast(x = spoken, dtype = string("int32"))[name = string("spokenI")];
        tensor<int32, [1]> tokenShift = mul(x = spokenI, y = voiceShift)[name = string("tokenShift")];
        tensor<int32, [1]> token = add(x = plainToken, y = tokenShift)[name = string("token")];
)"
               : std::string();
    std::string topStatements;
    std::string topOutputs;
    // The candidate tables were filled in any case, but they become weights, statements and
    // outputs for layouts that have the candidates.
    if (layout.topK) {
        writer.weight("topIdTable", topIds, {rows, kTopK}, W::int32);
        writer.weight("topLogitTable", topLogits, {rows, kTopK}, W::float32);
        const std::string k = str(kTopK);
        // From here to the end of the block this name hides the vector of the same name, which is
        // why the weight is added above it. With voices, the looked-up ids get an inner name and
        // the shifted ones take the output's name.
        const std::string topIds = voices ? "plainTopIds" : "top_k_ids";
        // Candidates are shifted by the same rule as the token, so the first candidate still
        // equals the token. Blanks stay blanks, the filling included, and the logits are the same
        // for both voices.
        topStatements =
            R"(        {{topIdTable}}
        {{topLogitTable}}
        tensor<int32, [1, )" +
            k + R"(]> )" + topIds + R"( = gather(x = topIdTable, indices = row, axis = int32(0))[name = string(")" +
            topIds + R"(")];
)" + (voices ? "        tensor<bool, [1, " + k + "]> topSpoken = not_equal(x = plainTopIds, y = int32(" + blank +
                            R"())[name = string("topSpoken")];
        tensor<int32, [1, )" + k +
                            R"(]> topSpokenI = cast(x = topSpoken, dtype = string("int32"))[name = string("topSpokenI")];
        tensor<int32, [1, )" + k +
                            R"(]> topShift = mul(x = topSpokenI, y = voiceShift)[name = string("topShift")];
        tensor<int32, [1, )" + k +
                            R"(]> top_k_ids = add(x = plainTopIds, y = topShift)[name = string("top_k_ids")];
)"
                         : std::string()) +
            R"(        tensor<fp32, [1, )" +
            k +
            R"(]> top_k_logits = gather(x = topLogitTable, indices = row, axis = int32(0))[name = string("top_k_logits")];
)";
        topOutputs = ", top_k_ids, top_k_logits";
    }
    const std::string h = str(hidden);
    // Both inputs are projected to one number each, rounded and clipped to the tables' range, so
    // input that matches no scripted frame or count still gives a valid row. The row is computed
    // in fp32, which is exact for whole numbers up to 2^24, and then cast to int32 for the
    // lookups. The results are reshaped to [1, 1, 1].
    writer.program(header() + "    func main<ios17>(tensor<fp32, [1, " + h +
                   ", 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step) {\n" +
                   R"(        {{frameReader}}
        {{countReader}}
        {{tokenTable}}
        {{durationTable}}
        {{probTable}}
        tensor<fp32, [1, )" +
                   h + R"(]> frameVector = reshape(x = encoder_step, shape = tensor<int32, [2]>([1, )" + h +
                   R"(]))[name = string("frameVector")];
        tensor<fp32, [1, 640]> countVector = reshape(x = decoder_step, shape = tensor<int32, [2]>([1, 640]))[name = string("countVector")];
        tensor<fp32, [1, 1]> frameF = linear(x = frameVector, weight = frameReader)[name = string("frameF")];
        tensor<fp32, [1, 1]> countF = linear(x = countVector, weight = countReader)[name = string("countF")];
        tensor<fp32, [1, 1]> frameR = round(x = frameF)[name = string("frameR")];
        tensor<fp32, [1, 1]> countR = round(x = countF)[name = string("countR")];
        tensor<fp32, [1, 1]> frameC = clip(x = frameR, alpha = fp32(0), beta = fp32()" +
                   str(frames - 1) + R"())[name = string("frameC")];
        tensor<fp32, [1, 1]> countC = clip(x = countR, alpha = fp32(0), beta = fp32()" +
                   str(counts - 1) + R"())[name = string("countC")];
        tensor<fp32, [1, 1]> frameBase = mul(x = frameC, y = fp32()" +
                   str(counts) + R"())[name = string("frameBase")];
        tensor<fp32, [1, 1]> rowF = add(x = frameBase, y = countC)[name = string("rowF")];
        tensor<int32, [1, 1]> rowI = cast(x = rowF, dtype = string("int32"))[name = string("rowI")];
        tensor<int32, [1]> row = reshape(x = rowI, shape = tensor<int32, [1]>([1]))[name = string("row")];
        tensor<int32, [1]> )" + std::string(voices ? "plainToken" : "token") +
                   R"( = gather(x = tokenTable, indices = row, axis = int32(0))[name = string(")" +
                   std::string(voices ? "plainToken" : "token") + R"(")];
)" + voiceRead + R"(        tensor<int32, [1]> durationClass = gather(x = durationTable, indices = row, axis = int32(0))[name = string("durationClass")];
        tensor<fp32, [1]> prob = gather(x = probTable, indices = row, axis = int32(0))[name = string("prob")];
        tensor<int32, [1, 1, 1]> token_id = reshape(x = token, shape = tensor<int32, [3]>([1, 1, 1]))[name = string("token_id")];
        tensor<int32, [1, 1, 1]> duration = reshape(x = durationClass, shape = tensor<int32, [3]>([1, 1, 1]))[name = string("duration")];
        tensor<fp32, [1, 1, 1]> token_prob = reshape(x = prob, shape = tensor<int32, [3]>([1, 1, 1]))[name = string("token_prob")];
)" + topStatements +
                   "    } -> (token_id, token_prob, duration" + topOutputs + ");\n}\n");
    writer.input({"encoder_step", "MultiArray", "Float32", {1, hidden, 1}});
    writer.input({"decoder_step", "MultiArray", "Float32", {1, kDecoderWidth, 1}});
    writer.output({"token_id", "MultiArray", "Int32", {1, 1, 1}});
    writer.output({"token_prob", "MultiArray", "Float32", {1, 1, 1}});
    writer.output({"duration", "MultiArray", "Int32", {1, 1, 1}});
    // The outputs are declared under the condition that put them into the program's return list;
    // the two must agree.
    if (layout.topK) {
        writer.output({"top_k_ids", "MultiArray", "Int32", {1, kTopK}});
        writer.output({"top_k_logits", "MultiArray", "Float32", {1, kTopK}});
    }
    writer.author("Aurelon test fixtures");
    writer.write();
}

// Swaps the encoder's last two dimensions and calls the result logits, so row t holds t times the
// frame pattern (plus the voice mark, if any). The input is fixed at 188 frames, which asks for
// the encoder output of a full window, and the last dimension is the encoder's width, not a
// vocabulary size.
void writeCtcHead(const fs::path& bundle, const VersionLayout& layout) {
    BundleWriter writer(bundle);
    const std::string h = str(layout.encoderHiddenSize);
    writer.program(
        header() + "    func main<ios17>(tensor<fp32, [1, " + h + ", 188]> encoder) {\n" +
        R"(        tensor<fp32, [1, 188, )" + h +
        R"(]> ctc_logits = transpose(x = encoder, perm = tensor<int32, [3]>([0, 2, 1]))[name = string("ctc_logits")];
    } -> (ctc_logits);
}
)");
    writer.author("Aurelon test fixtures");
    writer.write();
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. A new version has to be added here by hand.
const std::vector<ModelVersion>& allModelVersions() {
    static const std::vector<ModelVersion> versions = {
        ModelVersion::v2,         ModelVersion::v3,       ModelVersion::reprise, ModelVersion::summit,
        ModelVersion::tessel2,    ModelVersion::tessel25, ModelVersion::wren3,   ModelVersion::wren3Clean,
        ModelVersion::tdtCtc110m, ModelVersion::tdtJa};
    return versions;
}

// The switch has no default, so a value outside the listed versions falls through to the empty
// string at the end.
const char* versionName(ModelVersion version) {
    switch (version) {
        case ModelVersion::v2:
            return "v2";
        case ModelVersion::v3:
            return "v3";
        case ModelVersion::reprise:
            return "reprise";
        case ModelVersion::summit:
            return "summit";
        case ModelVersion::tessel2:
            return "tessel2";
        case ModelVersion::tessel25:
            return "tessel25";
        case ModelVersion::wren3:
            return "wren3";
        case ModelVersion::wren3Clean:
            return "wren3Clean";
        case ModelVersion::tdtCtc110m:
            return "tdtCtc110m";
        case ModelVersion::tdtJa:
            return "tdtJa";
    }
    return "";
}

// Starts from the defaults of VersionLayout and sets only what differs for a version. The writers
// take widths, layer counts and file names from this result, so a change here reaches the bundles
// and the expectations together.
VersionLayout layoutOf(ModelVersion version) {
    VersionLayout layout;
    switch (version) {
        case ModelVersion::v2:
            // The blank comes right after the ordinary tokens, so this number is also how many
            // there are: ids 0 to 1023 are tokens and 1024 is the blank.
            layout.blankId = 1024;
            break;
        case ModelVersion::tdtCtc110m:
            layout.blankId = 1024;
            layout.decoderLayers = 1;
            layout.encoderHiddenSize = 512;
            // The preprocessor bundle then contains the encoder too. The flag and the empty
            // encoderFile belong together: the first changes what writePreprocessor writes, the
            // second makes writeModelSet leave out the separate encoder.
            layout.fusedEncoder = true;
            layout.encoderFile = std::nullopt;
            break;
        case ModelVersion::tdtJa:
            layout.blankId = 3072;
            layout.decoderFile = "Decoderv2.mlmodelc";
            layout.jointFile = "Jointerv2.mlmodelc";
            layout.vocabularyFile = "vocab.json";
            break;
        default:  // the v3 family
            layout.blankId = 8192;
            layout.topK = true;
            layout.jointFile = "JointDecisionv3.mlmodelc";
            break;
    }
    return layout;
}

// Maps a precision to its bundle name. An unknown precision throws, so a misspelt one cannot end
// up as a file that is merely not found later.
std::string v3EncoderFile(const std::string& precision) {
    if (precision == "int8") return "Encoder.mlmodelc";
    if (precision == "int8-v2") return "Encoder_v2.mlmodelc";
    if (precision == "int4") return "EncoderInt4.mlmodelc";
    throw std::invalid_argument("unknown encoder precision " + precision);
}

// The same arithmetic as melStatements, for callers that need the number without running a model:
// 16,000 samples give 101 frames. The extra 1 means that even no samples give one frame.
std::int64_t melFrames(std::int64_t samples) {
    return samples / kHopSamples + 1;
}
// Must stay in step with encoderStatements. 1 to 8 mel frames give 1 encoder frame, 9 give 2, and
// 101 give 13. `mel` is expected to be at least 1, as melFrames returns for any sample count from
// 0 up.
std::int64_t encoderFrames(std::int64_t mel) {
    return (mel - 1) / 8 + 1;
}
// A hop of 160 samples at 16 kHz lasts 10 ms, so this agrees with melFrames: 5000 ms is 80,000
// samples, and both give 501.
std::int64_t ladderMelFrames(std::int64_t milliseconds) {
    return milliseconds / 10 + 1;
}

std::map<std::int32_t, std::string> vocabularyOf(const ModelSetScript& script, std::int32_t blankId) {
    std::map<std::int32_t, std::string> vocabulary;
    // Each id below the blank gets a distinct piece, so a wrong token shows up in the text. U+2581
    // is the SentencePiece mark for the start of a word. The blank gets no piece of its own.
    for (std::int32_t id = 0; id < blankId; ++id) vocabulary[id] = "\u2581tok" + std::to_string(id);
    // The script's pieces go in second, so they replace the made-up ones. They may also name ids
    // from the blank on, which then enlarge the vocabulary.
    for (const auto& [id, piece] : script.pieces) vocabulary[id] = piece;
    return vocabulary;
}

// A script that brings its own text gets it back byte for byte, without a check that it is JSON.
// Otherwise the pieces are written either as an array with the id as position or as an object with
// the id as key.
std::string vocabularyJson(const ModelSetScript& script, std::int32_t blankId) {
    if (script.vocabularyText) return *script.vocabularyText;
    const auto vocabulary = vocabularyOf(script, blankId);
    nlohmann::json json;
    if (script.vocabularyFormat == VocabularyFormat::array) {
        json = nlohmann::json::array();
        // The map is ordered, so its last key is the greatest id. An array needs an entry for each
        // position up to it, and ids without a piece get an empty string: with ids 0 and 2, the
        // array has three entries.
        const std::int32_t size = vocabulary.empty() ? 0 : vocabulary.rbegin()->first + 1;
        for (std::int32_t id = 0; id < size; ++id) {
            auto found = vocabulary.find(id);
            json.push_back(found == vocabulary.end() ? std::string() : found->second);
        }
    } else {
        json = nlohmann::json::object();
        // The library sorts object keys as text, so "10" is written before "2". A reader has to go
        // by the key, not by the order of the entries.
        for (const auto& [id, piece] : vocabulary) json[std::to_string(id)] = piece;
    }
    // dump throws on a string that is not valid UTF-8, so broken bytes in a piece end here;
    // vocabularyText is the way to write such content.
    return json.dump();
}

// Gives the tokens that audio with this many encoder frames should produce. It does not run the
// joint's logic, so it holds for scripts whose tokens can all be reached in order.
std::vector<ExpectedToken> expectedTokens(const ModelSetScript& script, std::int64_t frames) {
    std::vector<ExpectedToken> expected;
    for (const auto& token : script.tokens) {
        // Stops at the first token at or past the end, even if a later entry has a smaller frame.
        // This fits the joint, which waits for that token and does not go on to the next. With 13
        // frames, tokens at 3, 12 and 13 give the first two.
        if (token.frame >= frames) break;
        expected.push_back({token.tokenId, token.frame, token.durationClass});
    }
    return expected;
}

WrittenModelSet writeModelSet(const fs::path& folder, ModelVersion version, const ModelSetScript& script,
                              const ModelSetOptions& options) {
    // Frames and duration classes are checked before the folder is created, so a script refused
    // here leaves nothing behind. The number of alternatives is checked later, when the joint is
    // written.
    for (const auto& token : script.tokens) {
        // The joint's tables end at frame 187. A token beyond that would have no row and would
        // simply not appear.
        if (token.frame < 0 || token.frame >= kMaxEncoderFrames)
            throw std::invalid_argument("scripted frame " + str(token.frame) + " is outside one window");
        // Class 0 is allowed: it leaves the decoder on the same frame, which is how two scripted
        // tokens can share one.
        if (token.durationClass < 0 || token.durationClass >= kDurationClasses)
            throw std::invalid_argument("scripted duration class " + str(token.durationClass) +
                                        " does not exist");
    }
    WrittenModelSet written;
    written.folder = folder;
    written.layout = layoutOf(version);
    const VersionLayout& layout = written.layout;
    fs::create_directories(folder);

    writePreprocessor(folder / layout.preprocessorFile, layout, options);
    // Each name is recorded right after its file or bundle has been written, so the list gives the
    // set's contents relative to the folder, in the order of writing.
    written.files.push_back(layout.preprocessorFile);
    if (layout.encoderFile) {
        std::vector<std::string> encoders{*layout.encoderFile};
        // Several encoder bundles can stand side by side for v3, for instance one for each
        // precision. For the other versions the option has no effect. The bundles differ in name
        // alone, as they are written from the same layout and options.
        if (version == ModelVersion::v3 && !options.encoderFiles.empty()) encoders = options.encoderFiles;
        for (const auto& file : encoders) {
            writeEncoder(folder / file, layout, options);
            written.files.push_back(file);
        }
    }
    writeScriptedDecoder(folder / layout.decoderFile, layout);
    written.files.push_back(layout.decoderFile);
    // The joint is the one bundle that knows the script. It must be written with the same options
    // as the encoder, because voice marks that one side writes have to be read by the other.
    writeScriptedJoint(folder / layout.jointFile, layout, script, options);
    written.files.push_back(layout.jointFile);
    if (options.ctcHead) {
        writeCtcHead(folder / "CtcHead.mlmodelc", layout);
        written.files.push_back("CtcHead.mlmodelc");
    }
    // The vocabulary gets the layout's blank id, so it has pieces for just those ids that the
    // joint treats as ordinary tokens, plus what the script adds.
    writeText(folder / layout.vocabularyFile, vocabularyJson(script, layout.blankId));
    written.files.push_back(layout.vocabularyFile);
    return written;
}

// Publishes what lies directly in the folder: directories, which the bundles are, as whole trees,
// and plain files such as the vocabulary by content. Entries that are neither are passed over.
void serveOnHub(LocalHub& hub, const fs::path& folder, const std::string& remotePath,
                const std::optional<std::string>& subPath, const std::string& revision) {
    // The slash belongs to the prefix, so without a sub-path the names stay relative to the
    // repository's root. A sub-path of "x" turns vocab.json into x/vocab.json.
    const std::string prefix = subPath ? *subPath + "/" : std::string();
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            hub.addTree(remotePath, entry.path(), prefix + name, {}, revision);
        } else if (entry.is_regular_file()) {
            // Binary mode keeps line ends and bytes as they are, so the published size and content
            // equal those of the file on disk.
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            hub.addFile(remotePath, prefix + name, bytes.str(), {}, revision);
        }
    }
}

namespace {

// Draws from a normal distribution around 0 with `scale` as standard deviation. The generator is
// passed by reference and moves on with each draw, so the order of the calls decides which weight
// gets which values.
std::vector<float> randomWeights(std::size_t count, float scale, std::mt19937& random) {
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> values(count);
    for (auto& v : values) v = normal(random);
    return values;
}

}  // namespace

// Writes a decoder and a joint with the tensor sizes and operations of a real network but random
// weights, so their running cost means something and their tokens do not. No script, encoder or
// vocabulary is involved. File names come from the layout, so writing into the folder of a
// scripted set replaces its decoder and joint.
void writeRealSizedDecoderAndJoint(const fs::path& folder, ModelVersion version,
                                   const RealSizedOptions& options) {
    const VersionLayout layout = layoutOf(version);
    // The blank counts as a token here: it can be fed to the embedding and chosen by the joint,
    // and its id equals blankId, the last row.
    const std::int64_t tokens = layout.blankId + 1;
    const std::int64_t width = kDecoderWidth;
    const std::int64_t hidden = layout.encoderHiddenSize;
    const std::int64_t L = layout.decoderLayers;
    // One generator serves both bundles, the decoder first. Adding or moving a weight changes all
    // values drawn after it, even for the same seed.
    std::mt19937 random(options.seed);
    const auto n = [](std::int64_t a, std::int64_t b) { return static_cast<std::size_t>(a * b); };
    fs::create_directories(folder);

    {
        BundleWriter writer(folder / layout.decoderFile);
        // The program reads the embedding in half precision and casts the chosen row to fp32,
        // because the LSTM layers work with float32 weights.
        writer.weight("embedding", randomWeights(n(tokens, width), 0.5f, random), {tokens, width});
        std::string body = R"(        {{embedding}}
        tensor<fp16, [1, 1, 640]> embedded16 = gather(x = embedding, indices = targets, axis = int32(0))[name = string("embedded16")];
        tensor<fp32, [1, 1, 640]> x0 = cast(x = embedded16, dtype = string("fp32"))[name = string("x0")];
)";
        std::string hs, cs;
        for (std::int64_t l = 0; l < L; ++l) {
            const std::string s = str(l);
            // An LSTM needs four sets of weights, for its three gates and the cell's new content.
            // They are stacked in one matrix, hence 4 * 640 = 2560 rows for 640 units.
            writer.weight("wih" + s, randomWeights(n(4 * width, width), 0.04f, random), {4 * width, width},
                          W::float32);
            writer.weight("whh" + s, randomWeights(n(4 * width, width), 0.04f, random), {4 * width, width},
                          W::float32);
            writer.weight("b" + s, randomWeights(static_cast<std::size_t>(4 * width), 0.1f, random),
                          {4 * width}, W::float32);
            body += "        {{wih" + s + "}}\n        {{whh" + s + "}}\n        {{b" + s + "}}\n";
            // Layer l starts from slice l of the incoming states. The slice has three dimensions
            // and lstm takes its initial states with two, so a reshape follows for both.
            body += "        tensor<fp32, [1, 1, 640]> h3_" + s +
                    " = slice_by_size(x = h_in, begin = tensor<int32, [3]>([" + s +
                    ", 0, 0]), size = tensor<int32, [3]>([1, 1, 640]))[name = string(\"h3_" + s + "\")];\n";
            body += "        tensor<fp32, [1, 1, 640]> c3_" + s +
                    " = slice_by_size(x = c_in, begin = tensor<int32, [3]>([" + s +
                    ", 0, 0]), size = tensor<int32, [3]>([1, 1, 640]))[name = string(\"c3_" + s + "\")];\n";
            body += "        tensor<fp32, [1, 640]> h0_" + s + " = reshape(x = h3_" + s +
                    ", shape = tensor<int32, [2]>([1, 640]))[name = string(\"h0_" + s + "\")];\n";
            body += "        tensor<fp32, [1, 640]> c0_" + s + " = reshape(x = c3_" + s +
                    ", shape = tensor<int32, [2]>([1, 640]))[name = string(\"c0_" + s + "\")];\n";
            // Layer l reads x<l> and writes x<l + 1>, so the layers chain by name from x0, the
            // embedding, to x<L>, which becomes the decoder's output.
            body += "        (tensor<fp32, [1, 1, 640]> x" + str(l + 1) + ", tensor<fp32, [1, 1, 640]> hn" +
                    s + ", tensor<fp32, [1, 1, 640]> cn" + s + ") = lstm(x = x" + s + ", initial_h = h0_" +
                    s + ", initial_c = c0_" + s + ", weight_ih = wih" + s + ", weight_hh = whh" + s +
                    ", bias = b" + s +
                    ", direction = string(\"forward\"), output_sequence = bool(false))[name = string(\"lstm" +
                    s + "\")];\n";
            // Collects the names of the new states in layer order, separated by commas, as the
            // list that concat takes below: "hn0, hn1" for two layers.
            hs += (l ? ", hn" : "hn") + s;
            cs += (l ? ", cn" : "cn") + s;
        }
        const std::string Ls = str(L);
        // With a single layer there is nothing to join: its state already has the shape [1, 1,
        // 640], and identity just gives it the output's name.
        if (L == 1) {
            body +=
                "        tensor<fp32, [1, 1, 640]> h_out = identity(x = hn0)[name = string(\"h_out\")];\n";
            body +=
                "        tensor<fp32, [1, 1, 640]> c_out = identity(x = cn0)[name = string(\"c_out\")];\n";
        } else {
            // Joining along dimension 0 in layer order restores the shape of h_in and c_in, so the
            // caller can feed the states straight back and each layer finds its own slice.
            body += "        tensor<fp32, [" + Ls + ", 1, 640]> h_out = concat(values = (" + hs +
                    "), axis = int32(0))[name = string(\"h_out\")];\n";
            body += "        tensor<fp32, [" + Ls + ", 1, 640]> c_out = concat(values = (" + cs +
                    "), axis = int32(0))[name = string(\"c_out\")];\n";
        }
        body += "        tensor<fp32, [1, 640, 1]> decoder = reshape(x = x" + Ls +
                ", shape = tensor<int32, [3]>([1, 640, 1]))[name = string(\"decoder\")];\n";
        writer.program(
            header() +
            "    func main<ios17>(tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, "
            "tensor<fp32, [" +
            Ls + ", 1, 640]> h_in, tensor<fp32, [" + Ls + ", 1, 640]> c_in) {\n" + body +
            "    } -> (decoder, h_out, c_out);\n}\n");
        writer.input({"targets", "MultiArray", "Int32", {1, 1}});
        writer.input({"target_length", "MultiArray", "Int32", {1}});
        writer.input({"h_in", "MultiArray", "Float32", {L, 1, width}});
        writer.input({"c_in", "MultiArray", "Float32", {L, 1, width}});
        writer.author("Aurelon test fixtures");
        writer.write();
    }
    {
        // One output vector holds the token logits first and the duration logits behind them. With
        // blank 8192 there are 8193 tokens, so the five durations start at index 8193 and the
        // vector has 8198 entries.
        const std::int64_t outputs = tokens + kDurationClasses;
        BundleWriter writer(folder / layout.jointFile);
        writer.weight("encW", randomWeights(n(width, hidden), 0.03f, random), {width, hidden});
        writer.weight("encB", randomWeights(static_cast<std::size_t>(width), 0.1f, random), {width});
        writer.weight("decW", randomWeights(n(width, width), 0.04f, random), {width, width});
        writer.weight("decB", randomWeights(static_cast<std::size_t>(width), 0.1f, random), {width});
        writer.weight("outW", randomWeights(n(outputs, width), 0.04f, random), {outputs, width});
        writer.weight("outB", randomWeights(static_cast<std::size_t>(outputs), 0.1f, random), {outputs});
        const std::string h = str(hidden), T = str(tokens), O = str(outputs);
        std::string top, topOut;
        // Here the options decide about the candidates, not the version's layout as in
        // writeScriptedJoint. A caller who wants a joint that matches the layout has to set the
        // option accordingly.
        if (options.topK) {
            top =
                "        (tensor<fp16, [1, 64]> topLogits16, tensor<int32, [1, 64]> top_k_ids) = topk(x = "
                "tokenLogits, k = int32(64), axis = int32(1))[name = string(\"top\")];\n"
                "        tensor<fp32, [1, 64]> top_k_logits = cast(x = topLogits16, dtype = "
                "string(\"fp32\"))[name = string(\"top_k_logits\")];\n";
            topOut = ", top_k_ids, top_k_logits";
        }
        // Encoder and decoder vectors are projected to 640 units each, added, passed through relu
        // and projected to the logits, all in fp16. Softmax runs over the token part alone, so the
        // duration logits do not affect token_prob. The duration slice is written with a length of
        // 5 and must agree with kDurationClasses. The probability and the candidates' logits are
        // cast back to fp32, the type the scripted joint returns as well.
        writer.program(
            header() + "    func main<ios17>(tensor<fp32, [1, " + h +
            ", 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step) {\n" + R"(        {{encW}}
        {{encB}}
        {{decW}}
        {{decB}}
        {{outW}}
        {{outB}}
        tensor<fp16, [1, )" +
            h + R"(, 1]> e16 = cast(x = encoder_step, dtype = string("fp16"))[name = string("e16")];
        tensor<fp16, [1, 640, 1]> d16 = cast(x = decoder_step, dtype = string("fp16"))[name = string("d16")];
        tensor<fp16, [1, )" +
            h + R"(]> e = reshape(x = e16, shape = tensor<int32, [2]>([1, )" + h + R"(]))[name = string("e")];
        tensor<fp16, [1, 640]> d = reshape(x = d16, shape = tensor<int32, [2]>([1, 640]))[name = string("d")];
        tensor<fp16, [1, 640]> ep = linear(x = e, weight = encW, bias = encB)[name = string("ep")];
        tensor<fp16, [1, 640]> dp = linear(x = d, weight = decW, bias = decB)[name = string("dp")];
        tensor<fp16, [1, 640]> s = add(x = ep, y = dp)[name = string("s")];
        tensor<fp16, [1, 640]> r = relu(x = s)[name = string("r")];
        tensor<fp16, [1, )" +
            O + R"(]> logits = linear(x = r, weight = outW, bias = outB)[name = string("logits")];
        tensor<fp16, [1, )" +
            T +
            R"(]> tokenLogits = slice_by_size(x = logits, begin = tensor<int32, [2]>([0, 0]), size = tensor<int32, [2]>([1, )" +
            T + R"(]))[name = string("tokenLogits")];
        tensor<fp16, [1, 5]> durationLogits = slice_by_size(x = logits, begin = tensor<int32, [2]>([0, )" +
            T + R"(]), size = tensor<int32, [2]>([1, 5]))[name = string("durationLogits")];
        tensor<int32, [1, 1]> tokenIndex = reduce_argmax(x = tokenLogits, axis = int32(1), keep_dims = bool(true))[name = string("tokenIndex")];
        tensor<fp16, [1, )" +
            T + R"(]> probs = softmax(x = tokenLogits, axis = int32(1))[name = string("probs")];
        tensor<fp16, [1, 1]> best = reduce_max(x = probs, axes = tensor<int32, [1]>([1]), keep_dims = bool(true))[name = string("best")];
        tensor<fp32, [1, 1]> best32 = cast(x = best, dtype = string("fp32"))[name = string("best32")];
        tensor<int32, [1, 1]> durationIndex = reduce_argmax(x = durationLogits, axis = int32(1), keep_dims = bool(true))[name = string("durationIndex")];
        tensor<int32, [1, 1, 1]> token_id = reshape(x = tokenIndex, shape = tensor<int32, [3]>([1, 1, 1]))[name = string("token_id")];
        tensor<fp32, [1, 1, 1]> token_prob = reshape(x = best32, shape = tensor<int32, [3]>([1, 1, 1]))[name = string("token_prob")];
        tensor<int32, [1, 1, 1]> duration = reshape(x = durationIndex, shape = tensor<int32, [3]>([1, 1, 1]))[name = string("duration")];
)" + top + "    } -> (token_id, token_prob, duration" +
            topOut + ");\n}\n");
        writer.input({"encoder_step", "MultiArray", "Float32", {1, hidden, 1}});
        writer.input({"decoder_step", "MultiArray", "Float32", {1, width, 1}});
        writer.author("Aurelon test fixtures");
        writer.write();
    }
}

}  // namespace testing::parakeet
