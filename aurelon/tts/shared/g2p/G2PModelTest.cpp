/*
 * Runs the English word-to-phoneme model on small scripted networks in a temporary folder, so that
 * expected phonemes follow from a table the test controls. The fixture writes a working set before
 * each of its tests. A test that changes the script or options must write the set again before its
 * model loads, and write its own vocabulary after that, because rewriting deletes the folder.
 * Models load on first use, so a test can damage the files and see the error come out of the
 * conversion call. Further tests cover instance sharing, the default folder and logging.
 */
#include "aurelon/tts/shared/g2p/G2PModel.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/g2p/G2PModelSet.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tg = testing::g2p;
using Phonemes = std::optional<std::vector<std::string>>;

// A models folder whose "kokoro" folder holds the scripted English pair.
class G2PModelTest : public ::testing::Test {
protected:
    void SetUp() override { tg::writeEnglishModelSet(kokoro(), script, options); }

    fs::path kokoro() const { return models.path() / "kokoro"; }
    // Changes to script and options reach a model only through the files written here. The whole
    // folder goes first, and a vocabulary written by a test goes with it.
    void rewrite() {
        fs::remove_all(kokoro());
        tg::writeEnglishModelSet(kokoro(), script, options);
    }
    // Replaces the vocabulary alone and leaves both networks as scripted, so a test can pair ids
    // and phonemes of its own with them.
    void writeVocab(const std::string& text) const {
        std::ofstream(kokoro() / "g2p_vocab.json", std::ios::trunc) << text;
    }

