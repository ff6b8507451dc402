/*
 * Cuts a recording into chunks and turns each into timed segments labelled with speaker ids. A
 * chunk passes through segmentation, per-speaker masks, embeddings and activities, then matching
 * in speakerManager, and last the building of segments. Its local speakers are mere slot numbers;
 * the speaker database, shared by all chunks and calls, is what gives them lasting ids. Masks,
 * activities, embeddings and ids are parallel lists indexed by that slot, so a rejected speaker
 * keeps its place with an empty id. initialize() must run before any diarization or whole-buffer
 * embedding.
 */
#include "aurelon/diarizer/core/DiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include "aurelon/diarizer/core/DiarizerError.h"
#include "aurelon/diarizer/extraction/EmbeddingExtractor.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A setting in seconds rounded to whole seconds (halves away from zero) and turned into samples.
std::int64_t secondsToSamples(float seconds, std::int64_t sampleRate, const char* what) {
    // The bound keeps the value well inside the 64-bit range, because llround gives no usable
    // result for NaN, infinity or numbers too large for its return type.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15f)
        throw DiarizerError::processingFailed(std::string(what) + " is not a usable number of seconds");
    // Fractions of a second are lost here: 2.5 becomes 3, which is 48,000 samples at 16 kHz, and
    // 0.4 becomes 0.
    const std::int64_t whole = std::llround(seconds);
    std::int64_t samples = 0;
    // Signed overflow is undefined in C++, so the product is checked as it is formed; a huge
    // sample rate can exceed 64 bits even with a bounded duration.
    if (__builtin_mul_overflow(whole, sampleRate, &samples))
        throw DiarizerError::processingFailed(std::string(what) + " does not fit in samples");
    return samples;
}

}  // namespace

// Both speaker thresholds derive from the one clustering threshold: 0.5 would give 0.6 and 0.4.
// speakerManager is declared before config_ and so is built first, which is why these expressions
// must read the parameter and not the member.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : speakerManager(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f,
                     config.minSpeechDuration, config.minEmbeddingUpdateDuration),
      logger_("Diarizer"),
      config_(config) {}

DiarizerManager::~DiarizerManager() = default;

void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    // The extractor takes the embedding model before the set is moved into models_; after the move
    // the parameter could no longer be relied on to hold it.
    embeddingExtractor = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

// Gives null before initialize() and after cleanup().
std::shared_ptr<platform::coreml::MLModel> DiarizerManager::segmentationModel() const {
    return models_ ? models_->segmentationModel : nullptr;
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
    return audioValidation_.validateAudio(samples);
}

