/*
 * Drives the manager over a scripted runtime in which the encode and decode of a chunk can be
 * held, made to fail and looked up in an event log. The tests prove order by gates and events, not
 * by sleeping: they hold a step, wait for another to be logged, then open the gate. v3Manager()
 * builds a new store and manager over the one shared factory, and tests that change the factory's
 * options do so before that call. Chunk numbers in the script follow the sentences of the text.
 */
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "aurelon/tts/kokoro/KokoroAneManager.h"
#include "aurelon/tts/kokoro/KokoroAneManagerTestSupport.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStoreTestSupport.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/kokoro/FakeV3Pipeline.h"

namespace aurelon {
namespace {

using namespace std::chrono_literals;
using platform::dispatch::CancellationError;

// The real manager, store and front end over the scripted version-3 runtime.
class KokoroAneManagerV3Test : public KokoroAneManagerTestBase {
protected:
    // Replaces manager_, which destroys the previous manager, so a reference from an earlier call
    // must not be used afterwards.
    KokoroAneManager& v3Manager(KokoroAneVariant variant = KokoroAneVariant::english) {
        KokoroAneModelStore::Options options;
        options.downloadClock = &clock;
        options.converters = converters();
        options.v3Factory = factory;
        auto store = std::make_shared<KokoroAneModelStore>(
            models.path(), KokoroAneComputeUnits::aneTailCpu(), variant, KokoroAneVersion::v3,
            KokoroAneVocoderPrecision::automatic, true, options);
        manager_ = std::make_unique<KokoroAneManager>(variant, std::nullopt, std::nullopt, std::nullopt,
                                                      store, KokoroAneVersion::v3);
        // One sentence per chunk makes the script's chunk k the k-th sentence of the text.
        manager_->setChunkPolicy(KokoroAneChunkPolicy::sentencePerChunk);
        return *manager_;
    }

    // Reads until next() returns nothing. An error from next() passes through, and the results
    // gathered so far are lost with it.
    static std::vector<KokoroAneSynthesisResult> drain(KokoroAneSynthesisStream& stream) {
        std::vector<KokoroAneSynthesisResult> results;
        while (auto result = stream.next()) results.push_back(std::move(*result));
        return results;
    }

