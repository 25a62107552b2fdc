#pragma once

// What the CPU running the process offers beyond the x86-64 baseline that the
// module is built for; the wider loops are chosen at run time from it.
bool avx2_usable();
// AVX2 and the fused multiply-add, which the product's wide kernel needs.
bool avx2_fma_usable();
