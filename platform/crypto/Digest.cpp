/*
 * Computes SHA-256 or SHA-1 through OpenSSL's EVP interface. The constructor starts the context,
 * update() feeds it and finalize() closes it for good; hexDigest() and the one-shot helpers run
 * along that same path. The git functions feed a header before the content, so the content's size
 * must be known before its first byte.
 */
#include "platform/crypto/Digest.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace platform::crypto {

struct Digest::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

namespace {

const EVP_MD* mdFor(Digest::Algorithm algorithm) {
    return algorithm == Digest::Algorithm::sha256 ? EVP_sha256() : EVP_sha1();
}

}  // namespace

Digest::Digest(Algorithm algorithm) : algorithm_(algorithm), context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    // Throwing here leaks nothing: context_ is already built, so its destructor frees the EVP
    // context, and EVP_MD_CTX_free accepts null.
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, mdFor(algorithm), nullptr) != 1) {
        throw std::runtime_error("cannot initialise message digest");
    }
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

std::size_t Digest::size() const {
    return algorithm_ == Algorithm::sha256 ? 32 : 20;
}

void Digest::update(std::span<const std::uint8_t> bytes) {
    // A moved-from digest has a null context_ while finished_ may still be false, so both are
    // tested.
    if (finished_ || !context_) throw std::logic_error("digest already finalized");
    // An empty span may carry a null pointer, which therefore never reaches OpenSSL.
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("message digest update failed");
    }
}

void Digest::update(std::string_view text) {
    update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::uint8_t> Digest::finalize() {
    if (finished_ || !context_) throw std::logic_error("digest already finalized");
    // Set before the final step, so the digest counts as ended even if that step throws.
    finished_ = true;
    // Sized for the longest digest OpenSSL can write, then cut to the length it reports.
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->ctx, out.data(), &length) != 1) {
        throw std::runtime_error("message digest finalization failed");
    }
    out.resize(length);
    return out;
}

std::string Digest::hexDigest() {
    return toHex(finalize());
}

std::string Digest::toHex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High half first: 0xA9 gives "a" and then "9".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::string Digest::sha256Hex(std::string_view bytes) {
    Digest digest(Algorithm::sha256);
    digest.update(bytes);
    return digest.hexDigest();
}

std::string Digest::sha1Hex(std::string_view bytes) {
    Digest digest(Algorithm::sha1);
    digest.update(bytes);
    return digest.hexDigest();
}

Digest Digest::gitBlobSha1(std::uint64_t size) {
    Digest digest(Algorithm::sha1);
    const std::string header = "blob " + std::to_string(size);
    // For size 6 this feeds seven bytes: "blob 6" and the zero.
    digest.update(
        std::string_view(header.c_str(), header.size() + 1));  // the terminating zero byte belongs to it
    return digest;
}

std::string Digest::gitBlobSha1Hex(std::string_view content) {
    Digest digest = gitBlobSha1(content.size());
    digest.update(content);
    return digest.hexDigest();
}

}  // namespace platform::crypto
