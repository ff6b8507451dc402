#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing {
class LocalHub;
}

namespace testing::parakeet {

// Small Parakeet TDT model sets for tests: every bundle has the feature names, data types and shapes
// the recogniser loads, and the weights make a greedy TDT loop emit a scripted token sequence.
//
//   namespace tp = testing::parakeet;
//   tp::ModelSetScript script;
//   script.tokens = {{17, 3, 1}, {18, 4, 0}, {19, 4, 2}};   // id, frame, duration class
//   script.pieces = {{17, "▁hel"}, {18, "lo"}, {19, "▁world"}};
//   tp::writeModelSet(models / repo.folderName(), tp::ModelVersion::v3, script);
//   tp::serveOnHub(hub, models / repo.folderName(), repo.remotePath(), repo.subPath(), repo.revision());
//
// How the models steer the loop (all exact in 32-bit floats):
// - the encoder writes frame t (counted from the start of its input) as t * a, a fixed +-1 pattern over
//   the hidden width, so every frame vector names its own index;
// - the decoder counts the non-blank tokens fed to it in its cell state (the count rises by one for
//   every non-blank "targets"; the blank leaves it alone) and outputs count * b, a fixed +-1 pattern
//   over the 640 values; the hidden state carries the same count;
// - the joint recovers (frame, count) from its two inputs and looks the decision up in a table: the
//   scripted token whose position in the script is the count and whose frame is the frame, else a
//   blank whose duration class jumps towards the frame of the next scripted token (at most the largest
//   class), or the largest class once the script is spent.
// Every non-blank token fed to the decoder advances the script, also a token fed again because the
// loop lost its cached decoder output (for example after a window ending in punctuation).

// The Parakeet TDT model versions (same cases and order as the recogniser's).
enum class ModelVersion { v2, v3, reprise, summit, tessel2, tessel25, wren3, wren3Clean, tdtCtc110m, tdtJa };

const std::vector<ModelVersion>& allModelVersions();
// "v2", "v3", ..., "tdtJa".
const char* versionName(ModelVersion version);

// What a version's set is made of.
struct VersionLayout {
    std::int32_t blankId = 8192;  // also the number of ordinary pieces
    std::int64_t decoderLayers = 2;
    std::int64_t encoderHiddenSize = 1024;
    bool fusedEncoder = false;  // the preprocessor also encodes (no encoder bundle)
    bool topK = false;          // the joint has "top_k_ids" / "top_k_logits"
    std::string preprocessorFile = "Preprocessor.mlmodelc";
    std::optional<std::string> encoderFile = std::string("Encoder.mlmodelc");
    std::string decoderFile = "Decoder.mlmodelc";
    std::string jointFile = "JointDecision.mlmodelc";
    std::string vocabularyFile = "parakeet_vocab.json";
};

VersionLayout layoutOf(ModelVersion version);
// The v3 encoder file of a precision raw value ("int8", "int8-v2", "int4").
std::string v3EncoderFile(const std::string& precision);

// Fixed sizes of every set.
inline constexpr std::int64_t kSampleRate = 16000;
inline constexpr std::int64_t kWindowSamples = 240000;
inline constexpr std::int64_t kHopSamples = 160;  // one mel frame
inline constexpr std::int64_t kSamplesPerEncoderFrame = 1280;
inline constexpr std::int64_t kMelBins = 128;
inline constexpr std::int64_t kDecoderWidth = 640;
inline constexpr std::int64_t kDurationClasses = 5;  // durations 0...4
inline constexpr std::int64_t kTopK = 4;

// Mel frames of n samples (n / 160 + 1) and encoder frames of m mel frames ((m - 1) / 8 + 1, the three
// stride-2 subsamplings): 240,000 samples give 1,501 mel frames and 188 encoder frames.
std::int64_t melFrames(std::int64_t samples);
std::int64_t encoderFrames(std::int64_t melFrames);
// Mel frames of an enc_<ms>ms ladder function: ms / 10 + 1 (15000 ms -> 1501).
std::int64_t ladderMelFrames(std::int64_t milliseconds);

struct Candidate {
    std::int32_t tokenId = 0;
    float logit = 0;
};

struct ScriptedToken {
    std::int32_t tokenId = 0;
    std::int64_t frame = 0;          // the frame (counted from the window's start) the joint emits it at
    std::int64_t durationClass = 1;  // the joint's "duration" output with the token
    float probability = 0.9f;        // "token_prob"
    // Top-K joints: the candidates after the token itself (whose logit is `logit`), best first.
    float logit = 8.0f;
    std::vector<Candidate> alternatives;
};

enum class VocabularyFormat {
    array,   // ["piece0", "piece1", ...]
    object,  // {"0": "piece0", "1": "piece1", ...}
};

struct ModelSetScript {
    // In emission order; token k is emitted when the decoder has been fed k non-blank tokens.
    std::vector<ScriptedToken> tokens;
    // Pieces of the vocabulary; every other id below the blank gets "▁tok<id>".
    std::map<std::int32_t, std::string> pieces;
    VocabularyFormat vocabularyFormat = VocabularyFormat::array;
    // Written as the vocabulary file instead of the generated one (for tests of malformed files).
    std::optional<std::string> vocabularyText;
    float blankProbability = 0.95f;
};

struct ModelSetOptions {
    // The encoder ladder: enc_<ms>ms functions added to the encoder bundle beside its full-length
    // "main" (which takes up to 1,501 mel frames, flexible). Empty: a single-function encoder.
    std::vector<std::int64_t> ladderMilliseconds = {5000, 10000, 15000};
    // v3 only: the encoder files to write (by precision); empty means "Encoder.mlmodelc".
    std::vector<std::string> encoderFiles;
    // Also writes the optional "CtcHead.mlmodelc" (a tiny model, not steered by the script).
    bool ctcHead = false;
    // Feed-forward layers (hidden -> encoderWorkWidth -> hidden, ReLU between) the encoder runs over
    // every frame, so that a window costs real work, as a real encoder's does (for benchmarks). Their
    // result reaches the output multiplied by zero, so the script decodes exactly as without them.
    std::int64_t encoderWorkLayers = 0;
    std::int64_t encoderWorkWidth = 1024;
    // When set, the encoder's frames are all zero unless the "encoder_length" it computes from the
    // "mel_length" it is told is at least this: the joint then reads frame 0 everywhere and, with no
    // token scripted at frame 0, emits only blanks. A set whose decode depends on the length it is
    // given, as a real encoder's attention mask makes it.
    std::optional<std::int64_t> silentBelowEncoderLength;
    // When set, the pitch of the audio chooses the words, so a test can tell what was heard: the
    // preprocessor measures the two tones (Hz; multiples of 100 below 8,000, so that a 160-sample hop
    // holds whole periods of both) in every hop and writes their power into mel bins 0 and 1; the
    // encoder marks a window's frames with the voice that was louder over the whole window (the
    // second only when strictly louder, so silence is the first); the joint adds `voiceIdShift` to
    // every token it emits in the second voice's windows. A script of "good" "day" whose pieces also
    // name the shifted ids "hello" "world" then hears the first tone as "good day" and the second as
    // "hello world".
    std::optional<std::array<double, 2>> voiceTones;
    std::int32_t voiceIdShift = 100;
    // When set, "encoder_length" is a Float32 output holding NaN, as a broken export gives; the frames
    // are unchanged.
    bool notANumberEncoderLength = false;
};

// The written set: where each file went.
struct WrittenModelSet {
    std::filesystem::path folder;
    VersionLayout layout;
    std::vector<std::string> files;  // names inside the folder, bundles and vocabulary
};

// Writes the version's set into `folder` (created when missing).
WrittenModelSet writeModelSet(const std::filesystem::path& folder, ModelVersion version,
                              const ModelSetScript& script, const ModelSetOptions& options = {});

// The vocabulary map the script writes (id -> piece), and the JSON text of it.
std::map<std::int32_t, std::string> vocabularyOf(const ModelSetScript& script, std::int32_t blankId);
std::string vocabularyJson(const ModelSetScript& script, std::int32_t blankId);

// What a greedy TDT loop over the set should yield for one fresh decode of `frames` encoder frames
// from frame 0: token ids, frames, duration classes (before the loop's own adjustments such as the
// second-symbol rule), in order. Tokens at frames at or past `frames` are not reached.
struct ExpectedToken {
    std::int32_t tokenId;
    std::int64_t frame;
    std::int64_t durationClass;
};
std::vector<ExpectedToken> expectedTokens(const ModelSetScript& script, std::int64_t frames);

// Publishes every file of a written set on the hub under repository `remotePath` ("owner/name"),
// inside `subPath` when the set is one folder of the repository, at `revision`.
void serveOnHub(LocalHub& hub, const std::filesystem::path& folder, const std::string& remotePath,
                const std::optional<std::string>& subPath = std::nullopt,
                const std::string& revision = "main");

// Real-sized decoder and joint for timing the decoding loop: the widths of the version (embedding of
// blankId + 1 tokens by 640, an LSTM of `decoderLayers` layers of 640, a joint projecting the encoder
// width and 640 to 640 and then to blankId + 1 token logits and 5 duration logits), seeded random
// fp16 weights. Writes the version's decoder and joint files into `folder`.
struct RealSizedOptions {
    std::uint32_t seed = 1;
    bool topK = false;  // adds "top_k_ids" / "top_k_logits" (64 candidates)
};
void writeRealSizedDecoderAndJoint(const std::filesystem::path& folder, ModelVersion version,
                                   const RealSizedOptions& options = {});

}  // namespace testing::parakeet
