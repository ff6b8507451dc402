/*
 * Writes a tiny llama model as a GGUF file, with seeded random weights and chosen successor pieces
 * planted in the output matrix. TinyLlama::write builds the vocabulary, sets the metadata, draws
 * the weights and passes everything to GgufWriter, which collects it until its own write() creates
 * the file. A piece's position in the vocabulary is its token id and also its row in the embedding
 * and output matrices. All random values come from one generator, so the order of the draws is
 * part of the result.
 */
#include "testing/llama/TinyLlama.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

#include <ggml.h>
#include <gguf.h>

namespace testing {
namespace {

// U+2581, the mark SentencePiece vocabularies use in place of a space before a word.
constexpr const char* wordStart = "\u2581";

// Token types as llama.cpp reads them from "tokenizer.ggml.token_type".
constexpr std::int32_t normalType = 1;
constexpr std::int32_t unknownType = 2;
constexpr std::int32_t controlType = 3;
constexpr std::int32_t byteType = 6;

// The three vectors run in parallel and their index is the token id; ids maps a piece back to it.
// Adding entries through add() keeps all four in step.
struct Vocabulary {
    std::vector<std::string> pieces;
    std::vector<float> scores;
    std::vector<std::int32_t> types;
    std::map<std::string, std::int32_t> ids;

    void add(const std::string& piece, float score, std::int32_t type) {
        // Words share prefixes, so repeats are normal. The first entry keeps its id, score and
        // type.
        if (ids.count(piece) != 0) return;
        ids[piece] = static_cast<std::int32_t>(pieces.size());
        pieces.push_back(piece);
        scores.push_back(score);
        types.push_back(type);
    }
};

// UTF-8 characters of a word, so prefixes never split one.
std::vector<std::string> utf8Characters(const std::string& word) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < word.size();) {
        const auto lead = static_cast<unsigned char>(word[i]);
        // The lead byte gives the length of the character: one byte below 0x80, two below 0xE0,
        // three below 0xF0, otherwise four.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Text that ends inside a character yields a shorter last piece instead of moving past the
        // end.
        length = std::min(length, word.size() - i);
        out.push_back(word.substr(i, length));
        i += length;
    }
    return out;
}

// Ids follow from the order of the add() calls: 0 to 2 are the special tokens, 3 to 258 the bytes,
// 259 the word mark, 260 to 353 the 94 printable ASCII characters, and word pieces start at 354.
// The token ids that write() stores for unknown, begin and end must match the first three.
Vocabulary buildVocabulary(const TinyLlama::Spec& spec) {
    Vocabulary vocabulary;
    vocabulary.add("<unk>", 0, unknownType);
    vocabulary.add("<s>", 0, controlType);
    vocabulary.add("</s>", 0, controlType);
    for (int byte = 0; byte < 256; ++byte) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", byte);
        vocabulary.add(name, 0, byteType);
    }
    vocabulary.add(wordStart, -1, normalType);
    // Starts after the space, 0x20, because the word mark stands for it.
    for (char c = 0x21; c < 0x7F; ++c) vocabulary.add(std::string(1, c), -1, normalType);
    // Longer pieces score higher, so the tokenizer merges a listed word into one piece.
    for (const auto& word : spec.words) {
        std::string piece = wordStart;
        float length = 1;
        for (const auto& character : utf8Characters(word)) {
            piece += character;
            length += 1;
            // Every prefix is added because the tokenizer joins two pieces at a time and needs
            // each step in the vocabulary. For "the", the mark plus t scores 2, plus h 3 and plus
            // e 4. The score depends on length alone, so a prefix shared by two words has the same
            // score from either.
            vocabulary.add(piece, length, normalType);
        }
    }
    return vocabulary;
}

// Uniform values with the given spread (standard deviation), from a generator whose output is the
// same on every platform.
class Weights {
public:
    explicit Weights(std::uint32_t seed) : engine_(seed) {}

