#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/Error.h"
#include "aurelon/tts/shared/LexiconMaps.h"

namespace aurelon {

// The binary sidecar of a lexicon JSON file: the lexicon already filtered to one model's phoneme
// tokens, so later loads skip the JSON parse and the filtering. A sidecar belongs to the exact JSON
// bytes and the exact token set it came from (both SHA-256 digests sit in its header and, shortened,
// in its name); readers ignore any sidecar they have a doubt about.
//
// Layout (little-endian, offsets from the start): "QELX", version 1 (uint32), the JSON digest, the
// token digest, the SHA-256 of the body (32 bytes each), then the body from byte 104: the token table
// (uint32 count, then per token a uint8 length and its UTF-8 bytes, in ascending byte order), the index
// width (uint8, 1 or 2), and the `lower` and `caseSensitive` sections (uint32 entry count, then per
// entry a uint16 word length, the word, a uint16 token count and that many token indices).
struct LexiconDerivedCache {
    LexiconDerivedCache() = delete;

    using Sha256 = std::array<std::uint8_t, 32>;

    // What a sidecar was derived from.
    struct Key {
        // SHA-256 of the JSON file's bytes as read from disk.
        Sha256 jsonDigest{};
        // SHA-256 of the token set in canonical form: the tokens in ascending byte order, each as its
        // UTF-8 length (uint32, little-endian) and bytes. The empty set digests no bytes.
        Sha256 tokenDigest{};

        Key(std::span<const std::uint8_t> json, const PhonemeTokenSet& allowedTokens);
        Key(std::string_view json, const PhonemeTokenSet& allowedTokens);
        Key(const Sha256& jsonDigest, const Sha256& tokenDigest)
            : jsonDigest(jsonDigest), tokenDigest(tokenDigest) {}

        // The first 8 bytes of each digest in lower-case hexadecimal, joined by "-" (33 characters);
        // the first 16 characters are the JSON tag.
        std::string fileTag() const;
        static std::string hex(std::span<const std::uint8_t> bytes);

        bool operator==(const Key&) const = default;
    };

    class DecodeError : public Error {
    public:
        enum class Kind {
            unsupportedVersion,
            badIndexWidth,
            truncated,
            badMagic,
            keyMismatch,
            bodyDigestMismatch,
            badTokenIndex,
            trailingBytes,
        };

        static DecodeError unsupportedVersion(std::uint32_t version) {
            return {Kind::unsupportedVersion, version};
        }
        static DecodeError badIndexWidth(std::uint8_t width) { return {Kind::badIndexWidth, width}; }
        static DecodeError truncated() { return {Kind::truncated, 0}; }
        static DecodeError badMagic() { return {Kind::badMagic, 0}; }
        static DecodeError keyMismatch() { return {Kind::keyMismatch, 0}; }
        static DecodeError bodyDigestMismatch() { return {Kind::bodyDigestMismatch, 0}; }
        static DecodeError badTokenIndex() { return {Kind::badTokenIndex, 0}; }
        static DecodeError trailingBytes() { return {Kind::trailingBytes, 0}; }

        Kind kind() const noexcept { return kind_; }
        // The version or the width the case carries; 0 for the other cases.
        std::uint32_t value() const noexcept { return value_; }
        std::string errorDescription() const { return what(); }
        bool operator==(const DecodeError& other) const {
            return kind_ == other.kind_ && value_ == other.value_;
        }

    private:
        DecodeError(Kind kind, std::uint32_t value);
        Kind kind_;
        std::uint32_t value_;
    };

    class EncodeError : public Error {
    public:
        enum class Kind { limitExceeded };

        // `limit` names it: "token table", "token length", "entry count", "word length", "phoneme count".
        static EncodeError limitExceeded(std::string limit) { return EncodeError(std::move(limit)); }

        Kind kind() const noexcept { return Kind::limitExceeded; }
        const std::string& limit() const noexcept { return limit_; }
        std::string errorDescription() const { return what(); }
        bool operator==(const EncodeError& other) const { return limit_ == other.limit_; }

    private:
        explicit EncodeError(std::string limit);
        std::string limit_;
    };

    // Beside the JSON: its file name less the last extension + ".derived-" + the key's tag + ".bin".
    static std::filesystem::path url(const std::filesystem::path& json, const Key& key);

    // The maps of the sidecar at `url`, or nothing: silently when there is no file, with a warning
    // when it cannot be read or decoded (the file is left for the next write to replace).
    static std::optional<LexiconMaps> load(const std::filesystem::path& url, const Key& key);

    // Encodes the maps and writes them atomically to `url`, then deletes the sidecars of the same
    // JSON file name that came from other JSON bytes. A failure is logged, never thrown: it costs the
    // next load a JSON parse.
    static void write(const LexiconMaps& maps, const Key& key, const std::filesystem::path& url);

    // Throws DecodeError. The body digest is checked before any of the body is read, and every count
    // is checked against the bytes left before anything is allocated for it.
    static LexiconMaps decode(std::span<const std::uint8_t> bytes, const Key& key);
    // Throws EncodeError when the maps do not fit the format.
    static std::vector<std::uint8_t> encode(const LexiconMaps& maps, const Key& key);

private:
    static void removeStaleSiblings(const std::filesystem::path& url, const Key& key);
};

}  // namespace aurelon
