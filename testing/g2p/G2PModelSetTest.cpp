/*
 * Writes model pairs into temporary directories, loads them through the CoreML wrapper and checks
 * that their outputs follow the scripted contract. Two fixtures own a directory and the models
 * loaded from it, one for the English pair and one for the multilingual pair. Token ids become [1,
 * n] arrays, pass through the encoder, and its hidden states go to the decoder together with the
 * tokens emitted so far. Logits are reduced to the best id per row, so the tests compare short id
 * lists. No decoder state is kept between calls, which is why a step passes the whole sequence
 * again.
 */
#include "testing/g2p/G2PModelSet.h"

#include <gtest/gtest.h>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"

namespace testing::g2p {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Copies the ids flat into the array's storage, which works because the shape is a single row:
// five ids give [1, 5].
std::shared_ptr<MLMultiArray> row(const std::vector<std::int32_t>& values) {
    auto array =
        MLMultiArray::create({1, static_cast<std::int64_t>(values.size())}, MLMultiArrayDataType::int32);
    std::copy(values.begin(), values.end(), array->data<std::int32_t>());
    return array;
}

// Writes `above` to the cells right of the diagonal; the others keep what create() gives them,
// which has to be 0 for the decoder to accept the mask. For m = 3 the written cells are (0,1),
// (0,2) and (1,2); for m = 1 there are none. Passing 0 as `above` yields a mask that hides
// nothing.
std::shared_ptr<MLMultiArray> causalMask(std::int64_t m, float above = -10000.0f) {
    auto mask = MLMultiArray::create({1, m, m}, MLMultiArrayDataType::float32);
    for (std::int64_t r = 0; r < m; ++r)
        for (std::int64_t c = r + 1; c < m; ++c) mask->setValue({0, r, c}, above);
    return mask;
}

// The argmax of every row of [1, m, V] logits.
std::vector<std::int32_t> argmaxRows(const MLMultiArray& logits) {
    std::vector<std::int32_t> out;
    for (std::int64_t r = 0; r < logits.shape()[1]; ++r) {
        std::int32_t best = 0;
        // The comparison is strict, so on a tie the lowest id wins.
        for (std::int64_t j = 1; j < logits.shape()[2]; ++j)
            if (logits.value({0, r, j}) > logits.value({0, r, best})) best = static_cast<std::int32_t>(j);
        out.push_back(best);
    }
    return out;
}

// The directory member is declared before the models, so it exists when the constructor body
// writes into it and is destroyed after the models are released.
class EnglishPair {
public:
    explicit EnglishPair(const EnglishScript& script = {}, const EnglishOptions& options = {}) {
        // The bundles must be on disk before the loads below can open them.
        writeEnglishModelSet(dir_.path(), script, options);
        encoder_ = MLModel::load(dir_ / "G2PEncoder.mlmodelc");
        decoder_ = MLModel::load(dir_ / "G2PDecoder.mlmodelc");
    }

    std::shared_ptr<MLMultiArray> encode(const std::vector<std::int32_t>& ids) const {
        const auto out =
            encoder_->prediction(MLDictionaryFeatureProvider({{"input_ids", MLFeatureValue(row(ids))}}));
        return out->featureValue("encoder_hidden_states")->multiArrayValue();
    }

    // Runs one decoder step and returns the best id of every row, not just the newest. `sequence`,
    // `positions` and the mask's side must have the same length in a valid step; the caller
    // supplies them separately so that a test can break one and keep the others right.
    std::vector<std::int32_t> decode(const std::shared_ptr<MLMultiArray>& hidden,
                                     const std::vector<std::int32_t>& sequence,
                                     const std::vector<std::int32_t>& positions,
                                     std::shared_ptr<MLMultiArray> mask) const {
        const auto out = decoder_->prediction(MLDictionaryFeatureProvider({
            {"decoder_input_ids", MLFeatureValue(row(sequence))},
            {"encoder_hidden_states", MLFeatureValue(hidden)},
            {"position_ids", MLFeatureValue(row(positions))},
            {"causal_mask", MLFeatureValue(std::move(mask))},
        }));
        return argmaxRows(*out->featureValue("logits")->multiArrayValue());
    }

