#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testing {

// Writes small llama-architecture models in the GGUF format with ggml's own writer, so code that
// runs llama.cpp can be tested on a real model: real tokenisation, batch decoding, sampling and
// memory handling, in milliseconds.
//
// The vocabulary is a SentencePiece-style one of a few hundred entries: "<unk>", "<s>", "</s>", the
// 256 byte pieces "<0x00>".."<0xFF>", the printable ASCII characters, "▁" (U+2581, the word start),
// and for every listed word the pieces "▁w", "▁wo", ... up to "▁word", so each listed word after a
// space becomes one token.
//
// The weights are random (from `seed`), small in the transformer blocks and large in the embeddings,
// so the last token's embedding dominates what the model predicts. `successors` turns that into a
// chosen next-token table: after the piece `from` the model predicts `to`, whatever came before.
// Pieces without a successor predict whatever their random weights say. With the table empty the
// model is purely random (still deterministic for a given seed).
//
//   testing::TinyLlama::Spec spec;
//   spec.words = {"Hello", "there"};
//   spec.successors = {{":", "▁Hello"}, {"▁Hello", "▁there"}, {"▁there", "."}, {".", "</s>"}};
//   testing::TinyLlama::write(folder / "tiny.gguf", spec);   // after "...out:" it says " Hello there."
class TinyLlama {
public:
    struct Spec {
        std::vector<std::string> words;
        std::vector<std::pair<std::string, std::string>> successors;
        std::uint32_t seed = 1;
        std::uint32_t embedding = 64;
        std::uint32_t layers = 2;
        std::uint32_t heads = 4;
        std::uint32_t feedForward = 128;
        std::uint32_t contextLength = 2048;
        // Spread of the block weights; the embeddings have a spread of 1.
        float blockScale = 0.02f;
        // Logit margin given to each chosen successor.
        float successorStrength = 12.0f;
    };

    static constexpr std::int32_t unknownToken = 0;
    static constexpr std::int32_t beginToken = 1;
    static constexpr std::int32_t endToken = 2;

    // The vocabulary the spec gives, in token order.
    static std::vector<std::string> vocabulary(const Spec& spec);
    // Writes the model; throws std::runtime_error when the file cannot be written, a successor
    // names a piece that is not in the vocabulary, the model has no attention heads or its width
    // does not split evenly into them.
    static void write(const std::filesystem::path& path, const Spec& spec);
};

// A GGUF file put together key by key and tensor by tensor (all tensors 32-bit float).
class GgufWriter {
public:
    GgufWriter();
    ~GgufWriter();
    GgufWriter(const GgufWriter&) = delete;
    GgufWriter& operator=(const GgufWriter&) = delete;

    void setString(const std::string& key, const std::string& value);
    void setUInt32(const std::string& key, std::uint32_t value);
    void setFloat32(const std::string& key, float value);
    void setBool(const std::string& key, bool value);
    void setStrings(const std::string& key, const std::vector<std::string>& values);
    void setFloat32s(const std::string& key, const std::vector<float>& values);
    void setInt32s(const std::string& key, const std::vector<std::int32_t>& values);
    // `shape` lists the dimensions innermost first, as ggml counts them; `values` is row-major in
    // that order (the first dimension varies fastest).
    void addTensor(const std::string& name, std::vector<std::int64_t> shape, std::vector<float> values);

    // Throws std::runtime_error when the file cannot be written.
    void write(const std::filesystem::path& path) const;

private:
    struct Tensor {
        std::string name;
        std::vector<std::int64_t> shape;
        std::vector<float> values;
    };
    void* gguf_;  // gguf_context
    std::vector<Tensor> tensors_;
};

}  // namespace testing
