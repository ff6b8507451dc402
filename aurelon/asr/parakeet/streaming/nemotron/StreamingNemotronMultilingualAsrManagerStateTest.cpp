/*
 * Checks which state the streaming recogniser holds after loading, choosing a language, resetting,
 * cleaning up and setting custom vocabulary. A test writes a small model set into a temporary
 * folder, loads it into a manager, makes its calls, then compares a snapshot from inspect() and
 * the captured log lines with what is expected. A snapshot does not follow later calls, so it is
 * taken again after each step whose effect matters. Log counts run on from the last logs.clear(),
 * which makes the position of those clears part of the expectations. One switch, for stateful
 * predictions, is static and shared by the managers.
 */
#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/nemotron/NemotronMultilingualSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tn = testing::nemotron;
using Manager = StreamingNemotronMultilingualAsrManager;
using Shape = std::vector<std::int64_t>;

const std::string kInfo = "INFO NemotronMultilingualStreaming: ";
const std::string kWarn = "WARN NemotronMultilingualStreaming: ";
const std::string kError = "ERROR NemotronMultilingualStreaming: ";

// The array must not be null, since it is dereferenced at once. An empty array passes, -0.0 counts
// as zero, and NaN counts as non-zero because it compares unequal to 0.0f.
bool allZero(const Manager::Array& array) {
    for (const float value : array->toFloatVector())
        if (value != 0.0f) return false;
    return true;
}

class MultilingualStateTest : public ::testing::Test {
protected:
    // Overwrites tags with those of the set just written, so a test that writes several sets must
    // look up a tag before writing the next one.
    fs::path write(const std::string& name, const tn::MultilingualDirectory& directory = {}) {
        const fs::path path = folder / name;
        tags = tn::writeMultilingualDirectory(path, directory);
        return path;
    }
    // The switch is static and would outlast the test: the loop over stateful predictions ends
    // with it set to false. Restoring it here also covers a test that an ASSERT or an exception
    // ends early.
    ~MultilingualStateTest() override { Manager::setStatefulPredictionAvailable(true); }

    // Members are destroyed in reverse order, so this setting is still in force while the log
    // capture and the folder go away.
    testing::ScopedEnvironment smartSpec{"AURELON_ENABLE_SMART_SPECULATIVE", nullptr};
    testing::TemporaryDirectory folder{"nemotron-ml-state"};
    testing::LogCapture logs;
    // Token ids of the language tags by language code, for the set written last.
    std::map<std::string, std::int64_t> tags;
};

