#include "vori/chains/CustomRules.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "vori/engine/Text.h"

namespace vori::custom_rules {
namespace {

using RuleList = std::vector<std::pair<std::string, std::string>>;  // (key, written), insertion order

// The list is replaced as a whole on every change (copy on write) under the writer side of the
// lock, and a version counts the changes. A lookup needs the reader side only when the list changed
// since that thread last looked: sentence rewriting looks up every candidate span, and taking even
// a shared lock that often from every core makes the lock's cache line the bottleneck.
struct Rules {
    std::shared_mutex lock;
    std::shared_ptr<const RuleList> list = std::make_shared<const RuleList>();
    std::atomic<std::uint64_t> version{1};
};

// Created on first use and never destroyed, so calls during process exit stay safe.
Rules& CUSTOM_RULES() {
    static Rules* rules = new Rules();
    return *rules;
}

struct Snapshot {
    std::uint64_t version = 0;
    std::shared_ptr<const RuleList> list;
};

// The current list: a whole list as it was before or after any change, never a list in the middle
// of one. The reference stays valid until this thread's next lookup.
const RuleList& current() {
    thread_local Snapshot snapshot;
    Rules& all = CUSTOM_RULES();
    if (snapshot.version != all.version.load(std::memory_order_acquire)) {
        std::shared_lock guard(all.lock);
        snapshot.list = all.list;
        snapshot.version = all.version.load(std::memory_order_relaxed);
    }
    return *snapshot.list;
}

// Runs `change` on a copy of the list and publishes the copy.
template <typename Change>
auto modify(Change&& change) {
    Rules& all = CUSTOM_RULES();
    std::unique_lock guard(all.lock);
    auto next = std::make_shared<RuleList>(*all.list);
    auto result = change(*next);
    all.list = std::move(next);
    all.version.fetch_add(1, std::memory_order_release);
    return result;
}

}  // namespace

// The key a lookup compares with: lower-cased, then trimmed.
std::string key_of(std::string_view spoken) {
    return std::string(trim(lowercase(spoken)));
}

bool add_rule(std::string_view spoken, std::string_view written) {
    std::string key = key_of(spoken);  // computed before taking the lock
    if (key.empty() || trim(written).empty()) return false;
    std::string value(written);
    modify([&](RuleList& rules) {
        for (auto& rule : rules) {
            if (rule.first == key) {
                rule.second = std::move(value);
                return 0;
            }
        }
        rules.emplace_back(std::move(key), std::move(value));
        return 0;
    });
    return true;
}

bool remove_rule(std::string_view spoken) {
    const std::string key = key_of(spoken);
    return modify([&](RuleList& rules) {
        const std::size_t before = rules.size();
        std::erase_if(rules, [&](const auto& rule) { return rule.first == key; });
        return rules.size() < before;
    });
}

void clear_rules() {
    modify([](RuleList& rules) {
        rules.clear();
        return 0;
    });
}

std::size_t rule_count() {
    Rules& all = CUSTOM_RULES();
    std::shared_lock guard(all.lock);
    return all.list->size();
}

std::optional<std::string> parse(std::string_view span) {
    const RuleList& rules = current();
    if (rules.empty()) return std::nullopt;
    const std::string lowered = lowercase(span);
    const std::string_view key = trim(lowered);
    for (const auto& rule : rules) {
        if (rule.first == key) return rule.second;
    }
    return std::nullopt;
}

}  // namespace vori::custom_rules
