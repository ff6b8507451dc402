#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing::molvane {

// The Molvane synthesis repositories for tests, in the real bundle format with the models' feature
// names, element types and flexible shapes, whose scripted programs make the outputs follow the inputs
// in a known way:
//
//   namespace tm = testing::molvane;
//   tm::writeSynthesisRepository(folder, tm::Version::v13);   // both models and vocab.json
//   tm::writeRepository(g2pFolder);                           // the converter (MolvaneG2PFiles.h)
//
// MolvaneText ("input_ids" int32 [1, n], n 3...512, and "voice" int32 [1] unless version 1.0):
// - "duration" [1, n] = id × 0.5 (frames at speed 1: id 3 gives 1.5, id 5 gives 2.5);
// - "d" [1, 224, n]: d[c, t] = id[t] × 4096 + 256 × (voice + 1) + c (no voice term for 1.0);
// - "asr_tok" [1, 512, n]: asr[c, t] = id[t] × 4096 + c.
// MolvaneAcoustic ("en" [1, 224, F], "asr" [1, 512, F], "noise" [1, 1, 600 F], "voice" unless 1.0):
// "audio" [1, 600 F] where frame f's 600 samples are en[0, 0, f], asr[0, 0, f], the voice index (−1
// without one), then noise samples 3 ... 599 of the frame. So every value is exact for ids below 4096
// and the token, the voice of both models and the noise of each frame can be read back.

enum class Version { v10, v12, v13 };

inline constexpr std::int64_t kIdScale = 4096;
inline constexpr std::int64_t kVoiceScale = 256;
inline constexpr std::int64_t kSamplesPerFrame = 600;
// Leading samples of each frame that are not noise.
inline constexpr std::int64_t kFrameHeader = 3;

struct TextOptions {
    enum class D { standard, rank2, shortByOne } d = D::standard;
    // "duration" handed out as float16.
    bool float16Duration = false;
    // "duration" = id × 0.5 ÷ 0: infinite for positive ids, NaN for 0.
    bool nonFiniteDuration = false;
};

struct AcousticOptions {
    // The output is called "samples" instead of "audio".
    bool audioMissing = false;
    // > 0: the model also does, times zero, two residual feed-forward layers of this width over the
    // 736 channels of every frame, so a benchmark pays what a real acoustic model costs.
    std::int64_t costWidth = 0;
};

void writeTextModel(const std::filesystem::path& bundle, bool voiceInput, const TextOptions& options = {});
void writeAcousticModel(const std::filesystem::path& bundle, bool voiceInput, const AcousticOptions& options = {});

// The phoneme symbols of "vocab.json", in id order from 1: the space, punctuation, ASCII letters and
// digits, "[]{}#-", the IPA letters and marks of the test lexicons and of the converter's tables.
const std::u32string& vocabSymbols();
// The id of a symbol (0 when the vocabulary lacks it).
std::int32_t vocabId(char32_t symbol);
std::string vocabJson();

struct RepositoryOptions {
    TextOptions text;
    AcousticOptions acoustic;
};

// "MolvaneText.mlmodelc", "MolvaneAcoustic.mlmodelc" and "vocab.json" into `folder`; the voice input
// for 1.2 and 1.3. Returns the names written.
std::vector<std::string> writeSynthesisRepository(const std::filesystem::path& folder, Version version,
                                                  const RepositoryOptions& options = {});

}  // namespace testing::molvane
