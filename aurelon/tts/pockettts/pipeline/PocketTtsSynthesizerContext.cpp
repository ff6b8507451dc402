/*
 * Keeps one store pointer per thread: a ModelStoreBinding swaps its store in and later puts the
 * previous one back.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizerContext.h"

#include "aurelon/tts/pockettts/PocketTTSError.h"

namespace aurelon::PocketTtsSynthesizer {

namespace {
// Does not own the store, which must outlive its binding.
thread_local PocketTtsModelStore* boundStore = nullptr;
}  // namespace

PocketTtsModelStore* Context::modelStore() {
    return boundStore;
}

PocketTtsModelStore& Context::requireModelStore() {
    if (!boundStore)
        throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return *boundStore;
}

detail::ModelStoreBinding::ModelStoreBinding(PocketTtsModelStore& store) : previous_(boundStore) {
    // previous_ already holds the enclosing binding here, because the initialiser list runs before
    // the body.
    boundStore = &store;
}

detail::ModelStoreBinding::~ModelStoreBinding() {
    boundStore = previous_;
}

}  // namespace aurelon::PocketTtsSynthesizer
