// The catalogue of streaming variants: its table, raw values, and the engines its factory builds.

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/streaming/StreamingModelVariant.h"
#include "aurelon/asr/parakeet/streaming/eou/StreamingEouAsrManager.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManager.h"
#include "aurelon/asr/parakeet/unified/StreamingUnifiedAsrManager.h"
#include "aurelon/asr/parakeet/unified/UnifiedAsrManager.h"

namespace aurelon {
namespace {

using V = StreamingModelVariant;
using F = StreamingModelVariant::EngineFamily;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModelConfiguration;

// The table is the expected catalogue. It is compared by index with allCases(), so a variant that
// is added, removed or moved must change here at the same position. The optional columns state
// absence as well as presence: a Nemotron row expects an empty end-of-utterance size and an empty
// unified configuration, not just the right Nemotron size.
TEST(StreamingModelVariantTest, TheCatalogue) {
    // At most one of the three optional columns is set in a row, the one of the variant's family;
    // the offline row sets none.
    struct Row {
        V variant;
        const char* raw;
        const char* name;
        F family;
        Repo repo;
        std::optional<StreamingChunkSize> eou;
        std::optional<NemotronChunkSize> nemotron;
        // Chunk and right context in the units of UnifiedConfig::standard(). Their sum times 80
        // gives the number in the name: {13, 13} is 26 and 26 * 80 = 2080, {7, 1} is 8 and 8 * 80
        // = 640.
        std::optional<std::pair<std::int64_t, std::int64_t>> chunkAndRight;
    };
    const Row rows[] = {
        {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", F::parakeetEou,
         Repo::parakeetEou160, StreamingChunkSize::ms160, std::nullopt, std::nullopt},
        {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", F::parakeetEou,
         Repo::parakeetEou320, StreamingChunkSize::ms320, std::nullopt, std::nullopt},
        {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", F::parakeetEou,
         Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt, std::nullopt},
        {V::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", F::nemotron,
         Repo::nemotronStreaming2240, std::nullopt, NemotronChunkSize::ms2240, std::nullopt},
        {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", F::nemotron,
         Repo::nemotronStreaming1120, std::nullopt, NemotronChunkSize::ms1120, std::nullopt},
        {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", F::nemotron, Repo::nemotronStreaming560,
         std::nullopt, NemotronChunkSize::ms560, std::nullopt},
        {V::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)",
         F::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt,
         std::pair<std::int64_t, std::int64_t>{13, 13}},
        {V::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)",
         F::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt,
         std::pair<std::int64_t, std::int64_t>{7, 7}},
        {V::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)",
         F::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt,
         std::pair<std::int64_t, std::int64_t>{2, 2}},
        {V::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)",
         F::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt,
         std::pair<std::int64_t, std::int64_t>{7, 1}},
        {V::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s",
         "Parakeet Unified 0.6B (offline 15s batch)", F::parakeetUnified, Repo::parakeetUnified, std::nullopt,
         std::nullopt, std::nullopt},
    };
    // Fatal, because the loop indexes allCases() up to the length of the table and a shorter
    // catalogue would be read past its end.
    ASSERT_EQ(V::allCases().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(V::allCases()[i], row.variant);  // declaration order
        EXPECT_STREQ(row.variant.rawValue(), row.raw);
        EXPECT_EQ(V::fromRawValue(row.raw), row.variant);
        EXPECT_EQ(row.variant.displayName(), row.name);
        EXPECT_EQ(row.variant.engineFamily(), row.family);
        EXPECT_EQ(row.variant.repo(), row.repo);
        EXPECT_EQ(row.variant.eouChunkSize(), row.eou);
        EXPECT_EQ(row.variant.nemotronChunkSize(), row.nemotron);
        const auto config = row.variant.unifiedConfig();
        // Also fatal: the block below is entered on `config` alone but reads row.chunkAndRight
        // through ->, which needs a value in both.
        ASSERT_EQ(config.has_value(), row.chunkAndRight.has_value());
        if (config) {
            EXPECT_EQ(*config, UnifiedConfig::standard(UnifiedModelFamily::parakeetEnglish(), 70,
                                                       row.chunkAndRight->first, row.chunkAndRight->second));
            // Pinned separately, as the comparison above would still pass if standard() itself
            // began to return another blank index or switched the realignment off.
            EXPECT_EQ(config->blankIdx(), 1024);
            EXPECT_TRUE(config->seamTimingRealignment());
            // The number in the name is the latency.
            EXPECT_NE(std::string(row.raw).find(std::to_string(config->latencyMs()) + "ms"),
                      std::string::npos);
        }
    }
}

// Lookup by raw value neither folds case, trims blanks nor completes a partial name, for variants
// and for families alike.
TEST(StreamingModelVariantTest, RawValuesMatchExactly) {
    // Near misses, each wrong in one way: letter case, a missing "ms", a missing "-15s", nothing
    // at all, a leading blank, a trailing blank.
    for (const char* text : {"Parakeet-EOU-160ms", "parakeet-eou-160", "parakeet-unified-offline", "",
                             " nemotron-560ms", "nemotron-560ms "})
        EXPECT_FALSE(V::fromRawValue(text)) << text;
    struct Case {
        const char* raw;
        std::optional<F> family;
    };
    for (const Case c : {Case{"parakeet-eou", F::parakeetEou}, Case{"nemotron", F::nemotron},
                         Case{"parakeet-unified", F::parakeetUnified}, Case{"Nemotron", std::nullopt},
                         Case{"parakeet_unified", std::nullopt}}) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(F::fromRawValue(c.raw), c.family);
        // Only an accepted text has a family to turn back into its raw value; the others would
        // dereference an empty optional.
        if (c.family) {
            EXPECT_STREQ(c.family->rawValue(), c.raw);
        }
    }
}

