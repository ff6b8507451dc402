#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing {

// A bare TCP server on a loopback address that answers each connection with fixed bytes, for answers an HTTP
// library never writes on purpose (trailers after a chunked body, a redirect whose body stalls). It
// reads one request per connection (the head, then as many body bytes as Content-Length announces),
// keeps it byte for byte, writes the reply and closes the connection, or holds it open without
// sending more until release() or shutdown.
//
//   testing::ScriptedServer server({{"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"}});
//   session.data(URLRequest(*URL::parse(server.baseURL() + "/x")));
//   server.requests()[0]  // "GET /x HTTP/1.1\r\nHost: ..."
class ScriptedServer {
public:
    struct Reply {
        std::string bytes;
        bool holdOpen = false;
    };

    // The n-th connection gets replies[n], the last reply once they are used up. `address` is an
    // address of 127.0.0.0/8.
    explicit ScriptedServer(std::vector<Reply> replies, std::string address = "127.0.0.1");
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // "http://<address>:<port>"
    std::string baseURL() const;
    int port() const { return port_; }

    // The requests received so far, each as the bytes that arrived.
    std::vector<std::string> requests() const;
    // Lets every held connection close.
    void release();

private:
    void acceptLoop();
    void serve(int connection, std::size_t index);

    std::vector<Reply> replies_;
    std::string address_;
    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool releasing_ = false;
    bool stopping_ = false;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace testing
