/*
 * Checks how sessions reuse, limit and release HTTP connections by sending real requests to a
 * local test server and comparing the number of connections it accepted. The first test runs a
 * table of request sequences one after another against the same server. The other two queue
 * stalled replies to hold connections busy, so they must wait for the stalls before acting and
 * release them before joining the held threads.
 */
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net/URLSession.h"
#include "testing/TemporaryDirectory.h"
#include "testing/openai/OpenAIServer.h"

namespace platform::net {
namespace {

// GoogleTest builds a new fixture for each test, so the server is shared by the cases of one table
// but not between tests.
class URLSessionConnectionTest : public ::testing::Test {
public:  // the cases' functions send through the fixture
    URLRequest request(const std::string& method, const std::string& path) const {
        URLRequest r(*URL::parse(server.baseURL() + path), 30);
        r.httpMethod = method;
        // Only POST carries a body; HEAD goes out with the method and URL alone.
        if (method == "POST") {
            r.setValue("application/json", "Content-Type");
            r.httpBody = R"({"model": "test-model", "messages": []})";
        }
        return r;
    }

    ::testing::ScopedEnvironment noHttpProxy{"http_proxy", nullptr};
    ::testing::OpenAIServer server;
};

// The requests of a session after the first ride on its open connection; the server counts the
// connections it accepted.
TEST_F(URLSessionConnectionTest, ASessionKeepsItsConnectionForTheNextRequests) {
    URLSessionConfiguration closing;
    closing.connectionIdleTimeout = 0;
    struct Case {
        const char* name;
        // Takes the fixture as a parameter because the table's lambdas do not capture this.
        std::function<void(URLSessionConnectionTest&)> send;
        std::size_t connections;
    };
    const Case cases[] = {
        {"a warm-up and two requests on one session",
         [](URLSessionConnectionTest& t) {
             URLSession session;
             session.data(t.request("HEAD", "/models"));
             session.data(t.request("POST", "/chat/completions"));
             session.data(t.request("POST", "/chat/completions"));
         },
         1},
        {"copies of a session share its connections",
         [](URLSessionConnectionTest& t) {
             URLSession session;
             const URLSession copy = session;
             session.data(t.request("HEAD", "/models"));
             copy.data(t.request("POST", "/chat/completions"));
         },
         1},
        {"tasks of temporary sessions have a connection each",
         [](URLSessionConnectionTest& t) {
             // The temporary session is gone after this statement, but the task still shares its
             // pool. The next temporary session has a pool of its own and cannot find that
             // connection, hence 2.
             auto task = URLSession().dataTask(t.request("HEAD", "/models"), nullptr);
             task->run();
             URLSession().data(t.request("HEAD", "/models"));
         },
         2},
        {"two sessions have a connection each",
         [](URLSessionConnectionTest& t) {
             URLSession first, second;
             first.data(t.request("HEAD", "/models"));
             second.data(t.request("HEAD", "/models"));
             // Goes back to the first session, whose connection is still open, so three requests
             // make 2 connections and not 3.
             first.data(t.request("HEAD", "/models"));
         },
         2},
        {"without idle time nothing is kept",
         [closing](URLSessionConnectionTest& t) {
             // With an idle time of 0 each of the three requests has to connect anew, which gives
             // 3.
             URLSession session(closing);
             session.data(t.request("HEAD", "/models"));
             session.data(t.request("POST", "/chat/completions"));
             session.data(t.request("POST", "/chat/completions"));
         },
         3},
        {"an idle time without end keeps the connection",
         [](URLSessionConnectionTest& t) {
             URLSessionConfiguration endless;
             endless.connectionIdleTimeout = std::numeric_limits<double>::infinity();
             URLSession session(endless);
             session.data(t.request("HEAD", "/models"));
             session.data(t.request("POST", "/chat/completions"));
         },
         1},
        {"an error status ends cleanly and keeps the connection",
         [](URLSessionConnectionTest& t) {
             // Queues a single reply: the first POST gets the 429 and the second the server's
             // normal 200, both over one connection.
             t.server.enqueue("/chat/completions", ::testing::OpenAIServer::error(429, "slow down"));
             URLSession session;
             EXPECT_EQ(session.data(t.request("POST", "/chat/completions")).second.statusCode, 429);
             EXPECT_EQ(session.data(t.request("POST", "/chat/completions")).second.statusCode, 200);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected counts are per case, so counting has to start afresh here.
        server.clearRequests();
        c.send(*this);
        EXPECT_EQ(server.connections(), c.connections);
    }
}

// With two connections allowed per host, a third request waits for one of them and then reuses it.
TEST_F(URLSessionConnectionTest, ConcurrentRequestsStayWithinThePerHostLimit) {
    URLSessionConfiguration configuration;
    configuration.httpMaximumConnectionsPerHost = 2;
    const URLSession session(configuration);
    server.enqueue("/chat/completions", ::testing::OpenAIServer::stalled(::testing::OpenAIServer::chat("a")));
    server.enqueue("/chat/completions", ::testing::OpenAIServer::stalled(::testing::OpenAIServer::chat("b")));
    // Sized before the threads start; each thread writes only its own element, so no lock is
    // needed.
    std::vector<int> statuses(3);
    std::vector<std::thread> senders;
    for (int k = 0; k < 3; ++k)
        senders.emplace_back(
            [&, k] { statuses[k] = session.data(request("POST", "/chat/completions")).second.statusCode; });
    // Two held replies prove that both slots are taken at once. The third request, whichever
    // thread sends it, can only go out after the release.
    server.waitForStalls(2);
    server.releaseStalls();
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
    EXPECT_EQ(server.requests("/chat/completions").size(), 3u);
    EXPECT_EQ(server.connections(), 2u);
}

// A task waiting for a free connection leaves when it is cancelled, while the busy one goes on.
TEST_F(URLSessionConnectionTest, ATaskWaitingForAConnectionCanBeCancelled) {
    URLSessionConfiguration configuration;
    configuration.httpMaximumConnectionsPerHost = 1;
    const URLSession session(configuration);
    server.enqueue("/chat/completions", ::testing::OpenAIServer::stalled(::testing::OpenAIServer::chat("a")));
    int firstStatus = 0;
    std::thread first(
        [&] { firstStatus = session.data(request("POST", "/chat/completions")).second.statusCode; });
    // Without this wait the second task could take the only slot and the stalled reply itself.
    server.waitForStalls(1);

    auto waiting = session.dataTask(request("POST", "/chat/completions"), nullptr);
    // Stays empty if run() returns normally, so the comparison below fails then too.
    std::optional<URLError::Code> code;
    std::thread second([&] {
        try {
            waiting->run();
        } catch (const URLError& error) {
            code = error.code();
        }
    });
    // May come before run() has started or while it waits for the slot; both must end in
    // cancelled.
    waiting->cancel();
    second.join();  // returns while the first request is still held
    EXPECT_EQ(code, URLError::Code::cancelled);
    // Only the held request arrived, so the cancelled one was never sent.
    EXPECT_EQ(server.requests("/chat/completions").size(), 1u);

    // Must precede the join, since the first thread is blocked until its reply is released.
    server.releaseStalls();
    first.join();
    EXPECT_EQ(firstStatus, 200);
}

}  // namespace
}  // namespace platform::net
