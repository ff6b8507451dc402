#pragma once

#include <cstdint>

namespace platform::crypto {

// Eight bytes from the system's secure random source (getrandom), read as an unsigned 64-bit integer:
// the seed of a generator the caller did not seed. An interrupted read is retried; any other failure
// throws std::system_error.
std::uint64_t secureSeed();

}  // namespace platform::crypto
