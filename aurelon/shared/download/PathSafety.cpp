#include "aurelon/shared/download/PathSafety.h"

#include <string>

#include "aurelon/shared/download/DownloadError.h"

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

}  // namespace aurelon
