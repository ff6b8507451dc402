#pragma once

#include <sched.h>

#include <optional>
#include <thread>

namespace testing {

// How many processors the calling thread may run on, as its affinity gives them.
inline int ownProcessorCount() {
    cpu_set_t own;
    CPU_ZERO(&own);
    return sched_getaffinity(0, sizeof own, &own) == 0 ? CPU_COUNT(&own) : 0;
}

// What fn() returns on a thread held to one of the calling thread's processors (as taskset or a
// container's cpuset holds a process), or nothing when the thread could not be held to it.
template <class Fn>
auto onOneProcessor(const Fn& fn) -> std::optional<decltype(fn())> {
    cpu_set_t own;
    CPU_ZERO(&own);
    if (sched_getaffinity(0, sizeof own, &own) != 0 || CPU_COUNT(&own) == 0) return std::nullopt;
    int first = 0;
    while (!CPU_ISSET(first, &own)) ++first;
    std::optional<decltype(fn())> result;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) result = fn();
    }).join();
    return result;
}

}  // namespace testing
