/*
 * Runs the manager, the store and the default version-3 pipeline over a generated model set, and
 * checks the audio by the tones it holds, not against stored samples. v3Store() takes a factory
 * that decides where the release comes from: one already on disk, or one downloaded from the local
 * hub. Each test then speaks "sat tan", unpacks the WAV with wavSamples() and compares it with the
 * ids repeated by their predicted durations. The unfolded runs do this by ear through heardIds(),
 * the folded run by rebuilding the expected waveform.
 */
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "aurelon/shared/download/HFClient.h"
#include "aurelon/tts/kokoro/KokoroAneManager.h"
#include "aurelon/tts/kokoro/KokoroAneManagerTestSupport.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3ReleasePipelineTestSupport.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3NativeSource.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3PinnedAssets.h"
#include "testing/kokoro/KokoroV3ModelSet.h"
#include "testing/kokoro/KokoroV3Release.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using Set = testing::kokoro::KokoroV3ModelSet;

// A voice table whose every row is timbre 1 and a duration shift of 2 frames.
std::string shiftedVoice() {
    const std::vector<float> row = Set::style(2);
    std::string bytes;
    // The rows are raw native floats laid end to end. As they are all equal, the timbre and the
    // duration shift don't depend on which row gets picked.
    for (int k = 0; k < 510; ++k) bytes.append(reinterpret_cast<const char*>(row.data()), row.size() * sizeof(float));
    return bytes;
}

// A release already in place: the model set, the test vocabulary and voices whose every row is
// timbre 1 and a duration shift of 2 frames.
class ReleaseAssets : public KokoroAneV3Assets {
public:
    explicit ReleaseAssets(fs::path cache) : cache_(std::move(cache)) {}

    fs::path cacheDirectory(KokoroAneVariant, const std::optional<fs::path>&) override { return cache_; }
    // Fetches nothing and ignores its arguments, so the model set must lie in cache/release before
    // the store asks for it.
    fs::path ensure(KokoroAneVariant, const std::optional<fs::path>&, bool, bool, bool, std::stop_token) override {
        return cache_ / "release";
    }
    // Writes the same table for any voice name and truncates an older file, so repeated calls
    // leave the same bytes. The stream is a temporary that closes at the end of its statement, so
    // the file is complete when its path is returned.
    fs::path ensureVoice(const std::string& voice, KokoroAneVariant, const fs::path& root, std::stop_token) override {
        const fs::path file = root / "voices" / (voice + ".bin");
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << shiftedVoice();
        return file;
    }

private:
    fs::path cache_;
};

// The runtime's own pipeline (the factory's default) over those assets.
class ReleaseFactory : public KokoroAneV3Factory {
public:
    explicit ReleaseFactory(fs::path cache) : assets_(std::move(cache)) {}
    // The reference points into the factory, so it is valid only as long as the factory lives.
    KokoroAneV3Assets& assets() override { return assets_; }

private:
    ReleaseAssets assets_;
};

// The samples of a 16-bit mono WAV file.
std::vector<float> wavSamples(const std::vector<std::uint8_t>& wav) {
    // The first 12 bytes are the RIFF tag, the size and the WAVE tag; chunks follow, each with a
    // 4-byte name and a 4-byte size. A 16-byte format chunk moves the position from 12 to 12 + 8 +
    // 16 = 36, and samples of a data chunk there start at 44.
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, wav.data() + at + 4, 4);
        if (std::memcmp(wav.data() + at, "data", 4) == 0) {
            std::vector<float> samples;
            // Stops at the declared chunk size or at the end of the buffer, whichever comes first,
            // and reads whole 2-byte samples only.
            for (std::size_t k = at + 8; k + 1 < at + 8 + size && k + 1 < wav.size(); k += 2) {
                std::int16_t value = 0;
                std::memcpy(&value, wav.data() + k, 2);
                samples.push_back(static_cast<float>(value) / 32768.0f);
            }
            return samples;
        }
        at += 8 + size;
    }
    return {};
}

