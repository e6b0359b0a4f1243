// The CPU flag sets the kernel tests fill function tables with: every instruction-set level
// this processor can run, each combined with the hint flags that change which kernels a
// table takes (cache-line size, slow or fast SSE2, fast shuffles, Atom, ...).
//
// ZELK_KERNEL_CPU, if set, caps the levels at one row of the CPU name table, e.g.
// ZELK_KERNEL_CPU=SSE2 or ZELK_KERNEL_CPU=none (portable functions only).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <strings.h>
#include <vector>

#include "common/cpu.h"

namespace kernel_test {

struct flag_set {
    uint32_t cpu;
    std::string name;
};

inline uint32_t isa_cap() {
    const char *env = std::getenv("ZELK_KERNEL_CPU");
    if (!env || !*env)
        return ~0u;
    if (!std::strcmp(env, "none"))
        return 0;
    for (const zelk::cpu_name_entry *e = zelk::cpu_capability_names; e->flags; e++)
        if (!strcasecmp(e->name, env))
            return e->flags;
    ADD_FAILURE() << "ZELK_KERNEL_CPU names no CPU flag row: " << env;
    return 0;
}

// Every level the processor has (capped by ZELK_KERNEL_CPU) times every hint, named for
// test messages ("SSSE3+Cache64").
inline std::vector<flag_set> runnable_flag_sets() {
    const uint32_t mmx = ZELK_CPU_MMX | ZELK_CPU_MMX2;
    const struct {
        uint32_t flags;
        const char *name;
    } levels[] = {
        {0, "none"},
        {mmx, "MMX2"},
        {mmx | ZELK_CPU_SSE, "SSE"},
        {mmx | ZELK_CPU_SSE | ZELK_CPU_SSE2, "SSE2"},
        {mmx | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3, "SSE3"},
        {mmx | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3, "SSSE3"},
        {mmx | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3 | ZELK_CPU_SSE4, "SSE4.1"},
        {mmx | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3 | ZELK_CPU_SSE4 | ZELK_CPU_SSE42,
         "SSE4.2"},
    };
    const struct {
        uint32_t flags;
        const char *name;
    } hints[] = {
        {0, ""},
        {ZELK_CPU_CACHE32, "+Cache32"},
        {ZELK_CPU_CACHE64, "+Cache64"},
        {ZELK_CPU_SSE2SLOW, "+SSE2Slow"},
        {ZELK_CPU_SSE2FAST, "+SSE2Fast"},
        {ZELK_CPU_SSE2FAST | ZELK_CPU_CACHE64, "+SSE2Fast+Cache64"},
        {ZELK_CPU_FASTSHUFFLE, "+FastShuffle"},
        {ZELK_CPU_SLOWATOM, "+SlowAtom"},
        {ZELK_CPU_SLOWATOM | ZELK_CPU_CACHE64, "+SlowAtom+Cache64"},
        {ZELK_CPU_SLOW_MOD4_STACK, "+Slow_mod4_stack"},
        {ZELK_CPU_SLOWCTZ, "+SlowCTZ"},
    };
    const uint32_t have = zelk::cpu_detect_capabilities();
    const uint32_t cap = isa_cap();
    // Flags that need the hardware: LZCNT and misaligned SSE are added where it has them.
    const uint32_t hw_extra = have & (ZELK_CPU_LZCNT | ZELK_CPU_SSEMISALIGN);
    std::vector<flag_set> sets;
    for (const auto &l : levels) {
        if ((l.flags & have) != l.flags || (l.flags & cap) != l.flags)
            continue;
        for (const auto &hint : hints) {
            sets.push_back({l.flags | hint.flags, std::string(l.name) + hint.name});
            if (l.flags && hw_extra)
                sets.push_back({l.flags | hint.flags | hw_extra,
                                std::string(l.name) + hint.name + "+hw"});
        }
    }
    return sets;
}

// Fixed-seed generator so a failure repeats.
inline std::mt19937 &rng() {
    static std::mt19937 g(12345);
    return g;
}

}  // namespace kernel_test
