/*
 * Takes an exclusive flock on a hidden file beside the repository folder, waiting in the
 * constructor until it is free, and lets go in the destructor.
 */
#include "aurelon/shared/download/RepositoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace aurelon {

std::filesystem::path RepositoryLock::lockFile(const std::filesystem::path& folder) {
    // Makes models/kokoro and models/kokoro/ share models/.kokoro.lock: a trailing slash leaves an
    // empty filename, hence the step to the parent.
    auto normal = folder.lexically_normal();
    if (normal.filename().empty()) normal = normal.parent_path();
    std::string name = ".";
    name.append(normal.filename().string());
    name.append(".lock");
    return normal.parent_path() / name;
}

RepositoryLock::RepositoryLock(const std::filesystem::path& folder) {
    const auto file = lockFile(folder);
    std::filesystem::create_directories(file.parent_path());
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open lock " + file.string());
    while (::flock(fd_, LOCK_EX) != 0) {
        // A signal can interrupt the wait, so the call is repeated.
        if (errno == EINTR) continue;
        // Saved because close may overwrite errno. The descriptor is closed by hand, as the
        // destructor does not run when the constructor throws.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "cannot lock " + file.string());
    }
}

RepositoryLock::~RepositoryLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

}  // namespace aurelon
