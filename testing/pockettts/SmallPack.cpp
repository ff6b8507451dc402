/*
 * Builds a miniature model pack in memory and writes it to a directory. The constructor derives
 * two JSON documents and a set of binary files from the dimensions, including one default voice;
 * callers may then edit the JSON members or add voices before write() puts everything on disk.
 * JSON text is produced at write time, whereas entries in `files` are finished bytes that do not
 * follow later edits. Tensor contents come from formulas over their indices, so a reader's result
 * can be checked element by element.
 */
#include "testing/pockettts/SmallPack.h"

#include <fstream>
#include <stdexcept>

#include "testing/pockettts/SentencePieceModelFile.h"

namespace testing::pockettts {

namespace {

std::string number(std::int64_t value) {
    return std::to_string(value);
}

std::string floats(std::int64_t count, float (*value)(std::int64_t)) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) values[static_cast<std::size_t>(k)] = value(k);
    return SafetensorsFile::floatBytes(values);
}

// Ids follow the order of the calls: 0 to 2 for the special pieces, 3 for "▁", 4 to 29 for the
// letters, 30 to 32 for the words, then 33 and 34 for the punctuation. "▁hello" scores -1 against
// -28 for "▁" and five letters, so the whole word wins.
SentencePieceModelFile smallTokenizer() {
    SentencePieceModelFile model;
    model.add("<unk>", 0.0f, piece_type::unknown).add("<s>", 0.0f, piece_type::control);
    model.add("</s>", 0.0f, piece_type::control).add("\u2581", -3.0f);
    for (char letter = 'a'; letter <= 'z'; ++letter) model.add(std::string(1, letter), -5.0f);
    model.add("\u2581hello", -1.0f).add("\u2581world", -1.0f).add("\u2581the", -1.0f);
    model.add(".", -2.0f).add(",", -2.0f);
    return model;
}

