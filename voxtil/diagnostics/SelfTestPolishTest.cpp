/*
 * Tests both polish modes inside the test process. The script runs through a real HTTP client
 * against a local chat server, so the requests themselves can be examined. The cases mode runs
 * once against that server, for the way settings and key are found, and otherwise against a fake
 * client whose answers carry fixed times. Where the clock is real, withoutTimes puts # in place of
 * the measured figures before lines are compared.
 */
#include <gtest/gtest.h>


#include "testing/TemporaryDirectory.h"
#include "testing/app/FakeCleanup.h"
#include "testing/app/ModeProcessTestSupport.h"
#include "testing/openai/OpenAIServer.h"
#include "voxtil/cleanup/HttpPolishClient.h"
#include "voxtil/diagnostics/SelfTest.h"

namespace voxtil {
namespace {

using modetest::withoutTimes;

TEST(SelfTestPolishTest, ThePolishScriptRunsAgainstAChatService) {
    testing::OpenAIServer server;
    std::vector<std::string> lines;
    const int status = SelfTest::polish(server.baseURL(), [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(status, 0);
    const auto& samples = SelfTest::sampleTexts();
    // Samples 0, 2 and 3 are expected back unchanged, and just samples[1] in the server's polished
    // form.
    EXPECT_EQ(withoutTimes(lines),
              (std::vector<std::string>{
                  "warm_ms=#",
                  "pieces=2 words=[34, 30] first_piece_stable_when_text_grows=true",
                  "all_pieces_in_parallel_ms=#",
                  "ms=# in:  " + samples[0] + "\n       out: " + samples[0],
                  "ms=# in:  " + samples[1] + "\n       out: " + testing::OpenAIServer::polished(samples[1]),
                  "ms=# in:  " + samples[2] + "\n       out: " + samples[2],
                  "ms=# in:  " + samples[3] + "\n       out: " + samples[3],
              }));

    // The fixed stand-in provider with the placeholder key, never a stored one.
    const auto chats = server.requests("/chat/completions");
    // Two pieces of the dictation and four sample texts, with one request each.
    ASSERT_EQ(chats.size(), 2u + 4u);
    for (const auto& request : chats) {
        EXPECT_EQ(request.header("Authorization"), "Bearer demo-tok");
        EXPECT_EQ(request.json()["model"], "stand-in");
    }
    // The four samples carry the names hint; the pieces do not.
    const std::string lastSystem = chats.back().json()["messages"][0]["content"];
    // The last request is certain to be a sample, since the samples are sent after all the
    // parallel pieces have finished.
    EXPECT_NE(lastSystem.find("Thursday"), std::string::npos);
    // This single request comes from warming the client, which asks for headers and no body.
    ASSERT_EQ(server.requests("/models").size(), 1u);
    EXPECT_EQ(server.requests("/models")[0].method, "HEAD");
}

TEST(SelfTestPolishTest, AnAddressNobodyAnswersRejectsEverySample) {
    std::string deadAddress;
    {
        // The server is destroyed at the end of this block, which leaves a well-formed address
        // with nobody behind it.
        testing::OpenAIServer gone;
        deadAddress = gone.baseURL();
    }
    std::vector<std::string> lines;
    EXPECT_EQ(SelfTest::polish(deadAddress, [&](const std::string& line) { lines.push_back(line); }), 0);
    ASSERT_EQ(lines.size(), 7u);
    // The warm, pieces and parallel lines come first, so sample i - 3 belongs to line i. Failed
    // calls do not shorten the output or change the status of 0.
    for (std::size_t i = 3; i < 7; ++i) {
        EXPECT_EQ(withoutTimes(lines[i]),
                  "ms=# in:  " + SelfTest::sampleTexts()[i - 3] + "\n       out: (rejected, local text kept)");
    }
}

class SelfTestCasesTest : public ::testing::Test {
protected:
    int polishCases(PolishClient& client, const std::string& contents) {
        // No separate printer for problems is passed, so failure reasons land in lines too.
        return SelfTest::polishCases(folder.write("cases.json", contents), client,
                                     [this](const std::string& line) { lines.push_back(line); });
    }
    testing::TemporaryDirectory folder;
    std::vector<std::string> lines;
};

TEST_F(SelfTestCasesTest, EveryCaseAtBothLevelsThroughTheConfiguredProvider) {
    testing::OpenAIServer server;
    // The one queued error meets the first chat request, which is case one at the grammar level.
    // Later requests get normal answers, hence ok=1/3 there and ok=2/3 at the clean level, with
    // the entry lacking a text counted in both totals.
    server.enqueue("/chat/completions", testing::OpenAIServer::error(500, "overloaded"));
    PolishConfig config;
    config.baseURL = server.baseURL();
    config.model = "house-model";
    HttpPolishClient::Options options;
    options.loadConfig = [config] { return config; };
    options.loadKey = [] { return std::optional<std::string>("sk-stored"); };
    // Without a fixed configuration or key, the client has to take both from the two loaders in
    // options. The heading with house-model and the sk-stored header show that it did.
    HttpPolishClient client(std::nullopt, std::nullopt, options);

    EXPECT_EQ(polishCases(client, R"([{"id": "one", "text": "first case here"},
                                      {"id": "skipped"},
                                      {"id": "two", "text": "second case here"}])"),
              0);
    EXPECT_EQ(withoutTimes(lines), (std::vector<std::string>{
                                       "===== cloud: house-model",
                                       "[grammar/one] ms=#\n    out: (no usable answer, local text kept)",
                                       "[grammar/two] ms=#\n    out: Second case here.",
                                       "SUMMARY cloud_grammar: ok=1/3 median_ms=# slowest_ms=#",
                                       "[clean/one] ms=#\n    out: First case here.",
                                       "[clean/two] ms=#\n    out: Second case here.",
                                       "SUMMARY cloud_clean: ok=2/3 median_ms=# slowest_ms=#",
                                   }));
    // Compared with its raw time, because withoutTimes would hide that a refused answer shows 0.
    EXPECT_EQ(lines.at(1), "[grammar/one] ms=0\n    out: (no usable answer, local text kept)");
    for (const auto& request : server.requests("/chat/completions"))
        EXPECT_EQ(request.header("Authorization"), "Bearer sk-stored");
}

TEST_F(SelfTestCasesTest, TheSummaryTakesTheUpperMiddleAndTheSlowestAnswer) {
    testing::app::FakePolishClient client;
    client.key = true;
    // Answers are looked up by the text of the case, and each carries its own time, so the medians
    // do not depend on how fast the test runs.
    client.answers = {{"a", {"A.", 120.9}}, {"b", {"B.", 80.2}}, {"c", {"C.", 95.0}}};
    ASSERT_EQ(polishCases(client, R"([{"id": "1", "text": "a"}, {"id": "2", "text": "b"}])"), 0);
    // The times sort to 80.2 and 120.9, and the upper one serves as median and slowest, cut to
    // 120.
    EXPECT_EQ(lines.at(3), "SUMMARY cloud_grammar: ok=2/2 median_ms=120 slowest_ms=120");
    lines.clear();
    ASSERT_EQ(polishCases(client, R"([{"id": "1", "text": "a"}, {"id": "2", "text": "b"},
                                      {"id": "3", "text": "c"}])"),
              0);
    // With a third case the summary moves one line down, and 80.2, 95.0, 120.9 have 95 in the
    // middle.
    EXPECT_EQ(lines.at(4), "SUMMARY cloud_grammar: ok=3/3 median_ms=95 slowest_ms=120");
    EXPECT_EQ(lines.at(1), "[grammar/1] ms=120\n    out: A.");
}

TEST_F(SelfTestCasesTest, WhatStopsTheModeIsPrintedAndFails) {
    testing::app::FakePolishClient client;
    client.key = true;
    // A numeric id makes the whole file unreadable. The key is set here, so the file is the sole
    // reason for stopping.
    EXPECT_EQ(polishCases(client, R"([{"id": 7, "text": "numeric id"}])"), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"could not read the cases file"});
    EXPECT_EQ(client.warms, 0);

    lines.clear();
    client.key = false;
    // The empty array is a readable file, so this failure comes from the key check.
    EXPECT_EQ(polishCases(client, "[]"), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"no API key stored"});

    // An empty array: the heading alone.
    lines.clear();
    client.key = true;
    EXPECT_EQ(polishCases(client, "[]"), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"===== cloud: test-model"});
    // Cases nobody answers: their lines, and no summary.
    lines.clear();
    // The fake has no entry for this text and gives no answer at either level.
    EXPECT_EQ(polishCases(client, R"([{"id": "x", "text": "unanswered"}])"), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"===== cloud: test-model",
                                               "[grammar/x] ms=0\n    out: (no usable answer, local text kept)",
                                               "[clean/x] ms=0\n    out: (no usable answer, local text kept)"}));
}

}  // namespace
}  // namespace voxtil
