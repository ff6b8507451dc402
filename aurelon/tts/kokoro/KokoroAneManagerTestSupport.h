#pragma once

// The fixture of the Kokoro manager tests: the English repository on a local hub with voices that mark
// their rows (af_heart with base 1, af_bella with base 2), a model store over it with the fake
// converters (English taken as ready phonemes), a chain clock that counts its readings, and helpers
// that read back what the scripted stages spoke.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/KokoroAneManager.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStore.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneSynthesizerTestSupport.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/kokoro/FrontEndFakes.h"
#include "testing/kokoro/KokoroHub.h"

namespace aurelon {

namespace tk = testing::kokoro;

// The ids a chain run gets for an ASCII phoneme string of the test vocabulary, framing ids included.
inline std::vector<std::int32_t> idsOf(const std::string& phonemes) {
    std::vector<std::int32_t> ids{0};
    for (const char c : phonemes) ids.push_back(tk::vocabId(std::string(1, c)));
    ids.push_back(0);
    return ids;
}

// The id each frame speaks (the first part of the frame × 1000).
inline std::vector<int> frameIds(const std::vector<float>& samples) {
    std::vector<int> ids;
    for (std::size_t start = 0; start + tk::kSamplesPerFrame <= samples.size(); start += tk::kSamplesPerFrame)
        ids.push_back(static_cast<int>(std::lround(samples[start] * 1000)));
    return ids;
}

// The ids of the result repeated by their durations: what its frames must speak without pauses.
inline std::vector<int> spelledIds(const KokoroAneSynthesisResult& result) {
    std::vector<int> ids;
    for (std::size_t k = 0; k < result.inputIds.size(); ++k)
        ids.insert(ids.end(), static_cast<std::size_t>(result.predictedDurations[k]), result.inputIds[k]);
    return ids;
}

// The row-marked timbre of the first spoken frame: base + row / 64.
inline double timbreOf(const std::vector<float>& samples) {
    for (std::size_t start = 0; start + tk::kSamplesPerFrame <= samples.size(); start += tk::kSamplesPerFrame)
        if (samples[start] != 0) return samples[start + tk::kSamplesPerPart] / samples[start];
    return 0;
}
inline int rowOf(const std::vector<float>& samples, float base) {
    return static_cast<int>(std::lround((timbreOf(samples) - base) * tk::kRowMarkSteps));
}

class KokoroAneManagerTestBase : public testing::HubTest {
protected:
    KokoroAneManagerTestBase() { serveEnglish(); }

    void serveEnglish(const tk::ModelSetOptions& options = {}) {
        const Repo repo(Repo::kokoroAne);
        const std::filesystem::path folder = staging.path() / repo.folderName();
        std::filesystem::remove_all(folder);
        tk::writeRepository(folder, tk::Repository::english, options);
        std::ofstream(folder / "af_heart.bin", std::ios::binary | std::ios::trunc) << tk::rowMarkedVoice(1);
        testing::parakeet::serveOnHub(hub, folder, repo.remotePath(), repo.subPath(), tk::revision());
        tk::serveBinaryVoice(hub, tk::Repository::english, "af_bella.bin", tk::rowMarkedVoice(2));
        tk::serveBinaryVoice(hub, tk::Repository::english, "ff_siwis.bin", tk::rowMarkedVoice(3));
    }

    std::shared_ptr<KokoroAneConverters> converters() {
        auto table = fakes.table();
        table->englishPhonemizer = [](const KokoroAneEnglishPhonemizer&, std::string_view text,
                                      const KokoroAneEnglishPhonemizer::Fallback&) {
            return std::string(text);
        };
        return table;
    }

    std::shared_ptr<KokoroAneModelStore> makeStore(
        KokoroAneVariant variant = KokoroAneVariant::english,
        std::optional<std::filesystem::path> directory = std::nullopt) {
        KokoroAneModelStore::Options options;
        options.downloadClock = &clock;
        options.converters = converters();
        options.openModel = [this](const std::string& name, const std::filesystem::path& folder,
                                   platform::coreml::MLComputeUnits units) {
            if (onOpen) std::exchange(onOpen, nullptr)();
            return KokoroAneModelStore::openModel(name, folder, units);
        };
        return std::make_shared<KokoroAneModelStore>(
            directory.value_or(models.path()), KokoroAneComputeUnits::aneTailCpu(), variant,
            KokoroAneVersion::legacy, KokoroAneVocoderPrecision::automatic, false, options);
    }

    KokoroAneManager& manager(KokoroAneVariant variant = KokoroAneVariant::english,
                              KokoroAneManagerOptions options = {}) {
        if (!options.chainClock) options.chainClock = &chainClock;
        manager_ = std::make_unique<KokoroAneManager>(variant, std::nullopt, std::nullopt, std::nullopt,
                                                      makeStore(variant), KokoroAneVersion::legacy,
                                                      KokoroAneVocoderPrecision::automatic, false, options);
        return *manager_;
    }

    testing::TemporaryDirectory staging{"voxtil-kokoro-manager-hub"};
    testing::ScopedEnvironment ci{"CI", nullptr};
    tk::FakeConverters fakes;
    CountingClock chainClock;
    // Runs once, at the next model open.
    std::function<void()> onOpen;
    std::unique_ptr<KokoroAneManager> manager_;
};

}  // namespace aurelon