void put(const std::filesystem::path& path, const std::string& bytes) {
    // Keys in `files` contain subdirectories, which must exist before the stream can open a file
    // there.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// The value is raw JSON, so a string needs its own quotes, as model_id shows below. Setting an
// existing key replaces the value in place and keeps its position; a new key goes to the end.
JsonMembers& JsonMembers::set(const std::string& key, std::string rawValue) {
    for (auto& member : members)
        if (member.first == key) {
            member.second = std::move(rawValue);
            return *this;
        }
    members.emplace_back(key, std::move(rawValue));
    return *this;
}

JsonMembers& JsonMembers::erase(const std::string& key) {
    // Erasing a key that is not there changes nothing.
    std::erase_if(members, [&](const auto& member) { return member.first == key; });
    return *this;
}

// The comma depends on position, so the last member has none. Keys and values go out unescaped.
std::string JsonMembers::text() const {
    std::string out = "{\n";
    for (std::size_t k = 0; k < members.size(); ++k)
        out +=
            "  \"" + members[k].first + "\": " + members[k].second + (k + 1 < members.size() ? ",\n" : "\n");
    return out + "}\n";
}

SmallPack::SmallPack(SmallPackDims dims) : dims_(dims) {
    // Related sizes are computed from one another to stay consistent: 2 key-value heads of width 8
    // give num_heads 4, attn_dim 32 and kv_dim 16.
    const SmallPackDims& s = dims_;
    arch.set("model_id", "\"pocket-small-test\"")
        .set("d_model", number(s.dModel))
        .set("num_layers", number(s.numLayers))
        .set("num_heads", number(s.numKvHeads * 2))
        .set("num_kv_heads", number(s.numKvHeads))
        .set("head_dim", number(s.headDim))
        .set("attn_dim", number(s.numKvHeads * 2 * s.headDim))
        .set("kv_dim", number(s.numKvHeads * s.headDim))
        .set("ff_dim", number(s.dModel * 4))
        .set("z_dim", number(s.ldim))
        .set("ldim", number(s.ldim))
        .set("flow_type", "\"lsd\"")
        .set("rope_max_period", "10000.0")
        .set("eos_threshold", "-4.0")
        .set("temperature", "0.7")
        .set("min_frames_before_eos", "2")
        .set("text_vocab", number(s.textVocab))
        .set("insert_bos_before_voice", "false")
        .set("sample_rate", "24000")
        .set("frame_size", number(s.frameSize))
        .set("upsample_stride", number(s.frameSize))
        .set("mimi_decoder_dim", "32")
        .set("mimi_decoder_layers", "2")
        .set("mimi_decoder_heads", "4")
        .set("mimi_decoder_head_dim", "8")
        .set("mimi_decoder_context", "250");

    // The division drops any remainder: capacity 48 with 5 tokens per frame gives 2 * 9 = 18. A
    // token count of zero gives 0 phases instead of a division by zero.
    const std::int64_t phases = s.mimiTokensPerFrame > 0 ? 2 * (s.mimiCapacity / s.mimiTokensPerFrame) : 0;
    // The shapes in mimi_conv_io and mimi_state are fixed text. Changing the dimensions moves
    // mimi_capacity but not these.
    state.set("functions", R"(["prefill", "generate", "generate_decode"])")
        .set("kv_cache_len", number(s.kvCacheLen))
        .set("cond_prefill_t_max", number(s.condPrefillTMax))
        .set("mimi_phases", number(phases))
        .set("mimi_capacity", number(s.mimiCapacity))
        .set("mimi_tokens_per_frame", number(s.mimiTokensPerFrame))
        .set("mimi_conv_io", R"({"conv_in": [1, 32, 2], "conv_out": [1, 16, 6]})")
        .set("mimi_state", R"({"attn_k": [1, 4, 48, 8], "attn_v": [1, 4, 48, 8], "step": []})");

    files["constants_bin/bos_emb.bin"] = floats(s.ldim, bosValue);
    // Row-major, one row of dModel floats per token id: with dModel 16, row 3, column 2 sits at
    // 50.
    std::vector<float> table(static_cast<std::size_t>(s.textVocab * s.dModel));
    for (std::int64_t row = 0; row < s.textVocab; ++row)
        for (std::int64_t column = 0; column < s.dModel; ++column)
            table[static_cast<std::size_t>(row * s.dModel + column)] = embedValue(row, column);
    files["constants_bin/text_embed_table.bin"] = SafetensorsFile::floatBytes(table);
    files["constants_bin/bos_before_voice.bin"] = floats(s.dModel, bosBeforeVoiceValue);
    files["constants_bin/speaker_proj_weight.bin"] = floats(2 * s.dModel, speakerProjValue);
    files["constants_bin/tokenizer.model"] =
        s.packSizedTokenizer ? syntheticPackTokenizer().bytes() : smallTokenizer().bytes();
    addSnapshotVoice("alba", 3);
}

float SmallPack::snapshotValue(std::int64_t layer, int half, std::int64_t position, std::int64_t head,
                               std::int64_t dimension, std::int64_t positions) const {
    // Numbers the elements in the order snapshotVoiceFile() writes them. With 3 positions, 2 heads
    // and width 4, layer 1, half 0, position 2, head 1, dimension 3 gives index 71 and value 72.
    // `positions` must match the file's count, or the numbering shifts.
    const std::int64_t index =
        (((layer * 2 + half) * positions + position) * dims_.numKvHeads + head) * dims_.headDim + dimension;
    // Starting at 1 keeps zero out of the data, so a zero found in a loaded cache did not come
    // from here.
    return static_cast<float>(index + 1);
}

SafetensorsFile SmallPack::snapshotVoiceFile(std::int64_t positions) const {
    SafetensorsFile file;
    file.metadata = R"({"format":"pt"})";
    const std::int64_t heads = dims_.numKvHeads, width = dims_.headDim;
    for (std::int64_t layer = 0; layer < dims_.numLayers; ++layer) {
        std::vector<float> cache;
        cache.reserve(static_cast<std::size_t>(2 * positions * heads * width));
        // The loops nest in the order of the shape below, outermost first; its dimension of 1
        // needs no loop.
        for (int half = 0; half < 2; ++half)
            for (std::int64_t position = 0; position < positions; ++position)
                for (std::int64_t head = 0; head < heads; ++head)
                    for (std::int64_t dimension = 0; dimension < width; ++dimension)
                        cache.push_back(snapshotValue(layer, half, position, head, dimension, positions));
        const std::string prefix = "transformer.layers." + number(layer) + ".self_attn/";
        file.add(prefix + "cache", "F32", {2, 1, positions, heads, width},
                 SafetensorsFile::floatBytes(cache));
        // An empty shape marks a scalar, which still carries one eight-byte value.
        file.add(prefix + "offset", "I64", {}, SafetensorsFile::int64Bytes({positions}));
    }
    file.add("speaker.embedding", "F32", {4}, SafetensorsFile::floatBytes({1, 2, 3, 4}));
    return file;
}

SafetensorsFile SmallPack::conditioningVoiceFile(std::int64_t rows) const {
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(rows * dims_.dModel));
    for (std::int64_t row = 0; row < rows; ++row)
        for (std::int64_t column = 0; column < dims_.dModel; ++column)
            values.push_back(conditioningValue(row, column));
    SafetensorsFile file;
    file.add("emb", "F32", {1, rows, dims_.dModel}, SafetensorsFile::floatBytes(values));
    return file;
}

SmallPack& SmallPack::addSnapshotVoice(const std::string& name, std::int64_t positions) {
    // An existing voice of the same name is replaced. Snapshot voices go under constants_bin,
    // conditioning voices under voices, so one name can exist in both.
    files["constants_bin/" + name + ".safetensors"] = snapshotVoiceFile(positions).bytes();
    return *this;
}

SmallPack& SmallPack::addConditioningVoice(const std::string& name, std::int64_t rows) {
    files["voices/" + name + ".safetensors"] = conditioningVoiceFile(rows).bytes();
    return *this;
}

std::filesystem::path SmallPack::write(const std::filesystem::path& packDirectory) const {
    std::filesystem::create_directories(packDirectory);
    put(packDirectory / "arch.json", arch.text());
    put(packDirectory / "pocket_state.json", state.text());
    // Files already in the directory are overwritten when their names match; others stay, so a
    // reused directory can hold voices from an earlier pack.
    for (const auto& [path, bytes] : files) put(packDirectory / path, bytes);
    return packDirectory;
}

}  // namespace testing::pockettts
