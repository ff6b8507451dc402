#include "aurelon/tts/kokoro/assets/KokoroAneModelCompatibility.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "platform/foundation/FileIO.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;

// What a compiler writes after a function's signature when it records flexible input shapes.
constexpr std::string_view kFlexibleShapeAttribute = "[FlexibleShapeInformation =";

bool contains(std::string_view bytes) {
    return std::search(bytes.begin(), bytes.end(),
                       std::boyer_moore_horspool_searcher(kFlexibleShapeAttribute.begin(),
                                                          kFlexibleShapeAttribute.end())) != bytes.end();
}

// Compiled programs run to megabytes: they are mapped, not copied, to be searched.
bool programHasAttribute(const fs::path& program) {
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool found = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        const auto size = static_cast<std::size_t>(info.st_size);
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            found = contains(std::string_view(static_cast<const char*>(mapped), size));
            ::munmap(mapped, size);
            ::close(fd);
            return found;
        }
    }
    ::close(fd);
    // Where the file system cannot map it, the program is read whole instead.
    const auto text = platform::foundation::readFileIfPresent(program);
    return text && contains(*text);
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
