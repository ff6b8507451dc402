#include "platform/servicemanagement/LoginItem.h"

#include <glib.h>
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

// Whether the entry's own group holds `key` with the Boolean `value`.
bool entryBoolean(GKeyFile* file, const char* key, bool value) {
    GError* error = nullptr;
    const bool read = g_key_file_get_boolean(file, "Desktop Entry", key, &error) != FALSE;
    if (error) {
        g_error_free(error);
        return false;
    }
    return read == value;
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
    const auto path = entryPath();
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return Status::notRegistered;
    // The desktop's settings for the programs started at login turn an entry off where it stands:
    // Hidden=true (which the autostart rules read as deleted) or GNOME's
    // X-GNOME-Autostart-enabled=false. Such an entry starts nothing.
    GKeyFile* file = g_key_file_new();
    bool off = false;
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        off = entryBoolean(file, "Hidden", true) || entryBoolean(file, "X-GNOME-Autostart-enabled", false);
    }
    g_key_file_free(file);
    return off ? Status::notRegistered : Status::enabled;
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