    // Each call advances the shared generator, so adding, removing or resizing a draw changes all
    // values drawn after it.
    std::vector<float> random(std::size_t count, float spread) {
        std::vector<float> values(count);
        // A uniform range from -h to h has a standard deviation of h / sqrt(3). A spread of 1
        // therefore needs values up to about 1.732 on either side.
        const float half = spread * std::sqrt(3.0f);
        for (auto& value : values) {
            // Scales the raw output by hand, since the standard fixes the numbers of mt19937 but
            // leaves the algorithms of its distributions to each library.
            const float unit = static_cast<float>(engine_()) / static_cast<float>(std::mt19937::max());
            value = (unit * 2.0f - 1.0f) * half;
        }
        return values;
    }

private:
    std::mt19937 engine_;
};

}  // namespace

// Pieces come in id order, built by the same function write() uses, so an index here is the id in
// a file written from the same spec.
std::vector<std::string> TinyLlama::vocabulary(const Spec& spec) {
    return buildVocabulary(spec).pieces;
}

void TinyLlama::write(const std::filesystem::path& path, const Spec& spec) {
    // The head size is the width over the heads: no heads would divide by zero here, and llama.cpp
    // would do the same with the file.
    if (spec.heads == 0) throw std::runtime_error("a model needs at least one attention head");
    // Each head takes an equal slice of the width: a remainder would be written as a head size that
    // the width's tensors do not split into, a model no reader can run.
    if (spec.embedding % spec.heads != 0)
        throw std::runtime_error("a width of " + std::to_string(spec.embedding) + " does not split into " +
                                 std::to_string(spec.heads) + " attention heads");
    const Vocabulary vocabulary = buildVocabulary(spec);
    const auto vocabSize = static_cast<std::int64_t>(vocabulary.pieces.size());
    const std::int64_t embedding = spec.embedding;
    const std::int64_t feedForward = spec.feedForward;
    const std::uint32_t headSize = spec.embedding / spec.heads;

    GgufWriter gguf;
    gguf.setString("general.architecture", "llama");
    gguf.setString("general.name", "tiny test model");
    gguf.setUInt32("llama.context_length", spec.contextLength);
    gguf.setUInt32("llama.embedding_length", spec.embedding);
    gguf.setUInt32("llama.block_count", spec.layers);
    gguf.setUInt32("llama.feed_forward_length", spec.feedForward);
    gguf.setUInt32("llama.attention.head_count", spec.heads);
    // As many key and value heads as query heads, which is why the k and v matrices below are
    // square like q.
    gguf.setUInt32("llama.attention.head_count_kv", spec.heads);
    gguf.setUInt32("llama.rope.dimension_count", headSize);
    gguf.setFloat32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf.setUInt32("llama.vocab_size", static_cast<std::uint32_t>(vocabSize));
    gguf.setString("tokenizer.ggml.model", "llama");
    gguf.setStrings("tokenizer.ggml.tokens", vocabulary.pieces);
    gguf.setFloat32s("tokenizer.ggml.scores", vocabulary.scores);
    gguf.setInt32s("tokenizer.ggml.token_type", vocabulary.types);
    gguf.setUInt32("tokenizer.ggml.unknown_token_id", unknownToken);
    gguf.setUInt32("tokenizer.ggml.bos_token_id", beginToken);
    gguf.setUInt32("tokenizer.ggml.eos_token_id", endToken);
    gguf.setBool("tokenizer.ggml.add_bos_token", true);
    gguf.setBool("tokenizer.ggml.add_eos_token", false);

    // Embeddings are drawn first, then the output matrix, then the layers in turn. Successors draw
    // nothing, so adding one changes just its target row.
    Weights weights(spec.seed);
    std::vector<float> embeddings = weights.random(static_cast<std::size_t>(vocabSize * embedding), 1.0f);
    // The small spread keeps background logits near zero, so a planted successor can stand out
    // from them.
    std::vector<float> output = weights.random(static_cast<std::size_t>(vocabSize * embedding), 0.01f);
    // Row `to` of the output gets a copy of the embedding of `from`, scaled so that the logit of
    // `to` reaches the chosen margin when the final state points along that embedding.
    for (const auto& [from, to] : spec.successors) {
        // Both names must be spelled as in the vocabulary, with the word mark where the piece has
        // one.
        const auto fromId = vocabulary.ids.find(from);
        const auto toId = vocabulary.ids.find(to);
        if (fromId == vocabulary.ids.end() || toId == vocabulary.ids.end()) {
            throw std::runtime_error("successor names a piece outside the vocabulary: " + from + " -> " + to);
        }
        const float* source = embeddings.data() + static_cast<std::size_t>(fromId->second * embedding);
        double squares = 0;
        for (std::int64_t e = 0; e < embedding; ++e) squares += double(source[e]) * source[e];
        // Dividing by the root mean square repeats what the final RMS norm does to the state, so
        // the planted row lines up with what it is multiplied by.
        const double rms = std::sqrt(squares / double(embedding));
        float* target = output.data() + static_cast<std::size_t>(toId->second * embedding);
        for (std::int64_t e = 0; e < embedding; ++e) {
            // For a state equal to source / rms the planted part of the logit is the sum of
            // strength * (source / rms)^2 / width. The squares sum to the width, which leaves the
            // strength: at strength 20 and width 64, 20 * 64 / 64 = 20. Adding instead of
            // assigning lets several pieces lead to the same successor.
            target[e] += static_cast<float>(spec.successorStrength * (source[e] / rms) / double(embedding));
        }
    }
    // Moved here, after the loop above has finished reading the embeddings. ggml names the
    // fastest-running dimension first, so this shape stores one token's values side by side, as
    // the row offsets above assume.
    gguf.addTensor("token_embd.weight", {embedding, vocabSize}, std::move(embeddings));
    // Weights of 1 leave the normalised state unscaled, which the successor strength relies on.
    gguf.addTensor("output_norm.weight", {embedding},
                   std::vector<float>(static_cast<std::size_t>(embedding), 1.0f));
    gguf.addTensor("output.weight", {embedding, vocabSize}, std::move(output));

    const auto square = static_cast<std::size_t>(embedding * embedding);
    const auto wide = static_cast<std::size_t>(embedding * feedForward);
    for (std::uint32_t layer = 0; layer < spec.layers; ++layer) {
        const std::string block = "blk." + std::to_string(layer) + ".";
        // Blocks add their result to the running state, so a small scale keeps the final state
        // close to the last token's embedding, where the planted successors apply. At 0 the blocks
        // add nothing.
        const float scale = spec.blockScale;
        gguf.addTensor(block + "attn_norm.weight", {embedding},
                       std::vector<float>(static_cast<std::size_t>(embedding), 1.0f));
        gguf.addTensor(block + "attn_q.weight", {embedding, embedding}, weights.random(square, scale));
        gguf.addTensor(block + "attn_k.weight", {embedding, embedding}, weights.random(square, scale));
        gguf.addTensor(block + "attn_v.weight", {embedding, embedding}, weights.random(square, scale));
        gguf.addTensor(block + "attn_output.weight", {embedding, embedding}, weights.random(square, scale));
        gguf.addTensor(block + "ffn_norm.weight", {embedding},
                       std::vector<float>(static_cast<std::size_t>(embedding), 1.0f));
        gguf.addTensor(block + "ffn_gate.weight", {embedding, feedForward}, weights.random(wide, scale));
        gguf.addTensor(block + "ffn_up.weight", {embedding, feedForward}, weights.random(wide, scale));
        // Leads back from the feed-forward width, so its dimensions are swapped while the number
        // of values stays the same.
        gguf.addTensor(block + "ffn_down.weight", {feedForward, embedding}, weights.random(wide, scale));
    }
    gguf.write(path);
}

