/*
 * Walks the chunks of a RIFF/WAVE file held in memory until it meets the sample data. Each "fmt "
 * chunk on the way sets whether the format fits, and the "data" chunk then yields the layout or
 * nothing. Two 64-bit positions drive the walk: p at a chunk's header, q at its body 8 bytes
 * later.
 */
#include "aurelon/shared/PcmWavLayout.h"

#include <algorithm>
#include <cstring>

namespace aurelon {

namespace {

bool tagIs(std::span<const std::uint8_t> bytes, std::uint64_t at, const char* tag) {
    if (at + 4 > bytes.size()) return false;
    return std::memcmp(bytes.data() + at, tag, 4) == 0;
}

// Little-endian; the caller must have checked that both bytes exist.
std::uint32_t read16(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8);
}

std::uint32_t read32(std::span<const std::uint8_t> b, std::uint64_t at) {
    return read16(b, at) | (read16(b, at + 2) << 16);
}

}  // namespace

std::optional<PcmWavLayout> PcmWavLayout::parse(std::span<const std::uint8_t> bytes, int sampleRate) {
    const std::uint64_t length = bytes.size();
    if (length < 12) return std::nullopt;
    if (!tagIs(bytes, 0, "RIFF") || !tagIs(bytes, 8, "WAVE")) return std::nullopt;
    // Room for the first chunk header, 12 + 8 bytes, which the loop reads unchecked; the q >
    // length test keeps this true for later chunks.
    if (length < 20) return std::nullopt;

    bool formatFits = false;
    std::uint64_t p = 12;
    std::uint64_t q = p + 8;
    while (true) {
        const std::uint64_t size = read32(bytes, p + 4);
        if (tagIs(bytes, p, "fmt ")) {
            if (q + 16 > length) return std::nullopt;
            std::uint32_t formatCode = read16(bytes, q);
            const std::uint32_t channels = read16(bytes, q + 2);
            const std::uint32_t rate = read32(bytes, q + 4);
            const std::uint32_t bits = read16(bytes, q + 14);
            // The extensible format names its real format in the first two bytes of the sub-format.
            if (formatCode == 0xFFFE && size >= 40 && q + 26 <= length) formatCode = read16(bytes, q + 24);
            formatFits = formatCode == 1 && channels == 1 && sampleRate >= 0 &&
                         rate == static_cast<std::uint32_t>(sampleRate) && bits == 16;
        } else if (tagIs(bytes, p, "data")) {
            if (!formatFits) return std::nullopt;
            PcmWavLayout layout;
            layout.dataOffset = static_cast<std::int64_t>(q);
            // A declared size of 1000 with 10 bytes left gives min(10, 1000) / 2 = 5 samples.
            layout.sampleCount = static_cast<std::int64_t>(std::min(length - q, size) / 2);
            return layout;
        }
        // Chunks are padded to an even length.
        p = q + size + (size % 2);
        q = p + 8;
        if (q > length) return std::nullopt;
    }
}

}  // namespace aurelon
