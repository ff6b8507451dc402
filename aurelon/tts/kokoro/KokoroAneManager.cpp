/*
 * Turns text or ready phonemes into speech samples, WAV bytes or a stream of results. A text
 * passes through the front end to phonemes, is cut into chunks, and is delivered as one result per
 * chunk; a chunk that needs more frames than one pass makes is split at a pause and its pieces are
 * joined. The public methods are thin and hand the work to a shared core, which a streaming thread
 * also holds, so a stream can outlive the manager. Settings, the reusable WAV memory and the
 * current epoch sit behind one mutex that is held only to copy or swap them, not while models run.
 * A call links its stop token with the epoch's, so a clean-up ends work in flight while calls that
 * start later get a fresh epoch.
 */
#include "aurelon/tts/kokoro/KokoroAneManager.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioWAV.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/tts/kokoro/KokoroAneConstants.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "aurelon/tts/kokoro/assets/KokoroAneVocab.h"
#include "aurelon/tts/kokoro/frontend/KokoroAneFrontEnd.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneFrontEndLoaders.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStore.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneSynthesizer.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneVoicePack.h"
#include "aurelon/tts/kokoro/v3/KokoroAneChunkPipeline.h"
#include "aurelon/tts/kokoro/v3/KokoroAneSentenceChunker.h"
#include "aurelon/tts/shared/PhonemeChunker.h"
#include "platform/dispatch/AsyncStream.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;
using platform::dispatch::CancellationError;

namespace {

// The pack cap used where none is worked out from the decoder: the legacy version, the Mandarin
// and Japanese variants, and a store that reports no decoder bucket.
constexpr int kDefaultPackCap = 62;

const std::string kBnnsWarning =
    "This OS build has a known Apple BNNS bug that can intermittently crash Kokoro synthesis (EXC_BAD_ACCESS "
    "in "
    "libBNNS) regardless of compute-unit routing. macOS 26.6 fixes it; on iOS the 26.6 line still crashes.";

// A stop that either of two tokens requests: the caller's and the manager's clean-up.
class LinkedStop {
public:
    // If either token is already stopped, its callback runs right here in the constructor, so
    // source_ has to exist before the callbacks do. The linked token then starts out stopped.
    LinkedStop(const std::stop_token& first, const std::stop_token& second)
        : first_(first, Request{&source_}), second_(second, Request{&source_}) {}
    // The callbacks hold the address of source_, so a copied or moved object would leave them
    // pointing at the wrong source.
    LinkedStop(const LinkedStop&) = delete;
    LinkedStop& operator=(const LinkedStop&) = delete;

    std::stop_token token() const { return source_.get_token(); }

private:
    struct Request {
        std::stop_source* source;
        void operator()() const noexcept { source->request_stop(); }
    };
    // Declared before the callbacks so that it is destroyed after them: a stop that arrives during
    // destruction still finds a live source.
    std::stop_source source_;
    std::stop_callback<Request> first_;
    std::stop_callback<Request> second_;
};

// Stops are cooperative: a stop request takes effect only where the token is tested, so this runs
// between the longer steps and turns the request into an exception.
void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

std::string numberText(double value) {
    char buffer[64];
    // Writes the shortest text that reads back as the same double and ignores the locale. 64 bytes
    // are ample, as such text needs at most 24 characters. The end comes from result.ptr because
    // to_chars writes no terminating zero.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// A speed that is not finite and positive would reach the duration model as NaN or worse.
void checkSpeed(float speed) {
    // The finite test is needed besides the sign test: NaN <= 0 is false, so NaN would pass the
    // second test alone, and so would positive infinity.
    if (!std::isfinite(speed) || speed <= 0)
        throw KokoroAneError::inputProcessingFailed("Speed must be a finite positive number, got " +
                                                    numberText(speed));
}

KokoroAneError noPhonemes(std::string_view text) {
    return KokoroAneError::inputProcessingFailed("No phonemes to synthesize for '" + std::string(text) +
                                                 "'.");
}

std::shared_ptr<KokoroAneModelStore> makeStore(KokoroAneVariant variant,
                                               std::optional<std::filesystem::path> directory,
                                               std::optional<KokoroAneComputeUnits> computeUnits,
                                               std::shared_ptr<KokoroAneModelStore> given,
                                               KokoroAneVersion version, KokoroAneVocoderPrecision precision,
                                               bool foldedGenerator) {
    // A given store keeps its own settings: the directory, compute units, version, precision and
    // folded flag passed along are not applied to it. Only the variant has to match. Later code
    // asks the store for its version, so it follows the store and not the constructor's argument.
    if (given) {
        if (given->variant() != variant)
            throw KokoroAneError::inputProcessingFailed(
                "The model store was built for the " + std::string(given->variant().rawValue()) +
                " variant, not for the manager's " + std::string(variant.rawValue()) + " variant");
        return given;
    }
    return std::make_shared<KokoroAneModelStore>(
        std::move(directory), computeUnits ? *computeUnits : KokoroAneComputeUnits::defaultUnits(), variant,
        version, precision, foldedGenerator);
}

}  // namespace

// The state and work behind the manager, held by shared_ptr so that a streaming thread can keep it
// alive. Public calls check or link their stop tokens and then come here.
struct KokoroAneManager::Core {
    // What one chain run feeds the models.
    struct ChainInputs {
        // Includes the framing ids, so two ids or fewer mean that no phoneme was encoded.
        std::vector<std::int32_t> inputIds;
        KokoroAneVoicePack::Style style;
        // Used twice: the models get these spans with the ids, and runChain picks its split point
        // from them when the chunk proves too long.
        std::vector<KokoroAnePauses::Span> pauses;
    };
    using Deliver = std::function<void(KokoroAneSynthesisResult)>;

