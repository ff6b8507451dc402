#pragma once

#include <chrono>
#include <thread>

namespace platform::dispatch {

// How long a thread waiting for its siblings' work (the end of a split, or the next split of a
// prediction) keeps its processor, pausing on it, before it starts yielding it. The parts of a split
// end microseconds apart and the next split follows as closely, while on a busy machine one yield
// can hand the processor to another process for a whole time slice, which then holds up every
// thread of the split.
inline constexpr std::chrono::microseconds kPauseBeforeYield{30};

// A short pause of the processor in a spin (no system call; a sibling hyperthread runs meanwhile).
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Waits until ready() holds: pausing for kPauseBeforeYield, then yielding between looks.
template <class Ready>
void waitUntil(const Ready& ready) {
    if (ready()) return;
    const auto start = std::chrono::steady_clock::now();
    do {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return;
            relax();
        }
    } while (std::chrono::steady_clock::now() - start < kPauseBeforeYield);
    while (!ready()) std::this_thread::yield();
}

}  // namespace platform::dispatch
