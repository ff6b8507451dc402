#include "platform/foundation/UserDefaults.h"

#include <memory>

#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/SystemLog.h"

namespace platform::foundation {
namespace {

std::mutex standardMutex;
std::unique_ptr<UserDefaults> standardStore;

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) { reload(); }

UserDefaults& UserDefaults::standard() {
    std::lock_guard lock(standardMutex);
    if (!standardStore) {
        standardStore = std::make_unique<UserDefaults>(Directories::configHome() / "Voxtil" / "defaults.json");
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
    auto text = readFileIfPresent(file_);
    if (!text) return;
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
        values_ = std::move(parsed);
    } else {
        SystemLog::write(SystemLog::Level::error, "Voxtil", "Defaults",
                         "Ignoring unreadable defaults file " + file_.string());
    }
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
    if (!value || !value->is_number_integer()) return std::nullopt;
    return value->get<std::int64_t>();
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
