#pragma once

// The state of UnifiedAsrManager, shared by its source files.

#include <mutex>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"
#include "aurelon/asr/parakeet/tdt/AsrVocabulary.h"
#include "aurelon/asr/parakeet/unified/UnifiedAsrManager.h"
#include "aurelon/asr/parakeet/unified/UnifiedMelExtractor.h"
#include "aurelon/asr/parakeet/unified/UnifiedRnntDecoder.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/StreamingResampler.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

// The tokenizer of a loaded set with the token classes the seam merge needs, made once per load.
struct UnifiedVocabularyTables {
    std::shared_ptr<const Tokenizer> tokenizer;
    std::shared_ptr<const AsrVocabulary> vocabulary;
    std::shared_ptr<const ChunkProcessor::TokenClasses> classes;

    explicit UnifiedVocabularyTables(std::shared_ptr<const Tokenizer> tokenizer);
};

struct UnifiedAsrManager::Impl {
    explicit Impl(platform::coreml::MLModelConfiguration configuration);

    AppLogger logger{"UnifiedOffline"};
    // Thread-safe; converts whole buffers for transcribe() outside the lock.
    AudioConverter audioConverter;

    // Held while a window uses the mel front end and the decoder (windows run one at a time), and by
    // reset() to reset the decoder. Taken before `mutex`, never while a callback runs.
    std::mutex windowMutex;
    // Guards everything below; held only briefly, never during a prediction or a callback.
    mutable std::mutex mutex;

    platform::coreml::MLModelConfiguration mlConfiguration;
    std::shared_ptr<platform::coreml::MLModel> encoder;
    std::shared_ptr<platform::coreml::MLModel> decoder;
    std::shared_ptr<platform::coreml::MLModel> jointDecision;
    std::shared_ptr<UnifiedRnntDecoder> rnntDecoder;
    std::shared_ptr<const UnifiedVocabularyTables> vocabulary;
    std::shared_ptr<UnifiedMelExtractor> melExtractor;
    std::shared_ptr<platform::coreml::MLMultiArray> promptIdArray;

    // Appended buffers at another format go through one converter (guarded by `mutex`, so buffers
    // enter it in the order their samples are buffered); finish() takes its tail with the buffered
    // audio, and reset() drops it.
    StreamingResampler resampler{audioConverter};
    std::vector<float> bufferedSamples;
    // Moves on with every reset(), so a failed finish() gives its audio back only to the same stream.
    std::uint64_t streamGeneration = 0;
    std::string lastTranscript;
    PartialTranscriptCallback partialCallback;
    ProgressHandler progressHandler;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting;
    UnifiedOfflineStatistics statistics;
};

}  // namespace aurelon
