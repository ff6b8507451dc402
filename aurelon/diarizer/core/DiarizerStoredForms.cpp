#include "aurelon/diarizer/core/DiarizerStoredForms.h"

#include "aurelon/diarizer/core/StoredForm.h"

namespace aurelon {

using namespace storedform;

void to_json(nlohmann::json& json, const ChunkEmbedding& e) {
    json = nlohmann::json{{"speakerId", e.speakerId},
                          {"chunkIndex", e.chunkIndex},
                          {"speakerIndex", e.speakerIndex},
                          {"startTimeSeconds", e.startTimeSeconds},
                          {"endTimeSeconds", e.endTimeSeconds},
                          {"embedding256", e.embedding256},
                          {"rho128", e.rho128}};
}

void from_json(const nlohmann::json& json, ChunkEmbedding& e) {
    expectObject(json, "ChunkEmbedding");
    ChunkEmbedding read;
    read.speakerId = text(json, "speakerId");
    read.chunkIndex = integer(json, "chunkIndex");
    read.speakerIndex = integer(json, "speakerIndex");
    read.startTimeSeconds = number(json, "startTimeSeconds");
    read.endTimeSeconds = number(json, "endTimeSeconds");
    read.embedding256 = floats(json, "embedding256");
    read.rho128 = doubles(json, "rho128");
    e = std::move(read);
}

void to_json(nlohmann::json& json, const PipelineTimings& t) {
    json = nlohmann::json{{"modelCompilationSeconds", t.modelCompilationSeconds},
                          {"audioLoadingSeconds", t.audioLoadingSeconds},
                          {"segmentationSeconds", t.segmentationSeconds},
                          {"embeddingExtractionSeconds", t.embeddingExtractionSeconds},
                          {"speakerClusteringSeconds", t.speakerClusteringSeconds},
                          {"postProcessingSeconds", t.postProcessingSeconds},
                          {"totalInferenceSeconds", t.totalInferenceSeconds},
                          {"totalProcessingSeconds", t.totalProcessingSeconds}};
}

void from_json(const nlohmann::json& json, PipelineTimings& t) {
    expectObject(json, "PipelineTimings");
    PipelineTimings read;
    read.modelCompilationSeconds = number(json, "modelCompilationSeconds");
    read.audioLoadingSeconds = number(json, "audioLoadingSeconds");
    read.segmentationSeconds = number(json, "segmentationSeconds");
    read.embeddingExtractionSeconds = number(json, "embeddingExtractionSeconds");
    read.speakerClusteringSeconds = number(json, "speakerClusteringSeconds");
    read.postProcessingSeconds = number(json, "postProcessingSeconds");
    read.totalInferenceSeconds = number(json, "totalInferenceSeconds");
    read.totalProcessingSeconds = number(json, "totalProcessingSeconds");
    t = read;
}

}  // namespace aurelon
