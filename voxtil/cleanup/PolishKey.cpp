#include "voxtil/cleanup/PolishKey.h"

#include <mutex>

#include "platform/foundation/Unicode.h"
#include "platform/security/SecretStore.h"

namespace voxtil {
namespace {

std::mutex& storeMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<platform::security::SecretStore>& storeSlot() {
    static std::shared_ptr<platform::security::SecretStore> store =
        std::make_shared<platform::security::SecretServiceStore>();
    return store;
}

std::shared_ptr<platform::security::SecretStore> currentStore() {
    std::lock_guard lock(storeMutex());
    return storeSlot();
}

}  // namespace

std::optional<std::string> PolishKey::load() {
    auto key = currentStore()->load(service, account);
    if (!key || key->empty() || !platform::foundation::unicode::isValidUtf8(*key)) return std::nullopt;
    return key;
}

bool PolishKey::save(const std::string& key) {
    // No delete first: the store replaces the item only once the new key is in, so a refusal cannot
    // cost the user the key they had.
    return currentStore()->store(service, account, key);
}

void PolishKey::remove() {
    currentStore()->remove(service, account);
}

void PolishKey::setStore(std::shared_ptr<platform::security::SecretStore> store) {
    std::lock_guard lock(storeMutex());
    storeSlot() = std::move(store);
}

}  // namespace voxtil
