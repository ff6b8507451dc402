#include "platform/accelerate/Isa.h"

#include <cstdlib>

#if defined(__x86_64__)
#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace platform::accelerate {

namespace {

constexpr KernelFamily kFamilies[] = {KernelFamily::plain, KernelFamily::avx2, KernelFamily::avx512,
                                      KernelFamily::avx512fp16, KernelFamily::tileUnit};

#if defined(__x86_64__)
bool hasAvx2() {
    __builtin_cpu_init();
#if defined(__clang__) && __clang_major__ < 16
    // Older clang cannot ask for f16c; every processor with AVX2 and FMA has it.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
#endif
}

// The AVX-512 kernels need F and DQ (the compiler's check includes the system's saving of the
// registers).
bool hasAvx512() {
    __builtin_cpu_init();
    return hasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
}

// Half-precision arithmetic: AVX512-FP16 with AVX512BW.
bool hasHalfArithmetic() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!hasAvx512() || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & (1u << 30)) != 0 && (d & (1u << 23)) != 0;
}

// The tile unit with bfloat16 products, the AVX-512 bfloat16 conversions and funnel shifts (VBMI2),
// the system saving the tile state (XCR0 bits 17 and 18) and granting this process its use (Linux
// asks each process to request the tile data state before its first tile instruction).
bool hasTileUnit() {
    if (!hasAvx512()) return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool amxBf16 = (d >> 22) & 1u, amxTile = (d >> 24) & 1u;
    const bool vbmi2 = (c >> 6) & 1u;  // the funnel shifts that make A's pairs
    const bool bw = (b >> 30) & 1u, vl = (b >> 31) & 1u;
    if (!amxBf16 || !amxTile || !vbmi2 || !bw || !vl || a < 1) return false;
    __get_cpuid_count(7, 1, &a, &b, &c, &d);
    if (((a >> 5) & 1u) == 0) return false;  // AVX512_BF16
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & (3u << 17)) != (3u << 17)) return false;
    constexpr long kRequestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
    constexpr long kTileData = 18;               // XFEATURE_XTILEDATA
    return syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
}

bool hasBfloat16Products() {
    if (!hasAvx512()) return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool bw = (b >> 30) & 1u, vl = (b >> 31) & 1u;
    if (!bw || !vl || a < 1) return false;
    __get_cpuid_count(7, 1, &a, &b, &c, &d);
    return ((a >> 5) & 1u) != 0;  // AVX512_BF16
}

bool hasByteProducts() {
    if (!hasAvx512()) return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool bw = (b >> 30) & 1u, vl = (b >> 31) & 1u, vnni = (c >> 11) & 1u;
    return bw && vl && vnni;
}

bool hasVexByteProducts() {
    if (!hasAvx2()) return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || a < 1) return false;
    __get_cpuid_count(7, 1, &a, &b, &c, &d);
    return ((a >> 4) & 1u) != 0;  // AVX-VNNI
}
#endif

}  // namespace

bool processorHasBfloat16Products() {
#if defined(__x86_64__)
    static const bool has = hasBfloat16Products();
    return has;
#else
    return false;
#endif
}

bool processorHasByteProducts() {
#if defined(__x86_64__)
    static const bool has = hasByteProducts();
    return has;
#else
    return false;
#endif
}

bool processorHasVexByteProducts() {
#if defined(__x86_64__)
    static const bool has = hasVexByteProducts();
    return has;
#else
    return false;
#endif
}

bool processorRuns(KernelFamily family) {
#if defined(__x86_64__)
    // Each asked of the processor once, and only when wanted (the tile unit's request changes what
    // the system saves for this process).
    switch (family) {
        case KernelFamily::plain:
            return true;
        case KernelFamily::avx2: {
            static const bool runs = hasAvx2();
            return runs;
        }
        case KernelFamily::avx512: {
            static const bool runs = hasAvx512();
            return runs;
        }
        case KernelFamily::avx512fp16: {
            static const bool runs = hasHalfArithmetic();
            return runs;
        }
        case KernelFamily::tileUnit: {
            static const bool runs = hasTileUnit();
            return runs;
        }
    }
    return false;
#else
    return family == KernelFamily::plain;
#endif
}

KernelFamily widestKernelFamily() {
    KernelFamily widest = KernelFamily::plain;
    for (const KernelFamily f : kFamilies)
        if (processorRuns(f)) widest = f;
    return widest;
}

KernelFamily kernelFamily() {
    static const KernelFamily family = [] {
        KernelFamily cap = KernelFamily::tileUnit;
        if (const char* named = std::getenv("VOXTIL_KERNELS"); named != nullptr && *named != '\0') {
            if (const auto f = kernelFamilyNamed(named)) cap = *f;
        }
        KernelFamily widest = KernelFamily::plain;
        for (const KernelFamily f : kFamilies)
            if (f <= cap && processorRuns(f)) widest = f;
        return widest;
    }();
    return family;
}

bool kernelsUse(KernelFamily family) {
    return family <= kernelFamily() && processorRuns(family);
}

const char* kernelFamilyName(KernelFamily family) {
    switch (family) {
        case KernelFamily::plain:
            return "plain";
        case KernelFamily::avx2:
            return "avx2";
        case KernelFamily::avx512:
            return "avx512";
        case KernelFamily::avx512fp16:
            return "avx512fp16";
        case KernelFamily::tileUnit:
            return "tileunit";
    }
    return "plain";
}

std::optional<KernelFamily> kernelFamilyNamed(std::string_view name) {
    for (const KernelFamily f : kFamilies)
        if (name == kernelFamilyName(f)) return f;
    return std::nullopt;
}

Isa vectorIsa() {
    static const Isa isa = kernelsUse(KernelFamily::avx512) ? Isa::avx512
                           : kernelsUse(KernelFamily::avx2) ? Isa::avx2
                                                            : Isa::none;
    return isa;
}

}  // namespace platform::accelerate
