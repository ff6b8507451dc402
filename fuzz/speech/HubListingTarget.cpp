#include <nlohmann/json.hpp>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/HFTreeLister.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "fuzz/Targets.h"
#include "platform/net/URLError.h"

namespace voxtil::fuzz {

// A listing page as the hub (or anyone posing as it) may send it. An optional first line
// "Link: <...>" becomes the page's Link header; the rest is the body, served for every folder the
// walk enters. Pages reached through a link are empty, so every walk ends.
int hubListing(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> link;
    if (input.rfind("Link:", 0) == 0) {
        const auto end = input.find('\n');
        link = std::string(input.substr(5, end == std::string_view::npos ? std::string_view::npos : end - 5));
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    const std::string body(input);
    const aurelon::HFTreeLister::PageFetcher fetch = [&](const platform::net::URL& url, std::stop_token) {
        platform::net::HTTPURLResponse response;
        response.url = url;
        response.statusCode = 200;
        if (url.hasQuery()) return std::pair<std::string, platform::net::HTTPURLResponse>("[]", response);
        if (link) response.headers.set("Link", *link);
        return std::pair<std::string, platform::net::HTTPURLResponse>(body, response);
    };
    try {
        aurelon::HFClient::nextPageURL([&] {
            platform::net::HTTPURLResponse response;
            response.url = *platform::net::URL::parse("https://huggingface.co/api/models/a/b/tree/main");
            if (link) response.headers.set("Link", *link);
            return response;
        }());
        aurelon::HFTreeLister::listTree("AurelonLabs/fuzz", "main", "",
                                        [](const std::string&, bool) { return true; }, fetch,
                                        {.maxPages = 64});
    } catch (const aurelon::DownloadError&) {
    } catch (const aurelon::ModelRegistry::Error&) {
        // A listed name no URL can hold ("a b"): the walk stops with the registry's own error.
    } catch (const nlohmann::json::exception&) {
    } catch (const platform::net::URLError&) {
    }
    return 0;
}

}  // namespace voxtil::fuzz