bool DiarizerManager::validateEmbedding(std::span<const float> embedding) const {
    return audioValidation_.validateEmbedding(embedding);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

// The extractor survives, yet both diarization and whole-buffer embedding test models_ and throw
// notInitialized until initialize() is called again.
void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

// Treats the buffer as one speaker who is active throughout: a single mask of ones goes to the
// extractor, and the one embedding it yields is returned. The speaker database is neither read nor
// changed.
std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
    if (!embeddingExtractor || !models_) throw DiarizerError::notInitialized();
    const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName;
    // The mask needs one value per segmentation frame, and that count is read from the model's
    // declared output shape, where index 1 is the frame axis. No segmentation is run for it.
    const auto segments = outputs.find("segments");
    if (segments == outputs.end() || !segments->second.multiArrayConstraint ||
        segments->second.multiArrayConstraint->shape.size() < 2)
        throw DiarizerError::processingFailed(
            "Cannot determine segmentation frame count from model output shape");
    const std::int64_t frames = segments->second.multiArrayConstraint->shape[1];
    // A negative declared dimension is clamped to 0, as it would otherwise turn into an enormous
    // unsigned size.
    const std::vector<std::vector<float>> masks{
        std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)), 1.0f)};
    auto embeddings = embeddingExtractor->getEmbeddings(samples, static_cast<std::int64_t>(samples.size()),
                                                        masks, 10.0f, &steps_.embeddingPredictions);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    return std::move(embeddings.front());
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples,
                                                              std::int64_t sampleRate, double atTime,
                                                              const ProgressHandler& progressHandler) {
    if (!models_) throw DiarizerError::notInitialized();
    // Settings no chunk sequence can follow are refused before any chunk runs: a step of zero would
    // never advance.
    if (sampleRate <= 0)
        throw DiarizerError::processingFailed("Sample rate must be positive, got " +
                                              std::to_string(sampleRate));
    // With a duration of 10 s and an overlap of 2 s at 16 kHz, the chunk is 160,000 samples, the
    // overlap 32,000 and the step 128,000.
    const std::int64_t chunkSize = secondsToSamples(config_.chunkDuration, sampleRate, "Chunk duration");
    const std::int64_t overlapSamples = secondsToSamples(config_.chunkOverlap, sampleRate, "Chunk overlap");
    if (chunkSize < 0) throw DiarizerError::processingFailed("Chunk duration must not be negative");
    std::int64_t step = 0;
    // A negative overlap widens the step beyond the chunk size, so the subtraction can overflow
    // and the result still has to pass the window check below.
    if (__builtin_sub_overflow(chunkSize, overlapSamples, &step))
        throw DiarizerError::processingFailed("Chunk overlap does not fit in samples");
    if (step == 0)
        throw DiarizerError::processingFailed(
            "Chunk overlap equals the chunk duration: the chunks would not advance");
    // A chunk may be longer than the segmentation window (only its first 160,000 samples are
    // segmented), but chunks must not start further apart than that: the audio between one window's
    // end and the next chunk's start would silently get no speaker at all.
    if (step > segmentationChunkSize)
        throw DiarizerError::processingFailed(
            "Chunks start " + std::to_string(step) +
            " samples apart, more than the segmentation window of 160000 samples: the audio between "
            "them would never be diarized");

    // This local copy keeps the models alive for the whole run, even if the progress handler calls
    // cleanup() between chunks.
    const DiarizerModels models = *models_;
    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<TimedSpeakerSegment> segments;
    std::vector<ChunkEmbedding> chunkEmbeddings;
    ChunkTimings sums;
    if (step > 0) {
        std::int64_t chunkIndex = 0;
        // For 400,000 samples with a chunk of 160,000 and a step of 128,000, chunks start at 0,
        // 128,000, 256,000 and 384,000, and the last two hold 144,000 and 16,000 samples. Chunks
        // must run in order, since each one is matched against speakers the earlier ones left in
        // the database.
        for (std::int64_t pos = 0; pos < total; pos += step, ++chunkIndex) {
            const std::int64_t length = std::min(chunkSize, total - pos);
            // The offset comes from the sample position and not from a running sum, so rounding
            // errors don't build up over a long recording.
            const double chunkOffset = atTime + static_cast<double>(pos) / static_cast<double>(sampleRate);
            auto chunk = processChunkWithSpeakerTracking(
                samples.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(length)), chunkIndex,
                chunkOffset, models, sampleRate, chunkSize);
            for (auto& segment : chunk.segments) segments.push_back(std::move(segment));
            for (auto& embedding : chunk.chunkEmbeddings) chunkEmbeddings.push_back(std::move(embedding));
            sums.segmentationSeconds += chunk.timings.segmentationSeconds;
            sums.embeddingSeconds += chunk.timings.embeddingSeconds;
            sums.clusteringSeconds += chunk.timings.clusteringSeconds;
            // Progress counts steps, not chunk ends: the example above reports 0.32, 0.64, 0.96
            // and 1.0. The call after the loop then repeats 1.0, and it is the only one for empty
            // input.
            if (progressHandler)
                progressHandler(static_cast<double>(std::min(total, pos + step)) /
                                static_cast<double>(total));
            if (pos > total - step) break;  // the next position would lie past the end (or overflow)
        }
    }
    if (progressHandler) progressHandler(1.0);

    const auto postStart = Clock::now();
    const double postProcessingSeconds = secondsBetween(postStart, Clock::now());

    DiarizationResult result;
    result.segments = std::move(segments);
    if (config_.exposeChunkEmbeddings) result.chunkEmbeddings = std::move(chunkEmbeddings);
    if (config_.debugMode) {
        // The snapshot holds every speaker the manager lists after the run, including those from
        // earlier calls or loaded beforehand, not just the ones heard in this recording.
        std::map<std::string, std::vector<float>> database;
        for (const auto& speaker : speakerManager.getSpeakerList())
            database[speaker.id] = speaker.currentEmbedding;
        result.speakerDatabase = std::move(database);
        result.timings =
            PipelineTimings(models.compilationDuration, 0, sums.segmentationSeconds, sums.embeddingSeconds,
                            sums.clusteringSeconds, postProcessingSeconds);
    }
    return result;
}