// Per acoustic frame, the id (of all 178) whose frequency sounds loudest; -1 for a frame without a tone.
std::vector<int> heardIds(std::span<const float> samples) {
    std::vector<int> heard;
    // A rest shorter than 600 samples at the end is not judged.
    for (std::size_t start = 0; start + 600 <= samples.size(); start += 600) {
        int best = -1;
        // The power an id has to exceed to count at all. Since the comparison is strict, the
        // lowest id wins a tie, and a frame with no power above 0.01 stays at -1.
        double loudest = 0.01;
        for (int id = 0; id < 178; ++id) {
            const double power = testing::kokoro::goertzelPower(samples.subspan(start, 600), Set::frequency(id));
            if (power > loudest) loudest = power, best = id;
        }
        heard.push_back(best);
    }
    return heard;
}

class KokoroAneManagerV3ReleaseTest : public KokoroAneManagerTestBase {
protected:
    // Stores made in one test share the models directory, so a later one finds the files an
    // earlier one left there. The folded flag goes straight to the store.
    std::shared_ptr<KokoroAneModelStore> v3Store(std::shared_ptr<KokoroAneV3Factory> factory, bool folded) {
        KokoroAneModelStore::Options storeOptions;
        storeOptions.downloadClock = &clock;
        storeOptions.converters = converters();
        storeOptions.v3Factory = std::move(factory);
        return std::make_shared<KokoroAneModelStore>(models.path(), KokoroAneComputeUnits::cpuOnly(),
                                                     KokoroAneVariant::english, KokoroAneVersion::v3,
                                                     KokoroAneVocoderPrecision::automatic, folded, storeOptions);
    }
};

TEST_F(KokoroAneManagerV3ReleaseTest, ASentenceBecomesAWavThatSoundsItsIds) {
    const fs::path cache = models.path() / "v3";
    Set::Options options;
    options.foldBuckets = {120, 140};
    const auto set = Set::write(cache / "release", options);
    tk::writeVocab(set.root / "vocab.json");
    // From here on set.fold names a folder that has moved; set.fast is still read below.
    fs::rename(set.fold, cache / "fold");  // where the store looks for fold packages

    for (const bool folded : {false, true}) {
        SCOPED_TRACE(folded ? "folded" : "base");
        auto store = v3Store(std::make_shared<ReleaseFactory>(cache), folded);
        KokoroAneManager kokoro(KokoroAneVariant::english, std::nullopt, std::nullopt, std::nullopt, store,
                                KokoroAneVersion::v3);
        const auto detailed = kokoro.synthesizeDetailed("sat tan");
        EXPECT_EQ(detailed.inputIds, idsOf("sat tan"));
        // "sat tan" has 7 phonemes and 2 framing ids, so 9 durations are spelled out. They come
        // from a separate synthesis, so the comparison relies on synthesize() predicting the same
        // durations for the same text.
        const auto frames = expectedIds(detailed.inputIds, detailed.predictedDurations);
        const auto samples = wavSamples(kokoro.synthesize("sat tan"));
        ASSERT_EQ(samples.size(), frames.size() * 600);
        if (!folded) {
            EXPECT_EQ(heardIds(samples), frames);
        } else {
            // The mirror folds answer the harmonic spectrum of the ids' frequencies, two F0 values a frame.
            std::vector<float> f0;
            // Both F0 values of a frame are the frequency of its id, so the list is twice as long
            // as frames.
            for (const int id : frames) f0.insert(f0.end(), 2, Set::frequency(id));
            const KokoroAneV3NativeSource source(set.fast / "native-source.json");
            std::vector<float> logits = source.spectrum(source.waveform(f0));
            // There are 22 values per step, stored as two halves of 11 * steps. Only the first
            // half is turned into logarithms before tail(); with 10 steps that is the first 110 of
            // 220 values.
            const std::size_t steps = logits.size() / 22;
            for (std::size_t k = 0; k < 11 * steps; ++k) logits[k] = std::log(logits[k]);
            const auto expected = KokoroAneV3FoldedGenerator::tail(logits, static_cast<int>(steps));
            // Must hold before the loop, which indexes both lists by the same k.
            ASSERT_EQ(expected.size(), samples.size());
            double peak = 0, worst = 0;
            for (std::size_t k = 0; k < expected.size(); ++k) {
                peak = std::max(peak, std::abs(double(expected[k])));
                worst = std::max(worst, std::abs(double(expected[k]) - samples[k]));
            }
            // Without a floor on the peak, a silent expected waveform would match silent output
            // and prove nothing.
            EXPECT_GT(peak, 0.1);
            // The tolerance grows with the signal: a peak of 0.5 allows 0.011. The fixed part is
            // far above the 1/32768 step of 16-bit samples.
            EXPECT_LT(worst, 0.02 * peak + 0.001);
        }
        EXPECT_EQ(detailed.samples.size(), samples.size());
        // Only the folded store reports buckets, and they are the ones written as foldBuckets
        // above.
        EXPECT_EQ(store->v3DecoderBuckets(), folded ? std::vector<int>({120, 140}) : std::vector<int>());
    }
}

