#pragma once

// Shared by the tests of StreamingUnifiedAsrManager: scripted unified sets written once per test,
// audio spelled stream frame by stream frame, and a captured log.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/asr/parakeet/unified/StreamingUnifiedAsrManager.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/parakeet/ParakeetModelSet.h"
#include "testing/streaming/StreamingTestSupport.h"
#include "testing/unified/UnifiedModelSet.h"
#include "testing/unified/UnifiedTones.h"

namespace aurelon::unifiedtest {

namespace tu = testing::unified;
namespace fs = std::filesystem;

inline const std::string kMarker = "\xE2\x96\x81";

// The tones of the standard script.
enum Tone : int {
    he = 0,           // 100 "▁he"
    llo = 1,          // 101 "llo"
    world = 2,        // 102 "▁world"
    wrld = 3,         // 103 "▁wrld"
    pair = 4,         // 104 "▁two", 105 "▁tokens" on one frame
    stutter = 5,      // 106 "▁la" again and again
    prompt = 6,       // the Nemotron prompt id
    failEncoder = 7,  // the encoder's prediction fails
    failJoint = 8,    // the joint's prediction fails
    failDecoder = 9,  // the prediction network cannot take the token
    hello = 10,       // 107 "▁hello"
    bang = 11,        // 108 "!"
};

inline tu::ModelSetScript standardScript() {
    tu::ModelSetScript s;
    s.symbols = {
        tu::Symbol::token(100, 0.9f), tu::Symbol::token(101, 0.8f),       tu::Symbol::token(102, 0.7f),
        tu::Symbol::token(103, 0.6f), tu::Symbol::tokens(104, 105, 0.5f), tu::Symbol::tokens(106, 106),
        tu::Symbol::promptId(),       tu::Symbol::failEncoder(),          tu::Symbol::failJoint(),
        tu::Symbol::failDecoder(),    tu::Symbol::token(107, 0.75f),      tu::Symbol::token(108, 0.25f)};
    s.pieces = {{100, kMarker + "he"},
                {101, "llo"},
                {102, kMarker + "world"},
                {103, kMarker + "wrld"},
                {104, kMarker + "two"},
                {105, kMarker + "tokens"},
                {106, kMarker + "la"},
                {107, kMarker + "hello"},
                {108, "!"}};
    return s;
}

// Stream frames: `count` background frames with the given tones at the given frames.
inline std::vector<int> frames(std::size_t count, const std::vector<std::pair<std::size_t, int>>& tones) {
    return testing::streaming::toneFrames(count, tones);
}

inline std::vector<float> spell(std::size_t count, const std::vector<std::pair<std::size_t, int>>& tones) {
    return tu::spell(frames(count, tones));
}

inline tu::Geometry geometryOf(const UnifiedConfig& config) {
    return {config.leftFrames(), config.chunkFrames(), config.rightFrames()};
}

inline tu::Family familyOf(const UnifiedConfig& config) {
    return config.family().kind == UnifiedModelFamily::Kind::parakeetEnglish ? tu::Family::parakeet
                                                                             : tu::Family::nemotron;
}

// The options of a set for this configuration and precision.
inline tu::ModelSetOptions optionsFor(const UnifiedConfig& config,
                                      UnifiedEncoderPrecision precision = UnifiedEncoderPrecision::int8) {
    tu::ModelSetOptions options;
    options.family = familyOf(config);
    options.geometry = geometryOf(config);
    options.fp16Encoder = precision == UnifiedEncoderPrecision::fp16;
    return options;
}

// Writes the set under `staging` and publishes it on the hub where the download code looks for the
// family's repository; more encoders may be added to the same folder first.
inline fs::path serveModelSet(testing::LocalHub& hub, const fs::path& staging,
                              const UnifiedModelFamily& family,
                              const std::vector<tu::ModelSetOptions>& encoders,
                              const tu::ModelSetScript& script = standardScript()) {
    const Repo repo = family.repo();
    const fs::path folder = staging / repo.folderName();
    tu::writeModelSet(folder, script, encoders.front());
    for (std::size_t i = 1; i < encoders.size(); ++i) tu::writeEncoder(folder, script, encoders[i]);
    testing::parakeet::serveOnHub(hub, folder, repo.remotePath(), repo.subPath(),
                                  ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    return folder;
}

inline void append(StreamingUnifiedAsrManager& manager, const std::vector<float>& samples) {
    testing::streaming::appendSamples(manager, samples);
}

inline void feed(StreamingUnifiedAsrManager& manager, const std::vector<float>& samples) {
    testing::streaming::feedSamples(manager, samples);
}

class UnifiedManagerTest : public ::testing::Test {
protected:
    // A set for the configuration (and options) in its own folder, written once per test.
    fs::path set(const UnifiedConfig& config = UnifiedConfig::parakeetUnified320ms(),
                 std::optional<tu::ModelSetOptions> options = std::nullopt,
                 const tu::ModelSetScript& script = standardScript(), const std::string& name = {}) {
        const tu::ModelSetOptions written = options.value_or(optionsFor(config));
        const std::string key = name.empty() ? tu::fileNamesOf(written).encoder : name;
        return testing::streaming::writtenOnce(
            scratch, sets, key, [&](const fs::path& folder) { tu::writeModelSet(folder, script, written); });
    }

    // A recogniser of the configuration with its set loaded from a folder.
    std::unique_ptr<StreamingUnifiedAsrManager> loaded(
        const UnifiedConfig& config = UnifiedConfig::parakeetUnified320ms(),
        std::optional<tu::ModelSetOptions> options = std::nullopt) {
        auto manager =
            std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config, UnifiedEncoderPrecision::int8);
        manager->loadModels(set(config, options));
        return manager;
    }

    testing::LogCapture logs;
    testing::TemporaryDirectory scratch{"unified-sets"};
    std::set<std::string> sets;
};

}  // namespace aurelon::unifiedtest