    // Members are initialized in declaration order, so store is ready before frontEnd is built
    // from it. That step reads this->store because the parameter of the same name has been moved
    // from by then.
    Core(KokoroAneVariant variant, std::string voice, std::shared_ptr<KokoroAneModelStore> store,
         Options options)
        : logger("KokoroAneManager"),
          store(std::move(store)),
          variant(variant),
          options(std::move(options)),
          frontEnd(*this->store),
          defaultVoice(std::move(voice)),
          epoch(std::make_shared<std::stop_source>()) {}

    // The token stays tied to the epoch current at this moment. Take it at the start of a call:
    // one fetched after a clean-up belongs to the new epoch and would not report that clean-up.
    std::stop_token epochToken() const {
        std::lock_guard lock(mutex);
        return epoch->get_token();
    }

    std::string currentDefaultVoice() const {
        std::lock_guard lock(mutex);
        return defaultVoice;
    }

    ChainInputs chainInputs(std::string_view phonemes, const std::optional<std::string>& voice,
                            const std::optional<KokoroAnePunctuationSources>& sources,
                            const std::stop_token& stop) {
        // Comes first because the vocabulary and the voice pack are taken from the loaded store.
        store->loadIfNeeded(stop);
        const KokoroAneVocab vocab = store->vocabulary();
        // Read only now: a default voice set while the models loaded is the one this run speaks with.
        const std::string name = voice ? *voice : currentDefaultVoice();
        const KokoroAneVoicePack pack = store->voicePack(name, stop);
        ChainInputs inputs;
        inputs.inputIds = vocab.encode(phonemes);
        // Only the framing ids: nothing the models could speak.
        if (inputs.inputIds.size() <= 2) throw noPhonemes(phonemes);
        // The style depends on the length of this phoneme string. Pieces of a split chunk come
        // through here again, so each gets the style for its own shorter length.
        inputs.style = pack.slice(KokoroAneVocab::phonemeLength(phonemes));
        KokoroAnePauseTable table;
        {
            // The table is copied so that the lock is free again before the spans are worked out,
            // and a change made meanwhile cannot alter this run halfway.
            std::lock_guard lock(mutex);
            table = pauses;
        }
        inputs.pauses = KokoroAnePauses::spans(phonemes, vocab, sources, table);
        return inputs;
    }

    KokoroAneSynthesisResult runModels(const ChainInputs& inputs, float speed, const std::stop_token& stop) {
        // The two runtimes enter differently: v3 runs inside the store, while the legacy chain is
        // a separate synthesizer that borrows the store and also takes the chain clock.
        if (store->version() == KokoroAneVersion::v3)
            return store->synthesizeV3(inputs.inputIds, inputs.style.styleS, inputs.style.styleTimbre, speed,
                                       inputs.pauses, stop);
        return KokoroAneSynthesizer::synthesize(inputs.inputIds, inputs.style.styleS,
                                                inputs.style.styleTimbre, speed, inputs.pauses, *store, stop,
                                                options.chainClock);
    }

