// Blank-span rescue of the multilingual Nemotron recogniser: span tracking around every chunk, a second
// decode from a fresh state of a speech span that produced no word, and the partial publication that
// holds back what such a rescue could still change.

#include <algorithm>
#include <charconv>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronBlankRescue.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManagerImpl.h"

namespace aurelon {

namespace {

// A sample count as seconds at 16 kHz with two decimals and a point, whatever the locale.
std::string secondsText(std::size_t samples) {
    char text[64];
    // 24000 samples give "1.50". Even the largest sample count has only 16 digits before the point
    // once divided by 16000, so the 64 characters are enough and the result's error code needs no
    // look.
    const auto result = std::to_chars(text, text + sizeof text, static_cast<double>(samples) / 16000.0,
                                      std::chars_format::fixed, 2);
    return std::string(text, result.ptr);
}

// Runs its action when the scope is left, whichever way.
template <class Action>
class OnExit {
public:
    explicit OnExit(Action action) : action_(std::move(action)) {}
    // A destructor is noexcept by default, so an action that throws here ends the program.
    ~OnExit() { action_(); }
    // A copy would run the action a second time, for instance lowering a depth counter twice.
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    Action action_;
};

}  // namespace

// Decodes one chunk, then feeds the same audio to the span tracker, whose closed spans may be
// decoded again before the single publication at the end. The caller learns from committed whether
// the chunk is in the transcript: it turns true as soon as processChunk returns, so an exception
// out of a later rescue still tells the caller to consume the audio.
void StreamingNemotronMultilingualAsrManager::Impl::processChunkTracked(std::span<const float> samples,
                                                                        const std::vector<float>* next,
                                                                        Publications& publications,
                                                                        bool& committed) {
    bool tracking = false;
    {
        std::lock_guard lock(fields);
        tracking = NemotronBlankRescue::spanTrackingActive() && !stream.inBlankRescue;
    }
    if (!tracking) {
        processChunk(samples, next, publications);
        committed = true;
        return;
    }
    {
        // The chunk's own publication stays silent: the chunk publishes once, after its rescues.
        {
            std::lock_guard lock(fields);
            // A depth rather than a flag, because rescueDecode raises it again inside this scope:
            // 0, 1 here, 2 during the rescue, back to 1 and then 0.
            partialPublicationSuppressionDepth += 1;
        }
        // Lowered on an exception too, or no partial would be published from then on. The scope
        // closes before the publication below, which would otherwise be suppressed itself.
        const OnExit speakAgain([this] {
            std::lock_guard lock(fields);
            partialPublicationSuppressionDepth -= 1;
        });
        processChunk(samples, next, publications);
        committed = true;
        // Comes after processChunk, so this chunk's tokens are already in the timings when a
        // closing span is tested for words. The field lock is not held here, since
        // closeSpanAndMaybeRescue takes it.
        stream.rescueSpans.updateRescueSpans(samples, NemotronBlankRescue::rescueRmsThreshold(),
                                             [&](NemotronBlankSpanTracker::Span span) {
                                                 closeSpanAndMaybeRescue(std::move(span), publications);
                                             });
    }
    // Runs even when the chunk gave no token: a span that closed can release text held back
    // earlier. Unchanged text is dropped further down.
    publishPartialTranscript(false, publications);
}

void StreamingNemotronMultilingualAsrManager::Impl::closeSpanAndMaybeRescue(
    NemotronBlankSpanTracker::Span span, Publications& publications) {
    bool blank = false;
    {
        std::lock_guard lock(fields);
        // A span counts as blank when its audio did not overflow, it has at least two speech
        // windows, and no lexical token is timed between its first and last speech frame.
        blank = !span.overflowed && span.speechWindows >= 2 &&
                !NemotronBlankRescue::spanEmittedLexicalToken(accumulatedTokenTimings, span.startFrame,
                                                              span.lastSpeechFrame);
        // Counted before the rescue runs, while blankRescueCount rises only when words were
        // recovered, so the two may differ.
        if (blank) statistics.detectedBlankSpanCount += 1;
    }
    // The audio begins with the pre-roll, so its first frame lies before startFrame, and the end
    // is exclusive. With startFrame 50, a pre-roll of 5 and a last speech frame of 80 the rescue
    // covers frames 45 up to 81. The decoding runs outside the field lock.
    if (blank)
        rescueDecode(span.audio, span.startFrame - span.preRollFrames, span.lastSpeechFrame + 1,
                     publications);
}

void StreamingNemotronMultilingualAsrManager::Impl::resetStatesForRescue() {
    NemotronMultilingualModelSet snapshot;
    {
        std::lock_guard lock(fields);
        // Only the config and the encoder are handed to freshStream, taken under the lock so that
        // the new state can be built without it.
        snapshot.config = models.config;
        snapshot.encoder = models.encoder;
    }
    const auto fresh = freshStream(snapshot);
    std::lock_guard lock(fields);
    // Replaces the per-chunk state alone; the span tracker, the rescue flag and the last delivered
    // text of the stream stay as they are.
    assignChunkState(stream, fresh);
}

// Borrows the live stream for a second decode: it saves the chunk state and counters, decodes the
// span through processChunk from a fresh state, collects the appended tokens and cuts them off
// again. If they contain a word they are merged into the transcript at the span's place. The
// caller must hold the operation lock but not the field lock.
void StreamingNemotronMultilingualAsrManager::Impl::rescueDecode(const std::vector<float>& span,
                                                                 std::int64_t spanStartFrame,
                                                                 std::int64_t spanEndFrame,
                                                                 Publications& publications) {
    std::int64_t chunkSamples = 0;
    std::set<std::int64_t> tags;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    {
        std::lock_guard lock(fields);
        chunkSamples = models.config.chunkSamples();
        // Leaves before anything has been saved or changed, so there is nothing to put back.
        if (!models.encoder || chunkSamples <= 0 || !models.tokenizer) return;
        tags = models.config.langTagTokenIds;
        tokenizer = models.tokenizer;
    }

    // What the rescue replaces and puts back on every way out, and the token lists' lengths before it:
    // the tokens its own decoding appends are cut off again unless it settled them.
    NemotronMultilingualStreamState saved;
    std::int64_t savedFrameBase = 0, savedChunkCount = 0, savedProcessedChunks = 0, savedLowChunks = 0;
    std::size_t idCount = 0, timingCount = 0;
    bool settled = false;
    // Needs the field lock. The size tests keep resize from ever lengthening a list.
    const auto cutBackLocked = [&] {
        if (accumulatedTokenIds.size() > idCount) accumulatedTokenIds.resize(idCount);
        if (accumulatedTokenTimings.size() > timingCount) accumulatedTokenTimings.resize(timingCount);
    };
    {
        std::lock_guard lock(fields);
        assignChunkState(saved, stream);
        savedFrameBase = absoluteFrameBase;
        savedChunkCount = statistics.chunkCount;
        savedProcessedChunks = processedChunks;
        savedLowChunks = vadConsecutiveLowChunks;
        idCount = accumulatedTokenIds.size();
        timingCount = accumulatedTokenTimings.size();
        partialPublicationSuppressionDepth += 1;
        stream.inBlankRescue = true;
    }
    // Set up right after the save, so a throwing processChunk below also leaves the stream as the
    // next live chunk expects it, including an encoder output already prefetched for that chunk.
    const OnExit restore([&] {
        std::lock_guard lock(fields);
        if (!settled) cutBackLocked();
        assignChunkState(stream, saved);
        absoluteFrameBase = savedFrameBase;
        statistics.chunkCount = savedChunkCount;
        processedChunks = savedProcessedChunks;
        vadConsecutiveLowChunks = savedLowChunks;
        partialPublicationSuppressionDepth -= 1;
        stream.inBlankRescue = false;
    });

    resetStatesForRescue();
    applyForcedPrefixIfNeeded();
    {
        std::lock_guard lock(fields);
        // Token times now count from the span's start. A pre-roll reaching before the stream gives
        // a negative start, such as 2 - 5 = -3, which becomes 0.
        absoluteFrameBase = std::max<std::int64_t>(spanStartFrame, 0);
    }

    // The span, zeros to a whole number of chunks, and one chunk of silence more.
    const auto chunk = static_cast<std::size_t>(chunkSamples);
    // A span of 20000 samples with chunks of 8000 needs 3 chunks, plus 1 of silence: 32000
    // samples, the last 12000 of them zero.
    const std::size_t chunks = (span.size() + chunk - 1) / chunk + 1;
    std::vector<float> audio(chunks * chunk, 0.0f);
    std::copy(span.begin(), span.end(), audio.begin());
    // Calls processChunk directly rather than the tracked form, so the rescue's audio never enters
    // the span tracker and cannot start another rescue. Without a next chunk nothing is
    // prefetched.
    for (std::size_t c = 0; c < chunks; ++c)
        processChunk(std::span<const float>(audio).subspan(c * chunk, chunk), nullptr, publications);

    std::vector<std::int64_t> rescuedIds;
    std::vector<TokenTiming> rescuedTimings;
    {
        std::lock_guard lock(fields);
        const double limit = static_cast<double>(spanEndFrame) * NemotronBlankRescue::kFrameSeconds;
        // Language tags are left out, so a tag heard again in the rescue does not enter the
        // transcript twice.
        for (std::size_t i = idCount; i < accumulatedTokenIds.size(); ++i)
            if (!tags.count(accumulatedTokenIds[i])) rescuedIds.push_back(accumulatedTokenIds[i]);
        for (std::size_t i = timingCount; i < accumulatedTokenTimings.size(); ++i) {
            TokenTiming timing = accumulatedTokenTimings[i];
            // A word heard late in the rescue is put at the span's end.
            if (timing.startTime > limit) {
                timing.startTime = limit;
                timing.endTime = limit + NemotronBlankRescue::kFrameSeconds;
            }
            rescuedTimings.push_back(std::move(timing));
        }
        cutBackLocked();
        // From here on the exit action must not cut the lists: the merge below makes them longer
        // than the saved lengths, and a cut would drop tokens from their end.
        settled = true;
    }

    const std::string where =
        " a " + secondsText(span.size()) + "s span at frame " + std::to_string(spanStartFrame);
    const bool lexical = std::any_of(rescuedIds.begin(), rescuedIds.end(), [&](std::int64_t id) {
        return NemotronBlankRescue::containsLexicalContent(tokenizer->rawToken(id).value_or(""));
    });
    // The rescue's tokens are already cut off, so the transcript stays as it was before.
    if (!lexical) {
        logger.info("Blank-span rescue found no lexical content in" + where);
        return;
    }
    {
        std::lock_guard lock(fields);
        NemotronBlankRescue::mergeRescuedTokens(accumulatedTokenIds, accumulatedTokenTimings, tags,
                                                rescuedIds, rescuedTimings, spanStartFrame);
        statistics.blankRescueCount += 1;
    }
    logger.info("Blank-span rescue recovered " + std::to_string(rescuedIds.size()) + " token(s) from" +
                where);
}

void StreamingNemotronMultilingualAsrManager::Impl::publishPartialTranscript(bool isFinal,
                                                                             Publications& publications) {
    std::lock_guard lock(fields);
    publishPartialTranscriptLocked(isFinal, publications);
}

// Needs the field lock and only queues the text with its callback; deliver makes the call once the
// locks are released.
void StreamingNemotronMultilingualAsrManager::Impl::publishPartialTranscriptLocked(
    bool isFinal, Publications& publications) {
    if (partialPublicationSuppressionDepth != 0 || stream.inBlankRescue || !partialCallback ||
        !models.tokenizer)
        return;
    if (!NemotronBlankRescue::spanTrackingActive()) {
        // Every call delivers the whole text, changed or not.
        publications.push_back({partialCallback, models.tokenizer->decode(accumulatedTokenIds).text});
        return;
    }
    // The final text holds nothing back. Before that, the open span and the start of the next one
    // decide which tokens a rescue could still change.
    const std::span<const std::int64_t> ids =
        isFinal ? std::span<const std::int64_t>(accumulatedTokenIds)
                : NemotronBlankRescue::partialPublicationTokenIds(
                      accumulatedTokenIds, accumulatedTokenTimings, models.config.langTagTokenIds,
                      stream.rescueSpans.openSpan(), stream.rescueSpans.nextSpanStartFrame());
    std::string text = models.tokenizer->decode(ids).text;
    // Text equal to the last delivered one is not queued again. finish clears the memory, so the
    // next utterance starts without it.
    if (stream.lastDeliveredPartialText == text) return;
    stream.lastDeliveredPartialText = text;
    publications.push_back({partialCallback, std::move(text)});
}

}  // namespace aurelon
