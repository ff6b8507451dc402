#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace platform::security {

// Generic passwords of the user's login keyring, named by service and account. Secrets are never
// written anywhere else: without a keyring nothing is stored. Safe from any thread.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Nothing when there is no such item or the keyring cannot be reached.
    virtual std::optional<std::string> load(const std::string& service, const std::string& account) = 0;
    // Stores `secret` in place of any earlier one, in one step: when the keyring refuses, the
    // earlier secret is still there. False when it was not stored.
    virtual bool store(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // Removes every matching item; a missing item is no error.
    virtual void remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service (GNOME Keyring, KWallet, KeePassXC, ...) through libsecret, in the default
// collection (the login keyring).
class SecretServiceStore final : public SecretStore {
public:
    std::optional<std::string> load(const std::string& service, const std::string& account) override;
    bool store(const std::string& service, const std::string& account, const std::string& secret) override;
    void remove(const std::string& service, const std::string& account) override;
};

// Keeps secrets in memory only; for tests. `refuseStores` makes every store fail, as a locked or
// missing keyring does.
class InMemorySecretStore final : public SecretStore {
public:
    bool refuseStores = false;

    std::optional<std::string> load(const std::string& service, const std::string& account) override;
    bool store(const std::string& service, const std::string& account, const std::string& secret) override;
    void remove(const std::string& service, const std::string& account) override;

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace platform::security