    // Speaks one phoneme string, splitting it only after the models have reported too many frames.
    // The result names the full phoneme string even when it was spoken in pieces.
    KokoroAneSynthesisResult runChain(std::string_view phonemes,
                                      const std::optional<std::string>& normalizedText,
                                      const std::optional<std::string>& voice, float speed,
                                      const std::optional<KokoroAnePunctuationSources>& sources,
                                      const std::stop_token& stop) {
        const ChainInputs inputs = chainInputs(phonemes, voice, sources, stop);
        std::exception_ptr tooLong;
        try {
            KokoroAneSynthesisResult result = runModels(inputs, speed, stop);
            result.normalizedText = normalizedText;
            result.phonemes = std::string(phonemes);
            return result;
        } catch (const KokoroAneError& error) {
            // Only the frame limit can be cured by splitting; other errors, cancellation included,
            // go straight to the caller.
            if (error.kind() != KokoroAneError::Kind::acousticFramesExceedCap) throw;
            // The error is kept so that the split can run after the handler has ended, and so that
            // the first error can still be thrown if there is no pause to split at.
            tooLong = std::current_exception();
        }
        // Too many frames for one pass: speak the halves on either side of the pause nearest the
        // middle. Each half is shorter, so the recursion ends at the latest at a piece without a pause.
        const auto pieces = KokoroAnePauses::split(phonemes, inputs.pauses, sources);
        if (!pieces) std::rethrow_exception(tooLong);
        std::vector<KokoroAneSynthesisResult> results;
        for (const KokoroAnePhonemeChunk* piece : {&pieces->first, &pieces->second}) {
            checkCancellation(stop);
            // The pieces get no normalized text because the joined result is given the whole one
            // below. Each piece may split again: if a string's second half is still too long, that
            // half is replaced by the join of its own two pieces.
            results.push_back(runChain(piece->phonemes, std::nullopt, voice, speed, piece->sources, stop));
        }
        KokoroAneSynthesisResult joined = KokoroAneSynthesisResult::concatenating(results);
        joined.normalizedText = normalizedText;
        joined.phonemes = std::string(phonemes);
        return joined;
    }

    // The target chunk size for packing sentences, counted in phoneme code points. The legacy
    // version answers without loading anything; otherwise the models are loaded first, since the
    // bucket and token limits come from them.
    int packCap(float speed, const std::stop_token& stop) {
        if (store->version() == KokoroAneVersion::legacy) return kDefaultPackCap;
        store->loadIfNeeded(stop);
        if (variant == KokoroAneVariant::mandarin || variant == KokoroAneVariant::japanese)
            return kDefaultPackCap;
        const std::optional<int> frames = store->v3LargestDecoderBucket();
        if (!frames) return kDefaultPackCap;
        const std::int64_t albert = store->v3MaxStaticTokens();
        // The two subtracted places are for the framing ids. With a token limit of 128 and a
        // chunker cap of 90 the result is min(126, 90) = 90; with a chunker cap of 200 it is 126.
        // The clamp below keeps the result at 1 or more, so a tiny limit cannot yield an empty or
        // negative chunk size.
        const std::int64_t cap = std::min(albert - 2, KokoroAneSentenceChunker::packCap(*frames, speed));
        return static_cast<int>(std::clamp<std::int64_t>(cap, 1, KokoroAneConstants::maxPhonemeLength));
    }

    // A chunk's encode half, done; nothing when the chunk needs more frames than one pass makes.
    using PreparedV3Chunk = std::optional<KokoroAneV3Pipeline::Encoded>;

    // The first half of the chunk pipeline. An oversized chunk comes back as nothing instead of an
    // error, so the decode step can take the splitting route for that chunk alone and the rest of
    // the text goes on.
    PreparedV3Chunk encodeV3Chunk(const KokoroAnePhonemeChunk& chunk, const std::optional<std::string>& voice,
                                  float speed, const std::stop_token& stop) {
        const ChainInputs inputs = chainInputs(chunk.phonemes, voice, chunk.sources, stop);
        try {
            return store->encodeV3(inputs.inputIds, inputs.style.styleS, inputs.style.styleTimbre, speed,
                                   inputs.pauses, stop);
        } catch (const KokoroAneError& error) {
            if (error.kind() != KokoroAneError::Kind::acousticFramesExceedCap) throw;
            return std::nullopt;
        }
    }

    // Chunk n + 1 encodes while chunk n decodes; each result is delivered as soon as it is decoded.
    void synthesizeV3Chunks(const std::vector<KokoroAnePhonemeChunk>& chunks,
                            const std::optional<std::string>& normalizedText,
                            const std::optional<std::string>& voice, float speed, const Deliver& deliver,
                            const std::stop_token& stop) {
        // The lambdas capture by reference, so the chunks, texts and deliver function must stay
        // alive until run returns. They use the token the pipeline passes them, not the outer
        // stop.
        KokoroAneChunkPipeline::run(
            std::span<const KokoroAnePhonemeChunk>(chunks),
            [&](const KokoroAnePhonemeChunk& chunk, std::stop_token token) {
                return encodeV3Chunk(chunk, voice, speed, token);
            },
            [&](std::size_t index, const KokoroAnePhonemeChunk& chunk, PreparedV3Chunk& prepared,
                std::stop_token token) {
                std::optional<KokoroAneSynthesisResult> result;
                if (prepared) {
                    result.emplace(store->decodeV3(*prepared, token));
                    result->normalizedText = normalizedText;
                    result->phonemes = chunk.phonemes;
                } else {
                    // Too long for one pass: the chain run splits it at a pause and joins the pieces.
                    result.emplace(
                        runChain(chunk.phonemes, normalizedText, voice, speed, chunk.sources, token));
                }
                // Later chunks lose the quiet opening of their framing id, so the joins carry no gap.
                if (index > 0) return result->droppingLeadingSilence(0.001f, 0.01f);
                return std::move(*result);
            },
            [&](std::size_t, KokoroAneSynthesisResult result) { deliver(std::move(result)); }, stop);
    }

