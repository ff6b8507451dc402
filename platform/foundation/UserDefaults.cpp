#include "platform/foundation/UserDefaults.h"

#include <limits>
#include <memory>
#include <system_error>

#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/SystemLog.h"

namespace platform::foundation {
namespace {

std::mutex standardMutex;
std::unique_ptr<UserDefaults> standardStore;

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file, Clock clock)
    : file_(std::move(file)), clock_(std::move(clock)) {
    reload();
}

UserDefaults& UserDefaults::standard() {
    std::lock_guard lock(standardMutex);
    if (!standardStore) {
        standardStore =
            std::make_unique<UserDefaults>(Directories::configHome() / "Voxtil" / "defaults.json");
    }
    return *standardStore;
}

void UserDefaults::setStandardFile(std::filesystem::path file) {
    std::lock_guard lock(standardMutex);
    if (standardStore) {
        standardStore->setFile(std::move(file));
    } else {
        standardStore = std::make_unique<UserDefaults>(std::move(file));
    }
}

std::filesystem::path UserDefaults::file() const {
    std::lock_guard lock(mutex_);
    return file_;
}

void UserDefaults::setFile(std::filesystem::path file) {
    {
        std::lock_guard lock(mutex_);
        file_ = std::move(file);
    }
    reload();
}

void UserDefaults::reload() {
    std::lock_guard lock(mutex_);
    values_ = nlohmann::json::object();
    // A file that could not be read in place last time is judged afresh: once it reads, writes
    // go to it again.
    if (setAside_ && *setAside_ == file_) setAside_.reset();
    std::string text;
    try {
        text = readFile(file_);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return;  // a first run
        // There but not readable (its rights, a failing disk): what it holds is unknown, so it is
        // never written over.
        SystemLog::write(SystemLog::Level::error, "Voxtil", "Defaults",
                         "Cannot read the settings file " + file_.string() + " (" + error.code().message() +
                             "); running on defaults without saving");
        setAside_ = file_;
        return;
    }
    auto parsed = parseBoundedJson(text);
    if (parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    // Keep the user's content: the next write would otherwise replace it with this run's few keys.
    std::string stamp = iso8601(clock_());
    for (char& c : stamp) {
        if (c == ':') c = '-';  // file names with colons trouble other systems' tools
    }
    const std::string base = file_.filename().string() + ".unreadable-" + stamp;
    std::filesystem::path aside = file_.parent_path() / base;
    std::error_code error;
    for (int n = 2; std::filesystem::exists(aside, error); ++n)
        aside = file_.parent_path() / (base + "-" + std::to_string(n));
    std::filesystem::rename(file_, aside, error);
    if (error) {
        // Not movable: leave it where it is and keep every write in memory for this run.
        SystemLog::write(SystemLog::Level::error, "Voxtil", "Defaults",
                         "Cannot read the settings file " + file_.string() + " nor move it aside (" +
                             error.message() + "); running on defaults without saving");
        setAside_ = file_;
        return;
    }
    setAside_ = aside;
    SystemLog::write(SystemLog::Level::error, "Voxtil", "Defaults",
                     "Cannot read the settings file " + file_.string() + "; kept it as " + aside.string() +
                         " and running on defaults");
}

std::optional<std::filesystem::path> UserDefaults::setAsideFile() const {
    std::lock_guard lock(mutex_);
    return setAside_;
}

std::optional<nlohmann::json> UserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    auto value = object(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
    auto value = object(key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::int64_t> UserDefaults::integer(const std::string& key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    return jsonInteger(*value);
}

std::optional<double> UserDefaults::number(const std::string& key) const {
    auto value = object(key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

void UserDefaults::set(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    save();
}

void UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (values_.erase(key) > 0) save();
}

void UserDefaults::save() const {
    // An unreadable file that could not be moved aside is never written over.
    if (setAside_ && *setAside_ == file_) return;
    try {
        Directories::createDirectories(file_.parent_path());
        writeFileAtomically(file_, values_.dump(2) + "\n");
    } catch (const std::exception& error) {
        // The value stays in memory for this run; the next write tries again.
        SystemLog::write(SystemLog::Level::error, "Voxtil", "Defaults",
                         std::string("Cannot save defaults: ") + error.what());
    }
}

}  // namespace platform::foundation