TEST_F(MultilingualStateTest, ResetBuildsFreshStreamStateAndSeedsTheLanguageTag) {
    Manager manager;
    manager.loadModels(write("bare"));
    auto state = manager.inspect();
    EXPECT_EQ(state.cacheChannel->shape(), (Shape{1, 2, 3, 4}));
    EXPECT_EQ(state.cacheTime->shape(), (Shape{1, 2, 4, 2}));
    EXPECT_EQ(state.cacheLen->value(0), 1.0);
    EXPECT_EQ(state.hState->shape(), (Shape{2, 1, 640}));
    EXPECT_TRUE(allZero(state.hState) && allZero(state.cState));
    EXPECT_EQ(state.lastToken, 1024);  // the blank of this set
    EXPECT_EQ(state.melCache, nullptr);
    EXPECT_FALSE(state.hasPrefetched);
    EXPECT_EQ(state.encoderState, nullptr);

    // The language's prompt, then the forced prefix: the decoder runs on the tag "<de>".
    manager.setLanguage("de");
    EXPECT_EQ(manager.promptId(), 7);
    EXPECT_TRUE(logs.contains(kInfo + "Prompt id set to 7 for language de"));
    // Switching the prefix on seeds the decoder at once, without a reset, because a language is
    // already chosen and the set is loaded. The snapshot below therefore shows the tag as last
    // token.
    manager.setForcedPrefix(true);
    state = manager.inspect();
    const std::int64_t de = tags.at("de");
    EXPECT_EQ(state.lastToken, de);
    EXPECT_FALSE(allZero(state.hState));
    EXPECT_EQ(manager.detectedLanguage(), "de");
    EXPECT_EQ(logs.count(kInfo + "Forced prefix enabled"), 1u);
    EXPECT_EQ(logs.count(kInfo + "Forced prefix: seeded decoder with lang-tag token id " +
                         std::to_string(de) + " for de"),
              1u);

    // A reset rebuilds everything and seeds again.
    const auto caches = state.cacheChannel;
    manager.reset();
    state = manager.inspect();
    // Compares the arrays' identity, not their contents: a reset that merely zeroed the old array
    // in place would fail here.
    EXPECT_NE(state.cacheChannel, caches);
    EXPECT_EQ(state.lastToken, de);
    // One line from setForcedPrefix and one from the reset, as the log has not been cleared in
    // between.
    EXPECT_EQ(logs.count("Forced prefix: seeded"), 2u);

    // A language without a tag: the prompt changes, the seed is skipped, the reset state stays.
    manager.setLanguage("pt-BR");
    EXPECT_EQ(manager.promptId(), 9);
    // Counted before the next reset, so the single line comes from setLanguage itself, which tries
    // to seed while the forced prefix is on.
    EXPECT_EQ(logs.count(kInfo + "Forced prefix: no lang-tag token for pt-BR; skipping seed"), 1u);
    manager.reset();
    state = manager.inspect();
    EXPECT_EQ(state.lastToken, 1024);
    EXPECT_TRUE(allZero(state.hState));
    // The earlier "de" came from the seeded tag and not from any audio, so without a seed there is
    // no detected language.
    EXPECT_EQ(manager.detectedLanguage(), std::nullopt);

    // No language: automatic, never seeded.
    logs.clear();
    manager.setLanguage(std::nullopt);
    EXPECT_EQ(manager.promptId(), 101);
    EXPECT_TRUE(logs.contains(kInfo + "Prompt id set to 101 for language auto"));
    // The forced prefix is still on here, so this shows that automatic mode neither seeds nor logs
    // a skipped seed. The colon matters: both of those messages contain it.
    EXPECT_FALSE(logs.contains("Forced prefix:"));
}

TEST_F(MultilingualStateTest, OnlyTheBareDecoderSeedsAndOnlyAStatefulEncoderGetsAState) {
    tn::MultilingualDirectory fused;
    // A set whose only step decoder is the fused decoder_joint has no separate decoder to run on
    // the tag, so the language and the prefix are accepted but lastToken stays at the blank, 1024.
    fused.models = {"decoder_joint"};
    Manager manager;
    manager.loadModels(write("fused", fused));
    manager.setLanguage("de");
    logs.clear();
    manager.setForcedPrefix(true);
    // Compares the whole log since the clear, so a seeding or skipping message would fail the test
    // too.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{kInfo + "Forced prefix enabled"});
    EXPECT_EQ(manager.inspect().lastToken, 1024);

    // Before any load: the language calls work and nothing is seeded.
    Manager unloaded;
    unloaded.setLanguage("de");
    unloaded.setForcedPrefix(true);
    EXPECT_EQ(unloaded.promptId(), 101);  // the built-in dictionary has no "de"
    unloaded.setPromptId(5);
    unloaded.reset();
    // Without a loaded set a reset falls back to 13087 instead of the 1024 of the written sets, so
    // the reset value depends on the loaded configuration.
    EXPECT_EQ(unloaded.inspect().lastToken, 13087);
    // Loading puts the prompt back to the model's default.
    unloaded.loadModels(write("bare"));
    EXPECT_EQ(unloaded.promptId(), 101);
    // The load keeps the language code but does not look its prompt up again: the code is "de"
    // while the prompt is 101, not the 7 that setLanguage("de") gives after a load of the same
    // kind of set.
    EXPECT_EQ(unloaded.inspect().currentLanguageCode, "de");

    tn::MultilingualDirectory stateful;
    stateful.encoder = tn::MultilingualDirectory::Encoder::stateful;
    const fs::path path = write("stateful", stateful);
    for (const bool available : {true, false}) {
        SCOPED_TRACE(available ? "stateful predictions" : "no stateful predictions");
        // Set before the manager loads, because the load already decides whether an encoder state
        // is made and which path is logged.
        Manager::setStatefulPredictionAvailable(available);
        logs.clear();
        Manager loaded;
        loaded.loadModels(path);
        const auto first = loaded.inspect().encoderState;
        EXPECT_EQ(first != nullptr, available);
        // Every reset makes a new one.
        loaded.reset();
        const auto second = loaded.inspect().encoderState;
        EXPECT_EQ(second != nullptr, available);
        // Without stateful predictions both handles are null and so equal, hence the guard.
        if (available) {
            EXPECT_NE(second, first);
        }
        EXPECT_EQ(logs.contains(
                      kInfo + "Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path"),
                  available);
        // The warm-up runs the stateful encoder without its state: it fails quietly.
        EXPECT_EQ(loaded.inspect().warmupRuns.front(), "encoder failed");
    }
}

