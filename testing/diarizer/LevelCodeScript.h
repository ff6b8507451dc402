#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

// Who-speaks-when scripts for the diarizer tests, and the level-code segmentation model that reads
// them. A scripted recording holds a constant sample value (a level code) while a speaker, several
// speakers or nobody talks; the segmentation model ("audio" [n, 1, 160000] -> [n, 589, K]) reads the
// sample at the centre of each of its 589 frames and scores each powerset class by how close that
// value is to the class's codes, so its winning class per frame is known exactly:
//
//   namespace td = testing::diarizer;
//   td::Script script{25.0, {{0, 1.0, 6.0}, {1, 5.0, 12.0}, {3, 14.0, 20.0}}};
//   std::vector<float> audio = td::renderAudio(script);          // speakers 0 and 1 overlap 5-6 s
//   td::writeSegmentationModel(folder / "Segmentation.mlmodelc");
//   auto weights = td::expectedSpeakerWeights(audio, 32000);     // 589 rows of 3, window at 2 s
//
// The code table (fixed):
//   silence                        level 0            class 0
//   speaker p (0 to 7)             level 0.05 (p + 1) class 1 + p % 3 (local slot p % 3)
//   overlap classes 4, 5, 6, 7     levels 0.45 ... 0.60 (slots {0,1}, {0,2}, {1,2}, {0,1,2})
//   class 8                        level 0.65         (only models with more than 8 classes)
// A class score is 2000 (2 L x - L^2) for the class's best code L at sample value x, so the nearest
// code wins with a margin of at least 5 in every score.

namespace testing::diarizer {

inline constexpr std::int64_t kSampleRate = 16000;
inline constexpr std::int64_t kWindowSamples = 160000;
inline constexpr std::int64_t kSegmentationFrames = 589;
inline constexpr int kPowersetClasses = 7;
inline constexpr int kMaxSpeakers = 8;
inline constexpr float kCodeSharpness = 2000.0f;

struct LevelCode {
    float level = 0;
    int powersetClass = 0;
    int speaker = -1;  // the scripted speaker, -1 for silence and overlaps
};

// Every code, silence first, then speakers 0 to 7, overlap classes 4 to 7 and class 8.
const std::vector<LevelCode>& levelCodes();
float speakerLevel(int speaker);
int localSlot(int speaker);
// The scripted speaker whose level a sample holds; -1 for silence, overlaps and other values.
int speakerOfLevel(float value);
// The level of powerset class 4 to 8 (the overlaps and the extra class).
float classLevel(int powersetClass);

struct Turn {
    int speaker = 0;
    double startSeconds = 0;
    double endSeconds = 0;
};

struct Script {
    double durationSeconds = 0;
    std::vector<Turn> turns;
};

// The recording at 16 kHz: sample i lies in a turn when start <= i / 16000 < end (bounds rounded to
// the nearest sample). Nobody: 0; one speaker: its level; several: the level of the overlap class of
// their slots (they must sit in different slots, at most three).
std::vector<float> renderAudio(const Script& script);

// Centre sample of segmentation frame f within its window: floor((2f + 1) W / 2F).
std::int64_t frameCentre(std::int64_t frame);
// The class a model of `classes` classes gives a sample value (the nearest code it has).
int classOfLevel(float value, int classes = kPowersetClasses);
// The winning class of each frame of the window starting at `windowStart` (zero past the audio).
std::vector<int> expectedClasses(std::span<const float> audio, std::int64_t windowStart,
                                 int classes = kPowersetClasses);
// F rows of three 0/1 weights: the local speakers of each frame's winning class (class 7 and above
// are all three).
std::vector<std::vector<float>> expectedSpeakerWeights(std::span<const float> audio, std::int64_t windowStart,
                                                       int classes = kPowersetClasses);

struct SegmentationOptions {
    enum class Batch {
        fixedOne,    // "audio" [1, 1, 160000]
        range,       // [1...maxBatch, 1, 160000]
        enumerated,  // one of [1, 1, 160000], [2, 1, 160000], ..., [maxBatch, 1, 160000]
    };
    Batch batch = Batch::range;
    std::int64_t maxBatch = 32;
    std::string outputName = "segments";
    int classes = kPowersetClasses;
    int outputRank = 3;                      // 2: [589, K] (fixed batch of one); 4: [n, 1, 589, K]
    std::string outputDataType = "Float32";  // "Float16" makes the runtime return half precision
    bool emptyBatch = false;                 // the scores are [0, 589, K]: a batch of none
    // Extra outputs written before the scores (their names sort first), each a copy of the scores.
    std::vector<std::string> extraOutputs;
    // Adds about 1.5 M weights and their work over the whole window (the published model's size),
    // contributing zero to the scores.
    bool realSized = false;
};

// Writes the level-code segmentation model.
void writeSegmentationModel(const std::filesystem::path& bundle, const SegmentationOptions& options = {});

}  // namespace testing::diarizer
