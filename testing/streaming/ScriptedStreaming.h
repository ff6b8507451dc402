#pragma once

// Pieces shared by the scripted model sets of the streaming recognisers (testing/eou,
// testing/nemotron): the tones that carry symbols in the audio, the encoder statements that find the
// loudest tone, and the prediction network that writes the last token's bits into its units.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testing/coreml/BundleWriter.h"

namespace testing::streaming {

inline constexpr int kTones = 16;      // symbols a set can spell
inline constexpr int kTokenBits = 11;  // bits of a token id the prediction network keeps (ids below 2048)
inline constexpr std::int64_t kEmbeddingWidth = 16;

// The mel band whose tone carries symbol `tone` (0 ... kTones - 1): 60 + 4 x tone.
std::int64_t toneBand(int tone);

// MIL text helpers.
std::string milHeader();
std::string number(std::int64_t value);
// "[a, b, c]".
std::string shapeText(const std::vector<std::int64_t>& shape);

// "        <type> <name> = <expression>[name = string("<name>")];" and a line feed.
std::string statement(const std::string& type, const std::string& name, const std::string& expression);
// "tensor<fp32, [..]>" and "tensor<int32, [..]>".
std::string fp32(const std::vector<std::int64_t>& shape);
std::string int32(const std::vector<std::int64_t>& shape);
// An int32 constant list: "tensor<int32, [n]>([a, b, ...])".
std::string ints(const std::vector<std::int64_t>& values);
// "slice_by_size(x = <x>, begin = .., size = ..)".
std::string sliceOf(const std::string& x, const std::vector<std::int64_t>& begin,
                    const std::vector<std::int64_t>& size);
// The names joined with ", ", leaving out the omitted ones.
std::string outputList(const std::vector<std::string>& names, const std::set<std::string>& omitted);

void writeTextFile(const std::filesystem::path& path, const std::string& text);
// Normally distributed values with a fixed seed (weights whose work is real and whose result is
// multiplied by zero).
std::vector<float> seededValues(std::size_t count, std::uint32_t seed, float scale);

// Tone detection of a scripted encoder. Statements from the float32 mel `mel` [1, 128, columns] to
// `<prefix>pick`, int32 [1, frames]: for each of `frames` groups of `melPerFrame` columns starting at
// `firstColumn`, the tone whose band has the highest mean log-mel, or kTones when no tone band passes
// `silenceLevel`. Adds the weights `<prefix>toneBands` and `<prefix>silence` to the writer.
std::string toneDetectionStatements(BundleWriter& writer, const std::string& mel, std::int64_t columns,
                                    std::int64_t firstColumn, std::int64_t frames, std::int64_t melPerFrame,
                                    float silenceLevel, const std::string& prefix = "");

// The prediction network that writes the bits of the token fed to it into the signs of its first
// kTokenBits units (+ for a set bit), keeping nothing of the old state: an embedding of `tokens` rows
// and an LSTM of `units` units whose input and output gates are open and forget gate shut. Adds the
// weights "embedding", "wih", "whh" and "lstmBias".
void addTokenBitsLstmWeights(BundleWriter& writer, std::int64_t units, std::int64_t tokens);
// Statements from the int32 [1, 1] token `token` and the [1, units] states `h0` and `c0` to
// "lstmOut", "hn" and "cn" (float32 [1, 1, units]); the weights' const statements included.
std::string tokenBitsLstmStatements(const std::string& token, std::int64_t units, const std::string& h0,
                                    const std::string& c0);

}  // namespace testing::streaming
