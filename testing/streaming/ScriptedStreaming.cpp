/*
 * Builds MIL text and hand-set weights for small Core ML programs whose answers can be worked out
 * in advance. The short helpers turn shapes, names and expressions into text, and the larger
 * functions join that text into a tone detector and a one-step LSTM. A `{{name}}` line in the text
 * refers to a weight given to the writer under that name, so both sides must spell it alike. The
 * LSTM comes in two halves, addTokenBitsLstmWeights() for the numbers and
 * tokenBitsLstmStatements() for the text, and a program needs both with the same `units`.
 */
#include "testing/streaming/ScriptedStreaming.h"

#include <fstream>
#include <random>
#include <stdexcept>

namespace testing::streaming {

namespace fs = std::filesystem;
using W = BundleWriter::WeightType;

// Tone 15 gives 60 + 4 x 15 = 120, so the bands stay inside a mel of 128. The -1 that marks
// silence elsewhere throws here.
std::int64_t toneBand(int tone) {
    if (tone < 0 || tone >= kTones) throw std::out_of_range("no tone " + std::to_string(tone));
    return 60 + 4 * tone;
}

// The program's outer brace is left open; the caller's text has to close it.
std::string milHeader() {
    return "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-version\", \"3500.14.1\"}})]\n{\n";
}

std::string number(std::int64_t value) {
    return std::to_string(value);
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text(1, '[');
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += number(shape[i]);
    }
    text += ']';
    return text;
}

std::string statement(const std::string& type, const std::string& name, const std::string& expression) {
    return "        " + type + " " + name + " = " + expression + "[name = string(\"" + name + "\")];\n";
}

std::string fp32(const std::vector<std::int64_t>& shape) {
    return "tensor<fp32, " + shapeText(shape) + ">";
}

std::string int32(const std::vector<std::int64_t>& shape) {
    return "tensor<int32, " + shapeText(shape) + ">";
}

// The declared length comes from the list itself, so type and values agree: {0, 2, 1} gives
// tensor<int32, [3]>([0, 2, 1]).
std::string ints(const std::vector<std::int64_t>& values) {
    return "tensor<int32, [" + number(static_cast<std::int64_t>(values.size())) + "]>(" + shapeText(values) +
           ")";
}

std::string sliceOf(const std::string& x, const std::vector<std::int64_t>& begin,
                    const std::vector<std::int64_t>& size) {
    return "slice_by_size(x = " + x + ", begin = " + ints(begin) + ", size = " + ints(size) + ")";
}

std::string outputList(const std::vector<std::string>& names, const std::set<std::string>& omitted) {
    std::string list;
    for (const auto& name : names) {
        // The separator below depends on the text so far, not on the index, so leaving out "a"
        // from a, b, c gives "b, c" without a leading comma.
        if (omitted.count(name)) continue;
        list += (list.empty() ? "" : ", ") + name;
    }
    return list;
}

void writeTextFile(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // Binary mode keeps line feeds as they are, and an existing file is replaced.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The standard fixes the engine's sequence but not the distribution's algorithm, so values repeat
// with one standard library and may differ with another. `scale` is the standard deviation and
// must be above zero.
std::vector<float> seededValues(std::size_t count, std::uint32_t seed, float scale) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> values(count);
    for (auto& v : values) v = normal(random);
    return values;
}

std::string toneDetectionStatements(BundleWriter& writer, const std::string& mel, std::int64_t columns,
                                    std::int64_t firstColumn, std::int64_t frames, std::int64_t melPerFrame,
                                    float silenceLevel, const std::string& prefix) {
    const std::int64_t K = kTones, T = frames, F = melPerFrame;
    // Three frames of four columns from column 2 need 2 + 3 x 4 = 14 columns; with fewer, the
    // slice below would reach past the mel.
    if (firstColumn < 0 || T < 1 || F < 1 || firstColumn + T * F > columns)
        throw std::invalid_argument("the tone groups must lie inside the mel columns");
    std::vector<std::int32_t> bands;
    for (int tone = 0; tone < K; ++tone) bands.push_back(static_cast<std::int32_t>(toneBand(tone)));
    writer.weight(prefix + "toneBands", bands, {K}, W::int32);
    // One threshold per frame, shaped so that it can join the K tone rows as one more row.
    writer.weight(prefix + "silence", std::vector<float>(static_cast<std::size_t>(T), silenceLevel),
                  {1, 1, T}, W::float32);
    const std::string p = prefix;
    const auto name = [&](const std::string& n) { return p + n; };
    const auto stmt = [&](const std::string& type, const std::string& n, const std::string& expression) {
        return "        " + type + " " + name(n) + " = " + expression + "[name = string(\"" + name(n) +
               "\")];\n";
    };
    std::string text = "        {{" + name("toneBands") + "}}\n        {{" + name("silence") + "}}\n";
    // Shapes from here on: gather keeps the K tone bands, [1, K, columns]; the slice keeps T x F
    // columns; the reshape splits them into T groups of F, which works because a group's columns
    // are adjacent; the mean over axis 3 leaves [1, K, T].
    text += stmt("tensor<fp32, " + shapeText({1, K, columns}) + ">", "tones",
                 "gather(x = " + mel + ", indices = " + name("toneBands") + ", axis = int32(1))");
    text += stmt("tensor<fp32, " + shapeText({1, K, T * F}) + ">", "used",
                 "slice_by_size(x = " + name("tones") + ", begin = tensor<int32, [3]>(" +
                     shapeText({0, 0, firstColumn}) + "), size = tensor<int32, [3]>(" +
                     shapeText({1, K, T * F}) + "))");
    text += stmt(
        "tensor<fp32, " + shapeText({1, K, T, F}) + ">", "grouped",
        "reshape(x = " + name("used") + ", shape = tensor<int32, [4]>(" + shapeText({1, K, T, F}) + "))");
    text += stmt(
        "tensor<fp32, " + shapeText({1, K, T}) + ">", "level",
        "reduce_mean(x = " + name("grouped") + ", axes = tensor<int32, [1]>([3]), keep_dims = bool(false))");
    // The silence row goes last, so it gets index K and the tones keep their own numbers. With 16
    // tones, a frame whose levels all lie below the threshold picks 16.
    text += stmt("tensor<fp32, " + shapeText({1, K + 1, T}) + ">", "scored",
                 "concat(values = (" + name("level") + ", " + name("silence") + "), axis = int32(1))");
    text += stmt("tensor<int32, " + shapeText({1, T}) + ">", "pick",
                 "reduce_argmax(x = " + name("scored") + ", axis = int32(1), keep_dims = bool(false))");
    return text;
}