    // Front end, chunks, one chain run per chunk, each result delivered before the next chunk
    // starts. Returns the whole text's front-end result.
    KokoroAneFrontEndResult synthesizeChunks(std::string_view text, const std::optional<std::string>& voice,
                                             float speed, const Deliver& deliver,
                                             const std::stop_token& stop) {
        // Checked before the front end runs, so a bad speed fails without any loading or text
        // work.
        checkSpeed(speed);
        KokoroAneFrontEndResult front = frontEnd.resolveFrontend(text, stop);
        checkCancellation(stop);
        const KokoroAneVersion version = store->version();
        KokoroAneChunkPolicy policy;
        {
            std::lock_guard lock(mutex);
            // One policy is read for the whole text; setChunkPolicy during a synthesis affects the
            // next text, not the chunks still to come.
            policy = chunkPolicy;
        }
        const int cap = packCap(speed, stop);
        const std::vector<KokoroAnePhonemeChunk> pieces =
            KokoroAneManager::chunks(front.phonemes, front.punctuationSources, version, policy, cap);
        if (pieces.empty()) throw noPhonemes(text);
        if (pieces.size() == 1) {
            // The whole string, not the trimmed chunk, so the result names what the front end made.
            deliver(
                runChain(front.phonemes, front.normalizedText, voice, speed, front.punctuationSources, stop));
            return front;
        }
        if (version == KokoroAneVersion::v3) {
            // Each result carries the normalized text of the whole input but only its own chunk's
            // phonemes. The legacy loop below does the same.
            synthesizeV3Chunks(pieces, front.normalizedText, voice, speed, deliver, stop);
            return front;
        }
        for (const KokoroAnePhonemeChunk& chunk : pieces) {
            checkCancellation(stop);
            deliver(runChain(chunk.phonemes, front.normalizedText, voice, speed, chunk.sources, stop));
        }
        return front;
    }

    std::vector<std::uint8_t> wav(const KokoroAneSynthesisResult& result) const {
        // Wraps the one result in a span without copying its samples.
        return wav(std::span<const KokoroAneSynthesisResult>(&result, 1));
    }
    // The chunks are encoded where they lie: joining first would copy every sample once more.
    std::vector<std::uint8_t> wav(std::span<const KokoroAneSynthesisResult> results) const {
        try {
            // Needs at least one result: front() on an empty span is undefined. The callers keep
            // to this, as synthesizeAll throws when it has none. The first chunk's rate is taken
            // for the whole WAV.
            const double rate = static_cast<double>(results.front().sampleRate);
            if (options.encodeWav) {
                if (results.size() == 1) return options.encodeWav(results.front().samples, rate, false);
                // The custom encoder takes a single sample buffer, so here the chunks do have to
                // be joined first.
                return options.encodeWav(KokoroAneSynthesisResult::concatenating(results).samples, rate, false);
            }
            std::vector<std::span<const float>> pieces;
            pieces.reserve(results.size());
            for (const KokoroAneSynthesisResult& result : results) pieces.emplace_back(result.samples);
            return AudioWAV::joinedData(pieces, rate, false);
        } catch (...) {
            throw KokoroAneError::audioConversionFailed(errorDescription(std::current_exception()));
        }
    }

    // A text's WAV, each chunk encoded as it arrives and dropped before the next one runs: a call holds
    // one chunk's samples at a time, never every chunk's for a join. The PCM gathers in memory kept
    // from the last call, so its pages are resident rather than fresh for every text.
    std::vector<std::uint8_t> synthesizeWav(std::string_view text, const std::optional<std::string>& voice,
                                            float speed, std::stop_token stop) {
        const LinkedStop linked(stop, epochToken());
        std::shared_ptr<std::stop_source> startEpoch;
        std::vector<std::uint8_t> pcm;
        {
            std::lock_guard lock(mutex);
            // The memory is taken out, not shared: a second call running at the same time finds an
            // empty vector and grows its own, so two calls cannot write to the same buffer.
            pcm = std::exchange(wavScratch, {});
            startEpoch = epoch;
        }
        // Drops the old samples but keeps the capacity, which is the point of the reuse.
        pcm.clear();
        int rate = 0;
        synthesizeChunks(
            text, voice, speed,
            [&](KokoroAneSynthesisResult result) {
                rate = result.sampleRate;
                try {
                    AudioWAV::appendSamples(result.samples, pcm);
                } catch (...) {
                    throw KokoroAneError::audioConversionFailed(errorDescription(std::current_exception()));
                }
            },
            linked.token());
        // The rate is set by each delivered result, so zero here means there is no rate to write
        // into the WAV header.
        if (rate == 0) throw noPhonemes(text);
        std::vector<std::uint8_t> bytes;
        try {
            bytes = AudioWAV::framed(pcm, static_cast<double>(rate));
        } catch (...) {
            throw KokoroAneError::audioConversionFailed(errorDescription(std::current_exception()));
        }
        // Kept for the next text unless a clean-up ran meanwhile or it has grown past the bound.
        if (pcm.capacity() <= kWavScratchBytes) {
            std::lock_guard lock(mutex);
            // The larger buffer wins when calls overlap: if one ends with 4 MiB and another with
            // 10 MiB, the 10 MiB one is kept whichever ends first. The swapped-out buffer is freed
            // at the end of the function, after the lock is released. A changed epoch means
            // cleanup() has released the memory, so it must not be put back.
            if (epoch == startEpoch && wavScratch.capacity() < pcm.capacity()) std::swap(wavScratch, pcm);
        }
        return bytes;
    }

