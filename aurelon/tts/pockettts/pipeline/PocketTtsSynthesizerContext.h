#pragma once

#include <utility>

namespace aurelon {

class PocketTtsModelStore;

// The synthesiser's operations take no model store argument: they find the store of the calling
// manager in a binding the manager sets around each hand-over. A binding belongs to the thread that
// made it (calls are blocking, so it covers everything the operation runs on that thread); bindings
// nest, the innermost one counting, and each ends with its operation.
namespace PocketTtsSynthesizer {

namespace Context {
// The store bound by the innermost enclosing withModelStore on this thread, or null.
PocketTtsModelStore* modelStore();
// The bound store; without one, PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model
// store context.").
PocketTtsModelStore& requireModelStore();
}  // namespace Context

namespace detail {
// Binds a store for its lifetime and restores the enclosing binding afterwards.
class ModelStoreBinding {
public:
    explicit ModelStoreBinding(PocketTtsModelStore& store);
    ~ModelStoreBinding();
    ModelStoreBinding(const ModelStoreBinding&) = delete;
    ModelStoreBinding& operator=(const ModelStoreBinding&) = delete;

private:
    PocketTtsModelStore* previous_;
};
}  // namespace detail

// Runs `operation` with `store` bound and returns its value; its exceptions pass unchanged, and the
// binding ends either way.
template <class Operation>
decltype(auto) withModelStore(PocketTtsModelStore& store, Operation&& operation) {
    const detail::ModelStoreBinding binding(store);
    return std::forward<Operation>(operation)();
}

}  // namespace PocketTtsSynthesizer
}  // namespace aurelon
