// The polish modes that use the stored API key, run as processes of their own inside the test
// desktop, whose keyring holds a key the test stored.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/app/ModeProcessTestSupport.h"
#include "testing/openai/OpenAIServer.h"
#include "voxtil/cleanup/PolishKey.h"
#include "voxtil/diagnostics/SelfTest.h"

namespace voxtil {
namespace {

using modetest::ModeProcess;
using modetest::withoutTimes;
using Lines = std::vector<std::string>;

// Differs from the placeholder key of the polish test, so a request shows which of the two it
// carried.
constexpr const char* storedKey = "sk-desk-7f3a";

// Stores the key and writes a polish.json that points at the local server before each test. The
// child process receives neither as an argument and has to find both itself.
class SelfTestKeyDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(PolishKey::save(storedKey));
        // Read back before any child looks: the keyring has answered for the item by then.
        ASSERT_EQ(PolishKey::load(), std::optional<std::string>(storedKey));
        std::filesystem::create_directories(process.supportDirectory());
        // With no extra fields there is no service tier to leave out, so the bench variants with
        // and without it send the same body here.
        const nlohmann::json config{
            {"api", "chat"}, {"base_url", server.baseURL()}, {"model", "desk-model"}, {"extra", nlohmann::json::object()}};
        process.home().write("data/Voxtil/polish.json", config.dump());
    }
    // Runs after a failed test or set-up as well, so the key does not stay behind in the keyring
    // for the next test.
    void TearDown() override { PolishKey::remove(); }

    // Declared before the process and therefore destroyed after it.
    testing::OpenAIServer server;
    ModeProcess process;
};

TEST_F(SelfTestKeyDesktopTest, PolishCasesUseTheConfiguredProviderAndTheStoredKey) {
    const auto cases = process.home().write("cases.json", R"([{"id": "a", "text": "hello there"},
                                                              {"id": "b", "text": "good morning"}])");
    const auto outcome = process.run({"--polishcases", cases.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(withoutTimes(outcome.lines()),
              (Lines{"===== cloud: desk-model", "[grammar/a] ms=#", "    out: Hello there.", "[grammar/b] ms=#",
                     "    out: Good morning.", "SUMMARY cloud_grammar: ok=2/2 median_ms=# slowest_ms=#", "[clean/a] ms=#",
                     "    out: Hello there.", "[clean/b] ms=#", "    out: Good morning.",
                     "SUMMARY cloud_clean: ok=2/2 median_ms=# slowest_ms=#"}));
    const auto requests = server.requests("/chat/completions");
    // Two cases at two levels, grammar and clean, with one request for each.
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + storedKey);
}

TEST_F(SelfTestKeyDesktopTest, PolishBenchMeasuresEveryVariantWithTheStoredKey) {
    const auto outcome = process.run({"--polishbench"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const Lines lines = outcome.lines();
    // One line for the model and the connection, then one for each of the four variants.
    ASSERT_EQ(lines.size(), 5u) << outcome.out;
    EXPECT_EQ(withoutTimes(lines[0]), "model=desk-model connection_setup_ms=#");
    // The server reports the same tier and token counts for each answer, so one ending fits all
    // four lines. The times are real in a separate process and differ from run to run, which is
    // why they are masked.
    const std::string rest = " min=# max=# tier=default tokens_in=10 out=5 statuses=[200]";
    EXPECT_EQ(withoutTimes(lines[1]), "as_configured_37_words: ok=6/6 first_word_ms=# total_ms median=#" + rest);
    EXPECT_EQ(withoutTimes(lines[2]), "no_service_tier_37_words: ok=6/6 first_word_ms=# total_ms median=#" + rest);
    EXPECT_EQ(withoutTimes(lines[3]), "as_configured_13_words: ok=5/5 first_word_ms=# total_ms median=#" + rest);
    EXPECT_EQ(withoutTimes(lines[4]), "one_line_prompt_37_words: ok=5/5 first_word_ms=# total_ms median=#" + rest);
    // This loop would also pass without any requests; the ok counts above are what show that they
    // arrived.
    for (const auto& request : server.requests("/chat/completions"))
        EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + storedKey);
}

// The keyring holds the stored key during this test too, so the mode could find it if it looked.
TEST_F(SelfTestKeyDesktopTest, PolishTestNeverSendsTheStoredKey) {
    const auto outcome = process.run({"--polishtest", server.baseURL()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const auto requests = server.requests();
    // Without a request the search below would succeed without having examined anything.
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        // The search covers requests to all paths, with their header values and bodies, and not
        // just the Authorization header of the chat calls.
        for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find(storedKey), std::string::npos) << name;
        EXPECT_EQ(request.body.find(storedKey), std::string::npos);
    }
    EXPECT_EQ(server.requests("/chat/completions").front().header("Authorization"), "Bearer demo-tok");
}

}  // namespace
}  // namespace voxtil
