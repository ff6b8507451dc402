#include "vori/chains/CustomRules.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "vori/engine/Text.h"

namespace vori::custom_rules {
namespace {

struct Rules {
    std::shared_mutex lock;
    std::vector<std::pair<std::string, std::string>> rules;   // (key, written), insertion order
};

// Created on first use and never destroyed, so calls during process exit stay safe.
Rules& CUSTOM_RULES() {
    static Rules* rules = new Rules();
    return *rules;
}

}  // namespace

void add_rule(std::string_view spoken, std::string_view written) {
    std::string key = lowercase(spoken);   // computed before taking the lock
    std::string value(written);
    Rules& all = CUSTOM_RULES();
    std::unique_lock guard(all.lock);
    for (auto& rule : all.rules) {
        if (rule.first == key) {
            rule.second = std::move(value);
            return;
        }
    }
    all.rules.emplace_back(std::move(key), std::move(value));
}

bool remove_rule(std::string_view spoken) {
    const std::string key = lowercase(spoken);
    Rules& all = CUSTOM_RULES();
    std::unique_lock guard(all.lock);
    const std::size_t before = all.rules.size();
    std::erase_if(all.rules, [&](const auto& rule) { return rule.first == key; });
    return all.rules.size() < before;
}

void clear_rules() {
    Rules& all = CUSTOM_RULES();
    std::unique_lock guard(all.lock);
    all.rules.clear();
}

std::size_t rule_count() {
    Rules& all = CUSTOM_RULES();
    std::shared_lock guard(all.lock);
    return all.rules.size();
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = lowercase(span);
    const std::string_view key = trim(lowered);
    Rules& all = CUSTOM_RULES();
    std::shared_lock guard(all.lock);
    for (const auto& rule : all.rules) {
        if (rule.first == key) return rule.second;
    }
    return std::nullopt;
}

}  // namespace vori::custom_rules
