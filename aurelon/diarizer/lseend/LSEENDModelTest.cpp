/*
 * Checks the model and its input against small bundles written to temporary folders, whose outputs
 * can be computed by hand. Generated features go through a step, and the returned probabilities
 * and caches are compared with a formula that includes the state carried over from earlier steps.
 * Further cases cover refused configurations, buffers and memory layouts. The last two run against
 * a local hub to exercise the path from download to cached load.
 */
#include "aurelon/diarizer/lseend/LSEENDModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "aurelon/diarizer/lseend/LSEENDError.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/LSEENDModelSet.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace td = testing::diarizer;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

class LSEENDModelTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory tmp{"voxtil-lseend-model"};

    // The name picks the bundle's folder, so a test that loads several bundles gives each its own
    // and none overwrites another.
    std::shared_ptr<LSEENDModel> load(const td::LSEENDBundleOptions& options = {}, const char* name = "m") {
        const fs::path bundle = tmp.path() / (std::string(name) + ".mlmodelc");
        td::writeLSEENDBundle(bundle, options);
        return std::make_shared<LSEENDModel>(bundle);
    }
};

// Features that vary from frame to frame and band to band, in pairs around `mean` (an even count).
std::vector<float> patternFeatures(const LSEENDMetadata& m, float mean) {
    // The two values of a pair lie equally far above and below the mean, so any whole number of
    // pairs averages to exactly that mean. With 128 bands a frame holds 64 pairs, so this is true
    // of each frame as well as of the chunk. The cycle of 17 does not divide 64, so neighbouring
    // frames start at different points of it and reading the wrong frame shows up.
    std::vector<float> values(static_cast<std::size_t>(m.melFrames() * m.nMels));
    for (std::size_t j = 0; 2 * j + 1 < values.size(); ++j) {
        const float d = 0.125f * static_cast<float>(j % 17);
        values[2 * j] = mean + d;
        values[2 * j + 1] = mean - d;
    }
    return values;
}

float expectedProbability(const LSEENDMetadata& m, const std::vector<float>& features, std::int64_t row,
                          std::int64_t speaker, float encKvMean) {
    // Speakers 0 to 3 look at bands 60, 64, 68 and 72. These are even, so they hold the mean plus
    // an offset: in frame 0, band 60 belongs to pair 30, and 30 % 17 = 13 gives an offset of
    // 1.625.
    const std::int64_t band = 60 + 4 * speaker;
    // An output row corresponds to one mel frame: the leading context frames are skipped, then
    // each row moves on by the subsampling factor.
    const auto frame = static_cast<std::size_t>((m.contextSize + row * m.subsampling) * m.nMels);
    float mean = 0;
    for (std::int64_t b = 0; b < m.nMels; ++b) mean += features[frame + static_cast<std::size_t>(b)];
    mean /= static_cast<float>(m.nMels);
    // Taking off the frame's mean leaves only the pattern's offset, so chunks with different means
    // differ in the carry term alone. On a fresh state that term is tanh(0) = 0.
    const float x = features[frame + static_cast<std::size_t>(band)] - mean;
    const float logit = td::kLSEENDGain * (x - td::kLSEENDLevel) + td::kLSEENDCarry * std::tanh(encKvMean);
    return 1.0f / (1.0f + std::exp(-logit));
}

TEST_F(LSEENDModelTest, LoadsTheConfigurationFromTheModelsMetadata) {
    td::LSEENDBundleOptions options;
    // The document's keys are written in camel case here, so this also covers the decoder's
    // handling of that style.
    options.keys = td::KeyStyle::camelCase;
    const auto model = load(options);
    const LSEENDMetadata& m = model->metadata();
    EXPECT_EQ(m.chunkSize, 10);
    EXPECT_EQ(m.melFrames(), 105);
    EXPECT_EQ(m.nFFT(), 512);
    // The two speaker counts differ on purpose in the checks, 4 and 6, so reading one field for
    // the other would fail.
    EXPECT_EQ(m.maxSpeakers, 4);
    EXPECT_EQ(m.maxNspks, 6);
    EXPECT_FLOAT_EQ(m.frameDurationSeconds, 0.1f);
}

