/*
 * Turns queued texts into audio frames on the session's own thread. The driver holds the queue and
 * the output stream; the loop takes one text at a time, cleans it, splits it into chunks and has
 * each chunk generated frame by frame. Every chunk starts from the same voice snapshot, and within
 * a chunk each frame's latent is the input of the next. The engine and the noise generator are
 * used by the loop alone, so they need no lock. An error ends the stream and the loop, and texts
 * still queued are not spoken.
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallSession.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <exception>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/PocketTtsLanguage.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsFlow.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsTextChunking.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallConstants.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallEngine.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

namespace Synth = PocketTtsSynthesizer;
using Synth::AudioFrame;
using Synth::FrameStream;

constexpr int requestedTokensPerChunk = 512;
constexpr int preferredTokensPerChunk = 50;
constexpr auto language = PocketTtsLanguage::english;

// The pack stores a 64-bit length while the chunking takes an int, so larger values are capped
// instead of wrapping.
int cacheLength(const PocketTtsSmallConstants& constants) {
    return static_cast<int>(std::min<std::int64_t>(constants.state.kvCacheLen, INT_MAX));
}

// The search resumes after the inserted text, so a replacement that contained the searched text
// would not be replaced again. The searched text must not be empty.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

const AppLogger& PocketTtsSmallSession::logger() {
    static const AppLogger instance("PocketTtsSmallSession");
    return instance;
}

void PocketTtsSmallSession::drawNoise(SeededRNG& rng, float scale, std::span<float> noise) {
    // Added to u1 so that a draw of 0 gives log a finite value, about -103.3, and the root stays
    // near 14.4. Without it the root would be infinite, and a scale of 0 would turn that into NaN.
    // Any draw of 2^-24 or more is unchanged by the sum.
    const float smallest = std::bit_cast<float>(0x00000001u);
    const float twoPi = std::bit_cast<float>(0x40C90FDAu);
    for (float& value : noise) {
        const float u1 = rng.unitFloat();
        const float u2 = rng.unitFloat();
        value = scale * std::sqrt(-2.0f * std::log(u1 + smallest)) * std::cos(twoPi * u2);
    }
}

std::string PocketTtsSmallSession::replaceDashesAndQuotes(std::string_view text) {
    std::string out(text);
    replaceAll(out, "\u2013", ",");
    replaceAll(out, "\u2014", ",");
    replaceAll(out, "\u2019", "'");
    replaceAll(out, "\u2018", "'");
    return out;
}

std::shared_ptr<PocketTtsSmallSession> PocketTtsSmallSession::make(Parts parts) {
    return std::make_shared<PocketTtsSmallSession>(Passkey{}, std::move(parts));
}

PocketTtsSmallSession::PocketTtsSmallSession(Passkey, Parts parts)
    : engine_(std::move(parts.engine)),
      constants_(std::move(parts.constants)),
      voiceSnapshot_(std::move(parts.voiceSnapshot)),
      temperature_(Synth::checkedTemperature(parts.temperature)),
      rng_(parts.seed),
      textNormalizer_(std::move(parts.textNormalizer)) {
    if (!engine_ || !constants_ || !voiceSnapshot_)
        throw PocketTTSError::processingFailed("PocketTTS small session needs an engine, constants and a voice");
    // The snapshot's position is a whole cache count (the engine refuses others when it restores it);
    // anything else reads as 0 here and fails at the first chunk.
    const float position = voiceSnapshot_->position;
    voicePosition_ = std::isfinite(position) && position >= 0 && position <= static_cast<float>(INT_MAX)
                         ? static_cast<int>(position)
                         : 0;
}

void PocketTtsSmallSession::start() {
    // The driver is handed a shared pointer to the session, which is what keeps the captured
    // `this` valid while the loop runs. shared_from_this() works only once a shared_ptr owns the
    // object, so the constructor cannot do this.
    driver_.start(shared_from_this(), [this](std::stop_token stop) { generateLoop(stop); });
}

FrameStream PocketTtsSmallSession::frames(std::stop_token stop) {
    return driver_.frames(stop);
}

void PocketTtsSmallSession::enqueue(std::string text) {
    driver_.enqueue(std::move(text));
}

void PocketTtsSmallSession::finish() {
    driver_.finish();
}

void PocketTtsSmallSession::cancel() {
    driver_.cancel();
}

void PocketTtsSmallSession::generateLoop(std::stop_token stop) {
    const int cacheLen = cacheLength(*constants_);
    // Counts spoken texts only: the blank ones leave the loop body by `continue`, before the
    // increment.
    int utterance = 0;
    while (true) {
        std::optional<std::string> text = driver_.nextText(stop);
        if (!text || stop.stop_requested()) break;
        const std::string cleaned = textNormalizer_ ? textNormalizer_(*text) : replaceDashesAndQuotes(*text);
        const std::string trimmed = platform::foundation::unicode::trimmed(cleaned);
        if (trimmed.empty()) continue;
        try {
            const int maxTokens =
                Synth::effectiveMaxTokensPerChunk(requestedTokensPerChunk, voicePosition_, cacheLen);
            // The preferred size is capped by the limit: a limit of 512 gives 50, a limit of 30
            // gives 30.
            const std::vector<Synth::TextChunk> chunks = Synth::speakableChunks(
                Synth::chunkTextWithMetadata(trimmed, constants_->tokenizer, maxTokens,
                                             std::min(maxTokens, preferredTokensPerChunk), voicePosition_,
                                             language, cacheLen),
                language);
            // Pause marks alone leave nothing to say, as white space does: no frame and no number.
            if (chunks.empty()) continue;
            const auto count = static_cast<int>(chunks.size());
            // The caller's own words: kept out of the default log levels.
            logger().debug("Small session enqueued '" + trimmed + "', " + std::to_string(count) + " chunk(s)");
            engine_->beginUtterance();
            for (int i = 0; i < count; ++i) {
                if (stop.stop_requested()) break;
                const Synth::TextChunk& chunk = chunks[static_cast<std::size_t>(i)];
                generateChunk(chunk.text, chunk.isMidSentence, i, count, utterance, stop);
            }
        } catch (...) {
            driver_.output().finish(std::current_exception());
            // Returning here skips the normal finish() below, so the stream is ended once, with
            // the error.
            return;
        }
        ++utterance;
    }
    driver_.output().finish();
}

void PocketTtsSmallSession::generateChunk(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                                          int utteranceIndex, std::stop_token stop) {
    const PocketTtsSmallConstants& constants = *constants_;
    const PocketTtsSmallArch& arch = constants.arch;
    const int cacheLen = cacheLength(constants);
    const Synth::NormalizedText prompt = Synth::normalizeText(text, isMidSentence, language);
    const std::vector<int> tokens = constants.tokenizer.encode(prompt.text);
    const std::vector<float> conditioning = constants.embed(tokens);

    // Restoring the snapshot drops what the previous chunk left in the cache. It has to come
    // before the prefill, which appends the prompt after the voice; the position read next is
    // therefore voice plus prompt.
    engine_->reset(*voiceSnapshot_);
    engine_->prefill(conditioning, static_cast<std::int64_t>(tokens.size()));
    const auto conditioningEnd = static_cast<std::int64_t>(engine_->position());
    const std::string number = std::to_string(chunkIndex);
    logger().debug("Small chunk " + number + ": '" + prompt.text + "' (" + std::to_string(tokens.size()) +
                   " tokens, KV at " + std::to_string(conditioningEnd) + ")");

    // Never negative, so a prompt that fills the cache gives a budget of 0 and ends in the
    // exhaustion error below.
    const std::int64_t room = std::max<std::int64_t>(cacheLen - conditioningEnd, 0);
    const std::int64_t budget = std::min<std::int64_t>(room, Synth::estimateMaxFrames(prompt.text));
    const std::int64_t tail = prompt.framesAfterEos + arch.framesAfterEosExtra();
    const std::vector<float> ramp = arch.fadeInRamp();
    // The temperature is the variance of the noise, so its root is the scale: 0.7 gives about
    // 0.837.
    const float noiseScale = std::sqrt(temperature_);

    std::optional<std::int64_t> eosFrame;
    std::vector<float> sequence = constants.bosEmbedding;
    std::vector<float> noise(static_cast<std::size_t>(std::max<std::int64_t>(arch.ldim, 0)));
    for (std::int64_t k = 0; k < budget; ++k) {
        if (stop.stop_requested()) return;
        // Two draws per value are taken even at temperature 0, so the generator advances by the
        // same amount per frame at any temperature.
        drawNoise(rng_, noiseScale, noise);
        PocketTtsSmallEngine::Frame frame = engine_->generateDecodeFrame(sequence, noise);
        if (!eosFrame && k >= arch.minFramesBeforeEos && frame.eosLogit > arch.eosThreshold) {
            eosFrame = k;
            logger().info("Small chunk " + number + " EOS at step " + std::to_string(k));
        }
        // Tested after the frame is computed and before it is handed out. With EOS at 10 and a
        // tail of 3, frames 0 to 12 go out and frame 13 is computed and dropped, its noise already
        // drawn; with a tail of 0 the EOS frame itself is dropped.
        if (eosFrame && k >= *eosFrame + tail) break;
        // The fade touches the audio only. The latent fed to the next frame stays as it was, so
        // later frames do not depend on the ramp.
        if (k == 0) {
            const std::size_t faded = std::min(ramp.size(), frame.audio.size());
            for (std::size_t i = 0; i < faded; ++i) frame.audio[i] *= ramp[i];
        }
        driver_.output().yield(AudioFrame{std::move(frame.audio), static_cast<int>(k), chunkIndex, chunkCount,
                                        utteranceIndex});
        sequence = std::move(frame.latent);
    }
    // A cancelled chunk must not be taken for one that ran out of cache.
    if (stop.stop_requested()) return;
    // Equality means that the cache set the limit, even if the text's estimate is the same number.
    // With EOS at 10 and a tail of 3, a room of 12 cuts the tail and throws, while a room of 13
    // just holds it. The frames handed out before the throw stay in the stream.
    if (room == budget) {
        if (!eosFrame || room < *eosFrame + tail)
            throw PocketTTSError::processingFailed(
                "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended "
                "at position " +
                std::to_string(conditioningEnd) + ", capacity " + std::to_string(cacheLen));
    } else if (!eosFrame) {
        logger().warning("Small chunk " + number + " reached the frame limit (" + std::to_string(budget) +
                         ") without EOS");
    }
}

}  // namespace aurelon