// This context collects the metadata. Tensors wait in tensors_ and join it in write().
GgufWriter::GgufWriter() : gguf_(gguf_init_empty()) {}

GgufWriter::~GgufWriter() {
    gguf_free(static_cast<gguf_context*>(gguf_));
}

void GgufWriter::setString(const std::string& key, const std::string& value) {
    gguf_set_val_str(static_cast<gguf_context*>(gguf_), key.c_str(), value.c_str());
}

void GgufWriter::setUInt32(const std::string& key, std::uint32_t value) {
    gguf_set_val_u32(static_cast<gguf_context*>(gguf_), key.c_str(), value);
}

void GgufWriter::setFloat32(const std::string& key, float value) {
    gguf_set_val_f32(static_cast<gguf_context*>(gguf_), key.c_str(), value);
}

void GgufWriter::setBool(const std::string& key, bool value) {
    gguf_set_val_bool(static_cast<gguf_context*>(gguf_), key.c_str(), value);
}

// gguf copies the strings during the call, so the borrowed pointers need not outlive it. Passing C
// strings means an entry ends at its first zero byte.
void GgufWriter::setStrings(const std::string& key, const std::vector<std::string>& values) {
    std::vector<const char*> pointers;
    pointers.reserve(values.size());
    for (const auto& value : values) pointers.push_back(value.c_str());
    gguf_set_arr_str(static_cast<gguf_context*>(gguf_), key.c_str(), pointers.data(), pointers.size());
}

