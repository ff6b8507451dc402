#pragma once

#include <filesystem>
#include <string>

namespace testing {

// A fresh folder under the system's temporary directory, removed with everything in it when the
// object goes away.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix = "voxtil-test");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

    // Writes `contents` to `relative` (creating folders) and returns the full path.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& contents) const;

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object and restores the previous value.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const char* value);  // nullptr unsets
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    bool hadValue_ = false;
    std::string previous_;
};

}  // namespace testing
