/*
 * Runs an HTTP server on the loopback interface that answers requests below "/v1" with JSON or
 * event-stream replies shaped like OpenAI's chat completions and responses. Each request is logged
 * first, then answered from the queue for its path, else by the responder if one is set, else by a
 * built-in answer that echoes the dictated text tidied up. An answer may stall, which parks its
 * handler thread until the test releases it or the server is destroyed. One mutex and one
 * condition variable guard the state that handler threads and the test share.
 */
#include "testing/openai/OpenAIServer.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "testing/LoopbackServer.h"

namespace testing {

namespace {

// The last user message with string content wins, so earlier turns are ignored. When "messages" is
// an array, "input" isn't consulted, even if no message matched.
std::string dictationOf(const nlohmann::json& body) {
    std::string text;
    if (body.contains("messages") && body["messages"].is_array()) {
        for (const auto& message : body["messages"]) {
            if (message.value("role", "") == "user" && message.contains("content") &&
                message["content"].is_string()) {
                text = message["content"].get<std::string>();
            }
        }
    } else if (body.contains("input") && body["input"].is_string()) {
        text = body["input"].get<std::string>();
    }
    const std::string open = "<dictation>";
    const std::string close = "</dictation>";
    const auto start = text.find(open);
    const auto end = text.rfind(close);
    // Takes the first opening tag and the last closing one, so tags inside the dictation stay part
    // of it. For "<dictation>hi</dictation>", start is 0, the opening tag has 11 characters and
    // end is 13, which leaves 13 - 0 - 11 = 2 characters, "hi". The last condition keeps that
    // length from wrapping below zero when the closing tag comes first; the whole text is then
    // returned.
    if (start != std::string::npos && end != std::string::npos && end >= start + open.size()) {
        return text.substr(start + open.size(), end - start - open.size());
    }
    return text;
}

// Each word keeps the space after it, so joining the pieces gives back the text exactly: "a b"
// becomes "a " and "b". Empty text gives no pieces.
std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        words.push_back(text.substr(start, end - start) + (end < text.size() ? " " : ""));
        start = end + 1;
    }
    return words;
}

// The blank line ends a server-sent event. dump() escapes line breaks inside strings, so the
// payload stays on its one "data:" line.
std::string eventLine(const nlohmann::json& data) {
    return "data: " + data.dump() + "\n\n";
}

}  // namespace

std::optional<std::string> OpenAIServer::Request::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // The sizes are compared first because std::equal reads as many characters of name as the
        // key has. The casts matter because std::tolower is undefined for negative char values.
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return std::nullopt;
}

