#include "kernel_flags.h"

namespace {

const uint32_t isa_flags = ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 |
                           ZELK_CPU_SSSE3 | ZELK_CPU_SSE4 | ZELK_CPU_SSE42 | ZELK_CPU_LZCNT | ZELK_CPU_SSEMISALIGN;

// The sets start with the portable tables and never ask for instructions the processor lacks.
TEST(KernelFlags, EverySetRunsHere) {
    auto sets = kernel_test::runnable_flag_sets();
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets[0].cpu, 0u);
    const uint32_t have = zelk::cpu_detect_capabilities();
    for (const auto &s : sets)
        EXPECT_EQ(s.cpu & isa_flags & ~have, 0u) << s.name;
}

// Every x86-64 processor has SSE2, so every kernel test runs at least that level.
TEST(KernelFlags, SseTwoIsAlwaysThereUnlessCapped) {
    if (std::getenv("ZELK_KERNEL_CPU"))
        GTEST_SKIP() << "levels capped by ZELK_KERNEL_CPU";
    bool sse2 = false;
    for (const auto &s : kernel_test::runnable_flag_sets())
        sse2 |= (s.cpu & ZELK_CPU_SSE2) != 0;
    EXPECT_TRUE(sse2);
}

}  // namespace
