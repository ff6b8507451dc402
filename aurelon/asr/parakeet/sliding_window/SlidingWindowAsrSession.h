#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrConfig.h"
#include "aurelon/asr/parakeet/streaming/StreamingModelVariant.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioSampleSource.h"

namespace aurelon {

struct AsrModels;
class SlidingWindowAsrManager;
class StreamingAsrManager;

// Several live audio sources at once (the microphone and the computer's own output): one Parakeet v3
// model set, downloaded and loaded once, shared by a sliding-window recogniser per source; and, per
// source, one engine of the streaming catalogue, which loads its own models.
//
//   SlidingWindowAsrSession session;
//   auto microphone = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
//   auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
//   microphone->streamAudio(buffer);           // the caller feeds each recogniser itself
//   session.cleanup();                         // cancels the streams, resets the engines
//
// Operations run one at a time, each whole (loading included): overlapping loads load once, and
// overlapping requests for one source's stream or engine make one recogniser or engine, which both
// callers get. The session holds its recognisers and engines until they are removed or cleanup()
// runs; a caller may keep one alive after that.
class SlidingWindowAsrSession {
public:
    using Streams = std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>;
    using Engines = std::map<AudioSource, std::shared_ptr<StreamingAsrManager>>;

    SlidingWindowAsrSession();
    ~SlidingWindowAsrSession();
    SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
    SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

    // Downloads (into the default models folder) and loads the v3 set with the 8-bit encoder, unless
    // it is loaded already. A failure is passed on and nothing is kept.
    void loadModels();
    // The source's recogniser, started and streaming; the one it has when it has one (the given
    // configuration then changes nothing). Loads the shared set first when needed. A failure to
    // load, to install the models or to start (for instance SlidingWindowAsrError::invalidConfiguration)
    // is passed on and registers nothing.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source,
                                                          const SlidingWindowAsrConfig& config);
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Forgets the source's recogniser without stopping it.
    void removeStream(AudioSource source);
    Streams activeStreams() const;

    // The source's engine of the variant, with its models loaded; the one it has when it has one,
    // whatever its variant. A failure to load is passed on and registers nothing.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    // Forgets the source's engine without resetting it.
    void removeEngine(AudioSource source);

    // Cancels every recogniser, resets every engine (their failures ignored), forgets them all and
    // drops the model set; the session can then be used anew.
    void cleanup() noexcept;

    std::shared_ptr<const AsrModels> loadedModels() const;

private:
    void loadModelsLocked();

    AppLogger logger_{"SlidingWindowSession"};
    // Held for every whole operation.
    mutable std::mutex mutex_;
    std::shared_ptr<const AsrModels> loadedModels_;
    Streams streams_;
    Engines engines_;
};

}  // namespace aurelon
