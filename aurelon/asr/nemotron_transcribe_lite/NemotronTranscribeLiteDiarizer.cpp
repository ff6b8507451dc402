#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteDiarizer.h"

#include "aurelon/diarizer/nemotron3/Nemotron3Diarizer.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace {

// The Nemotron 3 diarizer with its whole-recording settings, loaded (downloaded into the default
// models root when needed) for each call and released with it.
class Nemotron3WholeRecordingDiarizer final : public NemotronTranscribeLiteDiarizer {
public:
    NemotronTranscribeLiteDiarization diarize(std::span<const float> audio,
                                              platform::coreml::MLComputeUnits computeUnits,
                                              std::stop_token stop) override {
        const Nemotron3Config& config = Nemotron3Config::offline();
        auto models = Nemotron3Models::loadFromHuggingFace(config, std::nullopt, computeUnits, {},
                                                           DownloadConfig(), stop);
        Nemotron3Diarizer diarizer(config, std::move(models));
        auto result = diarizer.processComplete(audio, std::nullopt, stop);
        return {std::move(result.probabilities), static_cast<int>(result.frameCount)};
    }
};

}  // namespace

std::shared_ptr<NemotronTranscribeLiteDiarizer> NemotronTranscribeLiteDiarizer::nemotron3() {
    return std::make_shared<Nemotron3WholeRecordingDiarizer>();
}

}  // namespace aurelon