// Runs the whole pipeline on one chunk. The order matters: masks and activities need the
// segmentation, embeddings need the masks, and ids need both embeddings and activities. Matching
// goes through the shared speakerManager, so the ids given here affect later chunks.
DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(
    std::span<const float> chunk, std::int64_t chunkIndex, double chunkOffset, const DiarizerModels& models,
    std::int64_t /*sampleRate*/, std::int64_t chunkSize) {
    const auto t0 = Clock::now();
    // A short last chunk counts as padded with silence to the chunk size. The model inputs are filled
    // straight from the samples and zero-padded there, so no padded copy of the chunk is made. With
    // chunks of the whole window, the segmentation input and row 0 of the embedding waveform are the
    // same 160,000 values: the waveform is filled once and its first row is the segmentation input.
    // A chunk longer than the window is segmented on its first 160,000 samples.
    const std::shared_ptr<EmbeddingExtractor> extractor = embeddingExtractor;
    std::optional<EmbeddingExtractor::PreparedAudio> audio;
    SegmentationProcessor::Output segmentation;
    if (extractor && chunkSize == segmentationChunkSize) {
        audio.emplace(extractor->prepareAudio(chunk, chunkSize));
        segmentation = segmentationProcessor_.getSegments(audio->firstRow(), *models.segmentationModel);
    } else {
        segmentation =
            segmentationProcessor_.getSegments(chunk, *models.segmentationModel, segmentationChunkSize);
    }
    steps_.segmentationPredictions += segmentation.predictionSeconds;
    const BinarizedSegments& segments = segmentation.segments;
    ChunkTimings timings;
    const auto t1 = Clock::now();
    timings.segmentationSeconds = secondsBetween(t0, t1);
    // This check stands ahead of any matching, so a chunk that fails here leaves the speaker
    // database as it was.
    if (!extractor) throw DiarizerError::notInitialized();

    const auto masks = buildMasks(segments);
    const auto embeddings =
        audio ? extractor->getEmbeddings(*audio, masks, config_.minActiveFramesCount,
                                         &steps_.embeddingPredictions)
              : extractor->getEmbeddings(chunk, chunkSize, masks, config_.minActiveFramesCount,
                                         &steps_.embeddingPredictions);
    // The prepared waveform has served both models by now and is released before matching starts.
    audio.reset();
    const auto t2 = Clock::now();
    timings.embeddingSeconds = secondsBetween(t1, t2);

    const auto activities = calculateSpeakerActivities(segments);
    std::vector<std::string> speakerIds;
    speakerIds.reserve(activities.size());
    for (std::size_t s = 0; s < activities.size(); ++s) {
        std::string id;
        // The comparison is strict: with a limit of 10, a speaker with an activity of 10 gets no
        // id and one with 11 does. The bounds check must come before validateEmbedding, which
        // indexes the list.
        if (config_.minActiveFramesCount < activities[s] && s < embeddings.size() &&
            validateEmbedding(embeddings[s])) {
            // Activity in frames becomes seconds of speech through the frame step: 100 frames
            // count as 1.6875 s.
            auto assigned = speakerManager.assignSpeakerId(embeddings[s], activities[s] * 0.016875f);
            // When no speaker is assigned the id stays empty, and the segment and chunk embedding
            // builders both pass over that slot.
            if (assigned) id = std::move(*assigned);
        }
        speakerIds.push_back(std::move(id));
    }
    timings.clusteringSeconds = secondsBetween(t2, Clock::now());

    // Starting the window at the chunk's offset makes all times below relative to the recording,
    // with atTime included, and not to the chunk.
    const SlidingWindow window{chunkOffset, 0.0619375, 0.016875};
    ChunkResult result;
    result.segments = createTimedSegments(segments, window, embeddings, speakerIds, activities);
    if (config_.exposeChunkEmbeddings)
        result.chunkEmbeddings = buildChunkEmbeddings(chunkIndex, speakerIds, embeddings, segments, window);
    result.timings = timings;
    return result;
}

