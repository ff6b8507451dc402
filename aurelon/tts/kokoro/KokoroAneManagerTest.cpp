/*
 * Drives the manager through chunking, synthesis, streaming, cancelling and loading, with a hub,
 * models and chain clock under the tests' control. The rule tests at the top check the pause table
 * and the static chunker, which need no models. The synthesis tests read the ids back out of the
 * samples, so they can tell which chunk, voice row and pause produced the audio. Interruptions are
 * placed by counting clock readings: a test measures one chain run, then has the clock stop,
 * block, throw or clean up during the second chunk. The last group covers initialize() and the
 * front-end calls, judged by fetched paths, files on disk and log lines.
 */
#include "aurelon/tts/kokoro/KokoroAneManager.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>

#include "aurelon/shared/AudioWAV.h"
#include "aurelon/tts/kokoro/KokoroAneManagerTestSupport.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "aurelon/tts/kokoro/frontend/KokoroAneFrontEnd.h"
#include "platform/avfoundation/AVAudioFile.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/hub/StopDuringTransfer.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::dispatch::CancellationError;

// Adds the two things the interruption tests share: a text long enough for several chunks, and the
// length of one chain run in clock readings, from which they work out when the second chunk
// starts.
class KokoroAneManagerTest : public KokoroAneManagerTestBase {
protected:
    // A text of about 1,200 scalars that the front end passes through: three legacy chunks.
    static std::string threeChunkText() {
        // The unit has 9 characters, so the loop stops after 134 of them, at 1,206. Dropping the
        // last space leaves 1,205, which is more than two chunks of 510 can hold.
        std::string text;
        while (text.size() < 1200) text += "tan sat. ";
        text.pop_back();
        return text;
    }

    // The readings of the chain clock in one chain run (every run of these tests takes as many).
    int readingsPerRun(KokoroAneManager& kokoro) {
        // The run goes over a single short phoneme string, so its readings are those of exactly
        // one chunk. It also leaves the models loaded, which the clean-up test relies on when it
        // asserts isAvailable() straight afterwards.
        chainClock.reset();
        kokoro.synthesizeFromPhonemesDetailed("sat", std::nullopt, 2);
        const int readings = chainClock.readings();
        // Starts the count again from zero, so that a caller can use perRun + 1 as the first
        // reading of its second chunk.
        chainClock.reset();
        return readings;
    }
};

TEST(KokoroAneManagerRules, PunctuationPausesBecomeFramesOf25Milliseconds) {
    KokoroAneManager kokoro(KokoroAneVariant::english, std::nullopt, fs::temp_directory_path());
    // Each duration is divided by 25 ms, rounded, then held within 1 to 2,000. 37.5 ms is 1.5
    // frames and gives 2; 62.5 ms is 2.5 and gives 3, where rounding half to even would give 2. 10
    // ms is 0.4, rounds to 0 and is lifted to 1, as are zero and the negative value. 60 s would be
    // 2,400 and one hour 144,000, so both end at 2,000.
    kokoro.setPunctuationPauses(
        {{",", 0s}, {".", 10ms}, {";", 37500us}, {"!", 62500us}, {"?", 60s}, {"\u3002", -5ms}, {"-", 1h}});
    EXPECT_EQ(kokoro.punctuationPauses(),
              (KokoroAnePauseTable{
                  {",", 1}, {".", 1}, {";", 2}, {"!", 3}, {"?", 2000}, {"\u3002", 1}, {"-", 2000}}));
    // A second table with one other mark shows that the earlier seven entries are gone, not merged
    // with the new one.
    kokoro.setPunctuationPauses({{":", 50ms}});
    EXPECT_EQ(kokoro.punctuationPauses(), (KokoroAnePauseTable{{":", 2}}));
}

