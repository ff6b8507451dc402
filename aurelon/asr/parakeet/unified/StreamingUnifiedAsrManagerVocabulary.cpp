// Segment vocabulary rescoring of the unified streaming recogniser.

#include "aurelon/asr/parakeet/unified/StreamingUnifiedAsrManager.h"
#include "aurelon/asr/parakeet/unified/StreamingUnifiedAsrManagerImpl.h"

namespace aurelon {

namespace {

// Removes the first `count` samples of the rescoring audio and moves its start on.
void dropVocabAudio(std::vector<float>& audio, std::int64_t& globalStart, std::int64_t count) {
    // Callers may pass a negative count: 1000 samples held against a window of 1600 gives -600,
    // and nothing is dropped. The clamp below makes the start advance by exactly what was removed,
    // so start plus size still marks the end of the audio.
    if (count <= 0) return;
    count = std::min<std::int64_t>(count, static_cast<std::int64_t>(audio.size()));
    audio.erase(audio.begin(), audio.begin() + count);
    globalStart += count;
}

}  // namespace

// Can be called in mid-stream. The session is built before the lock is taken, so a failure there
// changes nothing and long construction holds up no one.
void StreamingUnifiedAsrManager::configureVocabularyBoosting(
    const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
    std::optional<VocabularyRescorer::Config> config, VocabularyBoostingSession::Thresholds thresholds) {
    refuseInsideWindowCallback("Vocabulary boosting cannot be configured");
    auto session = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config ? std::move(*config) : VocabularyBoostingSession::itnDefaultConfig(),
        thresholds);
    {
        std::unique_lock lock(impl_->mutex);
        impl_->waitForWorkLocked(lock);
        Impl& impl = *impl_;
        // Reserving first means the append below needs no allocation, so running out of memory is
        // reported before any state has changed.
        impl.rescoredTranscript.reserve(impl.rescoredTranscript.size() + impl.transcriptCache.size());
        impl.vocabularyBoosting = std::move(session);
        impl.vocabAudio.clear();
        // Rescoring audio begins after the samples already buffered: a start of 32000 with 4800
        // buffered gives 36800. A segment with tokens from before that point later passes as
        // decoded.
        impl.vocabAudioGlobalStart = impl.samplesGlobalStart + static_cast<std::int64_t>(impl.samples.size());
        // The text so far is finished as it was decoded.
        impl.rescoredTranscript += impl.transcriptCache;
        impl.transcriptCache.clear();
    }
    impl_->logger.info("Vocabulary boosting configured with " + std::to_string(vocabulary.terms.size()) +
                       " terms");
}

