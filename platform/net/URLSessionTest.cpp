/*
 * Runs URLSession against local hub servers and checks whole-body reads, delegate streaming,
 * cancellation, redirects, size limits, downloads and proxies. The fixture serves one 300,000-byte
 * file and builds requests for it. Many tests inject a fault to shape the hub's answer, run the
 * transfer, then read the hub's recorded requests to see what was really sent. Transport trouble
 * arrives as a URLError whose code is compared, while HTTP error statuses come back as ordinary
 * responses.
 */
#include "platform/net/URLSession.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/Directories.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/LocalHub.h"

namespace platform::net {
namespace {

constexpr const char* kRepo = "AurelonLabs/net-test";

// A kernel without IPv6 cannot connect to an IPv6 literal at all.
bool ipv6SocketsWork() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    // A missing address family already fails at socket(), so nothing has to be bound or connected
    // to find out.
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Members are built in order and destroyed in reverse, so the proxy overrides are in place before
// the hub starts and are undone only after it is gone.
class URLSessionTest : public ::testing::Test {
protected:
    URLSessionTest() {
        content_.resize(300'000);
        // The repeating alphabet makes a shifted body differ from the expected one unless the
        // shift is a multiple of 26. Byte 1000, for example, is 'm', as 1000 % 26 is 12.
        for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
        hub_.addFile(kRepo, "weights.bin", content_);
    }

    URLRequest request(const std::string& path = "weights.bin") const {
        return URLRequest(*URL::parse(hub_.baseURL() + "/" + kRepo + "/resolve/main/" + path), 30);
    }

    ::testing::ScopedEnvironment noHttpProxy_{"http_proxy", nullptr};
    ::testing::ScopedEnvironment noHttpsProxy_{"https_proxy", nullptr};
    ::testing::LocalHub hub_;
    std::string content_;
};

TEST_F(URLSessionTest, FetchesBodyAndHeaders) {
    URLSession session;
    auto [body, response] = session.data(request());
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(body, content_);
    EXPECT_EQ(response.expectedContentLength, static_cast<std::int64_t>(content_.size()));
    // Asked for in lower case here and as ETag in the next test: the lookup ignores case.
    EXPECT_TRUE(response.value("etag").has_value());
}

TEST_F(URLSessionTest, HeadAndRangeRequests) {
    URLSession session;
    auto head = request();
    head.httpMethod = "HEAD";
    auto [empty, headResponse] = session.data(head);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(headResponse.expectedContentLength, static_cast<std::int64_t>(content_.size()));

    auto ranged = request();
    ranged.setValue("bytes=1000-", "Range");
    // If-Range asks for the part only if the file still has this ETag; on a mismatch the server
    // would send the whole file with a 200.
    ranged.setValue(*headResponse.value("ETag"), "If-Range");
    auto [tail, partial] = session.data(ranged);
    EXPECT_EQ(partial.statusCode, 206);
    EXPECT_EQ(tail, content_.substr(1000));
    // The last position is inclusive and counts from 0: bytes 1000 to 299999 are 299,000 of the
    // 300,000.
    EXPECT_EQ(partial.value("Content-Range"), "bytes 1000-299999/300000");
}

TEST_F(URLSessionTest, ErrorStatusesAreResponsesNotErrors) {
    URLSession session;
    // An exception would fail the test here, so reaching the check shows that the 404 came back as
    // a value.
    auto [body, response] = session.data(request("missing.bin"));
    EXPECT_EQ(response.statusCode, 404);
}

TEST_F(URLSessionTest, StreamsChunksToTheDelegateAndStopsWhenItCancels) {
    struct Delegate : DataTaskDelegate {
        ResponseDisposition didReceiveResponse(const HTTPURLResponse& response) override {
            // Noted before the decision, so a refused transfer still shows which status it was
            // refused on.
            status = response.statusCode;
            return cancelOnResponse ? ResponseDisposition::cancel : ResponseDisposition::allow;
        }
        void didReceiveData(std::span<const std::uint8_t> bytes) override {
            ++chunks;
            received += bytes.size();
        }
        bool cancelOnResponse = false;
        int status = 0;
        int chunks = 0;
        std::size_t received = 0;
    };
    URLSession session;
    Delegate streaming;
    auto response = session.dataTask(request(), &streaming)->run();
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(streaming.received, content_.size());
    // How many pieces the body arrives in depends on the socket reads, so only the lower bound is
    // fixed.
    EXPECT_GE(streaming.chunks, 1);

    Delegate refusing;
    refusing.cancelOnResponse = true;
    try {
        session.dataTask(request(), &refusing)->run();
        FAIL() << "expected cancellation";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLError::Code::cancelled);
    }
    EXPECT_EQ(refusing.status, 200);
    // Cancelling on the response takes effect before any body byte reaches the delegate.
    EXPECT_EQ(refusing.received, 0u);
}

TEST_F(URLSessionTest, CancelEndsAStalledTransfer) {
    hub_.injectFault("weights.bin", ::testing::LocalHub::Fault::stall(1000));
    URLSession session;
    auto task = session.dataTask(request(), nullptr);
    std::thread canceller([&] {
        // Waiting for the stall makes sure the cancel hits a transfer already under way. Without
        // it the cancel could come before run(), which is the separate case tested further down.
        hub_.waitForStalls(1);
        task->cancel();
    });
    try {
        task->run();
        FAIL() << "expected cancellation";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLError::Code::cancelled);
    }
    // The thread uses task by reference, so it has to end before task goes out of scope.
    canceller.join();
    hub_.releaseStalls();

