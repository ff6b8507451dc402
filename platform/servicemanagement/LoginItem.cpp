#include "platform/servicemanagement/LoginItem.h"

#include <unistd.h>
#include <fstream>
#include <system_error>

#include "platform/foundation/Directories.h"

namespace platform::servicemanagement {
namespace {

// Exec= takes arguments; a path with spaces or reserved characters is quoted as the desktop entry
// rules ask.
std::string quoteExec(const std::string& path) {
    bool plain = true;
    for (char c : path) {
        if (c == ' ' || c == '"' || c == '\'' || c == '\\' || c == '$' || c == '`' || c == '%' || c == '\t') {
            plain = false;
        }
    }
    if (plain) return path;
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

LoginItem::LoginItem(std::string name, std::string displayName, std::filesystem::path executable)
    : name_(std::move(name)), displayName_(std::move(displayName)), executable_(std::move(executable)) {}

std::filesystem::path LoginItem::entryPath() const {
    return platform::foundation::Directories::configHome() / "autostart" / (name_ + ".desktop");
}

LoginItem::Status LoginItem::status() const {
    std::error_code error;
    return std::filesystem::is_regular_file(entryPath(), error) ? Status::enabled : Status::notRegistered;
}

bool LoginItem::registerItem() {
    const auto path = entryPath();
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    const auto temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) return false;
        out << "[Desktop Entry]\n"
            << "Type=Application\n"
            << "Name=" << displayName_ << "\n"
            << "Exec=" << quoteExec(executable_.string()) << "\n"
            << "Terminal=false\n"
            << "X-GNOME-Autostart-enabled=true\n";
        if (!out.flush()) return false;
    }
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

bool LoginItem::unregisterItem() {
    std::error_code error;
    std::filesystem::remove(entryPath(), error);
    return !error;
}

LoginItem LoginItem::mainApp() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return LoginItem("voxtil", "Voxtil", error ? std::filesystem::path("voxtil") : self);
}

}  // namespace platform::servicemanagement
