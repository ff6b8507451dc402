/*
 * Fills memory from getrandom; secureSeed() is a fill of its own eight bytes, so both share one
 * retry loop and one way to fail.
 */
#include "platform/crypto/SecureSeed.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace platform::crypto {

std::uint64_t secureSeed() {
    std::uint64_t seed = 0;
    secureFill(std::as_writable_bytes(std::span(&seed, 1)));
    return seed;
}

void secureFill(std::span<std::byte> buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        // After a short read, the next call asks only for the rest, behind the bytes already
        // filled.
        const auto n = ::getrandom(buffer.data() + got, buffer.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
}

}  // namespace platform::crypto
