#include "platform/accelerate/Isa.h"

namespace platform::accelerate {

Isa detectedIsa() {
#if defined(__x86_64__)
    static const Isa detected = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return Isa::avx512;
#if defined(__clang__) && __clang_major__ < 16
        // Older clang cannot ask for f16c; every processor with AVX2 and FMA has it.
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::avx2;
#else
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
            return Isa::avx2;
#endif
        return Isa::none;
    }();
    return detected;
#else
    return Isa::none;
#endif
}

}  // namespace platform::accelerate
