#include "core/machinery/cpu_features.h"

#include <cpuid.h>

namespace {

struct CpuidLeaf {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
};

// AVX registers need the operating system's consent too (XCR0's SSE and AVX
// state bits).
bool avx_state_enabled(const CpuidLeaf& leaf1) {
    if ((leaf1.ecx & bit_OSXSAVE) == 0 || (leaf1.ecx & bit_AVX) == 0) {
        return false;
    }
    unsigned xcr0 = 0;
    unsigned xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    constexpr unsigned sse_and_avx_state = 0x6;
    return (xcr0 & sse_and_avx_state) == sse_and_avx_state;
}

}  // namespace

// Asked of the CPU directly: the runtime library of zig's clang, which builds
// the release, answers __builtin_cpu_supports with "no" for every feature.
bool avx2_usable() {
    CpuidLeaf leaf1;
    if (!__get_cpuid(1, &leaf1.eax, &leaf1.ebx, &leaf1.ecx, &leaf1.edx) || !avx_state_enabled(leaf1)) {
        return false;
    }
    CpuidLeaf leaf7;
    return __get_cpuid_count(7, 0, &leaf7.eax, &leaf7.ebx, &leaf7.ecx, &leaf7.edx) && (leaf7.ebx & bit_AVX2) != 0;
}

bool avx2_fma_usable() {
    CpuidLeaf leaf1;
    return avx2_usable() && __get_cpuid(1, &leaf1.eax, &leaf1.ebx, &leaf1.ecx, &leaf1.edx) &&
           (leaf1.ecx & bit_FMA) != 0;
}