    // Cancelling before the run never starts the transfer.
    hub_.clearRequests();
    auto early = session.dataTask(request(), nullptr);
    early->cancel();
    EXPECT_THROW(early->run(), URLError);
    // The log was cleared after the stalled run, so an empty one shows that the early task sent no
    // request.
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(URLSessionTest, TransportFailuresMapToURLErrorCodes) {
    hub_.injectFault("weights.bin", ::testing::LocalHub::Fault::cutShort(5000));
    URLSession session;
    try {
        session.data(request());
        FAIL() << "expected a transport error";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLError::Code::networkConnectionLost);
    }

    std::string closedPort;
    {
        ::testing::LocalHub gone;
        // The address is copied out before the inner scope destroys the hub. What remains is a
        // loopback port with no listener, where connecting is refused at once instead of running
        // into the time limit.
        closedPort = gone.baseURL();
    }
    try {
        session.data(URLRequest(*URL::parse(closedPort + "/x"), 5));
        FAIL() << "expected a connection error";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLError::Code::cannotConnectToHost);
    }
    // The text parses as a valid relative reference, but it names no host to connect to, so the
    // session has to refuse it.
    EXPECT_THROW(session.data(URLRequest(*URL::parse("/relative/only"))), URLError);
}

TEST_F(URLSessionTest, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
    ::testing::LocalHub cdn;
    cdn.addFile(kRepo, "weights.bin", content_);
    URLSession session;

    // Same origin: the header stays.
    hub_.injectFault("weights.bin", ::testing::LocalHub::Fault::redirect("/" + std::string(kRepo) +
                                                                         "/resolve/main/weights.bin"));
    auto sameOrigin = request();
    sameOrigin.setValue("Bearer secret", "Authorization");
    EXPECT_EQ(session.data(sameOrigin).second.statusCode, 200);
    auto hubRequests = hub_.requests("weights.bin");
    // Entry 0 is the request that got the redirect and entry 1 the one that followed it. The fault
    // is spent on the first; otherwise the second would be redirected as well.
    ASSERT_EQ(hubRequests.size(), 2u);
    EXPECT_EQ(hubRequests[1].header("Authorization"), "Bearer secret");

    // Another origin: the redirect is followed without the header.
    hub_.injectFault("weights.bin", ::testing::LocalHub::Fault::redirect(cdn.baseURL() + "/" + kRepo +
                                                                         "/resolve/main/weights.bin"));
    // The request still carries its Authorization field, so its absence at the other hub is the
    // session's doing. Both hubs run on this machine; a different port is enough to make another
    // origin.
    auto [body, response] = session.data(sameOrigin);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(body, content_);
    auto cdnRequests = cdn.requests("weights.bin");
    ASSERT_EQ(cdnRequests.size(), 1u);
    EXPECT_FALSE(cdnRequests[0].header("Authorization").has_value());
}

TEST_F(URLSessionTest, ABodyNeverFollowsARedirectToAnotherOrigin) {
    ::testing::LocalHub elsewhere;
    URLSession session;
    auto post = [&] {
        URLRequest request(*URL::parse(hub_.baseURL() + "/v1/chat/completions"), 30);
        request.httpMethod = "POST";
        request.httpBody = "the dictated text";
        return session.data(request);
    };
    struct Case {
        std::string location;
        bool followed;
    };
    const Case cases[] = {
        {elsewhere.baseURL() + "/v1/chat/completions", false},
        // Another scheme is another origin: the body is not sent in clear either way.
        {"https://127.0.0.1:" + std::to_string(hub_.port()) + "/v1/chat/completions", false},
        {"/v1/other", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        // Cleared for each case, so the counts below cover this case alone.
        hub_.clearRequests();
        hub_.injectFault("/v1/chat/completions", ::testing::LocalHub::Fault::redirect(c.location));
        const auto [body, response] = post();
        if (c.followed) {
            EXPECT_EQ(response.statusCode, 404);  // the hub's answer at the new address
            const auto second = hub_.requests("/v1/other");
            ASSERT_EQ(second.size(), 1u);
            // Clients commonly turn a POST into a GET without a body on a 302; here the body has
            // to be sent again.
            EXPECT_EQ(second[0].body, "the dictated text");
        } else {
            // The redirect itself is the answer; nobody else saw the text.
            EXPECT_EQ(response.statusCode, 302);
            EXPECT_EQ(hub_.requests().size(), 1u);
        }
    }
    // Checked once after the loop, so it covers all the cases together.
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(URLSessionTest, BodiesPastTheCallersLimitAreRefused) {
    URLSession session;
    // The limit is inclusive: a body of exactly 300,000 bytes passes a limit of 300,000.
    EXPECT_EQ(session.data(request(), {}, content_.size()).first, content_);
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced);
        // 1 << 30 is 1,073,741,824 bytes against a limit of 300,000. With no announced length,
        // only counting the bytes as they arrive can reveal the excess, and both ways must end in
        // the same error.
        hub_.injectFault("weights.bin", ::testing::LocalHub::Fault::oversized(1ull << 30, announced));
        try {
            session.data(request(), {}, content_.size());
            ADD_FAILURE() << "the transfer succeeded";
        } catch (const URLError& error) {
            EXPECT_EQ(error.code(), URLError::Code::dataLengthExceedsMaximum);
        }
    }
}

