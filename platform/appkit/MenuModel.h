#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::appkit {

// A menu as plain data: built by pure code (and tested as such), rendered by the toolkit.
struct MenuItem {
    enum class Kind { item, separator };

    Kind kind = Kind::item;
    std::string title;
    bool enabled = true;
    bool checked = false;
    // What choosing the item does: an action name, empty for none (a heading or a note).
    std::string action;
    // The value the item carries to its action (the raw value of a choice).
    std::optional<std::string> represented;
    // Typed with the platform's command modifier.
    std::string keyEquivalent;
    std::vector<MenuItem> submenu;

    static MenuItem separator() {
        MenuItem m;
        m.kind = Kind::separator;
        return m;
    }
    static MenuItem heading(std::string title) {
        MenuItem m;
        m.title = std::move(title);
        m.enabled = false;
        return m;
    }
    static MenuItem command(std::string title, std::string action, std::string key = {}) {
        MenuItem m;
        m.title = std::move(title);
        m.action = std::move(action);
        m.keyEquivalent = std::move(key);
        return m;
    }

    bool operator==(const MenuItem&) const = default;
};

using Menu = std::vector<MenuItem>;

}  // namespace platform::appkit
