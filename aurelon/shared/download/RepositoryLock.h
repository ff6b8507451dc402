#pragma once

#include <filesystem>

namespace aurelon {

// An advisory lock (flock) on one repository folder, held for the life of the object, so two
// downloads of the same folder (threads or processes) never write the same partial file at once.
// The lock file sits beside the folder, so purging the folder leaves it alone.
class RepositoryLock {
public:
    explicit RepositoryLock(const std::filesystem::path& folder);
    ~RepositoryLock();
    RepositoryLock(const RepositoryLock&) = delete;
    RepositoryLock& operator=(const RepositoryLock&) = delete;

    static std::filesystem::path lockFile(const std::filesystem::path& folder);

private:
    int fd_ = -1;
};

}  // namespace aurelon
