#pragma once

// Starting and stopping the test programs' HTTP servers on 127.0.0.1. Included only by the sources of
// those servers, which hold the cpp-httplib server themselves.

#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

namespace testing {

// Binds `server` to a free port of 127.0.0.1 and runs its accept loop on `thread`; returns the port
// once the loop runs (stop() only reaches a running loop, so a quick destruction would otherwise leave
// it running for ever). No free port: std::runtime_error("<name>: cannot bind to 127.0.0.1").
inline int listenOnLoopback(httplib::Server& server, std::thread& thread, const std::string& name) {
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error(name + ": cannot bind to 127.0.0.1");
    thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    return port;
}

// Ends the accept loop and waits for its thread.
inline void stopListening(httplib::Server& server, std::thread& thread) {
    server.stop();
    if (thread.joinable()) thread.join();
}

}  // namespace testing
