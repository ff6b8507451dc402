// The clustering half of a whole-recording run: speakers from the prepared embeddings, segments
// from the speakers, and the optional export.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "aurelon/diarizer/offline/clustering/AHCClustering.h"
#include "aurelon/diarizer/offline/clustering/ConstrainedClusterAssignment.h"
#include "aurelon/diarizer/offline/clustering/SpeakerCountConstraints.h"
#include "aurelon/diarizer/offline/clustering/VBxClustering.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizerManager.h"
#include "aurelon/diarizer/offline/extraction/OfflineEmbeddingExtractor.h"
#include "aurelon/diarizer/offline/extraction/PLDATransform.h"
#include "aurelon/diarizer/offline/utils/OfflineReconstruction.h"
#include "aurelon/shared/DecimalText.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace {

using Rows = std::vector<std::vector<double>>;

// Unit length when the squared length is positive; a zero (or NaN) vector stays as it is.
std::vector<double> unitLength(const std::vector<double>& v) {
    double squared = 0;
    for (const double x : v) squared += x * x;
    // The negated comparison also catches NaN, which compares false with everything, so the input
    // comes back undivided.
    if (!(squared > 0)) return v;
    const double scale = 1.0 / std::sqrt(squared);
    std::vector<double> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] * scale;
    return out;
}

template <class T>
void appendNumber(std::string& out, T value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// True for an empty vector.
template <class T>
bool allFinite(const std::vector<T>& values) {
    return std::all_of(values.begin(), values.end(), [](T v) { return std::isfinite(v); });
}

}  // namespace

// Returns ascending indices into timed, not copies, so that the caller can pick matching rows from
// its parallel arrays. Only embedding256 decides; rho128 is not looked at. When no embedding is
// finite all are kept, so the result is empty only for empty input.
std::vector<std::int64_t> OfflineDiarizerManager::selectTrainingEmbeddings(
    const std::vector<TimedEmbedding>& timed) {
    std::vector<std::int64_t> kept;
    for (std::size_t i = 0; i < timed.size(); ++i)
        if (allFinite(timed[i].embedding256)) kept.push_back(static_cast<std::int64_t>(i));
    if (kept.empty())
        for (std::size_t i = 0; i < timed.size(); ++i) kept.push_back(static_cast<std::int64_t>(i));
    return kept;
}

// Tries three sources in turn: the centres left by a speaker-count re-clustering, means weighted
// by gamma over the active clusters, and plain means over the initial labels. The mapping leads
// from a cluster number to its row in centroids, and the two differ once inactive clusters drop
// out: pi of {0.6, 0, 0.4} gives rows for clusters 0 and 2, mapped 0 to 0 and 2 to 1.
OfflineDiarizerManager::Centroids OfflineDiarizerManager::computeCentroids(
    const Rows& trainingEmbeddings, const VBxOutput& vbxOutput,
    const std::vector<std::int64_t>& initialClusters) {
    Centroids result;
    if (trainingEmbeddings.empty()) return result;
    const std::size_t D = trainingEmbeddings.front().size();
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) {
        result.centroids = vbxOutput.centroids;
        for (std::size_t k = 0; k < result.centroids.size(); ++k)
            result.mapping[static_cast<std::int64_t>(k)] = static_cast<std::int64_t>(k);
        return result;
    }
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        std::vector<std::size_t> active;
        for (std::size_t k = 0; k < vbxOutput.pi.size(); ++k)
            if (vbxOutput.pi[k] > VBxOutput::activeClusterEpsilon) active.push_back(k);
        if (!active.empty()) {
            // Row i of gamma belongs to training embedding i, so only the rows present in both are
            // used.
            const std::size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
            for (const std::size_t k : active) {
                std::vector<double> sum(D, 0.0);
                double weight = 0;
                for (std::size_t i = 0; i < rows; ++i) {
                    const auto& row = vbxOutput.gamma[i];
                    const double g = k < row.size() ? row[k] : 0.0;
                    // Passes over zero, negative and NaN responsibilities alike, so weight never
                    // shrinks or turns NaN through them.
                    if (!(g > 0)) continue;
                    const auto& x = trainingEmbeddings[i];
                    for (std::size_t d = 0; d < std::min(D, x.size()); ++d) sum[d] += g * x[d];
                    weight += g;
                }
                // An active cluster that no row supports keeps its place as a zero vector, which
                // centroidScores later scores as 0 against every finite embedding.
                if (weight > 0)
                    for (auto& v : sum) v /= weight;
                else
                    std::fill(sum.begin(), sum.end(), 0.0);
                // The size before the push is the index of the row about to be added.
                result.mapping[static_cast<std::int64_t>(k)] =
                    static_cast<std::int64_t>(result.centroids.size());
                result.centroids.push_back(std::move(sum));
            }
            return result;
        }
    }
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

