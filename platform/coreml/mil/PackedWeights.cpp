/*
 * Picks a packed format for a weight matrix, builds it, and shares the result process-wide through
 * a cache that holds weak references. packedWeight drives the path: the mode and the weight's size
 * give a list of reduced formats, a cache lookup comes next, then each format is packed and
 * measured by keepsAccuracy, and half or single precision is the fallback.
 * byteProductsMayKeepAccuracy spares an 8-bit packing whose estimated error is already too large.
 * Both accuracy checks multiply the same fixed probe rows and judge each output row with
 * agreement. The shared state is the atomic mode, read once per packedWeight call, and the cache
 * behind its mutex.
 */
#include "platform/coreml/mil/PackedWeights.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/accelerate/Blas.h"
#include "platform/accelerate/Float16.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/foundation/ProcessInfo.h"

namespace platform::coreml::mil {

namespace {

// Automatic unless the environment names another mode ("none" keeps every product in single
// precision, for comparisons; "bfloat16" and "int8" force a format). Every model family's tests pass
// with automatic selection, which changes results only within the accuracy rule.
ReducedProducts initialReducedProducts() {
    const auto value = platform::foundation::ProcessInfo::environment("VOXTIL_REDUCED_PRODUCTS");
    if (!value) return ReducedProducts::automatic;
    if (*value == "none") return ReducedProducts::none;
    if (*value == "bfloat16") return ReducedProducts::bfloat16;
    if (*value == "int8") return ReducedProducts::int8;
    // Any other text, "automatic" included, acts as if the variable were unset.
    return ReducedProducts::automatic;
}

// The environment is read once, when this variable is initialised; after that only
// setReducedProducts changes the mode.
std::atomic<ReducedProducts> reducedMode{initialReducedProducts()};

// Maps a key to a weak reference, so the cache never keeps a matrix alive: the holders of the
// shared pointers own it, and it is freed with the last of them.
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
        // lock() either yields an owning pointer or null if the last owner has gone; a dead entry
        // is erased here so that the map does not keep its key.
        auto packed = it->second.lock();
        if (!packed) entries_.erase(it);
        return packed;
    }
    void insert(const std::string& key, const std::shared_ptr<const accelerate::PackedMatrix>& packed) {
        std::lock_guard lock(mutex_);
        // Keys of freed matrices that are never looked up again would pile up, so a large map is
        // swept before it grows. Live entries stay, which means the map may exceed 4096.
        if (entries_.size() > 4096) {
            for (auto it = entries_.begin(); it != entries_.end();)
                it = it->second.expired() ? entries_.erase(it) : std::next(it);
        }
        // Two threads that miss on the same key may both pack; the later insert replaces the
        // earlier entry, and both matrices stay valid for those who hold them.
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
        // A NaN compares unequal to itself, so a single-precision weight holding one stays in
        // single precision.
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
    // Runs without the cache lock held, so a slow packing does not block other lookups. A null
    // result is not stored, and the next call with the key runs make again.
    auto packed = make();
    if (packed && !key.empty()) PackedCache::shared().insert(key, packed);
    return packed;
}

void setReducedProducts(ReducedProducts mode) {
    // Relaxed order is enough because no other data is published along with the mode.
    reducedMode.store(mode, std::memory_order_relaxed);
}

ReducedProducts reducedProducts() {
    return reducedMode.load(std::memory_order_relaxed);
}

// Sums in double so that long rows do not lose small terms. For x = {3, 4} and reference = {4, 3}:
// dot is 24, xx and rr are 25, dd is 2, giving cosine 0.96 and relative L2 of sqrt(2/25), about
// 0.283.
Agreement agreement(const float* x, const float* reference, std::int64_t count) {
    double dot = 0, xx = 0, rr = 0, dd = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const double a = x[i], b = reference[i];
        dot += a * b;
        xx += a * a;
        rr += b * b;
        dd += (a - b) * (a - b);
    }
    Agreement result;
    // A zero reference would divide by zero. Two zero vectors (or a count of 0) agree fully;
    // anything else against zero gets an infinite distance, which fails every finite limit.
    if (rr == 0) {
        result.cosine = xx == 0 ? 1.0 : 0.0;
        result.relativeL2 = xx == 0 ? 0.0 : std::numeric_limits<double>::infinity();
        return result;
    }
    result.cosine = xx == 0 ? 0.0 : dot / std::sqrt(xx * rr);
    result.relativeL2 = std::sqrt(dd / rr);
    return result;
}

