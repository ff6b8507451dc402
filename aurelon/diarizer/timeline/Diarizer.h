#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "aurelon/diarizer/timeline/DiarizerChunkResult.h"
#include "aurelon/diarizer/timeline/DiarizerSpeaker.h"
#include "aurelon/diarizer/timeline/DiarizerTimeline.h"

namespace aurelon {

// The interface of the streaming diarizers that report into a frame-probability timeline. Audio is
// mono float samples; a source rate of none means the samples are already at targetSampleRate().
// Every operation is a blocking call; failures are thrown.
//
// Calling order: optional enrollSpeaker calls; then addAudio/process (or process(samples, ...))
// repeatedly followed by finalizeSession(), or one processComplete. reset() starts a new stream;
// cleanup() ends the use of the models.
class Diarizer {
public:
    // Called after each model chunk with the samples processed so far, the total number of samples
    // and the number of chunks processed.
    using ProgressCallback =
        std::function<void(std::int64_t processedSamples, std::int64_t totalSamples, std::int64_t chunks)>;

    virtual ~Diarizer() = default;

    // True when the models are loaded and audio can be processed.
    virtual bool isAvailable() const = 0;
    // Output frames finalized so far in the current stream.
    virtual std::int64_t numFramesProcessed() const = 0;
    // The model's sample rate, output frames per second and speaker capacity; none while unknown.
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    // The timeline this diarizer reports into. Resets, complete runs and finalization work on it in
    // place; callers may hold it and query it at any time.
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Appends samples to the input buffer (resampled when the source rate differs); an empty span
    // does nothing.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    // Runs every complete chunk of buffered audio and feeds the timeline in one step; none when no
    // new output frame was produced.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    // addAudio, then process().
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) = 0;
    // A whole recording in one call: resets the stream and the timeline (keeping the speakers when
    // `keepingEnrolledSpeakers` is true; when none, the implementation keeps enrolled speakers only
    // while it has produced nothing since its last reset), processes everything, finalizes the
    // timeline when asked, and returns the timeline.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              ProgressCallback progressCallback) = 0;
    // The same for an audio file, read and converted to mono samples at targetSampleRate() first.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              ProgressCallback progressCallback) = 0;
    // Back to the start of a stream: buffers, streaming state and counters cleared, the timeline
    // reset without its speakers; the models stay loaded.
    virtual void reset() = 0;
    // Releases the models and the streaming state; isAvailable() becomes false.
    virtual void cleanup() = 0;
    // Runs a clip of one known speaker, picks the slot it activates most and names that slot's
    // speaker (a slot that already has a name only when `overwritingAssignedSpeakerName`). On success
    // the stream's results are cleared while the named speakers stay; when no slot can be assigned,
    // stream state and timeline are restored and the result is none (nullptr).
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> named,
                                                           bool overwritingAssignedSpeakerName) = 0;
    // Ends the stream: the remaining audio is processed, every remaining frame fed as finalized and
    // the timeline finalized; returns the last update, none when nothing remained. A second call
    // returns none.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace aurelon
