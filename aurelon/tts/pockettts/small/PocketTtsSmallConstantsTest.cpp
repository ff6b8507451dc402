/*
 * Tests reading a small pack from disk, with good folders and damaged ones. A test builds a pack
 * in memory, edits its raw files or its two JSON documents, writes it through the fixture and
 * passes the folder to load. Good packs are compared with the generator functions that filled
 * them. Bad ones run through tables of cases, where a LoadError is compared by value and another
 * Error by its text. Voice cases need a load that succeeds first, so they leave the rest of the
 * pack intact.
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallConstants.h"

#include <gtest/gtest.h>

#include <functional>

#include "aurelon/tts/pockettts/assets/PocketTtsConstantsLoader.h"
#include "aurelon/tts/pockettts/tokenizer/SentencePieceProto.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/SmallPack.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using PocketTtsConstantsLoader::LoadError;

// Four layers of eight heads of 64, so the shape texts read like a real pack's.
constexpr tp::SmallPackDims badInputDims{
    .dModel = 16, .numLayers = 4, .numKvHeads = 8, .headDim = 64, .ldim = 8, .textVocab = 40};

// Returns a reference into the file's own list, so a case can change shape, type or data in place,
// or assign a whole tensor over the old one. An unknown name throws, so a mistyped case cannot run
// on an undamaged file.
tp::SafetensorsFile::Tensor& tensorNamed(tp::SafetensorsFile& file, const std::string& name) {
    for (auto& tensor : file.tensors)
        if (tensor.name == name) return tensor;
    throw std::logic_error("no tensor " + name);
}

// Gives a test its own temporary folder and numbered pack folders inside it, so one test can write
// several packs without mixing their files.
class PocketTtsSmallConstantsTest : public ::testing::Test {
protected:
    // The counter goes up before it is used: the first pack lands in "pack1", the next in "pack2".
    // A fresh folder matters when a test erases a file and writes again, because a copy left from
    // the earlier write would hide that the file is gone.
    fs::path write(const tp::SmallPack& pack) {
        return pack.write(folder / ("pack" + std::to_string(++packs)));
    }

    testing::TemporaryDirectory folder{"voxtil-small-constants"};
    int packs = 0;
};

// Compares a pack with default sizes against the functions that generated its values, so a wrong
// offset or row width shows up as a wrong number and not just as a wrong count.
TEST_F(PocketTtsSmallConstantsTest, LoadsAWholePack) {
    const tp::SmallPack pack;
    const fs::path root = write(pack);
    const PocketTtsSmallConstants constants = PocketTtsSmallConstants::load(root);
    const tp::SmallPackDims& dims = pack.dims();

    // The two configuration parts must equal what their own loaders return for the same folder;
    // load may check them but not alter them.
    EXPECT_EQ(constants.arch, PocketTtsSmallArch::load(root));
    EXPECT_EQ(constants.state, PocketTtsSmallStateInfo::load(root));
    // The size is asserted before the loop, because a short vector would otherwise be indexed past
    // its end.
    ASSERT_EQ(constants.bosEmbedding.size(), static_cast<std::size_t>(dims.ldim));
    for (std::int64_t k = 0; k < dims.ldim; ++k)
        EXPECT_EQ(constants.bosEmbedding[k], tp::SmallPack::bosValue(k));
    ASSERT_EQ(constants.textEmbedTable.size(), static_cast<std::size_t>(dims.textVocab * dims.dModel));
    // The table is stored row after row: with 16 columns, row 2, column 3 is value 2 * 16 + 3 =
    // 35.
    for (std::int64_t row = 0; row < dims.textVocab; ++row)
        for (std::int64_t column = 0; column < dims.dModel; ++column)
            ASSERT_EQ(constants.textEmbedTable[row * dims.dModel + column],
                      tp::SmallPack::embedValue(row, column));
    ASSERT_EQ(constants.bosBeforeVoice.size(), static_cast<std::size_t>(dims.dModel));
    // The last value is enough to show that the table was read to its end and from the right
    // start, given the size asserted above.
    EXPECT_EQ(constants.bosBeforeVoice.back(), tp::SmallPack::bosBeforeVoiceValue(dims.dModel - 1));
    // The default pack carries two rows here, 2 * 16 = 32 floats. The row count is free; the tests
    // below use three rows and also refuse a partial one.
    ASSERT_EQ(constants.speakerProjWeight.size(), static_cast<std::size_t>(2 * dims.dModel));
    EXPECT_EQ(constants.speakerProjWeight.back(), tp::SmallPack::speakerProjValue(2 * dims.dModel - 1));
    // "▁hello" and "▁world" are pieces 30 and 31 of the small tokenizer.
    EXPECT_EQ(constants.tokenizer.encode("hello world"), (std::vector<int>{30, 31}));
    EXPECT_EQ(constants.constantsBinDirectory, root / "constants_bin");
    EXPECT_EQ(constants.voicesDirectory, root / "voices");
}

// Covers the two files a pack may lack, and the rounding down of file sizes to whole floats.
TEST_F(PocketTtsSmallConstantsTest, OptionalTablesAndTheirSizes) {
    tp::SmallPack pack;
    pack.files.erase("constants_bin/bos_before_voice.bin");
    pack.files.erase("constants_bin/speaker_proj_weight.bin");
    PocketTtsSmallConstants constants = PocketTtsSmallConstants::load(write(pack));
    EXPECT_TRUE(constants.bosBeforeVoice.empty());
    EXPECT_TRUE(constants.speakerProjWeight.empty());

    const std::int64_t width = pack.dims().dModel;
    // Three rows and three stray bytes: 3 * 16 * 4 + 3 = 195 bytes, which divide by 4 to 48 whole
    // floats, exactly three rows. The fill byte does not matter because just the size is checked.
    pack.files["constants_bin/speaker_proj_weight.bin"] = std::string(3 * width * 4 + 3, '\x01');
    constants = PocketTtsSmallConstants::load(write(pack));
    EXPECT_EQ(constants.speakerProjWeight.size(), static_cast<std::size_t>(3 * width));

    // Trailing bytes of a raw table are ignored.
    pack.files["constants_bin/bos_emb.bin"] += "xyz";
    // 8 floats and 3 bytes make 35 bytes, and 35 / 4 is 8, the expected ldim. A fourth extra byte
    // would count as a ninth float and be refused, as the "a float long" case shows.
    EXPECT_EQ(PocketTtsSmallConstants::load(write(pack)).bosEmbedding.size(), static_cast<std::size_t>(8));
}

// Every failure of the pack and of its voices, with the error it reports. "<folder>" stands for the
// pack folder.
TEST_F(PocketTtsSmallConstantsTest, BadInput) {
    // Says which call has to fail: load itself, or one of the two voice readers on constants that
    // loaded well.
    enum class Op { load, voice, conditioning };
    struct Case {
        const char* name;
        // Runs on the pack in memory, before it is written. The JSON documents are held apart from
        // the files map, so a case that needs one missing uses `removed` instead.
        std::function<void(tp::SmallPack&)> damage;
        Op op;
        std::optional<LoadError> error;  // a LoadError equal to this, else another error whose
        std::string text = {};           // what() is this
        const char* removed = nullptr;   // a file taken out of the written pack
    };
    // An undamaged pack of the same sizes that the snapshot cases take their voice file from. The
    // lambdas below hold it by reference, so it has to outlive the table of cases.
    const tp::SmallPack reference(badInputDims);
    const std::int64_t ldim = badInputDims.ldim, width = badInputDims.dModel;
    // Zero bytes are enough for the size cases, since a table is judged by its length and not by
    // its values.
    const auto bytes = [](std::int64_t count) { return std::string(static_cast<std::size_t>(count), '\0'); };
    // Voice "v": a good four-layer snapshot of 37 positions, damaged by `edit`.
    const auto snapshot = [&](std::function<void(tp::SafetensorsFile&)> edit) {
        // The edit is captured by value because the parameter is gone once this lambda has been
        // returned. A new voice file is made for each run, so damage does not carry over.
        return [&reference, edit](tp::SmallPack& pack) {
            tp::SafetensorsFile file = reference.snapshotVoiceFile(37);
            edit(file);
            pack.files["constants_bin/v.safetensors"] = file.bytes();
        };
    };
    // The tensors passed in have byte counts that fit their shapes, such as 1 * 2 * 15 * 4 = 120
    // for the rows of 15 and 2 * 16 * 2 = 64 for F16. That leaves the missing name, the row width
    // or the type as the reason to fail.
    const auto conditioning = [](tp::SafetensorsFile file) {
        return [file](tp::SmallPack& pack) { pack.files["voices/v.safetensors"] = file.bytes(); };
    };
    const std::string cacheOf0 = "transformer.layers.0.self_attn/cache";
    const std::string offsetOf0 = "transformer.layers.0.self_attn/offset";

    // Cases differ from a good pack in one point, except where the order of two checks is itself
    // being tested. Table sizes in the expected errors are counted in floats, so a file of 3 bytes
    // reports 0.
    const Case cases[] = {
        // The configuration files.
        {"no arch.json", [](auto&) {}, Op::load, std::nullopt,
         "Model arch.json missing in <folder> not found", "arch.json"},
        {"no pocket_state.json", [](auto&) {}, Op::load, std::nullopt,
         "Model pocket_state.json missing in <folder> not found", "pocket_state.json"},
        {"arch.json without ldim", [](auto& p) { p.arch.erase("ldim"); }, Op::load, std::nullopt,
         "arch.json: key \"ldim\" not found"},
        {"inconsistent state", [](auto& p) { p.state.set("mimi_phases", "12"); }, Op::load, std::nullopt,
         "Processing failed: pocket_state.json is inconsistent: capacity 48, tokens/frame 4, phases 12, L "
         "64"},
        // The raw tables.
        {"no bos_emb.bin", [](auto& p) { p.files.erase("constants_bin/bos_emb.bin"); }, Op::load,
         LoadError::fileNotFound("bos_emb.bin")},
        {"bos_emb.bin a float short",
         [&](auto& p) { p.files["constants_bin/bos_emb.bin"] = bytes(ldim * 4 - 4); }, Op::load,
         LoadError::invalidSize("bos_emb.bin", ldim, ldim - 1)},
        {"bos_emb.bin a float long",
         [&](auto& p) { p.files["constants_bin/bos_emb.bin"] = bytes(ldim * 4 + 4); }, Op::load,
         LoadError::invalidSize("bos_emb.bin", ldim, ldim + 1)},
        {"no text_embed_table.bin", [](auto& p) { p.files.erase("constants_bin/text_embed_table.bin"); },
         Op::load, LoadError::fileNotFound("text_embed_table.bin")},
        {"text_embed_table.bin a row short",
         [&](auto& p) { p.files["constants_bin/text_embed_table.bin"] = bytes(39 * width * 4); }, Op::load,
         LoadError::invalidSize("text_embed_table.bin", 40 * width, 39 * width)},
        {"bos_before_voice.bin a float long",
         [&](auto& p) { p.files["constants_bin/bos_before_voice.bin"] = bytes(width * 4 + 4); }, Op::load,
         LoadError::invalidSize("bos_before_voice.bin", width, width + 1)},
        {"bos_before_voice.bin empty", [&](auto& p) { p.files["constants_bin/bos_before_voice.bin"] = ""; },
         Op::load, LoadError::invalidSize("bos_before_voice.bin", width, 0)},
        {"speaker_proj_weight.bin of 0 bytes",
         [&](auto& p) { p.files["constants_bin/speaker_proj_weight.bin"] = ""; }, Op::load,
         LoadError::invalidSize("speaker_proj_weight.bin", width, 0)},
        {"speaker_proj_weight.bin of 3 bytes",
         [&](auto& p) { p.files["constants_bin/speaker_proj_weight.bin"] = bytes(3); }, Op::load,
         LoadError::invalidSize("speaker_proj_weight.bin", width, 0)},
        {"speaker_proj_weight.bin not whole rows",
         [&](auto& p) { p.files["constants_bin/speaker_proj_weight.bin"] = bytes((width + 1) * 4); },
         Op::load, LoadError::invalidSize("speaker_proj_weight.bin", width, width + 1)},
        {"no tokenizer.model", [](auto& p) { p.files.erase("constants_bin/tokenizer.model"); }, Op::load,
         LoadError::fileNotFound("tokenizer.model")},
        {"no tokenizer.model and a bad table after it",
         [&](auto& p) {
             // Two faults at once: the tokenizer is gone and the speaker table has 2 bytes, 0
             // whole floats. The table's error must win, which pins down that the tokenizer is
             // looked at after the tables.
             p.files.erase("constants_bin/tokenizer.model");
             p.files["constants_bin/speaker_proj_weight.bin"] = bytes(2);
         },
         Op::load, LoadError::invalidSize("speaker_proj_weight.bin", width, 0)},
        // Snapshot voices.
        {"no voice file", [](auto&) {}, Op::voice, LoadError::fileNotFound("v.safetensors")},
        {"not safetensors", [](auto& p) { p.files["constants_bin/v.safetensors"] = "abc"; }, Op::voice,
         LoadError::invalidSize("v.safetensors: too small", 8, 3)},
        {"layer 2 missing", snapshot([](auto& f) {
             // Just the offset goes and the cache stays, so half a layer counts as a missing
             // layer.
             std::erase_if(f.tensors,
                           [](auto& t) { return t.name == "transformer.layers.2.self_attn/offset"; });
         }),
         Op::voice, LoadError::malformed("v.safetensors: missing layer 2")},
        {"cache of F16", snapshot([&](auto& f) { tensorNamed(f, cacheOf0).dtype = "F16"; }), Op::voice,
         LoadError::malformed(
             "v.safetensors: layer 0 cache shape [2, 1, 37, 8, 64] does not match [2,1,n,8,64] F32")},
        {"cache of four heads", snapshot([&](auto& f) {
             // 74 * 4 equals 37 * 8, so the number of values still fits the data. Nothing but the
             // test of the head count can catch this shape.
             tensorNamed(f, cacheOf0).shape = {2, 1, 74, 4, 64};
         }),
         Op::voice,
         LoadError::malformed(
             "v.safetensors: layer 0 cache shape [2, 1, 74, 4, 64] does not match [2,1,n,8,64] F32")},
        {"cache of four dimensions", snapshot([&](auto& f) {
             // The same 2 * 37 * 8 * 64 values without the dimension of 1, so the number of
             // dimensions is what fails.
             tensorNamed(f, cacheOf0).shape = {2, 37, 8, 64};
         }),
         Op::voice,
         LoadError::malformed(
             "v.safetensors: layer 0 cache shape [2, 37, 8, 64] does not match [2,1,n,8,64] F32")},
        {"cache of the wrong length", snapshot([&](auto& f) {
             // The shape is a valid one but promises 36 positions over data for 37. This error
             // counts bytes: 8 is two halves, keys and values, of 4-byte floats, so 147456 are
             // expected and 151552 found.
             tensorNamed(f, cacheOf0).shape = {2, 1, 36, 8, 64};
         }),
         Op::voice, LoadError::invalidSize("v.safetensors layer 0 cache", 8 * 36 * 8 * 64, 8 * 37 * 8 * 64)},
        {"offset of I32", snapshot([&](auto& f) { tensorNamed(f, offsetOf0).dtype = "I32"; }), Op::voice,
         LoadError::malformed("v.safetensors: layer 0 offset is not an I64 scalar")},
        {"offset of 4 bytes", snapshot([&](auto& f) { tensorNamed(f, offsetOf0).data.resize(4); }), Op::voice,
         LoadError::malformed("v.safetensors: layer 0 offset is not an I64 scalar")},
        {"offset 36",
         snapshot([&](auto& f) { tensorNamed(f, offsetOf0).data = tp::SafetensorsFile::int64Bytes({36}); }),
         Op::voice, LoadError::malformed("v.safetensors: layer 0 offset 36 != cache length 37")},
        {"layer 3 longer", snapshot([&](auto& f) {
             // Layer 3 takes both cache and offset from a snapshot of 40 positions. The layer then
             // agrees with itself, and the failure can come just from comparing it with the 37
             // positions of the others.
             tp::SafetensorsFile longer = reference.snapshotVoiceFile(40);
             for (const char* role : {"cache", "offset"}) {
                 const std::string name = std::string("transformer.layers.3.self_attn/") + role;
                 tensorNamed(f, name) = tensorNamed(longer, name);
             }
         }),
         Op::voice, LoadError::malformed("v.safetensors: layers differ in length")},
        // Conditioning voices.
        {"no conditioning file", [](auto&) {}, Op::conditioning,
         LoadError::fileNotFound("voices/v.safetensors")},
        {"two tensors, no emb",
         conditioning(
             tp::SafetensorsFile().add("a", "F32", {1, 16}, bytes(64)).add("b", "F32", {1, 16}, bytes(64))),
         Op::conditioning, LoadError::malformed("voices/v.safetensors: no emb tensor")},
        {"no tensors", conditioning(tp::SafetensorsFile()), Op::conditioning,
         LoadError::malformed("voices/v.safetensors: no emb tensor")},
        {"emb rows of 15", conditioning(tp::SafetensorsFile().add("emb", "F32", {1, 2, 15}, bytes(120))),
         Op::conditioning,
         LoadError::malformed("voices/v.safetensors: emb [1, 2, 15] F32, expected [..., 16] F32")},
        {"emb of F16", conditioning(tp::SafetensorsFile().add("emb", "F16", {2, 16}, bytes(64))),
         Op::conditioning,
         LoadError::malformed("voices/v.safetensors: emb [2, 16] F16, expected [..., 16] F32")},
        {"emb without dimensions", conditioning(tp::SafetensorsFile().add("emb", "F32", {}, bytes(4))),
         Op::conditioning, LoadError::malformed("voices/v.safetensors: emb [] F32, expected [..., 16] F32")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pack per case keeps one case's damage out of the next.
        tp::SmallPack pack(badInputDims);
        c.damage(pack);
        const fs::path root = write(pack);
        // Removal has to wait until the pack is on disk, since writing it creates the two JSON
        // files.
        if (c.removed) fs::remove(root / c.removed);
        try {
            if (c.op == Op::load) {
                PocketTtsSmallConstants::load(root);
            } else {
                // This load sits inside the same try block: should it fail in a voice case, its
                // error is compared with the voice error and the case fails instead of passing by
                // accident.
                const PocketTtsSmallConstants constants = PocketTtsSmallConstants::load(root);
                if (c.op == Op::voice)
                    constants.loadVoice("v");
                else
                    constants.loadVoiceConditioning("v");
            }
            ADD_FAILURE() << "no failure";
        } catch (const LoadError& error) {
            // Stops the test when a LoadError arrives where a text was expected, because the next
            // line would read an empty optional.
            ASSERT_TRUE(c.error) << error.what();
            EXPECT_EQ(error, *c.error) << error.what();
        } catch (const Error& error) {
            ASSERT_FALSE(c.error) << error.what();
            std::string text = c.text;
            // The message contains the real path, which is known only now, so the 8 characters of
            // "<folder>" in the expected text are replaced by it.
            if (const auto at = text.find("<folder>"); at != std::string::npos)
                text.replace(at, 8, root.string());
            EXPECT_EQ(error.what(), text);
        }
    }
}

// Checks the lower bound of each size and the products that must fit 64-bit byte counts, by
// overwriting one key of arch.json in an otherwise good default pack.
TEST_F(PocketTtsSmallConstantsTest, SizesTheRuntimeDividesByAreRefused) {
    struct Case {
        const char* key;
        // The number as text, since it is written into the JSON and also pasted into the expected
        // message.
        const char* value;
        std::optional<LoadError> error;  // nothing: loads
    };
    // The lower bound is a parameter because num_layers may be 0 while the other sizes listed here
    // start at 1.
    const auto tooSmall = [](const char* key, const char* value, const char* least) {
        return LoadError::malformed(std::string("arch.json: ") + key + " is " + value +
                                    ", must be at least " + least);
    };
    // The last two rows overflow the cache product and not the table: 64 * 2 * 2^62 is 2^69, and
    // 64 * 2^55 * 4 is 2^63 floats. Both keys pass their lower bound, so the product check has to
    // stop them before memory is requested.
    const Case cases[] = {
        {"d_model", "0", tooSmall("d_model", "0", "1")},
        {"text_vocab", "0", tooSmall("text_vocab", "0", "1")},
        {"text_vocab", "-1", tooSmall("text_vocab", "-1", "1")},
        {"ldim", "0", tooSmall("ldim", "0", "1")},
        {"frame_size", "0", tooSmall("frame_size", "0", "1")},
        {"num_kv_heads", "0", tooSmall("num_kv_heads", "0", "1")},
        {"head_dim", "-64", tooSmall("head_dim", "-64", "1")},
        {"num_layers", "-1", tooSmall("num_layers", "-1", "0")},
        {"num_layers", "0", std::nullopt},
        {"text_vocab", "9223372036854775807",
         LoadError::malformed("arch.json: text_vocab * d_model is too large (9223372036854775807 * 16)")},
        // 2^57 rows of 16 floats are 2^63 bytes; 2^56 rows pass the test and meet the file's size.
        {"text_vocab", "144115188075855872",
         LoadError::malformed("arch.json: text_vocab * d_model is too large (144115188075855872 * 16)")},
        {"text_vocab", "72057594037927936",
         LoadError::invalidSize("text_embed_table.bin", std::int64_t{1} << 60, 40 * 16)},
        {"head_dim", "4611686018427387904",
         LoadError::malformed("pocket_state.json: kv_cache_len * num_kv_heads * head_dim is too large (64 * "
                              "2 * 4611686018427387904)")},
        {"num_kv_heads", "36028797018963968",
         LoadError::malformed("pocket_state.json: kv_cache_len * num_kv_heads * head_dim is too large (64 * "
                              "36028797018963968 * 4)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        tp::SmallPack pack;
        pack.arch.set(c.key, c.value);
        const fs::path root = write(pack);
        if (!c.error) {
            // Reached by the num_layers 0 row alone. A model without layers loads, and the tables
            // keep their sizes because those do not depend on the layer count.
            EXPECT_EQ(PocketTtsSmallConstants::load(root).arch.numLayers, 0);
            continue;
        }
        try {
            PocketTtsSmallConstants::load(root);
            ADD_FAILURE() << "loaded";
        } catch (const LoadError& error) {
            EXPECT_EQ(error, *c.error) << error.what();
        }
    }
}

TEST_F(PocketTtsSmallConstantsTest, AnOversizedTableIsRefusedUnread) {
    // A sparse file of a tebibyte: reading it would take the machine's memory, so only its size can
    // have been looked at.
    const tp::SmallPack pack;
    const fs::path root = write(pack);
    const fs::path table = root / "constants_bin" / "text_embed_table.bin";
    // Grows the good table to 2^40 bytes without writing data. Its first bytes remain valid, so
    // the size is the one thing wrong with it.
    fs::resize_file(table, std::uintmax_t{1} << 40);
    try {
        PocketTtsSmallConstants::load(root);
        FAIL() << "loaded";
    } catch (const LoadError& error) {
        // 2^40 bytes are 2^38 floats, against 40 * 16 = 640 expected. A failed allocation would be
        // another exception type, which is not caught here and would fail the test.
        EXPECT_EQ(error, LoadError::invalidSize("text_embed_table.bin", 40 * 16, std::int64_t{1} << 38));
    }
    fs::remove(table);
}

// Checks that errors from the tokenizer and the file system reach the caller with their own type
// and are not turned into a LoadError.
TEST_F(PocketTtsSmallConstantsTest, TokenizerErrorsPassThrough) {
    tp::SmallPack pack;
    // The tables stay good, so load gets as far as the tokenizer, which it reads last.
    pack.files["constants_bin/tokenizer.model"] = std::string("\x0a\x05\x0a\x01", 4);
    EXPECT_THROW(PocketTtsSmallConstants::load(write(pack)), SentencePieceProto::ParseError);

    // A directory takes the place of the table: the name exists, so this is not the missing-file
    // case. The table is erased from the pack below so that writing the pack does not collide with
    // the directory.
    fs::create_directories(folder / "folder-as-table" / "constants_bin" / "bos_emb.bin");
    tp::SmallPack good;
    good.files.erase("constants_bin/bos_emb.bin");
    good.write(folder / "folder-as-table");
    // std::filesystem::filesystem_error derives from std::system_error, so it satisfies this check
    // too.
    EXPECT_THROW(PocketTtsSmallConstants::load(folder / "folder-as-table"), std::system_error);
}

}  // namespace
}  // namespace aurelon
