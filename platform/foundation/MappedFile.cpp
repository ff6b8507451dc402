/*
 * Opens a file, accepts it only if it is a regular one, and hands out its bytes through a shared
 * read-only object. The bytes come from a private mapping, or from a heap copy when mmap fails.
 * Either way data_ and size_ describe them, and mapped_ tells the destructor whether there is a
 * mapping to release.
 */
#include "platform/foundation/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace platform::foundation {

std::shared_ptr<const MappedFile> MappedFile::map(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    // Closes the descriptor on every return and throw below; a mapping stays valid after that.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info;
    if (::fstat(fd, &info) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    if (!S_ISREG(info.st_mode)) {
        throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + path.string());
    }
    std::shared_ptr<MappedFile> result(new MappedFile());
    result->size_ = static_cast<std::size_t>(info.st_size);
    // mmap rejects a length of zero, so an empty file keeps a null data_ and counts as not mapped.
    if (result->size_ == 0) return result;

    void* address = ::mmap(nullptr, result->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address != MAP_FAILED) {
        result->data_ = static_cast<const std::uint8_t*>(address);
        result->mapped_ = true;
        return result;
    }
    // Some file systems cannot map; read the bytes instead.
    result->copy_ = std::make_unique<std::uint8_t[]>(result->size_);
    std::size_t done = 0;
    while (done < result->size_) {
        const ssize_t got =
            ::pread(fd, result->copy_.get() + done, result->size_ - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
        // The file ended before the size fstat reported, so size_ is cut below to the bytes really
        // read.
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    result->size_ = done;
    result->data_ = result->copy_.get();
    return result;
}

MappedFile::~MappedFile() {
    if (mapped_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace platform::foundation
