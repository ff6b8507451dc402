/*
 * Checks the model catalogue and the file sets that ModelNames gives for a repository and variant.
 * The first test walks the Repo cases and holds the table to rules the lookup code relies on, such
 * as row order and unique identifiers and folders. The second pins which files a variant asks for,
 * often by the size of the set alone. The third changes a process-wide environment variable and
 * clears it at the end, so other code in the process should not depend on that variable meanwhile.
 */
#include "aurelon/shared/download/Repo.h"

#include <set>

#include <gtest/gtest.h>

#include "aurelon/shared/download/ModelNames.h"

namespace aurelon {
namespace {

bool isPinned(const std::string& revision) {
    // The length test is needed as well, because find_first_not_of also returns npos for an empty
    // string. Uppercase hex digits are refused, and main fails on its length.
    return revision.size() == 40 && revision.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RepoTest, CatalogueRulesHoldForEveryCase) {
    const auto& all = Repo::allCases();
    // Adding a case means raising this number along with Repo::caseCount.
    ASSERT_EQ(all.size(), 63u);
    std::set<std::string> raw, folders;
    int pinned = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Repo repo = all[i];
        SCOPED_TRACE(repo.rawValue());
        // The getters index the table by enum value, so a row out of order would hand one case
        // another's data; this comparison catches it.
        EXPECT_EQ(static_cast<std::size_t>(repo.value()), i);
        EXPECT_EQ(Repo::fromRawValue(repo.rawValue()), repo);
        EXPECT_TRUE(raw.insert(repo.rawValue()).second);
        // insert reports false for a folder already seen, and two cases sharing a folder would mix
        // their files.
        EXPECT_TRUE(folders.insert(repo.folderName()).second);
        // remotePath is the identifier cut after owner and repository.
        const auto second = repo.rawValue().find('/', repo.rawValue().find('/') + 1);
        // Without a second slash, second is npos and substr returns the whole identifier, as for
        // AurelonLabs/silero-vad-coreml. AurelonLabs/cadrel-coreml/micro is cut to
        // AurelonLabs/cadrel-coreml.
        EXPECT_EQ(repo.remotePath(), repo.rawValue().substr(0, second));
        EXPECT_EQ(repo.subPath().has_value(), second != std::string::npos);
        // The streaming tiers are left out because their hub folder is not the identifier's tail;
        // they are checked one by one further down.
        if (repo.subPath() && repo.rawValue().find("nemotron-streaming") == std::string::npos) {
            EXPECT_EQ(*repo.subPath(), repo.rawValue().substr(second + 1));
        }
        EXPECT_TRUE(repo.revision() == "main" || isPinned(repo.revision()));
        if (repo.revision() != "main") ++pinned;
        // Guards the exact match: a lookup by prefix or one that tidies slashes would accept this
        // text.
        EXPECT_EQ(Repo::fromRawValue(repo.rawValue() + "/"), std::nullopt);
    }
    // These are tessel25 and diarizer; pinning or unpinning a case changes the number.
    EXPECT_EQ(pinned, 2);
    EXPECT_TRUE(isPinned(Repo(Repo::tessel25).revision()));
    EXPECT_TRUE(isPinned(Repo(Repo::diarizer).revision()));
    // No folder holds another case's folder.
    for (const auto& a : folders)
        for (const auto& b : folders) EXPECT_FALSE(a != b && b.rfind(a + "/", 0) == 0) << a << " holds " << b;
    // This name ends in -coreai, so the rule that strips -coreml leaves the folder equal to it.
    EXPECT_EQ(Repo(Repo::lfm3AudioCoreAI).folderName(), Repo(Repo::lfm3AudioCoreAI).name());
    EXPECT_EQ(Repo(Repo::wren3).name(), Repo(Repo::wren3Clean).name());
    // The English Nemotron tiers keep their files in a hub folder named apart from the identifier.
    EXPECT_EQ(*Repo(Repo::nemotronStreaming2240).subPath(), "nemotron_coreml_2240ms");
    EXPECT_EQ(*Repo(Repo::nemotronStreaming1120).subPath(), "nemotron_coreml_1120ms");
    EXPECT_EQ(*Repo(Repo::nemotronStreaming560).subPath(), "nemotron_coreml_560ms");
    // The hub repository of a staged set is itself the identifier of the whole-repository case.
    // Cadrel has no whole-repository case, so the same lookup below finds nothing.
    EXPECT_EQ(Repo::fromRawValue(Repo(Repo::kokoroAne).remotePath()), Repo(Repo::kokoro));
    // The staged Kokoro sets are the hub folders "ANE", "ANE-zh" and "ANE-ja" of the one repository.
    EXPECT_EQ(*Repo(Repo::kokoroAne).subPath(), "ANE");
    EXPECT_EQ(*Repo(Repo::kokoroAneZh).subPath(), "ANE-zh");
    EXPECT_EQ(*Repo(Repo::kokoroAneJa).subPath(), "ANE-ja");
    EXPECT_EQ(Repo(Repo::kokoroAneJa).remotePath(), Repo(Repo::kokoro).remotePath());
    EXPECT_EQ(Repo::fromRawValue(Repo(Repo::cadrelMicro).remotePath()), std::nullopt);
    EXPECT_EQ(parakeetEncoderPrecision("int8-v2"), ParakeetEncoderPrecision::int8V2);
    // Identifiers use a hyphen, although the matching file name Encoder_v2.mlmodelc has an
    // underscore.
    EXPECT_EQ(parakeetEncoderPrecision("int8_v2"), std::nullopt);
}

TEST(ModelNamesTest, RequiredSetsFollowTheVariant) {
    using N = ModelNames;
    auto required = [](Repo repo, std::optional<std::string> variant = std::nullopt) {
        return N::getRequiredModelNames(repo, variant);
    };
    EXPECT_TRUE(required(Repo::parakeetV3, "int8-v2").count("Encoder_v2.mlmodelc"));
    // Uppercase INT4 is expected to give the standard encoder, so case matters in this variant.
    // Reprise gives the standard encoder even for int4, and Canary asks for the int4 file with no
    // variant at all.
    EXPECT_TRUE(required(Repo::parakeetV3, "INT4").count("Encoder.mlmodelc"));
    EXPECT_TRUE(required(Repo::parakeetReprise, "int4").count("Encoder.mlmodelc"));
    EXPECT_TRUE(required(Repo::canary1bV2).count("EncoderInt4.mlmodelc"));
    EXPECT_EQ(required(Repo::chatterboxNano, "standard"), required(Repo::chatterboxNano));
    // The trailing space in the second call makes it a different variant, so the set is expected
    // to grow from 6 files to 7.
    EXPECT_EQ(required(Repo::nemotronStreaming560, "without-encoder").size(), 6u);
    EXPECT_EQ(required(Repo::nemotronStreaming560, "without-encoder ").size(), 7u);
    EXPECT_EQ(required(Repo::diarizer, "Offline"), N::Diarizer::requiredModels());
    EXPECT_EQ(required(Repo::lseendAmi, ""), (ModelNameSet{".mlmodelc"}));
    EXPECT_EQ(required(Repo::sortformer, ""), (ModelNameSet{""}));
    // A key built from variant and chunk narrows the set to one model, whereas the bare v1.3 below
    // asks for four.
    EXPECT_EQ(
        required(Repo::hushline, N::HushlineVQE::variantKey(HushlineVariant::v13, HushlineChunk::batch256ms))
            .size(),
        1u);
    EXPECT_EQ(required(Repo::hushline, "v1.3").size(), 4u);
    EXPECT_EQ(required(Repo::lfm3AudioCoreAI, "recognition").size(), 3u);
    EXPECT_EQ(required(Repo::parakeetCtc06b), required(Repo::parakeetCtc110m));
    EXPECT_EQ(N::LSEEND::requiredModels().size(), 20u);
    EXPECT_EQ(N::Sortformer::requiredModels().size(), 7u);
    EXPECT_EQ(N::Sortformer::defaultBundle(), "v3/fp16/Sortformer_v2.1.mlmodelc");
    EXPECT_EQ(N::LSEEND::defaultBundle(), (std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"}));
    EXPECT_TRUE(N::Sortformer::isCompatible(
        N::Sortformer::Variant::highContextV2,
        N::Sortformer::defaultConfiguration(N::Sortformer::Variant::highContextV2)));
    // Chunk length and contexts may be changed on this preset and still fit the variant; setting
    // fifoLen to 188 is expected to break the match.
    auto custom = N::Sortformer::defaultConfiguration(N::Sortformer::Variant::fastV2);
    custom.chunkLen = 5, custom.chunkLeftContext = 2, custom.chunkRightContext = 7;
    EXPECT_TRUE(N::Sortformer::isCompatible(N::Sortformer::Variant::fastV2, custom));
    custom.fifoLen = 188;
    EXPECT_FALSE(N::Sortformer::isCompatible(N::Sortformer::Variant::fastV2, custom));
    EXPECT_EQ(N::Supertonic3::requiredFiles(std::string("ane-q8")).size(), 8u);
    EXPECT_TRUE(N::Supertonic3::requiredFiles(std::string("ANE-q8")).count("VectorEstimator_v2.mlmodelc"));
    EXPECT_EQ(N::Supertonic3::vectorEstimatorFile(std::nullopt, 256),
              "VectorEstimatorVariants/VectorEstimator_v2_L256.mlmodelc");
    // A bucket size that has no models gives an empty set, not an error.
    EXPECT_TRUE(N::StyleTTS2::bucketModels(100).empty());
    EXPECT_EQ(N::StyleTTS2::allModels().size(), 14u);
    EXPECT_EQ(N::Cadrel::requiredModels().size(), 9u);
    EXPECT_EQ(
        N::PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::aneState).size(), 3u);
    EXPECT_TRUE(N::PocketTTS::requiredModels(PocketTtsPrecision::int8).count("flowlm_stepv2.mlmodelc"));
    EXPECT_EQ(N::KokoroAne::requiredModelsZh().size(), 10u);
    EXPECT_EQ(N::ParakeetUnified::requiredModels(std::string("offline-fp16"))
                  .count("parakeet_unified_encoder.mlmodelc"),
              1u);
    EXPECT_TRUE(N::NemotronUnified::requiredModels(std::string("offline"))
                    .count("nemotron_unified_encoder_int8.mlmodelc"));
    EXPECT_EQ(N::LFM3Audio::requiredModels().size(), 12u);
}

TEST(ModelNamesTest, VeskTtsVariantComesFromTheEnvironment) {
    struct Case {
        const char* value;
        std::optional<std::string> expected;
    };
    // The first value shows that surrounding whitespace is trimmed and capitals are lowered; cpu
    // is not accepted as a variant and counts as no override.
    const Case cases[] = {{" ANE\n", "ane"},
                          {"gpu", "gpu"},
                          {"cpu", std::nullopt},
                          {"", std::nullopt},
                          {nullptr, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // setenv needs a real string, so the null case stores an empty one first and then removes
        // the variable.
        setenv("AURELON_VESKTTS_VARIANT", c.value ? c.value : "", 1);
        if (!c.value) unsetenv("AURELON_VESKTTS_VARIANT");
        EXPECT_EQ(ModelNames::VeskTts::variantOverride(), c.expected);
    }
    setenv("AURELON_VESKTTS_VARIANT", "ane", 1);
    // With no variant passed, the environment decides. The explicit GPU in the next check wins
    // over ane and keeps its capitals in the path, unlike a value read from the environment.
    EXPECT_TRUE(ModelNames::VeskTts::requiredFiles(std::nullopt).count("ane/TextEncoder.mlmodelc"));
    EXPECT_TRUE(ModelNames::VeskTts::requiredFiles(std::string("GPU")).count("GPU/FmDecoder.mlmodelc"));
    unsetenv("AURELON_VESKTTS_VARIANT");
}

}  // namespace
}  // namespace aurelon