    const fs::path& folder() const { return dir_.path(); }

private:
    TemporaryDirectory dir_;
    std::shared_ptr<MLModel> encoder_, decoder_;
};

TEST(G2PModelSetTest, EnglishPairWritesTheNetworksContractInTheRealLayout) {
    EnglishPair pair;
    for (const char* bundle : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"}) {
        SCOPED_TRACE(bundle);
        for (const char* file : {"coremldata.bin", "metadata.json", "model.mil", "weights/weight.bin",
                                 "analytics/coremldata.bin"})
            EXPECT_TRUE(fs::is_regular_file(pair.folder() / bundle / file)) << file;
    }
    EXPECT_TRUE(fs::is_regular_file(pair.folder() / "g2p_vocab.json"));

    const auto encoder = MLModel::load(pair.folder() / "G2PEncoder.mlmodelc");
    const auto decoder = MLModel::load(pair.folder() / "G2PDecoder.mlmodelc");
    const auto& in = encoder->modelDescription().inputDescriptionsByName;
    // Stops the test here if the input is absent, so that the at() below cannot throw.
    ASSERT_EQ(in.count("input_ids"), 1u);
    EXPECT_EQ(in.at("input_ids").multiArrayConstraint->dataType, MLMultiArrayDataType::int32);
    for (const char* name : {"decoder_input_ids", "position_ids"})
        EXPECT_EQ(decoder->modelDescription().inputDescriptionsByName.at(name).multiArrayConstraint->dataType,
                  MLMultiArrayDataType::int32);
    for (const char* name : {"encoder_hidden_states", "causal_mask"})
        EXPECT_EQ(decoder->modelDescription().inputDescriptionsByName.at(name).multiArrayConstraint->dataType,
                  MLMultiArrayDataType::float32);
}

TEST(G2PModelSetTest, EnglishDecoderEmitsTheGraphemeAtItsPositionAndChecksItsInputs) {
    EnglishPair pair;
    const std::int32_t c = letter('c'), a = letter('a'), t = letter('t');
    // The encoder positions are 0 start, 1 c, 2 a, 3 t, 4 end. Position id 2 therefore reads
    // position 1 and gives c, and position id 5 reads position 4 and gives the end token.
    const auto hidden = pair.encode({kBos, c, a, t, kEos});
    // Row i of a correct step emits the grapheme at position id − 2; past the word, the end token.
    EXPECT_EQ(pair.decode(hidden, {kBos}, {2}, causalMask(1)), (std::vector<std::int32_t>{c}));
    EXPECT_EQ(pair.decode(hidden, {kBos, c, a}, {2, 3, 4}, causalMask(3)),
              (std::vector<std::int32_t>{c, a, t}));
    EXPECT_EQ(pair.decode(hidden, {kBos, c, a, t}, {2, 3, 4, 5}, causalMask(4)),
              (std::vector<std::int32_t>{c, a, t, kEos}));

    // Three equal entries, because a single bad input spoils every row, including rows whose own
    // inputs are right.
    const std::vector<std::int32_t> wrong(3, kWrongInputs);
    // Positions from 0 or 1, as a decoder without the offset would send them.
    EXPECT_EQ(pair.decode(hidden, {kBos, c, a}, {0, 1, 2}, causalMask(3)), wrong);
    EXPECT_EQ(pair.decode(hidden, {kBos, c, a}, {1, 2, 3}, causalMask(3)), wrong);
    // No mask at all, and a mask that hides the wrong triangle.
    EXPECT_EQ(pair.decode(hidden, {kBos, c, a}, {2, 3, 4}, causalMask(3, 0.0f)), wrong);
    // The loops overwrite all nine cells: −10000 at (1,0), (2,0) and (2,1), and 0 elsewhere.
    auto transposed = causalMask(3);
    for (std::int64_t r = 0; r < 3; ++r)
        for (std::int64_t col = 0; col < 3; ++col)
            transposed->setValue({0, r, col}, col < r ? -10000.0 : 0.0);
    EXPECT_EQ(pair.decode(hidden, {kBos, c, a}, {2, 3, 4}, transposed), wrong);
    // A sequence that was not extended with what the decoder emitted.
    EXPECT_EQ(pair.decode(hidden, {kBos, kBos, kBos}, {2, 3, 4}, causalMask(3)), wrong);
    // The right tokens in the wrong order: the decoder wants c at index 1, since that is what row
    // 0 emits.
    EXPECT_EQ(pair.decode(hidden, {kBos, a, c}, {2, 3, 4}, causalMask(3)), wrong);
}

TEST(G2PModelSetTest, EnglishScriptAndEndingsChangeWhatTheGraphemesEmit) {
    EnglishScript script;
    // The table is applied to what is emitted, so the decoder's next inputs must be the emitted 0
    // and 40, not the letters b and c.
    script.emits[letter('b')] = 0;
    script.emits[letter('c')] = 40;  // an id the vocabulary has no phoneme for
    {
        EnglishPair pair(script);
        const auto hidden = pair.encode({kBos, letter('b'), letter('c'), kEos});
        EXPECT_EQ(pair.decode(hidden, {kBos, 0, 40}, {2, 3, 4}, causalMask(3)),
                  (std::vector<std::int32_t>{0, 40, kEos}));
    }
    EnglishOptions eosFirst;
    eosFirst.ending = Ending::eosFirst;
    {
        EnglishPair pair({}, eosFirst);
        // Row 0 already gives the end token, although the grapheme there is a.
        EXPECT_EQ(pair.decode(pair.encode({kBos, letter('a'), kEos}), {kBos}, {2}, causalMask(1)),
                  (std::vector<std::int32_t>{kEos}));
    }
    EnglishOptions neverEos;
    neverEos.ending = Ending::neverEos;
    {
        EnglishPair pair({}, neverEos);
        const auto hidden = pair.encode({kBos, letter('a'), kEos});
        const std::int32_t z = letter('z'), a = letter('a');
        // The word ends at encoder position 2, whose end token now emits z. Position id 3 reads it
        // directly; ids 4 and 5 would read positions 3 and 4 and are clamped back to 2, so z
        // repeats.
        EXPECT_EQ(pair.decode(hidden, {kBos, a, z, z}, {2, 3, 4, 5}, causalMask(4)),
                  (std::vector<std::int32_t>{a, z, z, z}));
    }
}

// The extra layers' result is multiplied by zero, so the ids must match the plain pair's; what
// shows from outside is the hidden width of 256.
TEST(G2PModelSetTest, RealisticEnglishPairKeepsTheScriptedOutputs) {
    EnglishOptions options;
    options.realisticCost = true;
    EnglishPair pair({}, options);
    const auto hidden = pair.encode({kBos, letter('d'), letter('o'), letter('g'), kEos});
    EXPECT_EQ(hidden->shape(), (std::vector<std::int64_t>{1, 5, 256}));
    EXPECT_EQ(pair.decode(hidden, {kBos, letter('d')}, {2, 3}, causalMask(2)),
              (std::vector<std::int32_t>{letter('d'), letter('o')}));
}

// Counterpart of EnglishPair for decoders that take an encoder mask instead of position ids and a
// causal mask.
class MultilingualPair {
public:
    explicit MultilingualPair(const MultilingualOptions& options = {}) {
        writeMultilingualModelSet(dir_.path(), options);
        encoder_ = MLModel::load(dir_ / "MultilingualG2PEncoder.mlmodelc");
        decoder_ = MLModel::load(dir_ / "MultilingualG2PDecoder.mlmodelc");
    }

