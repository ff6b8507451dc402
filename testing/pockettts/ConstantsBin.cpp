/*
 * Fills an in-memory set of constant files with formula-based values and writes whichever of them
 * are present below a pack folder. `standard` fills each member, and a caller may then replace or
 * reset some before `write` turns the rest into files.
 */
#include "testing/pockettts/ConstantsBin.h"

#include <fstream>
#include <stdexcept>

#include "testing/pockettts/SafetensorsFile.h"
#include "testing/pockettts/SentencePieceModelFile.h"

namespace testing::pockettts {

ConstantsBin ConstantsBin::standard(int rows) {
    ConstantsBin bin;
    // The table is one flat row-major array: value (2, 5) sits at index 2 * 1024 + 5 = 2053 and
    // holds 2.005.
    std::vector<float> bos(32), table(static_cast<std::size_t>(rows) * 1024), before(1024);
    for (std::size_t k = 0; k < bos.size(); ++k) bos[k] = 0.25f * static_cast<float>(k);
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < 1024; ++column)
            table[static_cast<std::size_t>(row) * 1024 + static_cast<std::size_t>(column)] =
                embedValue(row, column);
    for (std::size_t k = 0; k < before.size(); ++k) before[k] = -static_cast<float>(k);
    bin.bosEmb = SafetensorsFile::floatBytes(bos);
    bin.textEmbedTable = SafetensorsFile::floatBytes(table);
    bin.tokenizerModel = syntheticPackTokenizer().bytes();
    bin.bosBeforeVoice = SafetensorsFile::floatBytes(before);
    bin.voices["alba"] = voiceSnapshotFile({0, 1, 2, 3, 4, 5}, 3).bytes();
    return bin;
}

std::filesystem::path ConstantsBin::write(const std::filesystem::path& packRoot) const {
    const std::filesystem::path folder = packRoot / "constants_bin";
    std::filesystem::create_directories(folder);
    const auto put = [&](const std::string& name, const std::string& bytes) {
        std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed open is reported here too, because writing to an unopened stream sets its error
        // state.
        if (!file) throw std::runtime_error("cannot write " + (folder / name).string());
    };
    // A reset member is skipped, while one holding an empty string still produces an empty file.
    // Files from an earlier write into the same folder are not removed.
    if (bosEmb) put("bos_emb.bin", *bosEmb);
    if (textEmbedTable) put("text_embed_table.bin", *textEmbedTable);
    if (tokenizerModel) put("tokenizer.model", *tokenizerModel);
    if (bosBeforeVoice) put("bos_before_voice.bin", *bosBeforeVoice);
    for (const auto& [name, bytes] : voices) put(name + ".safetensors", bytes);
    return folder;
}

}  // namespace testing::pockettts
