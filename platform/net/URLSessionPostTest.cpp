#include "platform/net/URLSession.h"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(received[0].header("Expect").has_value());
}

}  // namespace
}  // namespace platform::net
