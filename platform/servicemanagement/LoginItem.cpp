#include "platform/servicemanagement/LoginItem.h"

#include <unistd.h>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/foundation/Directories.h"

namespace platform::servicemanagement {
namespace {

// A value of the entry as the file format writes it: a line break would end the line, and what
// came after it would be read as keys of its own.
std::string escapeValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out;
}

// Exec= takes arguments; one with a character the desktop entry rules reserve is quoted as they ask
// (some launchers refuse an entry with one unquoted). The result is escaped as a value after.
std::string quoteExec(const std::string& path) {
    bool plain = true;
    for (char c : path) {
        if (std::string_view(" \t\n\r\"'\\><~|&;$*?#()`%").find(c) != std::string_view::npos) plain = false;
    }
    if (plain) return path;
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

LoginItem::LoginItem(std::string name, std::string displayName, std::filesystem::path executable,
                     Environment environment)
    : name_(std::move(name)),
      displayName_(std::move(displayName)),
      executable_(std::move(executable)),
      environment_(std::move(environment)) {}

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
    std::string exec;
    if (!environment_.empty()) {
        exec = "env ";
        for (const auto& [variable, value] : environment_) exec += quoteExec(variable + "=" + value) + " ";
    }
    exec += quoteExec(executable_.string());
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) return false;
        out << "[Desktop Entry]\n"
            << "Type=Application\n"
            << "Name=" << escapeValue(displayName_) << "\n"
            << "Exec=" << escapeValue(exec) << "\n"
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

LoginItem LoginItem::mainApp(const std::filesystem::path& installed) {
    std::error_code error;
    std::filesystem::path executable;
    if (!installed.empty() && std::filesystem::is_regular_file(installed, error) &&
        access(installed.c_str(), X_OK) == 0) {
        executable = installed;
    } else {
        executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) executable = "voxtil";
    }
    return LoginItem("voxtil", "Voxtil", executable, {{"OPENBLAS_NUM_THREADS", "1"}});
}

}  // namespace platform::servicemanagement