// Averages the embeddings of each label with equal weight. The ordered map puts the rows in
// ascending label order whatever the input order: labels {5, 2, 5} give label 2 row 0 and label 5
// row 1. Lists of different length cannot be paired and give an empty result, which cluster
// answers with the fallback centroid.
OfflineDiarizerManager::Centroids OfflineDiarizerManager::computeCentroidsFromClusters(
    const Rows& embeddings, const std::vector<std::int64_t>& clusters) {
    Centroids result;
    if (embeddings.empty() || embeddings.size() != clusters.size()) return result;
    std::map<std::int64_t, std::pair<std::vector<double>, std::int64_t>> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        // A label met for the first time starts with an empty sum and a count of 0, and the sum
        // then takes the length of that first embedding.
        auto& [sum, count] = sums[clusters[i]];
        if (sum.empty()) sum.assign(embeddings[i].size(), 0.0);
        for (std::size_t d = 0; d < std::min(sum.size(), embeddings[i].size()); ++d)
            sum[d] += embeddings[i][d];
        ++count;
    }
    for (auto& [label, entry] : sums) {
        auto& [sum, count] = entry;
        for (auto& v : sum) v /= static_cast<double>(count);
        result.mapping[label] = static_cast<std::int64_t>(result.centroids.size());
        result.centroids.push_back(std::move(sum));
    }
    return result;
}

// Yields a single centroid, the mean of all embeddings, so that clustering still has one speaker
// to assign to when no other centroid exists. The first embedding sets the dimension.
Rows OfflineDiarizerManager::computeFallbackCentroids(const Rows& embeddings) {
    if (embeddings.empty()) return {};
    std::vector<double> mean(embeddings.front().size(), 0.0);
    for (const auto& e : embeddings)
        for (std::size_t d = 0; d < std::min(mean.size(), e.size()); ++d) mean[d] += e[d];
    const double scale = 1.0 / static_cast<double>(embeddings.size());
    for (auto& v : mean) v *= scale;
    return {std::move(mean)};
}

// Gives one row per embedding and one column per centroid, each value the cosine similarity of the
// two. Both sides are scaled to unit length first, so the dot product is enough: {3, 4} against
// {0, 2} becomes {0.6, 0.8} against {0, 1} and scores 0.8.
Rows OfflineDiarizerManager::centroidScores(const Rows& embeddingFeatures, const Rows& centroids) {
    Rows scores;
    if (embeddingFeatures.empty()) return scores;
    Rows units;
    units.reserve(centroids.size());
    // Scaled once here rather than again for each embedding.
    for (const auto& c : centroids) units.push_back(unitLength(c));
    scores.reserve(embeddingFeatures.size());
    for (const auto& embedding : embeddingFeatures) {
        const auto e = unitLength(embedding);
        std::vector<double> row(units.size(), 0.0);
        for (std::size_t k = 0; k < units.size(); ++k) {
            // Vectors of different dimension are not compared, and their score stays 0.
            if (e.empty() || e.size() != units[k].size()) continue;
            double dot = 0;
            for (std::size_t d = 0; d < e.size(); ++d) dot += e[d] * units[k][d];
            row[k] = dot;
        }
        scores.push_back(std::move(row));
    }
    return scores;
}

// Picks the best centroid for each embedding on its own, so two speaker slots of one window may
// end up in the same cluster. Without centroids every embedding gets label 0.
std::vector<std::int64_t> OfflineDiarizerManager::assignEmbeddings(const Rows& embeddingFeatures,
                                                                   const Rows& centroids) {
    if (embeddingFeatures.empty()) return {};
    if (centroids.empty()) return std::vector<std::int64_t>(embeddingFeatures.size(), 0);
    const auto scores = centroidScores(embeddingFeatures, centroids);
    std::vector<std::int64_t> assignments;
    assignments.reserve(scores.size());
    for (const auto& row : scores) {
        std::int64_t best = 0;
        double bestScore = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < row.size(); ++k) {
            // The strict comparison keeps the lowest index among equal scores, so {0.2, 0.8, 0.8}
            // gives 1. NaN never wins, and a row of nothing but NaN stays at 0.
            if (row[k] > bestScore) {
                bestScore = row[k];
                best = static_cast<std::int64_t>(k);
            }
        }
        assignments.push_back(best);
    }
    return assignments;
}

