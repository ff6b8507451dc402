/*
 * Writes a small text-to-speech model repository whose audio can be predicted from the tokens. The
 * text encoder gives each token an embedding that carries its loudness in column 0 and its id in
 * the others. The decoder returns the text condition as its velocity, with optional offsets, and
 * the vocoder turns bin 0 of each frame into a constant audio level. The token table in symbols()
 * ties them together, since the embedding rows, idOf and tokens.txt all take a symbol's position
 * as its id.
 */
#include "testing/vesktts/VeskTtsModelSet.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

#include "platform/foundation/Unicode.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/CostLayers.h"
#include "testing/coreml/MilText.h"
#include "testing/kokoro/KokoroModelSet.h"

namespace testing::vesktts {

namespace fs = std::filesystem;
using kokoro::Dim;
using kokoro::Stage;
using kokoro::StageTensor;
using mil::ints;
using mil::let;

namespace {

constexpr std::int64_t kTokens = 256;
constexpr std::int64_t kFrames = 1024;
// The config.json text in writeRepository repeats this number as feat_dim, so the two must change
// together.
constexpr std::int64_t kBins = 100;

StageTensor tensor(const std::string& name, const std::string& type, std::vector<std::int64_t> shape) {
    StageTensor t{name, type, {}};
    for (const auto size : shape) t.dims.push_back(Dim::fixed(size));
    return t;
}

// Binary mode keeps line feeds as they are on every platform, and an existing file is replaced.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Row k belongs to the symbol with id k. For "," (id 2) it is -kLoud, 2, 2, ...; for "a" (id 10)
// it is kLoud, 10, 10, .... The decoder recognises a token by column 1, so that needs a width of
// at least 2.
std::vector<float> embeddingTable(std::int64_t width) {
    const auto& table = symbols();
    std::vector<float> values(table.size() * static_cast<std::size_t>(width));
    for (std::size_t k = 0; k < table.size(); ++k)
        for (std::int64_t c = 0; c < width; ++c)
            values[k * static_cast<std::size_t>(width) + static_cast<std::size_t>(c)] =
                c == 0 ? (isSilentSymbol(table[k]) ? -kLoud : kLoud) : static_cast<float>(k);
    return values;
}

}  // namespace

// A symbol's position is its id: "_" is 0, "a" is 10, "z" is 35 and "ə" is 36. Inserting a symbol
// anywhere but at the end shifts the ids after it. The table is built once, on first use.
const std::vector<std::string>& symbols() {
    static const std::vector<std::string> table = [] {
        std::vector<std::string> s{"_", " ", ",", ".", ";", ":", "!", "?", "-", "'"};
        for (char c = 'a'; c <= 'z'; ++c) s.emplace_back(1, c);
        // "i" is in this list and already among the letters; the search skips it, as a second
        // entry would take up an id that idOf could never return.
        for (const char* ipa : {"ə", "ɪ", "ʊ", "ɹ", "ˈ", "ˌ", "æ", "ʃ", "θ", "ð", "ŋ", "ɑ", "ɔ", "ɛ", "ʌ", "ː",
                                "ɜ", "ʒ", "ɡ", "ɐ", "ᵻ", "ɚ", "ɾ", "ʔ", "i", "ʤ", "ʧ", "ɫ", "ɒ", "ɝ"})
            if (std::find(s.begin(), s.end(), ipa) == s.end()) s.emplace_back(ipa);
        return s;
    }();
    return table;
}

// Throws for an unknown symbol, so a typing error in a test's phonemes shows up at once instead of
// as a wrong id.
std::int32_t idOf(const std::string& symbol) {
    const auto& table = symbols();
    const auto found = std::find(table.begin(), table.end(), symbol);
    if (found == table.end()) throw std::out_of_range("no VeskTts test token " + symbol);
    return static_cast<std::int32_t>(found - table.begin());
}

// Splits by code point rather than by byte, because many symbols take several bytes in UTF-8. "aɪ"
// gives 10 and 37; a sound written with two characters gives two ids.
std::vector<std::int32_t> idsOf(const std::string& phonemes) {
    std::vector<std::int32_t> ids;
    for (const char32_t c : platform::foundation::unicode::toCodePoints(phonemes))
        ids.push_back(idOf(platform::foundation::unicode::fromCodePoints(std::u32string(1, c))));
    return ids;
}

// Multi-byte symbols fail the size test and count as loud. So do the space and the apostrophe,
// which are in the table but not in this list.
bool isSilentSymbol(const std::string& symbol) {
    return symbol.size() == 1 && std::string("_,.;:!?-").find(symbol[0]) != std::string::npos;
}

// The space is a symbol too, so the second line is a space, a tab and 1; trimming lines when
// reading would lose it.
std::string tokensText() {
    std::string text;
    const auto& table = symbols();
    for (std::size_t k = 0; k < table.size(); ++k) text += table[k] + "\t" + std::to_string(k) + "\n";
    return text;
}

// The model is a single table lookup: gathering rows with tokens of shape [1, 256] gives [1, 256,
// width]. The padding mask is part of the interface, but the body doesn't read it, so padded
// positions get the embedding of whatever id they hold.
void writeTextEncoder(const fs::path& bundle, const ModelOptions& options) {
    const std::int64_t width = options.embedsWidth;
    const auto rows = static_cast<std::int64_t>(symbols().size());
    Stage s{bundle.filename().string(),
            {tensor("tokens", "int32", {1, kTokens}), tensor("padding_mask", "fp32", {1, kTokens})},
            {tensor("token_embeds", "fp32", {1, kTokens, width})},
            {},
            [width, rows](BundleWriter& writer) {
                // The weight's name must match the {{table}} marker in the body.
                writer.weight("table", embeddingTable(width), {rows, width}, BundleWriter::WeightType::float32);
            }};
    s.body = "        {{table}}\n" +
             let(mil::f32({1, kTokens, width}), "token_embeds", "gather(x = table, indices = tokens, axis = int32(0))");
    kokoro::writeStage(bundle.parent_path(), s);
}

// The velocity is the text condition plus an offset on frames of the marked token. The offset
// appears only at t = 0 and only if x, averaged over those frames, is positive, so it shows which
// starting state the call received. The decision is made once for the whole call. guidance_scale
// and padding_mask are declared but don't affect the result.
void writeFmDecoder(const fs::path& bundle, const ModelOptions& options) {
    const auto state = [](const std::string& name) { return tensor(name, "fp32", {1, kFrames, kBins}); };
    Stage s{bundle.filename().string(),
            {tensor("t", "fp32", {1}), state("x"), state("text_condition"), state("speech_condition"),
             tensor("guidance_scale", "fp32", {1}), tensor("padding_mask", "fp32", {1, kFrames})},
            {state(options.velocityName)},
            {},
            {}};
    const std::string frames = mil::f32({1, kFrames, 1});
    const std::string whole = mil::f32({1, kFrames, kBins});
    const std::string cell = mil::f32({1, 1, 1});
    // Column 1 of the condition holds the token id, which picks out the marked frames. The sum
    // covers all bins but is divided by the frame count alone, since just its sign is used. With
    // no marked frame, the maximum with 1 avoids 0 / 0 and the gate stays 0.
    s.body = let(frames, "named",
                 "slice_by_index(x = text_condition, begin = " + ints({0, 0, 1}) + ", end = " +
                     ints({1, kFrames, 2}) + ")") +
             let(mil::boolean({1, kFrames, 1}), "isMarked",
                 "equal(x = named, y = " + mil::fp32(static_cast<float>(options.markedToken)) + ")") +
             let(frames, "marked", "cast(x = isMarked, dtype = string(\"fp32\"))") +
             let(whole, "markedState", "mul(x = x, y = marked)") +
             let(cell, "stateSum", "reduce_sum(x = markedState, axes = " + ints({1, 2}) + ", keep_dims = bool(true))") +
             let(cell, "markedFrames", "reduce_sum(x = marked, axes = " + ints({1, 2}) + ", keep_dims = bool(true))") +
             let(cell, "frameCount", "maximum(x = markedFrames, y = fp32(1))") +
             let(cell, "mean", "real_div(x = stateSum, y = frameCount)") +
             let(mil::boolean({1, 1, 1}), "isPositive", "greater(x = mean, y = fp32(0))") +
             let(cell, "positive", "cast(x = isPositive, dtype = string(\"fp32\"))") +
             let(mil::boolean({1}), "isStart", "equal(x = t, y = fp32(0))") +
             let(mil::f32({1}), "start", "cast(x = isStart, dtype = string(\"fp32\"))") +
             let(cell, "gate", "mul(x = positive, y = start)") +
             let(frames, "gated", "mul(x = marked, y = gate)") +
             let(frames, "offset", "mul(x = gated, y = " + mil::fp32(kMarkedOffset) + ")");
    // Each branch below must end by defining a value with this name, as it is the declared output.
    const std::string velocity = options.velocityName;
    // Adds the scaled sum of the whole speech condition to every output value: a sum of 40 with a
    // scale of 0.5 adds 20. A positive costWidth takes precedence, and the scale is then ignored.
    if (options.costWidth <= 0 && options.speechSumScale != 0.0f) {
        s.body += let(whole, "moved", "add(x = text_condition, y = offset)") +
                  let(cell, "speechSum",
                      "reduce_sum(x = speech_condition, axes = " + ints({1, 2}) + ", keep_dims = bool(true))") +
                  let(cell, "speechTerm", "mul(x = speechSum, y = " + mil::fp32(options.speechSumScale) + ")") +
                  let(whole, velocity, "add(x = moved, y = speechTerm)");
    } else if (options.costWidth <= 0) {
        s.body += let(whole, velocity, "add(x = text_condition, y = offset)");
    } else {
        const std::int64_t width = options.costWidth;
        const int layers = options.costLayers;
        // The fixed generator seed gives the same weights on each run. Width and layers are
        // captured by value, so the function doesn't depend on this scope when it is called.
        s.weights = [width, layers](BundleWriter& writer) {
            std::mt19937 generator(11);
            // linear expects its weight as [outputs, inputs], so costIn takes the 100 bins to
            // width.
            writer.weight("costIn", mil::seeded(static_cast<std::size_t>(width * kBins), generator, 0.03f),
                          {width, kBins});
            for (int l = 0; l < layers; ++l)
                writer.weight("cost" + std::to_string(l),
                              mil::seeded(static_cast<std::size_t>(width * width), generator, 0.03f), {width, width});
        };
        const std::string hidden = mil::f32({1, kFrames, width});
        s.body += "        {{costIn}}\n";
        for (int l = 0; l < layers; ++l) s.body += "        {{cost" + std::to_string(l) + "}}\n";
        s.body += let(hidden, "h0", "linear(x = x, weight = costIn)");
        for (int l = 0; l < layers; ++l) {
            // Each layer adds its activation to its input: h0 gives p0, r0 and then h1. With two
            // layers the chain ends at h2, which the sum below reads; with none, at h0.
            const std::string n = std::to_string(l), next = std::to_string(l + 1);
            s.body += let(hidden, "p" + n, "linear(x = h" + n + ", weight = cost" + n + ")") +
                      let(hidden, "r" + n, "relu(x = p" + n + ")") +
                      let(hidden, "h" + next, "add(x = h" + n + ", y = r" + n + ")");
        }
        // Multiplying by zero keeps the layers' work out of the numbers, while the output still
        // depends on them, so they aren't dead code. This holds for a finite sum; infinity times
        // zero would be NaN. A width of 512 with two layers costs (51,200 + 2 * 262,144) * 1,024,
        // about 589 million multiply-adds per call.
        s.body += let(cell, "cost", "reduce_sum(x = h" + std::to_string(layers) + ", axes = " + ints({1, 2}) +
                                        ", keep_dims = bool(true))") +
                  let(cell, "nothing", "mul(x = cost, y = fp32(0))") +
                  let(whole, "moved", "add(x = text_condition, y = offset)") +
                  let(whole, velocity, "add(x = moved, y = nothing)");
    }
    kokoro::writeStage(bundle.parent_path(), s);
}

// Each frame becomes kSamplesPerFrame equal samples of bin 0 times kAmplitudeScale, with negative
// values cut to 0, so silent symbols give true silence.
void writeVocoder(const fs::path& bundle, std::int64_t frames) {
    Stage s{bundle.filename().string(),
            {tensor("mel", "fp32", {1, kBins, frames})},
            {tensor("audio", "fp32", {1, frames * kSamplesPerFrame})},
            {},
            {}};
    // The transpose puts each frame in a row of its own before tiling. Frames a, b held for two
    // samples then flatten to a, a, b, b; tiling the untransposed row would give a, b, a, b.
    s.body = let(mil::f32({1, 1, frames}), "first",
                 "slice_by_index(x = mel, begin = " + ints({0, 0, 0}) + ", end = " + ints({1, 1, frames}) + ")") +
             let(mil::f32({1, 1, frames}), "positive", "relu(x = first)") +
             let(mil::f32({1, 1, frames}), "level", "mul(x = positive, y = " + mil::fp32(kAmplitudeScale) + ")") +
             let(mil::f32({1, frames, 1}), "column", "transpose(x = level, perm = " + ints({0, 2, 1}) + ")") +
             let(mil::f32({1, frames, kSamplesPerFrame}), "held",
                 "tile(x = column, reps = " + ints({1, 1, kSamplesPerFrame}) + ")") +
             let(mil::f32({1, frames * kSamplesPerFrame}), "audio",
                 "reshape(x = held, shape = " + ints({1, frames * kSamplesPerFrame}) + ")");
    kokoro::writeStage(bundle.parent_path(), s);
}

// Returns the names of what it wrote, relative to the folder and in writing order. A bundle is
// listed as one name, not by the files inside it.
std::vector<std::string> writeRepository(const fs::path& folder, const RepositoryOptions& options) {
    std::vector<std::string> written;
    const auto add = [&](const std::string& name) {
        written.push_back(name);
        return folder / name;
    };
    for (const std::string& variant : options.variants) {
        writeTextEncoder(add(variant + "/TextEncoder.mlmodelc"), options.models);
        writeFmDecoder(add(variant + "/FmDecoder.mlmodelc"), options.models);
    }
    // Each vocoder has a fixed frame count that is also part of its name, so the name and the
    // argument must change together.
    writeVocoder(add("vocoder/Vocoder282.mlmodelc"), 282);
    writeVocoder(add("vocoder/Vocoder555.mlmodelc"), 555);
    writeFile(add("tokens.txt"), tokensText());
    if (options.config) writeFile(add("config.json"), R"({"sample_rate":48000,"feat_dim":100})");
    return written;
}

}  // namespace testing::vesktts