TEST(KokoroAneManagerRules, LegacyChunksStayWithin510ScalarsWithoutEdgeWhitespace) {
    // 9 scalars (two of them two-byte) a unit: about 1,200 scalars, and 100,000.
    for (const int units : {134, 11'112}) {
        SCOPED_TRACE(units);
        std::string phonemes;
        // A unit takes 11 bytes for its 9 scalars, so a chunker that counted bytes or cut between
        // the two bytes of a letter would show up in the length or in the rejoined text.
        for (int unit = 0; unit < units; ++unit) phonemes += "t\u00E6n s\u0259t, ";
        const auto chunks = KokoroAneManager::chunks(phonemes, std::nullopt, KokoroAneVersion::legacy,
                                                     KokoroAneChunkPolicy::firstSentenceThenPacked, 62);
        // A lower bound only: 1,206 scalars give 2 and 100,008 give 196 after integer division.
        // The exact count depends on where the commas let the chunker cut.
        ASSERT_GE(chunks.size(), static_cast<std::size_t>(units) * 9 / 510);
        std::string joined;
        for (const auto& chunk : chunks) {
            const auto length = KokoroAneVocab::phonemeLength(chunk.phonemes);
            EXPECT_GT(length, 0);
            EXPECT_LE(length, 510);
            EXPECT_NE(chunk.phonemes.front(), ' ');
            EXPECT_NE(chunk.phonemes.back(), ' ');
            EXPECT_EQ(chunk.sources, std::nullopt);
            // Each cut falls at the single space after a comma, and that space is dropped from
            // both chunks, so one space between chunks restores the text.
            joined += chunk.phonemes + " ";
        }
        // Nothing but edge whitespace is dropped, and the order holds.
        phonemes.pop_back();
        // Both strings carry one space too many at the end, phonemes from its last unit and joined
        // from the loop, so each loses one before they are compared.
        joined.pop_back();
        EXPECT_EQ(joined, phonemes);
    }

    // Blank input gives no chunks at all, even with a sources table at hand, and so no chunk
    // without content reaches a caller.
    for (const std::string blank : {"", "   "})
        EXPECT_TRUE(KokoroAneManager::chunks(blank, KokoroAnePunctuationSources{}, KokoroAneVersion::legacy,
                                             KokoroAneChunkPolicy::packed, 62)
                        .empty());
}

TEST(KokoroAneManagerRules, ChunkSourcesAreReKeyedToTheirChunk) {
    // 499 letters and a full stop, a space, then 399 letters: chunks 0 ..< 500 and 501 ..< 900.
    const std::string phonemes = std::string(499, 'a') + ". " + std::string(399, 'b');
    // Keys are scalar offsets into the whole string, and the second chunk starts at 501, so key
    // 700 becomes 700 - 501 = 199. Key 500 sits on the space dropped between the chunks and
    // belongs to neither. That leaves the second chunk with an empty table, which differs from the
    // absent one in the last row, where no sources were given.
    const struct {
        std::optional<KokoroAnePunctuationSources> sources;
        std::optional<KokoroAnePunctuationSources> first, second;
    } cases[] = {
        {KokoroAnePunctuationSources{{3, ","}, {700, "."}}, KokoroAnePunctuationSources{{3, ","}},
         KokoroAnePunctuationSources{{199, "."}}},
        {KokoroAnePunctuationSources{{499, "\u3002"}, {500, " "}},
         KokoroAnePunctuationSources{{499, "\u3002"}}, KokoroAnePunctuationSources{}},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The first chunk comes out 500 scalars long although the pack cap passed here is 62:
        // neither the cap nor the policy shapes legacy chunks.
        const auto chunks = KokoroAneManager::chunks(phonemes, c.sources, KokoroAneVersion::legacy,
                                                     KokoroAneChunkPolicy::sentencePerChunk, 62);
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[0].phonemes, phonemes.substr(0, 500));
        EXPECT_EQ(chunks[1].phonemes, phonemes.substr(501));
        EXPECT_EQ(chunks[0].sources, c.first);
        EXPECT_EQ(chunks[1].sources, c.second);
    }
}

TEST_F(KokoroAneManagerTest, ConstructionLoadsNothingAndTheLegacyPackCapNeedsNoModels) {
    auto& kokoro = manager();
    // The legacy answer is fixed, so it depends neither on the speed (even a NaN passes) nor on
    // loaded models. The two checks below then prove that asking for it loaded and fetched
    // nothing.
    EXPECT_EQ(kokoro.packCap(1.0f), 62);
    EXPECT_EQ(kokoro.packCap(std::numeric_limits<float>::quiet_NaN()), 62);
    EXPECT_FALSE(kokoro.isAvailable());
    EXPECT_TRUE(hub.requests().empty());

    EXPECT_EQ(KokoroAneManager(KokoroAneVariant::mandarin, std::nullopt, models.path()).defaultVoice(),
              "zf_001");
    // A voice name given at construction is kept as it is, without a look at whether such a voice
    // exists.
    EXPECT_EQ(KokoroAneManager(KokoroAneVariant::french, "ff_other", models.path()).defaultVoice(),
              "ff_other");
    EXPECT_EQ(kokoro.chunkPolicy(), KokoroAneChunkPolicy::firstSentenceThenPacked);
}

TEST_F(KokoroAneManagerTest, AStoreOfAnotherVariantIsRefused) {
    try {
        // The given store is an English one, and the constructor itself throws, before any call on
        // the manager. The message has to name both variants so that the caller can see which side
        // is wrong.
        KokoroAneManager(KokoroAneVariant::mandarin, std::nullopt, std::nullopt, std::nullopt, makeStore());
        FAIL() << "no error";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
        EXPECT_NE(error.text().find("english"), std::string::npos) << error.text();
        EXPECT_NE(error.text().find("mandarin"), std::string::npos) << error.text();
    }
}

TEST_F(KokoroAneManagerTest, OneChunkIsTheChainResultWithTheWholeText) {
    auto& kokoro = manager();
    const auto result = kokoro.synthesizeDetailed("sat tan.");
    EXPECT_EQ(result.normalizedText, std::optional<std::string>("sat tan."));
    EXPECT_EQ(result.phonemes, "sat tan.");
    EXPECT_EQ(result.inputIds, idsOf("sat tan."));
    EXPECT_EQ(result.sampleRate, 24000);
    ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(result.acousticFrames) * tk::kSamplesPerFrame);
    // The ids read back from the audio, frame by frame, must match those the result reports, which
    // ties the samples to this input and not just to its length.
    EXPECT_EQ(frameIds(result.samples), spelledIds(result));

    // The front end passes this text through unchanged, so the direct call has the same phonemes
    // and must give identical samples. It sees no text, which is why its normalizedText is absent.
    const auto direct = kokoro.synthesizeFromPhonemesDetailed("sat tan.");
    EXPECT_EQ(direct.samples, result.samples);
    EXPECT_EQ(direct.normalizedText, std::nullopt);
    EXPECT_EQ(direct.phonemes, "sat tan.");
}

