/*
 * Runs the bench against a local server that answers each variant in its own way, and compares the
 * printed lines word for word. The first test covers the figures, the order of the requests and
 * what they contain. The second goes through the reasons for refusing to start and checks that the
 * server received nothing.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "testing/openai/OpenAIServer.h"
#include "voxtil/cleanup/PolishMessages.h"
#include "voxtil/diagnostics/SelfTest.h"

namespace voxtil {
namespace {

using testing::OpenAIServer;

// One server-sent event; the blank line at its end is what completes it.
std::string eventLine(const nlohmann::json& data) {
    return "data: " + data.dump() + "\n\n";
}

// The provider's time passes on a virtual clock, moved by the server before it answers, so every
// figure of the bench is known in advance.
TEST(SelfTestBenchTest, FourVariantsInterleavedWithTheirMediansTiersAndStatuses) {
    platform::dispatch::ManualClock clock;
    OpenAIServer server;
    std::mutex mutex;
    std::map<std::string, int> runs;
    std::vector<std::string> order;
    server.setResponder([&](const OpenAIServer::Request& request) {
        // Held for the whole answer, so the run counters, the recorded order and the clock steps
        // stay consistent with each other.
        std::lock_guard lock(mutex);
        if (request.path == "/models") {
            // Nothing else moves the clock during the warm-up, so these 30 ms are exactly the
            // connection_setup_ms printed.
            clock.advance(std::chrono::milliseconds(30));
            return OpenAIServer::Answer{};
        }
        const nlohmann::json body = request.json();
        const std::string system = body["messages"][0]["content"];
        const std::string user = body["messages"][1]["content"];
        // The variant is recognised from the request body alone. Each of the three checks below
        // matches a single variant, so their order does not matter; the long text with the usual
        // prompt and a tier is what remains.
        std::string variant = "configured37";
        if (user.find("me and him") != std::string::npos) variant = "configured13";
        if (system == SelfTest::benchOneLinePrompt) variant = "oneLine";
        if (!body.contains("service_tier")) variant = "noTier";
        order.push_back(variant);
        const int run = runs[variant]++;
        if (variant == "configured37") {
            // Sorted, these are 900, 950, 1000, 1100, 1200 and 3000. The count is even, so the
            // expected 1100 pins the upper median; a lower one would give 1000. The slow 3000
            // shows only as the maximum.
            const int totals[] = {900, 1000, 3000, 950, 1200, 1100};
            // Time passes before the answer starts and not while it streams, so the first word and
            // the total come out equal.
            clock.advance(std::chrono::milliseconds(totals[run]));
            return OpenAIServer::chatStream({"So ", "basically"}, "priority", 120, 40);
        }
        if (variant == "noTier") {
            clock.advance(std::chrono::milliseconds(500));
            // Runs 0, 2 and 4 succeed and runs 1, 3 and 5 fail, which gives ok=3/6 and both
            // statuses in the list.
            return run % 2 == 0 ? OpenAIServer::chatStream({"Fine."}, "default", 100, 30)
                                : OpenAIServer::error(500, "overloaded");
        }
        // No run of this variant succeeds, which covers the line made without a single usable
        // sample: zeros and the tier "?".
        if (variant == "configured13") return OpenAIServer::error(429, "slow down");
        // No tier ever reported, and an empty first delta before the text.
        clock.advance(std::chrono::milliseconds(700));
        OpenAIServer::Answer answer;
        answer.contentType = "text/event-stream";
        // The line that is not JSON and the comment line must not disturb the answer. The usage
        // names only prompt tokens, so the output count stays at 0.
        answer.chunks = {eventLine({{"choices", {{{"delta", {{"content", ""}}}}}}}),
                         "data: not json\n\n", ": a comment line\n",
                         eventLine({{"choices", {{{"delta", {{"content", "Fixed"}}}}}}}),
                         eventLine({{"choices", nlohmann::json::array()}, {"usage", {{"prompt_tokens", 50}}}}),
                         "data: [DONE]\n\n"};
        return answer;
    });

    PolishConfig config;
    config.baseURL = server.baseURL();
    config.model = "configured-model";
    // The tier has to be present, or the server above would take every request for the variant
    // without one. "model" collides with a field the bench sets itself, and the null seed shows
    // that null is sent, not dropped.
    config.extra = {{"service_tier", "priority"}, {"model", "extra-model"}, {"temperature", 0}, {"seed", nullptr}};
    std::vector<std::string> lines;
    const int status = SelfTest::polishBench(
        std::string("sk-bench"), config, [&](const std::string& line) { lines.push_back(line); }, clock);
    EXPECT_EQ(status, 0);
    // The first line names the model from config.model, although the requests carry the one from
    // the extra fields.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "model=configured-model connection_setup_ms=30",
                         "as_configured_37_words: ok=6/6 first_word_ms=1100 total_ms median=1100 min=900 max=3000 "
                         "tier=priority tokens_in=120 out=40 statuses=[200]",
                         "no_service_tier_37_words: ok=3/6 first_word_ms=500 total_ms median=500 min=500 max=500 "
                         "tier=default tokens_in=100 out=30 statuses=[200, 500]",
                         "as_configured_13_words: ok=0/5 first_word_ms=0 total_ms median=0 min=0 max=0 tier=? "
                         "tokens_in=0 out=0 statuses=[429]",
                         "one_line_prompt_37_words: ok=5/5 first_word_ms=700 total_ms median=700 min=700 max=700 "
                         "tier=? tokens_in=50 out=0 statuses=[200]",
                     }));

    // Passes 0 to 4 run all four variants in order, pass 5 only the two with six runs.
    std::vector<std::string> expectedOrder;
    for (int pass = 0; pass < 5; ++pass)
        for (const char* v : {"configured37", "noTier", "configured13", "oneLine"}) expectedOrder.push_back(v);
    expectedOrder.push_back("configured37");
    expectedOrder.push_back("noTier");
    EXPECT_EQ(order, expectedOrder);

    const auto requests = server.requests("/chat/completions");
    // 6 + 6 + 5 + 5 runs: an answer of 429 or 500 is counted once and not tried again.
    ASSERT_EQ(requests.size(), 22u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Authorization"), "Bearer sk-bench");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        const nlohmann::json body = request.json();
        EXPECT_EQ(body["model"], "extra-model");  // an extra field replaces the configured one
        EXPECT_EQ(body["stream"], true);
        EXPECT_EQ(body["stream_options"], (nlohmann::json{{"include_usage", true}}));
        // The body is const, where operator[] requires the key to exist, so contains has to come
        // first.
        EXPECT_TRUE(body.contains("seed") && body["seed"].is_null());
        EXPECT_EQ(body["temperature"], 0);
    }
    const nlohmann::json first = requests[0].json();
    EXPECT_EQ(first["messages"][0]["content"], PolishMessages::instructions(PolishLevel::clean));
    EXPECT_EQ(first["messages"][1]["content"], std::string("<dictation>") + SelfTest::benchLongText + "</dictation>");
    EXPECT_EQ(first["service_tier"], "priority");
    const auto warm = server.requests("/models");
    ASSERT_EQ(warm.size(), 1u);
    EXPECT_EQ(warm[0].method, "HEAD");
    // The warm-up request must go out without the key.
    EXPECT_EQ(warm[0].header("Authorization"), std::nullopt);
}

TEST(SelfTestBenchTest, WhatStopsTheBenchIsPrintedAndNothingIsSent) {
    OpenAIServer server;
    PolishConfig chat;
    // The other configurations are copies of this one with a single field changed, so each case is
    // stopped by one particular check.
    chat.baseURL = server.baseURL();
    PolishConfig responses = chat;
    responses.api = "responses";
    PolishConfig broken = chat;
    broken.baseURL = "no address at all";
    PolishConfig clearText = chat;
    clearText.baseURL = "http://192.0.2.1/v1";  // another machine, without TLS
    struct Case {
        std::optional<std::string> key;
        PolishConfig config;
        std::string line;
    };
    const Case cases[] = {
        {std::nullopt, chat, "no API key stored"},
        {"sk-1", responses, "the bench needs the chat API"},
        {"sk-1", broken, "the bench needs the chat API"},
        {"sk-1", clearText, "the bench sends the key only over https or to this machine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> lines;
        // No separate problem printer is given, so the reason arrives through print. The default
        // system clock does no harm here, as the bench returns before it times anything.
        EXPECT_EQ(SelfTest::polishBench(c.key, c.config, [&](const std::string& line) { lines.push_back(line); }), 1);
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
    // Only the first two cases point at this server; for those, a request sent despite the refusal
    // would be seen here.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace voxtil
