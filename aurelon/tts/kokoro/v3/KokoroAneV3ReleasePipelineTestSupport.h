#pragma once

// The fixture of the version-3 release pipeline tests: model sets written into a temporary folder,
// pipelines over them, and the ids a decoded pass spells by its frame frequencies.

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3ReleasePipeline.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/KokoroV3ModelSet.h"

namespace aurelon {

// Per acoustic frame, the id in 0 to 40 whose frequency sounds loudest, or -1 for a frame without a
// tone of amplitude 0.2 or more.
inline std::vector<int> spelledIds(std::span<const float> samples) {
    std::vector<int> ids;
    for (std::size_t start = 0; start + 600 <= samples.size(); start += 600) {
        const auto frame = samples.subspan(start, 600);
        int best = -1;
        double loudest = 0.01;  // (0.2 / 2)²
        for (int id = 0; id <= 40; ++id) {
            const double power = testing::kokoro::goertzelPower(frame, testing::kokoro::KokoroV3ModelSet::frequency(id));
            if (power > loudest) loudest = power, best = id;
        }
        ids.push_back(best);
    }
    return ids;
}

// The amplitude of the tone of `id` in frame `frame`.
inline double toneAmplitude(std::span<const float> samples, std::size_t frame, int id) {
    return 2 * std::sqrt(testing::kokoro::goertzelPower(samples.subspan(frame * 600, 600),
                                                         testing::kokoro::KokoroV3ModelSet::frequency(id)));
}

// Frame by frame, the ids of a pass: each id for its duration.
inline std::vector<int> expectedIds(std::span<const std::int32_t> ids, std::span<const std::int32_t> durations) {
    std::vector<int> frames;
    for (std::size_t k = 0; k < ids.size(); ++k) frames.insert(frames.end(), static_cast<std::size_t>(durations[k]), ids[k]);
    return frames;
}

// The message of the KokoroAneV3Error or KokoroAneError a call throws; "" when it returns.
inline std::string error(const std::function<void()>& run) {
    try {
        run();
    } catch (const KokoroAneV3Error& thrown) {
        return thrown.message();
    } catch (const std::exception& thrown) {
        return thrown.what();
    }
    return "";
}

class KokoroAneV3ReleasePipelineTest : public ::testing::Test {
protected:
    using Set = testing::kokoro::KokoroV3ModelSet;

    Set::Folders write(const Set::Options& options = {}) {
        return Set::write(folder.path() / ("set" + std::to_string(sets++)), options);
    }
    std::unique_ptr<KokoroAneV3ReleasePipeline> make(
        const Set::Folders& set, const KokoroAneComputeUnits& units = KokoroAneComputeUnits::cpuOnly(),
        KokoroAneVocoderPrecision precision = KokoroAneVocoderPrecision::automatic,
        const std::optional<std::filesystem::path>& fold = std::nullopt,
        KokoroAneV3ReleasePipeline::Hooks hooks = {}) {
        return std::make_unique<KokoroAneV3ReleasePipeline>(set.base, set.fast, set.decoder, fold, units, precision,
                                                            std::move(hooks));
    }
    // Encodes and decodes; the ids of each frame and the pass.
    KokoroAneV3Pipeline::Result pass(KokoroAneV3ReleasePipeline& pipeline, const std::vector<std::int32_t>& ids,
                                     const std::vector<float>& style) {
        return pipeline.decode(pipeline.encode(ids, style, 1, {}, {}), {});
    }

    testing::TemporaryDirectory folder{"voxtil-kokoro-v3-pipeline"};
    int sets = 0;
};

}  // namespace aurelon