TEST_F(KokoroAneManagerTest, TheVoiceRowFollowsTheScalarCountAndTheDefaultVoiceIsReadLate) {
    auto& kokoro = manager();
    // The voice changes after the call has begun but before its chain run. The run must pick up
    // the new name, so the default may not be read on entry to the call.
    onOpen = [&] { kokoro.setDefaultVoice("af_bella"); };  // while the models load
    const auto three = kokoro.synthesizeFromPhonemesDetailed("sat", std::nullopt, 2);
    // The row is the scalar count less one: three scalars use row 2, and the longest accepted
    // string, 510 scalars, uses row 509 below.
    EXPECT_EQ(rowOf(three.samples, 2), 2) << timbreOf(three.samples);
    EXPECT_EQ(kokoro.defaultVoice(), "af_bella");

    const auto longest = kokoro.synthesizeFromPhonemesDetailed(std::string(510, 'a'), "af_heart", 2);
    EXPECT_EQ(rowOf(longest.samples, 1), 509) << timbreOf(longest.samples);
}

TEST_F(KokoroAneManagerTest, ThreeLegacyChunksAreDeliveredInOrderAndJoined) {
    auto& kokoro = manager();
    const std::string text = threeChunkText();
    const auto front = kokoro.resolveFrontend(text);
    // The static chunker, given the same front-end output, serves as the reference for what the
    // stream should deliver.
    const auto expected = KokoroAneManager::chunks(front.phonemes, std::nullopt, KokoroAneVersion::legacy,
                                                   KokoroAneChunkPolicy::firstSentenceThenPacked, 62);
    ASSERT_EQ(expected.size(), 3u);

    auto stream = kokoro.synthesizeStreaming(text, std::nullopt, 2);
    std::vector<KokoroAneSynthesisResult> delivered;
    while (auto result = stream.next()) delivered.push_back(std::move(*result));
    ASSERT_EQ(delivered.size(), 3u);
    std::vector<float> streamed;
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // Every chunk carries the normalized text of the whole input, while its phonemes and ids
        // are its own part only.
        EXPECT_EQ(delivered[k].normalizedText, front.normalizedText);
        EXPECT_EQ(delivered[k].phonemes, expected[k].phonemes);
        EXPECT_EQ(delivered[k].inputIds, idsOf(expected[k].phonemes));
        EXPECT_EQ(frameIds(delivered[k].samples), spelledIds(delivered[k]));
        streamed.insert(streamed.end(), delivered[k].samples.begin(), delivered[k].samples.end());
    }

    const auto joined = kokoro.synthesizeDetailed(text, std::nullopt, 2);
    // Joining is plain concatenation in chunk order: no samples are added, dropped or blended at
    // the seams.
    EXPECT_EQ(joined.samples, streamed);
    // The joined result reports the front end's whole string, including the spaces between chunks
    // that no single chunk holds.
    EXPECT_EQ(joined.phonemes, front.phonemes);
    EXPECT_EQ(joined.normalizedText, front.normalizedText);
    EXPECT_EQ(joined.encoderTokens,
              delivered[0].encoderTokens + delivered[1].encoderTokens + delivered[2].encoderTokens);
    // The WAV of a chunked text is encoded from the chunks as they are: the same bytes as the joined samples.
    EXPECT_EQ(kokoro.synthesize(text, std::nullopt, 2), AudioWAV::data(streamed, 24000, false));
}

// The Mandarin front end traces each pause mark to its source "，"; the pause table names the source,
// so a chunk pauses only where its own re-keyed sources say.
TEST_F(KokoroAneManagerTest, MandarinPausesFollowTheirSourcesIntoEveryChunk) {
    const Repo repo(Repo::kokoroAneZh);
    const fs::path folder = staging.path() / repo.folderName();
    tk::writeRepository(folder, tk::Repository::mandarin);
    // Writes over the default voice in the repository folder created just above; an ofstream
    // creates no folders, so that step has to come first. The stream is a temporary, so the file
    // is flushed and closed before the folder is served.
    std::ofstream(folder / tk::defaultVoicePath(tk::Repository::mandarin), std::ios::binary | std::ios::trunc)
        << tk::rowMarkedVoice(1);
    testing::parakeet::serveOnHub(hub, folder, repo.remotePath(), repo.subPath(), tk::revision());
    tk::serveMandarinAssets(hub);
    auto& kokoro = manager(KokoroAneVariant::mandarin);
    kokoro.setPunctuationPauses({{"\uFF0C", 1s}});  // 40 frames

    // Twelve groups of 49 characters and a comma, 600 characters in all, make a string that needs
    // two chunks with several commas in each.
    std::string text;
    for (int unit = 0; unit < 12; ++unit) {
        for (int k = 0; k < 49; ++k) text += "\u4E2D";
        text += "\uFF0C";
    }
    const auto front = kokoro.resolveFrontend(text);
    ASSERT_TRUE(front.punctuationSources);
    const auto chunks =
        KokoroAneManager::chunks(front.phonemes, front.punctuationSources, KokoroAneVersion::legacy,
                                 KokoroAneChunkPolicy::firstSentenceThenPacked, 62);
    ASSERT_EQ(chunks.size(), 2u);

    auto stream = kokoro.synthesizeStreaming(text);
    std::vector<KokoroAneSynthesisResult> delivered;
    while (auto result = stream.next()) delivered.push_back(std::move(*result));
    ASSERT_EQ(delivered.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(chunks[k].sources);
        const auto commas = static_cast<std::int32_t>(chunks[k].sources->size());
        // With a single comma a chunk could not show whether the pause applies to the run as a
        // whole or to each comma in it.
        ASSERT_GT(commas, 1);
        // Only the commas have ids: one run of them, lengthened to the 40 frames of its source.
        EXPECT_EQ(delivered[k].inputIds.size(), static_cast<std::size_t>(commas) + 2);
        // The framing id at each end takes 2 frames and the run of commas 40 together, so the
        // total is 44 however many commas there are. With six commas, for example, a pause for
        // each would give 6 * 40 + 4 = 244.
        EXPECT_EQ(delivered[k].acousticFrames, 2 + 40 + 2);
    }
}

