#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/URLSession.h"
#include "testing/ScriptedServer.h"
#include "testing/TemporaryDirectory.h"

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

}  // namespace
}  // namespace platform::net