    // Turns the outcome of a call into text, so that one comparison checks both that it threw and
    // with which message. The result of the call is dropped.
    template <class Call>
    static std::string failure(Call call) {
        try {
            call();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no failure";
    }

    testing::TemporaryDirectory models;
    // With "CI" set, a failed load gives no phonemes instead of an exception. Without this member
    // the load failure tests would depend on the environment they run in.
    testing::ScopedEnvironment noCI{"CI", nullptr};
    tg::EnglishScript script;
    tg::EnglishOptions options;
};

TEST_F(G2PModelTest, SpellsWordsThroughBothNetworksGraphemeByGrapheme) {
    G2PModel model(models.path());
    EXPECT_EQ(model.phonemize("cat"), Phonemes({"C", "A", "T"}));
    // No case folding: an upper-case letter is unknown and its unknown id emits nothing.
    EXPECT_EQ(model.phonemize("Cat"), Phonemes({"A", "T"}));
    // The two bytes C3 A9 are one character that the vocabulary lacks, so they make one unknown
    // id, which adds nothing between C and T.
    EXPECT_EQ(model.phonemize("c\xC3\xA9t"), Phonemes({"C", "T"}));
    // The empty word is the start and end tokens alone: the decoder ends at once.
    EXPECT_EQ(model.phonemize(""), std::nullopt);
    // Equal neighbours are not merged, and thirty phonemes stay below the limit of 64 tokens.
    EXPECT_EQ(model.phonemize(std::string(30, 'q')), Phonemes(std::vector<std::string>(30, "Q")));
}

TEST_F(G2PModelTest, LoadsOnCpuOnlyOnceAndSaysSo) {
    testing::LogCapture log;
    G2PModel model(models.path());
    // Construction loads nothing, so there is no network to report yet.
    EXPECT_EQ(model.encoder(), nullptr);
    model.ensureModelsAvailable();
    ASSERT_NE(model.encoder(), nullptr);
    EXPECT_EQ(model.encoder()->configuration().computeUnits, platform::coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(model.decoder()->configuration().computeUnits, platform::coreml::MLComputeUnits::cpuOnly);
    // A conversion after the explicit load must reuse what is there, so each load message below is
    // counted once.
    model.phonemize("ab");
    EXPECT_EQ(log.count("INFO G2PModel: Loaded G2P vocab (26 graphemes, 27 phonemes)"), 1u);
    EXPECT_EQ(log.count("INFO G2PModel: Loaded G2P CoreML models"), 1u);
    EXPECT_EQ(model.kokoroDirectory(), kokoro());
}

TEST_F(G2PModelTest, VocabularyKeepsOneCharacterGraphemesAndDecimalPhonemeKeysWithin32Bits) {
    testing::LogCapture log;
    // Each pair maps a grapheme id to the phoneme id the decoder answers with.
    script.emits = {{tg::letter('a'), 5}, {tg::kUnk, 6}, {7, 5}};
    rewrite();
    // Of the graphemes only "a" survives: "ab" and "" are not one character, and the ids of "b"
    // and "c" exceed 32 bits. Of the phoneme keys "5", "+6" and "-7" survive, which gives the 3 in
    // the log message. 4294967301 is 2^32 + 5, so cutting it to 32 bits would give 5: "c" would
    // get a real id and "wrapped" would compete with "five".
    writeVocab(R"({"grapheme_to_id": {"a": 4, "ab": 9, "": 10, "b": 99999999999, "c": 4294967301},
                   "id_to_phoneme": {"5": "five", "+6": "six", "x": "ex", "-7": "minus seven", " 8": "eight",
                                     "+-9": "nine", "99999999999": "big", "4294967301": "wrapped"},
                   "bos_token_id": "7", "comment": [1, 2]})");
    G2PModel model(models.path());
    // a is 4 (emits 5), b fell out with its 64-bit id and is unknown (emits 6); a start token read
    // from the string "7" would have made the decoder refuse its inputs.
    EXPECT_EQ(model.phonemize("ab"), Phonemes({"five", "six"}));
    EXPECT_EQ(model.phonemize("c"), Phonemes({"six"}));
    EXPECT_TRUE(log.contains("INFO G2PModel: Loaded G2P vocab (1 graphemes, 3 phonemes)"));
}

TEST_F(G2PModelTest, ComposedAndDecomposedSpellingsOfAGraphemeMeet) {
    script.emits = {{30, tg::letter('e')}};
    rewrite();
    // In the raw string the escape reaches the JSON parser as written, so the key is the
    // decomposed spelling, an "e" followed by the combining accent.
    writeVocab(R"({"grapheme_to_id": {"e\u0301": 30}, "id_to_phoneme": {"8": "E"}})");
    G2PModel model(models.path());
    EXPECT_EQ(model.phonemize("\xC3\xA9"), Phonemes({"E"}));
    EXPECT_EQ(model.phonemize("e\xCC\x81"), Phonemes({"E"}));
}

TEST_F(G2PModelTest, SpecialIdsAndUnmappedIdsNeverReachTheOutput) {
    script.emits = {{tg::letter('b'), 0},
                    {tg::letter('c'), tg::kBos},
                    {tg::letter('d'), tg::kUnk},
                    {tg::letter('e'), 40},
                    {tg::letter('g'), tg::kEos}};
    rewrite();
    G2PModel model(models.path());
    // The ids emitted for b, c, d and e are skipped without ending the decoding, so the F after
    // them still arrives.
    EXPECT_EQ(model.phonemize("bcdef"), Phonemes({"F"}));
    // When every id is skipped the result is nothing, not an empty list.
    EXPECT_EQ(model.phonemize("bcde"), std::nullopt);
    // The end token stops decoding where it comes.
    EXPECT_EQ(model.phonemize("fgf"), Phonemes({"F"}));
}

TEST_F(G2PModelTest, DecodingEndsAtTheEndTokenOrAfter64Tokens) {
    options.ending = tg::Ending::eosFirst;
    rewrite();
    EXPECT_EQ(G2PModel(models.path()).phonemize("abc"), std::nullopt);

    options.ending = tg::Ending::neverEos;
    rewrite();
    std::vector<std::string> expected{"A", "B"};
    // The two scripted phonemes are followed by 62 more, which makes exactly 64.
    expected.resize(64, "Z");
    EXPECT_EQ(G2PModel(models.path()).phonemize("ab"), Phonemes(expected));
}

TEST_F(G2PModelTest, OutputsOutsideTheContractArePredictionFailures) {
    struct Case {
        const char* name;
        tg::LogitsMisfit logits;
        bool encoderMissing;
        const char* word;
        const char* error;
    };
    // The word "ab" needs more than one decoding step. A single row of logits serves the first
    // step, where the sequence is one token long, but not the second, which needs the row of the
    // second token.
    const Case cases[] = {
        {"logits of rank 1", tg::LogitsMisfit::rank1, false, "ab", "G2P decoder prediction failed."},
        {"one row of logits", tg::LogitsMisfit::oneRow, false, "ab", "G2P decoder prediction failed."},
        {"no logits", tg::LogitsMisfit::missing, false, "ab", "G2P decoder prediction failed."},
        {"no encoder states", tg::LogitsMisfit::none, true, "ab", "G2P encoder prediction failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options.logits = c.logits;
        options.encoderOutputMissing = c.encoderMissing;
        rewrite();
        // A new model for each case, since one that had already loaded would keep the networks of
        // the case before.
        G2PModel model(models.path());
        EXPECT_EQ(failure([&] { model.phonemize(c.word); }), c.error);
    }
    // One row is enough for the first step, so a word that ends there still converts.
    options.logits = tg::LogitsMisfit::oneRow;
    options.encoderOutputMissing = false;
    rewrite();
    EXPECT_EQ(failure([&] { G2PModel(models.path()).phonemize(""); }), "no failure");

    // A grapheme id past the encoder's table makes the encoder itself fail.
    options.logits = tg::LogitsMisfit::none;
    rewrite();
    // Written after the rewrite, which would otherwise replace it with the standard vocabulary.
    writeVocab(R"({"grapheme_to_id": {"a": 4, "z": 400}, "id_to_phoneme": {"4": "A"}})");
    G2PModel model(models.path());
    // Converting "a" first shows that the files load and both networks run, so the failure for "z"
    // comes from its id alone.
    EXPECT_EQ(model.phonemize("a"), Phonemes({"A"}));
    try {
        model.phonemize("z");
        ADD_FAILURE() << "converted";
    } catch (const G2PModelError& error) {
        EXPECT_EQ(error.kind(), G2PModelError::Kind::encoderPredictionFailed);
    }
}

TEST_F(G2PModelTest, LoadFailuresNameTheFileAndTheVocabularyShape) {
    const std::string vocabPath = (kokoro() / "g2p_vocab.json").string();
    // One entry of the wrong type, such as "4" or 4.5 as a grapheme id, rejects the whole
    // vocabulary. That differs from an integer beyond 32 bits, which drops only its own entry.
    const std::pair<const char*, std::string> shapes[] = {
        {"a list", "[1]"},
        {"no graphemes", R"({"id_to_phoneme": {}})"},
        {"graphemes as a list", R"({"grapheme_to_id": [], "id_to_phoneme": {}})"},
        {"a grapheme id as text", R"({"grapheme_to_id": {"a": "4"}, "id_to_phoneme": {}})"},
        {"a fractional grapheme id", R"({"grapheme_to_id": {"a": 4.5}, "id_to_phoneme": {}})"},
        {"no phonemes", R"({"grapheme_to_id": {}})"},
        {"a phoneme as a number", R"({"grapheme_to_id": {}, "id_to_phoneme": {"4": 4}})"},
    };
    for (const auto& [name, text] : shapes) {
        SCOPED_TRACE(name);
        writeVocab(text);
        G2PModel model(models.path());
        EXPECT_EQ(failure([&] { model.phonemize("a"); }),
                  "Failed to load G2P g2p_vocab.json: invalid JSON structure");
    }
    // Text that is not JSON at all keeps the parser's own message instead of the one for a wrong
    // structure.
    writeVocab("{\"grapheme_to_id\": {");
    EXPECT_NE(failure([&] { G2PModel(models.path()).phonemize("a"); }).find("parse error"),
              std::string::npos);

    fs::remove(vocabPath);
    EXPECT_EQ(failure([&] { G2PModel(models.path()).ensureModelsAvailable(); }),
              "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + vocabPath);

    // The vocabulary has to be back before the decoder goes, or the load would fail on the
    // vocabulary again.
    writeVocab(tg::englishVocabJson());
    fs::remove_all(kokoro() / "G2PDecoder.mlmodelc");
    G2PModel model(models.path());
    EXPECT_EQ(failure([&] { model.phonemize("a"); }),
              "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " +
                  (kokoro() / "G2PDecoder.mlmodelc").string());
    // The vocabulary stays; once the network is there, the next call loads everything.
    tg::writeEnglishDecoder(kokoro());
    EXPECT_EQ(model.phonemize("a"), Phonemes({"A"}));
}

TEST_F(G2PModelTest, UnderCiAModelThatCannotLoadGivesNoPronunciation) {
    testing::LogCapture log;
    fs::remove_all(kokoro() / "G2PEncoder.mlmodelc");
    G2PModel model(models.path());
    {
        // An empty value still counts as set: the presence of the variable decides, not its
        // content.
        testing::ScopedEnvironment ci("CI", "");
        EXPECT_EQ(model.phonemize("cat"), std::nullopt);
        EXPECT_TRUE(log.contains("WARN G2PModel: G2P unavailable in CI, returning nil for word: cat"));
    }
    // The block has ended and "CI" is unset again, so the same instance now reports the missing
    // encoder by throwing.
    EXPECT_THROW(model.phonemize("cat"), G2PModelError);
}

TEST_F(G2PModelTest, OneSharedInstancePerFolderWhileHeld) {
    testing::LogCapture log;
    const fs::path link = models.path().parent_path() / (models.path().filename().string() + "-link");
    fs::create_directory_symlink(models.path(), link);
    // Removes the link on every way out of the test. The link lies beside the temporary folder,
    // not in it, so deleting that folder would leave it behind.
    struct RemoveLink {
        fs::path path;
        ~RemoveLink() { fs::remove(path); }
    } removeLink{link};

    auto first = G2PModel::shared(models.path());
    EXPECT_EQ(G2PModel::shared(models.path() / "." / ""), first);
    EXPECT_EQ(G2PModel::shared(link), first);
    EXPECT_EQ(G2PModel::shared(models.path() / "kokoro" / ".."), first);
    EXPECT_EQ(first->phonemize("hi"), Phonemes({"H", "I"}));
    EXPECT_EQ(G2PModel::shared(link)->phonemize("hi"), Phonemes({"H", "I"}));
    // Two conversions through two spellings of the folder caused one load, so the loaded state is
    // shared and not just the pointer.
    EXPECT_EQ(log.count("Loaded G2P vocab"), 1u);

    testing::TemporaryDirectory other;
    // This folder holds no model files, which does not matter because asking for an instance loads
    // nothing.
    EXPECT_NE(G2PModel::shared(other.path()), first);

    // Nothing keeps an instance alive but its holders: the next request makes and loads a new one.
    first.reset();
    EXPECT_EQ(G2PModel::shared(models.path())->phonemize("hi"), Phonemes({"H", "I"}));
    EXPECT_EQ(log.count("Loaded G2P vocab"), 2u);
}

TEST_F(G2PModelTest, WithoutACacheRootTheSharedInstanceFailsOnUse) {
    testing::LogCapture log;
    testing::TemporaryDirectory home;
    testing::ScopedEnvironment env("HOME", home.path().c_str());
    // A plain file at this path keeps the cache folder from being created.
    home.write(".cache", "a file where the cache folder must go");

    auto model = G2PModel::shared();
    ASSERT_NE(model, nullptr);
    // Even a default folder that cannot be made has a stable key, so both requests meet in one
    // instance.
    EXPECT_EQ(G2PModel::shared(), model);
    EXPECT_THROW(model->phonemize("cat"), fs::filesystem_error);
    EXPECT_THROW(model->kokoroDirectory(), fs::filesystem_error);

    // Under "CI" the file system error of the cache folder is swallowed too, not only
    // G2PModelError.
    testing::ScopedEnvironment ci("CI", "true");
    EXPECT_EQ(model->phonemize("cat"), std::nullopt);
    EXPECT_TRUE(log.contains("WARN G2PModel: G2P unavailable in CI, returning nil for word: cat"));
}

TEST_F(G2PModelTest, TheDefaultFolderIsTheCacheModelsFolder) {
    testing::TemporaryDirectory home;
    testing::ScopedEnvironment env("HOME", home.path().c_str());
    tg::writeEnglishModelSet(home.path() / ".cache" / "aurelon" / "Models" / "kokoro");
    auto model = G2PModel::shared();
    EXPECT_EQ(model->kokoroDirectory(), home.path() / ".cache" / "aurelon" / "Models" / "kokoro");
    EXPECT_EQ(model->phonemize("ok"), Phonemes({"O", "K"}));
    // Naming the default folder explicitly leads to the same instance as giving no folder.
    EXPECT_EQ(G2PModel::shared(home.path() / ".cache" / "aurelon" / "Models"), model);
}

TEST(G2PModelLoggingTest, LogsUnderTheSynthesisSubsystem) {
    // Being static, the list can be used by the sink without a capture. It also outlives the test,
    // so it is cleared for a repeated run in the same process.
    static std::vector<std::string> subsystems;
    subsystems.clear();
    aurelon::AppLogger::Sinks sinks;
    sinks.writeConsole = [](std::string_view) { return true; };
    sinks.systemLogEnabled = [](aurelon::AppLogger::Level) { return true; };
    sinks.writeSystemLog = [](aurelon::AppLogger::Level, std::string_view subsystem,
                              std::string_view category, std::string_view) {
        subsystems.push_back(std::string(subsystem) + "/" + std::string(category));
    };
    aurelon::AppLogger::setSinks(sinks);
    testing::TemporaryDirectory models;
    tg::writeEnglishModelSet(models.path() / "kokoro");
    G2PModel(models.path()).ensureModelsAvailable();
    // The sinks apply to the whole process. They are restored before the assertions, because a
    // failing ASSERT leaves the test at once.
    aurelon::AppLogger::setSinks(aurelon::AppLogger::defaultSinks());
    ASSERT_FALSE(subsystems.empty());
    for (const auto& entry : subsystems) EXPECT_EQ(entry, "com.aurelon.tts/G2PModel");
}

}  // namespace
}  // namespace aurelon
