// Live sessions of the LFM3 manager: audio in pieces, 0.96 s chunks, one running conversation.
#include <set>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioLanguageModel.h"
#include "aurelon/asr/lfm3audio/LFM3AudioManager.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTokenizer.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

constexpr std::int64_t chunkFrames = 96;      // 0.96 s of mel frames
// 31 chunks of 0.96 s make 29.76 s of audio per conversation.
constexpr std::int64_t restartChunks = 31;    // chunks per conversation
constexpr std::int64_t liveRowsPerCall = 12;  // encoder rows of one chunk
constexpr std::int64_t preparedRows = 13;     // the carried end id and one chunk's rows
constexpr std::int32_t endOfText = 125'014;
// Limits on the ids kept from one chunk step; the final chunk gets twice as many.
constexpr std::size_t chunkCap = 48;
constexpr std::size_t finalChunkCap = 96;

// A chunk in the middle of a session must not end the text, open a new turn or switch modes.
const std::set<std::int32_t>& chunkSuppressed() {
    static const std::set<std::int32_t> ids{125'012, 125'015, 124'900, 125'016, 124'895, 125'031, 125'032};
    return ids;
}
const std::set<std::int32_t>& finalChunkSuppressed() {
    static const std::set<std::int32_t> ids{125'031, 125'032};
    return ids;
}
const std::set<std::int32_t>& finalChunkStops() {
    // These ids end the final chunk in addition to the end-of-text id. Two of them, 124'900 and
    // 124'895, are suppressed in the chunks before it and so cannot be chosen there.
    static const std::set<std::int32_t> ids{124'900, 124'895, 124'899};
    return ids;
}

}  // namespace

void LFM3AudioManager::startLiveTranscription() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(liveMutex_);
        if (live_) throw LFM3AudioError::liveSessionActive();
        LiveState state{.melStream = LFM3AudioMelStream(mel_)};
        // The counter only grows, so a number identifies one session even after a cancel and a new
        // start.
        state.generation = generation = ++sessions_;
        // The session is stored before the model loads, so a second start during a slow load is
        // refused.
        live_ = std::move(state);
    }
    // The encoder's carried state is cleared by the session's first chunk step, under the request
    // lock: a request holding the lock now may be using the encoder.
    try {
        languageModel_->prepare(preparedRows);
    } catch (...) {
        std::lock_guard lock(liveMutex_);
        // The session may have been cancelled and another started during the load; the number
        // check keeps this failure from closing the newer one.
        if (live_ && live_->generation == generation) live_.reset();
        throw;
    }
}

std::uint64_t LFM3AudioManager::openSession() const {
    std::lock_guard lock(liveMutex_);
    if (!live_) throw LFM3AudioError::noLiveSession();
    return live_->generation;
}

LFM3AudioManager::LiveState LFM3AudioManager::sessionState(std::uint64_t generation, bool close) {
    std::lock_guard lock(liveMutex_);
    if (!live_ || live_->generation != generation) throw LFM3AudioError::noLiveSession();
    // An append gets a copy to work on, so an exception on its way leaves the stored session state
    // unchanged.
    if (!close) return *live_;
    std::optional<LiveState> taken;
    // The swap leaves live_ empty, where a plain move would leave it engaged with a moved-from
    // state.
    taken.swap(live_);
    return std::move(*taken);
}

std::string LFM3AudioManager::appendLiveAudio(std::span<const float> samples, std::stop_token stop) {
    requireFiniteSamples(samples);
    // The number is taken before waiting and compared after, so audio queued for one session
    // cannot land in a later one.
    const std::uint64_t generation = openSession();
    LFM3AudioRequestLock::Guard guard(requests_, stop);
    LiveState state = sessionState(generation, false);
    state.melBuffer.append(state.melStream.push(samples, false));
    // With 200 buffered frames, two chunks of 96 run and 8 frames wait for the next append.
    while (state.melBuffer.frames >= chunkFrames) {
        const auto chunk = state.melBuffer.columns(0, chunkFrames);
        state.melBuffer = state.melBuffer.columns(chunkFrames, state.melBuffer.frames);
        transcribeLiveChunk(chunk, false, state, stop);
    }
    // Copied out now because the state may be moved away below.
    std::string text = state.transcript->text;
    {
        // A session cancelled (or replaced) meanwhile stays closed.
        std::lock_guard lock(liveMutex_);
        if (live_ && live_->generation == generation) *live_ = std::move(state);
    }
    return text;
}