TEST_F(LSEENDModelTest, ModelsWithoutAUsableConfigurationDoNotLoad) {
    td::LSEENDBundleOptions none;
    none.withConfig = false;
    try {
        load(none, "none");
        // Reached only if nothing was thrown; without it a model that loads would skip the catch
        // block and the case would pass unnoticed.
        ADD_FAILURE() << "loaded";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::initializationFailed);
        EXPECT_EQ(std::string(error.what()), "No `config` found in model metadata");
    }

    td::LSEENDBundleOptions missingKey;
    // The document is written without conv_delay, so the failure comes from decoding and has a
    // different type than the other two cases.
    missingKey.configText = td::configDocument(missingKey.config, td::KeyStyle::snakeCase, "conv_delay");
    EXPECT_THROW(load(missingKey, "missing"), LSEENDMetadata::DecodingError);

    td::LSEENDBundleOptions noHeads;
    auto spoiled = noHeads.config;
    // All keys are present this time and only a value is unusable, which must surface as an
    // LSEENDError and not as a decoding error.
    spoiled.nHeads = 0;
    noHeads.configText = td::configDocument(spoiled);
    EXPECT_THROW(load(noHeads, "heads"), LSEENDError);
}

TEST_F(LSEENDModelTest, WarmUpFramesAreCutFromTheFrontOfTheStep) {
    const auto model = load();
    const LSEENDMetadata& m = model->metadata();
    const auto features = patternFeatures(m, 0.25f);
    const std::vector<float> mask(static_cast<std::size_t>(m.chunkSize), 1.0f);

    // Each case builds its own input, so each starts from zero caches and the carried term in the
    // expected value is 0.
    LSEENDInput whole(m);
    whole.loadInputs(features, mask, 0);
    const auto all = model->predict(whole);
    // With no warm-up, all 10 rows of 4 speakers come back.
    ASSERT_EQ(all.size(), 40u);
    for (std::int64_t t = 0; t < 10; ++t)
        for (std::int64_t s = 0; s < 4; ++s)
            EXPECT_NEAR(all[static_cast<std::size_t>(t * 4 + s)],
                        expectedProbability(m, features, t, s, 0.0f), 1e-6f);

    LSEENDInput cut(m);
    std::vector<float> warmMask = mask;
    warmMask[0] = warmMask[1] = warmMask[2] = 0.0f;
    cut.loadInputs(features, warmMask);  // the mask's zeros give the warm-up count
    EXPECT_EQ(cut.warmupFrames(), 3);
    const auto rows = model->predict(cut);
    // Three rows of 4 speakers are 12 values to skip. Exact equality is meant: the same features
    // on a fresh state must give the same numbers, merely cut.
    EXPECT_EQ(rows, std::vector<float>(all.begin() + 12, all.end())) << "rows 3 to 9";

    // A step of nothing but warm-up returns no row, yet the state advances.
    LSEENDInput warm(m);
    // The mask holds only ones, so its zeros would give a count of 0; the explicit count takes
    // precedence and covers the whole chunk.
    warm.loadInputs(features, mask, m.chunkSize);
    EXPECT_TRUE(model->predict(warm).empty());
    // One step raises the scale to 1 and leaves the features' mean, 0.25, in the cache, which
    // proves that the network ran although no row was returned.
    EXPECT_EQ(warm.state().encRetScale()->value(0), 1.0);
    EXPECT_NEAR(warm.state().encRetKv()->value(0), 0.25, 1e-6);
}