    // Initialized after the base class, so models already has its path.
    std::shared_ptr<tk::FakeV3Factory> factory = std::make_shared<tk::FakeV3Factory>(models.path() / "v3");
};

TEST_F(KokoroAneManagerV3Test, PackCapFollowsTheBucketsAndTheSpeed) {
    auto& kokoro = v3Manager();
    EXPECT_EQ(kokoro.packCap(1.0f), 70);
    // The cap rises with the speed but not in proportion: doubling the speed takes it from 70 to
    // 126, not to 140. At a speed of 0.01 it is 1, so a chunk can still hold something.
    EXPECT_EQ(kokoro.packCap(2.0f), 126);
    EXPECT_EQ(kokoro.packCap(0.01f), 1);

    auto& japanese = v3Manager(KokoroAneVariant::japanese);
    EXPECT_EQ(japanese.packCap(1.0f), 62);
    EXPECT_TRUE(japanese.isAvailable());

    // Without decoder buckets the English cap is 62, the value the Japanese variant has above.
    factory->options.decoderBuckets = {};
    EXPECT_EQ(v3Manager().packCap(1.0f), 62);
}

TEST_F(KokoroAneManagerV3Test, VersionThreeChunksAreSentencesWithinThePackCap) {
    const std::string phonemes = "sat tan. tan sat! sat?\" tan";
    const auto ranges = [&](KokoroAneChunkPolicy policy, int cap) {
        std::vector<std::string> texts;
        for (const auto& chunk :
             KokoroAneManager::chunks(phonemes, std::nullopt, KokoroAneVersion::v3, policy, cap))
            texts.push_back(chunk.phonemes);
        return texts;
    };
    // A closing quote stays with its sentence, the spaces between sentences are dropped, and the
    // last words form a chunk even without an end mark.
    EXPECT_EQ(ranges(KokoroAneChunkPolicy::sentencePerChunk, 62),
              (std::vector<std::string>{"sat tan.", "tan sat!", "sat?\"", "tan"}));
    // The whole text has 27 characters, well within 62, so packing leaves it in one piece.
    EXPECT_EQ(ranges(KokoroAneChunkPolicy::packed, 62), (std::vector<std::string>{phonemes}));
    EXPECT_EQ(ranges(KokoroAneChunkPolicy::firstSentenceThenPacked, 62),
              (std::vector<std::string>{"sat tan.", "tan sat! sat?\" tan"}));
    // A cap beyond the hard limit or below 1 still gives chunks within both.
    EXPECT_EQ(ranges(KokoroAneChunkPolicy::packed, 0).size(), 4u);
    EXPECT_EQ(ranges(KokoroAneChunkPolicy::packed, 5000), (std::vector<std::string>{phonemes}));
}

TEST_F(KokoroAneManagerV3Test, ChunksOverlapAndArriveAsSoonAsDecoded) {
    auto& kokoro = v3Manager();
    const auto& script = factory->script;
    // Chunk 0 decodes only once chunk 1 has been encoded; chunk 2 encodes only when let.
    const auto decode0 = script->holdDecode(0);
    // Both gates must be set before the stream starts, or the steps could run past them.
    const auto encode2 = script->holdEncode(2);
    auto stream = kokoro.synthesizeStreaming("sat tan. tan sat. sat sat.");
    // Chunk 0 is still held in its decode here, so this wait can only end if chunk 1 is encoded
    // alongside it.
    ASSERT_TRUE(factory->events->waitFor("encode 1 end"));
    EXPECT_FALSE(factory->events->contains("decode 0 end"));
    decode0->open();
    // Returns while the encode of chunk 2 is held, which shows that a finished chunk doesn't wait
    // for the rest of the text.
    const auto first = stream.next();
    ASSERT_TRUE(first);
    EXPECT_FALSE(factory->events->contains("encode 2 end"));
    // Has to come before drain(), which would otherwise wait for chunk 2 forever.
    encode2->open();
    auto rest = drain(stream);
    ASSERT_EQ(rest.size(), 2u);

    const std::vector<std::string> phonemes{"sat tan.", "tan sat.", "sat sat."};
    // Puts the first result back in front, so that rest[k] is chunk k.
    rest.insert(rest.begin(), *first);
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(rest[k].phonemes, phonemes[k]);
        EXPECT_EQ(rest[k].normalizedText, std::optional<std::string>("sat tan. tan sat. sat sat."));
        EXPECT_EQ(rest[k].inputIds, idsOf(phonemes[k]));
        // The first chunk keeps the silent frames of its framing id; the later ones lose them.
        std::vector<int> spelled = spelledIds(rest[k]);
        EXPECT_EQ(frameIds(rest[k].samples), spelled);
        // The reported durations are trimmed along with the samples: a leading 0 adds no frames in
        // spelledIds(), so the comparison above holds for the later chunks too.
        EXPECT_EQ(rest[k].predictedDurations.front(), k == 0 ? 2 : 0);
    }

