#pragma once

#include <filesystem>
#include <memory>

#include "aurelon/tts/pockettts/small/PocketTtsSmallModel.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The compiled models of one small pack for one Mimi precision, loaded once and shared by every
// engine of the pack (copies share the models). The functions of "pocket_state.mlmodelc" share the
// state an engine makes from `stateSource`, so what "prefill" writes is what the frame function reads.
//
//   fp16Fused: "prefill" and "generate_decode"; generate and mimiDecoder are null; stateSource is
//       generateDecode.
//   fp32: "prefill" and "generate", and the stateless "mimi_decoder.mlmodelc", always on the CPU alone;
//       generateDecode is null; stateSource is generate.
struct PocketTtsSmallModels {
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    PocketTtsSmallMimiPrecision mimiPrecision = PocketTtsSmallMimiPrecision::fp16Fused;
    Model prefill;
    Model generate;
    Model generateDecode;
    Model mimiDecoder;
    Model stateSource;

    // Loads the pack's models; blocks while they load. A missing "pocket_state.mlmodelc" is
    // PocketTTSError::modelNotFound("pocket_state.mlmodelc missing in <dir>") whatever the precision; a
    // missing "mimi_decoder.mlmodelc" under fp32 is modelNotFound("mimi_decoder.mlmodelc missing in
    // <dir> (needed for mimiPrecision .fp32; re-download the pack or use .fp16Fused)"); both are
    // decided before anything loads. Load errors (a bundle without the function asked for, say) pass
    // through and nothing is kept.
    PocketTtsSmallModels(const std::filesystem::path& packDirectory,
                         platform::coreml::MLComputeUnits computeUnits,
                         PocketTtsSmallMimiPrecision mimiPrecision);
    // Models put together by the caller (an engine test leaving one out, say).
    PocketTtsSmallModels() = default;
};

}  // namespace aurelon
