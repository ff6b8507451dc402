/*
 * Checks the constants loader by writing small packs to temporary folders, loading them and
 * comparing values, log lines and exact errors. The fixture's helpers turn an expected exception
 * into a returned LoadError, so a test can compare kind, text and both numbers at once. Most
 * failure cases start from a valid file and damage one part of it, which ties the error to that
 * part.
 */
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsLoader.h"

#include <gtest/gtest.h>

#include "aurelon/tts/pockettts/tokenizer/SentencePieceProto.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/pockettts/ConstantsBin.h"
#include "testing/pockettts/SafetensorsFile.h"
#include "testing/pockettts/SentencePieceModelFile.h"

namespace aurelon {
namespace {

namespace tp = testing::pockettts;
namespace loader = PocketTtsConstantsLoader;
using loader::LoadError;
using Kind = LoadError::Kind;

class PocketTtsConstantsLoaderTest : public ::testing::Test {
protected:
    // Catches only LoadError; another exception type escapes to the test framework and fails the
    // test there.
    LoadError failureOf(const std::function<void()>& load) {
        try {
            load();
        } catch (const LoadError& error) {
            return error;
        }
        // Reached when nothing was thrown. The failure is recorded without stopping the test, and
        // the value below exists only because something must be returned.
        ADD_FAILURE() << "loaded";
        return LoadError::malformed("loaded");
    }
    // Writes into the fixture's shared folder, so a later call in the same test works on the same
    // files.
    LoadError loadFailure(const tp::ConstantsBin& bin) {
        bin.write(pack.path());
        return failureOf([&] { loader::load(pack.path()); });
    }
    // The pack gets a voice but no other constants set here, which is enough because loadVoice
    // opens only the voice's own file. The default name "v" is why the expected messages begin
    // with "v.safetensors: ".
    LoadError voiceFailure(const tp::SafetensorsFile& file, const std::string& name = "v") {
        tp::ConstantsBin bin;
        bin.voices[name] = file.bytes();
        bin.write(pack.path());
        return failureOf([&] { loader::loadVoice(name, pack.path()); });
    }