TEST_F(KokoroAneManagerTest, ARunOverTheFrameCapSplitsAtThePauseNearestTheMiddle) {
    auto& kokoro = manager();
    kokoro.setPunctuationPauses({{",", 30s}});  // 1,200 frames
    // Two pauses of 1,200 frames cannot fit in one run of 2,000. The cut comes after "a, ", 3 of
    // the 7 scalars, and not after "b, ", 6 of 7, which is further from the middle.
    const auto result = kokoro.synthesizeFromPhonemesDetailed("a, b, s");
    // Each piece is a run of its own with its own framing ids, so the joined ids have framing ids
    // in the middle too and differ from idsOf("a, b, s").
    std::vector<std::int32_t> pieces = idsOf("a, ");
    const auto second = idsOf("b, s");
    pieces.insert(pieces.end(), second.begin(), second.end());
    EXPECT_EQ(result.inputIds, pieces);
    EXPECT_EQ(result.phonemes, "a, b, s");
    EXPECT_EQ(result.normalizedText, std::nullopt);
    // The cap holds for a single run, not for the joined result: each piece stays under 2,000
    // frames, and the two together pass it.
    EXPECT_GT(result.acousticFrames, 2000);
    EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(result.acousticFrames) * tk::kSamplesPerFrame);

    // Without a pause to cut at, the cap stands; a string too long for the vocabulary is never cut.
    const auto capped =
        kokoroError([&] { kokoro.synthesizeFromPhonemesDetailed(std::string(300, 'a'), {}, 0.25f); });
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->kind(), KokoroAneError::Kind::acousticFramesExceedCap);
    std::string longList;
    while (longList.size() < 513) longList += "a, ";
    // The string is 171 times "a, ", exactly 513 scalars. It has plenty of pauses to cut at, and
    // still the length error wins over a split.
    const auto tooLong = kokoroError([&] { kokoro.synthesizeFromPhonemesDetailed(longList); });
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->kind(), KokoroAneError::Kind::phonemeSequenceTooLong);
    EXPECT_EQ(tooLong->count(), 513);
}

TEST_F(KokoroAneManagerTest, CancellingAfterTheFirstChunkEndsTheSynthesis) {
    auto& kokoro = manager();
    const int perRun = readingsPerRun(kokoro);
    // The stop is requested from inside the chain, at the first reading after a full run, so the
    // first chunk is complete by then.
    chainClock.stopAt = perRun + 1;  // as the second chunk starts
    EXPECT_THROW(
        kokoro.synthesizeDetailed(threeChunkText(), std::nullopt, 2, chainClock.stopSource.get_token()),
        CancellationError);
    // Fewer readings than two full runs means that the second chunk was given up partway and the
    // third was not begun.
    EXPECT_LT(chainClock.readings(), 2 * perRun);
}

TEST_F(KokoroAneManagerTest, AReaderThatStopsCancelsTheRestOfTheStream) {
    auto& kokoro = manager();
    const int perRun = readingsPerRun(kokoro);
    std::promise<void> cancelled;
    // Shared because the clock's action is kept as a std::function, which needs a copyable
    // callable, and a plain std::future can only be moved.
    auto resumed = cancelled.get_future().share();
    chainClock.actAt = perRun + 1;  // the second chunk waits until the reader has given up
    // Holds the producer thread at the start of the second chunk. The wait is bounded because
    // leaving the block joins the producer: if an assertion returned early, an endless wait would
    // hang the test there.
    chainClock.action = [resumed] { resumed.wait_for(60s); };
    {
        auto stream = kokoro.synthesizeStreaming(threeChunkText(), std::nullopt, 2);
        const auto first = stream.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->inputIds.front(), 0);
        // The order matters: cancel first, then release the producer. The other way round, it
        // could run through the second chunk before it learns that the reader has left.
        stream.cancel();
        cancelled.set_value();
        // A reader that cancelled sees an ordinary end of stream, not a CancellationError.
        EXPECT_EQ(stream.next(), std::nullopt);
    }  // joins the producer
    // Read only after the block has joined the producer, as the count could still be rising before
    // that.
    EXPECT_LT(chainClock.readings(), 2 * perRun);
}

