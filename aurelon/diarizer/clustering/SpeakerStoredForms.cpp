/*
 * Converts speakers and their raw embeddings to and from JSON objects by specialising nlohmann's
 * adl_serializer. Each from_json returns a finished value, so get<T>() needs no default
 * constructor. A speaker's raw embeddings pass through the RawEmbedding pair in both directions,
 * and the key names must match between writer and reader.
 */
#include "aurelon/diarizer/clustering/SpeakerStoredForms.h"

#include "aurelon/diarizer/core/StoredForm.h"

namespace nlohmann {

using namespace aurelon::storedform;

void adl_serializer<aurelon::RawEmbedding>::to_json(json& out, const aurelon::RawEmbedding& raw) {
    // Dates are written as seconds since the reference date; from_json reads the same key back
    // through date().
    out = json{{"segmentId", raw.segmentId},
               {"embedding", raw.embedding},
               {"timestamp", secondsSinceReferenceDate(raw.timestamp)}};
}

aurelon::RawEmbedding adl_serializer<aurelon::RawEmbedding>::from_json(const json& in) {
    expectObject(in, "RawEmbedding");
    return aurelon::RawEmbedding::stored(uuid(in, "segmentId"), floats(in, "embedding"),
                                         date(in, "timestamp"));
}

void adl_serializer<aurelon::Speaker>::to_json(json& out, const aurelon::Speaker& speaker) {
    out = json{{"id", speaker.id},
               {"name", speaker.name},
               {"currentEmbedding", speaker.currentEmbedding},
               {"duration", speaker.duration},
               {"createdAt", secondsSinceReferenceDate(speaker.createdAt)},
               {"updatedAt", secondsSinceReferenceDate(speaker.updatedAt)},
               {"updateCount", speaker.updateCount},
               {"rawEmbeddings", speaker.rawEmbeddings},
               {"isPermanent", speaker.isPermanent}};
}

aurelon::Speaker adl_serializer<aurelon::Speaker>::from_json(const json& in) {
    expectObject(in, "Speaker");
    // Built with an empty embedding; the assignments below then replace what the constructor set
    // with the stored values.
    aurelon::Speaker speaker(text(in, "id"), text(in, "name"), {});
    speaker.currentEmbedding = floats(in, "currentEmbedding");
    speaker.duration = number32(in, "duration");
    speaker.createdAt = date(in, "createdAt");
    speaker.updatedAt = date(in, "updatedAt");
    speaker.updateCount = integer(in, "updateCount");
    const auto& raws = required(in, "rawEmbeddings");
    // Iterating a json null visits nothing and iterating an object visits its values, so without
    // this check either could pass as a list. An empty array is accepted.
    if (!raws.is_array())
        throw json::type_error::create(
            302, std::string("value of key 'rawEmbeddings' must be an array, but is ") + raws.type_name(),
            &raws);
    speaker.rawEmbeddings.reserve(raws.size());
    // An exception from one entry abandons the whole speaker.
    for (const auto& raw : raws) speaker.rawEmbeddings.push_back(raw.get<aurelon::RawEmbedding>());
    speaker.isPermanent = boolean(in, "isPermanent");
    return speaker;
}

}  // namespace nlohmann