    // Every chunk's result in order, and the front end's result of the whole text.
    std::pair<KokoroAneFrontEndResult, std::vector<KokoroAneSynthesisResult>> synthesizeAll(
        std::string_view text, const std::optional<std::string>& voice, float speed, std::stop_token stop) {
        const LinkedStop linked(stop, epochToken());
        std::vector<KokoroAneSynthesisResult> results;
        KokoroAneFrontEndResult front = synthesizeChunks(
            text, voice, speed, [&](KokoroAneSynthesisResult result) { results.push_back(std::move(result)); },
            linked.token());
        if (results.empty()) throw noPhonemes(text);
        return {std::move(front), std::move(results)};
    }

    const AppLogger logger;
    const std::shared_ptr<KokoroAneModelStore> store;
    const KokoroAneVariant variant;
    const Options options;
    KokoroAneFrontEnd frontEnd;

    // Guards the default voice, pause table, chunk policy, epoch and WAV memory. Take it briefly
    // and do not call the store or front end under it. It is mutable so that const readers can
    // lock it.
    mutable std::mutex mutex;
    std::string defaultVoice;
    KokoroAnePauseTable pauses;
    KokoroAneChunkPolicy chunkPolicy = KokoroAneChunkPolicy::firstSentenceThenPacked;
    // Requested by cleanup() and then replaced: every synthesis watches the one of its start.
    std::shared_ptr<std::stop_source> epoch;
    // The PCM memory of the last WAV, for the next one (synthesizeWav); released by cleanup(). Up to
    // kWavScratchBytes, about eleven minutes of speech, is kept.
    static constexpr std::size_t kWavScratchBytes = 32 * 1024 * 1024;
    std::vector<std::uint8_t> wavScratch;
};

// Ties a synthesis thread to the stream it feeds. The stream handle shares ownership of it, while
// the thread holds only copies of what it needs and no reference back; otherwise the thread would
// keep its own producer alive and the destructor could not run.
struct KokoroAneSynthesisStream::Producer {
    using Stream = platform::dispatch::AsyncStream<KokoroAneSynthesisResult>;

    explicit Producer(Stream stream) : stream(std::move(stream)) {}
    // The last reader gone: the synthesis stops at its next check, then the thread is joined.
    ~Producer() {
        stream.cancel();
        stop.request_stop();
    }

    Stream stream;
    std::stop_source stop;
    // Must stay the last member: it is destroyed first, and its destructor waits for the thread
    // while the stream and stop source still exist.
    std::jthread thread;
};

KokoroAneSynthesisStream::KokoroAneSynthesisStream(std::shared_ptr<Producer> producer)
    : producer_(std::move(producer)) {}

std::optional<KokoroAneSynthesisResult> KokoroAneSynthesisStream::next(std::stop_token stop) {
    std::optional<KokoroAneSynthesisResult> result = producer_->stream.next(stop);
    // An empty result can mean the end of the stream or a stop by the caller. In the second case
    // the stream is cancelled too, so the synthesis does not go on for a reader that has given up.
    if (!result && stop.stop_requested()) cancel();
    return result;
}

// Does not wait for the thread. Ending the stream triggers the handler set in synthesizeStreaming,
// which asks the synthesis to stop; the join happens when the producer is destroyed.
void KokoroAneSynthesisStream::cancel() {
    producer_->stream.cancel();
}

// Without a default voice the variant supplies one. A variant that differs from the given store's
// makes construction fail in makeStore. No models are loaded here.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<std::filesystem::path> directory,
                                   std::optional<KokoroAneComputeUnits> computeUnits,
                                   std::shared_ptr<KokoroAneModelStore> modelStore, KokoroAneVersion version,
                                   KokoroAneVocoderPrecision vocoderPrecision, bool foldedGenerator,
                                   Options options)
    : core_(
          std::make_shared<Core>(variant, defaultVoice ? std::move(*defaultVoice) : variant.defaultVoice(),
                                 makeStore(variant, std::move(directory), computeUnits, std::move(modelStore),
                                           version, vocoderPrecision, foldedGenerator),
                                 std::move(options))) {}

