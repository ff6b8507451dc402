#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing::g2p {

// The two grapheme-to-phoneme model pairs for tests, as real bundles with the networks' feature names,
// element types and flexible shapes, whose outputs are known functions of their inputs:
//
//   namespace tg = testing::g2p;
//   tg::writeEnglishModelSet(models / "kokoro");              // "cat" -> C A T
//   tg::MultilingualOptions options;
//   options.appended = {tg::byteToken('\n')};
//   tg::writeMultilingualModelSet(models / "kokoro", options);  // echoes the word, then a line break
//
// English pair. The encoder ("input_ids" int32 [1, n]) writes into unit 0 of "encoder_hidden_states"
// fp32 [1, n, width] what the decoder is to emit for each input id (the script's table) and into unit 1
// the id itself. The decoder ("decoder_input_ids" int32 [1, m], "encoder_hidden_states",
// "position_ids" int32 [1, m], "causal_mask" fp32 [1, m, m]) gives in row i of "logits" fp32
// [1, m, V] a one-hot of the table entry of the input at encoder position (position id − 1), that is
// the grapheme at (position id − 2) of the word, clamped to the last position (the end token). It
// checks its inputs as a trained network depends on them: positions must be 2, 3, ..., m + 1, the
// mask exactly 0 on and below the diagonal and −10000 above it, and decoder input i the token the
// table gives for encoder position i (the start token first). Any difference makes every row emit
// kWrongInputs, so a wrong position, a missing mask or a stale sequence shows in the output.
//
// With the default script, grapheme and phoneme ids coincide: the letters a ... z are the ids
// 4 ... 29 and pronounce as the capitals A ... Z.
inline constexpr std::int32_t kBos = 1;
inline constexpr std::int32_t kEos = 2;
inline constexpr std::int32_t kUnk = 3;
inline constexpr std::int32_t kFirstLetter = 4;
// What a decoder given inputs that break its contract emits (its phoneme is "<bad-input>").
inline constexpr std::int32_t kWrongInputs = 47;

// The id of a lower-case letter, as grapheme and as phoneme.
inline constexpr std::int32_t letter(char c) {
    return kFirstLetter + (c - 'a');
}

struct EnglishScript {
    // What the decoder emits for an input id; ids not listed emit themselves.
    std::map<std::int32_t, std::int32_t> emits;
    std::int32_t bos = kBos;
    std::int32_t eos = kEos;
    // Input ids the encoder accepts (0 ..< inputVocabulary) and the logits' last dimension.
    std::int64_t inputVocabulary = 32;
    std::int64_t outputVocabulary = 48;
};

enum class Ending {
    script,    // the end token emits the end token
    eosFirst,  // every grapheme emits the end token: nothing comes out
    neverEos,  // the end token emits `repeatedToken`, so decoding runs until the step limit
};

// Logits that do not fit the contract, for the decoders' error handling.
enum class LogitsMisfit {
    none,
    rank1,    // "logits" flattened to [m × V]
    oneRow,   // "logits" [1, 1, V]: only the first position's row
    missing,  // the output has another name
};

struct EnglishOptions {
    Ending ending = Ending::script;
    std::int32_t repeatedToken = letter('z');
    LogitsMisfit logits = LogitsMisfit::none;
    // The encoder's output has another name.
    bool encoderOutputMissing = false;
    // Both networks also do the work of a real one of d_model 256 (three encoder and three decoder
    // layers with 1024-wide feed-forward blocks, attention over the whole sequence at every step) whose
    // result is added times zero. The hidden width is then 256.
    bool realisticCost = false;
};

// g2p_vocab.json of the default script: "grapheme_to_id" a ... z, "id_to_phoneme" with their capitals
// and "<bad-input>" for kWrongInputs, and the three special ids.
std::string englishVocabJson();
void writeEnglishEncoder(const std::filesystem::path& folder, const EnglishScript& script = {},
                         const EnglishOptions& options = {});
void writeEnglishDecoder(const std::filesystem::path& folder, const EnglishScript& script = {},
                         const EnglishOptions& options = {});
// g2p_vocab.json, G2PEncoder.mlmodelc and G2PDecoder.mlmodelc into `folder` (the "kokoro" folder).
void writeEnglishModelSet(const std::filesystem::path& folder, const EnglishScript& script = {},
                          const EnglishOptions& options = {});

// Multilingual pair. The encoder ("input_ids", "attention_mask" int32 [1, n]) writes into unit 0 of
// "last_hidden_state" fp32 [1, n, width] each input token where the mask is 1 and the token of "#"
// where it is not. The decoder ("decoder_input_ids" int32 [1, m], "encoder_hidden_states",
// "encoder_attention_mask" int32 [1, n]) masks those tokens again with its own mask, finds the word
// after the language prefix (everything after the first blank) and emits, row by row, the word's
// tokens, then `appended`, then the end token 1. Decoder input i must be what row i − 1 emits (the
// pad token 0 first); otherwise every row emits the token of "?".
struct MultilingualOptions {
    bool echoWord = true;
    // Echo the whole input, language prefix included.
    bool echoPrefix = false;
    std::vector<std::int32_t> appended;
    // The logits' last dimension (above 258, so that ids past the bytes can be emitted).
    std::int64_t outputVocabulary = 320;
    LogitsMisfit logits = LogitsMisfit::none;
    bool encoderOutputMissing = false;
    bool realisticCost = false;
};

// The token of a byte: byte + 3.
inline constexpr std::int32_t byteToken(unsigned char byte) {
    return static_cast<std::int32_t>(byte) + 3;
}

void writeMultilingualEncoder(const std::filesystem::path& folder, const MultilingualOptions& options = {});
void writeMultilingualDecoder(const std::filesystem::path& folder, const MultilingualOptions& options = {});
// MultilingualG2PEncoder.mlmodelc and MultilingualG2PDecoder.mlmodelc into `folder`.
void writeMultilingualModelSet(const std::filesystem::path& folder, const MultilingualOptions& options = {});

}  // namespace testing::g2p
