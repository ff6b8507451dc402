#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelon/tts/pockettts/PocketTtsLanguage.h"
#include "testing/pockettts/ConstantsBin.h"

namespace testing {
class LocalHub;
}

// A PocketTTS model repository written the way the hub publishes it, with scripted models of the real
// feature names, data types and shapes:
//
//   <repo>/encoder_recover_pinv.bin, <repo>/mimi_encoderv2.mlmodelc   (writeSharedFiles)
//   <repo>/v2.1/<pack>/ cond_prefill, flowlm_step, flowlm_stepv2 (int8 weights), flow_decoder_fused,
//       mimi_decoder, cond_prefill_ane, flowlm_step_ane (split caches), pocket_state ("prefill" and
//       "generate" sharing half-precision caches), optionally mimi_encoderv3; constants_bin/ with the
//       constants, voice "alba" of the pack's layer count, Mimi initial states and the speaker
//       projection; and files a pack download leaves out (verify.wav, a .mlpackage, constants/).
//
// What the scripted models compute (L = the pack's layers, p = a layer's position counter):
//   cond_prefill(_ane): rows 0 ..< valid_len of "conditioning" go to cache positions p ..< p + valid_len of
//       every layer, keys = the row, values = minus the row; positions + valid_len. Cache outputs
//       "new_cache_<2i+1>_..." and position outputs positionOutputName(i) are returned shuffled.
//   flowlm_step(_ane, v2): writes the sequence (joint layout: a NaN element replaced by minus bos_emb's)
//       as the first 32 values of the key row at p (values: minus that), positions + 1; transformer out =
//       the sum of layer 0's key rows over all 512 positions (after the write); end-of-speech logit =
//       the pack's table at p (quietEosLogit where it sets none). From `stepFailsFrom` on, predictions
//       fail.
//   flow_decoder_fused: latent_final = latent_init + transformer_out[0 ..< 32] × flowDecoderScale.
//   mimi_decoder: audio sample j = latent[j mod 32] + upsample_partial[0], a frame counter starting at
//       0.5 (its initial-state file) that grows by 1 per step; each state output is its input +
//       mimiStates()[k].step (same-name states pass through unchanged).
//   pocket_state: see writePocketState.
//   Mimi encoders: conditioning row f = mean of samples f·1920 ..< (f+1)·1920 × encoderPattern(d).
namespace testing::pockettts {

struct PackOptions {
    aurelon::PocketTtsLanguage language = aurelon::PocketTtsLanguage::english;
    bool gpu = true;           // cond_prefill, flowlm_step, flowlm_stepv2, flow_decoder_fused, mimi_decoder
    bool ane = true;           // cond_prefill_ane, flowlm_step_ane (and the two shared models)
    bool aneState = true;      // pocket_state (and mimi_decoder)
    bool packEncoder = false;  // mimi_encoderv3.mlmodelc
    bool speakerProjection = true;     // constants_bin/speaker_proj_weight.bin
    bool bosBeforeVoice = true;        // constants_bin/bos_before_voice.bin
    bool extras = true;                // verify.wav, model.mlpackage/, constants/
    int eosPosition = 40;              // pocket_state only
    std::map<int, float> eosLogits;    // flowlm_step end-of-speech logit by position
    std::optional<int> stepFailsFrom;  // flowlm_step predictions at this position or later fail
};

inline constexpr float quietEosLogit = -10.0f;
inline constexpr float flowDecoderScale = 0x1p-10f;  // keeps the frames' feedback through the cache small

struct StepModelOptions {
    bool split = false;  // ANE layout: k_cache/v_cache inputs, no bos_emb, fixed output names
    bool int8 = false;   // carries int8 weights (flowlm_stepv2)
    std::map<int, float> eosLogits;
    std::optional<int> failsFrom;
    bool transformerOutput = true;  // false: the model lacks it (as does eosOutput)
    bool eosOutput = true;
};

// The stateful model "pocket_state": "prefill" adds valid_len to every element of k_cache0 and 1 to every
// element of v_cache0 (so v_cache0 counts the calls), returning "new_position" = position + valid_len;
// "generate" returns latent_final = latent_init + k_cache0[0] and is_eos = position - eosPosition. The
// variants drop an output or keep the caches in single precision.
struct PocketStateOptions {
    int eosPosition = 40;
    bool newPosition = true;
    bool latentFinal = true;
    bool isEos = true;
    bool halfStates = true;
    int latentWidth = 32;  // values of latent_final (the first ones of the noise plus the key element)
};
void writePocketState(const std::filesystem::path& bundle, int layers,
                      const PocketStateOptions& options = {});

// The single models, as the pack writes them, for tests that need a variant.
// A conditioning model: prefill ([1, 256, 1024] "conditioning" and "valid_len") or step ([1, 1, 1024]).
// `countCalls` (joint caches only): every call also adds 1 to layer 0's first key element of slot 511,
// so a cache passed through step and prefill models of this kind holds there how many calls it took.
void writeConditioner(const std::filesystem::path& bundle, int layers, bool split, bool prefill,
                      bool countCalls = false);
void writeFlowlmStep(const std::filesystem::path& bundle, int layers, const StepModelOptions& options);
// `width` values under `outputName`.
void writeFlowDecoder(const std::filesystem::path& bundle, const std::string& outputName = "latent_final",
                      int width = 32);
// A float16 or shortened audio output on request.
void writeMimiDecoder(const std::filesystem::path& bundle, bool halfAudio = false, int audioWidth = 1920);

struct EncoderOptions {
    bool halfPrecision = false;  // fp16 "conditioning" instead of fp32
    int width = 1024;
    bool rank3 = true;   // [1, 125, width]; false: [125, width]
    float scale = 1.0f;  // multiplies the pattern, so encoders can be told apart
};

// "AurelonLabs/pocket-tts-coreml", the hub repository of Repo::pocketTts.
std::string remotePath();

// Writes <repo>/v2.1/<pack>/ and returns that language root.
std::filesystem::path writePack(const std::filesystem::path& repo, const PackOptions& options = {});
// The compiled Mimi encoder at `bundle`.
std::filesystem::path writeMimiEncoder(const std::filesystem::path& bundle,
                                       const EncoderOptions& options = {});
// <repo>/mimi_encoderv2.mlmodelc and <repo>/encoder_recover_pinv.bin.
void writeSharedFiles(const std::filesystem::path& repo);
// Publishes every file below `repo` on the hub at the same paths.
void publish(LocalHub& hub, const std::filesystem::path& repo);

// Scale of the shared (v2) and the pack-local (v3) encoder written above.
inline constexpr float sharedEncoderScale = 1.0f;
inline constexpr float packEncoderScale = -2.0f;
float encoderPattern(int d, float scale = 1.0f);
// What an encoder computes for 240,000 input samples, in double precision: 125 rows of `width`.
std::vector<double> encoderRows(std::span<const float> input, const EncoderOptions& options = {});

// The projection matrices (1024 x 32 each) and their files' bytes.
std::vector<float> encoderRecoverPinv();
std::vector<float> speakerProjWeight();
std::string floatFileBytes(const std::vector<float>& values);

float transformerPattern(int d);
std::string cacheOutputName(int layer);     // "new_cache_<2 layer + 1>_internal_tensor_assign_2"
std::string positionOutputName(int layer);  // "var_<9 + 40 layer>"

// The Mimi decoder's state inputs, in the decoder's fixed pairing order.
struct MimiState {
    std::string input;
    std::vector<std::int64_t> shape;
    std::string output;  // == input for a state that passes through
    float step = 0;      // added per decoding step
    float initial = 0;   // value of its constants_bin/mimi_init_state file (0: no file)
};
const std::vector<MimiState>& mimiStates();

}  // namespace testing::pockettts