// Returns how many leading tokens form the segment. Unforced, the last word is held back because
// more pieces of it may follow: " he", "llo", " wor" gives 2.
std::optional<std::size_t> StreamingUnifiedAsrManager::vocabSegmentCut(
    const std::vector<TokenTiming>& timings, bool force) {
    if (timings.empty()) return std::nullopt;
    if (force) return timings.size();
    // Tests the last index down to 1. Index 0 is left out, as a cut there would make an empty
    // segment.
    for (std::size_t i = timings.size(); i-- > 1;)
        if (!timings[i].token.empty() && timings[i].token.front() == ' ') return i;
    return std::nullopt;
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::segmentLocalTimings(
    const std::vector<TokenTiming>& timings, double segmentStartSeconds) {
    std::vector<TokenTiming> local;
    for (const auto& timing : timings) {
        if (timing.startTime < segmentStartSeconds) continue;
        local.emplace_back(timing.token, timing.tokenId, timing.startTime - segmentStartSeconds,
                           std::max(0.0, timing.endTime - segmentStartSeconds), timing.confidence);
    }
    return local;
}

// Works in three steps: picks a segment and copies its data under the lock, rescores without the
// lock, then commits under it again. The partial callback is returned, not called, because the
// lock is still held here.
StreamingUnifiedAsrManager::Notifications StreamingUnifiedAsrManager::maybeRescoreSegment(bool force) {
    Impl& impl = *impl_;
    const auto rate = static_cast<double>(config_.sampleRate());
    std::shared_ptr<const VocabularyBoostingSession> session;
    std::size_t cut = 0;
    std::string text;
    std::vector<TokenTiming> local;
    std::vector<float> audio;
    {
        std::lock_guard lock(impl.mutex);
        if (!impl.vocabularyBoosting) return {};
        if (impl.vocabTimings.empty()) {
            // Nothing to rescore: keep only what a token decoded next could still need.
            const auto excess = static_cast<std::int64_t>(impl.vocabAudio.size()) - config_.windowSamples();
            dropVocabAudio(impl.vocabAudio, impl.vocabAudioGlobalStart, excess);
            return {};
        }
        const auto held = static_cast<double>(impl.vocabAudio.size());
        if (!force && held < rate * vocabSegmentSeconds) return {};
        auto segmentCut = vocabSegmentCut(impl.vocabTimings, force);
        // Without word starts (one long word, or a language written without spaces) the audio would
        // only grow: past the bound everything pending is one segment.
        if (!segmentCut && held >= rate * vocabForcedSegmentSeconds) segmentCut = impl.vocabTimings.size();
        if (!segmentCut) return {};
        cut = *segmentCut;
        const std::vector<TokenTiming> segment(impl.vocabTimings.begin(), impl.vocabTimings.begin() + cut);
        for (const auto& timing : segment) text += timing.token;
        local = segmentLocalTimings(segment, static_cast<double>(impl.vocabAudioGlobalStart) / rate);
        // A segment reaching back before the kept audio cannot be aligned with it: it passes as decoded.
        if (local.size() == cut) {
            // A session left null means that no rescoring takes place; the segment is still
            // committed, with its decoded text.
            session = impl.vocabularyBoosting;
            audio = impl.vocabAudio;
        }
        // Set under the same lock as the copies, so a model load or a new vocabulary waits until
        // this segment is committed.
        impl.workInFlight = true;
    }

    std::optional<VocabularyRescorer::RescoreOutput> result;
    if (session) {
        try {
            result = session->rescore(text, local, audio);
        } catch (const std::exception& error) {
            // The error ends here, so the decoded text is used and the work in flight is still
            // ended below; otherwise its waiters would never wake.
            impl.logger.warning(std::string("Vocabulary rescoring failed: ") + error.what());
        }
    }

    std::lock_guard lock(impl.mutex);
    std::string rescored = text;
    if (result) {
        // Puts back the space that parts the segment from the finished text: if " hello" is
        // rewritten as "Hallo", " Hallo" is appended.
        if (result->wasModified) rescored = (!text.empty() && text.front() == ' ' ? " " : "") + result->text;
        for (const auto& replacement : result->replacements)
            if (replacement.shouldReplace) impl.pendingVocabReplacements.push_back(replacement);
    }
    impl.rescoredTranscript += rescored;
    impl.vocabTimings.erase(
        impl.vocabTimings.begin(),
        impl.vocabTimings.begin() + static_cast<std::ptrdiff_t>(std::min(cut, impl.vocabTimings.size())));
    if (impl.vocabTimings.empty()) {
        dropVocabAudio(impl.vocabAudio, impl.vocabAudioGlobalStart,
                       static_cast<std::int64_t>(impl.vocabAudio.size()));
    } else {
        // Keeps a little audio ahead of the next pending token. For example, with a token at 12.0
        // s, a pre-roll of 0.5 s and 16000 Hz, the bound is sample 184000; audio starting at
        // 160000 loses 24000 samples.
        const auto dropUntil =
            static_cast<std::int64_t>((impl.vocabTimings.front().startTime - vocabPreRollSeconds) * rate);
        if (impl.vocabAudioGlobalStart < dropUntil)
            dropVocabAudio(impl.vocabAudio, impl.vocabAudioGlobalStart,
                           dropUntil - impl.vocabAudioGlobalStart);
    }
    impl.statistics.rescoredSegments += 1;
    impl.endWorkLocked();
    Notifications notifications;
    // Text that was not altered leaves the transcript as it was, so no partial is sent. The
    // transcript is read after the commit and so includes the replacement.
    if (rescored != text && impl.partialCallback) {
        notifications.partial = impl.partialCallback;
        notifications.partialText = impl.currentTranscriptLocked();
    }
    return notifications;
}

}  // namespace aurelon
