/*
 * Times streamed chat completions of four request variants against one provider and prints a line
 * of figures for each. Once the key and the configuration pass their checks, a HEAD request
 * prepares the connection, then the passes send the variants in turn, one request at a time. Each
 * request goes through measure, whose StreamReader fills a Sample while the answer arrives;
 * variantLine later reduces a variant's samples to medians, extremes and statuses. Failed requests
 * show up in those figures but leave the exit status at 0; it is 1 only when a check stops the
 * bench before anything is sent.
 */
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/net/URLSession.h"
#include "voxtil/cleanup/HttpPolishClient.h"
#include "voxtil/cleanup/PolishMessages.h"
#include "voxtil/cleanup/PolishStream.h"
#include "voxtil/diagnostics/SelfTest.h"

namespace voxtil {

namespace {

constexpr double warmTimeout = 60;
constexpr double requestTimeout = 20;
// Must not be smaller than the largest count among the variants, or their last runs are silently
// left out.
constexpr int passes = 6;

// Figures of one request, times in milliseconds. The status is 200 for a complete answer, -1 for a
// stream that broke off after a 200, the HTTP status for other answers, and 0 when the request
// failed before a response came.
struct Sample {
    double first = 0;
    double total = 0;
    std::string tier = "?";
    std::int64_t outTokens = 0;
    std::int64_t inTokens = 0;
    int status = 0;
};

// The body is built once and sent unchanged in each of the variant's count runs, which add one
// sample apiece.
struct Variant {
    std::string name;
    nlohmann::json body;
    int count = 0;
    std::vector<Sample> samples;
};

// Gives nothing for text that does not parse, is not HTTP or lacks a host, so the caller can treat
// all three alike.
std::optional<platform::net::URL> httpURL(const std::string& text) {
    auto url = platform::net::URL::parse(text);
    if (!url || !url->isHTTP() || url->host().empty()) return std::nullopt;
    return url;
}

// Reads the event stream of one answer as it arrives, so the first content is timed on arrival.
class StreamReader final : public platform::net::DataTaskDelegate {
public:
    // Keeps references only: the sample and the stopwatch must outlive the reader.
    StreamReader(Sample& sample, const Stopwatch& watch) : sample_(sample), watch_(watch) {}