TEST_F(MultilingualStateTest, CleanupReleasesTheMainModelsAndKeepsTheFusedOnes) {
    tn::MultilingualDirectory directory;
    // Mixes a separate decoder and joint with a fused decoder, so that one cleanup shows both the
    // released and the kept kind.
    directory.models = {"decoder", "joint", "decoder_joint_argmax"};
    Manager manager;
    manager.loadModels(write("set", directory));
    // A value other than the default 101, so the check after cleanup can tell a kept prompt from
    // one put back to the default.
    manager.setPromptId(9);
    logs.clear();
    manager.cleanup();
    const auto state = manager.inspect();
    EXPECT_EQ(state.models, (std::set<std::string>{"decoder_joint_argmax"}));
    EXPECT_FALSE(state.hasMelExtractors);
    EXPECT_FALSE(state.hasTokenizer);
    EXPECT_EQ(state.cacheChannel, nullptr);
    EXPECT_EQ(state.hState, nullptr);
    // The step buffers, options and configuration stay for the next load.
    EXPECT_NE(state.tokenInputBuf, nullptr);
    EXPECT_EQ(state.outputBackings.count("decoder_joint_argmax"), 1u);
    EXPECT_EQ(manager.config().vocabSize, 1024);
    EXPECT_EQ(manager.promptId(), 9);
    EXPECT_EQ(logs.lines().back(), kInfo + "StreamingNemotronMultilingualAsrManager resources cleaned up");
    // Loading again restores everything.
    manager.loadModels(folder / "set");
    EXPECT_EQ(manager.inspect().models,
              (std::set<std::string>{"encoder", "decoder", "joint", "decoder_joint_argmax"}));
}

