/*
 * Tests the voice side of a loaded pack: listing names, resolving them to files, reading both
 * voice forms, and embedding token ids. Packs are built in memory, written below a temporary
 * folder and loaded once; the tests then call the readers on the resulting constants. Several
 * tests change the folder after loading, which works because voices are looked up on disk at the
 * time of the call. Expected values come from the same generator functions that filled the pack.
 */
#include <gtest/gtest.h>

#include "aurelon/tts/pockettts/assets/PocketTtsConstantsLoader.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallConstants.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/SmallPack.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using PocketTtsConstantsLoader::LoadError;

// Writes to the fixed folder "pack", because the test of slashes places files at paths relative to
// it. A second pack in the same test needs a folder of its own, or files of the first would
// remain.
class PocketTtsSmallConstantsVoiceTest : public ::testing::Test {
protected:
    PocketTtsSmallConstants load(const tp::SmallPack& pack) {
        return PocketTtsSmallConstants::load(pack.write(folder / "pack"));
    }
    // Runs the operation and returns its LoadError for comparison. Another exception type is not
    // caught and fails the calling test.
    template <typename Operation>
    LoadError failureOf(Operation operation) {
        try {
            operation();
        } catch (const LoadError& error) {
            return error;
        }
        // The function returns a value, so the fatal gtest macros cannot be used in it. The
        // failure is recorded, and a placeholder error lets the caller go on.
        ADD_FAILURE() << "no failure";
        return LoadError::malformed("no failure");
    }

    testing::TemporaryDirectory folder{"voxtil-small-voices"};
};

TEST_F(PocketTtsSmallConstantsVoiceTest, VoiceNamesOfBothFolders) {
    tp::SmallPack pack;
    // The default pack brings a snapshot voice of its own, which would show up in the expected
    // lists.
    pack.files.erase("constants_bin/alba.safetensors");
    pack.addSnapshotVoice("a", 1).addSnapshotVoice("b", 1);
    // "b" now exists in both forms and must still be listed once.
    pack.addConditioningVoice("b", 1).addConditioningVoice("c", 1);
    // Other endings, or the ending in another case, are not voices.
    pack.files["constants_bin/d.safetensors.part"] = "x";
    pack.files["voices/E.SAFETENSORS"] = "x";
    pack.files["voices/readme.txt"] = "x";
    const PocketTtsSmallConstants constants = load(pack);
    EXPECT_EQ(constants.voiceNames(), (std::vector<std::string>{"a", "b", "c"}));

    // The same constants object notices the change, as names are not cached. "c" goes with the
    // folder, while "b" stays through its snapshot.
    fs::remove_all(constants.voicesDirectory);
    EXPECT_EQ(constants.voiceNames(), (std::vector<std::string>{"a", "b"}));
    fs::remove_all(constants.constantsBinDirectory);
    // With both folders gone the list is empty; a folder that cannot be listed must not throw.
    EXPECT_TRUE(constants.voiceNames().empty());
}

