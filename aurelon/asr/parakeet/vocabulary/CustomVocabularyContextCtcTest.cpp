/*
 * Runs loadWithCtcTokens against a local hub, so the path from published model files to encoded
 * terms is exercised without the network. Each test publishes a small model pair, writes a
 * vocabulary into the scratch folder and makes the call, while the data folder is redirected to
 * keep the default model folder inside the scratch area.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "platform/foundation/Directories.h"
#include "testing/TemporaryDirectory.h"
#include "testing/ctc/CtcModelPair.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace pair = testing::ctc;

class CustomVocabularyLoadWithCtcTokensTest : public testing::HubTest {
protected:
    // The pair published on the local hub under the 0.6B repository.
    void publish(CtcModelVariant variant) {
        // Has to run before the load, which finds nothing to fetch on the hub otherwise.
        pair::writeModelPair(scratch / "pair");
        const std::string repo = variant.repo().remotePath();
        hub.addTree(repo, scratch / "pair" / "MelSpectrogram.mlmodelc", "MelSpectrogram.mlmodelc");
        hub.addTree(repo, scratch / "pair" / "AudioEncoder.mlmodelc", "AudioEncoder.mlmodelc");
        hub.addFile(repo, "vocab.json", pair::vocabJson());
        hub.addFile(repo, "tokenizer.json", pair::tokenizerJson());
    }

    // Declared before the override below, which needs its path; members are destroyed in reverse,
    // so the override ends before the folder goes.
    testing::TemporaryDirectory scratch{"voxtil-vocab-ctc-load"};
    platform::foundation::ScopedDirectoryOverride data{platform::foundation::Directories::Kind::dataHome,
                                                       scratch / "data"};
};

TEST_F(CustomVocabularyLoadWithCtcTokensTest, SpellsEveryTermWithTheVariantsTokenizer) {
    const CtcModelVariant variant = CtcModelVariant::ctc06b;
    publish(variant);
    // The tokenIds given here must not survive the load, while the weight, alias and both
    // similarities must.
    const fs::path file = scratch.write("vocab.json", R"({"minSimilarity": 0.6, "terms": [
        {"text": "Hotel", "tokenIds": [1, 2], "aliases": ["ho tel"], "weight": 2, "minSimilarity": 0.7},
        {"text": "Carla"}
    ]})");
    const auto [vocabulary, models] = CustomVocabularyContext::loadWithCtcTokens(file.string(), variant);
    EXPECT_EQ(models.variant, variant);
    EXPECT_EQ(models.directory, CtcModels::defaultCacheDirectory(variant));
    EXPECT_EQ(vocabulary.minSimilarity, 0.6f);
    // The expected ids come from a tokenizer loaded from the same folder, so the test holds no
    // fixed numbers.
    const auto tokenizer = CtcTokenizer::load(*models.directory);
    ASSERT_EQ(vocabulary.terms.size(), 2u);
    EXPECT_EQ(vocabulary.terms[0], CustomVocabularyTerm("Hotel", 2.0f, std::vector<std::string>{"ho tel"},
                                                        std::nullopt, tokenizer->encode("Hotel"), 0.7f));
    EXPECT_EQ(vocabulary.terms[1].ctcTokenIds, tokenizer->encode("Carla"));
}

TEST_F(CustomVocabularyLoadWithCtcTokensTest, AMissingVocabularyFileFailsAfterTheModelsLoaded) {
    // Without a published pair the model load could fail first and hide the error under test.
    publish(CtcModelVariant::ctc110m);
    EXPECT_THROW(
        CustomVocabularyContext::loadWithCtcTokens((scratch / "none.txt").string(), CtcModelVariant::ctc110m),
        std::system_error);
}

}  // namespace
}  // namespace aurelon
