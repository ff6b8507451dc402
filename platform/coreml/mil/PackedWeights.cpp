#include "platform/coreml/mil/PackedWeights.h"

#include <mutex>
#include <unordered_map>

#include "platform/accelerate/Float16.h"

namespace platform::coreml::mil {

namespace {

class PackedCache {
public:
    static PackedCache& shared() {
        static PackedCache cache;
        return cache;
    }
    std::shared_ptr<const accelerate::PackedMatrix> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        auto packed = it->second.lock();
        if (!packed) entries_.erase(it);
        return packed;
    }
    void insert(const std::string& key, const std::shared_ptr<const accelerate::PackedMatrix>& packed) {
        std::lock_guard lock(mutex_);
        if (entries_.size() > 4096) {
            for (auto it = entries_.begin(); it != entries_.end();)
                it = it->second.expired() ? entries_.erase(it) : std::next(it);
        }
        entries_[key] = packed;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<const accelerate::PackedMatrix>> entries_;
};

bool halfValues(const Tensor& t) {
    if (t.dtype == DType::fp16) return true;
    const float* v = t.f();
    for (std::int64_t k = 0; k < t.count(); ++k) {
        if (accelerate::halfBitsToFloat(accelerate::floatToHalfBits(v[k])) != v[k]) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<const accelerate::PackedMatrix> sharedPacked(
    const std::string& key, const std::function<std::shared_ptr<const accelerate::PackedMatrix>()>& make) {
    if (!key.empty()) {
        if (auto found = PackedCache::shared().find(key)) return found;
    }
    auto packed = make();
    if (packed && !key.empty()) PackedCache::shared().insert(key, packed);
    return packed;
}

std::shared_ptr<const accelerate::PackedMatrix> packedWeight(const std::string& identity,
                                                             const Tensor& weight, std::int64_t k,
                                                             std::int64_t n, bool outputsAreRows) {
    if (!accelerate::PackedMatrix::available() || weight.data == nullptr || !weight.isFloat()) return nullptr;
    // Without an identity the weight cannot be recognised in another plan: pack it for this one.
    const std::string key = identity.empty() ? std::string{}
                                             : identity + (outputsAreRows ? "|rows" : "|columns") +
                                                   std::to_string(k) + "x" + std::to_string(n);
    if (!key.empty()) {
        if (auto found = PackedCache::shared().find(key)) return found;
    }
    const auto precision = halfValues(weight) ? accelerate::PackedMatrix::Precision::float16
                                              : accelerate::PackedMatrix::Precision::float32;
    std::shared_ptr<const accelerate::PackedMatrix> packed =
        accelerate::PackedMatrix::pack(weight.f(), k, n, outputsAreRows ? k : n, outputsAreRows, precision);
    if (packed && !key.empty()) PackedCache::shared().insert(key, packed);
    return packed;
}

}  // namespace platform::coreml::mil