TEST_F(LSEENDModelTest, TheStateAdvancesInPlaceThroughTheOutputBackings) {
    const auto model = load();
    const LSEENDMetadata& m = model->metadata();
    LSEENDInput input(m);
    // These pointers are kept from before the first step so that the later comparisons test the
    // identity of the arrays and not just their contents.
    const auto encKv = input.state().encRetKv();
    const auto decScale = input.state().decRetScale();
    std::vector<float> mask(static_cast<std::size_t>(m.chunkSize), 1.0f);
    // One frame is masked, but the explicit warm-up count of 0 below keeps all ten rows in the
    // result, so row indices need no shift.
    mask[0] = 0.0f;
    const float means[] = {0.5f, -0.25f, 1.0f};
    float sum = 0;
    std::vector<float> lastProbs;
    std::vector<float> features;
    for (const float mean : means) {
        features = patternFeatures(m, mean);
        input.loadInputs(features, mask, 0);
        // The probabilities depend on the caches as they were before the step, so the sum is saved
        // before this chunk's mean is added: 0, then 0.5, then 0.25.
        const float carried = sum;
        lastProbs = model->predict(input);
        sum += mean;
        // Index 4 * 2 + 1 is row 2, speaker 1.
        EXPECT_NEAR(lastProbs[4 * 2 + 1], expectedProbability(m, features, 2, 1, carried), 1e-6f)
            << "the probabilities do not follow the carried state";
    }
    // The arrays that fed the model hold the caches written by the last step: no copy back.
    EXPECT_EQ(input.state().encRetKv(), encKv);
    EXPECT_EQ(input.featureValue("enc_kv")->multiArrayValue(), encKv);
    // Each step adds its chunk's mean to these caches, so after 0.5, -0.25 and 1.0 every element
    // should be 1.25.
    for (const auto& array : {input.state().encRetKv(), input.state().encConvCache(),
                              input.state().cnnWindow(), input.state().decRetKv()}) {
        for (const float v : array->toFloatVector()) ASSERT_NEAR(v, sum, 1e-5f);
    }
    // The encoder scale grows by one per step, whatever the mask says, unlike the decoder scale
    // checked next.
    for (const float v : input.state().encRetScale()->toFloatVector()) EXPECT_EQ(v, 3.0f);
    EXPECT_EQ(decScale->value(0), 27.0);  // three steps of nine valid frames

    // A new state re-points the backings: the next step writes into it, not into the old arrays.
    LSEENDState fresh(m);
    // The pointer has to be taken before the state is moved into the input, as the moved-from
    // object can't be relied on for it.
    const auto freshKv = fresh.encRetKv();
    input.setState(std::move(fresh));
    // No inputs are loaded again, so this repeats the last chunk, with mean 1.0, on zero caches.
    // The new array must end at 1.0 and the old one stay at 1.25.
    model->predict(input);
    EXPECT_NEAR(freshKv->value(0), means[2], 1e-6);
    EXPECT_NEAR(encKv->value(0), sum, 1e-5);

    // Resetting clears the arrays in place and does not replace them, so the output backings stay
    // valid without being installed again.
    input.resetState();
    EXPECT_EQ(input.state().encRetKv(), freshKv);
    EXPECT_EQ(freshKv->value(0), 0.0);
}

TEST_F(LSEENDModelTest, InputsAndProbabilityLayoutsAreChecked) {
    const auto model = load();
    const LSEENDMetadata& m = model->metadata();
    LSEENDInput input(m);
    EXPECT_EQ(input.featureNames().size(), 8u);
    // This is an output name, and the provider answers for inputs only.
    EXPECT_FALSE(input.featureValue("probs").has_value());
    const std::vector<float> mask(static_cast<std::size_t>(m.chunkSize), 1.0f);
    // The mask passed with it has the right length and is checked first, so the error must come
    // from the features: 105 frames of 128 bands make 13440.
    const std::vector<float> shortMel(10, 0.0f);
    try {
        input.loadInputs(shortMel, mask);
        ADD_FAILURE() << "accepted";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::invalidInputSize);
        EXPECT_EQ(std::string(error.what()), "Input size mismatch: new=10 expected=13440");
    }
    try {
        // Here the features fit and the mask is one short, so the message carries the mask's
        // numbers.
        input.loadInputs(std::vector<float>(13440), std::vector<float>(9, 1.0f));
        ADD_FAILURE() << "accepted";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(std::string(error.what()), "Input size mismatch: new=9 expected=10");
    }

    // Probabilities whose speakers are not adjacent in memory are refused.
    std::vector<float> storage(2 * 10 * 4 * 2, 0.5f);
    // Speaker s of row t lies at offset 8t + 2s, so a block copy of 4 floats would mix in values
    // from the gaps. The highest offset is 78, well within the 160 floats of storage.
    const auto strided =
        MLMultiArray::wrap(storage.data(), {1, 10, 4}, MLMultiArrayDataType::float32, {80, 8, 2});
    try {
        LSEENDModel::extractProbabilities(*strided, 10, 4, 0);
        ADD_FAILURE() << "accepted";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::inferenceFailed);
        EXPECT_EQ(std::string(error.what()),
                  "Probs innermost stride must be 1. CoreML model produced strides: [80, 8, 2].");
    }
    // Padded rows are read through their stride.
    for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<float>(i);
    // Each element now equals its own offset, so the result shows which positions were read.
    // Skipping 8 rows leaves rows 8 and 9, at 64 to 67 and 72 to 75; the padding at 68 to 71 must
    // not appear.
    const auto padded =
        MLMultiArray::wrap(storage.data(), {1, 10, 4}, MLMultiArrayDataType::float32, {80, 8, 1});
    EXPECT_EQ(LSEENDModel::extractProbabilities(*padded, 10, 4, 8),
              (std::vector<float>{64, 65, 66, 67, 72, 73, 74, 75}));
}

