/*
 * Runs the manager end to end with generated models whose logits follow a scripted rule. Each
 * model is written into a temporary folder, loaded and given to the constructor, so the manager's
 * static load functions are not used here. The tests cover the choice and truncation, the contract
 * checked at construction, the checks on produced outputs, and cancellation.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "aurelon/decision/tiller7forms/Tiller7FormsManager.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/tiller/TillerModels.h"

namespace aurelon {
namespace {

using testing::tiller::TillerModelOptions;

class Tiller7FormsManagerTest : public ::testing::Test {
protected:
    ::testing::TemporaryDirectory folder{"voxtil-tiller"};
    // Gives each model its own name, tiller0, tiller1 and so on, so a test that writes several
    // does not overwrite an earlier one.
    int written = 0;

    std::shared_ptr<platform::coreml::MLModel> model(const TillerModelOptions& options = {}) {
        const auto path = folder / ("tiller" + std::to_string(written++) + ".mlmodelc");
        testing::tiller::writeTillerModel(path, options);
        return platform::coreml::MLModel::load(path);
    }
};

TEST_F(Tiller7FormsManagerTest, TheOptionTheModelScoresHighestIsChosen) {
    Tiller7FormsManager manager(model());
    // The winner sits in the middle, so neither the initial index 0 nor a bias to the last option
    // would pass.
    const std::vector<std::string> options{"a", "zz", "b"};
    const auto result = manager.score("Which one?", options);
    EXPECT_EQ(result.selectedIndex, 1);
    EXPECT_EQ(result.selectedOption, "zz");
    ASSERT_EQ(result.logits.size(), 3u);
    ASSERT_EQ(result.probabilities.size(), 3u);
    ASSERT_EQ(result.rawProbabilities.size(), 3u);
    double sum = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // Logits pass through unchanged, so equality is exact; the two probability sets are
        // computed separately, by the model and from the logits, and may differ slightly.
        EXPECT_EQ(result.logits[i], testing::tiller::scriptedLogit(options[i]));
        EXPECT_NEAR(result.rawProbabilities[i], result.probabilities[i], 1e-6);
        sum += result.probabilities[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_FALSE(result.contextWasTruncated);
    EXPECT_TRUE(result.truncatedOptionIndices.empty());

    // The winner follows the text; a long winner comes back whole although the model saw 96 bytes.
    const std::string longOption(120, 'z');
    // 300 context bytes exceed the limit of 224 and 120 option bytes the limit of 96, so both
    // kinds of truncation happen in one request.
    const auto cut = manager.score(std::string(300, 'q'), {"y", longOption, "zzz"});
    EXPECT_EQ(cut.selectedIndex, 1);
    EXPECT_EQ(cut.selectedOption, longOption);
    EXPECT_EQ(cut.logits[1], testing::tiller::scriptedLogit(longOption.substr(0, 96)));
    EXPECT_TRUE(cut.contextWasTruncated);
    EXPECT_EQ(cut.truncatedOptionIndices, std::vector<int>{1});
}

TEST_F(Tiller7FormsManagerTest, OnlyModelsThatKeepTheContractAreAccepted) {
    struct Case {
        const char* name;
        TillerModelOptions options;
        std::optional<std::string> detail;
    };
    // Starts from the default options and applies one change, so a refusal can be traced to that
    // change.
    auto with = [](auto change) {
        TillerModelOptions options;
        change(options);
        return options;
    };
    const Case cases[] = {
        {"the contract", {}, std::nullopt},
        {"an extra output", with([](auto& o) { o.extraOutput = true; }), std::nullopt},
        {"a fourth input", with([](auto& o) { o.fourthInput = true; }), "Unexpected input names"},
        {"float option ids", with([](auto& o) { o.optionIdsFloat = true; }),
         "Unexpected shape or type for option_ids"},
        {"narrow option ids", with([](auto& o) { o.narrowOptionIds = true; }),
         "Unexpected shape or type for option_ids"},
        {"flat probabilities", with([](auto& o) { o.flatProbabilities = true; }),
         "Unexpected shape or type for probabilities"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Tiller7FormsManager manager(model(c.options));
            // Reached only when the constructor accepted the model, so a case that expects an
            // error fails here.
            EXPECT_FALSE(c.detail) << "accepted";
            EXPECT_EQ(manager.score("c", {"a", "b"}).selectedIndex, 1);
        } catch (const Tiller7FormsError& error) {
            // ASSERT leaves the test before an empty detail would be dereferenced below.
            ASSERT_TRUE(c.detail) << error.what();
            EXPECT_EQ(error, Tiller7FormsError::invalidModel(*c.detail));
        }
    }
}

TEST_F(Tiller7FormsManagerTest, OutputsThatFailTheirChecksAreReported) {
    struct Case {
        const char* name;
        TillerModelOptions options;
        std::string detail;
    };
    auto with = [](auto change) {
        TillerModelOptions options;
        change(options);
        return options;
    };
    // These models get past the constructor and fail in score. readOutput catches the flat array;
    // the other three cases are refused by Tiller7FormsOutput.
    const Case cases[] = {
        {"produced flat", with([](auto& o) { o.undeclaredFlatProbabilities = true; }),
         "probabilities must be float32 [1, 32]"},
        {"infinite logits", with([](auto& o) { o.fault = TillerModelOptions::Fault::infiniteLogits; }),
         "Model outputs contain a nonfinite value"},
        {"doubled", with([](auto& o) { o.fault = TillerModelOptions::Fault::probabilitiesDoubled; }),
         "Probabilities must be between zero and one"},
        {"padding mass", with([](auto& o) { o.fault = TillerModelOptions::Fault::paddingMass; }),
         "Padded options received probability mass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the try block, so an error from the constructor cannot pass for an output
        // error.
        Tiller7FormsManager manager(model(c.options));
        try {
            manager.score("context", {"one", "two", "three"});
            ADD_FAILURE() << "accepted";
        } catch (const Tiller7FormsError& error) {
            EXPECT_EQ(error, Tiller7FormsError::invalidOutput(c.detail));
        }
    }
}

TEST_F(Tiller7FormsManagerTest, AStoppedCallerFailsBeforeAnyWorkAndTheManagerGoesOn) {
    Tiller7FormsManager manager(model());
    std::stop_source stop;
    stop.request_stop();
    // Even a bad request reports the stop: nothing was looked at.
    EXPECT_THROW(manager.score("", {}, stop.get_token()), platform::dispatch::CancellationError);
    // The throw releases the lock, so the same manager can serve the next call.
    EXPECT_THROW(manager.score("", {"a", "b"}), Tiller7FormsError);
    EXPECT_EQ(manager.score("c", {"b", "a"}).selectedIndex, 0);
}

}  // namespace
}  // namespace aurelon
