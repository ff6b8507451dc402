#include "platform/foundation/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <random>
#include <system_error>

#include "platform/foundation/CompilerWarnings.h"

namespace platform::foundation {

std::string readFile(const std::filesystem::path& path) {
    // Plain reads, so that every failure comes back with its own error: a stream read a folder as
    // an empty file, and a read error partway through as the end of the file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    std::string text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read " + path.string());
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path) {
    const std::string text = readFile(path);
    return {text.begin(), text.end()};
}

std::optional<std::string> readFileIfPresent(const std::filesystem::path& path) {
    try {
        return readFile(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    const auto temporary = path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(random()));
    VOXTIL_GCC12_WARNINGS_END
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(error, std::generic_category(), "cannot replace " + path.string());
    }
}

bool removeIfPresent(const std::filesystem::path& path) noexcept {
    std::error_code error;
    return std::filesystem::remove_all(path, error) > 0 && !error;
}

}  // namespace platform::foundation
