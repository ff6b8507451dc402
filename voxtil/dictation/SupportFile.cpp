#include "voxtil/dictation/SupportFile.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/foundation/Identifiers.h"

namespace voxtil {
namespace {

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
}

// Writes all of `contents` to `fd` and syncs it; errno on failure, 0 on success. Closes `fd`.
int writeAndClose(int fd, std::string_view contents) {
    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : EIO;
            ::close(fd);
            return error;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    return ::close(fd) == 0 ? 0 : errno;
}

// The link or rename cannot be made on this file system at all (rather than: the name is taken).
bool unsupported(int error) {
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL ||
           error == EMLINK;
}

bool writeDirectly(const std::filesystem::path& path, std::string_view contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        fail(errno, path);
    }
    if (const int error = writeAndClose(fd, contents)) {
        ::unlink(path.c_str());
        fail(error, path);
    }
    return true;
}

}  // namespace

bool createFileIfAbsent(const std::filesystem::path& path, std::string_view contents) {
    // A look for the file and a write after would let a file made in between (the user's first edit,
    // a second copy of the app starting) be replaced by the template. So the contents go to a
    // temporary beside the target first, which then gets the target's name by a step that fails when
    // the name is taken: a hard link, or where the file system has none, a rename that does not
    // replace. Where neither exists, the file is created exclusively and written in place.
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const auto temporary =
        folder / ("." + path.filename().string() + ".new-" + platform::foundation::makeUuidString());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail(errno, path);
    if (const int error = writeAndClose(fd, contents)) {
        ::unlink(temporary.c_str());
        fail(error, path);
    }
    int error = ::link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
    if (unsupported(error)) {
        error = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0
                    ? 0
                    : errno;
    }
    // Gone already after a rename; after a link the target holds the contents under its own name.
    ::unlink(temporary.c_str());
    if (unsupported(error)) return writeDirectly(path, contents);
    if (error == EEXIST) return false;
    if (error != 0) fail(error, path);
    // The new name lives in the folder; a crash before the folder reaches the disk may lose it, which
    // only means the file is written again at the next start.
    if (const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folderFd >= 0) {
        (void)::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

}  // namespace voxtil