// Lets go of the manager's share of the core without requesting a stop. A running stream keeps its
// own share and carries on until it finishes or its reader goes away.
KokoroAneManager::~KokoroAneManager() = default;

// Does the loading ahead of the first text, so that errors show here instead of during speech.
// Synthesis also works without it, as the chain loads the store when needed.
void KokoroAneManager::initialize(const std::optional<std::vector<std::string>>& preloadVoices,
                                  KokoroAnePrewarm prewarm, std::stop_token stop) {
    Core& core = *core_;
    const LinkedStop linked(stop, core.epochToken());
    const auto os = platform::foundation::ProcessInfo::operatingSystemVersion();
    if (os.majorVersion == 26 && (os.minorVersion == 4 || os.minorVersion == 5))
        core.logger.warning(kBnnsWarning);

    KokoroAneModelStore& store = *core.store;
    store.loadIfNeeded(linked.token());
    // The returned pack is not used; the call is made for its loading, and a missing default voice
    // fails here.
    store.voicePack(core.currentDefaultVoice(), linked.token());
    if (prewarm.contains(KokoroAnePrewarm::baseAlbert())) store.startLoadingBaseAlbert();

    checkCancellation(linked.token());
    // Each variant prepares only what its own front end needs.
    switch (core.variant.value()) {
        case KokoroAneVariant::english:
            core.frontEnd.prepareEnglishFrontend(linked.token());
            core.frontEnd.prepareEnglishPhonemizer(linked.token());
            break;
        case KokoroAneVariant::spanish:
            store.frontEnds().spanishLexicon(linked.token());
            break;
        case KokoroAneVariant::french:
            store.frontEnds().frenchG2PPipeline(linked.token());
            KokoroAneResourceDownloader::ensureMultilingualG2PAssets(
                store.directory(), {}, &store.frontEnds().clock(), linked.token());
            break;
        case KokoroAneVariant::mandarin:
        case KokoroAneVariant::japanese:
            // Their front ends load with the first text.
            break;
    }

    if (preloadVoices)
        for (const std::string& voice : *preloadVoices) {
            checkCancellation(linked.token());
            store.voicePack(voice, linked.token());
        }

    if (!prewarm.contains(KokoroAnePrewarm::stages())) return;
    checkCancellation(linked.token());
    // Called for either version; the branches below only choose the log line. An empty map on v3
    // means that no stage was left to warm.
    const KokoroAneV3Pipeline::StageMilliseconds milliseconds = store.prewarm(linked.token());
    if (store.version() == KokoroAneVersion::legacy) {
        core.logger.info("Prewarm applies to the ANE-v3 runtime only; the legacy chain loads up front");
    } else if (milliseconds.empty()) {
        core.logger.info("v3 stages already warm; prewarm skipped");
    } else {
        // The map is ordered by stage name already.
        std::string stages;
        for (const auto& [stage, ms] : milliseconds)
            stages += (stages.empty() ? "" : " ") + stage + "=" + std::to_string(std::llround(ms));
        core.logger.info("Prewarmed v3 stages (ms): " + stages);
    }
}

bool KokoroAneManager::isAvailable() const {
    return core_->store->isLoaded();
}

bool KokoroAneManager::isEnglishPhonemizerReady() const {
    return core_->frontEnd.isEnglishPhonemizerReady();
}

// Applies at the next voice lookup. A text already in progress that was started without a voice of
// its own looks the name up for each chunk, so its later chunks can change voice.
void KokoroAneManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(core_->mutex);
    core_->defaultVoice = std::move(voice);
}

std::string KokoroAneManager::defaultVoice() const {
    return core_->currentDefaultVoice();
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    core_->frontEnd.setMandarinCustomLexicon(std::move(lexicon));
}

// Replaces the whole table: a character not in the new map loses its earlier pause length. The
// table is built before the lock is taken.
void KokoroAneManager::setPunctuationPauses(const PauseDurations& pauses) {
    KokoroAnePauseTable table;
    for (const auto& [character, duration] : pauses) {
        const double milliseconds = std::chrono::duration<double, std::milli>(duration).count();
        // One frame stands for 25 ms, so 300 ms gives 12 frames and 62.5 ms gives 2.5, rounded to
        // 3.
        const double frames = std::round(milliseconds / 25.0);  // half away from zero
        // Zero, negative and very short durations end up as one frame: 10 ms rounds to 0 and stays
        // at 1. The range is tested on the double before the cast, because casting a value too
        // large for the integer would be undefined.
        std::int32_t clamped = 1;
        if (frames > KokoroAneConstants::maxAcousticFrames)
            clamped = KokoroAneConstants::maxAcousticFrames;
        else if (frames > 1)
            clamped = static_cast<std::int32_t>(frames);
        table[character] = clamped;
    }
    std::lock_guard lock(core_->mutex);
    core_->pauses = std::move(table);
}