namespace {

// The probe: rows of centred values and rows with a common offset (as activations after a rectifier
// or with a constant feature have), where products that cancel lose most.
constexpr std::int64_t kProbeRows = 8;

// The seed is fixed, so a weight meets the same probe on every call and the verdict can be
// repeated.
std::vector<float> probeRows(std::int64_t k) {
    std::vector<float> a(static_cast<std::size_t>(kProbeRows * k));
    std::uint32_t state = 0x9E3779B9u;
    for (std::int64_t i = 0; i < kProbeRows; ++i) {
        for (std::int64_t kk = 0; kk < k; ++kk) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits convert to float exactly, giving u in [-0.5, 0.5). Even rows then
            // span [-1, 1) and odd rows about 0.875 to 1.125.
            const float u = static_cast<float>(state >> 8) * (1.0f / 16777216.0f) - 0.5f;
            a[static_cast<std::size_t>(i * k + kk)] = i % 2 == 0 ? 2.0f * u : 1.0f + 0.25f * u;
        }
    }
    return a;
}

// How far past the rule the estimate must be before 8-bit products are not tried: borderline weights
// still get the probe.
constexpr double kByteEstimateMargin = 1.2;

}  // namespace

bool keepsAccuracy(const accelerate::PackedMatrix& reduced, const Tensor& weight, std::int64_t k,
                   std::int64_t n, bool outputsAreRows) {
    const std::vector<float> a = probeRows(k);
    std::vector<float> got(static_cast<std::size_t>(kProbeRows * n)), want(got.size());
    accelerate::packedGemm(kProbeRows, a.data(), k, false, reduced, got.data(), n, false);
    // The exact product reads the dense weight as stored: [n, k] is transposed with row length k,
    // [k, n] is taken as is with row length n.
    accelerate::sgemm(false, outputsAreRows, static_cast<int>(kProbeRows), static_cast<int>(n),
                      static_cast<int>(k), 1.0f, a.data(), static_cast<int>(k), weight.f(),
                      static_cast<int>(outputsAreRows ? k : n), 0.0f, want.data(), static_cast<int>(n));
    for (std::int64_t i = 0; i < kProbeRows; ++i) {
        const Agreement row = agreement(got.data() + i * n, want.data() + i * n, n);
        // Written as negated comparisons so that a NaN in either measure fails the rule. Rows are
        // judged one by one, so a bad row cannot hide behind good ones.
        if (!(row.cosine >= kReducedCosine) || !(row.relativeL2 <= kReducedRelativeL2)) return false;
    }
    return true;
}

bool keepsAccuracy(const accelerate::PackedMatrix& reduced, const accelerate::PackedMatrix& reference) {
    // The sizes come from the reference; `reduced` must have the same ones, since its product is
    // written with a row stride of n.
    const std::int64_t k = reference.rows(), n = reference.columns();
    const std::vector<float> a = probeRows(k);
    std::vector<float> got(static_cast<std::size_t>(kProbeRows * n)), want(got.size());
    accelerate::packedGemm(kProbeRows, a.data(), k, false, reduced, got.data(), n, false);
    accelerate::packedGemm(kProbeRows, a.data(), k, false, reference, want.data(), n, false);
    for (std::int64_t i = 0; i < kProbeRows; ++i) {
        const Agreement row = agreement(got.data() + i * n, want.data() + i * n, n);
        if (!(row.cosine >= kReducedCosine) || !(row.relativeL2 <= kReducedRelativeL2)) return false;
    }
    return true;
}

bool byteProductsMayKeepAccuracy(const Tensor& weight, std::int64_t k, std::int64_t n, bool outputsAreRows) {
    // True means only that the probe should decide, so a weight that cannot be estimated is passed
    // on to it.
    if (k < 1 || n < 1 || weight.f() == nullptr) return true;
    const float* w = weight.f();
    // The weight: each column's largest magnitude (its step is that over 127) and the sum of squares.
    std::vector<float> largest(static_cast<std::size_t>(n), 0.0f);
    double power = 0;
    if (outputsAreRows) {
        for (std::int64_t j = 0; j < n; ++j) {
            const float* column = w + j * k;
            largest[static_cast<std::size_t>(j)] = accelerate::maxmgv(column, static_cast<std::size_t>(k));
            power += accelerate::svesq(column, static_cast<std::size_t>(k));
        }
    } else {
        // Here the columns are interleaved; walking row by row and updating all n maxima reads
        // memory in order.
        float* most = largest.data();
        for (std::int64_t kk = 0; kk < k; ++kk) {
            const float* row = w + kk * n;
            for (std::int64_t j = 0; j < n; ++j) most[j] = std::max(most[j], std::fabs(row[j]));
            power += accelerate::svesq(row, static_cast<std::size_t>(n));
        }
    }
    double noise = 0;
    for (const float m : largest) noise += double{m} * m;
    if (!std::isfinite(power) || !std::isfinite(noise) || power <= 0) return true;  // the probe decides
    // A column with maximum m has step m/127, so each of its k values carries noise of m*m /
    // (127*127*12). Dividing by the sum of squares makes it relative: values spread evenly over
    // [-1, 1] give about 3/193548, or 1.55e-5.
    noise *= static_cast<double>(k) / (127.0 * 127.0 * 12.0);
    const double columns = noise / power;
    // The probe's centred rows (the even ones), quantised per row.
    const std::vector<float> a = probeRows(k);
    double rows = 0;
    for (std::int64_t i = 0; i < kProbeRows; i += 2) {
        float m = 0.0f;
        double sum = 0;
        for (std::int64_t kk = 0; kk < k; ++kk) {
            const float v = a[static_cast<std::size_t>(i * k + kk)];
            m = std::max(m, std::fabs(v));
            sum += double{v} * v;
        }
        if (sum > 0)
            rows = std::max(rows, double{m} * m / (127.0 * 127.0 * 12.0) / (sum / static_cast<double>(k)));
    }
    // The limit is 1.2 * 4e-3 = 4.8e-3. With long rows the probe adds about 1.55e-5: evenly spread
    // weights then reach about 5.6e-3 and are refused, while weights of one constant magnitude
    // reach about 4.5e-3 and go on to the probe.
    return std::sqrt(rows + columns) <= kByteEstimateMargin * kReducedRelativeL2;
}

