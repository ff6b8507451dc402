#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteDiarizer.h"

#include "aurelon/asr/parakeet/tdt/ASRError.h"

namespace aurelon {

namespace {

class MissingNemotron3Diarizer final : public NemotronTranscribeLiteDiarizer {
public:
    NemotronTranscribeLiteDiarization diarize(std::span<const float>, platform::coreml::MLComputeUnits,
                                              std::stop_token) override {
        throw ASRError::processingFailed("Nemotron 3 diarizer is not available in this build");
    }
};

}  // namespace

std::shared_ptr<NemotronTranscribeLiteDiarizer> NemotronTranscribeLiteDiarizer::nemotron3() {
    return std::make_shared<MissingNemotron3Diarizer>();
}

}  // namespace aurelon