std::string LFM3AudioManager::finishLiveTranscription(std::stop_token stop) {
    const std::uint64_t generation = openSession();
    LFM3AudioRequestLock::Guard guard(requests_, stop);
    LiveState state = sessionState(generation, true);  // closed whatever happens next
    state.melBuffer.append(state.melStream.push({}, true));
    for (;;) {
        // The final step must run exactly once, even with no frames left. Hence "at most" here: 96
        // frames run as one final chunk, and 200 run as 96, 96 and a final 8.
        if (state.melBuffer.frames <= chunkFrames) {
            const auto last = std::move(state.melBuffer);
            state.melBuffer = {};
            transcribeLiveChunk(last, true, state, stop);
            break;
        }
        const auto chunk = state.melBuffer.columns(0, chunkFrames);
        state.melBuffer = state.melBuffer.columns(chunkFrames, state.melBuffer.frames);
        transcribeLiveChunk(chunk, false, state, stop);
    }
    return platform::foundation::unicode::trimmed(state.transcript->text);
}

std::string LFM3AudioManager::liveTranscript() const {
    std::shared_ptr<const LiveState::Transcript> transcript;
    {
        std::lock_guard lock(liveMutex_);
        if (!live_) return {};
        // Only the pointer is taken under the lock; the text can be copied outside it because a
        // stored transcript is not modified.
        transcript = live_->transcript;
    }
    return transcript->text;
}

void LFM3AudioManager::cancelLiveTranscription() {
    std::lock_guard lock(liveMutex_);
    // A running append notices at its end that the session is gone and does not store its state.
    live_.reset();
}

void LFM3AudioManager::transcribeLiveChunk(const LFM3AudioMelBuffer& chunk, bool isFinal, LiveState& state,
                                           const std::stop_token& stop) {
    // Done only for the first chunk of a session: the encoder's state carries on when the language
    // model restarts after 31 chunks.
    if (state.fresh) encoder_->resetState();
    std::vector<LFM3AudioCoreMLEncoder::Float16> rows;
    encoder_->run(state.planner.push(chunk, isFinal), liveRowsPerCall, rows);

    if (state.fresh || (state.chunks > 0 && state.chunks % restartChunks == 0)) {
        languageModel_->reset();
        // The prompt replaces the carried end id, which belonged to the conversation just dropped.
        state.pendingIds = livePrompt_;
        state.fresh = false;
    }
    // Counted even if the chunk yields no rows and returns below.
    state.chunks += 1;

    const auto n = rows.size() / static_cast<std::size_t>(LFM3AudioCoreMLEncoder::rowWidth);
    // Without rows the pending ids stay for the next chunk. A final chunk still feeds them, so the
    // language model can complete text that is outstanding.
    if (n == 0 && (!isFinal || state.pendingIds.empty())) return;
    std::vector<std::int32_t> ids = std::move(state.pendingIds);
    state.pendingIds.clear();
    ids.insert(ids.end(), n, LFM3AudioConfig::Token::audioPlaceholder);

    const auto want = LFM3AudioWant::greedy(isFinal ? finalChunkSuppressed() : chunkSuppressed());
    const std::size_t cap = isFinal ? finalChunkCap : chunkCap;
    std::int32_t token =
        languageModel_->feed(LFM3AudioRows::mixed(ids, rows, LFM3AudioConfig::Token::audioPlaceholder), want)
            .token;
    std::size_t appended = 0;
    std::int32_t step[1];
    std::shared_ptr<LiveState::Transcript> grown;
    // Converts the bytes to text once per chunk step and publishes the grown copy; a step that
    // produced no ids keeps the old transcript.
    auto keep = [&] {
        if (grown) {
            grown->text = LFM3AudioTokenizer::text(grown->bytes);
            state.transcript = std::move(grown);
        }
    };
    while (token != endOfText) {
        if (isFinal && finalChunkStops().count(token) != 0) {
            keep();
            return;
        }
        // Copied at the first id, because the current transcript may be shared with the stored
        // session and its readers.
        if (!grown) grown = std::make_shared<LiveState::Transcript>(*state.transcript);
        grown->tokens.push_back(token);
        step[0] = token;
        // Bytes are collected rather than text, since one UTF-8 character can be spread over
        // several ids.
        tokenizer_->appendDecodedBytes(step, true, grown->bytes);
        ++appended;
        platform::dispatch::checkCancellation(stop);
        token = languageModel_->feed(LFM3AudioRows::tokens(step), want).token;
        // Checked after the feed, so the last id kept is in the cache as well: a middle chunk
        // keeps 48 ids and drops the 49th.
        if (appended == cap) break;  // the id just chosen is dropped
    }
    keep();
    // The end id was chosen or implied by the cap but never fed, so it goes in front of the next
    // chunk's rows: 1 + 12 gives the 13 rows prepared at the start.
    if (!isFinal) state.pendingIds = {endOfText};
}

}  // namespace aurelon