// Lays the flat assignments out as a table of windows by local speaker slots. A slot that no
// usable embedding fills keeps -2, and when two embeddings name the same slot the later one wins.
std::vector<std::vector<std::int64_t>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timed,
    const std::vector<std::int64_t>& assignments, std::int64_t clusterCount) {
    // A negative count has to become 0 before the cast to size_t, which would otherwise turn it
    // into a huge size.
    const std::int64_t chunks = std::max<std::int64_t>(0, segmentation.numChunks);
    const std::int64_t slots = std::max<std::int64_t>(0, segmentation.numSpeakers);
    std::vector<std::vector<std::int64_t>> matrix(
        static_cast<std::size_t>(chunks), std::vector<std::int64_t>(static_cast<std::size_t>(slots), -2));
    const std::size_t n = std::min(timed.size(), assignments.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t chunk = timed[i].chunkIndex, slot = timed[i].speakerIndex, label = assignments[i];
        // Guards the indexing below and also drops labels that name no centroid, including the
        // negative label of an embedding left without a cluster.
        if (chunk < 0 || chunk >= chunks || slot < 0 || slot >= slots || label < 0 || label >= clusterCount)
            continue;
        matrix[static_cast<std::size_t>(chunk)][static_cast<std::size_t>(slot)] = label;
    }
    return matrix;
}

// Pairs embeddings and assignments by position. When the counts differ the pairing cannot be
// relied on, so the result is empty and a warning is logged instead of an exception ending the
// run. The output can be shorter than timed, so its indices are not indices into timed.
std::vector<ChunkEmbedding> OfflineDiarizerManager::buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timed, const std::vector<std::int64_t>& assignments,
    const AppLogger& logger) {
    if (timed.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timed.size()) +
                       ") " + "!= assignments.count (" + std::to_string(assignments.size()) +
                       "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> out;
    out.reserve(timed.size());
    for (std::size_t i = 0; i < timed.size(); ++i) {
        // An embedding the one-to-one assignment left without a cluster has no speaker to name.
        if (assignments[i] < 0) continue;
        const auto& e = timed[i];
        out.push_back(ChunkEmbedding{OfflineReconstruction::speakerId(assignments[i]), e.chunkIndex,
                                     e.speakerIndex, e.startTime, e.endTime, e.embedding256, e.rho128});
    }
    return out;
}

// Joins the stage times of the prepare half with those of the clustering half. Post-processing is
// not measured but is what remains of both wall times: with 10 s preparing, 3 s in this half, 4 s
// segmentation, 5 s embedding and 2 s clustering, 2 s remain.
PipelineTimings OfflineDiarizerManager::makeTimings(double modelCompilationSeconds,
                                                    const PreparedDiarization& prepared,
                                                    double clusteringSeconds, double totalSeconds) {
    PipelineTimings t;
    t.modelCompilationSeconds = modelCompilationSeconds;
    t.audioLoadingSeconds = prepared.audioLoadingSeconds;
    t.segmentationSeconds = prepared.segmentationSeconds;
    t.embeddingExtractionSeconds = prepared.embeddingExtractionSeconds;
    t.speakerClusteringSeconds = clusteringSeconds;
    const double post = prepared.prepareWallSeconds + totalSeconds - prepared.segmentationSeconds -
                        prepared.embeddingExtractionSeconds - clusteringSeconds;
    // Stage times can add up to more than the wall time if stages overlap, and the remainder is
    // then held at 0.
    t.postProcessingSeconds = post >= 0 ? post : 0.0;
    t.totalInferenceSeconds =
        clusteringSeconds + (prepared.segmentationSeconds + prepared.embeddingExtractionSeconds);
    // The brackets fix the order of the floating-point additions, and another order can change the
    // last digits.
    t.totalProcessingSeconds =
        clusteringSeconds +
        (((modelCompilationSeconds + prepared.audioLoadingSeconds) + prepared.segmentationSeconds) +
         prepared.embeddingExtractionSeconds) +
        t.postProcessingSeconds;
    return t;
}

