#pragma once

namespace aurelon {

// Implemented by a model family's error to declare that a load failure is not the cache's fault, so
// load recovery keeps the cache instead of deleting and downloading it again.
class ModelCachePreservingError {
public:
    virtual ~ModelCachePreservingError() = default;
    virtual bool preservesModelCache() const = 0;
};

}  // namespace aurelon
