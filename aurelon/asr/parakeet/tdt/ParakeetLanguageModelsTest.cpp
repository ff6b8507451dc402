/*
 * Exercises ParakeetLanguageModels with small Config types that differ in whether they have a
 * joint, an int8 encoder and a separate fp32 file. One test publishes a scripted model set on the
 * test hub and loads it through the full download path. The other builds the folder by hand and
 * publishes nothing, so it covers the file checks, the vocabulary parser and the encoder choice
 * without the hub.
 */
#include "aurelon/asr/parakeet/tdt/ParakeetLanguageModels.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/hub/HubTestSupport.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::parakeet;

// A language set kept in the v3 repository's layout.
struct BaseLanguage {
    static std::int64_t blankId() { return 8192; }
    static Repo repo() { return Repo::parakeetV3; }
    static std::string displayName() { return "Testish"; }
    static std::string logCategory() { return "TestishModels"; }
    static std::string preprocessorFileName() { return "Preprocessor.mlmodelc"; }
    static std::string encoderFileName() { return "Encoder.mlmodelc"; }
    static std::string decoderFileName() { return "Decoder.mlmodelc"; }
    static std::string vocabularyFileName() { return "parakeet_vocab.json"; }
};
struct NoJoint : BaseLanguage {
    static std::optional<std::string> jointFileName() { return std::nullopt; }
    static bool supportsInt8Encoder() { return false; }
    static std::optional<std::string> fp32EncoderFileName() { return std::nullopt; }
};
// Offers int8 but names no fp32 file, which reaches the fallback in chosenEncoder.
struct Int8WithJoint : BaseLanguage {
    static std::optional<std::string> jointFileName() { return std::string("JointDecisionv3.mlmodelc"); }
    static bool supportsInt8Encoder() { return true; }
    static std::optional<std::string> fp32EncoderFileName() { return std::nullopt; }
};
// Hides the inherited fp32EncoderFileName(). This works without virtual functions because the
// template calls it through the Config type itself.
struct TwoEncoders : Int8WithJoint {
    static std::optional<std::string> fp32EncoderFileName() { return std::string("EncoderFp32.mlmodelc"); }
};

class ParakeetLanguageModelsTest : public testing::HubTest {
protected:
    // The folder carries the repo's folder name directly under `models`, so that its parent is the
    // root that the hub call receives.
    fs::path folder() const { return models / Repo(Repo::parakeetV3).folderName(); }
    void publish() {
        tp::ModelSetScript script;
        script.tokens = {{17, 3, 1}};
        testing::TemporaryDirectory scratch{"language-set"};
        const Repo repo = Repo::parakeetV3;
        tp::writeModelSet(scratch / repo.folderName(), tp::ModelVersion::v3, script);
        tp::serveOnHub(hub, scratch / repo.folderName(), repo.remotePath(), repo.subPath(), repo.revision());
    }
};

TEST_F(ParakeetLanguageModelsTest, LoadsASetWithOrWithoutAJoint) {
    publish();
    // The int8 flag is true, but NoJoint does not offer int8, so the log label is "default".
    auto set = ParakeetLanguageModels<NoJoint>::downloadAndLoad(folder(), true);
    EXPECT_TRUE(set.preprocessor && set.encoder && set.decoder);
    EXPECT_FALSE(set.joint);
    EXPECT_EQ(set.blankId, 8192);
    EXPECT_EQ(set.vocabulary.size(), 8192u);
    EXPECT_TRUE(logs.contains("Loaded preprocessor, encoder (default), decoder"));
    // Has to stay ahead of the second load, which logs exactly this text.
    EXPECT_FALSE(logs.contains(", and joint"));

    // Loads from the folder filled above, this time asking for the joint as well. The label reads
    // "fp32" because int8 is offered and not wanted, while the file used is still
    // Encoder.mlmodelc.
    auto withJoint = ParakeetLanguageModels<Int8WithJoint>::load(folder(), false);
    EXPECT_TRUE(withJoint.joint);
    EXPECT_TRUE(logs.contains("Loaded preprocessor, encoder (fp32), decoder, and joint"));
}

TEST_F(ParakeetLanguageModelsTest, FindsFilesAndReadsVocabularies) {
    fs::create_directories(folder());
    // Empty directories are enough, since modelsExist() looks at names only. Encoder.mlmodelc is
    // left out on purpose: TwoEncoders is satisfied by its fp32 file, while Int8WithJoint has no
    // alternative and is reported as missing.
    for (const char* name :
         {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "EncoderFp32.mlmodelc"})
        fs::create_directories(folder() / name);
    // Covers the three kinds of key: a plain number, one with a plus sign, which is read as 1, and
    // one that is no number and is skipped.
    std::ofstream(folder() / "parakeet_vocab.json") << R"({"0": "a", "+1": "b", "x": "c"})";
    EXPECT_TRUE(ParakeetLanguageModels<TwoEncoders>::modelsExist(folder()));
    EXPECT_FALSE(ParakeetLanguageModels<Int8WithJoint>::modelsExist(folder()));
    EXPECT_EQ(ParakeetLanguageModels<TwoEncoders>::loadVocabulary(folder()),
              (std::map<std::int64_t, std::string>{{0, "a"}, {1, "b"}}));
    // Present already: no hub call (nothing is published).
    EXPECT_EQ(ParakeetLanguageModels<TwoEncoders>::download(folder(), true, false, false), folder());

    // Valid JSON, but neither an array nor an object, so it gets past the parser and fails on the
    // type of the document.
    std::ofstream(folder() / "parakeet_vocab.json", std::ios::trunc) << "42";
    try {
        ParakeetLanguageModels<TwoEncoders>::loadVocabulary(folder());
        // Reached only when nothing was thrown; without it the test would pass in that case.
        ADD_FAILURE();
    } catch (const AsrModelsError& error) {
        EXPECT_STREQ(
            error.what(),
            "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
    }
    fs::remove(folder() / "parakeet_vocab.json");
    try {
        ParakeetLanguageModels<TwoEncoders>::loadVocabulary(folder());
        ADD_FAILURE();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.detail(), "vocab.json");
    }
    EXPECT_EQ(ParakeetLanguageModels<TwoEncoders>::chosenEncoder(false), "EncoderFp32.mlmodelc");
    EXPECT_EQ(ParakeetLanguageModels<Int8WithJoint>::encoderLabel(false), "fp32");
}

}  // namespace
}  // namespace aurelon