TEST_F(KokoroAneManagerTest, AStreamEndsWithItsErrorAfterItsChunksAndOutlivesItsManager) {
    auto& kokoro = manager();
    const int perRun = readingsPerRun(kokoro);
    chainClock.actAt = perRun + 1;
    // Thrown on the producer's thread during the second chunk, so the stream has to carry it over
    // to the thread that calls next().
    chainClock.action = [] { throw std::runtime_error("clock gone"); };
    auto failing = kokoro.synthesizeStreaming(threeChunkText(), std::nullopt, 2);
    EXPECT_TRUE(failing.next());
    EXPECT_THROW(failing.next(), std::exception);
    // The error is handed out once; after it the stream is simply at its end.
    EXPECT_EQ(failing.next(), std::nullopt);

    // The next text is a single chunk, so the count, started afresh, stays below the reading at
    // which the failure was set.
    chainClock.reset();
    auto stream = kokoro.synthesizeStreaming("sat tan.");
    // Destroys the manager while its stream may still be at work, so the producer must itself keep
    // alive all that it uses. From here on `kokoro` dangles and must not be touched.
    manager_.reset();
    const auto result = stream.next();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->inputIds, idsOf("sat tan."));
    EXPECT_EQ(stream.next(), std::nullopt);
}

// WAV after WAV on one manager, longer and shorter, and across a clean-up: each file holds its own
// text's samples and nothing a longer one before it left behind.
TEST_F(KokoroAneManagerTest, EachWavHoldsOnlyItsOwnText) {
    auto& kokoro = manager();
    const std::string texts[] = {threeChunkText(), "sat tan.", "tan.", threeChunkText(), "sat tan."};
    std::vector<std::vector<std::uint8_t>> expected;
    // The reference files are encoded from the joined float samples, apart from the path that
    // synthesize() takes.
    for (const std::string& text : texts)
        expected.push_back(AudioWAV::data(kokoro.synthesizeDetailed(text, std::nullopt, 2).samples, 24000, false));
    // Guards the test itself: unless a shorter file follows a longer one, leftovers of the longer
    // one could not show.
    ASSERT_LT(expected[1].size(), expected[0].size());
    for (const bool cleanUpFirst : {false, true})
        for (std::size_t k = 0; k < std::size(texts); ++k) {
            SCOPED_TRACE(::testing::Message() << k << (cleanUpFirst ? " after a clean-up" : ""));
            // In the second round the clean-up falls between two short texts, so the calls after
            // it load again and then go through a long text and a short one.
            if (cleanUpFirst && k == 2) kokoro.cleanup();
            EXPECT_EQ(kokoro.synthesize(texts[k], std::nullopt, 2), expected[k]);
        }
}