    // The status is kept for two uses: didReceiveData tells an event stream from an error body by
    // it, and measure learns after an exception whether the answer had begun.
    ResponseDisposition didReceiveResponse(const platform::net::HTTPURLResponse& response) override {
        status_ = response.statusCode;
        return ResponseDisposition::allow;
    }
    void didReceiveData(std::span<const std::uint8_t> bytes) override {
        if (status_ != 200) return;
        take(stream_.feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    // Takes the events the parser yields at the end of the stream; measure calls it only after a
    // complete 200 answer.
    void finish() { take(stream_.finish()); }
    std::optional<int> status() const { return status_; }

private:
    // Later tier and usage reports overwrite earlier ones, so the last report of an answer counts,
    // while the first-content time stays once it is set.
    void take(const std::vector<PolishStream::Event>& events) {
        for (const auto& event : events) {
            if (event.serviceTier) sample_.tier = *event.serviceTier;
            if (event.usage) {
                sample_.outTokens = event.usage->completionTokens;
                sample_.inTokens = event.usage->promptTokens;
            }
            // 0 stands for "not timed yet". Empty deltas are passed over: with the deltas "" and
            // then "Fixed", the time is taken at "Fixed".
            if (sample_.first == 0 && event.content && !event.content->empty()) sample_.first = watch_.elapsedMs();
        }
    }

    Sample& sample_;
    const Stopwatch& watch_;
    PolishStream stream_;
    std::optional<int> status_;
};

// Sends one request and turns its outcome into a Sample. A failure while the task runs becomes a
// status as well, so one bad request does not end the bench.
Sample measure(const platform::net::URLSession& session, const platform::net::URL& url, const std::string& key,
               const nlohmann::json& body, platform::dispatch::Clock& clock) {
    platform::net::URLRequest request(url, requestTimeout);
    request.httpMethod = "POST";
    try {
        request.httpBody = body.dump();
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 cannot be sent as JSON: the request goes without a body.
    }
    request.setValue("application/json", "Content-Type");
    request.setValue("Bearer " + key, "Authorization");

    Sample sample;
    // Started after the body is serialised, so the figures leave out the building of the request.
    // The reader refers to both the sample and this watch, hence the order of the declarations.
    Stopwatch watch(clock);
    StreamReader reader(sample, watch);
    auto task = session.dataTask(request, &reader);
    try {
        const platform::net::HTTPURLResponse response = task->run();
        // A refused request keeps nothing but its status, for example 429 with zero times and the
        // tier "?".
        if (response.statusCode != 200) return Sample{0, 0, "?", 0, 0, response.statusCode};
        // Comes before the total is read, so content released only at the end is not timed later
        // than the total.
        reader.finish();
        sample.total = watch.elapsedMs();
        sample.status = 200;
        return sample;
    } catch (const std::exception&) {
        if (reader.status() == 200) {
            // The stream broke off after a good start: keep what arrived, marked as not ok.
            sample.total = watch.elapsedMs();
            sample.status = -1;
            return sample;
        }
        return Sample{0, 0, "?", 0, 0, reader.status().value_or(0)};
    }
}

std::string ms(double milliseconds) {
    return std::to_string(DiagnosticOutput::ms(milliseconds));
}

// Times, tier and token counts come from the 200 samples alone, tier and tokens from the last of
// them. Totals of 900, 1000, 3000, 950, 1200 and 1100 give a median of 1100, the upper of the two
// middle values.
std::string variantLine(const Variant& variant) {
    std::vector<double> firsts;
    std::vector<double> totals;
    const Sample* last = nullptr;
    std::set<std::int64_t> statuses;
    for (const auto& sample : variant.samples) {
        // Recorded before failed runs are skipped, so their statuses are listed too. The set names
        // each status once in ascending order, as in [200, 500].
        statuses.insert(sample.status);
        if (sample.status != 200) continue;
        firsts.push_back(sample.first);
        totals.push_back(sample.total);
        last = &sample;
    }
    // An empty range has no smallest element to dereference, so without a successful run both
    // extremes are given as 0.
    const double smallest = totals.empty() ? 0 : *std::min_element(totals.begin(), totals.end());
    const double largest = totals.empty() ? 0 : *std::max_element(totals.begin(), totals.end());
    return variant.name + ": ok=" + std::to_string(totals.size()) + "/" + std::to_string(variant.samples.size()) +
           " first_word_ms=" + ms(DiagnosticOutput::upperMedian(firsts)) +
           " total_ms median=" + ms(DiagnosticOutput::upperMedian(totals)) + " min=" + ms(smallest) +
           " max=" + ms(largest) + " tier=" + (last ? last->tier : std::string("?")) +
           " tokens_in=" + std::to_string(last ? last->inTokens : 0) +
           " out=" + std::to_string(last ? last->outTokens : 0) +
           " statuses=" + DiagnosticOutput::list(std::vector<std::int64_t>(statuses.begin(), statuses.end()));
}

}  // namespace

// The variant names state the word counts of these texts, 37 and 13, so a changed text needs a
// changed name.
const char* const SelfTest::benchLongText =
    "so basically what I was thinking is that we should probably move the the launch to Friday no wait I mean "
    "Thursday because the design review are on Wednesday and we needs a day to fix things";
const char* const SelfTest::benchShortText = "me and him goes to the office yesterday and we was discussing it";
const char* const SelfTest::benchOneLinePrompt =
    "Fix the grammar of the dictated text in the user message. Reply with the corrected text only.";

int SelfTest::polishBench(const std::optional<std::string>& key, const PolishConfig& config, const Print& print,
                          platform::dispatch::Clock& clock, const Print& problem) {
    const Print& fail = DiagnosticOutput::problemOr(problem, print);
    if (!key) {
        fail("no API key stored");
        return 1;
    }
    const auto chatURL = httpURL(config.baseURL + "/chat/completions");
    const auto modelsURL = httpURL(config.baseURL + "/models");
    if (config.api != "chat" || !chatURL || !modelsURL) {
        fail("the bench needs the chat API");
        return 1;
    }
    if (!HttpPolishClient::mayCarryKey(chatURL->absoluteString())) {
        // The stored key would cross the network in clear text.
        fail("the bench sends the key only over https or to this machine");
        return 1;
    }

    // Builds a request body; with tier false it leaves out only the configured "service_tier".
    const auto body = [&config](const std::string& system, const std::string& text, bool tier) {
        nlohmann::json body = nlohmann::json::object();
        body["model"] = config.model;
        body["stream"] = true;
        body["stream_options"] = {{"include_usage", true}};
        body["messages"] = nlohmann::json::array({
            {{"role", "system"}, {"content", system}},
            {{"role", "user"}, {"content", PolishMessages::wrapped(text)}},
        });
        // Extra fields are applied last and replace those set above, so an extra "model" wins over
        // config.model. Null values are passed on as null, and an extra that is not an object adds
        // nothing.
        if (config.extra.is_object()) {
            for (const auto& [name, value] : config.extra.items()) {
                if (!tier && name == "service_tier") continue;
                body[name] = value;
            }
        }
        return body;
    };

    const platform::net::URLSession session;
    const std::string clean = PolishMessages::instructions(PolishLevel::clean);
    // Each of the other three variants differs from the first in one respect: no service tier, a
    // shorter text, or a shorter system prompt.
    std::vector<Variant> variants{
        {"as_configured_37_words", body(clean, benchLongText, true), 6, {}},
        {"no_service_tier_37_words", body(clean, benchLongText, false), 6, {}},
        {"as_configured_13_words", body(clean, benchShortText, true), 5, {}},
        {"one_line_prompt_37_words", body(benchOneLinePrompt, benchLongText, true), 5, {}},
    };

    {
        // Uses the same session as the measurements but carries no key. The setup time is printed
        // even when this request fails.
        Stopwatch watch(clock);
        try {
            platform::net::URLRequest warm(*modelsURL, warmTimeout);
            warm.httpMethod = "HEAD";
            session.data(warm);
        } catch (const std::exception&) {
            // Only opens the connection; what comes back does not matter.
        }
        print("model=" + config.model + " connection_setup_ms=" + ms(watch.elapsedMs()));
    }

    // Interleaved, so a slow minute of the provider does not land on one variant alone.
    for (int pass = 0; pass < passes; ++pass) {
        for (auto& variant : variants) {
            if (variant.count > pass) variant.samples.push_back(measure(session, *chatURL, *key, variant.body, clock));
        }
    }
    for (const auto& variant : variants) print(variantLine(variant));
    return 0;
}

}  // namespace voxtil