// The runtime's own pipeline over the pinned assets, pinned to a release of the local hub.
class PublishedReleaseFactory : public KokoroAneV3Factory {
public:
    PublishedReleaseFactory(KokoroAneV3Release release, platform::dispatch::Clock& clock)
        : pinnedAssets(std::move(release), clock) {}
    KokoroAneV3Assets& assets() override { return pinnedAssets; }
    KokoroAneV3PinnedAssets pinnedAssets;
};

TEST_F(KokoroAneManagerV3ReleaseTest, DownloadsAPublishedReleaseSpeaksThenSpeaksAgainOffline) {
    Set::Options options;
    options.releaseForms = true;
    options.decoderBuckets = {100, 120, 140, 160, 180, 200, 240};
    options.foldBuckets = options.decoderBuckets;
    const auto set = Set::write(staging.path() / "v3-set", options);
    // Repository and folder are those of the built-in pinned release, while publish() returns the
    // release that the factory gets pinned to.
    tk::KokoroV3Release published(hub, KokoroAneV3Release::pinned().repository, KokoroAneV3Release::pinned().folder);
    const KokoroAneV3Release release = published.publish(set.root, shiftedVoice());
    const auto factory = std::make_shared<PublishedReleaseFactory>(release, clock);
    const fs::path folder = models.path() / release.folder / "ANE-v3" / release.release / "en";

    // Each call builds a new store and manager, so models loaded by the first are not reused
    // through them. What carries over is the shared factory and the files on disk.
    const auto speak = [&] {
        auto store = v3Store(factory, false);
        KokoroAneManager kokoro(KokoroAneVariant::english, std::nullopt, std::nullopt, std::nullopt, store,
                                KokoroAneVersion::v3);
        const auto detailed = kokoro.synthesizeDetailed("sat tan");
        EXPECT_EQ(detailed.inputIds, idsOf("sat tan"));
        const auto frames = expectedIds(detailed.inputIds, detailed.predictedDurations);
        const std::vector<std::uint8_t> wav = kokoro.synthesize("sat tan");
        // A failed ASSERT leaves only this lambda, and the test goes on behind the call. The check
        // also keeps the read of the first 4 bytes within the buffer.
        ASSERT_GT(wav.size(), 44u);
        EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
        const auto samples = wavSamples(wav);
        ASSERT_EQ(samples.size(), frames.size() * 600);
        EXPECT_EQ(heardIds(samples), frames);
        EXPECT_EQ(store->repoDirectory(), std::optional<fs::path>(folder));
    };
    speak();
    EXPECT_EQ(testing::readText(folder / "manifest.json"), published.manifest("en"));
    EXPECT_TRUE(fs::exists(folder / "voices/af_heart.bin"));
    // The runtime compiled the downloaded base packages where they lie.
    EXPECT_TRUE(KokoroAneV3PinnedAssets::isCompiledBundle(folder / "base/KokoroPostAlbert.mlmodelc"));
    // Shows that the first run did reach the hub; otherwise the empty request lists at the end
    // would mean nothing.
    EXPECT_FALSE(hub.requests(release.release).empty());

    // The log has to be cleared before the second run, as it still holds the downloads of the
    // first.
    hub.clearRequests();
    HFClient::setOfflineMode(true);
    speak();
    // Both revisions are checked, because the release and its base packages are requested under
    // separate ones.
    EXPECT_TRUE(hub.requests(release.release).empty());
    EXPECT_TRUE(hub.requests(release.baseRevision).empty());
}

}  // namespace
}  // namespace aurelon
