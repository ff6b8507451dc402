/*
 * Checks word conversion, error reporting, loading and instance sharing against model files that
 * the test support code writes into a temporary folder. Options given to modelWith decide what the
 * written decoder echoes or appends and which outputs are malformed. Most tests build a fresh
 * instance and compare the characters from phonemize, or catch the error and check its kind and
 * message. The last two work on missing files and on the lifetime of shared instances.
 */
#include "aurelon/tts/shared/g2p/MultilingualG2PModel.h"

#include <gtest/gtest.h>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/g2p/G2PModelSet.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tg = testing::g2p;
using Characters = std::optional<std::vector<std::string>>;
using Language = MultilingualG2PLanguage;

class MultilingualG2PModelTest : public ::testing::Test {
protected:
    fs::path kokoro() const { return models.path() / "kokoro"; }
    // A fresh instance over a freshly written pair.
    std::unique_ptr<MultilingualG2PModel> modelWith(const tg::MultilingualOptions& options = {}) {
        // Files from an earlier call with other options must not linger beside the new pair.
        fs::remove_all(kokoro());
        tg::writeMultilingualModelSet(kokoro(), options);
        return std::make_unique<MultilingualG2PModel>(models.path());
    }

    testing::TemporaryDirectory models;
    // With CI set, a load failure would come back as an empty optional and hide the exception that
    // the tests look for.
    testing::ScopedEnvironment noCI{"CI", nullptr};
};

