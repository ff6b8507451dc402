#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aurelon/tts/shared/g2p/G2PDecoding.h"

namespace aurelon {

// One model instance per models folder, shared by every caller that names the folder, however it is
// spelled. The registry holds its instances weakly: an instance lives as long as some caller holds it,
// and the next request after the last holder let go makes (and later loads) a new one.
template <class Model>
class G2PModelRegistry {
public:
    std::shared_ptr<Model> shared(const std::optional<std::filesystem::path>& directory) {
        // Resolving the folder touches the file system: done before taking the lock.
        const std::string key = G2PDecoding::registryKey(directory);
        std::lock_guard lock(mutex_);
        if (auto found = models_.find(key); found != models_.end())
            if (auto live = found->second.lock()) return live;
        std::erase_if(models_, [](const auto& entry) { return entry.second.expired(); });
        auto model = std::make_shared<Model>(directory);
        models_[key] = model;
        return model;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Model>> models_;
};

}  // namespace aurelon
