#include "aurelon/shared/download/HFClient.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

std::atomic<bool>& offlineFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::string lowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimBlanks(std::string_view text, std::string_view blanks) {
    const auto begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(blanks);
    return std::string(text.substr(begin, end - begin + 1));
}

// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string decodeLossy(std::string_view bytes) {
    return platform::foundation::unicode::fromCodePoints(platform::foundation::unicode::toCodePoints(bytes));
}

}  // namespace

const platform::net::URLSession& HFClient::session() {
    static const platform::net::URLSession shared = [] {
        platform::net::URLSessionConfiguration configuration;
        configuration.connectionProxies = ModelRegistry::configureProxySettings();
        return platform::net::URLSession(configuration);
    }();
    return shared;
}

bool HFClient::offlineMode() {
    return offlineFlag().load();
}
void HFClient::setOfflineMode(bool offline) {
    offlineFlag().store(offline);
}

std::optional<std::string> HFClient::huggingFaceToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (const char* value = std::getenv(name)) return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> HFClient::authorization(const platform::net::URL& url) {
    auto token = huggingFaceToken();
    if (!token) return std::nullopt;
    auto hub = platform::net::URL::parse(ModelRegistry::baseURL());
    if (!hub || hub->host().empty() || !url.sameOrigin(*hub)) return std::nullopt;
    if (url.scheme() != "https" && !url.isLoopback()) return std::nullopt;
    return "Bearer " + *token;
}

platform::net::URLRequest HFClient::makeRequest(const platform::net::URL& url, double timeout) {
    platform::net::URLRequest request(url, timeout);
    if (auto value = authorization(url)) request.setValue(*value, "Authorization");
    return request;
}

bool HFClient::looksLikeHTML(std::string_view body) {
    const std::string head = decodeLossy(body.substr(0, 512));
    const std::string text = lowerAscii(platform::foundation::unicode::trimmed(head));
    return text.rfind("<!doctype html", 0) == 0 || text.rfind("<html", 0) == 0 || text.rfind("<?xml", 0) == 0;
}

void HFClient::validateJSONResponse(std::string_view body, const std::string& path) {
    const std::string_view head = body.substr(0, 512);
    if (platform::foundation::unicode::isValidUtf8(head)) {
        const std::string trimmed = platform::foundation::unicode::trimmed(head);
        if (!trimmed.empty() && trimmed[0] == '<') {
            const std::u32string points = platform::foundation::unicode::toCodePoints(trimmed);
            throw DownloadError::htmlErrorResponse(
                path, platform::foundation::unicode::fromCodePoints(points.substr(0, 100)));
        }
        return;
    }
    if (looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
}

std::optional<double> HFClient::retryAfter(const platform::net::HTTPURLResponse& response,
                                           std::chrono::system_clock::time_point now) {
    auto value = response.value("Retry-After");
    if (!value) return std::nullopt;
    if (!value->empty()) {
        double seconds = 0;
        const char* first = value->data();
        const char* last = first + value->size();
        const auto [end, error] = std::from_chars(first, last, seconds);
        if (error == std::errc() && end == last) {
            if (std::isnan(seconds) || seconds < 0) return 0.0;
            return seconds;
        }
    }
    std::tm parts{};
    const char* rest = strptime(value->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    if (!rest || *rest != '\0') return std::nullopt;
    const auto date = std::chrono::system_clock::from_time_t(timegm(&parts));
    const double seconds = std::chrono::duration<double>(date - now).count();
    return seconds > 0 ? seconds : 0.0;
}

std::optional<platform::net::URL> HFClient::nextPageURL(const platform::net::HTTPURLResponse& response) {
    auto header = response.value("Link");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    while (true) {
        const auto open = rest.find('<');
        if (open == std::string_view::npos) return std::nullopt;
        const auto close = rest.find('>', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view link = rest.substr(open + 1, close - open - 1);
        std::string_view after = rest.substr(close + 1);
        const auto comma = after.find(',');
        const std::string parameters = lowerAscii(std::string(after.substr(0, comma)));
        if (const auto rel = parameters.find("rel="); rel != std::string::npos) {
            std::string value = parameters.substr(rel + 4);
            value = value.substr(0, value.find(';'));
            value = trimBlanks(trimBlanks(value, " \t\r\n"), "\"");
            std::size_t start = 0;
            while (start <= value.size()) {
                std::size_t end = value.find(' ', start);
                if (end == std::string::npos) end = value.size();
                if (value.substr(start, end - start) == "next") {
                    // A relative link is taken relative to the page that carried it.
                    auto absolute = response.url.resolve(link);
                    return absolute ? absolute : platform::net::URL::parse(link);
                }
                start = end + 1;
            }
        }
        if (comma == std::string_view::npos) return std::nullopt;
        rest = after.substr(comma + 1);
        if (rest.empty()) return std::nullopt;
    }
}

}  // namespace aurelon
