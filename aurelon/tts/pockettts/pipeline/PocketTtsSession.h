#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/SeededRNG.h"
#include "aurelon/tts/pockettts/PocketTtsLanguage.h"
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsBundle.h"
#include "aurelon/tts/pockettts/assets/PocketTtsVoiceData.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsKVCache.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsLayerKeys.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimi.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimiKeys.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsModelStore.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSessionConstruction.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSessionDriver.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizer.h"
#include "platform/dispatch/AsyncStream.h"

namespace aurelon {

class PocketTtsStateEngine;

// Speech for text that arrives piece by piece, in one voice: each enqueued text is an utterance, cut
// into chunks and rendered frame by frame into one continuous stream of 80 ms frames. The voice is
// prefilled once (into a key/value cache at construction, or into the stateful engine's snapshot at
// the first chunk); every chunk starts from it, while the Mimi state and the noise run on from chunk
// to chunk and utterance to utterance.
//
// Made only by PocketTtsSynthesizer::makeSession / makeStateSession, already generating on a thread of
// its own. Thread-safe: enqueue, finish and cancel may be called from any thread at any time.
class PocketTtsSession : public std::enable_shared_from_this<PocketTtsSession> {
    struct Passkey {};

public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    // The cache-model session (separate conditioner, flow-LM step, flow decoder, Mimi decoder).
    struct CacheModels {
        PocketTtsSynthesizer::KVCacheState voiceKVSnapshot;
        PocketTtsSynthesizer::CacheModelSet models;  // its Mimi decoder and keys are also in Common
    };
    // The stateful session: the multifunction model's two functions and the voice to prefill.
    struct StateModels {
        PocketTtsStateModels models;
        PocketTtsVoiceData voiceData;
    };
    // What both kinds share.
    struct Common {
        PocketTtsSynthesizer::MimiState mimiState;
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        Model mimiModel;
        PocketTtsMimiKeys mimiKeys;
        std::shared_ptr<platform::coreml::MLMultiArray> bosEmb;
        float temperature = 0;
        std::uint64_t seed = 0;
        PocketTtsLanguage language = PocketTtsLanguage::english;
        int maxTokensPerChunk = 0;  // requested; the session keeps what the voice leaves room for
    };

    // The two kinds, not yet generating (start() does that). Fail with the chunk budget's error of
    // effectiveMaxTokensPerChunk, or for a voice cache position that cannot be read.
    static std::shared_ptr<PocketTtsSession> make(CacheModels cache, Common common);
    static std::shared_ptr<PocketTtsSession> make(StateModels state, Common common);
    PocketTtsSession(Passkey, std::optional<CacheModels> cache, std::optional<StateModels> state,
                     Common common);
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // Every frame of every utterance in order (utteranceIndex set). Ends normally after finish() and
    // the last queued text or after cancel(), with the error of a failed chunk otherwise. The session is
    // cancelled when the reader cancels the stream, when `stop` is requested, or when the last copy of
    // every stream handed out goes away.
    PocketTtsSynthesizer::FrameStream frames(std::stop_token stop = {});

    // Queues a text (an utterance); never waits for generation. Dropped once the input is closed.
    void enqueue(std::string text);
    // Closes the text input; queued text is still rendered.
    void finish();
    // Stops generation and returns once the generation loop has ended: no frame follows. Queued text is
    // dropped. Returns at once when the loop has already ended.
    void cancel();

    int maxTokensPerChunk() const { return maxTokensPerChunk_; }
    int voiceCachePosition() const { return voiceCachePosition_; }
    float temperature() const { return common_.temperature; }
    bool isStateful() const { return state_.has_value(); }

    // Starts the generation loop; the constructions call it once before handing the session out.
    void start();

private:
    void generateLoop(std::stop_token stop);
    void generateChunk(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                       int utteranceIndex, std::stop_token stop);
    void generateChunkCache(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                            int utteranceIndex, std::stop_token stop);
    void generateChunkStateful(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                               int utteranceIndex, std::stop_token stop);
    PocketTtsStateEngine& stateEngine();
    const std::any& stateVoiceFp16Snapshot(PocketTtsStateEngine& engine);
    // The end-of-chunk rule shared by both kinds: a chunk the cache bounded must have finished speaking.
    static void checkChunkEnd(int budget, int room, std::optional<int> eosStep, int tail, int position);

    AppLogger logger_;
    std::optional<CacheModels> cache_;
    std::optional<StateModels> state_;
    Common common_;
    int voiceCachePosition_ = 0;
    int maxTokensPerChunk_ = 0;
    SeededRNG rng_;
    // The stateful engine and the voice's snapshot, made at the first stateful chunk.
    std::unique_ptr<PocketTtsStateEngine> stateEngine_;
    std::any stateVoiceSnapshot_;
    // The text queue, the frame channel and the loop's thread; destroyed first.
    PocketTtsSessionDriver driver_;
};

}  // namespace aurelon
