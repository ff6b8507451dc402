#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// The catalogue of every model set the package fetches from the model hub. One case is a whole hub
// repository or one folder of it; each case knows its identifier, where it lives on the hub, the
// revision to fetch and the folder that holds it under the models root.
class Repo {
public:
    enum Case : int {
        tiller7Forms,
        vad,
        hushline,
        parakeetV3,
        parakeetReprise,
        parakeetSummit,
        tessel2,
        tessel25,
        wren3,
        wren3Clean,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        senseVoiceSmall,
        nemotron35TranscribeLite,
        lfm3Audio,
        lfm3AudioCoreAI,
        campPlus,
        fsmnVad,
        paraformerLargeZh,
        parakeetJa,
        parakeetEou160,
        parakeetEou320,
        parakeetEou1280,
        nemotronStreaming2240,
        nemotronStreaming1120,
        nemotronStreaming560,
        parakeetUnified,
        nemotronUnified,
        nemotronMultilingual,
        diarizer,
        kokoro,
        kokoroAne,
        kokoroAneZh,
        kokoroAneJa,
        sortformer,
        nemotron3Diarization,
        lseendAmi,
        lseendCallHome,
        lseendDihard2,
        lseendDihard3,
        pocketTts,
        multilingualG2p,
        parakeetTdtCtc110m,
        cohereTranscribeCoreml,
        cohereTranscribe2NanoCoreml,
        cohereTranscribe2Coreml,
        canary1bV2,
        styletts2,
        supertonic3,
        neuTts,
        vesktts,
        cadrelMicro,
        cadrelNano,
        molvaneInt8,
        molvaneFp32,
        molvaneV12Int8,
        molvaneV12Fp32,
        molvaneV13Int8,
        molvaneV13Fp32,
        molvaneV13G2P,
        chatterbox,
        chatterboxNano,
    };
    static constexpr int caseCount = 63;

    constexpr Repo(Case value) : value_(value) {}

    // The case whose identifier equals `rawValue` exactly, or nothing.
    static std::optional<Repo> fromRawValue(std::string_view rawValue);
    static const std::vector<Repo>& allCases();

    constexpr Case value() const { return value_; }

    // "owner/repository" or "owner/repository/<variant tail>".
    const std::string& rawValue() const;
    // The catalogue name the defaults of remotePath and folderName are derived from.
    const std::string& name() const;
    // The hub repository, "owner/repository".
    const std::string& remotePath() const;
    // The folder inside the hub repository that holds the files, for a case that is part of one.
    const std::optional<std::string>& subPath() const;
    // The folder under the models root; may be nested ("family/variant").
    const std::string& folderName() const;
    // "main" or a pinned commit.
    const std::string& revision() const;

    constexpr bool operator==(const Repo& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

// The three encoder builds of the version-3 Parakeet TDT model set.
enum class ParakeetEncoderPrecision { int8, int8V2, int4 };

// "int8", "int8-v2", "int4".
const char* rawValue(ParakeetEncoderPrecision precision);
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecision(std::string_view rawValue);
const std::vector<ParakeetEncoderPrecision>& allParakeetEncoderPrecisions();
// "Encoder.mlmodelc", "Encoder_v2.mlmodelc", "EncoderInt4.mlmodelc".
const char* encoderFileName(ParakeetEncoderPrecision precision);

}  // namespace aurelon

template <>
struct std::hash<aurelon::Repo> {
    std::size_t operator()(const aurelon::Repo& repo) const noexcept {
        return std::hash<std::string>()(repo.rawValue());
    }
};
