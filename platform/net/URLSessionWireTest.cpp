#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/URLSession.h"
#include "testing/ScriptedServer.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/LocalHub.h"

namespace platform::net {
namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

class URLSessionWireTest : public ::testing::Test {
protected:
    static URLRequest get(const ::testing::ScriptedServer& server, const std::string& path,
                          double timeout = 10) {
        return URLRequest(*URL::parse(server.baseURL() + path), timeout);
    }

    ::testing::ScopedEnvironment noHttpProxy_{"http_proxy", nullptr};
};

// A line break in a field would end it early on the wire, and what follows would pass for fields
// (or a body) of the sender's choosing; a zero byte would cut the field short unseen.
TEST_F(URLSessionWireTest, FieldsWithLineBreaksAreRefusedBeforeAnythingIsSent) {
    ::testing::ScriptedServer server({{kOk}});
    struct Case {
        const char* what;
        std::string name;
        std::string value;
    };
    const Case cases[] = {
        {"CR LF in a value", "Authorization", "Bearer sk-1\r\nX-Injected: yes"},
        {"LF alone in a value", "Authorization", "Bearer sk-1\nX-Injected: yes"},
        {"CR alone in a value", "Authorization", "Bearer sk-1\rX-Injected: yes"},
        {"a line break at the end of a value", "Authorization", "Bearer sk-1\n"},
        {"a zero byte in a value", "Authorization", std::string("Bearer sk-1\0tail", 16)},
        {"CR LF in a name", "X-Name\r\nX-Injected", "sk-1"},
    };
    URLSession session;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = get(server, "/x");
        request.setValue(c.value, c.name);
        try {
            session.data(request);
            ADD_FAILURE() << "the request went out";
        } catch (const URLError& error) {
            EXPECT_EQ(error.code(), URLError::Code::badURL);
            // The value may be a credential.
            EXPECT_EQ(error.detail().find("sk-1"), std::string::npos) << error.detail();
        }
    }
    EXPECT_TRUE(server.requests().empty());

    auto clean = get(server, "/x");
    clean.setValue("Bearer sk-1", "Authorization");
    EXPECT_EQ(session.data(clean).first, "ok");
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].find("\r\nAuthorization: Bearer sk-1\r\n"), std::string::npos) << received[0];
    EXPECT_EQ(received[0].find("X-Injected"), std::string::npos);
}

// Trailer fields after a chunked body reach libcurl's header callback too. They are no header
// fields: the response stays the one the delegate was given, whose length a trailer cannot rewrite,
// and it is given only once.
TEST_F(URLSessionWireTest, TrailersAfterAChunkedBodyAreNoSecondResponse) {
    ::testing::ScriptedServer server(
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n"
          "Connection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n"
          "X-Checksum: abc\r\nContent-Length: 999\r\n\r\n"}});
    struct Delegate : DataTaskDelegate {
        ResponseDisposition didReceiveResponse(const HTTPURLResponse& response) override {
            responses.push_back(response.statusCode);
            fields = response.headers.fields();
            return ResponseDisposition::allow;
        }
        void didReceiveData(std::span<const std::uint8_t> bytes) override {
            body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        std::vector<int> responses;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string body;
    };
    URLSession session;
    Delegate delegate;
    const auto response = session.dataTask(get(server, "/x"), &delegate)->run();
    EXPECT_EQ(delegate.responses, std::vector<int>{200});
    EXPECT_EQ(delegate.body, "hello world");
    EXPECT_EQ(response.statusCode, 200);
    // What run() hands back is the response the delegate saw.
    EXPECT_EQ(response.headers.fields(), delegate.fields);
    EXPECT_EQ(response.expectedContentLength, -1);
    EXPECT_EQ(response.value("Transfer-Encoding"), "chunked");
}

