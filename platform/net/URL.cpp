/*
 * Splits a URL text into parts and puts parts together again. parse checks every character first,
 * then cuts the text down step by step: fragment, query, scheme, authority, and what is left is
 * the path. resolve joins parts of the base and the reference into a new text and hands it to
 * parse, so the stored parts come from the same splitting as for any other URL. Scheme and host
 * are lower-cased while parsing, which lets the comparisons here be plain ones.
 */
#include "platform/net/URL.h"

#include <cctype>
#include <vector>

namespace platform::net {

namespace {

// Takes an unsigned char because the <cctype> functions are undefined for negative values, which a
// plain char may hold for bytes above 127.
bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=';
}
bool isAllowedInURL(unsigned char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '/' || c == '?' || c == '#' || c == '[' ||
           c == ']' || c == '@' || c == '%';
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Removes "." and ".." segments (RFC 3986, 5.2.4).
std::string removeDotSegments(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    const bool absolute = !path.empty() && path[0] == '/';
    if (absolute) start = 1;
    bool trailingSlash = false;
    // The bound is inclusive so that the empty segment after a final slash is visited too: "/a/"
    // gives "a" and "", which join to "/a/" again.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string segment = path.substr(start, end - start);
        trailingSlash = false;
        if (segment == ".") {
            trailingSlash = true;
        } else if (segment == "..") {
            // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a".
            if (!out.empty()) out.pop_back();
            trailingSlash = true;
        } else {
            out.push_back(segment);
        }
        start = end + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) result += '/';
        result += out[i];
    }
    // A path that ends in a dot segment names a directory: "/a/b/.." leaves "/a" here and becomes
    // "/a/". The check on the last character keeps "/.." at "/" instead of "//".
    if (trailingSlash && (result.empty() || result.back() != '/')) result += '/';
    return result;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!isAllowedInURL(c)) return std::nullopt;
        if (c == '%') {
            // Two characters must follow the percent sign; in "%4" i + 2 equals the size, and the
            // text is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            if (!std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return std::nullopt;
        }
    }
    URL url;
    url.text_ = std::string(text);
    std::string_view rest = text;

    // Fragment and query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    // The fragment has to be gone by now, as a question mark inside it starts no query: "/a#b?c"
    // has none. hasQuery_ tells "/a?" from "/a", since both leave query_ empty.
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.query_ = std::string(rest.substr(question + 1));
        url.hasQuery_ = true;
        rest = rest.substr(0, question);
    }

    // Scheme: letters first, then letters, digits, "+", "-", "." up to the first ":".
    if (auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
        // A colon after the first slash belongs to the path, as in "a/b:c". Without a slash before
        // it, the text in front is taken as a scheme, so "localhost:8080/x" has the scheme
        // "localhost" and the path "8080/x".
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos || colon < slash) {
            std::string_view scheme = rest.substr(0, colon);
            bool valid = std::isalpha(static_cast<unsigned char>(scheme[0]));
            for (char c : scheme)
                valid = valid &&
                        (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
            if (!valid) return std::nullopt;
            url.scheme_ = lower(scheme);
            rest = rest.substr(colon + 1);
        }
    }

    if (rest.substr(0, 2) == "//") {
        url.hasAuthority_ = true;
        rest = rest.substr(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // User information is left out of host_, though absoluteString() still shows it.
        if (auto at = authority.rfind('@'); at != std::string_view::npos)
            authority = authority.substr(at + 1);
        std::string_view host = authority;
        std::string_view port;
        // An IPv6 literal holds colons of its own, so the port is looked for only behind the
        // bracket: "[::1]:8080" gives the host "::1" and the port "8080".
        if (!authority.empty() && authority[0] == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(1, close - 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                port = after.substr(1);
            }
        } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
        url.host_ = lower(host);
        if (!port.empty()) {
            // Five digits at most keep the sum below 100000, so it cannot overflow before the
            // range check.
            if (port.size() > 5) return std::nullopt;
            int value = 0;
            for (char c : port) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
                value = value * 10 + (c - '0');
            }
            if (value > 65535) return std::nullopt;
            url.port_ = value;
        }
    } else if (rest.find_first_of("[]") != std::string_view::npos) {
        return std::nullopt;
    }
    if (std::string_view(url.query_).find_first_of("[]") != std::string_view::npos) return std::nullopt;
    url.path_ = std::string(rest);
    return url;
}

std::optional<int> URL::effectivePort() const {
    if (port_) return port_;
    if (scheme_ == "http") return 80;
    if (scheme_ == "https") return 443;
    return std::nullopt;
}

bool URL::sameOrigin(const URL& other) const {
    return scheme_ == other.scheme_ && host_ == other.host_ && effectivePort() == other.effectivePort();
}

bool URL::isLoopback() const {
    if (host_ == "localhost" || host_ == "::1") return true;
    // Only a strict dotted-quad literal in 127.0.0.0/8: four decimal parts of 0 to 255, no leading
    // zeros. Anything looser ("127.1.1.999") is a name a resolver may send anywhere.
    std::string_view rest = host_;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (rest.empty() || rest.front() != '.') return false;
            rest.remove_prefix(1);
        }
        std::size_t digits = 0;
        int value = 0;
        // Reads up to four digits, one more than allowed, so that an overlong part such as "1270"
        // is noticed below while the value stays small.
        while (digits < rest.size() && digits < 4 && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
            value = value * 10 + (rest[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && rest.front() == '0')) return false;
        if (part == 0 && value != 127) return false;
        rest.remove_prefix(digits);
    }
    // Text left over after the fourth part, as in "127.0.0.1.example", makes it an ordinary name.
    return rest.empty();
}

std::optional<URL> URL::resolve(std::string_view reference) const {
    auto ref = parse(reference);
    if (!ref) return std::nullopt;
    if (!ref->scheme_.empty()) return ref;
    std::string base = scheme_.empty() ? "" : scheme_ + ":";
    if (ref->hasAuthority_) return parse(base + std::string(reference));
    std::string authority;
    if (hasAuthority_) {
        authority = "//";
        // host_ is stored without brackets; they must return here, or parse would take the last
        // colon of the address for the one before the port.
        authority += host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
        if (port_) authority += ":" + std::to_string(*port_);
    }
    std::string path;
    std::string query = ref->hasQuery_ ? "?" + ref->query_ : "";
    if (ref->path_.empty()) {
        path = path_;
        // An empty path keeps the base's path, and the base's query too unless the reference
        // brings its own, even an empty one.
        if (!ref->hasQuery_ && hasQuery_) query = "?" + query_;
    } else if (ref->path_[0] == '/') {
        path = removeDotSegments(ref->path_);
    } else {
        std::string merged;
        if (hasAuthority_ && path_.empty()) {
            merged = "/" + ref->path_;
        } else {
            const auto slash = path_.rfind('/');
            // The reference replaces what follows the last slash: "../d" against "/a/b/c" merges
            // to "/a/b/../d", which is then reduced to "/a/d".
            merged = (slash == std::string::npos ? "" : path_.substr(0, slash + 1)) + ref->path_;
        }
        path = removeDotSegments(merged);
    }
    return parse(base + authority + path + query);
}

// Expects text that is not encoded yet: a percent sign is encoded as well, so "%20" would come out
// as "%2520". "?" and "#" are encoded, which keeps them part of the path.
std::string URL::percentEncodePath(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // The high half of the byte comes first: 0xC3 gives "%C3". With a signed char the
            // shift could yield a negative index.
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace platform::net
