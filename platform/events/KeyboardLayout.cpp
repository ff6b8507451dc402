/*
 * Finds the Linux key code that types a keysym, using a compiled libxkbcommon keymap and the index
 * of its layout in use. The keymap is either read from an X display, which also tells the layout
 * in use, or compiled from XKB names, which leaves it at layout 0. The session lookup tries the
 * display, then names from the environment, then names from a settings file, and takes the first
 * that yields a keymap. Lookups go through the keymap one layout at a time and look at a key's
 * first level only.
 */
#include "platform/events/KeyboardLayout.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::events {
namespace {

// XKB numbers a key by its Linux code plus 8.
constexpr xkb_keycode_t xkbOffset = 8;
// The highest Linux key code (KEY_MAX).
constexpr xkb_keycode_t linuxKeyMax = 0x2ff;

// Takes over the caller's one reference, so the caller must not unref the keymap itself. Copies of
// a KeyboardLayout share the keymap, and the last one frees it.
std::shared_ptr<xkb_keymap> owned(xkb_keymap* keymap) {
    return std::shared_ptr<xkb_keymap>(keymap, xkb_keymap_unref);
}

// Compiling a keymap from names takes tens of milliseconds, and every paste asks for the layout:
// each set of names is compiled once.
std::optional<KeyboardLayout> compiledOnce(const XkbNames& names) {
    static std::mutex mutex;
    static std::vector<std::pair<XkbNames, std::optional<KeyboardLayout>>> compiled;
    // Held through the compile too: a second thread asking for the same names waits, then finds
    // the entry.
    std::lock_guard lock(mutex);
    for (const auto& [known, layout] : compiled) {
        if (known == names) return layout;
    }
    auto layout = KeyboardLayout::fromNames(names);
    // A failed compile is stored as well, so names that gave nothing keep giving nothing for the
    // life of the process.
    compiled.emplace_back(names, layout);
    return layout;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    // Blank text has to end here: with `first` at npos, substr would throw.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

KeyboardLayout::KeyboardLayout(std::shared_ptr<xkb_keymap> keymap, std::uint32_t active)
    : keymap_(std::move(keymap)), active_(active) {}

std::optional<KeyboardLayout> KeyboardLayout::fromNames(const XkbNames& names) {
    // The names asked for, not whatever the environment would put in for the empty ones.
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context) return std::nullopt;
    xkb_context_set_log_level(context, XKB_LOG_LEVEL_CRITICAL);
    // Takes the string by reference because the pointer borrows from `names`; a copy would be gone
    // before the compile reads it.
    const auto name = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
    const xkb_rule_names rule{name(names.rules), name(names.model), name(names.layout), name(names.variant),
                              name(names.options)};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &rule, XKB_KEYMAP_COMPILE_NO_FLAGS);
    // The keymap holds its own reference to the context, so this one can go whether or not the
    // compile worked.
    xkb_context_unref(context);
    if (!keymap) return std::nullopt;
    return KeyboardLayout(owned(keymap), 0);
}

std::optional<KeyboardLayout> KeyboardLayout::fromDisplay(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    std::optional<KeyboardLayout> layout;
    // xcb_connect reports failure through the connection's error state, not by returning null, and
    // even a failed connection must be disconnected. Every path therefore runs on to the end
    // instead of returning early.
    if (!xcb_connection_has_error(connection) &&
        xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                    nullptr)) {
        const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
        // The device id is -1 when there is no core keyboard to ask.
        xkb_context* context = device >= 0 ? xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES) : nullptr;
        if (context) {
            xkb_context_set_log_level(context, XKB_LOG_LEVEL_CRITICAL);
            if (xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context, connection, device,
                                                                    XKB_KEYMAP_COMPILE_NO_FLAGS)) {
                auto shared = owned(keymap);
                if (xkb_state* state = xkb_x11_state_new_from_device(keymap, connection, device)) {
                    // The layout index is a snapshot: a later switch shows only in a new call.
                    layout =
                        KeyboardLayout(shared, xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
                    xkb_state_unref(state);
                }
            }
            xkb_context_unref(context);
        }
    }
    xcb_disconnect(connection);
    return layout;
}