TEST_F(KokoroAneManagerTest, TheWavFileHoldsTheSamplesAs16BitPcm) {
    auto& kokoro = manager();
    const auto samples = kokoro.synthesizeDetailed("sat tan.").samples;
    const std::vector<std::uint8_t> wav = kokoro.synthesize("sat tan.");
    // A 44-byte header, then two bytes for each mono sample.
    ASSERT_EQ(wav.size(), 44 + 2 * samples.size());
    const auto text = [&](std::size_t at) { return std::string(wav.begin() + at, wav.begin() + at + 4); };
    const auto u32 = [&](std::size_t at) {
        // Builds the value byte by byte from the low end, as WAV fields are little-endian; the
        // result does not depend on the byte order of the machine.
        return std::uint32_t(wav[at]) | std::uint32_t(wav[at + 1]) << 8 | std::uint32_t(wav[at + 2]) << 16 |
               std::uint32_t(wav[at + 3]) << 24;
    };
    const auto u16 = [&](std::size_t at) { return std::uint32_t(wav[at]) | std::uint32_t(wav[at + 1]) << 8; };
    EXPECT_EQ(text(0), "RIFF");
    // The RIFF size leaves out its own 8-byte chunk header: 44 - 8 = 36, plus the sample data.
    EXPECT_EQ(u32(4), 36 + 2 * samples.size());
    EXPECT_EQ(text(8), "WAVE");
    EXPECT_EQ(text(12), "fmt ");
    // In order: format chunk size 16, PCM, one channel, 24,000 samples a second, 48,000 bytes a
    // second (24,000 * 2), 2 bytes a frame, 16 bits a sample.
    EXPECT_EQ((std::vector<std::uint32_t>{u32(16), u16(20), u16(22), u32(24), u32(28), u16(32), u16(34)}),
              (std::vector<std::uint32_t>{16, 1, 1, 24000, 48000, 2, 16}));
    EXPECT_EQ(text(36), "data");
    EXPECT_EQ(u32(40), 2 * samples.size());

    const fs::path file = models / "speech.wav";
    // The stream is a temporary, so the file is complete on disk before the reader opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    auto reader = platform::avfoundation::AVAudioFile::forReading(file);
    ASSERT_EQ(reader->length(), static_cast<std::int64_t>(samples.size()));
    auto buffer = platform::avfoundation::AVAudioPCMBuffer::make(reader->processingFormat(),
                                                                 static_cast<std::uint32_t>(samples.size()));
    reader->read(*buffer);
    ASSERT_EQ(buffer->frameLength(), samples.size());
    const float* read = buffer->floatChannelData()[0];
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The encoder clamps, scales by 32,767 and cuts towards zero, so 0.5 becomes 16,383. The
        // reader divides by 32,768 instead, which is why the line below multiplies by that to get
        // the stored integer back.
        const auto expected = static_cast<std::int32_t>(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f);
        // Counted rather than expected one by one, so a wrong scale gives a single failure and not
        // one for each sample.
        mismatches += static_cast<std::int32_t>(std::lround(read[i] * 32768.0f)) != expected;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(KokoroAneManagerTest, BadInputFailsWithItsOwnError) {
    KokoroAneManagerOptions options;
    // Fails only once there are samples to encode, so the two audioConversionFailed cases at the
    // end of the table have a whole synthesis behind them.
    options.encodeWav = [](std::span<const float>, double, bool) -> std::vector<std::uint8_t> {
        throw std::runtime_error("disk full");
    };
    auto& kokoro = manager(KokoroAneVariant::english, options);

    for (const float speed :
         {std::numeric_limits<float>::quiet_NaN(), 0.0f, -1.0f, std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(speed);
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { kokoro.synthesizeDetailed("sat", std::nullopt, speed); },
                 [&] { kokoro.synthesizeFromPhonemes("sat", std::nullopt, speed); },
                 [&] { kokoro.synthesizeStreaming("sat", std::nullopt, speed).next(); }}) {
            // For the stream the error comes out of next(), since the synthesis runs on the
            // producer's thread.
            const auto error = kokoroError(call);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), KokoroAneError::Kind::inputProcessingFailed);
        }
    }
    // The speed is checked before any model is fetched. This has to stand before the cases below,
    // which do load.
    EXPECT_TRUE(hub.requests().empty());

    // Each call fails at a later point than the speed check: no phonemes, phonemes without ids in
    // the vocabulary, an unknown voice, the encoder. A string whose symbols have no ids gives the
    // same error as a blank text, with the input quoted as it was given.
    const struct {
        std::function<void()> call;
        KokoroAneError::Kind kind;
        std::string text;
    } cases[] = {
        {[&] { kokoro.synthesizeDetailed(""); }, KokoroAneError::Kind::inputProcessingFailed,
         "No phonemes to synthesize for ''."},
        {[&] { kokoro.synthesizeDetailed(" \n "); }, KokoroAneError::Kind::inputProcessingFailed,
         "No phonemes to synthesize for ' \n '."},
        {[&] { kokoro.synthesizeFromPhonemesDetailed("\u0294\u0294"); },
         KokoroAneError::Kind::inputProcessingFailed, "No phonemes to synthesize for '\u0294\u0294'."},
        {[&] { kokoro.synthesizeDetailed("sat", "zz_nobody"); }, KokoroAneError::Kind::voiceNotFound,
         "zz_nobody"},
        {[&] { kokoro.synthesize("sat"); }, KokoroAneError::Kind::audioConversionFailed, "disk full"},
        {[&] { kokoro.synthesizeFromPhonemes("sat"); }, KokoroAneError::Kind::audioConversionFailed,
         "disk full"},
    };
    for (const auto& c : cases) {
        const auto error = kokoroError(c.call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind) << error->what();
        EXPECT_EQ(error->text(), c.text);
    }
}

TEST_F(KokoroAneManagerTest, CleanupDuringASynthesisEndsItAndTheNextCallLoadsAgain) {
    auto& kokoro = manager();
    const int perRun = readingsPerRun(kokoro);
    ASSERT_TRUE(kokoro.isAvailable());
    chainClock.actAt = perRun + 3;  // inside the second chunk's run
    // The clean-up runs on the synthesising thread itself, in the middle of a stage. It would
    // deadlock if a synthesis held a lock during its run that cleanup() also takes.
    chainClock.action = [&] { kokoro.cleanup(); };
    // Which of the two errors appears depends on whether a stop check or a stage notices the
    // clean-up first, so both are accepted.
    try {
        kokoro.synthesizeDetailed(threeChunkText(), std::nullopt, 2);
        ADD_FAILURE() << "no error";
    } catch (const CancellationError&) {
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::modelNotLoaded) << error.what();
    }
    EXPECT_LT(chainClock.readings(), 2 * perRun);
    EXPECT_FALSE(kokoro.isAvailable());

    chainClock.reset();
    // The same manager is used again: a clean-up ends the work in flight, not the manager.
    const auto again = kokoro.synthesizeFromPhonemesDetailed("sat");
    EXPECT_EQ(again.inputIds, idsOf("sat"));
    EXPECT_TRUE(kokoro.isAvailable());
}

class KokoroAneManagerInitializeTest : public KokoroAneManagerTest {
protected:
    KokoroAneManagerInitializeTest() { tk::serveSharedFrontEnd(hub, staging.path()); }
    // The version override is static and thus shared by the whole test process; left in place, it
    // would reach the tests that run after this one.
    ~KokoroAneManagerInitializeTest() override {
        platform::foundation::ProcessInfo::setOperatingSystemVersion({});
    }