// Parses without exceptions: a malformed body becomes a null value, which builtIn() then rejects
// as not being an object.
nlohmann::json OpenAIServer::Request::json() const {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

struct OpenAIServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Keyed by the path below "/v1", as Request::path holds it; each request takes one answer from
    // the front.
    std::map<std::string, std::deque<Answer>> queued;
    Responder responder;
    std::vector<Request> log;
    // Handlers held right now, not the total so far; waitForStalls() watches it.
    std::size_t stalled = 0;
    std::uint64_t releaseGeneration = 0;
    bool stopping = false;

    // Remembers the generation on entry and waits for it to change, so a release frees just the
    // handlers already held. One that arrives after the release from 0 to 1 records 1 and waits
    // for 2. No flag has to be reset between releases. The notification before the wait wakes
    // waitForStalls().
    void holdStall() {
        std::unique_lock lock(mutex);
        const std::uint64_t generation = releaseGeneration;
        ++stalled;
        changed.notify_all();
        changed.wait(lock, [&] { return releaseGeneration != generation || stopping; });
        --stalled;
    }

    Answer builtIn(const Request& request) {
        // Answered before the body is parsed, since a GET for the model list carries none.
        if (request.path == "/models") {
            Answer answer;
            answer.body = R"({"object": "list", "data": [{"id": "test-model", "object": "model"}]})";
            return answer;
        }
        const nlohmann::json body = request.json();
        if (!body.is_object()) return error(400, "the body is not a JSON object");
        const std::string text = polished(dictationOf(body));
        const bool stream = body.value("stream", false);
        if (request.path == "/chat/completions") return stream ? chatStream(wordsOf(text)) : chat(text);
        if (request.path == "/responses") return stream ? responsesStream(wordsOf(text)) : responses(text);
        return error(404, "no such route");
    }

    Answer answerFor(const Request& request) {
        Responder current;
        {
            std::lock_guard lock(mutex);
            auto& queue = queued[request.path];
            if (!queue.empty()) {
                Answer answer = std::move(queue.front());
                queue.pop_front();
                return answer;
            }
            // The responder is copied under the lock but called after it is released: the mutex
            // isn't recursive, so a responder that calls back into requests() or enqueue() would
            // otherwise deadlock.
            current = responder;
        }
        return current ? current(request) : builtIn(request);
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        Request request;
        request.method = req.method;
        // The routes match only paths starting with "/v1/", so three characters are there to drop:
        // "/v1/responses" becomes "/responses".
        request.path = req.path.substr(3);  // below "/v1"
        for (const auto& [key, value] : req.headers) request.headers.emplace_back(key, value);
        request.body = req.body;
        request.remotePort = req.remote_port;
        {
            // Logging comes before answering, so a request whose answer stalls can already be seen
            // through requests().
            std::lock_guard lock(mutex);
            log.push_back(request);
            changed.notify_all();
        }
        Answer answer = answerFor(request);
        res.status = answer.status;
        if (answer.chunks.empty()) {
            if (answer.stall) holdStall();
            res.set_content(answer.body, answer.contentType.c_str());
            return;
        }
        // httplib calls the content provider after this function has returned, so the chunks and
        // the position must outlive its locals; the lambda shares ownership of both.
        auto chunks = std::make_shared<std::vector<std::string>>(std::move(answer.chunks));
        const bool stall = answer.stall;
        const std::size_t before = answer.chunksBeforeStall;
        auto next = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider(
            answer.contentType.c_str(),
            [this, chunks, stall, before, next](std::size_t, httplib::DataSink& sink) {
                // Holds once, just before the chunk with index `before`: with 2, chunks 0 and 1 go
                // out first. A value equal to the number of chunks holds after the last one but
                // before the stream is ended. The position advances in the same call, so the stall
                // doesn't repeat.
                if (stall && *next == before) holdStall();
                if (*next >= chunks->size()) {
                    sink.done();
                    return true;
                }
                const std::string& chunk = (*chunks)[(*next)++];
                // Passing on the result lets a failed write, such as after a client disconnects,
                // end the stream.
                return sink.write(chunk.data(), chunk.size());
            });
    }
};

OpenAIServer::OpenAIServer() : impl_(std::make_unique<Impl>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
    impl_->server.Get("/v1/.*", handler);
    impl_->server.Post("/v1/.*", handler);
    // Clients that keep their connection open may send many requests on it.
    impl_->server.set_keep_alive_max_count(1000);
    // Answers go out at once, as a provider's do; with Nagle's delay a kept-alive connection would
    // wait for the client's acknowledgement between the parts of an answer.
    impl_->server.set_tcp_nodelay(true);
    port_ = listenOnLoopback(impl_->server, impl_->thread, "OpenAIServer");
    impl_->port = port_;
}

OpenAIServer::~OpenAIServer() {
    {
        // Stalled handlers must be woken before the server is stopped: httplib waits for its
        // running handlers to finish, and one still parked in holdStall() would block the
        // shutdown.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    stopListening(impl_->server, impl_->thread);
}

std::string OpenAIServer::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

// The path is given without "/v1", for example "/chat/completions". Answers for one path are used
// in the order they were added.
void OpenAIServer::enqueue(const std::string& path, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->queued[path].push_back(std::move(answer));
}

// An empty responder brings the built-in answers back.
void OpenAIServer::setResponder(Responder responder) {
    std::lock_guard lock(impl_->mutex);
    impl_->responder = std::move(responder);
}

// Returns a copy taken under the lock, so the caller can go through it while handlers append to
// the log.
std::vector<OpenAIServer::Request> OpenAIServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<OpenAIServer::Request> OpenAIServer::requests(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Request> matching;
    for (const auto& request : impl_->log) {
        if (request.path == path) matching.push_back(request);
    }
    return matching;
}

void OpenAIServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

// Tells connections apart by the client's port: three requests over one kept-alive connection
// count as 1. It reads the log, so clearRequests() starts this count afresh too.
std::size_t OpenAIServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    std::set<int> ports;
    for (const auto& request : impl_->log) ports.insert(request.remotePort);
    return ports.size();
}

void OpenAIServer::releaseStalls() {
    std::lock_guard lock(impl_->mutex);
    ++impl_->releaseGeneration;
    impl_->changed.notify_all();
}

