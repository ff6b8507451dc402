/*
 * Accepts connections on one thread and serves each on a thread of its own, which reads a request,
 * records it and sends the reply chosen by the order of acceptance. mutex_ guards the recorded
 * requests and the two flags that let held connections go. The destructor stops the acceptor
 * before it joins the serving threads, so the list of threads no longer grows while it is walked.
 */
#include "testing/ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace testing {
namespace {

// The Content-Length of a request head, 0 when it has none.
std::size_t announcedLength(const std::string& head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    // The leading line break ties the match to the start of a header line. It and the name with
    // its colon make 17 characters, hence the offset below.
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    std::size_t begin = at + 17;
    while (begin < lower.size() && lower[begin] == ' ') ++begin;
    std::size_t length = 0;
    // A value that is not a number or does not fit leaves `length` at 0.
    std::from_chars(lower.data() + begin, lower.data() + lower.size(), length);
    return length;
}

}  // namespace

ScriptedServer::ScriptedServer(std::vector<Reply> replies, std::string address)
    : replies_(std::move(replies)), address_(std::move(address)) {
    if (replies_.empty()) throw std::invalid_argument("ScriptedServer: no reply");
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address_.c_str(), &socketAddress.sin_addr) != 1 ||
        (ntohl(socketAddress.sin_addr.s_addr) >> 24) != 127)
        throw std::invalid_argument("ScriptedServer: not a loopback address: " + address_);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t size = sizeof socketAddress;
    // The port is still 0 at bind(), so the system picks a free one and getsockname() reads it
    // back. Listening starts before the constructor returns, so a client can connect at once.
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&socketAddress), &size) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("ScriptedServer: cannot bind to " + address_);
    }
    port_ = ntohs(socketAddress.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    released_.notify_all();
    // Ends the blocked accept().
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& connection : connections_) connection.join();
}

std::string ScriptedServer::baseURL() const {
    return "http://" + address_ + ":" + std::to_string(port_);
}

std::vector<std::string> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedServer::release() {
    {
        std::lock_guard lock(mutex_);
        // Stays set, so connections held later close as soon as their reply is sent.
        releasing_ = true;
    }
    released_.notify_all();
}

void ScriptedServer::acceptLoop() {
    for (std::size_t index = 0;; ++index) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        // With stopping_ set, a connection that slipped in during shutdown is closed unserved.
        if (connection < 0 || stopping_) {
            if (connection >= 0) ::close(connection);
            return;
        }
        connections_.emplace_back([this, connection, index] { serve(connection, index); });
    }
}

void ScriptedServer::serve(int connection, std::size_t index) {
    // A client that sends nothing cannot hold the server past this.
    timeval limit{10, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buffer[4096];
    std::size_t wanted = std::string::npos;
    // `wanted` is unknown until the blank line arrives, then fixed: a head whose blank line starts
    // at 35 with a length of 5 gives 35 + 4 + 5 = 44 bytes.
    while (request.size() < wanted && request.size() < (1u << 20)) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
        if (const auto end = request.find("\r\n\r\n");
            wanted == std::string::npos && end != std::string::npos)
            wanted = end + 4 + announcedLength(request.substr(0, end + 2));
    }
    // With two replies, connections 0 and 1 get their own and connection 2 gets min(2, 1) = 1.
    const Reply& reply = replies_[std::min(index, replies_.size() - 1)];
    {
        std::lock_guard lock(mutex_);
        // A request cut short by a timeout or a closed connection is recorded too, as far as it
        // came.
        requests_.push_back(request);
    }
    std::size_t sent = 0;
    while (sent < reply.bytes.size()) {
        const ssize_t n =
            ::send(connection, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (reply.holdOpen) {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return releasing_ || stopping_; });
    }
    ::close(connection);
}

}  // namespace testing
