/*
 * Checks the small types around the recogniser: error texts, settings, results and their JSON
 * form, word grouping, decoder state, length policy, window cache and vocabulary reading. The
 * tests share no state, so they can run in any order. Several are tables of cases run in a loop,
 * with a trace that names the failing row. Where the message or detail of an error matters, a try
 * block with ADD_FAILURE after the call stands in for EXPECT_THROW, which checks only the type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "aurelon/asr/parakeet/tdt/ASRConfig.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "aurelon/asr/parakeet/tdt/BatchWindowReuseCache.h"
#include "aurelon/asr/parakeet/tdt/InferenceLengthPolicy.h"
#include "aurelon/asr/parakeet/tdt/TdtDecoderState.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

// The three bytes that buildWordTimings looks for at the start of a word.
const std::string kMarker = "\xE2\x96\x81";

// Pins the texts word for word, so a change of wording in describe has to be made here too.
TEST(ASRErrorTest, EveryCaseHasItsFixedText) {
    const std::pair<ASRError, std::string> cases[] = {
        {ASRError::processingFailed("boom"), "ASR processing failed: boom"},
        {ASRError::unsupportedPlatform("Needs a newer system"), "Needs a newer system"},
        {ASRError::streamingConversionFailed("bad rate"), "Streaming audio conversion failed: bad rate"},
        {ASRError::fileAccessFailed("/tmp/a.wav", "denied"),
         "Failed to access audio file at /tmp/a.wav: denied"},
        {ASRError::encoderInstantiationFailed("no ANE"), "Encoder ANE program failed to instantiate: no ANE"},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
    // Wrapping the expected text in std::string makes this a comparison of contents, not of
    // character pointers.
    EXPECT_EQ(AsrModelsError::modelNotFound("vocab.json", "/m/vocab.json").what(),
              std::string("ASR model 'vocab.json' not found at: /m/vocab.json"));
    EXPECT_EQ(AsrModelsError::modelCompilationFailed("x").what(),
              std::string("Failed to compile ASR models: x. Try deleting the models and re-downloading."));
}

// Covers the default object, then the two values the constructor corrects, then the mapping from
// duration bins to durations.
TEST(ASRConfigTest, DefaultsAndClamps) {
    const ASRConfig& d = ASRConfig::defaultConfig();
    EXPECT_EQ(d.sampleRate, 16000);
    EXPECT_EQ(d.tdtConfig, TdtConfig::defaultConfig());
    EXPECT_EQ(d.tdtConfig.blankId, 8192);
    EXPECT_EQ(d.encoderHiddenSize, 1024);
    EXPECT_EQ(d.parallelChunkConcurrency, 4);
    EXPECT_EQ(d.streamingThreshold, 480000);
    EXPECT_FALSE(d.melChunkContextOverride);
    EXPECT_FALSE(d.dualDecodeArbitration);
    // No override is set, so this is the fallback value.
    EXPECT_TRUE(d.melChunkContext());
    // Varies only the two corrected arguments and keeps the others at fixed values.
    auto make = [](std::int64_t concurrency, double gap) {
        return ASRConfig(16000, TdtConfig(), 1024, concurrency, true, 480000, std::nullopt, false, true, gap,
                         true, AudioConverter::ResamplerQuality::balanced);
    };
    // Zero and negative concurrency both rise to 1. For the gap, 0.2 rises to the floor of 0.5,
    // 0.75 is above it and stays, and NaN turns into the floor.
    EXPECT_EQ(make(0, 1).parallelChunkConcurrency, 1);
    EXPECT_EQ(make(-3, 1).parallelChunkConcurrency, 1);
    EXPECT_EQ(make(2, 0.2).seamGapRepairMinGapSeconds, 0.5);
    EXPECT_EQ(make(2, 0.75).seamGapRepairMinGapSeconds, 0.75);
    EXPECT_EQ(make(2, std::nan("")).seamGapRepairMinGapSeconds, 0.5);
    // With the default bins, index 4 is accepted and maps to a duration of 4; the loop below tries
    // the first index past it and a negative one.
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, TdtConfig().durationBins), 4);
    for (std::int64_t index : {5, -1}) {
        try {
            TdtDurationMapping::mapDurationBin(index, TdtConfig().durationBins);
            // Reached only if the call returns, which would mean the bad index was accepted.
            ADD_FAILURE();
        } catch (const ASRError& error) {
            EXPECT_EQ(error.detail(), "Duration bin index out of range: " + std::to_string(index));
        }
    }
}

// Goes from a result with no optionals, through one with token and vocabulary lists, to one that
// also has metrics.
TEST(ASRResultTest, JsonFormRealTimeFactorAndRescoring) {
    ASRResult plain("hi", 0.9f, 10, 0.5);
    EXPECT_FLOAT_EQ(plain.rtfx(), 20.0f);
    nlohmann::ordered_json json = plain;
    // The ordered type keeps the order of writing, so the whole text can be compared. Absent
    // optionals leave no key behind, and 0.9f shows the digits it has once widened to double.
    EXPECT_EQ(json.dump(),
              R"({"text":"hi","confidence":0.8999999761581421,"duration":10.0,"processingTime":0.5})");
    EXPECT_EQ(json.get<ASRResult>(), plain);
    // processingTime is left out; it is a required key, so the read has to throw.
    nlohmann::json missing = nlohmann::json::parse(R"({"text":"hi","confidence":1,"duration":1})");
    EXPECT_THROW(missing.get<ASRResult>(), nlohmann::json::exception);

    ASRResult full("a", 1, 1, 1, std::vector<TokenTiming>{{" a", 3, 0, 0.08, 0.9f}}, std::nullopt,
                   std::vector<std::string>{"x"}, std::vector<std::string>{"y"},
                   std::vector<RescoringResult>{{}});
    // Passing nullopt clears the lists that full holds; the earlier ones are not kept as a
    // fallback.
    const ASRResult rescored = full.withRescoring("b", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(rescored.text, "b");
    EXPECT_EQ(rescored.tokenTimings, full.tokenTimings);
    EXPECT_FALSE(rescored.ctcDetectedTerms || rescored.ctcAppliedTerms || rescored.ctcReplacements);
    // This JSON type sorts its keys, so the round trip also shows that reading does not depend on
    // key order.
    nlohmann::json round = full;
    EXPECT_EQ(round.get<ASRResult>(), full);

    // The metrics read back from either form of object, and their float fields keep their range
    // check inside a result.
    ASRResult measured = full;
    measured.performanceMetrics = ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 25.5f, 300.25f, 40.5f};
    const nlohmann::ordered_json ordered = measured;
    EXPECT_EQ(ordered.get<ASRResult>(), measured);
    EXPECT_EQ(nlohmann::json(measured).get<ASRResult>(), measured);
    nlohmann::ordered_json tooFast = ordered;
    // 1e300 fits a double but is far beyond the largest float, about 3.4e38, so narrowing it has
    // to fail.
    tooFast["performanceMetrics"]["rtfx"] = 1e300;
    EXPECT_THROW(tooFast.get<ASRResult>(), nlohmann::json::out_of_range);
}

TEST(ASRResultTest, JsonNumbersThatDoNotFitTheirFieldsFailTheRead) {
    // One field at a time replaced in an otherwise good result with one token and one replacement.
    const auto read = [](const std::string& confidence, const std::string& tokenId,
                         const std::string& tokenConfidence, const std::string& score,
                         const std::string& replacementScore) {
        // The arguments are pasted in as raw JSON text, so the parser sees each number just as the
        // test spells it, with its sign, fraction or exponent.
        return nlohmann::json::parse(
                   R"({"text":"a","confidence":)" + confidence +
                   R"(,"duration":1,"processingTime":1,"tokenTimings":[{"token":" a","tokenId":)" + tokenId +
                   R"(,"startTime":0,"endTime":0.08,"confidence":)" + tokenConfidence +
                   R"(}],"ctcReplacements":[{"originalWord":"a","originalScore":)" + score +
                   R"(,"replacementScore":)" + replacementScore + R"(,"shouldReplace":false,"reason":""}]})")
            .get<ASRResult>();
    };
    const ASRResult good = read("0.5", "7", "0.25", "-3", "2");
    EXPECT_EQ(good.tokenTimings->at(0).tokenId, 7);
    EXPECT_EQ(good.ctcReplacements->at(0).replacementScore, 2.0f);
    // A number written with a fraction part is accepted for an integer field when its value is
    // whole.
    EXPECT_EQ(read("0.5", "7.0", "0.25", "-3", "2").tokenTimings->at(0).tokenId, 7);
    // Both values sit on the edge of their range: the smallest 32-bit integer, and a decimal that
    // rounds to the lowest finite float.
    EXPECT_EQ(read("0.5", "-2147483648", "0.25", "-3.4028234e38", "2").ctcReplacements->at(0).originalScore,
              -std::numeric_limits<float>::max());

    // The initialisers supply good values, so a row names the field, lists values up to the bad
    // one and leaves the rest to the defaults. A new row must keep the order of the members.
    struct Case {
        const char* field;
        std::string confidence = "0.5", tokenId = "7", tokenConfidence = "0.25", score = "-3",
                    replacementScore = "2";
    };
    // Each was read as an infinity (a conversion C++ leaves undefined) or as another id: 2^32 + 7
    // wrapped round to 7.
    const Case cases[] = {
        {"confidence", "3.5e38"},
        {"tokenId", "0.5", "4294967303"},
        {"tokenId", "0.5", "2147483648"},
        {"tokenId", "0.5", "-2147483649"},
        {"tokenId", "0.5", "18446744073709551615"},
        {"tokenId", "0.5", "7.5"},
        {"tokenId", "0.5", "1e300"},
        {"confidence", "0.5", "7", "-1e39"},
        {"originalScore", "0.5", "7", "0.25", "-3.5e38"},
        {"replacementScore", "0.5", "7", "0.25", "-3", "1e300"},
    };
    // 3.5e38 lies just above the float limit, while 2147483648 and -2147483649 lie one step
    // outside the 32-bit range. 7.5 is within range but not whole, and it must fail in the same
    // way.
    for (const Case& c : cases) {
        // Two rows carry the field name "confidence", one for the result and one for its token, so
        // the trace adds the values to tell them apart.
        SCOPED_TRACE(std::string(c.field) + " " + c.confidence + " " + c.tokenId + " " + c.tokenConfidence +
                     " " + c.score + " " + c.replacementScore);
        try {
            read(c.confidence, c.tokenId, c.tokenConfidence, c.score, c.replacementScore);
            ADD_FAILURE() << "read without an error";
        } catch (const nlohmann::json::out_of_range& error) {
            // The message must hold the key in single quotes, so that a caller can tell which
            // number was refused. An exception of another type is not caught here and fails the
            // test.
            EXPECT_NE(std::string(error.what()).find(std::string("'") + c.field + "'"), std::string::npos)
                << error.what();
        }
    }
}

TEST(ASRResultTest, ReplacementRangesHoldOnlyWhole64BitBounds) {
    // Sets one range key per call. The other range and replacementScore are left out of the
    // object, so the good reads below also show that they are optional.
    const auto read = [](const std::string& key, const std::string& range) {
        return nlohmann::json::parse(
                   R"({"originalWord":"a","originalScore":0,"shouldReplace":true,"reason":"",")" + key +
                   R"(":)" + range + "}")
            .get<RescoringResult>();
    };
    EXPECT_EQ(read("wordRange", "[1, 3]").wordRange, (RescoringResult::Range{1, 3}));
    // 2.0 counts as whole, and 9223372036854775807 is 2^63 - 1, the largest bound that fits.
    EXPECT_EQ(read("tokenRange", "[2.0, 9223372036854775807]").tokenRange,
              (RescoringResult::Range{2, std::numeric_limits<std::int64_t>::max()}));
    // -2^63, the smallest bound that fits.
    EXPECT_EQ(read("wordRange", "[-9223372036854775808, -1]").wordRange,
              (RescoringResult::Range{std::numeric_limits<std::int64_t>::min(), -1}));

    struct Case {
        const char* key;
        const char* range;
    };
    // 7.5 was read as 7, 2^64 - 1 wrapped round to -1, and a bound past 2^63 as a double was a
    // conversion C++ leaves undefined.
    const Case cases[] = {
        {"wordRange", "[0, 7.5]"},
        {"tokenRange", "[18446744073709551615, 0]"},
        {"wordRange", "[0, 9223372036854775808]"},
        {"tokenRange", "[1e300, 1e300]"},
        {"wordRange", "[-1e19, 0]"},
    };
    // 9223372036854775808 is 2^63, one past the largest bound, and -1e19 lies below the smallest,
    // about -9.22e18. The rows put the bad number in either position, so both bounds have to be
    // checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.range);
        try {
            read(c.key, c.range);
            ADD_FAILURE() << "read without an error";
        } catch (const nlohmann::json::out_of_range& error) {
            EXPECT_NE(std::string(error.what()).find(std::string("'") + c.key + "'"), std::string::npos)
                << error.what();
        }
    }
    // Wrong shape is a different error from a number that does not fit: reversed bounds, three
    // elements and a string bound give type_error, not out_of_range.
    EXPECT_THROW(read("wordRange", "[3, 1]"), nlohmann::json::type_error);
    EXPECT_THROW(read("wordRange", "[1, 2, 3]"), nlohmann::json::type_error);
    EXPECT_THROW(read("tokenRange", R"(["1", 2])"), nlohmann::json::type_error);
}

TEST(ASRResultTest, GroupsTokenTimingsIntoWords) {
    const std::string m = kMarker;
    // The blank between "hel" and "lo" must not split the word. Its end time of 1.5 is ignored,
    // and "lo" then sets the end to 2.
    auto words = buildWordTimings(
        {{m + "hel", 1, 0, 1, 1}, {"<blank>", 0, 1, 1.5, 1}, {"lo", 2, 1, 2, 1}, {m + "world", 3, 2, 3, 1}});
    EXPECT_EQ(words, (std::vector<WordTiming>{{"hello", 0, 2}, {"world", 2, 3}}));
    // "x" has no marker but opens a word because nothing has been collected yet. The bare marker
    // closes "x" and leaves the text empty, so "y" starts at its own time 2 and not at the
    // marker's 1. " z" shows the form with a space.
    words = buildWordTimings({{"x", 1, 0, 1, 1}, {m, 2, 1, 2, 1}, {"y", 3, 2, 3, 1}, {" z", 4, 3, 4, 1}});
    EXPECT_EQ(words, (std::vector<WordTiming>{{"x", 0, 1}, {"y", 2, 3}, {"z", 3, 4}}));
    // Skipped pieces alone produce no word at all, not an empty one.
    EXPECT_TRUE(buildWordTimings({{"", 1, 0, 1, 1}, {"<pad>", 2, 1, 2, 1}}).empty());
}

TEST(TdtDecoderStateTest, MakesZeroedStatesAndIndependentCopies) {
    TdtDecoderState state = TdtDecoderState::make(2);
    // The argument to make becomes the first dimension; the other two are the same for 2 and for
    // 1.
    EXPECT_EQ(state.hiddenState->shape(), (std::vector<std::int64_t>{2, 1, 640}));
    EXPECT_EQ(TdtDecoderState::make(1).cellState->shape(), (std::vector<std::int64_t>{1, 1, 640}));
    state.lastToken = 7;
    state.timeJump = 2;
    // Set so that the check on the copy means something: from() has to drop this output while it
    // keeps the token and the time jump.
    state.predictorOutput = state.hiddenState;
    // Element 3 gets a value other than zero, so a copy that was merely zeroed would be noticed.
    static_cast<float*>(state.hiddenState->dataPointer())[3] = 4.0f;
    TdtDecoderState copy = TdtDecoderState::from(state);
    EXPECT_EQ(copy.lastToken, 7);
    EXPECT_EQ(copy.timeJump, 2);
    EXPECT_FALSE(copy.predictorOutput);
    EXPECT_EQ(static_cast<float*>(copy.hiddenState->dataPointer())[3], 4.0f);
    // Writing to the copy must leave the source at 4; shared storage would show 1 in both.
    static_cast<float*>(copy.hiddenState->dataPointer())[3] = 1.0f;
    EXPECT_EQ(static_cast<float*>(state.hiddenState->dataPointer())[3], 4.0f);
    // An impossible state is an error the caller can handle, not the end of the process.
    EXPECT_THROW(TdtDecoderState::make(-1), ASRError);
}

TEST(InferenceLengthPolicyTest, DescribesItsMembersInAFixedOrder) {
    EXPECT_EQ(InferenceLengthPolicy().description(), "actual");
    InferenceLengthPolicy all;
    // Inserted in another order than the expected text, which shows that the description does not
    // follow the order of insertion.
    all.insert(InferenceLengthPolicy::trimmedTail);
    all.insert(InferenceLengthPolicy::encoderFull);
    all.insert(InferenceLengthPolicy::preprocessorFull);
    EXPECT_EQ(all.description(), "encoderFull+preprocessorFull+trimmedTail");
    // Two bits are set but a single name is expected, so a bit that has no name adds nothing to
    // the text.
    EXPECT_EQ(InferenceLengthPolicy(8 | 4).description(), "trimmedTail");
}

// Builds a key from four equal samples, so a different sample value gives a different key. Only
// the arguments the test varies are parameters; the others stay fixed so that they cannot cause a
// mismatch.
BatchWindowReuseCache::Key key(float sample, bool last = false,
                               std::optional<std::int64_t> emit = std::nullopt,
                               std::uint64_t generation = 1) {
    const std::vector<float> samples(4, sample);
    return BatchWindowReuseCache::Key(generation, samples, 0, 0, last, std::nullopt, 240000, std::nullopt,
                                      emit, std::nullopt);
}

TEST(BatchWindowReuseCacheTest, EvictsTheLeastRecentlyUsedAndCountsHitsAndMisses) {
    // The requested capacity is held between 1 and 32; 16 lies inside and is kept.
    EXPECT_EQ(BatchWindowReuseContext(0).cache()->maximumEntries(), 1);
    EXPECT_EQ(BatchWindowReuseContext(-5).cache()->maximumEntries(), 1);
    EXPECT_EQ(BatchWindowReuseContext(100).cache()->maximumEntries(), 32);
    EXPECT_EQ(BatchWindowReuseContext(16).cache()->maximumEntries(), 16);

    // With room for two entries, the third distinct key forces one out.
    BatchWindowReuseContext context(2);
    EXPECT_EQ(context.statistics(), (BatchWindowReuseContext::Statistics{0, 0, 0, 0}));
    auto& cache = *context.cache();
    cache.store({{1}, {0}, {0.9f}, {1}}, key(1));
    cache.store({{2}, {0}, {0.9f}, {1}}, key(2));
    // This hit makes key 1 the more recently used, which leaves key 2 as the one to go when key 3
    // is stored.
    EXPECT_TRUE(cache.value(key(1)));
    EXPECT_FALSE(cache.value(key(9)));  // a miss leaves the order alone
    cache.store({{3}, {0}, {0.9f}, {1}}, key(3));
    EXPECT_FALSE(cache.value(key(2)));
    ASSERT_TRUE(cache.value(key(1)));
    // Storing under a key already present replaces the value and does not take up another place.
    cache.store({{4}, {0}, {0.9f}, {1}}, key(1));
    EXPECT_EQ(cache.value(key(1))->tokens, (std::vector<int>{4}));
    // The hits are the three lookups of key 1, and the misses are keys 9 and 2. Two entries
    // remain, with four samples of 4 bytes each, which makes 32 bytes.
    EXPECT_EQ(context.statistics(), (BatchWindowReuseContext::Statistics{3, 2, 2, 32}));

    // Any decode argument, and the model set's generation, makes a different entry.
    EXPECT_FALSE(cache.value(key(1, true)));
    // An explicit 0 must not match a key where this argument is absent.
    EXPECT_FALSE(cache.value(key(1, false, 0)));
    EXPECT_FALSE(cache.value(key(1, false, std::nullopt, 2)));

    BatchWindowReuseContext big(1);
    // The stored value is empty, so the byte count can come only from the key's samples: 240000
    // times 4 bytes is 960000.
    big.cache()->store({}, BatchWindowReuseCache::Key(1, std::vector<float>(240000), 0, 0, true, std::nullopt,
                                                      240000, Language::french, std::nullopt, std::nullopt));
    EXPECT_EQ(big.statistics().pcmBytes, 960000);
}

TEST(AsrModelsVocabularyTest, ReadsEveryVocabularyForm) {
    ::testing::TemporaryDirectory tmp;
    // A row holds either the expected vocabulary or, when that is absent, the expected error text.
    struct Case {
        std::string text;
        std::optional<AsrVocabulary> vocabulary;
        std::string error;
    };
    // In an array the position is the id; in an object the key is read as an integer. "+1", "-2"
    // and "007" count as numbers, while "x" and " 3" are dropped without an error. A value that is
    // not a string fails the whole file, and text that is not complete JSON gets a message of its
    // own.
    const Case cases[] = {
        {R"(["a", "b"])", AsrVocabulary{{0, "a"}, {1, "b"}}, ""},
        {R"([])", AsrVocabulary{}, ""},
        {R"({"0": "a", "1": "b", "x": "c"})", AsrVocabulary{{0, "a"}, {1, "b"}}, ""},
        {R"({"+1": "a", "-2": "b", "007": "c", " 3": "d"})", AsrVocabulary{{1, "a"}, {-2, "b"}, {7, "c"}},
         ""},
        {R"({"0": "a", "1": 2})", std::nullopt,
         "Failed to load ASR models: Vocabulary file has unexpected format"},
        {R"(["a", 1])", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {R"("a")", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {R"({"0": )", std::nullopt, "Failed to load ASR models: Vocabulary parsing failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The rows reuse one file name, so parseVocabulary has to read the file anew on each call.
        const auto file = tmp.write("parakeet_vocab.json", c.text);
        if (c.vocabulary) {
            EXPECT_EQ(AsrModels::parseVocabulary(file), *c.vocabulary);
        } else {
            try {
                AsrModels::parseVocabulary(file);
                ADD_FAILURE();
            } catch (const AsrModelsError& error) {
                EXPECT_EQ(error.what(), c.error);
            }
        }
    }
    try {
        // The folder does not exist either. The error is expected to carry just the file name as
        // its detail, not the full path.
        AsrModels::parseVocabulary(tmp / "missing" / "vocab.json");
        ADD_FAILURE();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(error.detail(), "vocab.json");
    }
}

}  // namespace
}  // namespace aurelon
