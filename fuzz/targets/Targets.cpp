#include "fuzz/Targets.h"

#include <array>

namespace voxtil::fuzz {
namespace {

constexpr std::array<NamedTarget, 20> kTargets{{
    {"mil_text", milText},
    {"mil_bundle", milBundle},
    {"weight_blob", weightBlob},
    {"metadata_json", metadataJson},
    {"model_package", modelPackage},
    {"user_defaults", userDefaults},
    {"audio_file", audioFile},
    {"wav_layout", wavLayout},
    {"hub_listing", hubListing},
    {"vocabulary", vocabulary},
    {"provider_file", providerFile},
    {"vori_interface", voriInterface},
    {"lfm3_tokenizer", lfm3Tokenizer},
    {"lfm3_pack_config", lfm3PackConfig},
    {"nemotron_metadata", nemotronMetadata},
    {"lseend_metadata", lseendMetadata},
    {"speaker_database", speakerDatabase},
    {"vad_config", vadConfig},
    {"diarizer_config", diarizerConfig},
    {"vori_grammar", voriGrammar},
}};

}  // namespace

std::span<const NamedTarget> targets() {
    return kTargets;
}

const NamedTarget* targetNamed(std::string_view name) {
    for (const NamedTarget& target : kTargets) {
        if (target.name == name) return &target;
    }
    return nullptr;
}

}  // namespace voxtil::fuzz