std::vector<std::vector<float>> DiarizerManager::buildMasks(const BinarizedSegments& segments) {
    // Without a batch both counts fall to zero, so the loops never index the empty data and the
    // result is an empty list.
    const std::int64_t frames = segments.batches > 0 ? segments.frames : 0;
    const std::int64_t speakers = frames > 0 ? segments.speakers : 0;
    std::vector<std::vector<float>> masks(static_cast<std::size_t>(speakers),
                                          std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
    for (std::int64_t f = 0; f < frames; ++f) {
        // The values are summed, not counted: two speakers at 1 give 2 and silence the frame,
        // while a lone speaker at 1 keeps its full weight.
        float total = 0;
        for (std::int64_t s = 0; s < speakers; ++s) total += segments(0, f, s);
        // Frames where two or more speakers talk would blur every voice print: they weigh nothing.
        const float weight = total < 2.0f ? 1.0f : 0.0f;
        for (std::int64_t s = 0; s < speakers; ++s)
            masks[static_cast<std::size_t>(s)][static_cast<std::size_t>(f)] = weight * segments(0, f, s);
    }
    return masks;
}

// Overlapped frames count here although the masks drop them, so a speaker who only talks over
// others can show activity and still have an all-zero mask.
std::vector<float> DiarizerManager::calculateSpeakerActivities(const BinarizedSegments& segments) {
    const std::int64_t frames = segments.batches > 0 ? segments.frames : 0;
    const std::int64_t speakers = frames > 0 ? segments.speakers : 0;
    std::vector<float> activities(static_cast<std::size_t>(speakers), 0.0f);
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t s = 0; s < speakers; ++s)
            activities[static_cast<std::size_t>(s)] += segments(0, f, s);
    return activities;
}

