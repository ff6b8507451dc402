#include "aurelon/diarizer/clustering/SpeakerStoredForms.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace aurelon {
namespace {

using Date = Speaker::Date;
using namespace std::chrono;

const Date epoch2001 = Date(seconds(978'307'200));

const char* const segmentA = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

TEST(SpeakerStoredFormsTest, GoldenTextWithDatesSinceTwoThousandOne) {
    Speaker speaker(std::string("3"), std::string("Ana"), std::vector<float>{0.5f, -0.5f, 0.5f, 0.5f}, 12.5f,
                    epoch2001 + seconds(86'400), epoch2001 + milliseconds(90'061'250), true);
    speaker.updateCount = 4;
    speaker.rawEmbeddings.push_back(RawEmbedding::stored(segmentA, {0.5f, -0.25f}, epoch2001 - seconds(1)));
    const std::string golden =
        R"({"createdAt":86400.0,"currentEmbedding":[0.5,-0.5,0.5,0.5],"duration":12.5,)"
        R"("id":"3","isPermanent":true,"name":"Ana","rawEmbeddings":[{"embedding":[0.5,-0.25],)"
        R"("segmentId":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","timestamp":-1.0}],"updateCount":4,)"
        R"("updatedAt":90061.25})";
    EXPECT_EQ(nlohmann::json(speaker).dump(), golden);

    const Speaker read = nlohmann::json::parse(golden).get<Speaker>();
    EXPECT_EQ(read.id, "3");
    EXPECT_EQ(read.name, "Ana");
    EXPECT_EQ(read.currentEmbedding, speaker.currentEmbedding);
    EXPECT_EQ(read.duration, 12.5f);
    EXPECT_EQ(read.createdAt, speaker.createdAt);
    EXPECT_EQ(read.updatedAt, speaker.updatedAt);
    EXPECT_EQ(read.updateCount, 4);
    EXPECT_TRUE(read.isPermanent);
    ASSERT_EQ(read.rawEmbeddings.size(), 1u);
    EXPECT_EQ(read.rawEmbeddings[0].segmentId, segmentA);
    EXPECT_EQ(read.rawEmbeddings[0].embedding, (std::vector<float>{0.5f, -0.25f}));  // not normalised
    EXPECT_EQ(read.rawEmbeddings[0].timestamp, epoch2001 - seconds(1));
}

TEST(SpeakerStoredFormsTest, ReadingTakesValuesAsStored) {
    // Not renormalised, not capped, lower-case UUIDs taken in their canonical form.
    nlohmann::json raws = nlohmann::json::array();
    for (int i = 0; i < 60; ++i)
        raws.push_back({{"segmentId", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c" + std::to_string(10 + i)},
                        {"embedding", {2.0, 0.0}},
                        {"timestamp", 1000.0 + i}});
    const nlohmann::json stored = {{"id", "x"},
                                   {"name", ""},
                                   {"currentEmbedding", {3.0, 4.0}},
                                   {"duration", 1},
                                   {"createdAt", 0},
                                   {"updatedAt", 0.5},
                                   {"updateCount", 77},
                                   {"rawEmbeddings", raws},
                                   {"isPermanent", false}};
    Speaker speaker = stored.get<Speaker>();
    EXPECT_EQ(speaker.currentEmbedding, (std::vector<float>{3, 4}));
    ASSERT_EQ(speaker.rawEmbeddings.size(), 60u);
    EXPECT_EQ(speaker.rawEmbeddings[0].segmentId, "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C10");
    EXPECT_EQ(speaker.rawEmbeddings[0].embedding, (std::vector<float>{2, 0}));
    EXPECT_EQ(speaker.updatedAt, epoch2001 + milliseconds(500));

    // An accepted update drops the front entry and appends one: still 60.
    speaker.updateMainEmbedding(1.0f, std::vector<float>{0, 1}, segmentA, 0.9f, epoch2001 + seconds(5000));
    ASSERT_EQ(speaker.rawEmbeddings.size(), 60u);
    EXPECT_EQ(speaker.rawEmbeddings.front().timestamp, epoch2001 + seconds(1001));
    EXPECT_EQ(speaker.rawEmbeddings.back().segmentId, segmentA);
    EXPECT_EQ(speaker.updateCount, 78);

    // Written and read again, the record keeps all of it.
    const Speaker again = nlohmann::json::parse(nlohmann::json(speaker).dump()).get<Speaker>();
    EXPECT_EQ(again.rawEmbeddings.size(), 60u);
    EXPECT_EQ(again.currentEmbedding, speaker.currentEmbedding);
    EXPECT_EQ(again.updatedAt, speaker.updatedAt);
}

// Every key, at the top level and inside a raw embedding, is required, and a failure names it.
TEST(SpeakerStoredFormsTest, MissingKeysAndWrongKindsFailNamingTheKey) {
    Speaker speaker(std::string("1"), std::string("One"), std::vector<float>{1, 0}, 1.0f, epoch2001,
                    epoch2001);
    speaker.rawEmbeddings.push_back(RawEmbedding::stored(segmentA, {1, 0}, epoch2001));
    const nlohmann::json valid = speaker;
    ASSERT_NO_THROW((void)valid.get<Speaker>());

    struct Case {
        std::string key;
        nlohmann::json form;
    };
    std::vector<Case> cases;
    for (const auto& [key, value] : valid.items()) {
        auto missing = valid;
        missing.erase(key);
        cases.push_back({key, missing});
        auto wrong = valid;
        wrong[key] = value.is_string() ? nlohmann::json(1) : nlohmann::json("text");
        cases.push_back({key, wrong});
    }
    for (const auto& [key, value] : valid["rawEmbeddings"][0].items()) {
        auto missing = valid;
        missing["rawEmbeddings"][0].erase(key);
        cases.push_back({key, missing});
        auto wrong = valid;
        wrong["rawEmbeddings"][0][key] = value.is_string() ? nlohmann::json(1) : nlohmann::json("text");
        cases.push_back({key, wrong});
    }
    const std::pair<const char*, nlohmann::json> wrongValues[] = {
        {"segmentId", "not-a-uuid"},
        {"segmentId", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4G"},
        {"segmentId", "0A1B2C3D04E5F-4A6B-8C7D-9E0F1A2B3C4D"},
        {"timestamp", 1e300},  // beyond what the system clock holds
        {"updateCount", 2.5},
        {"isPermanent", 1},
        {"duration", 1e40},
        {"currentEmbedding", nlohmann::json::array({nullptr})},
        {"rawEmbeddings", nlohmann::json::object()},
    };
    for (const auto& [key, value] : wrongValues) {
        auto wrong = valid;
        if (std::string(key) == "segmentId" || std::string(key) == "timestamp")
            wrong["rawEmbeddings"][0][key] = value;
        else
            wrong[key] = value;
        cases.push_back({key, wrong});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form.dump());
        try {
            (void)c.form.get<Speaker>();
            ADD_FAILURE() << "read";
        } catch (const nlohmann::json::exception& error) {
            EXPECT_NE(std::string(error.what()).find("'" + c.key + "'"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace aurelon
