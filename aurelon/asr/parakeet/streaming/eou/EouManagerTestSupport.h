#pragma once

// Shared by the tests of StreamingEouAsrManager: scripted model sets written once per test, audio
// spelled stream frame by stream frame, and a captured log.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/asr/parakeet/streaming/eou/StreamingEouAsrManager.h"
#include "testing/TemporaryDirectory.h"
#include "testing/eou/EouModelSet.h"
#include "testing/eou/EouTestSupport.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/streaming/StreamingTestSupport.h"

namespace aurelon::eoutest {

namespace te = testing::eou;
namespace fs = std::filesystem;

inline const std::string kMarker = "\xE2\x96\x81";

// The tones of the standard script.
enum Tone : int {
    hello = 0,      // 100 "▁hello"
    world = 1,      // 101 "▁world"
    bang = 2,       // 102 "!"
    eou = 3,        // the end-of-utterance token
    calls = 4,      // the encoder's call count since its caches were zeroed
    failJoint = 5,  // the joint's prediction fails
    failEncoder = 6,
    pair = 7,  // 103 "▁two", 104 "▁tokens" on one frame
};

inline te::ModelSetScript standardScript() {
    te::ModelSetScript s;
    s.symbols = {te::Symbol::token(100),    te::Symbol::token(101),      te::Symbol::token(102),
                 te::Symbol::eou(),         te::Symbol::callCount(),     te::Symbol::failJoint(),
                 te::Symbol::failEncoder(), te::Symbol::tokens(103, 104)};
    s.pieces = {{100, kMarker + "hello"},
                {101, kMarker + "world"},
                {102, "!"},
                {103, kMarker + "two"},
                {104, kMarker + "tokens"}};
    return s;
}

inline StreamingChunkSize chunkSizeOf(te::ChunkSize size) {
    switch (size) {
        case te::ChunkSize::ms160:
            return StreamingChunkSize::ms160;
        case te::ChunkSize::ms320:
            return StreamingChunkSize::ms320;
        case te::ChunkSize::ms1280:
            return StreamingChunkSize::ms1280;
    }
    return StreamingChunkSize::ms160;
}

// Stream frames: `count` silent frames with the given tones at the given frames.
inline std::vector<int> frames(std::size_t count, const std::vector<std::pair<std::size_t, int>>& tones) {
    return testing::streaming::toneFrames(count, tones);
}

class EouManagerTest : public ::testing::Test {
protected:
    // A set of the standard script (or another) in its own folder, written once per test.
    fs::path set(te::ModelSetOptions options = {}, const te::ModelSetScript& script = standardScript(),
                 const std::string& name = {}) {
        std::string key = name;
        if (key.empty()) {
            key = te::geometryOf(options.chunkSize).folder + (options.fused ? "-fused" : "");
            for (const auto& omitted : options.omittedEncoderOutputs) key += "-" + omitted;
        }
        return testing::streaming::writtenOnce(scratch, written, key, [&](const fs::path& folder) {
            te::writeModelSet(folder, script, options);
        });
    }

    // A manager of the size with the set loaded from a folder.
    std::unique_ptr<StreamingEouAsrManager> loaded(te::ChunkSize size, std::int64_t debounceMs = 1280,
                                                   bool debugFeatures = false) {
        auto manager =
            std::make_unique<StreamingEouAsrManager>(StreamingEouAsrManager::defaultModelConfiguration(),
                                                     chunkSizeOf(size), debounceMs, debugFeatures);
        te::ModelSetOptions options;
        options.chunkSize = size;
        manager->loadModels(set(options));
        return manager;
    }

    static void append(StreamingEouAsrManager& manager, const std::vector<float>& samples) {
        testing::streaming::appendSamples(manager, samples);
    }
    static void feed(StreamingEouAsrManager& manager, const std::vector<float>& samples) {
        testing::streaming::feedSamples(manager, samples);
    }

    testing::ScopedEnvironment fusedSwitch{"AUREL_EOU_FUSED", nullptr};
    testing::LogCapture logs;
    testing::TemporaryDirectory scratch{"eou-sets"};
    std::set<std::string> written;
};

}  // namespace aurelon::eoutest