// A redirect is followed once its header is in: its body is never waited for, so a server that
// stalls it (or never ends it) cannot hold the transfer.
TEST_F(URLSessionWireTest, ARedirectIsFollowedWithoutWaitingForItsBody) {
    struct Case {
        const char* what;
        std::string redirect;
    };
    const Case cases[] = {
        {"an announced body that stalls",
         "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 100000\r\n\r\n<html>moved"},
        {"a chunked body that never ends",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /next\r\nTransfer-Encoding: chunked\r\n\r\n"
         "6\r\n<html>\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::ScriptedServer server({{c.redirect, /*holdOpen=*/true}, {kOk}});
        URLSession session;
        try {
            // The idle limit is what would end a transfer that waits for the rest of the body.
            const auto [body, response] = session.data(get(server, "/x", 3));
            EXPECT_EQ(response.statusCode, 200);
            EXPECT_EQ(body, "ok");
        } catch (const URLError& error) {
            ADD_FAILURE() << error.what() << " " << error.detail();
        }
        const auto received = server.requests();
        EXPECT_EQ(received.size(), 2u);
        if (received.size() == 2)
            EXPECT_EQ(received[1].rfind("GET /next HTTP/1.1\r\n", 0), 0u) << received[1];
        server.release();
    }
}

// A 304, a 204 and an answer to HEAD end at the blank line after their fields, whatever
// Content-Length they carry (for a 304 or a HEAD answer it is that of the body a plain GET would
// get): the whole-body read hands back the status with an empty body at once, never refusing the
// announced length as too long nor waiting for bytes that never come.
TEST_F(URLSessionWireTest, BodylessAnswersEndAtTheirFieldsWhateverTheirContentLength) {
    struct Case {
        const char* what;
        std::string reply;
        const char* method;
        int status;
    };
    const Case cases[] = {
        {"304 with the length of the cached body",
         "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 100000\r\n\r\n", "GET", 304},
        {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 100000\r\n\r\n", "GET", 204},
        {"HEAD with the length of the body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "HEAD",
         200},
        {"an interim 100 before a 304",
         "HTTP/1.1 100 Continue\r\nContent-Length: 7\r\n\r\n"
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 100000\r\n\r\n",
         "GET", 304},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Held open: a read that waited for the announced body would only end at its idle limit.
        ::testing::ScriptedServer server({{c.reply, /*holdOpen=*/true}});
        for (const std::size_t limit : {std::size_t{1000}, std::numeric_limits<std::size_t>::max()}) {
            SCOPED_TRACE(limit);
            // A session of its own, so the request goes on a connection of its own.
            URLSession session;
            auto request = get(server, "/x", 3);
            request.httpMethod = c.method;
            request.setValue("\"v1\"", "If-None-Match");
            try {
                const auto [body, response] = session.data(request, {}, limit);
                EXPECT_EQ(response.statusCode, c.status);
                EXPECT_EQ(body, "");
                EXPECT_EQ(response.expectedContentLength, 100000);
            } catch (const URLError& error) {
                ADD_FAILURE() << error.what() << " " << error.detail();
            }
        }
        server.release();
    }
}

// What a delegate throws comes out of run() as it was thrown, and the transfer gives its connection
// slot back: with one connection per host, the next request still goes out.
TEST_F(URLSessionWireTest, WhatADelegateThrowsComesOutOfRunAndFreesTheConnection) {
    ::testing::ScriptedServer server({{kOk}});
    URLSessionConfiguration oneConnection;
    oneConnection.httpMaximumConnectionsPerHost = 1;
    URLSession session(oneConnection);
    struct Throwing : DataTaskDelegate {
        explicit Throwing(bool onResponse) : onResponse(onResponse) {}
        ResponseDisposition didReceiveResponse(const HTTPURLResponse&) override {
            if (onResponse) throw std::runtime_error("thrown on the response");
            return ResponseDisposition::allow;
        }
        void didReceiveData(std::span<const std::uint8_t>) override {
            throw std::runtime_error("thrown on the data");
        }
        const bool onResponse;
    };
    for (const bool onResponse : {true, false}) {
        SCOPED_TRACE(onResponse);
        Throwing delegate(onResponse);
        try {
            session.dataTask(get(server, "/x"), &delegate)->run();
            ADD_FAILURE() << "nothing was thrown";
        } catch (const URLError& error) {
            ADD_FAILURE() << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), onResponse ? "thrown on the response" : "thrown on the data");
        }
        EXPECT_EQ(session.data(get(server, "/x")).first, "ok");
    }
}

// An idle limit longer than the clocks count (an infinity for "no limit" among them) is as good as
// none; it once overflowed into a limit already past, and every such request timed out at once.
TEST_F(URLSessionWireTest, IdleLimitsPastWhatTheClocksCountNeverCutATransferShort) {
    ::testing::ScriptedServer server({{kOk}});
    URLSession session;
    for (const double limit :
         {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::max(), 1e12}) {
        SCOPED_TRACE(limit);
        try {
            EXPECT_EQ(session.data(get(server, "/x", limit)).first, "ok");
        } catch (const URLError& error) {
            ADD_FAILURE() << error.what() << " " << error.detail();
        }
    }
}

// Loopback addresses never go through a proxy, whichever of 127.0.0.0/8 they are, also when the
// proxy comes from the environment.
TEST_F(URLSessionWireTest, EveryLoopbackAddressBypassesTheEnvironmentsProxy) {
    ::testing::LocalHub proxy;
    ::testing::ScopedEnvironment environmentProxy("http_proxy", proxy.baseURL().c_str());
    for (const char* address : {"127.0.0.1", "127.0.0.2", "127.1.2.3"}) {
        SCOPED_TRACE(address);
        ::testing::ScriptedServer server({{kOk}}, address);
        try {
            EXPECT_EQ(URLSession().data(get(server, "/x")).first, "ok");
        } catch (const URLError& error) {
            ADD_FAILURE() << error.what() << " " << error.detail();
        }
        EXPECT_EQ(server.requests().size(), 1u);
    }
    EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace platform::net
