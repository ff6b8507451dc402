#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform::security {
class SecretStore;
}

namespace voxtil {

// The user's API key for the cloud polish, kept in the login keyring (never in a file): one
// generic password of service "dev.voxtil.app.polish", account "api-key", holding the key's UTF-8
// text. Nothing here throws.
class PolishKey {
public:
    static constexpr const char* service = "dev.voxtil.app.polish";
    static constexpr const char* account = "api-key";

    // The stored key as stored (no trimming); nothing when absent, empty or unreadable.
    static std::optional<std::string> load();
    // Stores the key exactly as given, replacing the earlier one; true when stored. A keyring that
    // refuses leaves the earlier key in place.
    static bool save(const std::string& key);
    // Removes the key; nothing happens when there is none.
    static void remove();

    // The keyring used from now on (the Secret Service by default); tests put an in-memory one.
    static void setStore(std::shared_ptr<platform::security::SecretStore> store);

private:
    PolishKey() = delete;
};

}  // namespace voxtil