// Builds an engine for each variant with no arguments and finds out its concrete class with
// dynamic_cast, since createManager() returns them all through one common type. The trace names
// the variant, as the same checks run for several of them.
TEST(StreamingModelVariantTest, TheFactoryBuildsEachFamilysEngine) {
    for (const auto& variant : V::allCases()) {
        SCOPED_TRACE(variant.rawValue());
        const auto engine = variant.createManager();
        // Fatal, because engine->displayName() after the switch would go through a null pointer.
        ASSERT_TRUE(engine);
        // A new configuration with the platform's defaults, not the recognisers' own defaults.
        const MLModelConfiguration defaults;
        // There is no default branch: a new family without a case here would reach only the name
        // and new-engine checks below the switch.
        switch (variant.engineFamily().value()) {
            case F::parakeetEou: {
                auto* eou = dynamic_cast<StreamingEouAsrManager*>(engine.get());
                ASSERT_TRUE(eou);
                EXPECT_EQ(eou->chunkSize(), *variant.eouChunkSize());
                // The debounce is the same for the three chunk sizes; it does not follow the
                // variant.
                EXPECT_EQ(eou->eouDebounceMs(), 1280);
                EXPECT_EQ(eou->configuration().computeUnits, defaults.computeUnits);
                break;
            }
            case F::nemotron: {
                auto* nemotron = dynamic_cast<StreamingNemotronAsrManager*>(engine.get());
                ASSERT_TRUE(nemotron);
                EXPECT_EQ(nemotron->requestedChunkSize(), variant.nemotronChunkSize());
                EXPECT_EQ(nemotron->mlConfiguration().computeUnits, defaults.computeUnits);
                EXPECT_EQ(nemotron->mlConfiguration().allowLowPrecisionAccumulationOnGPU,
                          defaults.allowLowPrecisionAccumulationOnGPU);
                break;
            }
            case F::parakeetUnified:
                // The offline variant is in the unified family but has no unifiedConfig(), so the
                // dereference in the else branch would read an empty optional. It also builds
                // another class, UnifiedAsrManager, whose configuration is compared with the 2080
                // ms one.
                if (variant == V::parakeetUnifiedOffline15s) {
                    auto* offline = dynamic_cast<UnifiedAsrManager*>(engine.get());
                    ASSERT_TRUE(offline);
                    EXPECT_EQ(offline->config(), UnifiedConfig::parakeetUnified2080ms());
                    EXPECT_EQ(offline->encoderPrecision(), UnifiedEncoderPrecision::int8);
                    EXPECT_EQ(offline->mlConfiguration().computeUnits, defaults.computeUnits);
                } else {
                    auto* unified = dynamic_cast<StreamingUnifiedAsrManager*>(engine.get());
                    ASSERT_TRUE(unified);
                    EXPECT_EQ(unified->config(), *variant.unifiedConfig());
                    EXPECT_EQ(unified->encoderPrecision(), UnifiedEncoderPrecision::int8);
                    EXPECT_EQ(unified->mlConfiguration().computeUnits, defaults.computeUnits);
                }
                break;
        }
        // The engines' own names; only the 320 ms end-of-utterance engine names its 630 ms window.
        if (variant == V::parakeetEou320ms) {
            EXPECT_EQ(engine->displayName(), "Parakeet EOU 120M (630ms)");
        } else if (variant.engineFamily() != F::nemotron) {
            EXPECT_EQ(engine->displayName(), variant.displayName());
        }
        // Each call makes a new engine.
        EXPECT_NE(variant.createManager(), engine);
    }
}

// One variant stands for each of the four engine classes; a configuration dropped on the way to
// one of them shows as a compute unit other than cpuOnly.
TEST(StreamingModelVariantTest, AGivenConfigurationReachesEveryEngine) {
    MLModelConfiguration given;
    given.computeUnits = MLComputeUnits::cpuOnly;
    given.allowLowPrecisionAccumulationOnGPU = true;
    const auto eou = V(V::parakeetEou160ms).createManager(given);
    // The cast is to a reference, so an engine of another class throws std::bad_cast and fails the
    // test, with no pointer to check.
    EXPECT_EQ(dynamic_cast<StreamingEouAsrManager&>(*eou).configuration().computeUnits,
              MLComputeUnits::cpuOnly);
    const auto nemotron = V(V::nemotron560ms).createManager(given);
    EXPECT_EQ(dynamic_cast<StreamingNemotronAsrManager&>(*nemotron).mlConfiguration().computeUnits,
              MLComputeUnits::cpuOnly);
    const auto unified = V(V::parakeetUnified640ms).createManager(given);
    EXPECT_EQ(dynamic_cast<StreamingUnifiedAsrManager&>(*unified).mlConfiguration().computeUnits,
              MLComputeUnits::cpuOnly);
    const auto offline = V(V::parakeetUnifiedOffline15s).createManager(given);
    EXPECT_EQ(dynamic_cast<UnifiedAsrManager&>(*offline).mlConfiguration().computeUnits,
              MLComputeUnits::cpuOnly);
}

}  // namespace
}  // namespace aurelon