KokoroAnePauseTable KokoroAneManager::punctuationPauses() const {
    std::lock_guard lock(core_->mutex);
    return core_->pauses;
}

void KokoroAneManager::setChunkPolicy(KokoroAneChunkPolicy policy) {
    std::lock_guard lock(core_->mutex);
    core_->chunkPolicy = policy;
}

KokoroAneChunkPolicy KokoroAneManager::chunkPolicy() const {
    std::lock_guard lock(core_->mutex);
    return core_->chunkPolicy;
}

void KokoroAneManager::setEnglishCustomLexicon(KokoroAneEnglishPhonemizer::CustomLexicon lexicon) {
    core_->frontEnd.setEnglishCustomLexicon(std::move(lexicon));
}

// Runs the front end alone, without the speech models. Like the other front-end calls below, it is
// linked to the epoch, so cleanup() also stops a lexicon or phonemizer load in progress.
std::string KokoroAneManager::englishPhonemes(std::string_view text, std::stop_token stop) {
    const LinkedStop linked(stop, core_->epochToken());
    return core_->frontEnd.englishPhonemes(text, linked.token());
}

void KokoroAneManager::prepareEnglishFrontend(std::stop_token stop) {
    const LinkedStop linked(stop, core_->epochToken());
    core_->frontEnd.prepareEnglishFrontend(linked.token());
}

std::string KokoroAneManager::phonemes(std::string_view text, std::stop_token stop) {
    const LinkedStop linked(stop, core_->epochToken());
    return core_->frontEnd.phonemes(text, linked.token());
}

KokoroAneFrontEndResult KokoroAneManager::resolveFrontend(std::string_view text, std::stop_token stop) {
    const LinkedStop linked(stop, core_->epochToken());
    return core_->frontEnd.resolveFrontend(text, linked.token());
}

