// Time to the first byte of a polish request's answer from the local OpenAI-compatible server:
// cold, on a session that opens a fresh connection for it, and warm, on a session whose "/models"
// warm-up already opened the connection (the state a dictation's pieces find). The server answers
// at once, so the difference is what the connection costs inside the user's wait; on loopback that
// is the TCP handshake only (a provider adds DNS and TLS on top).
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/net/URLSession.h"
#include "testing/openai/OpenAIServer.h"

namespace {

using Clock = std::chrono::steady_clock;

testing::OpenAIServer& server() {
    static testing::OpenAIServer instance;
    return instance;
}

platform::net::URLRequest polishRequest() {
    platform::net::URLRequest request(*platform::net::URL::parse(server().baseURL() + "/chat/completions"),
                                      4);
    request.httpMethod = "POST";
    request.setValue("application/json", "Content-Type");
    request.setValue("Bearer sk-bench", "Authorization");
    request.httpBody =
        R"({"model": "test-model", "temperature": 0, "messages": [{"role": "system", "content": "Fix the )"
        R"(dictation."}, {"role": "user", "content": "<dictation>please send the report to anna today)"
        R"(</dictation>"}]})";
    return request;
}

platform::net::URLRequest warmUpRequest() {
    platform::net::URLRequest request(*platform::net::URL::parse(server().baseURL() + "/models"), 4);
    request.httpMethod = "HEAD";
    return request;
}

// Notes when the answer's status line and headers are in.
class FirstByte final : public platform::net::DataTaskDelegate {
public:
    ResponseDisposition didReceiveResponse(const platform::net::HTTPURLResponse&) override {
        if (!at) at = Clock::now();
        return ResponseDisposition::allow;
    }
    std::optional<Clock::time_point> at;
};

// Runs one polish request on `session` and reports the time to its first byte as the iteration time.
void timeFirstByte(benchmark::State& state, const platform::net::URLSession& session) {
    FirstByte delegate;
    auto task = session.dataTask(polishRequest(), &delegate);
    const auto started = Clock::now();
    const auto response = task->run();
    if (response.statusCode != 200 || !delegate.at) state.SkipWithError("the polish request failed");
    state.SetIterationTime(
        std::chrono::duration<double>(delegate.at.value_or(Clock::now()) - started).count());
}

void BM_PolishFirstByteCold(benchmark::State& state) {
    for (auto _ : state) {
        const platform::net::URLSession session;
        timeFirstByte(state, session);
    }
}
BENCHMARK(BM_PolishFirstByteCold)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_PolishFirstByteWarm(benchmark::State& state) {
    server().clearRequests();
    const platform::net::URLSession session;
    session.data(warmUpRequest());
    for (auto _ : state) timeFirstByte(state, session);
    // 1 when every request rode the warm-up's connection.
    state.counters["connections"] = static_cast<double>(server().connections());
}
// Fewer requests than the server carries on one connection, so one connection serves them all.
BENCHMARK(BM_PolishFirstByteWarm)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
