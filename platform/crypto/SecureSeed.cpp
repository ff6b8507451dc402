#include "platform/crypto/SecureSeed.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace platform::crypto {

std::uint64_t secureSeed() {
    std::uint64_t seed = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&seed);
    std::size_t got = 0;
    while (got < sizeof seed) {
        const auto n = ::getrandom(bytes + got, sizeof seed - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    return seed;
}

}  // namespace platform::crypto