// Finds each local speaker's unbroken runs of active frames and turns those that are long enough
// into segments. Runs are half-open: the end is the first frame that is no longer active. The
// lists may be shorter than the speaker count; slots they don't cover yield nothing.
std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const BinarizedSegments& binarizedSegments, const SlidingWindow& slidingWindow,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& speakerActivities) const {
    std::vector<TimedSpeakerSegment> result;
    const std::int64_t frames = binarizedSegments.batches > 0 ? binarizedSegments.frames : 0;
    const std::int64_t speakers = frames > 0 ? binarizedSegments.speakers : 0;
    for (std::int64_t s = 0; s < speakers; ++s) {
        const auto si = static_cast<std::size_t>(s);
        // A speaker exactly at the limit passes this test, but the chunk pipeline has already left
        // its id empty, so it still yields no segment there.
        if (si >= speakerActivities.size() || speakerActivities[si] < config_.minActiveFramesCount) continue;
        const bool identified = si < speakerIds.size() && !speakerIds[si].empty() && si < embeddings.size();
        auto offer = [&](std::int64_t a, std::int64_t b) {
            if (!identified) return;
            const double startTime = slidingWindow.time(a);
            const double endTime = slidingWindow.time(b);
            // With a minimum of 1 s, 59 frames last 0.9956 s and are dropped, while 60 frames last
            // 1.0125 s and are kept.
            if (static_cast<float>(endTime - startTime) < config_.minSpeechDuration) return;
            const auto& embedding = embeddings[si];
            // svesq returns the sum of squares, so its root is the embedding's length.
            const float norm = std::sqrt(platform::accelerate::svesq(embedding.data(), embedding.size()));
            // The activity covers the speaker's whole chunk while b - a is this run alone, so
            // quality can exceed 1. With 200 active frames, a run of 100 and a norm of 5 it is 2 *
            // 0.5 = 1; only the norm factor is capped at 1. A run has at least one frame, so the
            // divisor is never zero.
            const float quality =
                (speakerActivities[si] / static_cast<float>(b - a)) * std::min(norm / 10.0f, 1.0f);
            result.emplace_back(speakerIds[si], embedding, static_cast<float>(startTime),
                                static_cast<float>(endTime), quality);
        };
        bool open = false;
        std::int64_t start = 0;
        for (std::int64_t f = 0; f < frames; ++f) {
            const float v = binarizedSegments(0, f, s);
            bool overlap = false;
            for (std::int64_t k = 0; k < speakers; ++k)
                if (k != s && binarizedSegments(0, f, k) > 0.3f) overlap = true;
            // Beside another speaker above 0.3, a value of 0.2 is enough to count as speech; alone
            // it is not. The threshold is chosen anew for each frame, so a run can end because the
            // other speaker fell silent.
            const float threshold = overlap ? 0.15f : 0.3f;
            // NaN compares false with everything and would close an open run below. Skipping the
            // frame leaves the run as it is, open or closed.
            if (std::isnan(v)) continue;
            if (v > threshold) {
                if (!open) {
                    open = true;
                    start = f;
                }
            } else if (open) {
                open = false;
                offer(start, f);
            }
        }
        // A run still active at the last frame has nothing to close it inside the loop, so it ends
        // one past that frame.
        if (open) offer(start, frames);
    }
    // Segments were gathered speaker by speaker and need sorting by time. The stable sort keeps
    // local speaker order among equal starts, which makes the output repeatable.
    std::stable_sort(result.begin(), result.end(),
                     [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
                         return a.startTimeSeconds < b.startTimeSeconds;
                     });
    return result;
}

// Makes one entry per identified speaker, reaching from the first to the last active frame with
// any pauses between them included, unlike the separate runs of createTimedSegments.
std::vector<ChunkEmbedding> DiarizerManager::buildChunkEmbeddings(
    std::int64_t chunkIndex, const std::vector<std::string>& speakerIds,
    const std::vector<std::vector<float>>& embeddings, const BinarizedSegments& binarizedSegments,
    const SlidingWindow& slidingWindow) {
    std::vector<ChunkEmbedding> result;
    const std::int64_t frames = binarizedSegments.batches > 0 ? binarizedSegments.frames : 0;
    const std::int64_t speakers = frames > 0 ? binarizedSegments.speakers : 0;
    for (std::size_t s = 0; s < speakerIds.size() && static_cast<std::int64_t>(s) < speakers; ++s) {
        // Skipped slots leave no gap in the result, so speakerIndex in the entry, not its
        // position, tells which local speaker it belongs to.
        if (speakerIds[s].empty() || s >= embeddings.size()) continue;
        std::int64_t first = -1, last = -1;
        for (std::int64_t f = 0; f < frames; ++f) {
            // Any value above zero counts here; the 0.3 and 0.15 thresholds of the timed segments
            // play no part.
            if (binarizedSegments(0, f, static_cast<std::int64_t>(s)) > 0) {
                if (first < 0) first = f;
                last = f;
            }
        }
        if (first < 0) continue;
        ChunkEmbedding entry;
        entry.speakerId = speakerIds[s];
        entry.chunkIndex = chunkIndex;
        entry.speakerIndex = static_cast<std::int64_t>(s);
        entry.startTimeSeconds = slidingWindow.start + slidingWindow.step * static_cast<double>(first);
        // The end is exclusive: if frame 119 is the last active one, the entry ends where frame
        // 120 starts, 2.025 s after the window's start.
        entry.endTimeSeconds = slidingWindow.start + slidingWindow.step * static_cast<double>(last + 1);
        entry.embedding256 = embeddings[s];
        result.push_back(std::move(entry));
    }
    return result;
}

}  // namespace aurelon
