/*
 * Holds the model catalogue as one table and answers Repo queries from it. The helpers whole,
 * wholeIn and part derive an entry's identifier, name, hub repository and local folder from a few
 * strings; exceptions are patched afterwards or written out in full. A Repo carries just its enum
 * value, which entryFor uses as the table index, so the rows must stand in the order of
 * Repo::Case. The table is built on first use and not changed afterwards, so the references handed
 * out stay valid. The functions at the end map the Parakeet encoder precisions to identifiers and
 * file names.
 */
#include "aurelon/shared/download/Repo.h"

#include <array>

namespace aurelon {

namespace {

// The hub account that publishes the package's models.
constexpr const char* kMaker = "AurelonLabs";

// Field order matters: whole, part and the tessel25 row fill this struct by position, and swapping
// two of the string fields would still compile.
struct Entry {
    Repo::Case value;
    std::string rawValue;
    std::string name;
    std::string remotePath;
    std::optional<std::string> subPath;
    std::string folderName;
    std::string revision;
};

std::string removingCoreml(std::string text) {
    const std::string marker = "-coreml";
    // The search resumes at the cut, because erase has moved the rest of the text there. Thus
    // silero-vad-coreml becomes silero-vad, while lfm3-audio-coreai has no marker and comes back
    // unchanged.
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
        text.erase(at, marker.size());
    return text;
}

// A whole repository of the maker account, local folder by the default rule.
Entry whole(Repo::Case value, const std::string& repository) {
    // The nullopt says that the files sit at the root of the hub repository. For silero-vad-coreml
    // the identifier and the hub repository are both AurelonLabs/silero-vad-coreml, and the folder
    // is silero-vad.
    return {value,        std::string(kMaker) + "/" + repository,
            repository,   std::string(kMaker) + "/" + repository,
            std::nullopt, removingCoreml(repository),
            "main"};
}

// A whole repository of the maker account with a folder of its own.
Entry wholeIn(Repo::Case value, const std::string& repository, const std::string& folder) {
    // Just the local folder departs from the default; the identifier and hub path are still
    // derived from the repository.
    Entry entry = whole(value, repository);
    entry.folderName = folder;
    return entry;
}

// A folder `tail` of a maker repository; the hub folder is `hubFolder` (normally the tail itself).
Entry part(Repo::Case value, const std::string& repository, const std::string& tail,
           const std::string& folder, std::optional<std::string> hubFolder = std::nullopt) {
    // The tail goes into the identifier and the name, while hubFolder affects subPath alone. For
    // nemotronStreaming2240 the identifier ends in nemotron-streaming-coreml/2240ms, subPath is
    // nemotron_coreml_2240ms and the folder is nemotron-streaming/2240ms. The folder is taken as
    // given, so removingCoreml does not touch it.
    return {value,
            std::string(kMaker) + "/" + repository + "/" + tail,
            repository + "/" + tail,
            std::string(kMaker) + "/" + repository,
            hubFolder.value_or(tail),
            folder,
            "main"};
}

const std::vector<Entry>& table() {
    // A function-local static is initialised once even when several threads arrive together, and
    // it is ready for static initialisers elsewhere that ask for a Repo.
    static const std::vector<Entry> entries = [] {
        std::vector<Entry> t;
        // Row i must describe the enumerator with value i. A row inserted out of step would make
        // the getters of the cases after it return another case's data.
        t.push_back(whole(Repo::tiller7Forms, "tiller-7-forms-coreml"));
        t.push_back(whole(Repo::vad, "silero-vad-coreml"));
        t.push_back(whole(Repo::hushline, "hushline-vqe-coreml"));
        t.push_back(whole(Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml"));
        t.push_back(whole(Repo::parakeetReprise, "parakeet-tdt-reprise-coreml"));
        t.push_back(whole(Repo::parakeetSummit, "parakeet-tdt-summit-coreml"));
        t.push_back(whole(Repo::tessel2, "tessel-2-coreml"));
        // Written out by position because the owner is not kMaker and the name differs from the
        // repository's own. The full commit hash fixes the files, whereas main moves with the
        // branch.
        t.push_back({Repo::tessel25, "TesselSpeech/tessel-v2.5-asr-coreml", "tessel-2.5-coreml",
                     "TesselSpeech/tessel-v2.5-asr-coreml", std::nullopt, "tessel-2.5",
                     "3f5c1e0a9b7d2c4e6f8a1b3c5d7e9f0a2b4c6d8e"});
        {
            // By default part would name these two wren-3-coreml/wren-3 and
            // wren-3-coreml/wren-3-clean. Both get the plain repository name instead, so name does
            // not identify a case; rawValue and folderName do.
            Entry e = part(Repo::wren3, "wren-3-coreml", "wren-3", "wren-3");
            e.name = "wren-3-coreml";
            t.push_back(e);
            Entry clean = part(Repo::wren3Clean, "wren-3-coreml", "wren-3-clean", "wren-3-clean");
            clean.name = "wren-3-coreml";
            t.push_back(clean);
        }
        t.push_back(whole(Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml"));
        // The default rule would shorten this folder to parakeet-ctc-110m; wholeIn keeps the
        // -coreml ending.
        t.push_back(wholeIn(Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml"));
        t.push_back(wholeIn(Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml"));
        t.push_back(whole(Repo::senseVoiceSmall, "sensevoice-small-coreml"));
        t.push_back(whole(Repo::nemotron35TranscribeLite, "nemotron-3.5-transcribe-lite-coreml"));
        t.push_back(whole(Repo::lfm3Audio, "lfm3-audio-coreml"));
        t.push_back(whole(Repo::lfm3AudioCoreAI, "lfm3-audio-coreai"));
        t.push_back(whole(Repo::campPlus, "campplus-coreml"));
        t.push_back(whole(Repo::fsmnVad, "fsmn-vad-coreml"));
        t.push_back(whole(Repo::paraformerLargeZh, "paraformer-large-zh-coreml"));
        t.push_back(wholeIn(Repo::parakeetJa, "parakeet-tdt-0.6b-ja-coreml", "parakeet-ja"));
        // The three variants share one hub repository and nest under one local family folder, each
        // in its own subfolder.
        t.push_back(part(Repo::parakeetEou160, "parakeet-eou-coreml", "160ms", "parakeet-eou/160ms"));
        t.push_back(part(Repo::parakeetEou320, "parakeet-eou-coreml", "320ms", "parakeet-eou/320ms"));
        t.push_back(part(Repo::parakeetEou1280, "parakeet-eou-coreml", "1280ms", "parakeet-eou/1280ms"));
        // The last argument is needed because the hub folder is not named like the tail; without
        // it subPath would be 2240ms.
        t.push_back(part(Repo::nemotronStreaming2240, "nemotron-streaming-coreml", "2240ms",
                         "nemotron-streaming/2240ms", "nemotron_coreml_2240ms"));
        t.push_back(part(Repo::nemotronStreaming1120, "nemotron-streaming-coreml", "1120ms",
                         "nemotron-streaming/1120ms", "nemotron_coreml_1120ms"));
        t.push_back(part(Repo::nemotronStreaming560, "nemotron-streaming-coreml", "560ms",
                         "nemotron-streaming/560ms", "nemotron_coreml_560ms"));
        t.push_back(whole(Repo::parakeetUnified, "parakeet-unified-coreml"));
        t.push_back(part(Repo::nemotronUnified, "nemotron-unified-coreml", "multilingual",
                         "nemotron-unified/multilingual"));
        t.push_back(wholeIn(Repo::nemotronMultilingual, "nemotron-multilingual-streaming-coreml",
                            "nemotron-multilingual"));
        {
            // Just the revision is replaced, so the folder still follows the default rule:
            // speaker-diarization.
            Entry e = whole(Repo::diarizer, "speaker-diarization-coreml");
            e.revision = "9c1e4b7a2d5f8e0b3a6c9d2f5e8b1a4c7d0e3f6a";
            t.push_back(e);
        }
        // The folder kokoro lies outside kokoro-82m-coreml, so the whole repository and the staged
        // sets below stay in separate local trees.
        t.push_back(wholeIn(Repo::kokoro, "kokoro-82m-coreml", "kokoro"));
        // The staged sets live in the hub folders the Kokoro engine and its front-end assets name.
        t.push_back(part(Repo::kokoroAne, "kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"));
        t.push_back(part(Repo::kokoroAneZh, "kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"));
        t.push_back(part(Repo::kokoroAneJa, "kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja"));
        t.push_back(wholeIn(Repo::sortformer, "diar-streaming-sortformer-coreml", "sortformer"));
        t.push_back(whole(Repo::nemotron3Diarization, "nemotron-3-diarization-coreml"));
        // The models level is part of the hub path and so of the identifier,
        // AurelonLabs/ls-eend-coreml/models/ami; the local folder leaves it out.
        t.push_back(part(Repo::lseendAmi, "ls-eend-coreml", "models/ami", "ls-eend/ami"));
        t.push_back(part(Repo::lseendCallHome, "ls-eend-coreml", "models/callhome", "ls-eend/callhome"));
        t.push_back(part(Repo::lseendDihard2, "ls-eend-coreml", "models/dihard2", "ls-eend/dihard2"));
        t.push_back(part(Repo::lseendDihard3, "ls-eend-coreml", "models/dihard3", "ls-eend/dihard3"));
        t.push_back(whole(Repo::pocketTts, "pocket-tts-coreml"));
        t.push_back(whole(Repo::multilingualG2p, "multilingual-g2p-coreml"));
        t.push_back(whole(Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml"));
        t.push_back(
            part(Repo::cohereTranscribeCoreml, "cohere-transcribe-coreml", "q8", "cohere-transcribe/q8"));
        t.push_back(part(Repo::cohereTranscribe2NanoCoreml, "cohere-transcribe-2-nano-coreml", "q8",
                         "cohere-transcribe-2-nano/q8"));
        t.push_back(part(Repo::cohereTranscribe2Coreml, "cohere-transcribe-2-coreml", "f16",
                         "cohere-transcribe-2/f16"));
        t.push_back(whole(Repo::canary1bV2, "canary-1b-v2-coreml"));
        // Two levels on the hub, compiled/libritts, become the single local folder styletts2.
        t.push_back(part(Repo::styletts2, "styletts2-coreml", "compiled/libritts", "styletts2"));
        t.push_back(whole(Repo::supertonic3, "supertonic-3-coreml"));
        t.push_back(whole(Repo::neuTts, "neutts-air-coreml"));
        t.push_back(whole(Repo::vesktts, "vesktts-coreml"));
        t.push_back(part(Repo::cadrelMicro, "cadrel-coreml", "micro", "cadrel-coreml/micro"));
        t.push_back(part(Repo::cadrelNano, "cadrel-coreml", "nano", "cadrel-coreml/nano"));
        // The v1.0 tails join version and precision with a hyphen, the later ones with a slash.
        // The spelling matters, since the tail also becomes subPath.
        t.push_back(part(Repo::molvaneInt8, "molvane-coreml", "v1.0-int8", "molvane-coreml/v1.0-int8"));
        t.push_back(part(Repo::molvaneFp32, "molvane-coreml", "v1.0-fp32", "molvane-coreml/v1.0-fp32"));
        t.push_back(part(Repo::molvaneV12Int8, "molvane-coreml", "v1.2/int8", "molvane-coreml/v1.2/int8"));
        t.push_back(part(Repo::molvaneV12Fp32, "molvane-coreml", "v1.2/fp32", "molvane-coreml/v1.2/fp32"));
        t.push_back(part(Repo::molvaneV13Int8, "molvane-coreml", "v1.3/int8", "molvane-coreml/v1.3/int8"));
        t.push_back(part(Repo::molvaneV13Fp32, "molvane-coreml", "v1.3/fp32", "molvane-coreml/v1.3/fp32"));
        t.push_back(part(Repo::molvaneV13G2P, "molvane-coreml", "v1.3/g2p", "molvane-coreml/v1.3/g2p"));
        t.push_back(whole(Repo::chatterbox, "chatterbox-multilingual-coreml"));
        t.push_back(whole(Repo::chatterboxNano, "chatterbox-nano-coreml"));
        return t;
    }();
    return entries;
}

const Entry& entryFor(Repo::Case value) {
    // The index is not range-checked, so value must be one of the enumerators.
    return table()[static_cast<std::size_t>(value)];
}

}  // namespace

std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
    // The match is exact and case-sensitive: a trailing slash or a repository name without its
    // owner finds nothing.
    for (const auto& entry : table())
        if (entry.rawValue == rawValue) return Repo(entry.value);
    return std::nullopt;
}

const std::vector<Repo>& Repo::allCases() {
    static const std::vector<Repo> cases = [] {
        std::vector<Repo> out;
        // Follows the table, so position i holds the case with value i.
        for (const auto& entry : table()) out.emplace_back(entry.value);
        return out;
    }();
    return cases;
}

const std::string& Repo::rawValue() const {
    return entryFor(value_).rawValue;
}
const std::string& Repo::name() const {
    return entryFor(value_).name;
}
const std::string& Repo::remotePath() const {
    return entryFor(value_).remotePath;
}
const std::optional<std::string>& Repo::subPath() const {
    return entryFor(value_).subPath;
}
const std::string& Repo::folderName() const {
    return entryFor(value_).folderName;
}
const std::string& Repo::revision() const {
    return entryFor(value_).revision;
}

const char* rawValue(ParakeetEncoderPrecision precision) {
    switch (precision) {
        case ParakeetEncoderPrecision::int8:
            return "int8";
        case ParakeetEncoderPrecision::int8V2:
            return "int8-v2";
        case ParakeetEncoderPrecision::int4:
            return "int4";
    }
    // Reached just by a number cast to the enum that matches no enumerator. Leaving default out of
    // the switch lets the compiler warn when a new enumerator is not handled.
    return "int8";
}

std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecision(std::string_view raw) {
    // Compares with the text that rawValue writes, so parsing and printing cannot drift apart. A
    // precision missing from the list below could be printed but not parsed.
    for (auto precision : allParakeetEncoderPrecisions())
        if (raw == rawValue(precision)) return precision;
    return std::nullopt;
}

const std::vector<ParakeetEncoderPrecision>& allParakeetEncoderPrecisions() {
    static const std::vector<ParakeetEncoderPrecision> all{
        ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int8V2, ParakeetEncoderPrecision::int4};
    return all;
}

const char* encoderFileName(ParakeetEncoderPrecision precision) {
    switch (precision) {
        case ParakeetEncoderPrecision::int8:
            return "Encoder.mlmodelc";
        case ParakeetEncoderPrecision::int8V2:
            return "Encoder_v2.mlmodelc";
        case ParakeetEncoderPrecision::int4:
            return "EncoderInt4.mlmodelc";
    }
    // Falls back to the int8 file, in step with the fallback of rawValue.
    return "Encoder.mlmodelc";
}

}  // namespace aurelon