// The length passed is a number of elements, not bytes; the type tells gguf their size.
void GgufWriter::setFloat32s(const std::string& key, const std::vector<float>& values) {
    gguf_set_arr_data(static_cast<gguf_context*>(gguf_), key.c_str(), GGUF_TYPE_FLOAT32, values.data(),
                      values.size());
}

void GgufWriter::setInt32s(const std::string& key, const std::vector<std::int32_t>& values) {
    gguf_set_arr_data(static_cast<gguf_context*>(gguf_), key.c_str(), GGUF_TYPE_INT32, values.data(),
                      values.size());
}

// Takes over the values without checking them against the shape; a mismatch shows up in write().
void GgufWriter::addTensor(const std::string& name, std::vector<std::int64_t> shape,
                           std::vector<float> values) {
    tensors_.push_back({name, std::move(shape), std::move(values)});
}

// Assembles a fresh file context from the stored metadata and tensors. The writer itself stays
// unchanged, so a second call does not add the tensors twice.
void GgufWriter::write(const std::filesystem::path& path) const {
    // The tensors are described in a ggml context; their data stays in our vectors, which the
    // writer reads while it writes the file.
    ggml_init_params params{};
    // Room for one description per tensor, plus one to spare. With no_alloc set, no space for the
    // values is needed.
    params.mem_size = ggml_tensor_overhead() * (tensors_.size() + 1);
    params.mem_buffer = nullptr;
    params.no_alloc = true;
    // Both contexts are held by owning pointers, so the exceptions thrown below still free them.
    std::unique_ptr<ggml_context, decltype(&ggml_free)> context(ggml_init(params), &ggml_free);
    if (!context) throw std::runtime_error("could not describe the tensors");

    std::unique_ptr<gguf_context, decltype(&gguf_free)> file(gguf_init_empty(), &gguf_free);
    gguf_set_kv(file.get(), static_cast<const gguf_context*>(gguf_));
    for (const auto& tensor : tensors_) {
        std::int64_t elements = 1;
        for (auto dimension : tensor.shape) elements *= dimension;
        // gguf takes the data size from the shape, so too few values would make it read past the
        // end of the vector. A shape of {8, 300} needs exactly 2400.
        if (static_cast<std::size_t>(elements) != tensor.values.size()) {
            throw std::runtime_error("tensor " + tensor.name + " has the wrong number of values");
        }
        ggml_tensor* described = ggml_new_tensor(context.get(), GGML_TYPE_F32,
                                                 static_cast<int>(tensor.shape.size()), tensor.shape.data());
        ggml_set_name(described, tensor.name.c_str());
        // ggml's field is not const, hence the cast; the values are read and not changed.
        described->data = const_cast<float*>(tensor.values.data());
        gguf_add_tensor(file.get(), described);
        gguf_set_tensor_data(file.get(), tensor.name.c_str(), tensor.values.data());
    }
    // The last argument, false, asks for the tensor data as well as the metadata.
    if (!gguf_write_to_file(file.get(), path.c_str(), false)) {
        throw std::runtime_error("could not write " + path.string());
    }
}

}  // namespace testing
