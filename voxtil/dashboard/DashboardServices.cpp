/*
 * Supplies defaults for the hooks a caller left empty, so that code using the result of
 * withFallbacks can call them without testing each one first. The clipboard, the file launcher and
 * the provider reading get real implementations, while the login item and key hooks report refusal
 * or do nothing. The quit hook is passed through as it was, possibly empty, and still has to be
 * tested.
 */
#include "voxtil/dashboard/DashboardServices.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "voxtil/dictation/Settings.h"

namespace voxtil {
namespace {

void openWithDefaultApplication(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    // The null error argument means a failed launch goes unreported; the URI and the file object
    // are owned here and released either way.
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
    g_object_unref(file);
}

void copyToClipboard(const std::string& text) {
    // Without a display there is no clipboard to ask for, and the text is dropped.
    if (!gdk_display_get_default()) return;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_clear(clipboard);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
}

// The provider file's two fields the page names, each falling back to the built-in default.
DashboardServices::Provider readProviderFile() {
    DashboardServices::Provider provider{"gpt-6-luna", "https://api.openai.com/v1"};
    try {
        const auto text =
            platform::foundation::readFileIfPresent(Settings::supportDirectory() / "polish.json");
        if (!text) return provider;
        const auto json = platform::foundation::parseBoundedJson(*text);
        if (!json.is_object()) return provider;
        // The two fields are taken independently: a model of "x" beside an empty "base_url" gives
        // x with the default address.
        if (auto m = json.find("model");
            m != json.end() && m->is_string() && !m->get<std::string>().empty()) {
            provider.model = m->get<std::string>();
        }
        if (auto b = json.find("base_url");
            b != json.end() && b->is_string() && !b->get<std::string>().empty()) {
            provider.baseURL = b->get<std::string>();
        }
    } catch (const std::exception&) {
    }
    return provider;
}

}  // namespace

DashboardServices DashboardServices::withFallbacks() const {
    // Works on a copy, so hooks that were empty in the original stay empty there.
    DashboardServices s = *this;
    if (!s.copyText) s.copyText = copyToClipboard;
    if (!s.openFile) s.openFile = openWithDefaultApplication;
    if (!s.loginItemEnabled) s.loginItemEnabled = [] { return false; };
    if (!s.setLoginItem) s.setLoginItem = [](bool) { return false; };
    if (!s.saveKey) s.saveKey = [](const std::string&) { return false; };
    if (!s.deleteKey) s.deleteKey = [] {};
    if (!s.provider) s.provider = readProviderFile;
    if (!s.writeDefaultProvider) s.writeDefaultProvider = [] {};
    if (!s.holdKeysOnKeyboard)
        s.holdKeysOnKeyboard = [] { return std::vector<HoldKey>(allHoldKeys.begin(), allHoldKeys.end()); };
    return s;
}

}  // namespace voxtil