// An answer to HEAD announces the length of a body that never comes, so no limit refuses it.
TEST_F(URLSessionTest, AHeadAnswerIsNotRefusedForTheLengthItAnnounces) {
    URLSession session;
    auto head = request();
    head.httpMethod = "HEAD";
    // The announced 300,000 bytes are far over this limit of 1000, so applying the limit to the
    // announced length would fail the call.
    const auto [body, response] = session.data(head, {}, 1000);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(response.expectedContentLength, static_cast<std::int64_t>(content_.size()));
}

TEST_F(URLSessionTest, DownloadStreamsToATemporaryFile) {
    URLSession session;
    auto [file, response] = session.download(request());
    EXPECT_EQ(response.statusCode, 200);
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, content_);
    // The file outlives the call and is the caller's to delete.
    std::filesystem::remove(file);
}

// The last bytes of a download sit in the file's buffer until it is closed; a disk that refuses
// them then fails the download instead of leaving a short file behind. A file size limit of 0
// stands in for the full disk: the one-byte body is refused only when it is written out.
TEST_F(URLSessionTest, ADownloadWhoseLastBytesCannotBeWrittenFails) {
    hub_.addFile(kRepo, "one.bin", "x");
    ::testing::TemporaryDirectory tmp;
    // Sends temporary files to a folder of the test's own, so the emptiness check at the end sees
    // only what this download left.
    foundation::ScopedDirectoryOverride temporary(foundation::Directories::Kind::temporary, tmp.path());
    URLSession session;
    std::optional<URLError::Code> code;
    {
        rlimit previous{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        rlimit none = previous;
        // Only the soft limit drops. The hard limit stays, so the old value can be restored
        // without privileges.
        none.rlim_cur = 0;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
        // By default SIGXFSZ ends the process; once ignored, the write fails with EFBIG, which the
        // download can report.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        try {
            session.download(request("one.bin"));
        } catch (const URLError& error) {
            // Only noted here and compared after the limit is lifted, because the limit holds for
            // the whole process and would also hit a test log written to a file. If nothing is
            // thrown, code stays empty and the comparison fails.
            code = error.code();
        }
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }
    EXPECT_EQ(code, URLError::Code::cannotWriteToFile);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(URLSessionTest, ExplicitProxiesCarryTheRequest) {
    ::testing::LocalHub proxy;
    // An IPv6 literal as the proxy host too: the IPv4-mapped form of 127.0.0.1 reaches the same listener.
    for (const std::string host : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(host);
        if (host.find(':') != std::string::npos && !ipv6SocketsWork()) continue;
        // Comes after the IPv6 skip, so the log holds one request when the loop ends, whether or
        // not the second pass ran. The last check of the test relies on that.
        proxy.clearRequests();
        URLSessionConfiguration configuration;
        // The host is given without the brackets an IPv6 literal needs inside a URL.
        configuration.connectionProxies = ProxySettings{ProxyEndpoint{host, proxy.port()}, std::nullopt};
        URLSession session(configuration);
        // Names under .invalid are reserved and never resolve, so an answer can only have come
        // through the proxy.
        auto [body, response] =
            session.data(URLRequest(*URL::parse("http://models.example.invalid/a/b/resolve/main/x"), 5));
        EXPECT_EQ(response.statusCode, 404);  // the proxy answered; nothing left this machine
        auto seen = proxy.requests();
        ASSERT_EQ(seen.size(), 1u);
        // A plain HTTP proxy gets the full URL as the request target, which is how the
        // destination's name shows up here.
        EXPECT_NE(seen[0].target.find("models.example.invalid"), std::string::npos);
    }

    // Loopback destinations bypass the proxy, also when it comes from the environment.
    ::testing::ScopedEnvironment environmentProxy("http_proxy", proxy.baseURL().c_str());
    URLSession plain;
    EXPECT_EQ(plain.data(request()).second.statusCode, 200);
    // Still the one request from the loop: the loopback fetch added none.
    EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace platform::net