TEST_F(MultilingualG2PModelTest, TagsTheWordWithItsLanguageAndReadsTheBytesBack) {
    auto model = modelWith();
    EXPECT_EQ(model->phonemize("bonjour", Language::french), Characters({"b", "o", "n", "j", "o", "u", "r"}));
    // Each accented letter is two bytes, so five byte tokens must come back as three characters.
    EXPECT_EQ(model->phonemize("\xC3\xA9t\xC3\xA9", Language::french),
              Characters({"\xC3\xA9", "t", "\xC3\xA9"}));
    EXPECT_EQ(model->encoder()->configuration().computeUnits, platform::coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(model->decoder()->configuration().computeUnits, platform::coreml::MLComputeUnits::cpuOnly);

    // The whole input echoed: the prefix's bytes and the word's, every position unmasked (a masked one
    // would read "#"). Fourteen tokens, of which the blank is left out.
    tg::MultilingualOptions whole;
    whole.echoPrefix = true;
    model = modelWith(whole);
    EXPECT_EQ(model->phonemize("bonjour", Language::french),
              Characters({"<", "f", "r", "a", ">", ":", "b", "o", "n", "j", "o", "u", "r"}));
    // The eleven bytes of prefix and word give ten characters, the blank after the colon being
    // dropped.
    EXPECT_EQ(model->phonemize("a", Language::brazilianPortuguese),
              Characters({"<", "p", "o", "r", "-", "b", "z", ">", ":", "a"}));
}

TEST_F(MultilingualG2PModelTest, DecodedBytesAreFilteredDecodedAndSplit) {
    struct Case {
        const char* name;
        bool echoWord;
        // These are token ids, not bytes: id 2 lies below the byte range, while byteToken converts
        // a byte to its id.
        std::vector<std::int32_t> appended;
        Characters expected;
    };
    // 259 is the first id past the bytes, as 259 - 3 = 256. The lone 0xC3 starts a two-byte
    // character that never finishes, which discards the valid "ab" too. A pad token in the output
    // is skipped without ending the decoding.
    const Case cases[] = {
        {"the end token first", false, {}, std::nullopt},
        {"ids 2 and past the bytes dropped", true, {2, 259, 300, 2}, Characters({"a", "b"})},
        {"invalid UTF-8", true, {tg::byteToken(0xC3)}, std::nullopt},
        {"only a blank", false, {tg::byteToken(' ')}, Characters(std::vector<std::string>{})},
        {"blanks and tabs left out",
         true,
         {tg::byteToken(' '), tg::byteToken('\t'), tg::byteToken('c')},
         Characters({"a", "b", "c"})},
        {"a line break kept", true, {tg::byteToken('\n')}, Characters({"a", "b", "\n"})},
        {"only dropped ids", false, {2, 300}, std::nullopt},
        {"the pad token dropped", true, {0}, Characters({"a", "b"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tg::MultilingualOptions options;
        options.echoWord = c.echoWord;
        options.appended = c.appended;
        // Each case needs its own instance, because a loaded one keeps its networks and would not
        // read the rewritten files.
        EXPECT_EQ(modelWith(options)->phonemize("ab", Language::spanish), c.expected);
    }
}

TEST_F(MultilingualG2PModelTest, DecodingStopsAfter128Tokens) {
    auto model = modelWith();
    // 200 letters would need 200 tokens, so the step limit ends the loop before any end token; the
    // first 128 letters are returned, not an error.
    EXPECT_EQ(model->phonemize(std::string(200, 'a'), Language::italian),
              Characters(std::vector<std::string>(128, "a")));
}

TEST_F(MultilingualG2PModelTest, OutputsOutsideTheContractArePredictionFailures) {
    // The three malformed outputs must surface as the same decoder error, whichever check in
    // convert stops them.
    const std::pair<tg::LogitsMisfit, const char*> logits[] = {
        {tg::LogitsMisfit::rank1, "Multilingual G2P decoder prediction failed."},
        {tg::LogitsMisfit::oneRow, "Multilingual G2P decoder prediction failed."},
        {tg::LogitsMisfit::missing, "Multilingual G2P decoder prediction failed."},
    };
    for (const auto& [misfit, message] : logits) {
        tg::MultilingualOptions options;
        options.logits = misfit;
        auto model = modelWith(options);
        try {
            model->phonemize("ab", Language::french);
            // Reached only if nothing was thrown; without it, a conversion that wrongly succeeds
            // would pass unnoticed.
            ADD_FAILURE() << "converted";
        } catch (const MultilingualG2PError& error) {
            EXPECT_EQ(error.kind(), MultilingualG2PError::Kind::decoderPredictionFailed);
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
    tg::MultilingualOptions options;
    // The conversion must stop at the encoder's missing output, before the decoder runs.
    options.encoderOutputMissing = true;
    auto model = modelWith(options);
    try {
        model->phonemize("ab", Language::french);
        ADD_FAILURE() << "converted";
    } catch (const MultilingualG2PError& error) {
        EXPECT_EQ(error.kind(), MultilingualG2PError::Kind::encoderPredictionFailed);
        EXPECT_EQ(std::string(error.what()), "Multilingual G2P encoder prediction failed.");
    }
}

TEST_F(MultilingualG2PModelTest, MissingNetworksAreNamedOrUnderCiGiveNothing) {
    testing::LogCapture log;
    tg::writeMultilingualModelSet(kokoro());
    // The encoder stays in place, so the check has to go on past the first file and name the
    // second.
    fs::remove_all(kokoro() / "MultilingualG2PDecoder.mlmodelc");
    // One instance goes through all three stages: failing, giving nothing under CI, then loading.
    MultilingualG2PModel model(models.path());
    try {
        model.ensureModelsAvailable();
        ADD_FAILURE() << "loaded";
    } catch (const MultilingualG2PError& error) {
        EXPECT_EQ(error.kind(), MultilingualG2PError::Kind::modelLoadFailed);
        EXPECT_EQ(
            std::string(error.what()),
            "Failed to load multilingual G2P CoreML model: MultilingualG2PDecoder.mlmodelc not found at " +
                (kokoro() / "MultilingualG2PDecoder.mlmodelc").string());
    }
    {
        // The block limits the CI setting to this one conversion, so the last one below has to
        // succeed by really loading.
        testing::ScopedEnvironment ci("CI", "1");
        EXPECT_EQ(model.phonemize("oui", Language::french), std::nullopt);
        EXPECT_TRUE(log.contains(
            "WARN MultilingualG2PModel: Multilingual G2P unavailable in CI, returning nil for word: oui"));
    }
    // A failed load is not remembered: the pointers are still null, so the next call looks at the
    // folder again.
    tg::writeMultilingualDecoder(kokoro());
    EXPECT_EQ(model.phonemize("oui", Language::french), Characters({"o", "u", "i"}));
    EXPECT_TRUE(log.contains("INFO MultilingualG2PModel: Loaded multilingual G2P CoreML models from " +
                             kokoro().string()));
}

TEST_F(MultilingualG2PModelTest, OneSharedInstancePerFolderWhileHeld) {
    tg::writeMultilingualModelSet(kokoro());
    auto first = MultilingualG2PModel::shared(models.path());
    EXPECT_EQ(first->modelsDirectory(), models.path());
    // Different spellings of one folder must lead to one instance.
    EXPECT_EQ(MultilingualG2PModel::shared(models.path() / "."), first);
    EXPECT_EQ(MultilingualG2PModel::shared(kokoro() / ".."), first);
    // Loading first gives the null encoder checked further down its meaning: an instance kept
    // alive would still have its networks.
    first->ensureModelsAvailable();
    std::weak_ptr<MultilingualG2PModel> watch = first;
    first.reset();
    // The registry must not own the instance, or it would outlive its last holder.
    EXPECT_TRUE(watch.expired());
    auto second = MultilingualG2PModel::shared(models.path());
    EXPECT_EQ(second->encoder(), nullptr);  // a new instance, not yet loaded

    testing::TemporaryDirectory home;
    testing::ScopedEnvironment env("HOME", home.path().c_str());
    // A plain file in this place keeps the cache folder from being created.
    home.write(".cache", "a file where the cache folder must go");
    auto rootless = MultilingualG2PModel::shared();
    // Getting an instance still works, since the folder is resolved only when a load is attempted.
    EXPECT_EQ(MultilingualG2PModel::shared(), rootless);
    // The folder error passes through phonemize unchanged because CI is not set.
    EXPECT_THROW(rootless->phonemize("oui", Language::french), fs::filesystem_error);
}

}  // namespace
}  // namespace aurelon