void addTokenBitsLstmWeights(BundleWriter& writer, std::int64_t units, std::int64_t tokens) {
    if (units < kTokenBits) throw std::invalid_argument("the LSTM needs a unit per token bit");
    // Id 5 is binary 101, so its row starts 3, -3, 3 and stays at -3 up to bit 10; the remaining
    // columns are zero. Ids that differ only above bit 10 get equal rows, as 0 and 2048 would.
    std::vector<float> embedding(static_cast<std::size_t>(tokens * kEmbeddingWidth), 0.0f);
    for (std::int64_t id = 0; id < tokens; ++id)
        for (int bit = 0; bit < kTokenBits; ++bit)
            embedding[static_cast<std::size_t>(id * kEmbeddingWidth + bit)] =
                ((id >> bit) & 1) ? 3.0f : -3.0f;
    writer.weight("embedding", embedding, {tokens, kEmbeddingWidth}, W::float32);
    // Gates in the order input, forget, output, cell: input and output open, forget shut, so the new
    // cell holds tanh of the embedding and nothing of the old state.
    std::vector<float> inputWeights(static_cast<std::size_t>(4 * units * kEmbeddingWidth), 0.0f);
    // Only the cell block, which starts at row 3 x units, reads the embedding: unit `bit` takes
    // column `bit` with weight one. The three gates have zero weights, so their bias alone sets
    // them.
    for (int bit = 0; bit < kTokenBits; ++bit)
        inputWeights[static_cast<std::size_t>((3 * units + bit) * kEmbeddingWidth + bit)] = 1.0f;
    std::vector<float> bias(static_cast<std::size_t>(4 * units), 0.0f);
    // The sigmoid of 20 is almost 1 and that of -20 about 2e-9. A set bit thus gives a cell of
    // tanh(3) = 0.995 and an output of tanh(0.995) = 0.76, a clear bit the same with a minus sign.
    // The cell's own bias stays zero, which keeps the two symmetric.
    for (std::int64_t u = 0; u < units; ++u) {
        bias[static_cast<std::size_t>(u)] = 20.0f;
        bias[static_cast<std::size_t>(units + u)] = -20.0f;
        bias[static_cast<std::size_t>(2 * units + u)] = 20.0f;
    }
    writer.weight("wih", inputWeights, {4 * units, kEmbeddingWidth}, W::float32);
    writer.weight("whh", std::vector<float>(static_cast<std::size_t>(4 * units * units), 0.0f),
                  {4 * units, units}, W::float32);
    writer.weight("lstmBias", bias, {4 * units}, W::float32);
}

// Gathering rows with a [1, 1] token gives [1, 1, 16], a sequence of one step. The result names
// are fixed, so a program can hold these statements only once.
std::string tokenBitsLstmStatements(const std::string& token, std::int64_t units, const std::string& h0,
                                    const std::string& c0) {
    const std::string U3 = shapeText({1, 1, units});
    return "        {{embedding}}\n        {{wih}}\n        {{whh}}\n        {{lstmBias}}\n"
           "        tensor<fp32, " +
           shapeText({1, 1, kEmbeddingWidth}) + "> embedded = gather(x = embedding, indices = " + token +
           ", axis = int32(0))[name = string(\"embedded\")];\n"
           "        (tensor<fp32, " +
           U3 + "> lstmOut, tensor<fp32, " + U3 + "> hn, tensor<fp32, " + U3 +
           "> cn) = lstm(x = embedded, initial_h = " + h0 + ", initial_c = " + c0 +
           ", weight_ih = wih, weight_hh = whh, bias = lstmBias, direction = string(\"forward\"), "
           "output_sequence = bool(false))[name = string(\"lstm\")];\n";
}

}  // namespace testing::streaming
