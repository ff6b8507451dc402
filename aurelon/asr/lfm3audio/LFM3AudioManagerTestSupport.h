#pragma once

// A manager over a recording language model, the real scripted encoder and a real tokenizer file, on
// a manual clock: for tests of the ids the manager feeds and the order it serves requests in.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aurelon/asr/lfm3audio/LFM3AudioManager.h"
#include "aurelon/asr/lfm3audio/LFM3AudioRecordingModel.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTokenizer.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/Clock.h"
#include "testing/TemporaryDirectory.h"
#include "testing/lfm3/EncoderModels.h"
#include "testing/lfm3/TokenizerFile.h"

namespace aurelon {

using Ids = std::vector<std::int32_t>;

class LFM3ManagerFixture : public ::testing::Test {
protected:
    LFM3ManagerFixture() {
        tokenizerFile_.write(tmp_ / "tokenizer.json");
        const auto bundle = testing::lfm3::writeEncoder(tmp_.path());
        for (const std::int64_t rows : {12, 96, 375}) {
            platform::coreml::MLModelConfiguration configuration;
            configuration.functionName = "n" + std::to_string(rows);
            encoder_[rows] = platform::coreml::MLModel::load(bundle, configuration);
        }
        tokenizer_ = std::make_unique<LFM3AudioTokenizer>(tmp_ / "tokenizer.json");
        model_ = std::make_shared<LFM3RecordingModel>();
        manager_ = std::make_unique<LFM3AudioManager>(tmp_ / "tokenizer.json", model_, encoder_, clock_);
    }

    // The id of a word of the test tokenizer.
    std::int32_t word(const std::string& text) const { return tokenizerFile_.id(text); }
    Ids encode(const std::string& text) const { return tokenizer_->encode(text); }

    testing::TemporaryDirectory tmp_{"lfm3-manager"};
    testing::lfm3::TokenizerFile tokenizerFile_;
    std::map<std::int64_t, std::shared_ptr<platform::coreml::MLModel>> encoder_;
    std::unique_ptr<LFM3AudioTokenizer> tokenizer_;
    platform::dispatch::ManualClock clock_;
    std::shared_ptr<LFM3RecordingModel> model_;
    std::unique_ptr<LFM3AudioManager> manager_;
};

// Offline mel frames of n samples: every sample covered, at least one frame.
inline std::int64_t offlineFrames(std::int64_t n) {
    return n <= 400 ? 1 : (n - 400 + 159) / 160 + 1;
}
// Encoder rows of an offline segment of n samples.
inline std::int64_t offlineRows(std::int64_t n) {
    return (offlineFrames(n) + 7) / 8;
}

}  // namespace aurelon