    // The whole text joins the same chunks.
    const auto joined = kokoro.synthesizeDetailed("sat tan. tan sat. sat sat.");
    EXPECT_EQ(joined.phonemes, "sat tan. tan sat. sat sat.");
    // The sum matches exactly, so joining adds no frames between chunks and drops none.
    EXPECT_EQ(joined.acousticFrames,
              rest[0].acousticFrames + rest[1].acousticFrames + rest[2].acousticFrames);
}

TEST_F(KokoroAneManagerV3Test, AChunkOverTheFrameCapIsSplitInItsPlace) {
    // "a, b, s, t." makes 13 ids with its framing and goes over 9, while "sat." and "tan." make 6
    // each. The two pieces, "a, b, " and "s, t.", make 8 and 7.
    factory->options.frameCapAboveIds = 9;
    auto& kokoro = v3Manager();
    kokoro.setPunctuationPauses({{",", 50ms}});
    const auto results = [&] {
        auto stream = kokoro.synthesizeStreaming("sat. a, b, s, t. tan.");
        return drain(stream);
    }();
    // The split stays hidden from the caller: three sentences give three results, not four.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].phonemes, "sat.");
    EXPECT_EQ(results[1].phonemes, "a, b, s, t.");
    // Each piece is run with its own framing ids, so the joined list has two zeros in the middle.
    // The space after the comma stays with the first piece.
    std::vector<std::int32_t> pieces = idsOf("a, b, ");
    const auto second = idsOf("s, t.");
    pieces.insert(pieces.end(), second.begin(), second.end());
    EXPECT_EQ(results[1].inputIds, pieces);
    EXPECT_EQ(results[2].phonemes, "tan.");
}

TEST_F(KokoroAneManagerV3Test, AFailingChunkEndsTheStreamAfterTheChunksBeforeIt) {
    auto& kokoro = v3Manager();
    factory->script->failEncode(1, std::make_exception_ptr(std::runtime_error("encode broke")));
    auto stream = kokoro.synthesizeStreaming("sat tan. tan sat. sat sat.");
    ASSERT_TRUE(stream.next());
    // The error waits its turn: chunk 0 is delivered first, and the failed chunk never gets to its
    // decode.
    EXPECT_THROW(stream.next(), std::runtime_error);
    EXPECT_FALSE(factory->events->contains("decode 1 begin"));
}

TEST_F(KokoroAneManagerV3Test, CleanupDuringASynthesisEndsItAndTheNextCallLoadsAgain) {
    auto& kokoro = v3Manager();
    const auto decode0 = factory->script->holdDecode(0);
    auto stream = kokoro.synthesizeStreaming("sat tan. tan sat. sat sat.");
    // Makes sure that the cleanup falls in the middle of a decode.
    ASSERT_TRUE(factory->events->waitFor("decode 0 begin"));
    // The gate opens only after this call, so cleanup() has to return without waiting for the held
    // decode.
    kokoro.cleanup();
    decode0->open();
    // Two endings are accepted, a cancellation or the manager's own error with this text. Chunks
    // delivered before the error don't matter.
    try {
        drain(stream);
        ADD_FAILURE() << "no error";
    } catch (const CancellationError&) {
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.text(), "ANE-v3");
    }
    const auto again = kokoro.synthesizeDetailed("sat tan.");
    EXPECT_EQ(again.inputIds, idsOf("sat tan."));
    // One request before the cleanup and one after it: the second synthesis loaded a new pipeline.
    EXPECT_EQ(factory->requests().size(), 2u);
}

TEST_F(KokoroAneManagerV3Test, InitializePrewarmsOnceAndStartsTheBaseAlbert) {
    // The hub must offer the shared front end before initialize() runs.
    tk::serveSharedFrontEnd(hub, staging.path());
    auto& kokoro = v3Manager();
    kokoro.initialize(std::nullopt, KokoroAnePrewarm::all());
    EXPECT_TRUE(logs.contains("Prewarmed v3 stages (ms): albert=3 vocoder=13"));
    kokoro.initialize(std::nullopt, KokoroAnePrewarm::stages());
    EXPECT_TRUE(logs.contains("v3 stages already warm; prewarm skipped"));
    // The second initialize() asked for the stages again, yet only one style was run in all.
    EXPECT_EQ(factory->pipeline()->prewarmStyles().size(), 1u);
    // The background load started by the first call is the one an encode beyond the buckets waits for.
    kokoro.store()->ensureBaseAlbert();
    EXPECT_TRUE(kokoro.store()->isBaseAlbertLoaded());
    // A count of 2 would mean that ensureBaseAlbert() had started a load of its own.
    EXPECT_EQ(factory->script->calls("albert"), 1);
}

}  // namespace
}  // namespace aurelon
