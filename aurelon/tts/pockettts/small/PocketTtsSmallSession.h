#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "aurelon/shared/SeededRNG.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSessionDriver.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsStateEngine.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizer.h"

namespace aurelon {

class AppLogger;
class PocketTtsSmallEngine;
struct PocketTtsSmallConstants;

// Speech from a small pack for texts that arrive one after another, in one voice, with one
// temperature and one seeded noise generator. Each text is an utterance: cleaned up (the pack's own
// normaliser, else dashes to "," and typographic single quotes to "'"), cut into chunks that fit the
// token limit and the cache, and spoken chunk by chunk: the voice's cache restored, the chunk's
// text prefilled, then frames until the end of speech and its tail, or the frame budget. Each frame
// is handed out as soon as it is decoded; the noise generator runs on from frame to frame, chunk to
// chunk and text to text.
//
// Made by PocketTtsSmallManager, which starts it. Thread-safe: enqueue, finish and cancel may be
// called from any thread; generation runs on a thread of its own, which keeps the session alive
// until the loop ends.
class PocketTtsSmallSession : public std::enable_shared_from_this<PocketTtsSmallSession> {
    struct Passkey {};

public:
    using Fp16Snapshot = PocketTtsStateEngine::Fp16Snapshot;
    using TextNormalizer = std::function<std::string(std::string_view)>;

    struct Parts {
        std::unique_ptr<PocketTtsSmallEngine> engine;  // the session's own
        std::shared_ptr<const PocketTtsSmallConstants> constants;
        std::shared_ptr<const Fp16Snapshot> voiceSnapshot;  // the cache after the voice, shared
        float temperature = 0;
        std::uint64_t seed = 0;
        TextNormalizer textNormalizer;  // empty: the default clean-up
    };

    // Not generating yet: start() does that.
    static std::shared_ptr<PocketTtsSmallSession> make(Parts parts);
    PocketTtsSmallSession(Passkey, Parts parts);
    PocketTtsSmallSession(const PocketTtsSmallSession&) = delete;
    PocketTtsSmallSession& operator=(const PocketTtsSmallSession&) = delete;

    // Every frame of every utterance in order. Ends normally once the input is closed and spoken, or
    // after a cancellation; with the error that stopped generation otherwise (after the frames made
    // before it). The session cancels itself when the reader cancels the stream, when `stop` is
    // requested, or when the last copy of every stream handed out goes away.
    PocketTtsSynthesizer::FrameStream frames(std::stop_token stop = {});

    // Queues a text; never waits. Dropped once the input is closed.
    void enqueue(std::string text);
    // Closes the input; what is queued is still spoken.
    void finish();
    // Stops generation at its next test (before a text, a chunk or a frame), closes the input and
    // returns once the loop has ended. Never fails.
    void cancel();
    // Starts the generation loop; once.
    void start();

    int voicePosition() const { return voicePosition_; }
    float temperature() const { return temperature_; }

    // One frame's noise: per value two unit draws u1 then u2, scale × √(−2 ln(u1 + ε)) × cos(c × u2)
    // in single precision, ε the smallest positive float and c 2π rounded to a float (0x40C90FDA).
    static void drawNoise(SeededRNG& rng, float scale, std::span<float> noise);
    // The default clean-up of a text: "–" and "—" to ",", "’" and "‘" to "'".
    static std::string replaceDashesAndQuotes(std::string_view text);

    static const AppLogger& logger();

private:
    void generateLoop(std::stop_token stop);
    void generateChunk(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                       int utteranceIndex, std::stop_token stop);

    std::unique_ptr<PocketTtsSmallEngine> engine_;
    std::shared_ptr<const PocketTtsSmallConstants> constants_;
    std::shared_ptr<const Fp16Snapshot> voiceSnapshot_;
    int voicePosition_ = 0;
    float temperature_ = 0;
    SeededRNG rng_;
    TextNormalizer textNormalizer_;
    PocketTtsSessionDriver driver_;
};

}  // namespace aurelon
