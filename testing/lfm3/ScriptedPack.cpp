/*
 * Assembles a complete pack folder from a description: config, tokenizer and embedding table under
 * "assets", model bundles under "coreml". `writePack` takes the config, the table size and the
 * backbone from one layout, which keeps them consistent. The speech models are optional.
 */
#include "testing/lfm3/ScriptedPack.h"

#include <fstream>
#include <stdexcept>

#include "testing/coreml/BundleWriter.h"
#include "testing/lfm3/PackFiles.h"
#include "testing/lfm3/SpeechModels.h"

namespace testing::lfm3 {

namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Binary mode writes the text byte for byte.
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

BackboneLayout packLayout() {
    BackboneLayout layout;
    // The package names are those of `standardPackConfig` without their extension, and the
    // vocabulary and 16 chunks match it too.
    layout.stagePackages = {"LFM3-A-C4160-int8b32", "LFM3-B-C4160-int8b32"};
    layout.headPackage = "LFM3-Head-int8b32";
    layout.vocab = kEmbeddingRows;
    layout.chunks = 16;
    layout.wrongId = 1023;
    return layout;
}

const std::vector<std::string>& speechFilePaths() {
    // Paths are relative to the pack folder. The list is static, so the returned reference stays
    // valid.
    static const std::vector<std::string> paths{
        "coreml/CodecDecoder-fp16.mlmodelc", "coreml/DepthDecoder-fp16.mlmodelc",
        "assets/codebook_embedding.f16.bin", "assets/depth_tables.f16.bin", "assets/codec_head.f32.bin"};
    return paths;
}

void writePack(const fs::path& folder, const PackContents& contents) {
    const auto& layout = contents.layout;
    // Checked before the first write, so a refused layout leaves no files behind.
    if (layout.embeddingShape.size() != 2 && layout.embeddingShape.size() != 3)
        throw std::invalid_argument("pack: embedding shape of two (or, to be refused, three) entries");
    writeText(folder / "assets/config.json", layout.configJson());
    contents.tokenizer.write(folder / "assets/tokenizer.json");
    // Only the first two shape entries, rows and width, size the table, even when there is a
    // third.
    writeSparseEmbedding(folder / "assets/embed_tokens.f16.bin", layout.embeddingShape[0],
                         layout.embeddingShape[1], contents.embeddingIds);
    // A head with no script still needs an entry; position -1 is never reached.
    const std::vector<HeadEntry> entries =
        contents.entries.empty() ? std::vector<HeadEntry>{{-1, 0, layout.wrongId}} : contents.entries;
    writeBackbone(folder / "coreml", layout, entries);
    writeEncoder(folder / "coreml", contents.encoder);
    if (contents.speechFiles) writeSpeechModels(folder, contents.speech);
}

}  // namespace testing::lfm3
