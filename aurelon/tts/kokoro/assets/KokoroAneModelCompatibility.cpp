#include "aurelon/tts/kokoro/assets/KokoroAneModelCompatibility.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace aurelon {
namespace {

namespace fs = std::filesystem;

// What a compiler writes after a function's signature when it records flexible input shapes.
constexpr std::string_view kFlexibleShapeAttribute = "[FlexibleShapeInformation =";

// Compiled programs run to megabytes, but the attribute follows the signature near their start: the
// program is read block by block and the search stops at the first hit. Each block keeps the tail of
// the one before, so an attribute split between two reads is still found. Reading beats mapping here:
// the warm check runs on every model load, and unmapping a file costs more than copying its first
// block.
bool programHasAttribute(const fs::path& program) {
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr std::size_t kBlock = 64 * 1024;
    constexpr std::size_t kCarry = kFlexibleShapeAttribute.size() - 1;
    std::array<char, kCarry + kBlock> buffer;
    std::size_t kept = 0;
    bool found = false;
    while (!found) {
        const ssize_t count = ::read(fd, buffer.data() + kept, kBlock);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;  // the end, or a program that cannot be read: legacy either way
        const std::string_view bytes(buffer.data(), kept + static_cast<std::size_t>(count));
        found = bytes.find(kFlexibleShapeAttribute) != std::string_view::npos;
        kept = std::min(kCarry, bytes.size());
        std::memmove(buffer.data(), bytes.data() + bytes.size() - kept, kept);
    }
    ::close(fd);
    return found;
}

}  // namespace

bool KokoroAneModelCompatibility::isFlexible(const fs::path& bundle) {
    return programHasAttribute(bundle / "model.mil");
}

std::vector<std::string> KokoroAneModelCompatibility::existingBundlesRequiringMigration(
    const fs::path& folder, const std::set<std::string>& modelNames) {
    std::vector<std::string> names;
    for (const std::string& name : modelNames) {  // a std::set walks in ascending order
        std::error_code error;
        if (!fs::exists(folder / name, error)) continue;
        if (!isFlexible(folder / name)) names.push_back(name);
    }
    return names;
}

}  // namespace aurelon
