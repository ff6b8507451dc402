#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::crypto {

// Eight bytes from the system's secure random source (getrandom), read as an unsigned 64-bit integer:
// the seed of a generator the caller did not seed. An interrupted read is retried; any other failure
// throws std::system_error.
std::uint64_t secureSeed();

// Fills `buffer` from the same source, in as few reads as the system allows (a read may return fewer
// bytes than asked for large buffers; the rest is read again). An interrupted read is retried; any other
// failure throws std::system_error.
void secureFill(std::span<std::byte> buffer);

}  // namespace platform::crypto
