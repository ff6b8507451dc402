/*
 * Builds a small g2pW polyphone model as program text plus weights, and writes it with the two
 * text files that go beside it. The score table is flattened into one weight, and the program text
 * then grows op by op, each naming the tensor the next one reads. Options drop an input, add an op
 * or append encoder work by changing that chain, while the final op still produces the configured
 * output name. Sample vocabulary, catalogue and scores fit together by line number and label
 * index.
 */
#include "testing/kokoro/G2pwModelSet.h"

#include <fstream>
#include <random>
#include <stdexcept>

#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"

namespace testing::kokoro {

namespace mil = testing::mil;

namespace {

// Checking the stream after the write also catches a failed open, because output to an unopened
// stream leaves it in a failed state.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string sampleG2pwVocab() {
    return "[CLS]\n[SEP]\n[PAD]\n[UNK]\n行\n得\n重\n坏\n";
}

// Eight lines give only six labels, since 行 and 坏 share both readings; file order is not label
// order.
std::string sampleG2pwCatalogue() {
    return "行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n得 ㄉㄜˊ\n得 ㄉㄞˇ\n重 ㄓㄨㄥˋ\n重 ㄔㄨㄥˊ\n坏 ㄏㄤˊ\n坏 ㄒㄧㄥˊ\n";
}

// The [UNK] row picks other labels than the real rows: 得 scores 1 against 5 and gets label 1, but
// read as [UNK] it scores 9 against 0 and gets label 0.
std::vector<std::vector<float>> sampleG2pwScores() {
    return {
        {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {9, 0, 9, 0, 9, 0},
        {0, 0, 5, 1, 0, 0}, {1, 5, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 5},
    };
}

void writeG2pwModel(const std::filesystem::path& bundle, const G2pwModelOptions& options) {
    // Must come before front(), which is undefined on an empty vector.
    if (options.scores.empty()) throw std::invalid_argument("a g2pW score table needs rows");
    const auto rows = static_cast<std::int64_t>(options.scores.size());
    const auto columns = static_cast<std::int64_t>(options.scores.front().size());
    std::vector<float> table;
    for (const std::vector<float>& row : options.scores) {
        if (static_cast<std::int64_t>(row.size()) != columns)
            throw std::invalid_argument("g2pW score rows differ in length");
        table.insert(table.end(), row.begin(), row.end());
    }
    // Changes only the stated output shape; the computed scores stay `columns` wide, so a test can
    // make the two disagree.
    const std::int64_t labels = options.labels > 0 ? options.labels : columns;
    const std::int64_t length = options.maxLength;

    BundleWriter writer(bundle);
    writer.weight("table", table, {rows, columns}, BundleWriter::WeightType::float32);

    const auto sentence = [&](const std::string& name) {
        BundleWriter::Feature f{name, "MultiArray", "Int32", {}, {}, {}};
        // Flexible up to the stated length; without one, unbounded and with no default shape.
        if (length > 0) f.shape = {1, length};
        f.ranges = {{1, 1}, {1, length > 0 ? length : -1}};
        return f;
    };
    std::vector<BundleWriter::Feature> inputs{
        sentence("input_ids"),
        sentence("attention_mask"),
        sentence("token_type_ids"),
        {"phoneme_mask", "MultiArray", "Float32", {1, columns}, {}, {}},
        {"char_ids", "MultiArray", "Int32", {1}, {}, {}},
        {"position_ids", "MultiArray", "Int32", {1}, {}, {}},
    };
    std::string signature;
    for (const BundleWriter::Feature& f : inputs) {
        // Skipped in both the description and the signature, so the two keep listing the same
        // inputs.
        if (f.name == options.missingInput) continue;
        writer.input(f);
        std::string type;
        if (f.name == "phoneme_mask") {
            type = mil::f32({1, columns});
        } else if (f.name == "char_ids" || f.name == "position_ids") {
            type = mil::i32({1});
        } else {
            type = mil::i32({1, -1});
        }
        signature += (signature.empty() ? "" : ", ") + type + " " + f.name;
    }
    writer.output({options.output, "MultiArray", "Float32", {1, labels}, {}, {}});

    const std::string& out = options.output;
    std::string body = "        {{table}}\n";
    // Without the input the model reads a fixed position, so it still runs when asked to.
    if (options.missingInput == "position_ids")
        body += "        " + mil::i32({1}) + " position = const()[name = string(\"position\"), val = " +
                mil::ints({1}) + "];\n";
    const std::string position = options.missingInput == "position_ids" ? "position" : "position_ids";
    // With input_ids {0, 4, 1} and position 1, this picks token 4, and the gather below takes
    // table row 4.
    body += mil::let(mil::i32({1, 1}), "token", "gather(x = input_ids, indices = " + position + ", axis = int32(1))");
    body += mil::let(mil::i32({1}), "flat", "reshape(x = token, shape = " + mil::ints({1}) + ")");
    body += mil::let(mil::f32({1, columns}), "rows", "gather(x = table, indices = flat, axis = int32(0))");
    // Without the mask input the row is multiplied by itself, so a score of 5 comes out as 25.
    const std::string mask = options.missingInput == "phoneme_mask" ? "rows" : "phoneme_mask";
    std::string last = "masked";
    // A zero in the mask clears finite scores only: NaN or infinity times zero is NaN.
    body += mil::let(mil::f32({1, columns}), last, "mul(x = rows, y = " + mask + ")");
    if (!options.unknownOp.empty()) {
        body += mil::let(mil::f32({1, columns}), "unknown", options.unknownOp + "(x = masked)");
        last = "unknown";
    }
    if (options.encoderLayers > 0) {
        const std::int64_t W = options.encoderShape.width;
        // The fixed seed gives the same weights on each run, as long as the draws keep their
        // order.
        std::mt19937 generator(2024);
        writer.weight("embedding", mil::seeded(static_cast<std::size_t>(rows * W), generator, 0.1f),
                      {rows, W});
        body += "        {{embedding}}\n" +
                mil::let(mil::f32({1, -1, W}), "layer0Out",
                         "gather(x = embedding, indices = input_ids, axis = int32(0))");
        // Layer l reads the output of layer l - 1, which is why the embedding lookup is named
        // layer0Out.
        for (std::int64_t l = 1; l <= options.encoderLayers; ++l)
            body += mil::transformerLayer(writer, generator, options.encoderShape, "layer" + mil::str(l),
                                          "layer" + mil::str(l - 1) + "Out", "", "");
        body += mil::let(mil::f32({1}), "encoded",
                         "reduce_sum(x = layer" + mil::str(options.encoderLayers) +
                             "Out, axes = " + mil::ints({1, 2}) + ", keep_dims = bool(false))");
        // Adding this zero ties the encoder to the output without moving the scores, provided its
        // sum is finite.
        body += mil::let(mil::f32({1}), "silent", "mul(x = encoded, y = fp32(0))");
        body += mil::let(mil::f32({1, columns}), "costed", "add(x = " + last + ", y = silent)");
        last = "costed";
    }
    body += mil::let(mil::f32({1, columns}), out, "identity(x = " + last + ")");
    writer.program(mil::program(signature, body, out));
    writer.write();
}

// The model goes first, so a rejected score table throws before either text file is written.
// Vocabulary and catalogue are not compared with the scores.
void writeG2pwAssets(const std::filesystem::path& folder, const std::string& vocab, const std::string& catalogue,
                     const G2pwModelOptions& options) {
    std::filesystem::create_directories(folder);
    writeG2pwModel(folder / "g2pw.mlmodelc", options);
    writeText(folder / "vocab.txt", vocab);
    writeText(folder / "POLYPHONIC_CHARS.txt", catalogue);
}

}  // namespace testing::kokoro