    // Decodes greedily as the library does, with `encoderMask` and `decoderMask` (all ones when empty).
    std::vector<std::int32_t> run(const std::string& text, std::vector<std::int32_t> encoderMask = {},
                                  std::vector<std::int32_t> decoderMask = {}) const {
        std::vector<std::int32_t> ids;
        // One id per byte, not per character: 'a' (97) becomes 100, and a two-byte UTF-8 character
        // becomes two ids. Masks given by the caller therefore need one entry per byte.
        for (const char byte : text) ids.push_back(byteToken(static_cast<unsigned char>(byte)));
        if (encoderMask.empty()) encoderMask.assign(ids.size(), 1);
        if (decoderMask.empty()) decoderMask.assign(ids.size(), 1);
        const auto hidden = encoder_
                                ->prediction(MLDictionaryFeatureProvider(
                                    {{"input_ids", MLFeatureValue(row(ids))},
                                     {"attention_mask", MLFeatureValue(row(encoderMask))}}))
                                ->featureValue("last_hidden_state")
                                ->multiArrayValue();
        // The decoder requires the pad token 0 as its first input.
        std::vector<std::int32_t> sequence{0};
        // The limit ends the loop for a model that never emits the end token; 40 tokens are
        // returned in that case.
        for (int step = 0; step < 40; ++step) {
            const auto rows =
                argmaxRows(*decoder_
                                ->prediction(MLDictionaryFeatureProvider({
                                    {"decoder_input_ids", MLFeatureValue(row(sequence))},
                                    {"encoder_hidden_states", MLFeatureValue(hidden)},
                                    {"encoder_attention_mask", MLFeatureValue(row(decoderMask))},
                                }))
                                ->featureValue("logits")
                                ->multiArrayValue());
            // Earlier rows repeat tokens already in the sequence, so the last row alone is new.
            // The end token 1 stops the loop without being stored.
            if (rows.back() == 1) break;
            sequence.push_back(rows.back());
        }
        // Drops the leading pad token; an end token in the first step leaves an empty result.
        return std::vector<std::int32_t>(sequence.begin() + 1, sequence.end());
    }