// One variant's step folder on a local hub.
class LSEENDModelHubTest : public testing::HubTest {
protected:
    testing::TemporaryDirectory staging{"voxtil-lseend-staging"};

    // The path is given without the repository's sub path, which is handed to the hub separately.
    // Files are served under the mapped revision, the one the test expects the download to ask
    // for.
    void publish(const std::string& relativeBundle) {
        const Repo repo = ModelNames::LSEEND::repo(ModelNames::LSEEND::Variant::ami);
        td::writeLSEENDBundle(staging.path() / relativeBundle);
        testing::parakeet::serveOnHub(hub, staging.path(), repo.remotePath(), repo.subPath(),
                                      ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    }
};

TEST_F(LSEENDModelHubTest, DownloadsAMissingModelOnceAndThenLoadsItFromTheCache) {
    publish("100ms/ls_eend_ami_100ms.mlmodelc");
    const Repo repo = ModelNames::LSEEND::repo(ModelNames::LSEEND::Variant::ami);
    const std::string relative = *repo.subPath() + "/100ms/ls_eend_ami_100ms.mlmodelc";
    // The cache mirrors the repository: models folder, repository folder, sub path, then the step
    // folder with the bundle.
    const fs::path expected = models.path() / repo.folderName() / relative;

    const auto model = LSEENDModel::loadFromHuggingFace(
        ModelNames::LSEEND::Variant::ami, ModelNames::LSEEND::StepSize::step100ms, models.path(),
        platform::coreml::MLComputeUnits::cpuOnly, {}, config);
    EXPECT_EQ(model->model()->url(), expected);
    EXPECT_EQ(model->metadata().chunkSize, 10);
    EXPECT_TRUE(logs.contains("INFO LS-EEND Model: Models not found in cache at " + expected.string() +
                              "; downloading " + relative + "…"));
    EXPECT_FALSE(hub.requests("/resolve/").empty());

    // Requests and log lines from the first load are dropped, so the checks below see the second
    // load alone.
    hub.clearRequests();
    logs.clear();
    LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami,
                                     ModelNames::LSEEND::StepSize::step100ms, models.path(),
                                     platform::coreml::MLComputeUnits::cpuOnly, {}, config);
    // A cached bundle must not cause even a listing request, so the load works without the hub.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(logs.contains("LS-EEND Model"));
}

TEST_F(LSEENDModelHubTest, AModelStillMissingAfterTheDownloadNamesWhereItWasExpected) {
    publish("100ms/ls_eend_ami_100ms.mlmodelc");
    const Repo repo = ModelNames::LSEEND::repo(ModelNames::LSEEND::Variant::ami);
    const std::string relative = *repo.subPath() + "/100ms/ls_eend_ami_100ms.mlmodelc";
    // One download learns how the folder is listed; from then on the hub lists it empty.
    testing::TemporaryDirectory probe{"voxtil-lseend-probe"};
    // This load uses a cache folder of its own, so the models folder stays empty and the later
    // call really has to download.
    LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami,
                                     ModelNames::LSEEND::StepSize::step100ms, probe.path(),
                                     platform::coreml::MLComputeUnits::cpuOnly, {}, config);
    const auto listings = hub.requests("/tree/");
    // Without a recorded listing the loop below would replace nothing and the final load would
    // find its files.
    ASSERT_FALSE(listings.empty());
    // An empty JSON list makes the folder look empty, so the download ends without an error and
    // the check after it has to raise one.
    for (const auto& listing : listings) hub.setCanned(listing.target, {200, {}, "[]"});

    const fs::path expected = models.path() / repo.folderName() / relative;
    try {
        LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami,
                                         ModelNames::LSEEND::StepSize::step100ms, models.path(),
                                         platform::coreml::MLComputeUnits::cpuOnly, {}, config);
        ADD_FAILURE() << "loaded";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::initializationFailed);
        EXPECT_EQ(std::string(error.what()), "HF download completed but mlmodelc missing at " +
                                                 expected.string() + ". Expected HF path: " + relative);
    }
}

}  // namespace
}  // namespace aurelon
