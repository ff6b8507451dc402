/*
 * Turns queued text into audio frames on a generation loop that the driver runs. For each text the
 * loop trims it, cuts it into chunks sized to the cache space the voice leaves, and renders the
 * chunks in order along one of two paths, chosen by whether state_ is set. Both paths prefill the
 * chunk's text on top of the voice, then step frame by frame, feeding each latent back as the next
 * input until an end-of-speech tail has passed or the frame budget runs out. The Mimi state and
 * the random generator are shared across chunks, so chunks must be rendered one at a time and in
 * order.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsSession.h"

#include <algorithm>
#include <cmath>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/PocketTtsConstants.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsFlow.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsStateEngine.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsTextChunking.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

namespace Synth = PocketTtsSynthesizer;
using Synth::AudioFrame;
using Synth::FrameStream;

constexpr int cacheLen = PocketTtsConstants::kvCacheMaxLen;

// A position read from a model as a whole number, refusing what no working model returns.
int wholePosition(float value) {
    // NaN fails isfinite, so the cast below never sees a value it cannot represent. cacheLen
    // itself is accepted: it means a full cache, which gives a room of 0 and is handled by
    // checkChunkEnd.
    if (!std::isfinite(value) || value < 0 || value > static_cast<float>(cacheLen))
        throw PocketTTSError::processingFailed("PocketTTS KV cache position counter is invalid");
    return static_cast<int>(value);
}

}  // namespace

// Passkey is private, which keeps the constructor public for make_shared while leaving these
// factories as the way in. Each passes exactly one kind of models and nullopt for the other, the
// rule the rest of the class relies on when it tests state_ or cache_.
std::shared_ptr<PocketTtsSession> PocketTtsSession::make(CacheModels cache, Common common) {
    return std::make_shared<PocketTtsSession>(Passkey{}, std::move(cache), std::nullopt, std::move(common));
}

std::shared_ptr<PocketTtsSession> PocketTtsSession::make(StateModels state, Common common) {
    return std::make_shared<PocketTtsSession>(Passkey{}, std::nullopt, std::move(state), std::move(common));
}

// rng_ is seeded from the member common_, not from the parameter, which has been moved from by
// then. This works because common_ is declared before rng_ in the class.
PocketTtsSession::PocketTtsSession(Passkey, std::optional<CacheModels> cache,
                                   std::optional<StateModels> state, Common common)
    : logger_("PocketTtsSession"),
      cache_(std::move(cache)),
      state_(std::move(state)),
      common_(std::move(common)),
      rng_(common_.seed) {
    if (cache_) {
        // The cache-model session's voice position is its prefilled cache's counter.
        voiceCachePosition_ = Synth::kvCachePosition(cache_->voiceKVSnapshot);
    } else if (state_) {
        voiceCachePosition_ = Synth::voiceCachePosition(state_->voiceData);
    }
    // Needs voiceCachePosition_, so it must come after the branches above.
    maxTokensPerChunk_ =
        Synth::effectiveMaxTokensPerChunk(common_.maxTokensPerChunk, voiceCachePosition_, cacheLen);
}

void PocketTtsSession::start() {
    // shared_from_this() needs a shared_ptr that already owns the session, so this cannot move
    // into the constructor. The lambda holds only a plain this; the shared pointer passed beside
    // it is the owning reference.
    driver_.start(shared_from_this(), [this](std::stop_token stop) { generateLoop(stop); });
}

FrameStream PocketTtsSession::frames(std::stop_token stop) {
    return driver_.frames(stop);
}

void PocketTtsSession::enqueue(std::string text) {
    driver_.enqueue(std::move(text));
}

void PocketTtsSession::finish() {
    driver_.finish();
}

void PocketTtsSession::cancel() {
    driver_.cancel();
}

void PocketTtsSession::generateLoop(std::stop_token stop) {
    // Advances only after a text has been rendered, so blank texts leave no gap: "Hi", "  ", "Bye"
    // give utterances 0 and 1.
    int utterance = 0;
    while (true) {
        std::optional<std::string> text = driver_.nextText(stop);
        if (!text || stop.stop_requested()) break;
        const std::string trimmed = platform::foundation::unicode::trimmed(*text);
        if (trimmed.empty()) continue;
        try {
            // Chunking is inside the try, so its errors reach the reader through the stream just
            // as rendering errors do.
            const std::vector<Synth::TextChunk> chunks = Synth::speakableChunks(
                Synth::chunkTextWithMetadata(
                    trimmed, common_.constants->tokenizer, maxTokensPerChunk_,
                    std::min(maxTokensPerChunk_, PocketTtsConstants::preferredTokensPerChunk),
                    voiceCachePosition_, common_.language, cacheLen),
                common_.language);
            // Pause marks alone leave nothing to say, as white space does: no frame and no number.
            if (chunks.empty()) continue;
            const auto count = static_cast<int>(chunks.size());
            logger_.info("Session enqueued '" + trimmed + "', " + std::to_string(count) + " chunk(s)");
            for (int i = 0; i < count; ++i) {
                // Leaves only the chunk loop; the stop test after nextText then ends the outer
                // loop, and the stream closes without an error.
                if (stop.stop_requested()) break;
                const Synth::TextChunk& chunk = chunks[static_cast<std::size_t>(i)];
                generateChunk(chunk.text, chunk.isMidSentence, i, count, utterance, stop);
            }
        } catch (...) {
            // One failed chunk ends the whole session: texts still queued are not rendered, and
            // the return skips the plain finish() below so that the stream ends with this error.
            driver_.output().finish(std::current_exception());
            return;
        }
        ++utterance;
    }
    driver_.output().finish();
}

void PocketTtsSession::generateChunk(const std::string& text, bool isMidSentence, int chunkIndex,
                                     int chunkCount, int utteranceIndex, std::stop_token stop) {
    if (state_) {
        if (platform::foundation::ProcessInfo::operatingSystemVersion().majorVersion < 15)
            throw PocketTTSError::processingFailed(
                "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
        generateChunkStateful(text, isMidSentence, chunkIndex, chunkCount, utteranceIndex, stop);
        return;
    }
    // The separate prefill model is not required here because generateChunkCache falls back to
    // condModel without it.
    if (!cache_ || !cache_->models.condModel || !cache_->models.stepModel || !cache_->models.flowModel)
        throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    generateChunkCache(text, isMidSentence, chunkIndex, chunkCount, utteranceIndex, stop);
}

// Throws only when the cache, not the frame estimate, set the budget and the tail after the end of
// speech did not fit. With room 40, estimate 100 and tail 5, an end at step 35 passes (35 + 5 =
// 40) and one at step 36 throws (41 > 40). A room of 0 always throws, since no step ran. If the
// estimate is below the room, running out of steps is accepted, even with no end detected.
void PocketTtsSession::checkChunkEnd(int budget, int room, std::optional<int> eosStep, int tail,
                                     int position) {
    const int usable = std::max(room, 0);
    if (budget == usable && (!eosStep || usable < *eosStep + tail))
        throw PocketTTSError::processingFailed(
            "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at "
            "position " +
            std::to_string(position) + ", capacity " + std::to_string(cacheLen));
}

void PocketTtsSession::generateChunkCache(const std::string& text, bool isMidSentence, int chunkIndex,
                                          int chunkCount, int utteranceIndex, std::stop_token stop) {
    const Synth::CacheModelSet& models = cache_->models;
    const PocketTtsConstantsBundle& constants = *common_.constants;
    const Synth::NormalizedText normalized = Synth::normalizeText(text, isMidSentence, common_.language);
    const std::string number = std::to_string(chunkIndex);
    logger_.info("Session chunk " + number + ": '" + normalized.text + "'");
    const std::vector<int> ids = constants.tokenizer.encode(normalized.text);
    const std::vector<float> rows = Synth::embedTokens(ids, constants);

    // Prefill and steps advance this copy; the stored snapshot must stay at the voice's end for
    // the next chunk.
    Synth::KVCacheState state = Synth::cloneKVCacheState(cache_->voiceKVSnapshot);
    const platform::coreml::MLModel& prefillModel =
        models.condPrefillModel ? *models.condPrefillModel : *models.condModel;
    Synth::prefillText(rows, state, *models.condModel, models.condLayerKeys, prefillModel,
                       models.condPrefillLayerKeys, models.useCondPrefill);

    // Read after the text prefill, so the room left is what remains once both voice and text are
    // in the cache.
    const int position = Synth::kvCachePosition(state);
    const int room = cacheLen - position;
    const int budget = std::min(std::max(room, 0), Synth::estimateMaxFrames(text));
    // The first step has no previous latent. Which start value it gets depends on whether the step
    // model's keys include vCacheKeys.
    auto sequence = models.flowlmLayerKeys.vCacheKeys
                        ? Synth::createSequenceFromLatent(constants.bosEmbedding)
                        : Synth::createNaNSequence();
    const int tail = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    std::optional<int> eosStep;
    for (int step = 0; step < budget; ++step) {
        if (stop.stop_requested()) return;
        const Synth::FlowLMStepResult result =
            Synth::runFlowLMStep(sequence, common_.bosEmb, state, *models.stepModel, models.flowlmLayerKeys);
        if (!eosStep && result.eosLogit > PocketTtsConstants::eosThreshold) {
            eosStep = step;
            logger_.info("Session chunk " + number + " EOS at step " + std::to_string(step));
        }
        // The end step counts towards the tail: with the end at step 20 and a tail of 3, steps 20,
        // 21 and 22 are yielded, and step 23 breaks before it draws noise or touches the Mimi
        // state.
        if (eosStep && step >= *eosStep + tail) break;
        const Synth::Latent latent =
            Synth::flowDecode(*result.transformerOut, common_.temperature, *models.flowModel, rng_);
        std::vector<float> samples =
            Synth::runMimiDecoder(latent, common_.mimiState, *common_.mimiModel, common_.mimiKeys);
        // step restarts at 0 in each chunk and chunkIndex in each utterance, so a frame is
        // identified by all three indexes together.
        driver_.output().yield(AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
        sequence = Synth::createSequenceFromLatent(latent);
    }
    // A stop during the last step must not be reported as an exhausted cache.
    if (stop.stop_requested()) return;
    checkChunkEnd(budget, room, eosStep, tail, position);
}

// Built on first use, on the generation loop, so a failure here ends the frame stream instead of
// failing the session's construction. Only the loop reaches this and the snapshot below, hence no
// lock.
PocketTtsStateEngine& PocketTtsSession::stateEngine() {
    if (stateEngine_) return *stateEngine_;
    if (!state_)
        throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
    stateEngine_ =
        std::make_unique<PocketTtsStateEngine>(state_->models, transformerLayers(common_.language));
    return *stateEngine_;
}

const std::any& PocketTtsSession::stateVoiceFp16Snapshot(PocketTtsStateEngine& engine) {
    // The pointer form of any_cast gives null while the any is empty, so this doubles as the
    // "already made" test.
    if (std::any_cast<PocketTtsStateEngine::Fp16Snapshot>(&stateVoiceSnapshot_)) return stateVoiceSnapshot_;
    if (!state_) throw PocketTTSError::processingFailed("PocketTTS state session missing voice data");
    const PocketTtsVoiceData& voice = state_->voiceData;
    PocketTtsStateEngine::Fp16Snapshot snapshot;
    if (voice.cacheSnapshot) {
        // A ready-made cache is converted without running the engine; the other two branches use
        // the engine to build the state and capture it.
        snapshot =
            PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, transformerLayers(common_.language));
    } else if (voice.promptLength < 1) {
        // With no prompt rows, the voice is simply the zeroed state.
        engine.resetToZero();
        snapshot = engine.captureSnapshot();
    } else {
        const auto& bos = common_.constants->bosBeforeVoice;
        if (!bos)
            throw PocketTTSError::processingFailed(
                "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language "
                "pack.");
        const std::size_t promptValues =
            static_cast<std::size_t>(voice.promptLength) * PocketTtsConstants::embeddingDim;
        // The prompt rows are read as counted; a shorter prompt is refused rather than over-read.
        if (voice.audioPrompt.size() < promptValues)
            throw PocketTTSError::processingFailed("PocketTTS voice prompt has " +
                                                   std::to_string(voice.audioPrompt.size()) +
                                                   " floats, expected " + std::to_string(promptValues));
        // The bos_before_voice values go first and count as one row, hence the + 1 below: a
        // promptLength of 125 prefills 126 rows.
        std::vector<float> flat(bos->begin(), bos->end());
        flat.insert(flat.end(), voice.audioPrompt.begin(),
                    voice.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptValues));
        engine.resetToZero();
        engine.prefill(flat, voice.promptLength + 1);
        snapshot = engine.captureSnapshot();
    }
    // Read before the move below empties the snapshot. The member is assigned only once everything
    // has succeeded, so a throw above leaves it unset.
    const float position = snapshot.position;
    stateVoiceSnapshot_ = std::move(snapshot);
    logger_.info("Session state voice snapshot ready at position " +
                 std::to_string(static_cast<long long>(position)));
    return stateVoiceSnapshot_;
}

void PocketTtsSession::generateChunkStateful(const std::string& text, bool isMidSentence, int chunkIndex,
                                             int chunkCount, int utteranceIndex, std::stop_token stop) {
    PocketTtsStateEngine& engine = stateEngine();
    // The reference points into stateVoiceSnapshot_, which is not reassigned once filled, so it
    // stays valid for the whole chunk.
    const auto& snapshot =
        std::any_cast<const PocketTtsStateEngine::Fp16Snapshot&>(stateVoiceFp16Snapshot(engine));
    const PocketTtsConstantsBundle& constants = *common_.constants;
    const Synth::NormalizedText normalized = Synth::normalizeText(text, isMidSentence, common_.language);
    const std::string number = std::to_string(chunkIndex);
    logger_.info("Session chunk " + number + " (state): '" + normalized.text + "'");
    const std::vector<int> ids = constants.tokenizer.encode(normalized.text);
    const std::vector<float> rows = Synth::embedTokens(ids, constants);

    // Drops the previous chunk's text and frames, or what the voice prefill left in the engine. It
    // must come before the text prefill, which continues from the voice's position.
    engine.reset(snapshot);
    engine.prefill(rows, static_cast<int>(ids.size()));
    const int position = wholePosition(engine.position());
    logger_.info("State KV prefilled to position " + std::to_string(position));
    const int room = cacheLen - position;
    const int budget = std::min(std::max(room, 0), Synth::estimateMaxFrames(text));
    const int tail = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    std::optional<int> eosStep;
    // Takes at most latentDim values, and fewer if bosEmbedding is shorter, so the copy never
    // reads past its end.
    std::vector<float> sequence(
        constants.bosEmbedding.begin(),
        constants.bosEmbedding.begin() +
            std::min<std::ptrdiff_t>(PocketTtsConstants::latentDim,
                                     static_cast<std::ptrdiff_t>(constants.bosEmbedding.size())));
    for (int step = 0; step < budget; ++step) {
        if (stop.stop_requested()) return;
        // The same recipe as the flow decoder's noise, drawn before the call.
        const Synth::Latent noise = Synth::flowNoise(rng_, common_.temperature);
        // One call returns both the end logit and the latent. The step that breaks below has
        // therefore already used a noise draw, unlike in the cache loop, so equal seeds need not
        // give both kinds the same noise after the first chunk.
        PocketTtsStateEngine::Frame frame = engine.generateFrame(sequence, noise);
        if (!eosStep && frame.eosLogit > PocketTtsConstants::eosThreshold) {
            eosStep = step;
            logger_.info("Session chunk " + number + " (state) EOS at step " + std::to_string(step));
        }
        if (eosStep && step >= *eosStep + tail) break;
        std::vector<float> samples =
            Synth::runMimiDecoder(frame.latent, common_.mimiState, *common_.mimiModel, common_.mimiKeys);
        driver_.output().yield(AudioFrame{std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
        // Moved only after the Mimi decoder has read it.
        sequence = std::move(frame.latent);
    }
    if (stop.stop_requested()) return;
    checkChunkEnd(budget, room, eosStep, tail, position);
}

}  // namespace aurelon