    testing::TemporaryDirectory pack{"voxtil-pocket-pack"};
    testing::LogCapture logs;
};

TEST_F(PocketTtsConstantsLoaderTest, LoadsACompletePack) {
    tp::ConstantsBin::standard(3).write(pack / "english_2026-10");
    // The trailing slash is deliberate: the log line checked below must still end in the folder's
    // name.
    const PocketTtsConstantsBundle bundle = loader::load(pack / "english_2026-10/");
    ASSERT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_EQ(bundle.bosEmbedding[31], 7.75f);
    ASSERT_EQ(bundle.textEmbedTable.size(), 3u * 1024);
    // Row 2, column 5 sits at position 2053, so this fails if rows and columns were swapped or a
    // row had another width.
    EXPECT_EQ(bundle.textEmbedTable[2 * 1024 + 5], tp::ConstantsBin::embedValue(2, 5));
    EXPECT_EQ(bundle.tokenizer.scores().size(), 4001u);
    ASSERT_TRUE(bundle.bosBeforeVoice);
    // Looks at the last value, which a copy that stopped short would miss.
    EXPECT_EQ((*bundle.bosBeforeVoice)[1023], -1023.0f);
    EXPECT_TRUE(
        logs.contains("INFO PocketTtsConstantsLoader: Loaded PocketTTS constants from english_2026-10"));
}

TEST_F(PocketTtsConstantsLoaderTest, SizesOfTheRawFiles) {
    // One pack and its outcome. An absent `bos` or `table` means the file is not there, which
    // differs from an empty one; `rows` counts only when `error` is absent.
    struct Case {
        const char* name;
        std::optional<std::string> bos;
        std::optional<std::string> table;
        std::optional<LoadError> error;
        std::size_t rows = 0;
    };
    // 4096 bytes are 1024 floats, exactly one row of the table.
    const std::string row(4096, '\0');
    // The sizes lie around the rounding to whole floats. For the table, 4099 bytes still count as
    // 1024 floats and load, while 4101 count as 1025 and are refused; three bytes count as 0, just
    // like an empty file.
    const Case cases[] = {
        {"bos of 130 bytes: two trailing bytes ignored", std::string(130, '\0'), row, std::nullopt, 1},
        {"bos of 124 bytes", std::string(124, '\0'), row, LoadError::invalidSize("bos_emb", 32, 31)},
        {"bos of 132 bytes", std::string(132, '\0'), row, LoadError::invalidSize("bos_emb", 32, 33)},
        {"no bos", std::nullopt, row, LoadError::fileNotFound("bos_emb")},
        {"empty table", std::string(128, '\0'), std::string(),
         LoadError::invalidSize("text_embed_table", 1024, 0)},
        {"three bytes of table", std::string(128, '\0'), std::string(3, '\0'),
         LoadError::invalidSize("text_embed_table", 1024, 0)},
        {"a row and a bit", std::string(128, '\0'), row + "12345",
         LoadError::invalidSize("text_embed_table", 1024, 1025)},
        {"a row and three trailing bytes", std::string(128, '\0'), row + "123", std::nullopt, 1},
        {"two rows", std::string(128, '\0'), row + row, std::nullopt, 2},
        {"no table", std::string(128, '\0'), std::nullopt, LoadError::fileNotFound("text_embed_table")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so the cases without a file cannot find one left by an
        // earlier case.
        testing::TemporaryDirectory root{"voxtil-pocket-sizes"};
        tp::ConstantsBin bin = tp::ConstantsBin::standard();
        bin.bosEmb = c.bos;
        bin.textEmbedTable = c.table;
        bin.write(root.path());
        if (c.error) {
            EXPECT_EQ(failureOf([&] { loader::load(root.path()); }), *c.error);
        } else {
            const auto bundle = loader::load(root.path());
            EXPECT_EQ(bundle.bosEmbedding.size(), 32u);
            EXPECT_EQ(bundle.textEmbedTable.size(), c.rows * 1024);
        }
    }
}

TEST_F(PocketTtsConstantsLoaderTest, TheTokenizerAndTheOptionalRow) {
    tp::ConstantsBin bin = tp::ConstantsBin::standard();
    bin.bosBeforeVoice.reset();
    bin.write(pack.path());
    // A missing optional file must leave the rest of the pack loadable and show only as a debug
    // line.
    EXPECT_FALSE(loader::load(pack.path()).bosBeforeVoice);
    EXPECT_TRUE(
        logs.contains("DEBUG PocketTtsConstantsLoader: PocketTTS constants_bin/bos_before_voice.bin not "
                      "present; cloned-voice v1 "
                      "prefill will fail until the language pack is updated"));

    // 4092 bytes make 1023 floats, one too few. Being optional does not excuse a file that is
    // present but wrong.
    bin.bosBeforeVoice = std::string(4092, '\0');
    EXPECT_EQ(loadFailure(bin), LoadError::invalidSize("bos_before_voice", 1024, 1023));

    bin.bosBeforeVoice = std::string(4099, '\0');  // trailing bytes that make no float are ignored
    bin.write(pack.path());
    EXPECT_EQ(loader::load(pack.path()).bosBeforeVoice->size(), 1024u);

    bin.tokenizerModel = tp::protoKey(1, 3);
    const LoadError broken = loadFailure(bin);
    EXPECT_EQ(broken.kind(), Kind::tokenizerLoadFailed);
    // The text is the reader's message alone; the loader's own prefix appears only in what().
    EXPECT_EQ(broken.text(), SentencePieceProto::ParseError::invalidData().what());

    bin.tokenizerModel = "";  // an empty model is a tokenizer without pieces
    bin.write(pack.path());
    EXPECT_TRUE(loader::load(pack.path()).tokenizer.encode("hello").empty());

    // The model was empty and accepted just before, so this separates an empty file from a missing
    // one.
    std::filesystem::remove(pack / "constants_bin/tokenizer.model");
    EXPECT_EQ(failureOf([&] { loader::load(pack.path()); }), LoadError::fileNotFound("tokenizer.model"));
}

TEST_F(PocketTtsConstantsLoaderTest, LoadsAVoiceSnapshot) {
    tp::ConstantsBin bin;
    // Six layers of three positions, with counters 120 to 125 that differ so that swapped layers
    // would show.
    bin.voices["alba"] = tp::voiceSnapshotFile({0, 1, 2, 3, 4, 5}, 3, {120, 121, 122, 123, 124, 125}).bytes();
    bin.write(pack.path());
    // Four spellings that reduce to "alba", hence the four identical log lines counted at the end.
    for (const char* name : {"alba", "../alba", "al-ba.", "a/l b\\a"}) {
        SCOPED_TRACE(name);
        const PocketTtsVoiceData voice = loader::loadVoice(name, pack.path());
        EXPECT_TRUE(voice.audioPrompt.empty());
        EXPECT_EQ(voice.promptLength, 0);
        ASSERT_TRUE(voice.cacheSnapshot);
        EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 3);
        ASSERT_EQ(voice.cacheSnapshot->layers.size(), 6u);
        for (int layer = 0; layer < 6; ++layer) {
            const auto& cache = voice.cacheSnapshot->layers[static_cast<std::size_t>(layer)];
            EXPECT_EQ(cache.offset, 120 + layer);
            // Each position takes 2 × 1 × 16 × 64 = 2048 floats.
            ASSERT_EQ(cache.cache.size(), 3u * 2048);
            EXPECT_EQ(cache.cache[0], tp::cacheValue(layer, 0));
            // With three positions, each half of the first dimension holds 3072 values, so this
            // index lies in the second half.
            EXPECT_EQ(cache.cache[3 * 1024 + 7], tp::cacheValue(layer, 3 * 1024 + 7));
        }
    }
    EXPECT_EQ(logs.count("INFO PocketTtsConstantsLoader: Loaded PocketTTS voice 'alba' from safetensors (6 "
                         "layers, seq=3)"),
              4u);
}

TEST_F(PocketTtsConstantsLoaderTest, VoiceNamesAndMissingFiles) {
    tp::ConstantsBin::standard().write(pack.path());
    const auto voiceFailureOf = [&](const std::string& name) {
        return failureOf([&] { loader::loadVoice(name, pack.path()); });
    };
    // Names with nothing left after filtering are refused before a file is looked for, and the
    // error repeats them untouched, even bytes that are not valid UTF-8.
    EXPECT_EQ(voiceFailureOf(""), LoadError::fileNotFound("invalid voice name: "));
    EXPECT_EQ(voiceFailureOf("---"), LoadError::fileNotFound("invalid voice name: ---"));
    EXPECT_EQ(voiceFailureOf("../.."), LoadError::fileNotFound("invalid voice name: ../.."));
    EXPECT_EQ(voiceFailureOf("\xFF\xFE"), LoadError::fileNotFound("invalid voice name: \xFF\xFE"));
    // Here something is left, so the error names the file that was looked for inside the folder:
    // the leading "../" is gone, and the non-ASCII letter stays.
    EXPECT_EQ(voiceFailureOf("../bob"), LoadError::fileNotFound("bob.safetensors"));
    EXPECT_EQ(voiceFailureOf("Zoë_2"), LoadError::fileNotFound("Zoë_2.safetensors"));
}

// The loader checks in a fixed order: any caches, matching indices, no gaps, the shape of layer 0,
// then each layer. Each file here passes the steps before the one it is meant to fail.
TEST_F(PocketTtsConstantsLoaderTest, VoiceSnapshotsWithBadLayers) {
    tp::SafetensorsFile gap = tp::voiceSnapshotFile({0, 1, 3}, 2);
    EXPECT_EQ(voiceFailure(gap),
              LoadError::invalidSize("v.safetensors: layer indices not contiguous (gap at 2)", 2, 3));

    tp::SafetensorsFile differ = tp::voiceSnapshotFile({0, 1, 2, 3, 4, 5}, 2);
    // Only the offset of the last layer goes, so the caches alone would still be contiguous and
    // the comparison of the two lists has to notice.
    std::erase_if(differ.tensors,
                  [](const auto& t) { return t.name == "transformer.layers.5.self_attn/offset"; });
    EXPECT_EQ(
        voiceFailure(differ),
        LoadError::malformed("v.safetensors: cache/offset layer indices differ (caches: [0, 1, 2, 3, 4, 5], "
                             "offsets: [0, 1, 2, 3, 4])"));

    tp::SafetensorsFile half = tp::voiceSnapshotFile({0, 1}, 2);
    half.tensors[0].dtype = "F16";
    EXPECT_EQ(voiceFailure(half), LoadError::malformed("v.safetensors: layer 0 cache dtype F16 (want F32)"));

    tp::SafetensorsFile none = tp::voiceSnapshotFile({}, 2);
    EXPECT_EQ(voiceFailure(none),
              LoadError::invalidSize("v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0));

    tp::SafetensorsFile shape = tp::voiceSnapshotFile({0, 1}, 2);
    // The product is still 4096, as for [2, 1, 2, 16, 64], so the tensor's size agrees and only
    // the number of dimensions is wrong.
    shape.tensors[0].shape = {2, 1, 2, 1024};
    EXPECT_EQ(voiceFailure(shape),
              LoadError::malformed("v.safetensors: unexpected cache shape [2, 1, 2, 1024]"));

    tp::SafetensorsFile mismatch = tp::voiceSnapshotFile({0, 1}, 2);
    // Layer 0 sets the reference shape, so the differing layer 1 is the one reported, although its
    // own shape would be acceptable alone.
    mismatch.tensors[2].shape = {2, 1, 3, 16, 64};
    EXPECT_EQ(voiceFailure(mismatch),
              LoadError::malformed("v.safetensors: cache shape mismatch at layer 1 ([2, 1, 3, 16, 64] vs "
                                   "[2, 1, 2, 16, 64])"));

    // Replaces type, shape and data of layer 1's offset tensor, leaving layer 0 intact, to reach
    // each part of the combined check separately.
    const auto offsetFailure = [&](const std::string& dtype, std::vector<std::int64_t> shape,
                                   std::string data) {
        tp::SafetensorsFile file = tp::voiceSnapshotFile({0, 1}, 2);
        file.tensors[3].dtype = dtype;
        file.tensors[3].shape = std::move(shape);
        file.tensors[3].data = std::move(data);
        return voiceFailure(file);
    };
    const std::string eight(8, '\0');
    EXPECT_EQ(offsetFailure("I32", {1}, eight),
              LoadError::malformed("v.safetensors: layer 1 offset shape/dtype unexpected ([1], I32)"));
    EXPECT_EQ(offsetFailure("I64", {2}, eight + eight),
              LoadError::malformed("v.safetensors: layer 1 offset shape/dtype unexpected ([2], I64)"));
    // Under 8 bytes there is no counter to read.
    EXPECT_EQ(offsetFailure("I64", {1}, "1234"),
              LoadError::malformed("v.safetensors: layer 1 offset shape/dtype unexpected ([1], I64)"));
}

TEST_F(PocketTtsConstantsLoaderTest, VoiceSnapshotNamesOutsideTheLayerPatternAreIgnored) {
    tp::SafetensorsFile file = tp::voiceSnapshotFile({0, 1}, 1, {9, 10});
    // None of the four additions has a usable type or shape for a cache, so taking any of them for
    // a layer would make the load fail. In order: an index that is no number, no role after the
    // index, a role that only begins like a cache, and an index too large for 64 bits.
    const std::string four = tp::SafetensorsFile::floatBytes({1, 2, 3, 4});
    file.add("transformer.layers.x.self_attn/cache", "F16", {1}, four)
        .add("transformer.layers.7", "F16", {1}, four)
        .add("transformer.layers.2.self_attn/cache_extra", "F16", {1}, four)
        .add("transformer.layers.99999999999999999999.self_attn/cache", "F16", {1}, four);
    tp::ConstantsBin bin;
    bin.voices["v"] = file.bytes();
    bin.write(pack.path());
    const auto voice = loader::loadVoice("v", pack.path());
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 2u);
    EXPECT_EQ(voice.cacheSnapshot->layers[1].offset, 10);

    // Signed indices parse: "+1" is layer 1, and "-1" is a layer that leaves a gap at 0.
    tp::SafetensorsFile signs = tp::voiceSnapshotFile({0}, 1);
    tp::SafetensorsFile one = tp::voiceSnapshotFile({1}, 1);
    for (auto& tensor : one.tensors)
        if (tensor.name.starts_with("transformer.layers.1.")) tensor.name.replace(19, 1, "+1");
    // The first two tensors are the cache and offset of layer 1; both are needed, or the index
    // lists would differ.
    signs.tensors.insert(signs.tensors.end(), one.tensors.begin(), one.tensors.begin() + 2);
    bin.voices["v"] = signs.bytes();
    bin.write(pack.path());
    EXPECT_EQ(loader::loadVoice("v", pack.path()).cacheSnapshot->layers.size(), 2u);

    // The only index is -1, so the check at position 0 expects 0 and finds -1.
    tp::SafetensorsFile negative = tp::voiceSnapshotFile({-1}, 1);
    EXPECT_EQ(voiceFailure(negative),
              LoadError::invalidSize("v.safetensors: layer indices not contiguous (gap at 0)", 0, -1));
}

}  // namespace
}  // namespace aurelon
