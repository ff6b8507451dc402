/*
 * Builds requests for the hub and reads its answers: it decides which URLs may carry the user's
 * token, tells HTML pages from real bodies, and parses the Retry-After and Link headers. Proxy
 * settings are read once, when the shared session is first built, while the token and the hub's
 * base URL are looked up for each request. The header readers return nothing when a header is
 * absent or unreadable, which leaves the default to the caller. The offline flag is only stored
 * here; building a request does not consult it, so whoever sends must ask first.
 */
#include "aurelon/shared/download/HFClient.h"

#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

// A function-local static is built on first use, so it is ready even for code that runs during
// static initialization. It is atomic because one thread may set it while others read it.
std::atomic<bool>& offlineFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::string lowerAscii(std::string text) {
    // std::tolower is undefined for negative values, which bytes above 127 become where char is
    // signed; hence the cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// `blanks` is a set of characters, not a string to match. Text made up only of them gives an empty
// string.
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

// HTTP dates are English whatever the process's locale: the day and month names are matched here,
// case-insensitively, rather than through the C library, whose date reader takes the names of the
// user's language once the desktop toolkit has set it.
class DateReader {
public:
    // Keeps a view, so the text must outlive the reader. `literal`, `digits` and `name` move the
    // position only on a match, which lets a caller try another step at the same place.
    explicit DateReader(std::string_view text) : text_(text) {}

    bool done() const { return at_ == text_.size(); }
    bool literal(std::string_view expected) {
        // `at_` never passes the end, so substr cannot throw; a rest shorter than `expected`
        // simply compares unequal.
        if (text_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }
    // Exactly `count` ASCII digits.
    bool digits(std::size_t count, int& out) {
        // `out` is written only once all the digits are read. Signs and blanks are refused, and
        // the callers ask for four digits at most, so the value cannot overflow.
        if (at_ + count > text_.size()) return false;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[at_ + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        at_ += count;
        out = value;
        return true;
    }
    // One of `names` in full, ignoring case; gives its index.
    template <std::size_t N>
    bool name(const std::array<std::string_view, N>& names, int& out) {
        // The first full match wins, so a list must not hold a name that begins a later one. None
        // of the three lists below does.
        for (std::size_t i = 0; i < N; ++i) {
            const std::string_view candidate = names[i];
            if (at_ + candidate.size() > text_.size()) continue;
            bool same = true;
            for (std::size_t k = 0; k < candidate.size() && same; ++k) {
                same = std::tolower(static_cast<unsigned char>(text_[at_ + k])) ==
                       std::tolower(static_cast<unsigned char>(candidate[k]));
            }
            if (!same) continue;
            at_ += candidate.size();
            out = static_cast<int>(i);
            return true;
        }
        return false;
    }
    // A failure part way leaves the position behind the parts that matched, so the reader must be
    // given up after it.
    bool clock(int& hour, int& minute, int& second) {
        return digits(2, hour) && literal(":") && digits(2, minute) && literal(":") && digits(2, second);
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// The day names only have to match; their index is read but not used.
constexpr std::array<std::string_view, 7> shortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> longDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                      "Friday", "Saturday", "Sunday"};
// Indexes start at 0, so httpDate adds 1 to get a calendar month.
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// In seconds: the system clock counts finer and spans only some centuries around 1970, and a server
// may name any year up to 9999.
std::optional<std::chrono::sys_seconds> dateFromParts(int year, int month, int day, int hour, int minute,
                                                      int second) {
    // Impossible parts are accepted here and refused by `ok()` below, for example 31 April or 29
    // February outside a leap year.
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // A leap second (60) is allowed by the grammar and means the moment after the 59th.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // Plain addition carries a leap second over: 23:59:60 on 31 December becomes 00:00:00 on 1
    // January.
    return std::chrono::sys_seconds(std::chrono::sys_days(date)) + std::chrono::hours(hour) +
           std::chrono::minutes(minute) + std::chrono::seconds(second);
}

// The three forms a server may send: "Sun, 06 Nov 1994 08:49:37 GMT" (the one in use), and the
// obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994" that recipients must
// still accept. A two-digit year that would be more than 50 years after `now` is the century
// before's. The day name is not checked against the date.
std::optional<std::chrono::sys_seconds> httpDate(std::string_view text,
                                                 std::chrono::system_clock::time_point now) {
    // Each form gets its own reader, because a failed one may already have moved. Values left by a
    // failed form do no harm: a form that matches sets every part again. `done()` refuses text
    // after the date.
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    {
        DateReader fixed(text);
        if (fixed.name(shortDays, weekday) && fixed.literal(", ") && fixed.digits(2, day) &&
            fixed.literal(" ") && fixed.name(months, month) && fixed.literal(" ") && fixed.digits(4, year) &&
            fixed.literal(" ") && fixed.clock(hour, minute, second) && fixed.literal(" GMT") &&
            fixed.done()) {
            return dateFromParts(year, month + 1, day, hour, minute, second);
        }
    }
    {
        DateReader rfc850(text);
        if (rfc850.name(longDays, weekday) && rfc850.literal(", ") && rfc850.digits(2, day) &&
            rfc850.literal("-") && rfc850.name(months, month) && rfc850.literal("-") &&
            rfc850.digits(2, year) && rfc850.literal(" ") && rfc850.clock(hour, minute, second) &&
            rfc850.literal(" GMT") && rfc850.done()) {
            const int thisYear = static_cast<int>(
                std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
            // With `now` in 2025, 94 first becomes 2094, which is past 2075, and so ends as 1994;
            // 30 becomes 2030 and stays.
            int full = thisYear - thisYear % 100 + year;
            if (full > thisYear + 50) full -= 100;
            return dateFromParts(full, month + 1, day, hour, minute, second);
        }
    }
    {
        DateReader ansi(text);
        // The day fills two columns. In "Nov  6" the first blank separates and the second pads, so
        // one digit follows; in "Nov 16" there is no second blank and two digits are read.
        if (ansi.name(shortDays, weekday) && ansi.literal(" ") && ansi.name(months, month) &&
            ansi.literal(" ") && (ansi.literal(" ") ? ansi.digits(1, day) : ansi.digits(2, day)) &&
            ansi.literal(" ") && ansi.clock(hour, minute, second) && ansi.literal(" ") &&
            ansi.digits(4, year) && ansi.done()) {
            return dateFromParts(year, month + 1, day, hour, minute, second);
        }
    }
    return std::nullopt;
}

}  // namespace

const platform::net::URLSession& HFClient::session() {
    // The language runs this initializer once even when several threads call first. Proxy settings
    // changed later do not reach the session.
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
    // The names are tried in this order and the first one set wins. The environment is read on
    // each call, so a changed token applies from the next request.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (const char* value = std::getenv(name)) return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> HFClient::authorization(const platform::net::URL& url) {
    auto token = huggingFaceToken();
    if (!token) return std::nullopt;
    auto hub = platform::net::URL::parse(ModelRegistry::baseURL());
    // The token goes only to the hub's own origin. A URL on another host, such as one named by a
    // Link header, gets a request without it.
    if (!hub || hub->host().empty() || !url.sameOrigin(*hub)) return std::nullopt;
    // Plain http would send the token readable over the network, so it is allowed only when the
    // address is this machine, as with a hub run locally.
    if (url.scheme() != "https" && !url.isLoopback()) return std::nullopt;
    return "Bearer " + *token;
}

platform::net::URLRequest HFClient::makeRequest(const platform::net::URL& url, double timeout) {
    platform::net::URLRequest request(url, timeout);
    if (auto value = authorization(url)) request.setValue(*value, "Authorization");
    return request;
}

bool HFClient::looksLikeHTML(std::string_view body) {
    // The cut at 512 bytes may split a character. The lossy decoding turns the broken end into
    // U+FFFD, which does not disturb the comparisons at the start.
    const std::string head = decodeLossy(body.substr(0, 512));
    const std::string text = lowerAscii(platform::foundation::unicode::trimmed(head));
    // `rfind` with position 0 tests only the start of the text. An XML declaration counts as well,
    // so XML documents are also reported as HTML.
    return text.rfind("<!doctype html", 0) == 0 || text.rfind("<html", 0) == 0 || text.rfind("<?xml", 0) == 0;
}

void HFClient::validateJSONResponse(std::string_view body, const std::string& path) {
    const std::string_view head = body.substr(0, 512);
    // No JSON value begins with '<', so one such character after the blanks is enough to refuse
    // the body. If the cut splits a character, the head is not valid UTF-8 and the check at the
    // end decides instead, which lets JSON pass. Whether the body parses is not tested here.
    if (platform::foundation::unicode::isValidUtf8(head)) {
        const std::string trimmed = platform::foundation::unicode::trimmed(head);
        if (!trimmed.empty() && trimmed[0] == '<') {
            // Cutting by code points keeps the excerpt of at most 100 from ending inside a
            // character.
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
        // `from_chars` ignores the locale, so the decimal point is always a dot. The whole value
        // must be a number: "5" gives 5.0, while "5 s" goes on to the date reader and ends as no
        // hint.
        const auto [end, error] = std::from_chars(first, last, seconds);
        if (error == std::errc() && end == last) {
            // `from_chars` also reads "nan" and negative numbers; both become 0. No upper limit is
            // applied here.
            if (std::isnan(seconds) || seconds < 0) return 0.0;
            return seconds;
        }
    }
    const auto date = httpDate(*value, now);
    if (!date) return std::nullopt;
    // The subtraction is done in floating-point seconds, since a far year would not fit the system
    // clock's finer ticks. A date 90 s after `now` gives 90.0; a past one gives 0.0, which is a
    // hint to retry at once and not the same as no hint.
    const double seconds = std::chrono::duration<double>(date->time_since_epoch()).count() -
                           std::chrono::duration<double>(now.time_since_epoch()).count();
    return seconds > 0 ? seconds : 0.0;
}

std::optional<platform::net::URL> HFClient::nextPageURL(const platform::net::HTTPURLResponse& response) {
    auto header = response.value("Link");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    while (true) {
        // Finding the angle brackets first keeps a comma inside a URL from being taken for the end
        // of its entry.
        const auto open = rest.find('<');
        if (open == std::string_view::npos) return std::nullopt;
        const auto close = rest.find('>', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view link = rest.substr(open + 1, close - open - 1);
        std::string_view after = rest.substr(close + 1);
        const auto comma = after.find(',');
        // Only the parameters are lowered, for comparison; `link` keeps its case, since paths and
        // queries may depend on it. Without a further comma the rest of the header is taken.
        const std::string parameters = lowerAscii(std::string(after.substr(0, comma)));
        if (const auto rel = parameters.find("rel="); rel != std::string::npos) {
            // `rel` may hold several words: from `rel="prev next"; title=x` the cut at the
            // semicolon and the two trims leave `prev next`, which the loop splits at blanks.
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
                // After the last word `end` is the size, so `start` passes it and the loop ends.
                // For `prev next` (9 characters) the words start at 0 and 5, and 10 would stop it.
                start = end + 1;
            }
        }
        if (comma == std::string_view::npos) return std::nullopt;
        rest = after.substr(comma + 1);
        if (rest.empty()) return std::nullopt;
    }
}

}  // namespace aurelon