    // Matches a part of a path among the requests the hub has recorded, so a test that checks for
    // absence after an earlier load has to clear the requests first.
    bool fetched(const std::string& fragment) const {
        for (const auto& path : tk::fetchedPaths(hub))
            if (path.find(fragment) != std::string::npos) return true;
        return false;
    }
};

TEST_F(KokoroAneManagerInitializeTest, LoadsTheModelsTheDefaultVoiceAndTheEnglishFrontEndOnly) {
    auto& kokoro = manager();
    kokoro.initialize(std::vector<std::string>{}, KokoroAnePrewarm{});
    EXPECT_TRUE(kokoro.isAvailable());
    EXPECT_TRUE(kokoro.isEnglishPhonemizerReady());
    EXPECT_TRUE(logs.contains("Loaded voice pack 'af_heart'"));
    EXPECT_TRUE(fetched("us_lexicon_cache.json"));
    EXPECT_TRUE(fetched("G2PEncoder"));
    EXPECT_FALSE(logs.contains("Loaded voice pack 'af_bella'"));
    // The checks for absence matter as much as the others: an English manager must not pull in
    // another language's models or lexicons, a second voice or a prewarm.
    EXPECT_FALSE(fetched("Multilingual"));
    EXPECT_FALSE(fetched("fr_lexicon_cache.json"));
    EXPECT_FALSE(logs.contains("Prewarm"));
    EXPECT_FALSE(logs.contains("BNNS"));

    kokoro.cleanup();
    EXPECT_FALSE(kokoro.isAvailable());
    EXPECT_FALSE(kokoro.isEnglishPhonemizerReady());
    // Asking a legacy store to prewarm is no error: the call loads as usual and only logs that the
    // setting has no effect.
    kokoro.initialize(std::nullopt, KokoroAnePrewarm::stages());
    EXPECT_TRUE(kokoro.isAvailable());
    EXPECT_TRUE(
        logs.contains("INFO KokoroAneManager: Prewarm applies to the ANE-v3 runtime only; the legacy chain "
                      "loads up front"));
}