    // A single decoder pass over a sequence chosen by the caller, returning all rows. Unlike
    // run(), it can feed tokens the decoder did not emit.
    std::vector<std::int32_t> decodeOnce(const std::string& text,
                                         const std::vector<std::int32_t>& sequence) const {
        std::vector<std::int32_t> ids;
        for (const char byte : text) ids.push_back(byteToken(static_cast<unsigned char>(byte)));
        const std::vector<std::int32_t> ones(ids.size(), 1);
        const auto hidden =
            encoder_
                ->prediction(MLDictionaryFeatureProvider(
                    {{"input_ids", MLFeatureValue(row(ids))}, {"attention_mask", MLFeatureValue(row(ones))}}))
                ->featureValue("last_hidden_state")
                ->multiArrayValue();
        return argmaxRows(*decoder_
                               ->prediction(MLDictionaryFeatureProvider({
                                   {"decoder_input_ids", MLFeatureValue(row(sequence))},
                                   {"encoder_hidden_states", MLFeatureValue(hidden)},
                                   {"encoder_attention_mask", MLFeatureValue(row(ones))},
                               }))
                               ->featureValue("logits")
                               ->multiArrayValue());
    }

private:
    TemporaryDirectory dir_;
    std::shared_ptr<MLModel> encoder_, decoder_;
};

std::vector<std::int32_t> tokensOf(const std::string& text) {
    std::vector<std::int32_t> out;
    for (const char byte : text) out.push_back(byteToken(static_cast<unsigned char>(byte)));
    return out;
}

TEST(G2PModelSetTest, MultilingualDecoderEchoesTheWordAfterThePrefix) {
    MultilingualPair pair;
    EXPECT_EQ(pair.run("<fra>: bonjour"), tokensOf("bonjour"));
    // The first blank ends the prefix; the second belongs to the word and is echoed.
    EXPECT_EQ(pair.run("<por-bz>: a b"), tokensOf("a b"));
    // A masked position reads as "#", whichever network is given the mask.
    EXPECT_EQ(pair.run("<fra>: oui", {1, 1, 1, 1, 1, 1, 1, 1, 0, 1}), tokensOf("o#i"));
    // The text has ten bytes with o, u and i at indices 7, 8 and 9, so the final 0 hides i. The
    // empty encoder mask becomes all ones.
    EXPECT_EQ(pair.run("<fra>: oui", {}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 0}), tokensOf("ou#"));
    // Inputs that do not continue what the decoder wrote.
    const auto q = byteToken('?');
    // Row 0 emits o, so u at index 1 does not fit, and row 0 turns into "?" as well.
    EXPECT_EQ(pair.decodeOnce("<fra>: oui", {0, byteToken('u')}), (std::vector<std::int32_t>{q, q}));
    EXPECT_EQ(pair.decodeOnce("<fra>: oui", {5}), (std::vector<std::int32_t>{q}));
}

TEST(G2PModelSetTest, MultilingualOptionsReplaceOrExtendTheEcho) {
    MultilingualOptions appended;
    // Ids on both sides of the byte tokens, which span 3 to 258: 2 lies below and 300 above, still
    // under the default output vocabulary of 320. The end token 1 could not be tested this way, as
    // run() stops at it.
    appended.appended = {2, 300, byteToken('\n')};
    EXPECT_EQ(MultilingualPair(appended).run("<fra>: ab"),
              (std::vector<std::int32_t>{byteToken('a'), byteToken('b'), 2, 300, byteToken('\n')}));

    MultilingualOptions silent;
    silent.echoWord = false;
    // With no echo and nothing appended, the first row is the end token.
    EXPECT_TRUE(MultilingualPair(silent).run("<fra>: ab").empty());

    MultilingualOptions whole;
    whole.echoPrefix = true;
    EXPECT_EQ(MultilingualPair(whole).run("<fra>: ab"), tokensOf("<fra>: ab"));
}

}  // namespace
}  // namespace testing::g2p