std::optional<std::uint16_t> KeyboardLayout::keyIn(std::uint32_t layout, std::uint32_t keysym,
                                                   std::uint16_t usual) const {
    xkb_keymap* keymap = keymap_.get();
    // Starting no lower than 8 keeps `key - xkbOffset` from wrapping below zero; ending at 0x2ff +
    // 8 = 775 keeps the result within Linux key codes.
    const xkb_keycode_t lowest = std::max(xkb_keymap_min_keycode(keymap), xkbOffset);
    const xkb_keycode_t highest = std::min(xkb_keymap_max_keycode(keymap), linuxKeyMax + xkbOffset);
    const auto types = [&](xkb_keycode_t key) {
        if (key < lowest || key > highest) return false;
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, key);
        if (layouts == 0) return false;
        // A key with fewer layouts than the keymap serves the others with its own, wrapped round
        // as XKB does by default (Control and Shift are often given for the first layout only).
        const xkb_keysym_t* symbols = nullptr;
        // For layout 1, a key with a single layout is read at 1 % 1 = 0. The zero check above also
        // keeps this from dividing by zero.
        const int count = xkb_keymap_key_get_syms_by_level(keymap, key, layout % layouts, 0, &symbols);
        return std::find(symbols, symbols + std::max(count, 0), keysym) != symbols + std::max(count, 0);
    };
    // The usual key wins even when a lower code types the keysym too. KEY_V is 47, so it is looked
    // up as keycode 55.
    if (types(usual + xkbOffset)) return usual;
    for (xkb_keycode_t key = lowest; key <= highest; ++key) {
        if (types(key)) return static_cast<std::uint16_t>(key - xkbOffset);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> KeyboardLayout::keyFor(std::uint32_t keysym, std::uint16_t usual) const {
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap_.get());
    if (active_ < layouts) {
        if (auto key = keyIn(active_, keysym, usual)) return key;
    }
    // With "ru,us" and layout 0 in use, "v" is not found there, and layout 1 then gives KEY_V.
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
        if (layout == active_) continue;
        if (auto key = keyIn(layout, keysym, usual)) return key;
    }
    return std::nullopt;
}

std::vector<std::uint16_t> KeyboardLayout::keysFor(std::uint32_t keysym, std::uint16_t usual) const {
    std::vector<std::uint16_t> keys;
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap_.get());
    // Goes in keymap order, whichever layout is in use. For "us" and Dvorak, "v" gives KEY_V then
    // KEY_DOT, while left Control gives the same key twice and is kept once.
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
        const auto key = keyIn(layout, keysym, usual);
        if (key && std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
    }
    return keys;
}

std::optional<XkbNames> xkbNamesFromEnvironment(const std::function<const char*(const char*)>& get) {
    const auto value = [&](const char* name) {
        // Calling an empty std::function would throw; without one, each variable counts as unset,
        // and unset reads as empty.
        const char* found = get ? get(name) : nullptr;
        return std::string(found ? found : "");
    };
    XkbNames names{value("XKB_DEFAULT_RULES"), value("XKB_DEFAULT_MODEL"), value("XKB_DEFAULT_LAYOUT"),
                   value("XKB_DEFAULT_VARIANT"), value("XKB_DEFAULT_OPTIONS")};
    if (names.layout.empty()) return std::nullopt;
    return names;
}

std::optional<XkbNames> xkbNamesFromFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    XkbNames names;
    std::string line;
    while (std::getline(in, line)) {
        const auto text = trimmed(line);
        const auto equals = text.find('=');
        if (text.empty() || text.front() == '#' || equals == std::string_view::npos) continue;
        const auto key = trimmed(text.substr(0, equals));
        auto value = trimmed(text.substr(equals + 1));
        // Shell assignments: the value is quoted or bare.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // A repeated setting replaces the earlier one. The views point into `line`, so they are
        // copied into `names` before the next read overwrites it.
        if (key == "XKBMODEL") names.model = value;
        if (key == "XKBLAYOUT") names.layout = value;
        if (key == "XKBVARIANT") names.variant = value;
        if (key == "XKBOPTIONS") names.options = value;
    }
    if (names.layout.empty()) return std::nullopt;
    return names;
}

std::optional<KeyboardLayout> sessionKeyboardLayout(const LayoutSources& sources) {
    if (sources.display) {
        if (auto layout = KeyboardLayout::fromDisplay(*sources.display)) return layout;
    }
    // Names that do not compile fall through to the settings file. Only compiled names are cached;
    // the display is asked afresh on each call, so layout switches are seen.
    if (auto names = xkbNamesFromEnvironment(sources.environment)) {
        if (auto layout = compiledOnce(*names)) return layout;
    }
    if (auto names = xkbNamesFromFile(sources.settings)) return compiledOnce(*names);
    return std::nullopt;
}

}  // namespace platform::events