TEST_F(KokoroAneManagerInitializeTest, WarnsOfTheBnnsBugOn26Point4And26Point5Only) {
    auto& kokoro = manager();
    const struct {
        int major, minor;
        bool warns;
    } cases[] = {{26, 3, false}, {26, 4, true}, {26, 5, true}, {26, 6, false}, {25, 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        platform::foundation::ProcessInfo::setOperatingSystemVersion(
            platform::foundation::OperatingSystemVersion{c.major, c.minor, 0});
        const std::string warning =
            "WARN KokoroAneManager: This OS build has a known Apple BNNS bug that can intermittently crash "
            "Kokoro "
            "synthesis (EXC_BAD_ACCESS in libBNNS) regardless of compute-unit routing. macOS 26.6 fixes it; "
            "on iOS "
            "the 26.6 line still crashes.";
        // The log grows through the loop, so each case compares with the count before its own
        // call. As 26.4 and 26.5 must each add one on the same manager, the warning comes with
        // every affected initialize(), not once for the manager.
        const std::size_t before = logs.count(warning);
        kokoro.initialize();
        EXPECT_EQ(logs.count(warning), before + (c.warns ? 1u : 0u));
    }
}

TEST_F(KokoroAneManagerInitializeTest, APreloadedVoiceThatFailsEndsTheCall) {
    auto& kokoro = manager();
    const auto error = kokoroError([&] {
        kokoro.initialize(std::vector<std::string>{"af_bella", "zz_nobody", "ff_siwis"});
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::voiceNotFound);
    EXPECT_TRUE(logs.contains("Loaded voice pack 'af_bella'"));
    // The voices load in the order given, and the one after the failing name is not attempted.
    EXPECT_FALSE(logs.contains("Loaded voice pack 'ff_siwis'"));
}

TEST_F(KokoroAneManagerInitializeTest, FrenchRunsItsLoaderAndFetchesTheMultilingualModel) {
    auto& kokoro = manager(KokoroAneVariant::french);
    kokoro.initialize();
    EXPECT_EQ(fakes.calls().frenchBuilt, 1);
    EXPECT_TRUE(logs.contains("Loaded voice pack 'ff_siwis'"));
    EXPECT_TRUE(fetched("fr_lexicon_cache.json"));
    EXPECT_TRUE(fetched("MultilingualG2PEncoder"));
    // A French manager speaks through its own loader and the multilingual model, so the English
    // lexicon stays unfetched.
    EXPECT_FALSE(fetched("us_lexicon_cache.json"));
}

TEST_F(KokoroAneManagerInitializeTest, AStopDuringAnAssetFetchEndsTheCallAndTheNextFetchesIt) {
    // Read as a missing asset, a stop would leave a manager that looks ready but went on without its
    // lexicon (and waits five minutes before trying again), or one that tried the voice's JSON form
    // and reported an unknown voice.
    const fs::path repo =
        KokoroAneResourceDownloader::repositoryDirectory(KokoroAneVariant::english, models.path());
    const struct {
        const char* stalled;
        std::vector<std::string> voices;
        fs::path file;
        bool phonemizerBeforeTheStop;  // the English front end comes before the extra voices
    } cases[] = {
        {"us_lexicon_cache.json", {}, models / "kokoro" / "us_lexicon_cache.json", false},
        {"ANE/af_bella.bin", {"af_bella"}, repo / "af_bella.bin", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stalled);
        // Everything else is in the cache already (the model download brings the voices it lists).
        manager().initialize(c.voices, KokoroAnePrewarm{});
        // With this one file gone from a full cache, its transfer is the only one the next call
        // has to wait for, and the stop lands in it.
        fs::remove(c.file);
        hub.clearRequests();
        // A new manager, with nothing loaded: the phonemizer that the first one built would
        // otherwise count as ready in the lexicon case.
        auto& kokoro = manager();
        const auto thrown = testing::stopDuringTransfer(hub, c.stalled, [&](std::stop_token stop) {
            kokoro.initialize(c.voices, KokoroAnePrewarm{}, stop);
        });
        EXPECT_TRUE(thrown);
        // Rethrowing a null exception_ptr is undefined, so this check runs only when something was
        // thrown.
        if (thrown) EXPECT_THROW(std::rethrow_exception(thrown), CancellationError);
        EXPECT_FALSE(fs::exists(c.file));
        EXPECT_EQ(kokoro.isEnglishPhonemizerReady(), c.phonemizerBeforeTheStop);
        EXPECT_FALSE(logs.contains("falling back to BART G2P only"));
        EXPECT_FALSE(fetched("voices/af_bella.json"));

        // The same manager is asked again at once and must fetch the file, so the stop may not
        // have started the wait that follows a missing asset.
        kokoro.initialize(c.voices, KokoroAnePrewarm{});
        EXPECT_TRUE(fs::exists(c.file));
        EXPECT_TRUE(kokoro.isEnglishPhonemizerReady());
        EXPECT_FALSE(logs.contains("falling back to BART G2P only"));
        // Clears what this case logged and requested, so the checks for absence in the next one
        // see only their own traffic.
        logs.clear();
        hub.clearRequests();
    }
}

TEST_F(KokoroAneManagerInitializeTest, TheFrontEndCallsEndTheirFetchWhenStopped) {
    // Called before initialize(), each of these fetches the English front end first; without the
    // stop reaching the transfer, the caller waited out a held-up lexicon (idle limit half an hour).
    const fs::path lexicon = models / "kokoro" / "us_lexicon_cache.json";
    using Call = std::function<void(KokoroAneManager&, std::stop_token)>;
    const std::pair<const char*, Call> calls[] = {
        {"englishPhonemes",
         [](KokoroAneManager& k, std::stop_token stop) { k.englishPhonemes("hello", stop); }},
        {"prepareEnglishFrontend",
         [](KokoroAneManager& k, std::stop_token stop) { k.prepareEnglishFrontend(stop); }},
        {"phonemes", [](KokoroAneManager& k, std::stop_token stop) { k.phonemes("hello", stop); }},
        {"resolveFrontend",
         [](KokoroAneManager& k, std::stop_token stop) { k.resolveFrontend("hello", stop); }},
    };
    // Run before any lexicon is removed: it yields the reference pronunciation and fills the cache
    // with the other files, so later only the lexicon is left to transfer.
    const std::string expected = manager().englishPhonemes("hello");
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        fs::remove(lexicon);
        auto& kokoro = manager();
        const auto thrown = testing::stopDuringTransfer(hub, "us_lexicon_cache.json",
                                                        [&](std::stop_token stop) { call(kokoro, stop); });
        ASSERT_TRUE(thrown);
        EXPECT_THROW(std::rethrow_exception(thrown), CancellationError);
        EXPECT_FALSE(fs::exists(lexicon));
        EXPECT_FALSE(logs.contains("falling back to BART G2P only"));
        // Nothing of the stopped fetch is kept: the next call fetches the lexicon and speaks through it.
        EXPECT_EQ(kokoro.englishPhonemes("hello"), expected);
        // The file on disk shows that the result above came from a new download of the lexicon and
        // not from a fallback that happens to agree.
        EXPECT_TRUE(fs::exists(lexicon));
        logs.clear();
    }
}

TEST_F(KokoroAneManagerInitializeTest, AGivenStoreWinsAndTheEnglishG2PComesFromItsFolder) {
    testing::TemporaryDirectory other{"voxtil-kokoro-other"};
    // Both a store and a directory are given, and they disagree; the store's folder has to win for
    // the front end's files as well as for the models.
    KokoroAneManager kokoro(KokoroAneVariant::english, std::nullopt, other.path(), std::nullopt, makeStore());
    EXPECT_EQ(kokoro.store()->directory(), std::optional<fs::path>(models.path()));
    kokoro.initialize();
    EXPECT_TRUE(fs::exists(models / "kokoro" / "G2PEncoder.mlmodelc"));
    // Nothing at all may be written to the folder that lost, neither models nor lexicons.
    EXPECT_TRUE(fs::is_empty(other.path()));
}

}  // namespace
}  // namespace aurelon
