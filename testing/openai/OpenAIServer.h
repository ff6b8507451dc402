#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing {

// An OpenAI-compatible service on 127.0.0.1 for tests, under "<base>/v1":
//   POST /v1/chat/completions   a chat completion, or its event stream when the body says "stream"
//   POST /v1/responses          a response, or its event stream
//   GET/HEAD /v1/models         a model list
// By default it "polishes" the text between the dictation tags of the user message: first letter
// upper-cased and a full stop added. Tests queue other answers per path (errors, odd replies,
// answers that stall until released) and read back every request it received.
//
//   testing::OpenAIServer server;
//   server.enqueue("/chat/completions", testing::OpenAIServer::error(401, "bad key"));
//   PolishConfig config;  config.baseURL = server.baseURL();
class OpenAIServer {
public:
    struct Request {
        std::string method;
        std::string path;  // without the "/v1" prefix
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int remotePort = 0;  // the client's end of the connection that carried it

        std::optional<std::string> header(const std::string& name) const;  // case-insensitive
        nlohmann::json json() const;  // the body parsed; null when it is not JSON
    };

    struct Answer {
        int status = 200;
        std::string contentType = "application/json";
        std::string body;
        // Sent one after the other with chunked transfer encoding instead of `body`.
        std::vector<std::string> chunks;
        // Holds the answer back until releaseStalls() (or shutdown); with chunks, after this many
        // of them were sent.
        bool stall = false;
        std::size_t chunksBeforeStall = 0;
    };

    using Responder = std::function<Answer(const Request&)>;

    OpenAIServer();
    ~OpenAIServer();
    OpenAIServer(const OpenAIServer&) = delete;
    OpenAIServer& operator=(const OpenAIServer&) = delete;

    // "http://127.0.0.1:<port>/v1"
    std::string baseURL() const;
    int port() const { return port_; }

    // The next request for `path` ("/chat/completions", "/responses", "/models") gets `answer`.
    void enqueue(const std::string& path, Answer answer);
    // Answers every request that finds nothing queued (instead of the built-in behaviour).
    void setResponder(Responder responder);

    std::vector<Request> requests() const;
    std::vector<Request> requests(const std::string& path) const;
    void clearRequests();
    // The connections that carried the requests received so far (the clients' distinct ends); one
    // per accept, as long as each connection sent a request.
    std::size_t connections() const;

    // Lets every held answer go on.
    void releaseStalls();
    // Blocks until `count` answers are held at once (a condition wait).
    void waitForStalls(std::size_t count) const;

    // Answers in the formats of the two interfaces.
    static Answer chat(const std::string& content);
    static Answer responses(const std::string& text);
    // A responses reply without "output_text": one message item per text.
    static Answer responsesOutput(const std::vector<std::string>& texts);
    static Answer error(int status, const std::string& message);
    static Answer stalled(Answer answer);
    // Event streams: one "data: " line per delta, then usage and "[DONE]".
    static Answer chatStream(const std::vector<std::string>& deltas, const std::string& tier = "default",
                             int promptTokens = 10, int completionTokens = 5);
    static Answer responsesStream(const std::vector<std::string>& deltas);

    // What the built-in behaviour returns for a dictation: first letter upper-cased, a full stop
    // added when the text has no final punctuation.
    static std::string polished(const std::string& text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace testing
