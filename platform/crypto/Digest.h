#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

// An incremental message digest (OpenSSL EVP underneath). Feed it with update() in as many pieces as
// convenient, then finalize() once.
//
//   Digest digest(Digest::Algorithm::sha256);
//   digest.update(chunk);
//   std::string hex = digest.hexDigest();
class Digest {
public:
    enum class Algorithm { sha256, sha1 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    Algorithm algorithm() const { return algorithm_; }
    // Digest length in bytes (32 for SHA-256, 20 for SHA-1).
    std::size_t size() const;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);

    // Ends the digest and returns its bytes. Further updates or finalizations throw std::logic_error.
    std::vector<std::uint8_t> finalize();
    // finalize() as lower-case hexadecimal digits.
    std::string hexDigest();

    static std::string toHex(std::span<const std::uint8_t> bytes);

    // One-shot helpers.
    static std::string sha256Hex(std::string_view bytes);
    static std::string sha1Hex(std::string_view bytes);

    // The git object id of a blob with this content: SHA-1 over "blob <size>\0" and the content.
    static std::string gitBlobSha1Hex(std::string_view content);
    // Starts a SHA-1 digest already fed with the git blob header for a blob of `size` bytes, so a
    // large file can be streamed into it afterwards.
    static Digest gitBlobSha1(std::uint64_t size);

private:
    struct Context;
    Algorithm algorithm_;
    std::unique_ptr<Context> context_;
    bool finished_ = false;
};

}  // namespace platform::crypto
