/*
 * Checks how the pack configuration is read, refused, written back and turned into call plans.
 * Cases start from one standard config as a JSON tree, change a key or so, write it to a temporary
 * directory and load it, so the parser and the file access are exercised too. A table drives the
 * refusals and tells errors about values from decoding errors. The call plan test also edits the
 * loaded struct directly, which bypasses the checks of load.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioPackConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/lfm3/PackFiles.h"

namespace aurelon {
namespace {

using Json = nlohmann::json;
using Plan = LFM3AudioPackConfig::CallPlan;

// write puts the file at one fixed path, so a second load in the same test reads the new content.
// standard() parses afresh on each call, so an edit to one tree does not reach the next.
class LFM3AudioPackConfigTest : public ::testing::Test {
protected:
    std::filesystem::path write(const Json& json) { return tmp_.write("assets/config.json", json.dump()); }
    LFM3AudioPackConfig load(const Json& json) { return LFM3AudioPackConfig::load(write(json)); }
    static Json standard() { return Json::parse(testing::lfm3::standardPackConfig()); }

    testing::TemporaryDirectory tmp_;
};

TEST_F(LFM3AudioPackConfigTest, ReadsEveryKeyAndWritesThemBack) {
    const auto config = load(standard());
    EXPECT_EQ(config.hiddenSize, 2048);
    EXPECT_EQ(config.vocabSize, 125'040);
    EXPECT_EQ(config.headDim, 64);
    EXPECT_EQ(config.cacheLen, 4160);
    EXPECT_EQ(config.fifoLen, 512);
    EXPECT_EQ(config.slidingWindow, 512);
    // The extra parentheses keep the commas inside the braces from being split into separate macro
    // arguments.
    EXPECT_EQ(config.rope.at("full"), (LFM3AudioPackConfig::Rope{1e6, 32}));
    EXPECT_EQ(config.rope.at("sliding"), (LFM3AudioPackConfig::Rope{1e4, 32}));
    EXPECT_EQ(config.embedding.file, "embed_tokens.f16.bin");
    EXPECT_EQ(config.embedding.shape, (std::vector<std::int64_t>{125'040, 2048}));
    // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
    // list.
    ASSERT_EQ(config.stages.size(), 2u);
    EXPECT_EQ(config.stages[1].package, "LFM3-B-C4160-int8b32.mlpackage");
    ASSERT_EQ(config.stages[0].functions.size(), 5u);
    EXPECT_EQ(config.stages[0].functions[1],
              (LFM3AudioPackConfig::Function{"prefill16", 16, 4160, "prefill", std::nullopt}));
    EXPECT_EQ(config.prefill, (LFM3AudioPackConfig::Prefill{{64, 16}, true}));
    // The numbers agree with the vocabulary: 16 chunks of 7815 make 125040.
    EXPECT_EQ(config.topk, (LFM3AudioPackConfig::TopK{8, 16, 7815}));
    EXPECT_EQ(config.head.package, "LFM3-Head-int8b32.mlpackage");

    // The written form reads back the same, and leaves absent optional keys out.
    EXPECT_EQ(LFM3AudioPackConfig::decode(config.encode()), config);
    const Json written = Json::parse(config.encode());
    // Shows that absence survives the round trip instead of being replaced by the cache length or
    // the function's own name.
    EXPECT_FALSE(written["stages"][0]["functions"][0].contains("span"));
    EXPECT_FALSE(written["stages"][0]["functions"][0].contains("calls"));
    EXPECT_EQ(written["prefill"]["pad_first"], true);
    auto noTopk = config;
    noTopk.topk.reset();
    EXPECT_FALSE(Json::parse(noTopk.encode()).contains("topk"));
}

TEST_F(LFM3AudioPackConfigTest, OptionalKeysAndExtraKeys) {
    Json json = standard();
    json.erase("topk");
    json["embedding"]["comment"] = "ignored";
    // A third kind beside the two that load asks for; it needs both keys, as a partial record is
    // refused.
    json["rope"]["local"] = {{"theta", 500.0}, {"pairs", 8}};
    const auto config = load(json);
    EXPECT_FALSE(config.topk.has_value());
    // Every entry of "rope" is a layer kind.
    EXPECT_EQ(config.rope.size(), 3u);
    EXPECT_EQ(config.rope.at("local"), (LFM3AudioPackConfig::Rope{500, 8}));
    // A null optional counts as absent.
    json["topk"] = nullptr;
    EXPECT_FALSE(load(json).topk.has_value());
}

TEST_F(LFM3AudioPackConfigTest, RefusesUnsupportedBackbonesAndBadFiles) {
    // message chooses the branch of the loop: with text, it must equal the whole invalidModel
    // message; when empty, key is the path to look for in a decoding error.
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        std::string message;  // empty: a decoding error naming `key`
        std::string key;
    };
    const std::string unexpected = "Invalid LFM3-Audio model: unexpected backbone pack config";
    // Each row changes one thing in an otherwise valid config, so the check it aims at is the one
    // that fires. The 64-bit limit itself, 9223372036854775807, still passes the integer reader
    // and is stopped by the later checks on head_dim and vocab_size.
    const Case cases[] = {
        {"hidden 4096", [](Json& j) { j["hidden_size"] = 4096; }, unexpected, ""},
        {"no sliding rope", [](Json& j) { j["rope"].erase("sliding"); }, unexpected, ""},
        {"no full rope", [](Json& j) { j["rope"].erase("full"); }, unexpected, ""},
        {"empty rope", [](Json& j) { j["rope"] = Json::object(); }, unexpected, ""},
        {"no stages", [](Json& j) { j["stages"] = Json::array(); }, unexpected, ""},
        // The head width sizes the rotary tables; a head never spans more than the row.
        {"head wider than the row", [](Json& j) { j["head_dim"] = 4096; },
         "Invalid LFM3-Audio model: head_dim 4096 is wider than hidden_size 2048", ""},
        {"head width near the 64-bit limit",
         [](Json& j) { j["head_dim"] = std::numeric_limits<std::int64_t>::max(); },
         "Invalid LFM3-Audio model: head_dim 9223372036854775807 is wider than hidden_size 2048", ""},
        // The vocabulary sizes the head's input, one value per token, and token ids are 32 bits.
        {"vocabulary past 32-bit ids", [](Json& j) { j["vocab_size"] = std::int64_t{1} << 31; },
         "Invalid LFM3-Audio model: vocab_size 2147483648 is not between 1 and 2147483647", ""},
        {"vocabulary near the 64-bit limit",
         [](Json& j) { j["vocab_size"] = std::numeric_limits<std::int64_t>::max(); },
         "Invalid LFM3-Audio model: vocab_size 9223372036854775807 is not between 1 and 2147483647", ""},
        {"empty vocabulary", [](Json& j) { j["vocab_size"] = 0; },
         "Invalid LFM3-Audio model: vocab_size 0 is not between 1 and 2147483647", ""},
        {"negative vocabulary", [](Json& j) { j["vocab_size"] = -1; },
         "Invalid LFM3-Audio model: vocab_size -1 is not between 1 and 2147483647", ""},
        {"no pad_first", [](Json& j) { j["prefill"].erase("pad_first"); }, "", "prefill.pad_first"},
        {"rope without theta",
         [](Json& j) {
             j["rope"]["local"] = {{"pairs", 8}};
         },
         "", "rope.local.theta"},
        {"fractional width", [](Json& j) { j["hidden_size"] = 2048.5; }, "", "hidden_size"},
        {"string q", [](Json& j) { j["stages"][1]["functions"][0]["q"] = "1"; }, "",
         "stages[1].functions[0].q"},
        {"no head", [](Json& j) { j.erase("head"); }, "", "head"},
        {"calls not texts",
         [](Json& j) {
             // Plain numbers in braces become an array, so the list check passes and item 0 fails
             // as not a string.
             j["stages"][0]["functions"][0]["calls"] = {1, 2};
         },
         "", "stages[0].functions[0].calls[0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = standard();
        c.edit(json);
        if (!c.message.empty()) {
            try {
                load(json);
                // Reached only when nothing was thrown; ADD_FAILURE records that and lets the
                // remaining cases run.
                ADD_FAILURE() << "loaded";
            } catch (const LFM3AudioError& error) {
                EXPECT_EQ(error.kind(), LFM3AudioError::Kind::invalidModel);
                EXPECT_EQ(error.what(), c.message);
            }
        } else {
            try {
                load(json);
                ADD_FAILURE() << "loaded";
            } catch (const LFM3AudioDecodingError& error) {
                // The quotes belong to the match: "head" with them is not found in "head_dim", so
                // a longer key cannot pass for the expected one.
                EXPECT_NE(std::string(error.what()).find("\"" + c.key + "\""), std::string::npos)
                    << error.what();
                EXPECT_NE(std::string(error.what()).find("config.json"), std::string::npos) << error.what();
            }
        }
    }

    // The ends of the range load as they stand.
    for (const std::int64_t vocab : {std::int64_t{1}, std::int64_t{2147483647}}) {
        Json json = standard();
        json["vocab_size"] = vocab;
        EXPECT_EQ(load(json).vocabSize, vocab);
    }

    // Written as raw text, since a JSON tree cannot hold an unclosed object.
    tmp_.write("assets/config.json", "{\"hidden_size\": 2048,");
    EXPECT_THROW(LFM3AudioPackConfig::load(tmp_ / "assets/config.json"), LFM3AudioDecodingError);
    // Nesting past any configuration's depth is refused before it is built, as malformed text is.
    tmp_.write("assets/config.json",
               "{\"topk\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    try {
        LFM3AudioPackConfig::load(tmp_ / "assets/config.json");
        ADD_FAILURE() << "loaded";
    } catch (const LFM3AudioDecodingError& error) {
        // The brackets are balanced, so the text is well formed apart from its depth. A list under
        // topk would be a decoding error as well, which is why the message is checked and not just
        // the type.
        EXPECT_NE(std::string(error.what()).find("nested deeper than 128 levels"), std::string::npos)
            << error.what();
    }
    try {
        // Nothing was written under other/. The message names the file alone, not its directory.
        LFM3AudioPackConfig::load(tmp_ / "other/config.json");
        ADD_FAILURE() << "loaded";
    } catch (const LFM3AudioError& error) {
        EXPECT_EQ(error.kind(), LFM3AudioError::Kind::modelNotFound);
        // Compares the characters; EXPECT_EQ on two C strings would compare pointers.
        EXPECT_STREQ(error.what(), "LFM3-Audio model not found: config.json");
    }
}

TEST_F(LFM3AudioPackConfigTest, CallPlansComeFromTheLastStage) {
    // Standard pack: decode, 16 (own span), 64, 13; "score" makes none.
    EXPECT_EQ(load(standard()).callPlans(), (std::vector<Plan>{{1, 4160, {"decode", "decode"}},
                                                               {16, 4160, {"prefill16", "prefill16"}},
                                                               {64, 4160, {"prefill64", "prefill64"}},
                                                               {13, 4160, {"prefill13", "prefill13"}}}));

    LFM3AudioPackConfig config = load(standard());
    // Differs from the 4160 in the file, so a plan with span 2048 must have taken it from this
    // field.
    config.cacheLen = 2048;
    // Has a role that would make a plan, so its absence from the result shows that the first stage
    // is not consulted.
    config.stages[0].functions = {{"onlyFirst", 8, std::nullopt, "prefill", std::nullopt}};
    config.stages[1].functions = {
        {"f", 1, std::nullopt, "decode", std::nullopt},
        {"g", 16, 512, "prefill", std::vector<std::string>{"a", "b"}},
        {"h", 16, 1024, "prefill", std::vector<std::string>{"a", "b"}},  // same calls as g: dropped
        {"s", 1, std::nullopt, "score", std::nullopt},
        {"k", 64, std::nullopt, "prefill", std::vector<std::string>{"x"}},  // shorter than the stages
    };
    // f has no calls list, so its name is repeated for the two stages. g keeps its span of 512,
    // and h is dropped despite its 1024. s has a role that makes no plan, and k keeps its single
    // call and takes the cache length.
    EXPECT_EQ(config.callPlans(),
              (std::vector<Plan>{{1, 2048, {"f", "f"}}, {16, 512, {"a", "b"}}, {64, 2048, {"x"}}}));

    config.stages.clear();
    EXPECT_TRUE(config.callPlans().empty());
}

}  // namespace
}  // namespace aurelon