TEST_F(MultilingualStateTest, BuildsTheVocabularyBiasWhereLogitsExist) {
    // The weights 8 and 12 lie above the 6.0 limit and are replaced by 4.5, while 2 is kept; that
    // is why the warning below speaks of 2 terms.
    const std::vector<CustomVocabularyTerm> terms{CustomVocabularyTerm("Tamarind", 8.0f),
                                                  CustomVocabularyTerm("Papaya", 12.0f),
                                                  CustomVocabularyTerm("Guava", 2.0f)};
    // Terms before a load give a bias once the tokenizer is there.
    Manager bare;
    bare.setCustomVocabulary(terms);
    EXPECT_FALSE(bare.inspect().hasVocabularyBias);
    EXPECT_FALSE(bare.vocabularyBiasPrefersLogits());
    bare.loadModels(write("bare"));
    EXPECT_TRUE(bare.inspect().hasVocabularyBias);
    EXPECT_TRUE(bare.vocabularyBiasPrefersLogits());
    // Counted over both setCustomVocabulary and the load, so the warning must not be repeated when
    // the bias is finally built.
    EXPECT_EQ(
        logs.count(kWarn + "Custom vocabulary: 2 term(s) with weight > 6.0 use the 4.5 default instead (a "
                           "weight that large is a CTC rescoring value, not a per-token logit bonus)"),
        1u);
    bare.setCustomVocabulary({});
    EXPECT_FALSE(bare.inspect().hasVocabularyBias);
    // Terms too short for a bias.
    logs.clear();
    bare.setCustomVocabulary({CustomVocabularyTerm("ab")});
    EXPECT_FALSE(bare.inspect().hasVocabularyBias);
    EXPECT_EQ(logs.count(kWarn + "Custom vocabulary: no usable terms after length/weight guards"), 1u);

    // The fused-argmax decoder alone has no logits: without decoder_joint files the bias is off.
    tn::MultilingualDirectory argmaxOnly;
    argmaxOnly.models = {"decoder_joint_argmax"};
    Manager onlyArgmax;
    onlyArgmax.loadModels(write("argmax-only", argmaxOnly));
    logs.clear();
    onlyArgmax.setCustomVocabulary(terms);
    EXPECT_FALSE(onlyArgmax.inspect().hasVocabularyBias);
    EXPECT_EQ(logs.count(kError +
                         "Custom vocabulary requires a logits-producing step decoder, but only the "
                         "fused-argmax (decoder_joint_argmax) asset is loaded. Vocabulary biasing is "
                         "DISABLED. Ship the decoder_joint_noencproj or decoder_joint asset to enable it."),
              1u);

    // With decoder_joint beside it (as a package), that is loaded for the vocabulary and stays.
    argmaxOnly.models = {"decoder_joint_argmax", "decoder_joint"};
    argmaxOnly.packages = {"decoder_joint"};
    const fs::path both = write("argmax-and-merged", argmaxOnly);
    Manager withMerged;
    withMerged.loadModels(both);
    // decoder_joint is on disk but not loaded yet; it is fetched only once terms need its logits,
    // so a session without vocabulary does not hold it.
    EXPECT_EQ(withMerged.inspect().models, (std::set<std::string>{"encoder", "decoder_joint_argmax"}));
    logs.clear();
    withMerged.setCustomVocabulary(terms);
    const auto state = withMerged.inspect();
    EXPECT_TRUE(state.hasVocabularyBias);
    EXPECT_EQ(state.models, (std::set<std::string>{"encoder", "decoder_joint_argmax", "decoder_joint"}));
    EXPECT_TRUE(withMerged.vocabularyBiasPrefersLogits());
    // The log was cleared after the load, so the compilation belongs to setCustomVocabulary, which
    // makes the first such call slower than later ones.
    EXPECT_EQ(logs.count(kInfo + "Compiling decoder_joint.mlpackage to .mlmodelc (first run only)..."), 1u);
    EXPECT_EQ(
        logs.count(kInfo + "Loaded decoder_joint for custom vocabulary \u2014 the fused-argmax (B2) path "
                           "exposes no logits, so biased decoding uses B1"),
        1u);
    EXPECT_EQ(
        logs.count(kInfo + "Custom vocabulary active: preferring the logits-producing step decoder over the "
                           "fused-argmax (decoder_joint_argmax) asset so emissions can be biased"),
        1u);
    EXPECT_EQ(state.outputBackings.at("decoder_joint"), (std::set<std::string>{"logits"}));
    withMerged.setCustomVocabulary({});
    // Removing the terms only ends the preference for the logits step; the model loaded for them
    // is kept.
    EXPECT_FALSE(withMerged.vocabularyBiasPrefersLogits());
    EXPECT_EQ(withMerged.inspect().models.count("decoder_joint"), 1u);

    // The bias steers the choice of a logits step: "▁w5" is the piece of id 5 in this set.
    withMerged.setCustomVocabulary({CustomVocabularyTerm("w5 w6")});
    // 1025 entries: the 1024 pieces, ids 0 to 1023, and the blank at index 1024.
    auto logits = platform::coreml::MLMultiArray::create({1, 1, 1, 1025},
                                                         platform::coreml::MLMultiArrayDataType::float32);
    logits->setValue({0, 0, 0, 1024}, 4.0);
    logits->setValue({0, 0, 0, 5}, 0.0);
    EXPECT_EQ(withMerged.selectToken(*logits), 5);
    // The two cases bracket the bonus. With the 4.5 default, id 5 rises from 0.0 to 4.5, which
    // beats a blank of 4.0; against a blank of 4.5 it only ties, and the blank wins the tie.
    logits->setValue({0, 0, 0, 1024}, 4.5);
    EXPECT_EQ(withMerged.selectToken(*logits), 1024);
}

}  // namespace
}  // namespace aurelon
