/*
 * Turns a small pack's arch.json into a record and back, and derives the tail length and the
 * fade-in gains from it. Loading reads the text from disk and passes it to the JSON decoder, which
 * fills one field per key and throws at the first key it cannot accept. Numbers are checked here
 * for type and representable range only, so a zero or negative size can reach the record. The
 * fade-in code therefore does its own guarding before it divides or allocates.
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallArch.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallJson.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace fs = std::filesystem;

PocketTtsSmallArch PocketTtsSmallArch::load(const fs::path& packDirectory) {
    const fs::path file = packDirectory / "arch.json";
    if (!fs::exists(file))
        throw PocketTTSError::modelNotFound("arch.json missing in " + packDirectory.string());
    // The text only has to last for this call: the record owns its strings, so nothing in it
    // points back into the file's contents.
    return fromJson(platform::foundation::readFile(file), "arch.json");
}

PocketTtsSmallArch PocketTtsSmallArch::fromJson(std::string_view text, const std::string& file) {
    const PocketTtsSmallJson::Reader json(text, file);
    PocketTtsSmallArch arch;
    // Keys are read in this order, so when several are bad the error names the first one listed
    // here.
    arch.modelId = json.string("model_id");
    arch.dModel = json.integer("d_model");
    arch.numLayers = json.integer("num_layers");
    arch.numHeads = json.integer("num_heads");
    arch.numKvHeads = json.integer("num_kv_heads");
    arch.headDim = json.integer("head_dim");
    arch.attnDim = json.integer("attn_dim");
    arch.kvDim = json.integer("kv_dim");
    arch.ffDim = json.integer("ff_dim");
    arch.zDim = json.integer("z_dim");
    arch.ldim = json.integer("ldim");
    arch.flowType = json.string("flow_type");
    arch.ropeMaxPeriod = json.number("rope_max_period");
    arch.eosThreshold = json.float32("eos_threshold");
    arch.temperature = json.float32("temperature");
    arch.minFramesBeforeEos = json.integer("min_frames_before_eos");
    arch.textVocab = json.integer("text_vocab");
    // An absent optional key leaves the field empty, but a present one of the wrong type still
    // throws.
    arch.textRank = json.optionalInteger("text_rank");
    arch.insertBosBeforeVoice = json.boolean("insert_bos_before_voice");
    arch.sampleRate = json.integer("sample_rate");
    arch.frameSize = json.integer("frame_size");
    arch.upsampleStride = json.integer("upsample_stride");
    arch.mimiDecoderDim = json.integer("mimi_decoder_dim");
    arch.mimiDecoderLayers = json.integer("mimi_decoder_layers");
    arch.mimiDecoderHeads = json.integer("mimi_decoder_heads");
    arch.mimiDecoderHeadDim = json.integer("mimi_decoder_head_dim");
    arch.mimiDecoderContext = json.integer("mimi_decoder_context");
    arch.eosTailExtra = json.optionalInteger("eos_tail_extra");
    arch.fadeIn = json.optionalBoolean("fade_in");
    arch.fadeInMs = json.optionalNumber("fade_in_ms");
    arch.fadeInShape = json.optionalString("fade_in_shape");
    return arch;
}

std::string PocketTtsSmallArch::toJson() const {
    // ordered_json keeps insertion order, so the keys come out in the order written below; the
    // plain json type would sort them by name.
    nlohmann::ordered_json json;
    json["model_id"] = modelId;
    json["d_model"] = dModel;
    json["num_layers"] = numLayers;
    json["num_heads"] = numHeads;
    json["num_kv_heads"] = numKvHeads;
    json["head_dim"] = headDim;
    json["attn_dim"] = attnDim;
    json["kv_dim"] = kvDim;
    json["ff_dim"] = ffDim;
    json["z_dim"] = zDim;
    json["ldim"] = ldim;
    json["flow_type"] = flowType;
    json["rope_max_period"] = ropeMaxPeriod;
    // Widened exactly, so reading the text back gives the same 32-bit values.
    json["eos_threshold"] = static_cast<double>(eosThreshold);
    json["temperature"] = static_cast<double>(temperature);
    json["min_frames_before_eos"] = minFramesBeforeEos;
    json["text_vocab"] = textVocab;
    // These checks ask whether a value is present, not whether it is nonzero: a textRank of 0 or a
    // fadeIn of false is still written.
    if (textRank) json["text_rank"] = *textRank;
    json["insert_bos_before_voice"] = insertBosBeforeVoice;
    json["sample_rate"] = sampleRate;
    json["frame_size"] = frameSize;
    json["upsample_stride"] = upsampleStride;
    json["mimi_decoder_dim"] = mimiDecoderDim;
    json["mimi_decoder_layers"] = mimiDecoderLayers;
    json["mimi_decoder_heads"] = mimiDecoderHeads;
    json["mimi_decoder_head_dim"] = mimiDecoderHeadDim;
    json["mimi_decoder_context"] = mimiDecoderContext;
    if (eosTailExtra) json["eos_tail_extra"] = *eosTailExtra;
    if (fadeIn) json["fade_in"] = *fadeIn;
    if (fadeInMs) json["fade_in_ms"] = *fadeInMs;
    if (fadeInShape) json["fade_in_shape"] = *fadeInShape;
    return json.dump();
}

std::int64_t PocketTtsSmallArch::framesAfterEosExtra() const {
    // Only an absent key gives 2; a pack that says 0 gets 0.
    return eosTailExtra.value_or(2);
}

std::vector<float> PocketTtsSmallArch::fadeInRamp() const {
    // The presence test must stand before the dereferences, since || stops at the first true
    // operand.
    if (!fadeIn.value_or(false) || !fadeInMs || !std::isfinite(*fadeInMs) || !(*fadeInMs > 0)) return {};
    // Capped at one frame before the conversion, so no length can leave the integer range.
    const double samples = *fadeInMs * static_cast<double>(sampleRate) / 1000.0;
    // Catches a zero or negative sampleRate. A product that overflows to infinity passes, and the
    // cap below brings it down to frameSize.
    if (!(samples > 0) || frameSize <= 0) return {};
    // The cast drops the fraction: at 24000 samples per second, 0.07 ms is 1.68 samples and gives
    // 1, while 0.04 ms is 0.96 and gives 0.
    const auto count = static_cast<std::int64_t>(std::min(samples, static_cast<double>(frameSize)));
    if (count <= 0) return {};

    std::vector<float> ramp(static_cast<std::size_t>(count));
    // Dividing by the count, not count - 1, starts the ramp at 0 and ends it one step short of 1,
    // so the first sample after the ramp completes the rise.
    const float length = static_cast<float>(count);
    if (fadeInShape && *fadeInShape == "cosine") {
        // One step below the float nearest to pi, as the packs were tuned with.
        constexpr float almostPi = 3.1415925f;
        for (std::int64_t i = 0; i < count; ++i) {
            // The tests compare these gains bit for bit, so the arithmetic must stay in 32-bit
            // float and in this order.
            const float t = static_cast<float>(i) / length;
            ramp[static_cast<std::size_t>(i)] = (1.0f - std::cos(t * almostPi)) * 0.5f;
        }
    } else {
        for (std::int64_t i = 0; i < count; ++i)
            ramp[static_cast<std::size_t>(i)] = static_cast<float>(i) / length;
    }
    return ramp;
}

}  // namespace aurelon