TEST_F(PocketTtsSmallConstantsVoiceTest, NamesLoseTheirSlashesAndStayInsideThePack) {
    tp::SmallPack pack;
    pack.addSnapshotVoice("xy", 2).addConditioningVoice("xy", 2);
    const PocketTtsSmallConstants constants = load(pack);

    EXPECT_TRUE(constants.hasKVSnapshot("x/y"));
    // Leading, doubled and trailing slashes disappear alike, so this also becomes "xy".
    EXPECT_TRUE(constants.hasKVSnapshot("/x//y/"));
    EXPECT_FALSE(constants.hasKVSnapshot("x/z"));
    // The voice reports the flattened name, not the one it was asked for.
    EXPECT_EQ(constants.loadVoice("x/y").name, "xy");
    EXPECT_EQ(constants.loadVoice("x/y").promptLength, 2);
    EXPECT_EQ(constants.loadVoiceConditioning("x/y").count, 2);

    // A voice beside the pack and one in the folder above: "../x" and "../../x" reach neither.
    tp::SmallPack outside;
    outside.addSnapshotVoice("x", 1);
    // From constants_bin or voices, "../../x" would lead to this file and "../x" to the one
    // written next. Both exist, so keeping the slashes would find them and the checks below would
    // fail.
    folder.write("x.safetensors", outside.files.at("constants_bin/x.safetensors"));
    folder.write("pack/x.safetensors", outside.files.at("constants_bin/x.safetensors"));
    for (const char* name : {"../x", "../../x"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(constants.hasKVSnapshot(name));
        // Dots survive and just the slashes go: "../x" becomes "..x" and "../../x" becomes
        // "....x".
        const std::string flat = std::string(name) == "../x" ? "..x" : "....x";
        EXPECT_EQ(failureOf([&] { constants.loadVoice(name); }),
                  LoadError::fileNotFound(flat + ".safetensors"));
        EXPECT_EQ(failureOf([&] { constants.loadVoiceConditioning(name); }),
                  LoadError::fileNotFound("voices/" + flat + ".safetensors"));
    }
    // The flattened name is an ordinary file name inside the voice folder.
    folder.write("pack/constants_bin/....x.safetensors", outside.files.at("constants_bin/x.safetensors"));
    // The file was added after load, and the same name that was refused a moment ago is now found.
    EXPECT_TRUE(constants.hasKVSnapshot("../../x"));
    EXPECT_EQ(constants.loadVoice("../../x").name, "....x");
}

TEST_F(PocketTtsSmallConstantsVoiceTest, ASnapshotLandsInPositionHeadDimensionOrder) {
    // Positions, heads and dimensions get the different sizes 7, 3 and 5, so swapping two of them
    // puts values in the wrong places.
    tp::SmallPack pack({.dModel = 8, .numLayers = 3, .numKvHeads = 3, .headDim = 5});
    pack.addSnapshotVoice("v", 7);
    const PocketTtsSmallConstants constants = load(pack);
    EXPECT_TRUE(constants.hasKVSnapshot("v"));
    const PocketTtsSmallVoice voice = constants.loadVoice("v");
    EXPECT_EQ(voice.name, "v");
    EXPECT_EQ(voice.promptLength, 7);
    ASSERT_EQ(voice.kLayers.size(), 3u);
    ASSERT_EQ(voice.vLayers.size(), 3u);
    for (std::int64_t layer = 0; layer < 3; ++layer) {
        ASSERT_EQ(voice.kLayers[layer].size(), 7u * 3 * 5);
        ASSERT_EQ(voice.vLayers[layer].size(), 7u * 3 * 5);
        // Runs through the flat vector in storage order, equal to position * 15 + head * 5 +
        // dimension. Position 2, head 1, dimension 3 is value 38 of 105.
        std::size_t k = 0;
        for (std::int64_t position = 0; position < 7; ++position)
            for (std::int64_t head = 0; head < 3; ++head)
                for (std::int64_t dimension = 0; dimension < 5; ++dimension, ++k) {
                    // The second argument picks the half of the cache: 0 for keys here, 1 for
                    // values below.
                    ASSERT_EQ(voice.kLayers[layer][k],
                              pack.snapshotValue(layer, 0, position, head, dimension, 7));
                    ASSERT_EQ(voice.vLayers[layer][k],
                              pack.snapshotValue(layer, 1, position, head, dimension, 7));
                }
    }
    EXPECT_FALSE(constants.hasKVSnapshot("w"));
}

TEST_F(PocketTtsSmallConstantsVoiceTest, SnapshotsOfNoLayersAndOfEmptyPrompts) {
    tp::SmallPack pack({.numLayers = 0});
    pack.addSnapshotVoice("v", 5);
    // Layer tensors beyond the model's layers are not read.
    pack.files["constants_bin/w.safetensors"] = tp::SmallPack().snapshotVoiceFile(5).bytes();
    const PocketTtsSmallConstants constants = load(pack);
    for (const char* name : {"v", "w"}) {
        const PocketTtsSmallVoice voice = constants.loadVoice(name);
        // The length is taken from the layers, so without layers it is 0 even though the snapshots
        // were made for 5 positions.
        EXPECT_EQ(voice.promptLength, 0);
        EXPECT_TRUE(voice.kLayers.empty());
        EXPECT_TRUE(voice.vLayers.empty());
    }

    // An empty prompt differs from a model without layers: the two default layers keep their
    // entries, and these are empty vectors.
    tp::SmallPack empty;
    empty.addSnapshotVoice("v", 0);
    const PocketTtsSmallVoice voice =
        PocketTtsSmallConstants::load(empty.write(folder / "empty")).loadVoice("v");
    EXPECT_EQ(voice.promptLength, 0);
    EXPECT_EQ(voice.kLayers, (std::vector<std::vector<float>>(2)));
}

TEST_F(PocketTtsSmallConstantsVoiceTest, ConditioningRows) {
    tp::SmallPack pack;
    const std::int64_t width = pack.dims().dModel;
    pack.addConditioningVoice("emb3", 3);
    std::vector<float> speaker(static_cast<std::size_t>(20 * width));
    // Multiples of 0.5 this small are exact in a float, so the rows can be compared with == later.
    for (std::size_t k = 0; k < speaker.size(); ++k) speaker[k] = static_cast<float>(k) * 0.5f;
    pack.files["voices/lone.safetensors"] =
        tp::SafetensorsFile()
            .add("speaker", "F32", {1, 20, width}, tp::SafetensorsFile::floatBytes(speaker))
            .bytes();
    // With a second tensor in the file, "emb" has to be found by its name. The other tensor's type
    // and the metadata must not disturb that.
    tp::SafetensorsFile withOthers = pack.conditioningVoiceFile(2);
    withOthers.add("other", "F16", {3}, std::string(6, '\0'));
    withOthers.metadata = R"({"source":"clone"})";
    pack.files["voices/others.safetensors"] = withOthers.bytes();
    // Rows follow the data, not the shape: 1.5 rows of bytes under a shape of one row.
    pack.files["voices/ragged.safetensors"] =
        tp::SafetensorsFile()
            .add("emb", "F32", {1, width},
                 tp::SafetensorsFile::floatBytes(std::vector<float>(width * 3 / 2, 1.0f)))
            .bytes();
    const PocketTtsSmallConstants constants = load(pack);

    const PocketTtsSmallVoiceConditioning three = constants.loadVoiceConditioning("emb3");
    EXPECT_EQ(three.count, 3);
    ASSERT_EQ(three.rows.size(), static_cast<std::size_t>(3 * width));
    for (std::int64_t row = 0; row < 3; ++row)
        for (std::int64_t column = 0; column < width; ++column)
            ASSERT_EQ(three.rows[row * width + column], tp::SmallPack::conditioningValue(row, column));
    // A conditioning voice lies in voices, and the snapshot test looks just in constants_bin.
    EXPECT_FALSE(constants.hasKVSnapshot("emb3"));

    const PocketTtsSmallVoiceConditioning lone = constants.loadVoiceConditioning("lone");
    EXPECT_EQ(lone.count, 20);
    EXPECT_EQ(lone.rows, speaker);
    EXPECT_EQ(constants.loadVoiceConditioning("others").count, 2);
    const PocketTtsSmallVoiceConditioning ragged = constants.loadVoiceConditioning("ragged");
    // 16 * 3 / 2 = 24 floats are kept in full, while the count is 24 / 16 rounded down, 1. So
    // rows.size() can exceed count * dModel.
    EXPECT_EQ(ragged.rows.size(), static_cast<std::size_t>(width * 3 / 2));
    EXPECT_EQ(ragged.count, 1);
}

TEST_F(PocketTtsSmallConstantsVoiceTest, EmbedClampsIdsToTheTable) {
    const tp::SmallPack pack;
    const PocketTtsSmallConstants constants = load(pack);
    const std::int64_t width = pack.dims().dModel, last = pack.dims().textVocab - 1;
    // Covers both ends of the table, ids outside it and the limits of int. The smallest int is
    // written as a difference because 2147483648 does not fit an int literal.
    const std::vector<int> ids{
        -5, 0, static_cast<int>(last) + 10, 7, static_cast<int>(last), -2147483647 - 1, 2147483647};
    // The rows expected after clamping, in the order of the ids. With 40 tokens the last row is
    // 39, so id 49 gives 39 and -5 gives 0.
    const std::int64_t rows[] = {0, 0, last, 7, last, 0, last};
    const std::vector<float> embedded = constants.embed(ids);
    ASSERT_EQ(embedded.size(), ids.size() * static_cast<std::size_t>(width));
    for (std::size_t k = 0; k < ids.size(); ++k)
        for (std::int64_t column = 0; column < width; ++column)
            ASSERT_EQ(embedded[k * width + column], tp::SmallPack::embedValue(rows[k], column)) << k;
    // No ids give an empty result and not an error.
    EXPECT_TRUE(constants.embed({}).empty());
}

}  // namespace
}  // namespace aurelon
