/*
 * Posts JSON through URLSession to a local test server, then checks what the server recorded or
 * how the call failed. Each test overrides http_proxy for its whole scope, so the machine's own
 * proxy setting plays no part.
 */
#include "platform/net/URLSession.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/TemporaryDirectory.h"
#include "testing/openai/OpenAIServer.h"

namespace platform::net {
namespace {

TEST(URLSessionPostTest, SendsTheBodyWithItsHeaders) {
    ::testing::ScopedEnvironment noProxy("http_proxy", nullptr);
    ::testing::OpenAIServer server;
    std::string large(5000, 'x');  // large enough that a client might ask to continue first
    URLRequest request(*URL::parse(server.baseURL() + "/chat/completions"), 10);
    request.httpMethod = "POST";
    request.setValue("application/json", "Content-Type");
    request.httpBody = R"({"model": "m", "padding": ")" + large + R"("})";

    URLSession session;
    auto [body, response] = session.data(request);
    EXPECT_EQ(response.statusCode, 200);
    const auto received = server.requests("/chat/completions");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].body, request.httpBody);
    EXPECT_EQ(received[0].header("Content-Type"), "application/json");
    // libcurl can add Expect: 100-continue to a large POST by itself and hold the body back for an
    // interim answer.
    EXPECT_FALSE(received[0].header("Expect").has_value());
}

TEST(URLSessionPostTest, TheIdleLimitHoldsAfterABodyWentOut) {
    ::testing::ScopedEnvironment noProxy("http_proxy", nullptr);
    ::testing::OpenAIServer server;
    server.enqueue("/chat/completions",
                   ::testing::OpenAIServer::stalled(::testing::OpenAIServer::chat("late")));
    URLRequest request(*URL::parse(server.baseURL() + "/chat/completions"), 1);
    request.httpMethod = "POST";
    request.setValue("application/json", "Content-Type");
    // Leading blanks are legal JSON, so these 20,002 bytes still parse as an empty object.
    request.httpBody = std::string(20'000, ' ') + "{}";

    URLSession session;
    // Taken before the upload, so the bound below covers sending and waiting: 1 second of idle
    // limit and 4 of slack.
    const auto start = std::chrono::steady_clock::now();
    try {
        auto [body, response] = session.data(request);
        // FAIL would return from the test here and skip the release of the stalled answer at the
        // end.
        ADD_FAILURE() << "a held answer must time out, got " << response.statusCode << " " << body;
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLError::Code::timedOut);
    }
    // An average over the last seconds would still count the body's bytes as movement well past
    // the limit; the limit is about the time since the last byte.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    server.releaseStalls();
}

}  // namespace
}  // namespace platform::net
