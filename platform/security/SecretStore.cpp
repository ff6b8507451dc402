#include "platform/security/SecretStore.h"

#include <libsecret/secret.h>

namespace platform::security {
namespace {

// A generic password: the item is found by these two attributes alone.
const SecretSchema* schema() {
    static const SecretSchema s = {"dev.voxtil.GenericPassword",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

}  // namespace

std::optional<std::string> SecretServiceStore::load(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
    g_clear_error(&error);
    if (!secret) return std::nullopt;
    std::string result = secret;
    secret_password_free(secret);
    return result;
}

bool SecretServiceStore::store(const std::string& service, const std::string& account,
                               const std::string& secret) {
    // The keyring takes C strings: a secret (or name) holding a NUL would be kept cut short at it and
    // reported stored, so it is refused and the earlier secret stays.
    for (const std::string* text : {&service, &account, &secret}) {
        if (text->find('\0') != std::string::npos) return false;
    }
    // Storing replaces an item with the same attributes only once the new one is in place; the old
    // item is never deleted first.
    GError* error = nullptr;
    const std::string label = service + " (" + account + ")";
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       secret.c_str(), nullptr, &error, "service",
                                                       service.c_str(), "account", account.c_str(), nullptr);
    g_clear_error(&error);
    return stored;
}

void SecretServiceStore::remove(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    g_clear_error(&error);
}

std::optional<std::string> InMemorySecretStore::load(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    const auto found = items_.find({service, account});
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

bool InMemorySecretStore::store(const std::string& service, const std::string& account,
                                const std::string& secret) {
    std::lock_guard lock(mutex_);
    if (refuseStores) return false;
    items_[{service, account}] = secret;
    return true;
}

void InMemorySecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    items_.erase({service, account});
}

}  // namespace platform::security