// Builds a compact JSON array with one object per embedding, in input order. JSON has no form for
// NaN or infinity, so such a value anywhere in an embedding throws exportFailed, naming its index,
// and no partial text is returned.
std::string OfflineDiarizerManager::exportPayload(const std::vector<TimedEmbedding>& embeddings,
                                                  const std::vector<std::int64_t>& assignments) {
    std::string json = "[";
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        if (!std::isfinite(e.startTime) || !std::isfinite(e.endTime) || !allFinite(e.embedding256) ||
            !allFinite(e.rho128))
            throw OfflineDiarizationError::exportFailed("embedding " + std::to_string(i) +
                                                        " holds a number that is not finite");
        if (i > 0) json += ',';
        json += "{\"chunkIndex\":";
        appendNumber(json, e.chunkIndex);
        json += ",\"speakerIndex\":";
        appendNumber(json, e.speakerIndex);
        json += ",\"startFrame\":";
        appendNumber(json, e.startFrame);
        json += ",\"endFrame\":";
        appendNumber(json, e.endFrame);
        json += ",\"startTime\":";
        appendNumber(json, e.startTime);
        json += ",\"endTime\":";
        appendNumber(json, e.endTime);
        json += ",\"embedding256\":[";
        for (std::size_t d = 0; d < e.embedding256.size(); ++d) {
            if (d > 0) json += ',';
            appendNumber(json, e.embedding256[d]);
        }
        json += "],\"rho128\":[";
        for (std::size_t d = 0; d < e.rho128.size(); ++d) {
            if (d > 0) json += ',';
            appendNumber(json, e.rho128[d]);
        }
        json += "],\"cluster\":";
        // An embedding beyond the end of the assignments is written with cluster -1.
        appendNumber(json, i < assignments.size() ? assignments[i] : std::int64_t{-1});
        json += '}';
    }
    json += ']';
    return json;
}