// Blocks without a timeout until at least `count` handlers are held at the same time.
void OpenAIServer::waitForStalls(std::size_t count) const {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->stalled >= count; });
}

OpenAIServer::Answer OpenAIServer::chat(const std::string& content) {
    Answer answer;
    answer.body =
        nlohmann::json{
            {"id", "chatcmpl-test"},
            {"object", "chat.completion"},
            {"model", "test-model"},
            {"service_tier", "default"},
            {"choices",
             {{{"index", 0},
               {"message", {{"role", "assistant"}, {"content", content}}},
               {"finish_reason", "stop"}}}},
            {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}},
        }
            .dump();
    return answer;
}

OpenAIServer::Answer OpenAIServer::responses(const std::string& text) {
    Answer answer;
    answer.body =
        nlohmann::json{
            {"id", "resp-test"},
            {"object", "response"},
            {"output_text", text},
            {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", text}}}}}}},
        }
            .dump();
    return answer;
}

// Gives one output item per text and leaves out the top-level "output_text" that responses()
// includes, so a client has to collect the text from the items. Starting from an explicit array
// makes an empty list come out as [] rather than null.
OpenAIServer::Answer OpenAIServer::responsesOutput(const std::vector<std::string>& texts) {
    nlohmann::json output = nlohmann::json::array();
    for (const auto& text : texts) {
        output.push_back({{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", text}}}}});
    }
    Answer answer;
    answer.body = nlohmann::json{{"id", "resp-test"}, {"object", "response"}, {"output", output}}.dump();
    return answer;
}

OpenAIServer::Answer OpenAIServer::error(int status, const std::string& message) {
    Answer answer;
    answer.status = status;
    answer.body = nlohmann::json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump();
    return answer;
}

OpenAIServer::Answer OpenAIServer::stalled(Answer answer) {
    answer.stall = true;
    return answer;
}

// Sends a role chunk with empty content, one chunk per delta, a usage chunk with no choices, and
// the end marker, so three more chunks than deltas. To stall after the first delta,
// chunksBeforeStall must therefore be 2.
OpenAIServer::Answer OpenAIServer::chatStream(const std::vector<std::string>& deltas, const std::string& tier,
                                              int promptTokens, int completionTokens) {
    Answer answer;
    answer.contentType = "text/event-stream";
    answer.chunks.push_back(
        eventLine({{"object", "chat.completion.chunk"},
                   {"service_tier", tier},
                   {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", ""}}}}}}}));
    for (const auto& delta : deltas) {
        answer.chunks.push_back(eventLine({{"object", "chat.completion.chunk"},
                                           {"service_tier", tier},
                                           {"choices", {{{"index", 0}, {"delta", {{"content", delta}}}}}}}));
    }
    answer.chunks.push_back(
        eventLine({{"object", "chat.completion.chunk"},
                   {"choices", nlohmann::json::array()},
                   {"usage", {{"prompt_tokens", promptTokens}, {"completion_tokens", completionTokens}}}}));
    // The end marker isn't JSON, so it is written out directly instead of through eventLine().
    answer.chunks.push_back("data: [DONE]\n\n");
    return answer;
}

// There is no opening chunk here, so chunk 0 is already the first delta. The closing event repeats
// the joined deltas, which keeps the final text equal to what was streamed.
OpenAIServer::Answer OpenAIServer::responsesStream(const std::vector<std::string>& deltas) {
    Answer answer;
    answer.contentType = "text/event-stream";
    std::string full;
    for (const auto& delta : deltas) {
        full += delta;
        answer.chunks.push_back("event: response.output_text.delta\n" +
                                eventLine({{"type", "response.output_text.delta"}, {"delta", delta}}));
    }
    answer.chunks.push_back(
        "event: response.completed\n" +
        eventLine({{"type", "response.completed"}, {"response", {{"output_text", full}}}}));
    return answer;
}

// Only ASCII a to z is capitalised, and a full stop is added unless the text already ends in one
// of the three marks: "hello" becomes "Hello.", "Done!" stays as it is, and empty text stays
// empty.
std::string OpenAIServer::polished(const std::string& text) {
    std::string result = text;
    if (!result.empty() && result[0] >= 'a' && result[0] <= 'z')
        result[0] = static_cast<char>(result[0] - 'a' + 'A');
    if (!result.empty() && result.back() != '.' && result.back() != '!' && result.back() != '?')
        result += '.';
    return result;
}

}  // namespace testing
