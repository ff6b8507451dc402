/*
 * Writes a Core ML bundle for a speaker-activity model whose answers can be worked out by hand.
 * The config fixes the tensor shapes, two index weights choose the mel rows and bands to read, and
 * the program text is put together statement by statement. One half of the program turns features
 * into probabilities, the other adds simple amounts to six caches. The state lives outside the
 * model, so the caller has to pass each step's new caches into the next step.
 */
#include "testing/diarizer/LSEENDModelSet.h"

#include <charconv>
#include <string>
#include <vector>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace testing::diarizer {

namespace {

using W = BundleWriter::WeightType;

std::string shape(const std::vector<std::int64_t>& dims) {
    std::string text;
    for (const auto d : dims) text += (text.empty() ? "" : ", ") + std::to_string(d);
    return "[" + text + "]";
}

std::string f32(const std::vector<std::int64_t>& dims) {
    return "tensor<fp32, " + shape(dims) + ">";
}

std::string ints(const std::vector<std::int64_t>& values) {
    return testing::mil::ints(values);
}

// std::to_chars gives the shortest text that reads back as the same float, whatever the locale, so
// 0.1f becomes 0.1. It writes no terminating zero, hence the string built from two pointers.
std::string floatText(float value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

std::string let(const std::string& type, const std::string& name, const std::string& expression) {
    return testing::mil::let(type, name, expression);
}

// The band speaker s listens to: the tone band when the model has 128 bands, else spread evenly.
std::int64_t speakerBand(const LSEENDModelConfig& c, std::int64_t s) {
    const std::int64_t tone = testing::streaming::toneBand(static_cast<int>(s % testing::streaming::kTones));
    if (tone < c.nMels) return tone;
    // With 23 bands and 4 speakers this gives 4, 9, 13 and 18. Dividing by one more than the
    // speaker count keeps the result below nMels, so it is a valid gather index.
    return (s + 1) * c.nMels / (c.maxSpeakers + 1);
}

}  // namespace

// The frame duration is stored, not derived, and has to agree with the rest: 10 mel frames x 80
// samples / 8000 Hz = 0.1 s. One step takes 15 mel frames, and a head has 256 / 4 = 64 dimensions.
LSEENDModelConfig realisticConfig() {
    LSEENDModelConfig c;
    c.chunkSize = 1;
    c.frameDurationSeconds = 0.1f;
    c.maxSpeakers = 4;
    c.sampleRate = 8000;
    c.maxNspks = 5;
    c.hopLength = 80;
    c.winLength = 200;
    c.nMels = 23;
    c.contextSize = 7;
    c.subsampling = 10;
    c.convDelay = 2;
    c.nUnits = 256;
    c.nHeads = 4;
    c.encNLayers = 4;
    c.decNLayers = 2;
    c.convKernelSize = 15;
    return c;
}

std::string configDocument(const LSEENDModelConfig& c, KeyStyle keys,
                           const std::optional<std::string>& omittedKey) {
    const std::vector<std::pair<std::pair<const char*, const char*>, std::string>> fields{
        {{"chunk_size", "chunkSize"}, std::to_string(c.chunkSize)},
        {{"frame_duration_seconds", "frameDurationSeconds"}, floatText(c.frameDurationSeconds)},
        {{"max_speakers", "maxSpeakers"}, std::to_string(c.maxSpeakers)},
        {{"sample_rate", "sampleRate"}, std::to_string(c.sampleRate)},
        {{"max_nspks", "maxNspks"}, std::to_string(c.maxNspks)},
        {{"hop_length", "hopLength"}, std::to_string(c.hopLength)},
        {{"win_length", "winLength"}, std::to_string(c.winLength)},
        {{"n_mels", "nMels"}, std::to_string(c.nMels)},
        {{"context_size", "contextSize"}, std::to_string(c.contextSize)},
        {{"subsampling", "subsampling"}, std::to_string(c.subsampling)},
        {{"conv_delay", "convDelay"}, std::to_string(c.convDelay)},
        {{"n_units", "nUnits"}, std::to_string(c.nUnits)},
        {{"n_heads", "nHeads"}, std::to_string(c.nHeads)},
        {{"enc_n_layers", "encNLayers"}, std::to_string(c.encNLayers)},
        {{"dec_n_layers", "decNLayers"}, std::to_string(c.decNLayers)},
        {{"conv_kernel_size", "convKernelSize"}, std::to_string(c.convKernelSize)},
    };
    std::string text;
    for (const auto& [names, value] : fields) {
        // The snake-case name is compared even when camelCase is written. A name that matches no
        // key leaves the document whole.
        if (omittedKey && *omittedKey == names.first) continue;
        text += (text.empty() ? "" : ", ") + std::string("\"") +
                (keys == KeyStyle::snakeCase ? names.first : names.second) + "\": " + value;
    }
    return "{" + text + "}";
}

// A new cache needs a place in the signature, the body, the returned names and the caches list,
// under the same name in each. nHeads must not be zero, since headDim divides by it.
void writeLSEENDBundle(const std::filesystem::path& path, const LSEENDBundleOptions& options) {
    const LSEENDModelConfig& c = options.config;
    const std::int64_t C = c.chunkSize, S = c.maxSpeakers, MF = c.melFrames(), B = c.nMels;
    const std::int64_t E = c.encNLayers, H = c.nHeads, hd = c.headDim(), K = c.convKernelSize, U = c.nUnits;
    const std::int64_t D = c.decNLayers, N = c.maxNspks, CW = 2 * c.convDelay;
    const std::vector<std::int64_t> encKv{E, 1, H, hd, hd}, encScale{E, 1}, encConv{E, 1, K, U},
        cnn{1, U, CW}, decKv{D, N, H, hd, hd}, decScale{D, 1}, probs{1, C, S};

    BundleWriter writer(path);
    std::vector<std::int32_t> rows, bands;
    // With the default config the rows are 7, 17 and so on to 97 of 105 mel frames, which leaves
    // seven frames of context on either side.
    for (std::int64_t t = 0; t < C; ++t)
        rows.push_back(static_cast<std::int32_t>(c.contextSize + t * c.subsampling));
    for (std::int64_t s = 0; s < S; ++s) bands.push_back(static_cast<std::int32_t>(speakerBand(c, s)));
    writer.weight("centreRows", rows, {C}, W::int32);
    writer.weight("speakerBands", bands, {S}, W::int32);

    std::string body = "        {{centreRows}}\n        {{speakerBands}}\n";
    // Probabilities: the speaker's band at each output frame's centre, shifted by the carried state.
    body += let(f32({1, C, B}), "centre", "gather(x = features, indices = centreRows, axis = int32(1))");
    // The frame mean below needs every band, so it is taken from centre and not from this narrower
    // result.
    body += let(f32(probs), "tones", "gather(x = centre, indices = speakerBands, axis = int32(2))");
    // Relative to the frame's mean over every band: a level that rises in every band at once (silence
    // after digital zeros, say) is nobody talking.
    body += let(f32({1, C, 1}), "frameMean",
                "reduce_mean(x = centre, axes = " + ints({2}) + ", keep_dims = bool(true))");
    body += let(f32(probs), "relative", "sub(x = tones, y = frameMean)");
    // With zero caches, a band 1.5 above the frame mean gives (1.5 - 1) x 6 = 3 and a probability
    // of about 0.95; a band exactly 1 above it gives 0.5.
    body += let(f32(probs), "shifted", "sub(x = relative, y = fp32(" + floatText(kLSEENDLevel) + "))");
    body += let(f32(probs), "scaled", "mul(x = shifted, y = fp32(" + floatText(kLSEENDGain) + "))");
    // Reads the incoming enc_kv, not enc_kv_new, so a first step from zero caches has no shift.
    // tanh keeps the shift within 0.25 either way, which lifts a probability of 0.5 to 0.56 at
    // most.
    body += let(f32({1, 1, 1, 1, 1}), "kvMean",
                "reduce_mean(x = enc_kv, axes = " + ints({0, 1, 2, 3, 4}) + ", keep_dims = bool(true))");
    body += let(f32({1, 1, 1}), "kvMean3", "reshape(x = kvMean, shape = " + ints({1, 1, 1}) + ")");
    body += let(f32({1, 1, 1}), "kvTanh", "tanh(x = kvMean3)");
    body += let(f32({1, 1, 1}), "carry", "mul(x = kvTanh, y = fp32(" + floatText(kLSEENDCarry) + "))");
    body += let(f32(probs), "logits", "add(x = scaled, y = carry)");
    body += let(f32(probs), "probs", "sigmoid(x = logits)");
    // The recurrence.
    body += let(f32({1, 1, 1}), "m3",
                "reduce_mean(x = features, axes = " + ints({0, 1, 2}) + ", keep_dims = bool(true))");
    // The reshapes give the one mean value the rank of the cache it is added to; broadcasting then
    // spreads it over the whole cache.
    body += let(f32({1, 1, 1, 1, 1}), "m5", "reshape(x = m3, shape = " + ints({1, 1, 1, 1, 1}) + ")");
    body += let(f32({1, 1, 1, 1}), "m4", "reshape(x = m3, shape = " + ints({1, 1, 1, 1}) + ")");
    // The mask feeds dec_scale alone: seven ones among ten frames add 7. Masked frames still get
    // probabilities.
    body += let(f32({1}), "maskSum",
                "reduce_sum(x = valid_mask, axes = " + ints({0}) + ", keep_dims = bool(true))");
    body += let(f32({1, 1}), "maskSum2", "reshape(x = maskSum, shape = " + ints({1, 1}) + ")");
    body += let(f32(encKv), "enc_kv_new", "add(x = enc_kv, y = m5)");
    body += let(f32(encScale), "enc_scale_new", "add(x = enc_scale, y = fp32(1.0))");
    body += let(f32(encConv), "enc_conv_cache_new", "add(x = enc_conv_cache, y = m4)");
    body += let(f32(cnn), "cnn_window_new", "add(x = cnn_window, y = m3)");
    body += let(f32(decKv), "dec_kv_new", "add(x = dec_kv, y = m5)");
    body += let(f32(decScale), "dec_scale_new", "add(x = dec_scale, y = maskSum2)");

    const std::string signature = f32({1, MF, B}) + " features, " + f32({C}) + " valid_mask, " + f32(encKv) +
                                  " enc_kv, " + f32(encScale) + " enc_scale, " + f32(encConv) +
                                  " enc_conv_cache, " + f32(cnn) + " cnn_window, " + f32(decKv) +
                                  " dec_kv, " + f32(decScale) + " dec_scale";
    writer.program(testing::mil::program(
        signature, body,
        "probs, enc_kv_new, enc_scale_new, enc_conv_cache_new, cnn_window_new, dec_kv_new, dec_scale_new"));
    writer.input({"features", "MultiArray", "Float32", {1, MF, B}});
    writer.input({"valid_mask", "MultiArray", "Float32", {C}});
    // The same list declares the inputs and, with _new added, the outputs, in the order in which
    // the program returns them after probs.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> caches{
        {"enc_kv", encKv},   {"enc_scale", encScale}, {"enc_conv_cache", encConv},
        {"cnn_window", cnn}, {"dec_kv", decKv},       {"dec_scale", decScale}};
    for (const auto& [name, dims] : caches) writer.input({name, "MultiArray", "Float32", dims});
    writer.output({"probs", "MultiArray", "Float32", probs});
    for (const auto& [name, dims] : caches) writer.output({name + "_new", "MultiArray", "Float32", dims});
    // configText goes in as given and may disagree with the config that shaped the tensors. With
    // withConfig false it is ignored.
    if (options.withConfig)
        writer.userMetadata("config",
                            options.configText ? *options.configText : configDocument(c, options.keys));
    writer.author("Aurelon test fixtures");
    writer.write();
}

}  // namespace testing::diarizer
