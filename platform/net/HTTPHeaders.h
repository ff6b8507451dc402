/*
 * Keeps the fields as a plain list of name and value pairs, so order and repeated names survive,
 * and searches it from the front on each lookup. All name comparisons go through
 * equalsIgnoringCase.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::net {

// HTTP header fields in arrival order, looked up without regard to letter case.
class HTTPHeaders {
public:
    HTTPHeaders() = default;
    // Goes through set, so of two names that differ only in case the later one wins: {"A", "1"},
    // {"a", "2"} leaves just "a" with "2".
    HTTPHeaders(std::initializer_list<std::pair<std::string, std::string>> fields) {
        for (const auto& [name, value] : fields) set(name, value);
    }

    // The first value of the field, or nothing.
    std::optional<std::string> value(std::string_view name) const {
        for (const auto& [key, value] : fields_)
            if (equalsIgnoringCase(key, name)) return value;
        return std::nullopt;
    }
    bool contains(std::string_view name) const { return value(name).has_value(); }

    // Replaces every field of that name with one.
    void set(std::string_view name, std::string value) {
        // The new field goes to the end with the spelling given here, not to the place of the old
        // one.
        remove(name);
        fields_.emplace_back(std::string(name), std::move(value));
    }
    // Keeps fields of the same name that are already there; value() goes on returning the
    // earliest.
    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    void remove(std::string_view name) {
        std::erase_if(fields_, [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
    }
    void clear() { fields_.clear(); }

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

    static bool equalsIgnoringCase(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            // Folds ASCII letters only, so the result does not depend on the locale.
            if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
            if (x != y) return false;
        }
        return true;
    }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace platform::net
