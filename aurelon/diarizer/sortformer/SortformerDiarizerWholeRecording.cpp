// The whole-recording run and speaker enrollment of SortformerDiarizer.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "aurelon/diarizer/sortformer/SortformerDiarizer.h"
#include "aurelon/diarizer/sortformer/SortformerDiarizerImpl.h"
#include "aurelon/diarizer/sortformer/SortformerError.h"
#include "aurelon/diarizer/sortformer/SortformerFeatureLoader.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/DecimalText.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

// Forwards with an empty stop_token, on which a stop can never be requested, so this form runs
// until the recording ends or something throws.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate,
    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    ProgressCallback progressCallback) {
    return processComplete(samples, sourceSampleRate, keepingEnrolledSpeakers, finalizeOnCompletion,
                           std::move(progressCallback), std::stop_token());
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate,
    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion, ProgressCallback progressCallback,
    std::stop_token stop) {
    // Conversion works only on the caller's samples, so it runs before either lock is taken and a
    // long resample does not hold up other users of the diarizer.
    const auto audio = impl_->convert(samples, sourceSampleRate);
    // operationLock stays held for the whole run, while stateLock is dropped around each progress
    // callback. That is why stateLock needs a unique_lock: if the callback throws, the lock is not
    // owned at that moment and its destructor leaves it alone.
    std::unique_lock operation(impl_->operationLock);
    std::unique_lock lock(impl_->stateLock);
    Impl& d = *impl_;
    if (!d.models) throw SortformerError::notInitialized();

    // Right after an enrollment (or a reset) nothing has run since the mel stream was reset: what the
    // enrollment left in the speaker cache and on the timeline belongs to this recording.
    const bool keep =
        keepingEnrolledSpeakers.value_or(d.realSamplesReceived == 0 && d.diarizerChunkIndex == 0);
    // Without keep, the streaming state is rebuilt from the config, so speakers learned from
    // earlier audio cannot influence this recording. The same flag goes to the buffer reset here
    // and to the timeline rebuild at the end, so all three agree on what survives.
    if (!keep) d.state = SortformerStreamingState(d.config);
    d.resetBuffersLocked(keep);

    SortformerFeatureLoader loader(d.config, audio);
    const auto totalSamples = static_cast<std::int64_t>(audio.size());
    const std::int64_t samplesPerChunk = d.config.chunkLen * d.config.subsamplingFactor * d.config.melStride;
    // confirmed grows with every chunk, while tentative is replaced each time, because the next
    // chunk supersedes the previous guess. After the loop only the last chunk's tentative values
    // remain, and they follow directly after the confirmed ones.
    std::vector<float> confirmed;
    std::vector<float> tentative;
    std::int64_t chunksRun = 0;
    while (true) {
        // Checked once per chunk: a stop request takes effect between model runs, not inside one.
        // Leaving here by exception skips the timeline rebuild below.
        platform::dispatch::checkCancellation(stop);
        auto chunk = loader.next();
        if (!chunk) break;
        auto update =
            d.runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, chunk->leftOffset, chunk->rightOffset);
        confirmed.insert(confirmed.end(), update.confirmed.begin(), update.confirmed.end());
        tentative = std::move(update.tentative);
        d.diarizerChunkIndex += 1;
        chunksRun += 1;
        if (progressCallback) {
            // The last chunk is usually only partly filled, so the product is capped. With 7,680
            // samples per chunk and 100,000 in total, chunk 13 reports 99,840, and chunk 14 would
            // give 107,520 but reports 100,000.
            const std::int64_t processed = std::min(totalSamples, d.diarizerChunkIndex * samplesPerChunk);
            // Readers of the diarizer may run while the caller's code does; no other operation can start.
            lock.unlock();
            progressCallback(processed, totalSamples, chunksRun);
            lock.lock();
        }
    }

    const auto totalProbabilities = static_cast<std::int64_t>(confirmed.size() + tentative.size());
    // The probabilities are flat, with one value per speaker for each frame: 400 values with 4
    // speakers are 100 frames.
    d.numFramesProcessed = totalProbabilities / d.config.numSpeakers;
    if (d.config.debugMode) {
        std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << d.diarizerChunkIndex
                  << ", totalProbs=" << totalProbabilities << ", totalFrames=" << d.numFramesProcessed << '\n'
                  << std::flush;
    }
    {
        // The Unlocked methods of the timeline expect its lock to be held by the caller. It is
        // taken while stateLock is held, here and in enrollSpeaker; keep that order in new code to
        // avoid a deadlock.
        std::lock_guard timelineLock(d.timeline->lock());
        d.timeline->_rebuildUnlocked(std::move(confirmed), std::move(tentative), keep, finalizeOnCompletion);
    }
    // This is the diarizer's own timeline, not a snapshot: a later run or enrollment changes the
    // object the caller holds.
    return d.timeline;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(
    const std::filesystem::path& audioFileURL, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, ProgressCallback progressCallback) {
    return processComplete(audioFileURL, keepingEnrolledSpeakers, finalizeOnCompletion,
                           std::move(progressCallback), std::stop_token());
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(
    const std::filesystem::path& audioFileURL, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, ProgressCallback progressCallback, std::stop_token stop) {
    AudioConverter converter(static_cast<double>(impl_->config.sampleRate),
                             AudioConverter::ResamplerQuality::balanced);
    // The file is resampled to the configured rate here, which is why no source rate is passed on.
    // The local vector must outlive the call below, since that takes only a span over it.
    const auto samples = converter.resampleAudioFile(audioFileURL);
    return processComplete(samples, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion,
                           std::move(progressCallback), std::move(stop));
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName) {
    return enrollSpeaker(withAudio, sourceSampleRate, std::move(named), overwritingAssignedSpeakerName,
                         std::stop_token());
}

// Runs the clip through the streaming path, adds up the speech frames per speaker slot and gives
// the name to the slot with the most. The timeline serves as scratch space: its segments are
// discarded afterwards and only remembered speakers stay. Returns null for an empty or too short
// clip, for one without speech, and when the matched slot already has a name that may not be
// overwritten.
std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName,
                                                                   std::stop_token stop) {
    Impl& d = *impl_;
    const std::string namePart = named ? "named '" + *named + "'" : "(no name)";
    if (withAudio.empty()) {
        d.logger.warning("Failed to enroll speaker " + namePart + " because no speech detected");
        return nullptr;
    }
    const auto audio = d.convert(withAudio, sourceSampleRate);
    // Takes both mutexes together with deadlock avoidance and holds them until return, so the
    // Locked helpers below can be called directly.
    std::scoped_lock lock(d.operationLock, d.stateLock);
    if (!d.models) throw SortformerError::notInitialized();

    if (d.timeline->hasSegments()) {
        d.logger.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    }
    {
        std::lock_guard timelineLock(d.timeline->lock());
        d.timeline->_resetUnlocked(true);
    }
    std::set<std::int64_t> remembered;
    // Read after the reset, so it lists just the speakers that survived it. Any index that turns
    // up later comes from the enrollment clip.
    for (const auto& [index, speaker] : d.timeline->speakers()) remembered.insert(index);
    // Captures by reference on purpose: the index inserted after a successful upsert must be
    // visible when the final reset calls this.
    const auto keepRemembered = [&remembered](const DiarizerSpeaker& speaker) {
        return remembered.count(speaker.index()) > 0;
    };

    // Whatever happens, the next session starts with a fresh mel stream; the streaming memory keeps
    // the enrolled speaker's frames.
    struct StreamReset {
        Impl& d;
        // Runs on each exit below, exceptions and early returns included. The guard is declared
        // after the scoped_lock and so destroyed before it, which means the locks are still held
        // here.
        ~StreamReset() {
            d.resetMelStreamLocked();
            d.diarizerChunkIndex = 0;
            d.numFramesProcessed = 0;
            // The enrollment's own audio ended any finalized session: later audio is a new session.
            d.finalized = false;
        }
    } streamReset{d};

    d.resetMelStreamLocked();
    d.diarizerChunkIndex = 0;
    d.realSamplesReceived = static_cast<std::int64_t>(audio.size());
    // The whole clip is buffered and flushed at once, since no more audio follows; the loop below
    // then only drains chunks.
    d.audioBuffer.insert(d.audioBuffer.end(), audio.begin(), audio.end());
    d.padAndEmitRemainingMelLocked();

    std::map<std::int64_t, std::int64_t> spoken;  // frames per speaker slot
    std::optional<DiarizerTimelineUpdate> last;
    while (auto chunk = d.makeStreamingChunkLocked(false, stop)) {
        // Must be read before the chunk is moved into the timeline.
        d.numFramesProcessed += chunk->finalizedFrameCount;
        std::lock_guard timelineLock(d.timeline->lock());
        last = d.timeline->_addChunkUnlocked(std::move(*chunk));
        for (const auto& segment : last->finalizedSegments)
            spoken[segment.speakerIndex] += segment.endFrame - segment.startFrame;
    }
    // Finalized segments are summed from every update, but tentative ones only from the last,
    // because earlier tentative segments may come back in later updates and would count twice. A
    // slot with 40 and 25 finalized frames and 10 tentative at the end totals 75.
    if (last) {
        for (const auto& segment : last->tentativeSegments)
            spoken[segment.speakerIndex] += segment.endFrame - segment.startFrame;
    }

    // Relies on makeStreamingChunkLocked advancing the index, as the loop does not. Zero means
    // that not even one chunk with its right context could be filled: with 0.08 s frames, 6 core
    // and 7 context frames, the message asks for 1.04 seconds.
    if (d.diarizerChunkIndex == 0) {
        const double seconds = static_cast<double>(d.config.frameDurationSeconds()) *
                               static_cast<double>(d.config.chunkLen + d.config.chunkRightContext);
        d.logger.warning("Failed to enroll speaker " + namePart + ": not enough audio was provided. " +
                         "Please provide at least " + fixedDecimal(seconds, 2) + " seconds of speech.");
        return nullptr;
    }

    std::shared_ptr<DiarizerSpeaker> result;
    // On a tie max_element returns the first maximum, and the map is ordered by slot, so the
    // lowest index wins: 30 frames each in slots 0 and 2 selects slot 0.
    const auto best = std::max_element(spoken.begin(), spoken.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (best == spoken.end() || best->second <= 0) {
        d.logger.warning("Failed to enroll speaker " + namePart + " because no speech detected");
    } else {
        const std::int64_t index = best->first;
        const auto speakers = d.timeline->speakers();
        const auto existing = speakers.find(index);
        // Only a speaker with a name blocks the slot; a missing, null or unnamed entry can be
        // claimed without the overwrite flag.
        const auto existingName =
            existing != speakers.end() && existing->second ? existing->second->name() : std::nullopt;
        if (existingName) {
            if (!overwritingAssignedSpeakerName) {
                d.logger.warning("Failed to enroll speaker " + namePart +
                                 ": diarizer matched existing speaker '" + *existingName + "' " +
                                 "at index " + std::to_string(index) +
                                 " and overwritingAssignedSpeakerName=false");
                // This return bypasses the final reset, so the clip's segments and newly made
                // speakers are dropped here.
                d.timeline->reset(keepRemembered);
                return nullptr;
            }
            d.logger.warning("Newly-enrolled speaker " + namePart + " will overwrite the old one named " +
                             *existingName + " at index " + std::to_string(index));
        }
        result = d.timeline->upsertSpeaker(named, index);
        // If the slot first appeared in this clip it is not yet remembered, and the reset below
        // would remove the speaker just enrolled.
        if (result) remembered.insert(result->index());
    }

    // Drops the speakers only the enrollment audio made, and every segment.
    d.timeline->reset(keepRemembered);
    // The count is taken after conversion, hence the division by the configured rate: 48,000
    // samples at 16,000 Hz print as 3.0s.
    d.logger.info(
        "Enrolled speaker " + namePart + " with " + std::to_string(audio.size()) + " samples " + "(" +
        fixedDecimal(static_cast<double>(audio.size()) / static_cast<double>(d.config.sampleRate), 1) +
        "s), " + "spkcache=" + std::to_string(d.state.spkcacheLength) +
        ", fifo=" + std::to_string(d.state.fifoLength));
    return result;
}

}  // namespace aurelon
