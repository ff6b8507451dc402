#include "platform/foundation/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "platform/foundation/CompilerWarnings.h"

namespace platform::foundation {

namespace {

// The temporary is the writer's; it is given the replaced file's owner and group where this process
// may hand them over (root rewriting a user's file, a user keeping one in another of their groups).
// Where it may not, it keeps what it may: the group alone, else the writer's own. Who owns the file
// never fails the write: the contents are what was asked for, and a file system or user namespace
// that cannot map the old owner (EINVAL) must not refuse a write that worked before.
void keepOwner(int fd, const struct stat& replaced) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) return;
    if (made.st_uid == replaced.st_uid && made.st_gid == replaced.st_gid) return;
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) == 0) return;
    if (made.st_gid != replaced.st_gid) (void)::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
}

}  // namespace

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

namespace {

std::filesystem::path temporaryBeside(const std::filesystem::path& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    return path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(random()));
    VOXTIL_GCC12_WARNINGS_END
}

[[noreturn]] void failed(int error, const char* what, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), what + path.string());
}

// Writes all of `contents` to `fd`, syncs and closes it: the errno of the first failure, or 0.
int writeSyncAndClose(int fd, std::string_view contents) {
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

// A new name lives in its folder: until the folder is synced too, a crash may bring back the old
// file or none at all. A folder this process may not read cannot be opened for it, and a file system
// that cannot sync a folder (EINVAL) has nothing to do; neither is a failure. The errno of a failed
// sync, or 0.
std::filesystem::path folderOf(const std::filesystem::path& path) {
    return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

int syncFolderOf(const std::filesystem::path& path) {
    const auto folder = folderOf(path);
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return 0;
    const int error = ::fsync(folderFd) != 0 && errno != EINVAL ? errno : 0;
    ::close(folderFd);
    return error;
}

// The link or rename cannot be made on this file system at all (rather than: the name is taken).
bool cannotName(int error) {
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL ||
           error == EMLINK;
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents) {
    const auto temporary = temporaryBeside(path);
    // A file that is replaced keeps its permissions (set-id bits aside), so a private one stays
    // private, and its owner where it may (keepOwner); a new one gets the usual 0644 less the umask.
    // The temporary is never opened wider than the result: until it has the old file's group, the
    // old group bits would let in the writer's group instead, so it is the writer's alone till the
    // owner and mode are set.
    struct stat existing {};
    const bool replacing = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    const mode_t mode = replacing ? (existing.st_mode & 0777) : 0644;
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? (mode & 0700) : mode);
    if (fd < 0) failed(errno, "cannot write ", path);
    if (replacing) keepOwner(fd, existing);
    // The umask may have taken bits off the old mode (and a change of owner the set-id ones, which
    // are not kept anyway); the mode is set after the owner for that reason.
    if (replacing && ::fchmod(fd, mode) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        failed(error, "cannot write ", path);
    }
    if (const int error = writeSyncAndClose(fd, contents)) {
        ::unlink(temporary.c_str());
        failed(error, "cannot write ", path);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        failed(error, "cannot replace ", path);
    }
    if (const int error = syncFolderOf(path)) {
        failed(error, "cannot sync ", folderOf(path));
    }
}

bool writeFileIfAbsent(const std::filesystem::path& path, std::string_view contents) {
    // A look for the file and a write after would let a file made in between (the user's first edit,
    // a second copy of the app starting) be replaced. So the contents go to a temporary beside the
    // target first, which then gets the target's name by a step that fails when the name is taken:
    // a hard link, or where the file system has none, a rename that does not replace. Where neither
    // exists, the file is created exclusively and written in place.
    const auto temporary = temporaryBeside(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) failed(errno, "cannot write ", path);
    if (const int error = writeSyncAndClose(fd, contents)) {
        ::unlink(temporary.c_str());
        failed(error, "cannot write ", path);
    }
    int error = ::link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
    if (cannotName(error)) {
        error = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0
                    ? 0
                    : errno;
    }
    // Gone already after a rename; after a link the target holds the contents under its own name.
    ::unlink(temporary.c_str());
    if (cannotName(error)) {
        const int direct = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (direct < 0) {
            if (errno == EEXIST) return false;
            failed(errno, "cannot write ", path);
        }
        if (const int written = writeSyncAndClose(direct, contents)) {
            ::unlink(path.c_str());
            failed(written, "cannot write ", path);
        }
        return true;
    }
    if (error == EEXIST) return false;
    if (error != 0) failed(error, "cannot write ", path);
    // A crash before the folder reaches the disk may lose the new name, which only means the file
    // is written again next time: not a failure.
    (void)syncFolderOf(path);
    return true;
}

bool removeIfPresent(const std::filesystem::path& path) noexcept {
    std::error_code error;
    return std::filesystem::remove_all(path, error) > 0 && !error;
}

}  // namespace platform::foundation