std::shared_ptr<const accelerate::PackedMatrix> packedWeight(const std::string& identity,
                                                             const Tensor& weight, std::int64_t k,
                                                             std::int64_t n, bool outputsAreRows,
                                                             bool reducedAllowed) {
    if (!accelerate::PackedMatrix::available() || weight.data == nullptr || !weight.isFloat()) return nullptr;
    using Precision = accelerate::PackedMatrix::Precision;
    const ReducedProducts mode = reducedProducts();
    // The threshold is 262144, so a 512 x 512 weight just qualifies. It limits automatic mode
    // only; a forced format ignores size.
    const bool large = k * n >= kSmallestReducedWeight;
    // The formats to try, narrowest first; a forced one is taken without the rule.
    std::vector<Precision> formats;
    if (reducedAllowed) {
        if (accelerate::PackedMatrix::int8Available() &&
            (mode == ReducedProducts::int8 || (mode == ReducedProducts::automatic && large)))
            formats.push_back(Precision::int8);
        if (accelerate::PackedMatrix::bfloat16Available() &&
            (mode == ReducedProducts::bfloat16 || (mode == ReducedProducts::automatic && large)))
            formats.push_back(Precision::bfloat16);
    }
    const bool forced = mode == ReducedProducts::bfloat16 || mode == ReducedProducts::int8;
    // Without an identity the weight cannot be recognised in another plan: pack it for this one. The
    // weight's reduced forms are looked for under keys of their own (forced packings under others), so
    // models of one weight loaded with and without reduced precision each get theirs.
    const std::string base = identity.empty() ? std::string{}
                                              : identity + (outputsAreRows ? "|rows" : "|columns") +
                                                    std::to_string(k) + "x" + std::to_string(n);
    // Empty when no reduced format will be tried, which sends the call straight to the exact path.
    // With identity "w", k = 512, n = 256 and rows as outputs, automatic mode gives
    // "w|rows512x256|reduced".
    const std::string reducedKey =
        base.empty() || formats.empty()
            ? std::string{}
            : base + (mode == ReducedProducts::bfloat16 ? "|bf16 forced"
                      : mode == ReducedProducts::int8   ? "|int8 forced"
                                                        : "|reduced");
    if (!reducedKey.empty()) {
        // A hit skips the estimate, the packing and the probe: in automatic mode only a matrix
        // that passed the rule is stored under this key.
        if (auto found = PackedCache::shared().find(reducedKey)) return found;
    }
    for (const Precision format : formats) {
        if (format == Precision::int8 && !forced &&
            !byteProductsMayKeepAccuracy(weight, k, n, outputsAreRows))
            continue;
        std::shared_ptr<const accelerate::PackedMatrix> reduced =
            accelerate::PackedMatrix::pack(weight.f(), k, n, outputsAreRows ? k : n, outputsAreRows, format);
        // A null result or one in another format than requested is dropped, and the next format is
        // tried.
        if (reduced && reduced->precision() == format &&
            (forced || keepsAccuracy(*reduced, weight, k, n, outputsAreRows))) {
            if (!reducedKey.empty()) PackedCache::shared().insert(reducedKey, reduced);
            return reduced;
        }
    }
    // A weight that failed the rule is packed in single precision, shared with exact plans.
    if (!base.empty()) {
        // The base key holds only half- or single-precision packings, so a plan without reduced
        // precision never receives a reduced one.
        if (auto found = PackedCache::shared().find(base)) return found;
    }
    const auto precision = halfValues(weight) ? Precision::float16 : Precision::float32;
    std::shared_ptr<const accelerate::PackedMatrix> packed =
        accelerate::PackedMatrix::pack(weight.f(), k, n, outputsAreRows ? k : n, outputsAreRows, precision);
    if (packed && !base.empty()) PackedCache::shared().insert(base, packed);
    return packed;
}

}  // namespace platform::coreml::mil
