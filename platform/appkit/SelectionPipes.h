#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/appkit/Pasteboard.h"

// Moving selection data through the pipes Wayland's and the desktop portal's clipboards hand over,
// from the default GLib main context, so a slow peer never stalls the main loop.
namespace platform::appkit::selectionpipes {

// Writes `data` to a reader's pipe as it drains, then closes it; `finished` (when given) learns
// whether all of it went (false: the reader went away, or took nothing for 5 s).
void writeToReader(int fd, std::string data, std::function<void(bool)> finished = {});

// How much a snapshot takes into memory: a type with more than `perType` bytes is left out, and so
// is a type whose data would take all the types kept together past `total`. An owner offering
// hundreds of large types costs a few times one type's bound, not hundreds. Only the first `types`
// types offered are read, and the others are left out the same way: each type read is a pipe open
// until its owner closes it, and an owner offering thousands would otherwise hold as many of the
// process's descriptors for the whole read (every other open() meanwhile failing). Real owners
// offer a few dozen, their own formats first.
struct SnapshotSizes {
    std::size_t perType = 64u << 20;
    std::size_t total = 256u << 20;
    std::size_t types = 64;
};

// Reads each type's pipe until its writer closes it, or until `limit` has passed; `done` gets one
// item of the types read completely within `sizes` (no item when none was). The fds are taken over;
// pipes past the first `sizes.types` are closed unread.
void readTypes(std::vector<std::pair<std::string, int>> pipes, std::chrono::milliseconds limit,
               std::function<void(std::vector<PasteboardItem>)> done, SnapshotSizes sizes = {});

// Runs `job` from the main loop's next turn.
void later(std::function<void()> job);

}  // namespace platform::appkit::selectionpipes
