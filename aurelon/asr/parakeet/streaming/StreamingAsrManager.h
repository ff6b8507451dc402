#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace platform::avfoundation {
class AVAudioPCMBuffer;
}

namespace aurelon {

// The one interface through which a caller drives any streaming recogniser:
//
//   std::unique_ptr<StreamingAsrManager> engine = ...;
//   engine->setPartialTranscriptCallback([](const std::string& text) { show(text); });
//   engine->loadModels();                         // downloads into the model cache when needed
//   for (auto& buffer : microphone) {
//       engine->appendAudio(*buffer);             // any rate and channel count; no recognition yet
//       engine->processBufferedAudio();           // every complete chunk; fires the callback
//   }
//   std::string text = engine->finish();          // the rest of the audio; the final transcript
//   engine->reset();                              // a new stream on the same models
//   engine->cleanup();                            // releases the models
//
// Every engine serialises its own operations and may be used from any thread. Operations that run
// recognition take an optional stop token: cancellation is honoured between chunks (a chunk in
// flight finishes) and is reported as platform::dispatch::CancellationError.
//
// Side interfaces: an engine may also offer StreamingAsrTokenTimestampProvider,
// StreamingAsrRawTokenProvider or StreamingAsrEouProvider. A caller holding only this interface
// asks at run time:
//
//   if (auto* eou = dynamic_cast<StreamingAsrEouProvider*>(engine.get())) use(eou->getEouTimestampsMs());
class StreamingAsrManager {
public:
    using PartialTranscriptCallback = std::function<void(const std::string& transcript)>;

    virtual ~StreamingAsrManager() = default;

    // A human-readable name of the engine and its chunk size, for logs and user interfaces.
    virtual std::string displayName() const = 0;
    // Makes the engine ready with its default model set: fetches missing files into the model cache
    // and loads them. Must complete before audio is processed.
    virtual void loadModels(std::stop_token stop = {}) = 0;
    // Converts one buffer to 16 kHz mono float and appends it to the pending audio; recognises
    // nothing. A conversion error is passed on and nothing is appended. Never waits for a chunk in
    // flight.
    virtual void appendAudio(const platform::avfoundation::AVAudioPCMBuffer& buffer) = 0;
    // Runs recognition over every complete chunk of pending audio, updating the transcript and
    // firing the partial-transcript callback.
    virtual void processBufferedAudio(std::stop_token stop = {}) = 0;
    // Processes what is left of the pending audio and returns the final transcript of the stream.
    virtual std::string finish(std::stop_token stop = {}) = 0;
    // Forgets the stream (audio, tokens, recurrent and cache state); keeps the loaded models.
    virtual void reset() = 0;
    // Releases the models and all stream state; loadModels() makes the engine usable again.
    virtual void cleanup() noexcept = 0;
    // Installs or replaces the callback that receives the whole transcript so far whenever
    // recognition produced new tokens. It is called from the thread that runs recognition, never
    // while the engine holds its own lock, so it may call back into the engine.
    virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
    // The transcript so far, without processing anything.
    virtual std::string getPartialTranscript() const = 0;
};

// For each recognised token, in order, its time in milliseconds from the start of the stream.
class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    virtual std::vector<std::int64_t> getTokenTimestampsMs() const = 0;
};

// For each recognised token, in order, its vocabulary piece as stored (word-start marker included).
class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

// The stream time in milliseconds of each confirmed end of utterance.
class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    virtual std::vector<std::int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace aurelon
