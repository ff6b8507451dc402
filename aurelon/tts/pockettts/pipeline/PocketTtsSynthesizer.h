#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "aurelon/tts/pockettts/PocketTtsLanguage.h"
#include "platform/dispatch/AsyncStream.h"

namespace aurelon {

class AppLogger;
struct PocketTtsVoiceData;

// PocketTTS synthesis in the placements that run the flow language model as separate models: a text
// becomes 24 kHz audio, whole or as a stream of 80 ms frames. The operations find the language pack's
// models in the model store the caller bound (withModelStore, PocketTtsSynthesizerContext.h); without
// one they fail with processingFailed("PocketTtsSynthesizer requires a model store context.").
namespace PocketTtsSynthesizer {

// One generated frame: 1920 samples at 24000 Hz as the Mimi decoder returned them, its number within
// its chunk, its chunk's number and the text's chunk count (utteranceIndex: sessions only).
struct AudioFrame {
    std::vector<float> samples;
    int frameIndex = 0;
    int chunkIndex = 0;
    int chunkCount = 0;
    std::optional<int> utteranceIndex;
    bool operator==(const AudioFrame&) const = default;
};

struct SynthesisResult {
    std::vector<std::uint8_t> audio;  // 16-bit mono WAV at 24000 Hz, peak-normalised
    std::vector<float> samples;       // as generated (de-essed when asked), not normalised
    int frameCount = 0;
    std::optional<int> eosStep;  // never set by synthesize
};

// The frames of one synthesis, produced on a thread of their own into an unbounded buffer: the
// producer never waits for the reader. The stream ends after the last frame, with the error that
// stopped generation (after the frames made before it), or early and without error when the reader
// gives up: cancel(), a requested stop_token in next(), or the last copy of the stream going away, each
// stop the producer before its next step (the last copy waits for it to end).
class FrameStream {
public:
    using Stream = platform::dispatch::AsyncStream<AudioFrame>;

    // `producer` is whatever makes the frames; it goes away with the last copy of the stream, after the
    // stream was cancelled.
    FrameStream(Stream stream, std::shared_ptr<void> producer);

    // The next frame in order; nothing at the end. Rethrows the error the stream ended with. A
    // requested `stop` cancels the stream (nothing is returned).
    std::optional<AudioFrame> next(std::stop_token stop = {});
    void cancel();

private:
    Stream stream_;
    std::shared_ptr<void> producer_;
};

// The whole text spoken with the pack's voice `voice`: every frame of synthesizeStreaming joined end to
// end, across chunks too; with `deEss` high-passed at 80 Hz and shelved at 6 kHz (-3 dB); then WAV
// bytes. An absent temperature is the language's default, an absent seed a fresh one. A stream that
// ends with an error fails the call with it (nothing partial is returned); a requested `stop` fails it
// with platform::dispatch::CancellationError.
SynthesisResult synthesize(std::string_view text, std::string_view voice, std::optional<float> temperature,
                           std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                           PocketTtsLanguage language, std::stop_token stop = {});
SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                           std::optional<float> temperature, std::optional<std::uint64_t> seed, bool deEss,
                           int maxTokensPerChunk, PocketTtsLanguage language, std::stop_token stop = {});

// The text chunked for the voice and spoken chunk by chunk: each chunk gets a fresh key/value cache
// holding the voice and its text, then frames follow until end of speech (a logit above -4, plus a
// few frames) or the chunk's frame budget; the Mimi state and the noise carry over from chunk to
// chunk. Fails before any stream exists for a missing store or model, an unknown voice, a voice that
// requireFiniteVoice refuses, a chunk budget that cannot be met, a temperature checkedTemperature refuses, or
// a Mimi start state that cannot be built; later failures end the stream. A requested `stop` (also one
// requested later) ends generation at its next check.
FrameStream synthesizeStreaming(std::string_view text, std::string_view voice,
                                std::optional<float> temperature, std::optional<std::uint64_t> seed,
                                int maxTokensPerChunk, PocketTtsLanguage language, std::stop_token stop = {});
FrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                std::optional<float> temperature, std::optional<std::uint64_t> seed,
                                int maxTokensPerChunk, PocketTtsLanguage language, std::stop_token stop = {});

// The one-shot driver's second half: every frame of `frames` joined end to end (no gap, overlap or
// fade, across chunks too), with `deEss` high-passed at 80 Hz and shelved at 6 kHz (-3 dB, the shelf
// of the post-processing chain at 24 kHz, fixed), then WAV bytes of the peak-normalised samples. Logs
// the frame count and the time since `start`. A stream that ends with an error fails the call with it;
// a requested `stop` fails it with platform::dispatch::CancellationError.
SynthesisResult joinFrames(FrameStream frames, bool deEss, std::stop_token stop = {},
                           std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

// The clean-up of whole-text audio at 24 kHz, in place: the 80 Hz high-pass, then (from 3 samples on)
// the 6 kHz shelf of -3 dB with its coefficients fixed as floats, so every build gives the same audio.
void deEss(std::span<float> samples);

// The logger of the synthesiser and its parts (category "PocketTtsSynthesizer").
const AppLogger& logger();

}  // namespace PocketTtsSynthesizer
}  // namespace aurelon
