/*
 * Writes small Core ML bundles, an encoder and a decoder for each of two grapheme-to-phoneme
 * variants, whose output is scripted instead of learned. The encoder puts one token per input
 * position into unit 0 of its hidden states, and the decoder reads that unit back to decide what
 * each of its rows emits. The decoder also checks what it was fed, and a single mistake turns all
 * rows into a marker token, so a faulty decoding loop shows in the result. The program text is put
 * together statement by statement, so a helper's statements must come before those that use its
 * names, such as "costOut". Optional transformer layers add realistic work, multiplied by zero so
 * that the tokens stay the same.
 */
#include "testing/g2p/G2PModelSet.h"

#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/CostLayers.h"
#include "testing/coreml/MilText.h"

namespace testing::g2p {

namespace fs = std::filesystem;
using mil::f32;
using mil::i32;
using mil::ints;
using mil::let;
using mil::str;

namespace {

// Marks a dimension of a tensor type that is known only at run time. The -1 in the shape lists of
// reshape is a different thing: there it asks for the size to be inferred.
constexpr std::int64_t kAny = -1;
// The English encoder needs two units and the multilingual one a single unit; the rest is filled
// with zeros. The width has to stay above 2, or the English filler would have no columns.
constexpr std::int64_t kScriptedWidth = 8;
// Also the width of "costOut" from the encoder's layers, which is added to the hidden states, so
// the two have to be equal.
constexpr std::int64_t kRealisticWidth = 256;
constexpr std::int64_t kFeedForward = 1024;
constexpr std::int64_t kLayers = 3;
constexpr mil::TransformerShape kRealisticLayer{kRealisticWidth, kFeedForward, 1};
// Positions a realistic decoder has embeddings for; later ones share the last.
constexpr std::int64_t kPositions = 160;
// The value the causal mask must hold at each later position. The decoder sums the absolute
// differences from it, so the match has to be exact: a mask filled with minus infinity counts as
// wrong.
constexpr float kMasked = -10000.0f;
// Takes the place of each token whose attention mask is not 1, so a position masked by mistake can
// show up as this character in the output.
constexpr std::int32_t kHashToken = byteToken('#');
// What each row of the multilingual decoder emits when its input sequence is wrong.
constexpr std::int32_t kQuestionToken = byteToken('?');
// The first of these in the encoder input separates the prefix from the word.
constexpr std::int32_t kSpaceToken = byteToken(' ');

// The encoder's output and the decoder's hidden-state input both take their width from here. A
// pair written with different realisticCost settings would not fit together.
std::int64_t widthOf(bool realisticCost) {
    return realisticCost ? kRealisticWidth : kScriptedWidth;
}

// The batch is fixed at 1, and the length runs from 1 upwards, with -1 standing for no upper
// bound.
BundleWriter::Feature sequenceInput(const std::string& name) {
    return {name, "MultiArray", "Int32", {1, 1}, {{1, 1}, {1, -1}}};
}

// The equal bounds pin the last dimension to the width, so the length is the one dimension free to
// vary.
BundleWriter::Feature hiddenFeature(const std::string& name, std::int64_t width) {
    return {name, "MultiArray", "Float32", {1, 1, width}, {{1, 1}, {1, -1}, {width, width}}};
}

// The declaration does not follow the misfits apart from the name it is given. With rank1 the
// program therefore returns another rank than declared here, while the single row of oneRow still
// lies within the declared range.
BundleWriter::Feature logitsFeature(const std::string& name, std::int64_t vocabulary) {
    return {name, "MultiArray", "Float32", {1, 1, vocabulary}, {{1, 1}, {1, -1}, {vocabulary, vocabulary}}};
}

// Published bundles carry the compiler's analytics beside the program; the runtime never reads them.
void finish(BundleWriter& writer) {
    // Ends each writer function, because the inputs, outputs, weights and program have to be
    // registered before the bundle is written.
    writer.author("Aurelon test fixtures");
    writer.write();
    std::ofstream analytics;
    // Opening a stream for writing does not create directories, so the folder has to exist first.
    fs::create_directories(writer.path() / "analytics");
    analytics.open(writer.path() / "analytics" / "coremldata.bin", std::ios::binary | std::ios::trunc);
    // The length is given because the text contains zero bytes, at the first of which the string
    // would otherwise end. Four leading bytes and 18 characters make 22.
    analytics << std::string("\x01\x00\x00\x00g2p-test-analytics", 22);
}

// A constant declared inline: "<type> <name> = const()[name = string("<name>"), val = <literal>];".
std::string constant(const std::string& type, const std::string& name, const std::string& literal) {
    return "        " + type + " " + name + " = const()[name = string(\"" + name + "\"), val = " + literal +
           "];\n";
}

std::string tensor(const std::string& type, std::initializer_list<std::int64_t> shape) {
    return "tensor<" + type + ", " + mil::dims(shape) + ">";
}

// A realistic encoder's work on `ids` ([?] int32, below `vocabulary`): an embedding and three layers,
// ending in "costOut" [1, ?, 256].
std::string encoderCost(BundleWriter& writer, std::mt19937& generator, const std::string& ids,
                        std::int64_t vocabulary) {
    // Registers weights with the writer and returns the statements that use them. The generator is
    // taken by reference and moves on with each weight, so changing the order of these calls
    // changes the numbers written. The names "embedding" and "costOut" are also used by
    // decoderCost, so one program can hold only one of the two.
    const std::int64_t W = kRealisticWidth;
    writer.weight("embedding", mil::seeded(static_cast<std::size_t>(vocabulary * W), generator, 0.1f),
                  {vocabulary, W});
    // The marker in double braces stands for the weight registered under the same name. The gather
    // yields one row per id, and the reshape adds the batch dimension that the layers work with.
    std::string body =
        "        {{embedding}}\n" +
        let(f32({kAny, W}), "embedded", "gather(x = embedding, indices = " + ids + ", axis = int32(0))") +
        let(f32({1, kAny, W}), "layer0Out", "reshape(x = embedded, shape = " + ints({1, -1, W}) + ")");
    // Each layer reads the output name of the one before, so the embeddings have to be called
    // layer0Out. The two empty strings mean no mask and no attention to a second sequence.
    for (int l = 1; l <= kLayers; ++l)
        body += mil::transformerLayer(writer, generator, kRealisticLayer, "layer" + str(l),
                                      "layer" + str(l - 1) + "Out", "", "");
    // Gives the last layer's output a fixed name, so callers need not know how many layers there
    // are.
    body += let(f32({1, kAny, W}), "costOut", "identity(x = layer" + str(kLayers) + "Out)");
    return body;
}

// A realistic decoder's work: embeddings of `ids` (and of `positions` when given), three layers with
// attention to themselves under `mask` and to `memory`, and the projection to the vocabulary, ending in
// "costOut" [1, ?, vocabulary].
std::string decoderCost(BundleWriter& writer, std::mt19937& generator, const std::string& ids,
                        const std::string& positions, const std::string& mask, const std::string& memory,
                        std::int64_t vocabulary) {
    // Works like encoderCost, but with optional positions, attention to the encoder's output and a
    // final projection, so its "costOut" has the vocabulary as last dimension and can be added to
    // the logits.
    const std::int64_t W = kRealisticWidth;
    writer.weight("embedding", mil::seeded(static_cast<std::size_t>(vocabulary * W), generator, 0.1f),
                  {vocabulary, W});
    // One row per output and one column per input, the layout linear expects, so 256 features turn
    // into one value per vocabulary entry.
    writer.weight("projection", mil::seeded(static_cast<std::size_t>(vocabulary * W), generator, 0.06f),
                  {vocabulary, W});
    std::string body =
        "        {{embedding}}\n        {{projection}}\n" +
        let(f32({kAny, W}), "embedded", "gather(x = embedding, indices = " + ids + ", axis = int32(0))") +
        let(f32({1, kAny, W}), "tokenEmbeddings", "reshape(x = embedded, shape = " + ints({1, -1, W}) + ")");
    // An empty name means the decoder has no position input, as in the multilingual model.
    if (!positions.empty()) {
        writer.weight("positionEmbedding",
                      mil::seeded(static_cast<std::size_t>(kPositions * W), generator, 0.1f),
                      {kPositions, W});
        // The index is bounded on both sides to keep the gather inside its table. Position 200
        // reads row 159 and position -3 reads row 0, so wrong positions still reach the scripted
        // check and are reported by it.
        body += "        {{positionEmbedding}}\n" +
                let(i32({kAny}), "positionLow", "maximum(x = " + positions + ", y = int32(0))") +
                let(i32({kAny}), "positionIndex",
                    "minimum(x = positionLow, y = int32(" + str(kPositions - 1) + "))") +
                let(f32({kAny, W}), "placed",
                    "gather(x = positionEmbedding, indices = positionIndex, axis = int32(0))") +
                let(f32({1, kAny, W}), "placed3", "reshape(x = placed, shape = " + ints({1, -1, W}) + ")") +
                let(f32({1, kAny, W}), "layer0Out", "add(x = tokenEmbeddings, y = placed3)");
    } else {
        // The name layer0Out has to exist on this path too, since the first layer reads it.
        body += let(f32({1, kAny, W}), "layer0Out", "identity(x = tokenEmbeddings)");
    }
    for (int l = 1; l <= kLayers; ++l)
        body += mil::transformerLayer(writer, generator, kRealisticLayer, "layer" + str(l),
                                      "layer" + str(l - 1) + "Out", mask, memory);
    body += let(f32({1, kAny, vocabulary}), "costOut",
                "linear(x = layer" + str(kLayers) + "Out, weight = projection)");
    return body;
}

// "logits" from `tokens` ([?] fp32, one token per row): one-hot rows over the vocabulary, plus the
// realistic work times zero, in the shape the misfit asks for.
std::string logitsFrom(const std::string& tokens, std::int64_t vocabulary, LogitsMisfit misfit,
                       bool realisticCost) {
    // Comparing the token column [1, rows, 1] with the ids [1, 1, V] broadcasts to [1, rows, V],
    // with one hit per row. With V = 4, token 2 gives 0, 0, 1, 0. A token outside the vocabulary
    // hits nothing and leaves a row of zeros, so the marker tokens have to lie below V as well.
    std::vector<std::int64_t> all(static_cast<std::size_t>(vocabulary));
    for (std::int64_t j = 0; j < vocabulary; ++j) all[static_cast<std::size_t>(j)] = j;
    const std::int64_t V = vocabulary;
    std::string body =
        constant(i32({V}), "vocabulary", ints(all)) +
        let(f32({V}), "vocabularyF", "cast(x = vocabulary, dtype = string(\"fp32\"))") +
        let(f32({1, 1, V}), "vocabularyRow", "reshape(x = vocabularyF, shape = " + ints({1, 1, V}) + ")") +
        let(f32({1, kAny, 1}), "tokenColumn",
            "reshape(x = " + tokens + ", shape = " + ints({1, -1, 1}) + ")") +
        let(mil::boolean({1, kAny, V}), "hit", "equal(x = tokenColumn, y = vocabularyRow)");
    std::string current = "oneHot";
    body += let(f32({1, kAny, V}), current, "cast(x = hit, dtype = string(\"fp32\"))");
    // Adding the silenced result keeps the layers on the path to the output without changing a
    // logit. It holds as long as the layers stay finite, since infinity times zero is not a
    // number. "costOut" must already be in the program text before this part.
    if (realisticCost) {
        body += let(f32({1, kAny, V}), "silent", "mul(x = costOut, y = fp32(0))") +
                let(f32({1, kAny, V}), "costed", "add(x = oneHot, y = silent)");
        current = "costed";
    }
    // The decoder writers make the same choice for the declared feature and the program's result,
    // so the three places have to change together.
    const std::string out = misfit == LogitsMisfit::missing ? "logits_renamed" : "logits";
    switch (misfit) {
        // Flattens everything: 3 rows over a vocabulary of 40 come out as 120 values in one
        // dimension.
        case LogitsMisfit::rank1:
            body += let(f32({kAny}), out, "reshape(x = " + current + ", shape = " + ints({-1}) + ")");
            break;
        // Keeps row 0 whatever the input length. On the first step, with one row, this is the
        // regular shape, so the misfit shows only once the sequence has grown.
        case LogitsMisfit::oneRow:
            body += let(f32({1, 1, V}), out,
                        "slice_by_index(x = " + current + ", begin = " + ints({0, 0, 0}) +
                            ", end = " + ints({1, 1, V}) + ")");
            break;
        // Takes the regular case and also missing, which differs in the output's name and not in
        // its shape.
        default:
            body += let(f32({1, kAny, V}), out, "identity(x = " + current + ")");
    }
    return body;
}

// The table of what each input id emits, after the ending's changes.
std::vector<std::int64_t> emissionTable(const EnglishScript& script, const EnglishOptions& options) {
    // An id without an entry in the script emits itself. The table has one entry for each id of
    // the input vocabulary, and the encoder looks ids up in it without bounding them.
    std::vector<std::int64_t> table(static_cast<std::size_t>(script.inputVocabulary));
    for (std::int64_t id = 0; id < script.inputVocabulary; ++id) {
        const auto found = script.emits.find(static_cast<std::int32_t>(id));
        table[static_cast<std::size_t>(id)] = found != script.emits.end() ? found->second : id;
    }
    for (std::int64_t id = 0; id < script.inputVocabulary; ++id) {
        auto& entry = table[static_cast<std::size_t>(id)];
        // The start token keeps its entry because the decoder compares its first input with what
        // the encoder wrote at position 0. Changing it would report the correct start token as an
        // error, where an immediate end is wanted.
        if (options.ending == Ending::eosFirst && id != script.bos) entry = script.eos;
        // The decoder stays on the last encoder position once it has passed the end. If the input
        // closes with the end token, this entry is therefore read again on each further step, and
        // decoding goes on with the same token until the caller stops it.
        if (options.ending == Ending::neverEos && id == script.eos) entry = options.repeatedToken;
    }
    return table;
}

}  // namespace

// Gives each letter one id on both sides, with the capital as its phoneme, so with a table that
// changes nothing the word "cat" is spelled C, A, T.
std::string englishVocabJson() {
    nlohmann::ordered_json graphemes = nlohmann::ordered_json::object();
    nlohmann::ordered_json phonemes = nlohmann::ordered_json::object();
    for (char c = 'a'; c <= 'z'; ++c) {
        graphemes[std::string(1, c)] = letter(c);
        phonemes[std::to_string(letter(c))] = std::string(1, static_cast<char>(c - 'a' + 'A'));
    }
    // The decoder emits this id on wrong inputs. Giving it a readable piece lets the complaint
    // appear in the decoded text instead of being an unknown id.
    phonemes[std::to_string(kWrongInputs)] = "<bad-input>";
    // Each inner pair begins with a string, which makes the JSON library read the outer braces as
    // an object and not as an array.
    const nlohmann::ordered_json vocab = {{"grapheme_to_id", graphemes},
                                          {"id_to_phoneme", phonemes},
                                          {"bos_token_id", kBos},
                                          {"eos_token_id", kEos},
                                          {"unk_token_id", kUnk}};
    return vocab.dump();
}

// Looks each input id up in the emission table and passes the result on through unit 0 of the
// hidden states. The script's whole behaviour is thus settled in the encoder, and the decoder only
// replays and checks it.
void writeEnglishEncoder(const fs::path& folder, const EnglishScript& script, const EnglishOptions& options) {
    BundleWriter writer(folder / "G2PEncoder.mlmodelc");
    const std::int64_t D = widthOf(options.realisticCost);
    const std::int64_t Vin = script.inputVocabulary;
    const std::string out =
        options.encoderOutputMissing ? "encoder_hidden_states_renamed" : "encoder_hidden_states";
    // Unit 0 holds what a position emits and unit 1 the id itself; the English decoder reads unit
    // 0. The length is known only at run time, so the zero filler is made by multiplying a real
    // column by zero and repeating it D - 2 times, which is 6 columns at the scripted width and
    // 254 at the realistic one.
    std::string body =
        constant(i32({Vin}), "table", ints(emissionTable(script, options))) +
        let(i32({kAny}), "ids", "reshape(x = input_ids, shape = " + ints({-1}) + ")") +
        let(i32({kAny}), "written", "gather(x = table, indices = ids, axis = int32(0))") +
        let(f32({kAny}), "writtenF", "cast(x = written, dtype = string(\"fp32\"))") +
        let(f32({kAny}), "idsF", "cast(x = ids, dtype = string(\"fp32\"))") +
        let(f32({1, kAny, 1}), "unit0", "reshape(x = writtenF, shape = " + ints({1, -1, 1}) + ")") +
        let(f32({1, kAny, 1}), "unit1", "reshape(x = idsF, shape = " + ints({1, -1, 1}) + ")") +
        let(f32({1, kAny, 1}), "zero", "mul(x = unit0, y = fp32(0))") +
        let(f32({1, kAny, D - 2}), "rest", "tile(x = zero, reps = " + ints({1, 1, D - 2}) + ")");
    // A name can be defined once in the program. Without the extra work the concatenation is
    // itself the output; with it, the concatenation gets an inner name and the sum below takes the
    // output's name.
    const std::string scripted = options.realisticCost ? "scripted" : out;
    body += let(f32({1, kAny, D}), scripted,
                "concat(values = (unit0, unit1, rest), axis = int32(2), interleave = bool(false))");
    if (options.realisticCost) {
        // A fixed seed gives the same weights on each run, so timings of the fixture do not depend
        // on chance.
        std::mt19937 generator(31);
        body += encoderCost(writer, generator, "ids", Vin) +
                let(f32({1, kAny, D}), "silent", "mul(x = costOut, y = fp32(0))") +
                let(f32({1, kAny, D}), out, "add(x = scripted, y = silent)");
    }
    writer.input(sequenceInput("input_ids"));
    writer.output(hiddenFeature(out, D));
    writer.program(mil::program("tensor<int32, [1, ?]> input_ids", body, out));
    finish(writer);
}

// Each call gets the whole sequence so far and returns logits for all its rows. Three error sums,
// for tokens, positions and mask, are added up, and anything above zero replaces the tokens of all
// rows with kWrongInputs. The mask differences are made absolute first, so that a value too high
// cannot cancel one too low. For two rows the wanted mask is 0, -10000 in the first and 0, 0 in
// the second.
void writeEnglishDecoder(const fs::path& folder, const EnglishScript& script, const EnglishOptions& options) {
    BundleWriter writer(folder / "G2PDecoder.mlmodelc");
    const std::int64_t D = widthOf(options.realisticCost);
    // Has to be larger than kWrongInputs, or the marker would fall outside the one-hot row and the
    // error would not show.
    const std::int64_t V = script.outputVocabulary;
    // Take an encoder that wrote S, x, y, E. Row 0 has position 2 and emits entry 1, which is x;
    // rows 1 and 2 emit y and E, and any later row stays at E through the clamp. The inputs
    // expected for these rows are S, x, y. Both indices are clamped to the last entry in the same
    // way, so the check still agrees with the emission past the end.
    std::string body =
        // What the encoder wrote per position, the last position and the rows of this step.
        let(f32({1, kAny}), "writtenRow",
            "gather(x = encoder_hidden_states, indices = int32(0), axis = int32(2))") +
        let(f32({kAny}), "written", "reshape(x = writtenRow, shape = " + ints({-1}) + ")") +
        let(i32({1}), "encoderLength", "shape(x = written)") +
        let(i32({1}), "lastPosition", "sub(x = encoderLength, y = int32(1))") +
        let(i32({kAny}), "positions", "reshape(x = position_ids, shape = " + ints({-1}) + ")") +
        let(i32({kAny}), "sequence", "reshape(x = decoder_input_ids, shape = " + ints({-1}) + ")") +
        let(i32({kAny}), "ones", "fill_like(ref_tensor = positions, value = int32(1))") +
        let(i32({kAny}), "rows", "cumsum(x = ones, axis = int32(0), exclusive = bool(true))") +
        // Row i emits the entry of the grapheme at its position id − 2 (encoder position id − 1).
        let(i32({kAny}), "emitAt", "sub(x = positions, y = int32(1))") +
        let(i32({kAny}), "emitLow", "maximum(x = emitAt, y = int32(0))") +
        let(i32({kAny}), "emitIndex", "minimum(x = emitLow, y = lastPosition)") +
        let(f32({kAny}), "emitted", "gather(x = written, indices = emitIndex, axis = int32(0))") +
        // Input i must be what row i − 1 emitted: the entry at encoder position i (the start token at 0).
        let(i32({kAny}), "expectIndex", "minimum(x = rows, y = lastPosition)") +
        let(f32({kAny}), "expected", "gather(x = written, indices = expectIndex, axis = int32(0))") +
        let(f32({kAny}), "sequenceF", "cast(x = sequence, dtype = string(\"fp32\"))") +
        let(mil::boolean({kAny}), "sequenceWrong", "not_equal(x = sequenceF, y = expected)") +
        let(f32({kAny}), "sequenceWrongF", "cast(x = sequenceWrong, dtype = string(\"fp32\"))") +
        let(f32({1}), "sequenceErrors",
            "reduce_sum(x = sequenceWrongF, axes = " + ints({0}) + ", keep_dims = bool(true))") +
        // Positions count from 2.
        let(i32({kAny}), "wantedPositions", "add(x = rows, y = int32(2))") +
        let(mil::boolean({kAny}), "positionWrong", "not_equal(x = positions, y = wantedPositions)") +
        let(f32({kAny}), "positionWrongF", "cast(x = positionWrong, dtype = string(\"fp32\"))") +
        let(f32({1}), "positionErrors",
            "reduce_sum(x = positionWrongF, axes = " + ints({0}) + ", keep_dims = bool(true))") +
        // The mask hides exactly the later positions from each row.
        let(f32({kAny}), "rowsF", "cast(x = rows, dtype = string(\"fp32\"))") +
        let(f32({kAny, 1}), "rowColumn", "reshape(x = rowsF, shape = " + ints({-1, 1}) + ")") +
        let(f32({1, kAny}), "columnRow", "reshape(x = rowsF, shape = " + ints({1, -1}) + ")") +
        let(mil::boolean({kAny, kAny}), "later", "greater(x = columnRow, y = rowColumn)") +
        let(f32({kAny, kAny}), "laterF", "cast(x = later, dtype = string(\"fp32\"))") +
        let(f32({kAny, kAny}), "wantedMask", "mul(x = laterF, y = " + mil::fp32(kMasked) + ")") +
        let(f32({1, kAny, kAny}), "maskDelta", "sub(x = causal_mask, y = wantedMask)") +
        let(f32({1, kAny, kAny}), "maskDeltaAbs", "abs(x = maskDelta)") +
        let(f32({1}), "maskErrors",
            "reduce_sum(x = maskDeltaAbs, axes = " + ints({1, 2}) + ", keep_dims = bool(false))") +
        let(f32({1}), "someErrors", "add(x = sequenceErrors, y = positionErrors)") +
        let(f32({1}), "errors", "add(x = someErrors, y = maskErrors)") +
        let(mil::boolean({1}), "broken", "greater(x = errors, y = fp32(0))") +
        let(f32({kAny}), "tokens", "select(cond = broken, a = fp32(" + str(kWrongInputs) + "), b = emitted)");
    // The sequence is bounded before it reaches the embedding. A token outside the vocabulary
    // would otherwise break the gather and hide the marker that the scripted check emits for it.
    if (options.realisticCost) {
        std::mt19937 generator(37);
        body += let(i32({kAny}), "sequenceLow", "maximum(x = sequence, y = int32(0))") +
                let(i32({kAny}), "sequenceIndex", "minimum(x = sequenceLow, y = int32(" + str(V - 1) + "))") +
                decoderCost(writer, generator, "sequenceIndex", "positions", "causal_mask",
                            "encoder_hidden_states", V);
    }
    // Comes after the cost statements because it reads their "costOut".
    body += logitsFrom("tokens", V, options.logits, options.realisticCost);

    writer.input(sequenceInput("decoder_input_ids"));
    writer.input(hiddenFeature("encoder_hidden_states", D));
    writer.input(sequenceInput("position_ids"));
    // Both sides of the mask vary freely in the declaration; that it is square and as long as the
    // sequence follows from the comparison in the program.
    writer.input({"causal_mask", "MultiArray", "Float32", {1, 1, 1}, {{1, 1}, {1, -1}, {1, -1}}});
    const std::string out = options.logits == LogitsMisfit::missing ? "logits_renamed" : "logits";
    writer.output(logitsFeature(out, V));
    // The parameter names and types have to agree with the features declared above and with the
    // names used in the body.
    writer.program(mil::program("tensor<int32, [1, ?]> decoder_input_ids, " + tensor("fp32", {1, kAny, D}) +
                                    " encoder_hidden_states, tensor<int32, [1, ?]> position_ids, "
                                    "tensor<fp32, [1, ?, ?]> causal_mask",
                                body, out));
    finish(writer);
}

void writeEnglishModelSet(const fs::path& folder, const EnglishScript& script,
                          const EnglishOptions& options) {
    // The vocabulary file is opened directly in this folder, so the folder has to exist before
    // that line.
    fs::create_directories(folder);
    std::ofstream(folder / "g2p_vocab.json", std::ios::trunc) << englishVocabJson();
    // Both models get the same script and options, which keeps the hidden width equal on both
    // sides.
    writeEnglishEncoder(folder, script, options);
    writeEnglishDecoder(folder, script, options);
}

// Passes the input ids on through unit 0, with the hash token wherever the mask is not exactly 1.
// There is no emission table here: the decoder works out from the tokens what to write.
void writeMultilingualEncoder(const fs::path& folder, const MultilingualOptions& options) {
    BundleWriter writer(folder / "MultilingualG2PEncoder.mlmodelc");
    const std::int64_t D = widthOf(options.realisticCost);
    const std::string out = options.encoderOutputMissing ? "last_hidden_state_renamed" : "last_hidden_state";
    std::string body =
        let(i32({kAny}), "ids", "reshape(x = input_ids, shape = " + ints({-1}) + ")") +
        let(i32({kAny}), "mask", "reshape(x = attention_mask, shape = " + ints({-1}) + ")") +
        let(mil::boolean({kAny}), "seen", "equal(x = mask, y = int32(1))") +
        let(i32({kAny}), "shown", "select(cond = seen, a = ids, b = int32(" + str(kHashToken) + "))") +
        let(f32({kAny}), "shownF", "cast(x = shown, dtype = string(\"fp32\"))") +
        let(f32({1, kAny, 1}), "unit0", "reshape(x = shownF, shape = " + ints({1, -1, 1}) + ")") +
        let(f32({1, kAny, 1}), "zero", "mul(x = unit0, y = fp32(0))") +
        let(f32({1, kAny, D - 1}), "rest", "tile(x = zero, reps = " + ints({1, 1, D - 1}) + ")");
    const std::string scripted = options.realisticCost ? "scripted" : out;
    body += let(f32({1, kAny, D}), scripted,
                "concat(values = (unit0, rest), axis = int32(2), interleave = bool(false))");
    // The scripted part copies ids without looking them up, so any value gets through it. The
    // embedding has 259 rows, so only this part needs the ids bounded to 0 to 258.
    if (options.realisticCost) {
        std::mt19937 generator(41);
        body += let(i32({kAny}), "byteLow", "maximum(x = ids, y = int32(0))") +
                let(i32({kAny}), "byteIndex", "minimum(x = byteLow, y = int32(258))") +
                encoderCost(writer, generator, "byteIndex", 259) +
                let(f32({1, kAny, D}), "silent", "mul(x = costOut, y = fp32(0))") +
                let(f32({1, kAny, D}), out, "add(x = scripted, y = silent)");
    }
    writer.input(sequenceInput("input_ids"));
    writer.input(sequenceInput("attention_mask"));
    writer.output(hiddenFeature(out, D));
    writer.program(
        mil::program("tensor<int32, [1, ?]> input_ids, tensor<int32, [1, ?]> attention_mask", body, out));
    finish(writer);
}

// Writes back the word found in the encoder input, then the appended tokens, then end tokens
// without limit. Which part is echoed depends on the options: the whole input with echoPrefix,
// which wins over echoWord, or nothing but the tail if neither is set.
void writeMultilingualDecoder(const fs::path& folder, const MultilingualOptions& options) {
    BundleWriter writer(folder / "MultilingualG2PDecoder.mlmodelc");
    const std::int64_t D = widthOf(options.realisticCost);
    const std::int64_t V = options.outputVocabulary;
    // What follows the word: the appended tokens, then the end token for every later row.
    std::vector<std::int64_t> tail(options.appended.begin(), options.appended.end());
    // The end token closes the list, so the tail is not empty even with nothing appended, and the
    // clamp to its last entry repeats the end token. With 7 and 8 appended the rows after the word
    // give 7, 8, 1, 1 and so on.
    tail.push_back(1);
    const auto tailLength = static_cast<std::int64_t>(tail.size());
    // The mask is applied again here, so the decoder's own mask input is tested too. For tokens p,
    // blank, c, a, t the exclusive sum of blanks is 0, 0, 1, 1, 1, so the word has 3 tokens and
    // starts at 5 - 3 = 2. Everything after the first blank counts, later blanks and closing
    // tokens included. Without a blank the length is 0 and only the tail is written.
    std::string body =
        let(f32({1, kAny}), "unit0",
            "gather(x = encoder_hidden_states, indices = int32(0), axis = int32(2))") +
        let(f32({kAny}), "encoded", "reshape(x = unit0, shape = " + ints({-1}) + ")") +
        let(i32({kAny}), "encoderMask", "reshape(x = encoder_attention_mask, shape = " + ints({-1}) + ")") +
        let(mil::boolean({kAny}), "seen", "equal(x = encoderMask, y = int32(1))") +
        let(f32({kAny}), "tokensIn", "select(cond = seen, a = encoded, b = fp32(" + str(kHashToken) + "))") +
        let(i32({1}), "encoderLength", "shape(x = tokensIn)") +
        // The word starts after the first blank of the prefix.
        let(mil::boolean({kAny}), "blank", "equal(x = tokensIn, y = fp32(" + str(kSpaceToken) + "))") +
        let(i32({kAny}), "blankI", "cast(x = blank, dtype = string(\"int32\"))") +
        let(i32({kAny}), "blanksBefore", "cumsum(x = blankI, axis = int32(0), exclusive = bool(true))") +
        let(mil::boolean({kAny}), "inWord", "greater(x = blanksBefore, y = int32(0))") +
        let(i32({kAny}), "inWordI", "cast(x = inWord, dtype = string(\"int32\"))") +
        let(i32({1}), "wordCounted",
            "reduce_sum(x = inWordI, axes = " + ints({0}) + ", keep_dims = bool(true))") +
        let(i32({1}), "wordLength",
            options.echoPrefix ? "identity(x = encoderLength)"
            : options.echoWord ? "identity(x = wordCounted)"
                               : "mul(x = wordCounted, y = int32(0))") +
        let(i32({1}), "wordStart", "sub(x = encoderLength, y = wordLength)") +
        constant(i32({tailLength}), "tail", ints(tail)) +
        let(f32({tailLength}), "tailF", "cast(x = tail, dtype = string(\"fp32\"))") +
        // What each row k writes: the word's token k while k is inside the word, then the tail.
        let(i32({kAny}), "sequence", "reshape(x = decoder_input_ids, shape = " + ints({-1}) + ")") +
        let(i32({kAny}), "ones", "fill_like(ref_tensor = sequence, value = int32(1))") +
        let(i32({kAny}), "rows", "cumsum(x = ones, axis = int32(0), exclusive = bool(true))");
    // Returns the statements that compute the token written at step k. It is used for the current
    // and the previous row, so all names start with the result's name to keep them apart. With a
    // word of 3 tokens starting at 2, step 1 reads entry 3 and step 3 reads the tail's entry 0.
    // The gathers run for both sides of the select, so each index is clamped even where its value
    // is not chosen. k must not be negative, as the word index has no lower bound.
    const auto script = [&](const std::string& k, const std::string& result) {
        return let(mil::boolean({kAny}), result + "Inside", "less(x = " + k + ", y = wordLength)") +
               let(i32({kAny}), result + "At", "add(x = " + k + ", y = wordStart)") +
               let(i32({1}), result + "Last", "sub(x = encoderLength, y = int32(1))") +
               let(i32({kAny}), result + "AtClamped",
                   "minimum(x = " + result + "At, y = " + result + "Last)") +
               let(f32({kAny}), result + "Word",
                   "gather(x = tokensIn, indices = " + result + "AtClamped, axis = int32(0))") +
               let(i32({kAny}), result + "After", "sub(x = " + k + ", y = wordLength)") +
               let(i32({kAny}), result + "AfterLow", "maximum(x = " + result + "After, y = int32(0))") +
               let(i32({kAny}), result + "AfterClamped",
                   "minimum(x = " + result + "AfterLow, y = int32(" + str(tailLength - 1) + "))") +
               let(f32({kAny}), result + "Tail",
                   "gather(x = tailF, indices = " + result + "AfterClamped, axis = int32(0))") +
               let(f32({kAny}), result,
                   "select(cond = " + result + "Inside, a = " + result + "Word, b = " + result + "Tail)");
    };
    // The previous row of row 0 would be -1, so it is raised to 0 for the lookup, and the select
    // then puts the pad token 0 there. For the word c, a, t with an empty appended list, the rows
    // emit c, a, t, 1 and the inputs must be 0, c, a, t. One wrong input changes all rows to the
    // question mark.
    body +=
        script("rows", "emitted") +
        // Row i must have been given what row i − 1 writes, the pad token at row 0.
        let(i32({kAny}), "previousRows", "sub(x = rows, y = int32(1))") +
        let(i32({kAny}), "previousLow", "maximum(x = previousRows, y = int32(0))") +
        script("previousLow", "previous") +
        let(mil::boolean({kAny}), "first", "equal(x = rows, y = int32(0))") +
        let(f32({kAny}), "expected", "select(cond = first, a = fp32(0), b = previous)") +
        let(f32({kAny}), "sequenceF", "cast(x = sequence, dtype = string(\"fp32\"))") +
        let(mil::boolean({kAny}), "wrong", "not_equal(x = sequenceF, y = expected)") +
        let(f32({kAny}), "wrongF", "cast(x = wrong, dtype = string(\"fp32\"))") +
        let(f32({1}), "errors", "reduce_sum(x = wrongF, axes = " + ints({0}) + ", keep_dims = bool(true))") +
        let(mil::boolean({1}), "broken", "greater(x = errors, y = fp32(0))") +
        let(f32({kAny}), "tokens",
            "select(cond = broken, a = fp32(" + str(kQuestionToken) + "), b = emitted)");
    // This decoder has neither position ids nor a causal mask, so both names are left empty.
    // Unmasked attention does no harm, because the result is multiplied by zero. The ids are
    // bounded so that a wrong one reaches the check above.
    if (options.realisticCost) {
        std::mt19937 generator(43);
        body += let(i32({kAny}), "sequenceLow", "maximum(x = sequence, y = int32(0))") +
                let(i32({kAny}), "sequenceIndex", "minimum(x = sequenceLow, y = int32(" + str(V - 1) + "))") +
                decoderCost(writer, generator, "sequenceIndex", "", "", "encoder_hidden_states", V);
    }
    body += logitsFrom("tokens", V, options.logits, options.realisticCost);

    writer.input(sequenceInput("decoder_input_ids"));
    writer.input(hiddenFeature("encoder_hidden_states", D));
    writer.input(sequenceInput("encoder_attention_mask"));
    // Chosen by the same rule as in logitsFrom, which defines the value under this name.
    const std::string out = options.logits == LogitsMisfit::missing ? "logits_renamed" : "logits";
    writer.output(logitsFeature(out, V));
    writer.program(mil::program("tensor<int32, [1, ?]> decoder_input_ids, " + tensor("fp32", {1, kAny, D}) +
                                    " encoder_hidden_states, tensor<int32, [1, ?]> encoder_attention_mask",
                                body, out));
    finish(writer);
}

// Writes the two bundles and no vocabulary file. The shared options keep the hidden width the same
// in both.
void writeMultilingualModelSet(const fs::path& folder, const MultilingualOptions& options) {
    fs::create_directories(folder);
    writeMultilingualEncoder(folder, options);
    writeMultilingualDecoder(folder, options);
}

}  // namespace testing::g2p
