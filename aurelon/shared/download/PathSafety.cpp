#include "aurelon/shared/download/PathSafety.h"

#include <string>

#include "aurelon/shared/download/DownloadError.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

std::filesystem::path safeJoin(const std::filesystem::path& root, std::string_view relative) {
    if (!isSafeRelativePath(relative)) throw UnsafePathError(std::string(relative));
    return root / std::filesystem::path(std::string(relative));
}

bool isStrictlyInside(const std::filesystem::path& root, const std::filesystem::path& path) {
    const auto base = root.lexically_normal();
    const auto candidate = path.lexically_normal();
    auto b = base.begin();
    auto c = candidate.begin();
    for (; b != base.end(); ++b, ++c) {
        if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
        if (c == candidate.end() || *b != *c) return false;
    }
    for (; c != candidate.end(); ++c)
        if (!c->empty()) return true;
    return false;
}

std::string printableName(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    auto escapeByte = [&](unsigned char byte) {
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
    };
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t from = i;
        const char32_t point = platform::foundation::unicode::nextCodePoint(name, i);
        const std::string_view bytes = name.substr(from, i - from);
        if (point == U'\\') {
            out += "\\\\";
        } else if (point == 0xFFFD && bytes != "\xEF\xBF\xBD") {
            for (const char byte : bytes) escapeByte(static_cast<unsigned char>(byte));
        } else if (point < 0x20 || point == 0x7F) {
            escapeByte(static_cast<unsigned char>(point));
        } else if ((point >= 0x80 && point <= 0x9F) || point == 0x2028 || point == 0x2029) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(point >> shift) & 0xF];
        } else {
            out += bytes;
        }
    }
    return out;
}

}  // namespace aurelon
