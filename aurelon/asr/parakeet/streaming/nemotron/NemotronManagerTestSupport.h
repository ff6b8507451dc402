#pragma once

// Shared by the tests of StreamingNemotronAsrManager: scripted tiers written once per test, audio
// spelled frame by frame (80 ms, one encoder frame), a recorder of the encoder-output callback and a
// captured log.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManager.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/nemotron/NemotronModelSet.h"
#include "testing/nemotron/NemotronTestSupport.h"
#include "testing/streaming/StreamingTestSupport.h"

namespace aurelon::nemotrontest {

namespace tn = testing::nemotron;
namespace fs = std::filesystem;

inline const std::string kMarker = "\xE2\x96\x81";

// The tones of the standard script.
enum Tone : int {
    hello = 0,  // 100 "▁hello"
    world = 1,  // 101 "▁world"
    bang = 2,   // 102 "!"
    calls = 3,  // the "cache_len" the encoder was given
    failJoint = 4,
    failEncoder = 5,
    pair = 6,    // 103 "▁two", 104 "▁tokens" on one frame
    repeat = 7,  // 105 "▁again" until the decoder's cap
    more = 8,    // 106 "▁more"
};

inline tn::ModelSetScript standardScript() {
    tn::ModelSetScript s;
    s.symbols = {tn::Symbol::token(100),       tn::Symbol::token(101),       tn::Symbol::token(102),
                 tn::Symbol::callCount(),      tn::Symbol::failJoint(),      tn::Symbol::failEncoder(),
                 tn::Symbol::tokens(103, 104), tn::Symbol::tokens(105, 105), tn::Symbol::token(106)};
    s.pieces = {{100, kMarker + "hello"}, {101, kMarker + "world"},  {102, "!"},
                {103, kMarker + "two"},   {104, kMarker + "tokens"}, {105, kMarker + "again"},
                {106, kMarker + "more"}};
    return s;
}

// The standard script with the two failing tones as ordinary tokens (107 "▁fine", 108 "▁also").
inline tn::ModelSetScript healthyScript() {
    tn::ModelSetScript s = standardScript();
    s.symbols[failJoint] = tn::Symbol::token(107);
    s.symbols[failEncoder] = tn::Symbol::token(108);
    s.pieces[107] = kMarker + "fine";
    s.pieces[108] = kMarker + "also";
    return s;
}

inline NemotronChunkSize chunkSizeOf(tn::Tier tier) {
    switch (tier) {
        case tn::Tier::ms2240:
            return NemotronChunkSize::ms2240;
        case tn::Tier::ms1120:
            return NemotronChunkSize::ms1120;
        case tn::Tier::ms560:
            return NemotronChunkSize::ms560;
    }
    return NemotronChunkSize::ms2240;
}

// Stream frames: `count` silent frames with the given tones at the given frames.
inline std::vector<int> frames(std::size_t count, const std::vector<std::pair<std::size_t, int>>& tones) {
    return testing::streaming::toneFrames(count, tones);
}

inline std::vector<float> spell(std::size_t count, const std::vector<std::pair<std::size_t, int>>& tones) {
    return tn::spell(frames(count, tones));
}

// The scripted features of one encoder call, read from frame 0 of its "encoded".
struct EncoderCall {
    std::vector<std::string> outputNames;
    StreamingNemotronAsrManager::FrameRange range;
    std::int64_t base = 0;
    float cacheLen = 0, channel = 0, time = 0, carriedTone = 0, zeroColumns = 0, melLength = 0, mark = 0;
};

// Records every call of the encoder-output callback.
class EncoderCalls {
public:
    StreamingNemotronAsrManager::EncoderOutputCallback callback() {
        return [this](const std::map<std::string, StreamingNemotronAsrManager::Array>& outputs,
                      StreamingNemotronAsrManager::FrameRange range, std::int64_t base) {
            EncoderCall call;
            for (const auto& [name, array] : outputs) call.outputNames.push_back(name);
            call.range = range;
            call.base = base;
            const auto found = outputs.find("encoded");
            if (found != outputs.end() && found->second->shape().size() == 3 &&
                found->second->shape()[2] > 0) {
                const auto& e = *found->second;
                call.cacheLen = static_cast<float>(e.value({0, 2, 0}));
                call.channel = static_cast<float>(e.value({0, 3, 0}));
                call.time = static_cast<float>(e.value({0, 4, 0}));
                call.carriedTone = static_cast<float>(e.value({0, 5, 0}));
                call.zeroColumns = static_cast<float>(e.value({0, 6, 0}));
                call.melLength = static_cast<float>(e.value({0, 7, 0}));
                call.mark = static_cast<float>(e.value({0, 8, 0}));
            }
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        };
    }
    std::vector<EncoderCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<EncoderCall> calls_;
};

inline std::vector<std::string> pieces(const std::vector<TokenTiming>& timings) {
    std::vector<std::string> out;
    for (const auto& t : timings) out.push_back(t.token);
    return out;
}

inline std::vector<double> startTimes(const std::vector<TokenTiming>& timings) {
    std::vector<double> out;
    for (const auto& t : timings) out.push_back(t.startTime);
    return out;
}

class NemotronManagerTest : public ::testing::Test {
protected:
    // A tier of the standard script (or another) in its own folder, written once per test.
    fs::path set(tn::ModelSetOptions options = {}, const tn::ModelSetScript& script = standardScript(),
                 const std::string& name = {}) {
        const std::string key =
            name.empty() ? tn::geometryOf(options.tier).folder + (options.fused ? "-fused" : "") : name;
        return testing::streaming::writtenOnce(scratch, written, key, [&](const fs::path& folder) {
            tn::writeModelSet(folder, script, options);
        });
    }

    // A recogniser with the tier loaded from a folder and the encoder calls recorded.
    std::unique_ptr<StreamingNemotronAsrManager> loaded(tn::Tier tier = tn::Tier::ms560) {
        auto manager = std::make_unique<StreamingNemotronAsrManager>(std::nullopt, chunkSizeOf(tier));
        tn::ModelSetOptions options;
        options.tier = tier;
        manager->loadModels(set(options));
        manager->setEncoderOutputCallback(encoderCalls.callback());
        return manager;
    }

    static void append(StreamingNemotronAsrManager& manager, const std::vector<float>& samples) {
        testing::streaming::appendSamples(manager, samples);
    }
    static void feed(StreamingNemotronAsrManager& manager, const std::vector<float>& samples) {
        testing::streaming::feedSamples(manager, samples);
    }

    testing::LogCapture logs;
    testing::TemporaryDirectory scratch{"nemotron-sets"};
    std::set<std::string> written;
    EncoderCalls encoderCalls;
};

}  // namespace aurelon::nemotrontest