// Does not wait for running calls: they end with a cancellation at their next check. The manager
// remains usable, and a later synthesis loads the models again.
void KokoroAneManager::cleanup() {
    std::shared_ptr<std::stop_source> ended;
    std::vector<std::uint8_t> wavScratch;
    {
        std::lock_guard lock(core_->mutex);
        // The new epoch is in place before the old one is stopped, so a call that starts from now
        // on is not stopped by this clean-up.
        ended = std::exchange(core_->epoch, std::make_shared<std::stop_source>());
        wavScratch = std::exchange(core_->wavScratch, {});
    }
    // Stopped first, so no synthesis in flight loads the models again behind the clean-up.
    ended->request_stop();
    core_->store->cleanup();
    core_->frontEnd.cleanup();
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(std::string_view text,
                                                              std::optional<std::string> voice, float speed,
                                                              std::stop_token stop) {
    auto [front, results] = core_->synthesizeAll(text, voice, speed, std::move(stop));
    // A single result already carries the whole phoneme string and normalized text, so it is moved
    // out without a join.
    if (results.size() == 1) return std::move(results.front());
    KokoroAneSynthesisResult joined = KokoroAneSynthesisResult::concatenating(results);
    joined.normalizedText = front.normalizedText;
    // Taken from the front end and not from the joined chunks, since chunking can trim characters
    // between them.
    joined.phonemes = front.phonemes;
    return joined;
}

std::vector<std::uint8_t> KokoroAneManager::synthesize(std::string_view text,
                                                       std::optional<std::string> voice, float speed,
                                                       std::stop_token stop) {
    // A custom encoder wants the full samples, so all results are gathered first. The built-in WAV
    // path encodes chunk by chunk and reuses memory between calls.
    if (core_->options.encodeWav)
        return core_->wav(core_->synthesizeAll(text, voice, speed, std::move(stop)).second);
    return core_->synthesizeWav(text, voice, speed, std::move(stop));
}

// Returns at once and works on a separate thread. Errors, including a bad speed, therefore arrive
// through the stream and not from this call.
KokoroAneSynthesisStream KokoroAneManager::synthesizeStreaming(std::string text,
                                                               std::optional<std::string> voice,
                                                               float speed) {
    using Producer = KokoroAneSynthesisStream::Producer;
    // With no bound on the buffer, the synthesis does not wait for a slow reader; finished results
    // wait in the stream until they are read.
    auto [stream, continuation] = Producer::Stream::make(Producer::Stream::BufferingPolicy::unbounded());
    auto producer = std::make_shared<KokoroAneSynthesisStream::Producer>(stream);
    // A copy shares its state with the producer's source, so the handler can stop the work without
    // owning the producer.
    std::stop_source stop = producer->stop;
    continuation.setOnTermination([stop](Producer::Stream::Termination) mutable { stop.request_stop(); });
    // Text, voice and speed are captured by value because the caller may be gone before the thread
    // reads them. The thread follows the producer's token, not the one jthread passes in, so that
    // stream termination and the producer's destructor use the same stop.
    producer->thread =
        std::jthread([core = core_, feed = continuation, token = stop.get_token(), text = std::move(text),
                      voice = std::move(voice), speed](std::stop_token) {
            try {
                const LinkedStop linked(token, core->epochToken());
                core->synthesizeChunks(
                    text, voice, speed,
                    [&](KokoroAneSynthesisResult result) { feed.yield(std::move(result)); }, linked.token());
                feed.finish();
            } catch (...) {
                // No exception may leave the thread function, as that would terminate the program;
                // the reader receives it as the stream's end instead.
                feed.finish(std::current_exception());
            }
        });
    return KokoroAneSynthesisStream(std::move(producer));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                                          std::optional<std::string> voice,
                                                                          float speed, std::stop_token stop) {
    // Checked here because this route skips synthesizeChunks, where texts have their speed
    // checked. It skips chunking as well: the phonemes go to the chain as one string and are split
    // only if they need too many frames.
    checkSpeed(speed);
    const LinkedStop linked(stop, core_->epochToken());
    return core_->runChain(phonemes, std::nullopt, voice, speed, std::nullopt, linked.token());
}

std::vector<std::uint8_t> KokoroAneManager::synthesizeFromPhonemes(std::string_view phonemes,
                                                                   std::optional<std::string> voice,
                                                                   float speed, std::stop_token stop) {
    return core_->wav(synthesizeFromPhonemesDetailed(phonemes, std::move(voice), speed, std::move(stop)));
}

// On the v3 version this loads the models if they are not loaded yet, so the first call can be
// slow or throw.
int KokoroAneManager::packCap(float speed, std::stop_token stop) {
    const LinkedStop linked(stop, core_->epochToken());
    return core_->packCap(speed, linked.token());
}

std::vector<KokoroAnePhonemeChunk> KokoroAneManager::chunks(
    std::string_view phonemes, const std::optional<KokoroAnePunctuationSources>& sources,
    KokoroAneVersion version, KokoroAneChunkPolicy policy, int packCap) {
    // One entry per code point, because chunk ranges and source keys count code points and not
    // bytes. A two-byte letter is one entry, so cutting at a range border cannot split it.
    std::vector<std::string> scalars;
    for (std::size_t index = 0; index < phonemes.size();) {
        const std::size_t start = index;
        unicode::nextCodePoint(phonemes, index);
        scalars.emplace_back(phonemes.substr(start, index - start));
    }
    const std::int64_t hardLimit = KokoroAneConstants::maxPhonemeLength;
    // Only v3 uses the policy and the pack cap; the legacy chunker goes by the hard limit alone.
    // The clamp raises a cap of 0 to 1 and lowers one above the hard limit to that limit.
    const std::vector<HalfOpenRange> ranges =
        version == KokoroAneVersion::v3
            // The sentence chunker needs 0 < target <= hard limit.
            ? KokoroAneSentenceChunker::chunkRanges(
                  scalars, policy, std::clamp<std::int64_t>(packCap, 1, hardLimit), hardLimit)
            : PhonemeChunker::chunkRanges(scalars, hardLimit);
    std::vector<KokoroAnePhonemeChunk> result;
    result.reserve(ranges.size());
    for (const HalfOpenRange& range : ranges) {
        KokoroAnePhonemeChunk chunk;
        for (std::int64_t k = range.lowerBound; k < range.upperBound; ++k)
            chunk.phonemes += scalars[static_cast<std::size_t>(k)];
        // Source keys are positions in the whole string and are shifted to the chunk's start: for
        // the range 40 to 75, key 52 becomes 12, while key 75 belongs to what follows. Keys in
        // characters trimmed between chunks are dropped. Without sources the chunk has none
        // either, which is different from an empty map.
        if (sources) {
            chunk.sources.emplace();
            for (auto it = sources->lower_bound(range.lowerBound);
                 it != sources->end() && it->first < range.upperBound; ++it)
                chunk.sources->emplace(it->first - range.lowerBound, it->second);
        }
        result.push_back(std::move(chunk));
    }
    return result;
}

// The reference points into the core, so copy the pointer to keep the store beyond the manager's
// life.
const std::shared_ptr<KokoroAneModelStore>& KokoroAneManager::store() const {
    return core_->store;
}

KokoroAneVariant KokoroAneManager::variant() const {
    return core_->variant;
}

}  // namespace aurelon
