// Files of the diarizers: a speaker database a caller saved (the stored forms of its records, as a
// JSON list) and the offline diarizer's model configuration (the PLDA parameter file).
#include <array>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "aurelon/diarizer/clustering/SpeakerManager.h"
#include "aurelon/diarizer/clustering/SpeakerStoredForms.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizerModels.h"
#include "fuzz/Targets.h"
#include "platform/foundation/BoundedJson.h"

namespace voxtil::fuzz {

// The records are read as a caller reads them back, loaded in each mode, and the database is then
// worked as a diarization run and its maintenance work it: an embedding assigned, pairs merged,
// segments moved, old records removed, figures taken.
int speakerDatabase(const std::uint8_t* data, std::size_t size) {
    const auto document =
        platform::foundation::parseBoundedJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!document.is_array()) return 0;
    std::vector<aurelon::Speaker> speakers;
    try {
        speakers = document.get<std::vector<aurelon::Speaker>>();
    } catch (const nlohmann::json::exception&) {
        return 0;  // a missing key or a value of another kind, named by the reader
    }
    std::array<float, 256> embedding{};
    for (std::size_t i = 0; i < embedding.size(); ++i) embedding[i] = std::sin(static_cast<float>(i));
    for (const auto mode :
         {aurelon::SpeakerInitializationMode::reset, aurelon::SpeakerInitializationMode::merge,
          aurelon::SpeakerInitializationMode::overwrite, aurelon::SpeakerInitializationMode::skip}) {
        aurelon::SpeakerManager database;
        database.initializeKnownSpeakers(speakers, aurelon::SpeakerInitializationMode::reset);
        database.initializeKnownSpeakers(speakers, mode, mode != aurelon::SpeakerInitializationMode::merge);
        database.assignSpeaker(embedding, 3.0f);
        database.findMatchingSpeakers(embedding, 2.0f);
        for (const auto& pair : database.findMergeablePairs(2.0f)) {
            database.mergeSpeaker(pair.speakerToMerge, pair.destination);
            break;
        }
        const auto& list = database.getSpeakerList();
        if (list.size() >= 2 && !list.front().rawEmbeddings.empty()) {
            const std::string segment = list.front().rawEmbeddings.front().segmentId;
            database.reassignSegment(segment, list.front().id, list.back().id);
        }
        for (const auto& speaker : database.getSpeakerList()) speaker.toSendable().label();
        database.getGlobalSpeakerStats();
        database.removeSpeakersInactive(3600.0);
        nlohmann::json stored = database.getSpeakerList();
        stored.dump();
    }
    return 0;
}

// The PLDA parameter file, read as a model load reads it.
int diarizerConfig(const std::uint8_t* data, std::size_t size) {
    try {
        aurelon::OfflineDiarizerModels::decodePLDAPsi(
            std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const aurelon::OfflineDiarizationError&) {
    }
    return 0;
}

}  // namespace voxtil::fuzz