// The payload is complete before the file is touched, so a number that cannot be exported leaves
// an earlier file at the path as it was.
void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<std::int64_t>& assignments,
                                              const std::string& path) const {
    const std::string payload = exportPayload(embeddings, assignments);
    // A relative path is resolved against the current working directory.
    platform::foundation::writeFileAtomically(std::filesystem::absolute(path), payload);
    logger_.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

// Trains the clusters on the finite embeddings only, then assigns every prepared embedding to the
// resulting centroids and rebuilds segments from the labels. Throws modelNotLoaded without models
// and noSpeechDetected without embeddings; errors from the later stages pass through to the
// caller, except those of the span embedder.
DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const double runStart = now();
    const PLDATransform plda(models_->pldaRhoModel, models_->pldaPsi);
    const auto& timed = prepared.timedEmbeddings;
    if (timed.empty()) throw OfflineDiarizationError::noSpeechDetected();

    // Row i of both tables belongs to timed[i], and the training indices and assignments below
    // rely on that.
    Rows features, rho;
    features.reserve(timed.size());
    rho.reserve(timed.size());
    for (const auto& e : timed) {
        features.emplace_back(e.embedding256.begin(), e.embedding256.end());
        rho.push_back(e.rho128);
    }

    const double clusteringStart = now();
    const auto training = selectTrainingEmbeddings(timed);
    Rows trainingFeatures, trainingRho;
    trainingFeatures.reserve(training.size());
    trainingRho.reserve(training.size());
    // From here the training rows have their own numbering: with training of {0, 2}, row 1 stands
    // for timed[2]. Features and rho are picked by the same index, so they stay parallel.
    for (const auto i : training) {
        trainingFeatures.push_back(features[static_cast<std::size_t>(i)]);
        trainingRho.push_back(rho[static_cast<std::size_t>(i)]);
    }
    logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" +
                  std::to_string(timed.size()) + " embeddings (NaN filtered)");

    std::vector<std::int64_t> initialClusters;
    // Grouping takes at least two embeddings; a single one is simply cluster 0.
    if (trainingFeatures.size() >= 2)
        initialClusters = AHCClustering().cluster(trainingFeatures, config_.clustering.threshold);
    else if (trainingFeatures.size() == 1)
        initialClusters = {0};

    VBxOutput vbxOutput;
    if (!trainingRho.empty() && !initialClusters.empty()) {
        const auto& c = config_.clustering;
        std::optional<SpeakerCountConstraints> constraints;
        // With no bound set the constraints stay empty. Otherwise they are resolved against the
        // number of training embeddings, not of all embeddings.
        if (c.numSpeakers || c.minSpeakers || c.maxSpeakers)
            constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(trainingFeatures.size()),
                                                           c.numSpeakers, c.minSpeakers, c.maxSpeakers);
        const VBxClustering vbx(config_, plda);
        // Refinement works on the PLDA features, while the speaker-count step gets the raw
        // embeddings, the space in which the centroids are later compared.
        vbxOutput = VBxClustering::applyConstraints(vbx.refine(trainingRho, initialClusters),
                                                    trainingFeatures, constraints);
    } else {
        // gamma and pi stay empty on this path, so computeCentroids goes by the initial labels.
        // The cluster count is the highest label plus one: labels {0, 2, 1} give 3.
        vbxOutput.hardClusters = {initialClusters};
        vbxOutput.numClusters = initialClusters.empty()
                                    ? 0
                                    : *std::max_element(initialClusters.begin(), initialClusters.end()) + 1;
    }

    std::vector<std::int64_t> chunkIndices;
    chunkIndices.reserve(timed.size());
    for (const auto& e : timed) chunkIndices.push_back(e.chunkIndex);

    // The mapping is dropped, so from here on a label is a row of centroids and no longer a
    // cluster number of vbxOutput.
    auto centroids = computeCentroids(trainingFeatures, vbxOutput, initialClusters).centroids;
    if (centroids.empty()) centroids = computeFallbackCentroids(features);

    std::vector<std::int64_t> assignments;
    // The one-to-one assignment needs two or more centroids to choose between and is passed over
    // once the speaker-count step has re-clustered. It may leave an embedding with a negative
    // label, which assignEmbeddings never does.
    if (config_.clustering.constrainedAssignment && !vbxOutput.wasAdjusted && centroids.size() >= 2)
        assignments = ConstrainedClusterAssignment::assign(centroidScores(features, centroids), chunkIndices);
    else
        assignments = assignEmbeddings(features, centroids);

    const auto chunkAssignments = buildChunkAssignments(prepared.segmentation, timed, assignments,
                                                        static_cast<std::int64_t>(centroids.size()));
    // Taken before logging and reconstruction, so their time counts as post-processing.
    const double clusteringSeconds = now() - clusteringStart;

    if (assignments.empty()) {
        logger_.debug("Clustering completed in " + shortestDecimal(clusteringSeconds) +
                      "s with no assignments");
    } else {
        // The ordered map lists labels in ascending order: assignments 1, 0, 1 print as [0: 1, 1:
        // 2].
        std::map<std::int64_t, std::int64_t> histogram;
        for (const auto a : assignments) ++histogram[a];
        std::string text = "[";
        for (const auto& [label, count] : histogram) {
            // A length of 1 means that only the opening bracket is there, so the first entry gets
            // no comma.
            if (text.size() > 1) text += ", ";
            text += std::to_string(label) + ": " + std::to_string(count);
        }
        text += "]";
        logger_.debug("Clustering completed in " + shortestDecimal(clusteringSeconds) + "s with " +
                      std::to_string(centroids.size()) + " centroids (assignment histogram: " + text + ")");
    }

    // Left in its default state unless re-embedding is enabled, a centroid exists to compare with
    // and the prepared run still carries its audio.
    OfflineReconstruction::SpanEmbedder spanEmbedder;
    if (config_.zeroVoteReembed.enabled && !centroids.empty() && prepared.audioSource) {
        auto extractor = std::make_shared<const OfflineEmbeddingExtractor>(
            models_->fbankModel, models_->embeddingModel, plda, config_);
        // The closure is used after this block ends, so it shares ownership of the extractor and
        // holds its own copy of the audio source handle instead of references to locals.
        spanEmbedder = [extractor, source = prepared.audioSource](
                           double from, double to) -> std::optional<std::vector<float>> {
            // A span that cannot be embedded gives no value rather than ending the whole run.
            try {
                return extractor->embedSpan(*source, from, to);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
    }
    const OfflineReconstruction reconstruction{config_};
    auto segments =
        reconstruction.buildSegments(prepared.segmentation, chunkAssignments, centroids, spanEmbedder);
    // The database is derived from the finished segments, so it has to be built after them and
    // before they are moved into the result.
    auto database = reconstruction.buildSpeakerDatabase(segments);

    // A failed export throws from here, and the caller then gets no result even though the
    // segments are ready.
    if (config_.export_.embeddingsPath) exportEmbeddings(timed, assignments, *config_.export_.embeddingsPath);

    // No value means that the chunk embeddings were not asked for; an empty list means that they
    // were, but none could be given.
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    if (config_.exposeChunkEmbeddings)
        chunkEmbeddings = buildPublicChunkEmbeddings(timed, assignments, logger_);

    // Read after reconstruction and export, so makeTimings counts both as post-processing.
    const double total = now() - runStart;
    DiarizationResult result;
    result.segments = std::move(segments);
    result.speakerDatabase = std::move(database);
    result.chunkEmbeddings = std::move(chunkEmbeddings);
    result.timings = makeTimings(models_->compilationDuration, prepared, clusteringSeconds, total);
    return result;
}

}  // namespace aurelon
