#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing::vesktts {

// The VeskTts repository for tests, in the real bundle format with the models' feature names, element
// types and fixed shapes, whose scripted programs make the audio follow the tokens and the seed in a
// known way:
//
//   namespace tv = testing::vesktts;
//   tv::writeRepository(published);                     // gpu/, ane/, vocoder/, tokens.txt, config.json
//   hub.addTree(Repo(Repo::vesktts).remotePath(), published, "");
//
// What the models compute:
// - TextEncoder: token_embeds[0, i] = the embedding row of tokens[i]: bin 0 is kLoud (−kLoud for the
//   pause symbols ", . ; : ! ? -", which the vocoder makes silent), every other bin the token's id, so a
//   row names its token; the pad "_" is silent too, so the frames the timeline leaves to the pad slot
//   end a pass in silence. An id outside the table fails the prediction (a gather).
// - FmDecoder: v = text_condition, so after the four steps the state is the start noise plus the text
//   condition. At t = 0 only, when the mean of the state over the frames of the marked token is
//   positive, those frames get kMarkedOffset added: the marked token then ends below zero in bin 0 and
//   falls silent, a pause that depends only on the seed's noise.
// - Vocoder282 / Vocoder555: 512 samples per frame, each max(0, mel[0, 0, f]) × kAmplitudeScale (bin 0
//   of the frame; silent below 0).
// "tokens.txt" holds the symbols of kSymbols with ids 0, 1, 2 … in that order ("_" first).

inline constexpr float kLoud = 10.0f;
inline constexpr float kMarkedOffset = -200.0f;
inline constexpr float kAmplitudeScale = 0.001f;
inline constexpr std::int64_t kSamplesPerFrame = 512;

// The symbols of the token table, in id order.
const std::vector<std::string>& symbols();
// The id of a symbol of symbols(); throws std::out_of_range for another.
std::int32_t idOf(const std::string& symbol);
// The ids of a phoneme string's scalars (each must be in the table).
std::vector<std::int32_t> idsOf(const std::string& phonemes);
// The pause symbols and the pad, whose rows are silent.
bool isSilentSymbol(const std::string& symbol);

struct ModelOptions {
    // The token whose frames fall silent when the start noise over them has a positive mean; 0: none.
    std::int32_t markedToken = 0;
    // Width of token_embeds' rows: 100, or more to give the output a row stride other than 100.
    std::int64_t embedsWidth = 100;
    // Name of the decoder's velocity output ("v"; anything else leaves "v" out).
    std::string velocityName = "v";
    // Feed-forward layers of this width over the state, added times zero, so benchmarks pay a real
    // decoder's cost (0: none); `costLayers` of them.
    std::int64_t costWidth = 0;
    int costLayers = 8;
    // When not 0, the sum of the whole speech condition times this is added to every velocity, so the
    // output follows the prompt's mel (without the cost layers only).
    float speechSumScale = 0.0f;
};

void writeTextEncoder(const std::filesystem::path& bundle, const ModelOptions& options = {});
void writeFmDecoder(const std::filesystem::path& bundle, const ModelOptions& options = {});
void writeVocoder(const std::filesystem::path& bundle, std::int64_t frames);
std::string tokensText();

struct RepositoryOptions {
    std::vector<std::string> variants{"gpu", "ane"};
    ModelOptions models;
    bool config = true;
};

// Writes the repository folder as the hub publishes it; returns the paths written (bundles as folders).
std::vector<std::string> writeRepository(const std::filesystem::path& folder, const RepositoryOptions& options = {});

}  // namespace testing::vesktts
