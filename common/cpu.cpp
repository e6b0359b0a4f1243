/*
 * Decodes CPUID registers into a mask of ZELK_CPU flags and turns such a mask into one line of
 * text. cpu_detect_capabilities passes callbacks for the real processor to cpu_detect_from, which
 * reads the vendor and the common feature bits first, then corrects them per vendor and finally
 * looks for a cache-line size. Detection also has a side effect: on a processor with misaligned
 * SSE it changes the MXCSR of the calling thread.
 */
#include "common/cpu.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstdio>
#include <cstring>

#include "common/log.h"

namespace zelk {

// Row order matters to cpu_capability_line, which recognises an alias only when its flags equal
// those of the row directly before it, as with MMX2 and MMXEXT. The row with flags 0 ends the loop
// there.
const cpu_name_entry cpu_capability_names[] = {
    {"Altivec", ZELK_CPU_ALTIVEC},
    {"MMX2", ZELK_CPU_MMX | ZELK_CPU_MMX2},
    {"MMXEXT", ZELK_CPU_MMX | ZELK_CPU_MMX2},
    {"SSE2Slow", ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE2SLOW},
    {"SSE2", ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2},
    {"SSE2Fast", ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE2FAST},
    {"SSE3", ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3},
    {"SSSE3", ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3},
    {"FastShuffle", ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_FASTSHUFFLE},
    {"SSE4.1", ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3 |
                   ZELK_CPU_SSE4},
    {"SSE4.2", ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3 |
                   ZELK_CPU_SSE4 | ZELK_CPU_SSE42},
    {"Cache32", ZELK_CPU_CACHE32},
    {"Cache64", ZELK_CPU_CACHE64},
    {"SSEMisalign", ZELK_CPU_SSEMISALIGN},
    {"LZCNT", ZELK_CPU_LZCNT},
    {"Slow_mod4_stack", ZELK_CPU_SLOW_MOD4_STACK},
    {"ARMv6", ZELK_CPU_ARMV6},
    {"NEON", ZELK_CPU_NEON},
    {"Fast_NEON_MRC", ZELK_CPU_FAST_NEON_MRC},
    {"SlowCTZ", ZELK_CPU_SLOWCTZ},
    {"SlowAtom", ZELK_CPU_SLOWATOM},
    {"", 0},
};

void cpuid_query(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
    unsigned a, b, c, d;
    __cpuid(leaf, a, b, c, d);
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}

// MMX registers overlay the x87 stack, so without this later x87 arithmetic would find its
// registers marked as in use.
void mmx_state_clear() {
    __asm__ volatile("emms");
}

// Non-temporal stores are weakly ordered; the fence makes them visible before any store that
// follows it.
void store_fence() {
    _mm_sfence();
}

// Whether this processor reports the misaligned-SSE mode (AMD, leaf 0x80000001 ECX bit 7).
static bool hardware_has_misaligned_sse() {
    // The function-local static runs the CPUID queries on the first call only, and its
    // initialisation is thread-safe.
    static const bool has = [] {
        uint32_t a, b, c, d;
        cpuid_query(0x80000000u, &a, &b, &c, &d);
        // Leaf 0x80000000 returns the highest extended leaf in eax; registers of a leaf above it
        // would not describe this feature.
        if (a < 0x80000001u)
            return false;
        cpuid_query(0x80000001u, &a, &b, &c, &d);
        return (c & 0x80) != 0;
    }();
    return has;
}

// MXCSR belongs to a thread, so each thread that relies on the mode needs its own call. The
// read-modify-write keeps the rounding mode and exception masks.
void mxcsr_enable_misaligned_sse() {
    if (hardware_has_misaligned_sse())
        _mm_setcsr(_mm_getcsr() | 0x20000);
}

static const uint8_t cache32_descriptors[] = {0x0a, 0x0c, 0x41, 0x42, 0x43, 0x44, 0x45, 0x82, 0x83, 0x84, 0x85};
static const uint8_t cache64_descriptors[] = {0x22, 0x23, 0x25, 0x29, 0x2c, 0x46, 0x47, 0x49, 0x60, 0x66,
                                              0x67, 0x68, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7f, 0x86, 0x87};

static bool in_list(const uint8_t *list, size_t n, uint8_t v) {
    for (size_t i = 0; i < n; i++)
        if (list[i] == v)
            return true;
    return false;
}

// Cache-line size from the leaf-2 descriptors, or 0.
static int cache_line_from_descriptors(const cpuid_source *src) {
    uint32_t r[4];
    src->query(src->ctx, 2, r);
    int line = 0;
    // The low byte of eax says how often leaf 2 must be queried. The first result is already in r,
    // so only later rounds query again; a count of 0 leaves the size unknown.
    int max = r[0] & 0xff;
    for (int i = 0; i < max; i++) {
        if (i)
            src->query(src->ctx, 2, r);
        for (int j = 0; j < 4; j++) {
            // A set top bit means that the register holds no valid descriptors.
            if (r[j] & 0x80000000u)
                continue;
            // The low byte of eax is the repeat count, not a descriptor.
            for (int k = (j == 0); k < 4; k++) {
                // With eax 0x665b5001 the count is 1 and the bytes tried are 0x50, 0x5b and 0x66;
                // the last is in the 64-byte list, so line becomes 64. When several bytes match,
                // the last one decides.
                uint8_t v = (r[j] >> (8 * k)) & 0xff;
                if (!v)
                    continue;
                if (in_list(cache32_descriptors, sizeof(cache32_descriptors), v))
                    line = 32;
                if (in_list(cache64_descriptors, sizeof(cache64_descriptors), v))
                    line = 64;
            }
        }
    }
    return line;
}

uint32_t cpu_detect_from(const cpuid_source *src) {
    uint32_t r[4];
    uint32_t cpu = 0;

    src->query(src->ctx, 0, r);
    uint32_t max_leaf = r[0];
    if (!max_leaf)
        return 0;
    // The vendor text is spread over ebx, edx, ecx in that order, hence r[1], r[3], r[2]. The
    // added zero lets strcmp work on it.
    char vendor[13];
    memcpy(vendor, &r[1], 4);
    memcpy(vendor + 4, &r[3], 4);
    memcpy(vendor + 8, &r[2], 4);
    vendor[12] = 0;

    src->query(src->ctx, 1, r);
    uint32_t eax1 = r[0], ebx1 = r[1], ecx1 = r[2], edx1 = r[3];
    // Without MMX the result is 0, whatever the other bits say.
    if (!(edx1 & (1u << 23)))
        return 0;
    cpu = ZELK_CPU_MMX;
    // SSE includes the integer extensions to MMX, so one bit yields both flags.
    if (edx1 & (1u << 25))
        cpu |= ZELK_CPU_MMX2 | ZELK_CPU_SSE;
    if (edx1 & (1u << 26))
        cpu |= ZELK_CPU_SSE2;
    if (ecx1 & (1u << 0))
        cpu |= ZELK_CPU_SSE3;
    if (ecx1 & (1u << 9))
        cpu |= ZELK_CPU_SSSE3 | ZELK_CPU_SSE2FAST;
    if (ecx1 & (1u << 19))
        cpu |= ZELK_CPU_SSE4 | ZELK_CPU_FASTSHUFFLE;
    if (ecx1 & (1u << 20))
        cpu |= ZELK_CPU_SSE42;

    src->query(src->ctx, 0x80000000u, r);
    uint32_t max_ext = r[0];

    // SLOWCTZ is assumed for this vendor and taken back only when SSE4a is found. Edx bit 22
    // reports the MMX extensions separately, which covers processors that have them without SSE.
    if (!strcmp(vendor, "AuthenticAMD") && max_ext > 0x80000000u) {
        cpu |= ZELK_CPU_SLOWCTZ;
        src->query(src->ctx, 0x80000001u, r);
        uint32_t ecx = r[2], edx = r[3];
        if (edx & (1u << 22))
            cpu |= ZELK_CPU_MMX2;
        if (cpu & ZELK_CPU_SSE2) {
            if (ecx & (1u << 6)) {  // SSE4a
                cpu |= ZELK_CPU_SSE2FAST | ZELK_CPU_FASTSHUFFLE | ZELK_CPU_LZCNT;
                cpu &= ~ZELK_CPU_SLOWCTZ;
            } else {
                cpu |= ZELK_CPU_SSE2SLOW;
            }
            if (ecx & (1u << 7)) {
                cpu |= ZELK_CPU_SSEMISALIGN;
                // The flag alone is not enough: misaligned operands keep faulting until the mode
                // is on in the thread that uses them.
                src->enable_misaligned_sse(src->ctx);
            }
        }
    }

    if (!strcmp(vendor, "GenuineIntel")) {
        // The extended fields are added to the basic ones. For eax 0x000106c2 the family is 0 + 6
        // = 6 and the model is (1 << 4) + 12 = 28, which selects the SLOWATOM branch.
        uint32_t family = ((eax1 >> 20) & 0xff) + ((eax1 >> 8) & 0xf);
        uint32_t model = (((eax1 >> 16) & 0xf) << 4) + ((eax1 >> 4) & 0xf);
        if (family == 6) {
            if (model == 9 || model == 13 || model == 14) {
                // SSE2 and SSE3 exist but are slow on these cores.
                cpu &= ~(ZELK_CPU_SSE2 | ZELK_CPU_SSE3);
                if (cpu & (ZELK_CPU_SSSE3 | ZELK_CPU_SSE4))
                    library_log(nullptr, ZELK_LOG_DEBUG,
                                "unexpected SSSE3/SSE4.1 on family 6 model %u (cpuid 1 eax 0x%08x)\n", model, eax1);
            } else if (model == 28) {
                cpu |= ZELK_CPU_SLOWCTZ | ZELK_CPU_SLOWATOM;
            }
        }
    }

    // Other vendors, and processors with SSE4.2, get no cache-line flag and no warning. The first
    // source that gives a nonzero size wins: the leaf 1 field in units of 8 bytes (8 means 64),
    // then leaf 0x80000006, then the descriptors. A size other than 32 or 64 ends in the warning.
    if ((!strcmp(vendor, "GenuineIntel") || !strcmp(vendor, "CyrixInstead")) && !(cpu & ZELK_CPU_SSE42)) {
        int line = ((ebx1 >> 8) & 0xff) * 8;
        if (!line && max_ext > 0x80000005u) {
            src->query(src->ctx, 0x80000006u, r);
            line = r[2] & 0xff;
        }
        if (!line && max_leaf >= 2)
            line = cache_line_from_descriptors(src);
        if (line == 32)
            cpu |= ZELK_CPU_CACHE32;
        else if (line == 64)
            cpu |= ZELK_CPU_CACHE64;
        else
            library_log(nullptr, ZELK_LOG_WARNING, "unable to determine cacheline size\n");
    }
    return cpu;
}

static void query_processor(void *, uint32_t leaf, uint32_t regs[4]) {
    cpuid_query(leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
}

static void enable_misaligned_on_processor(void *) {
    mxcsr_enable_misaligned_sse();
}

uint32_t cpu_detect_capabilities() {
    static const cpuid_source processor = {query_processor, enable_misaligned_on_processor, nullptr};
    return cpu_detect_from(&processor);
}

// snprintf returns the length it wanted to write, so n can pass size after truncation. The test in
// add then stops further writes and keeps size - n from wrapping around.
void cpu_capability_line(uint32_t cpu, char *buf, size_t size) {
    size_t n = snprintf(buf, size, "using cpu capabilities:");
    auto add = [&](const char *s) {
        if (n < size)
            n += snprintf(buf + n, size - n, "%s", s);
    };
    if (!cpu) {
        add(" none!");
        return;
    }
    for (int i = 0; cpu_capability_names[i].flags; i++) {
        const cpu_name_entry &e = cpu_capability_names[i];
        // A row needs all its flags, not just one. A mask of MMX, MMX2, SSE, SSE2 and SSE2FAST
        // prints "MMX2 SSE2Fast": MMXEXT is dropped as an alias and plain SSE2 gives way to its
        // qualified form.
        if ((cpu & e.flags) != e.flags || (i && e.flags == cpu_capability_names[i - 1].flags))
            continue;
        if (!strcmp(e.name, "SSE2") && (cpu & (ZELK_CPU_SSE2SLOW | ZELK_CPU_SSE2FAST)))
            continue;
        // SSE3 is listed only together with the 64-byte cache-line flag and without SSSE3, which
        // would imply it.
        if (!strcmp(e.name, "SSE3") && ((cpu & ZELK_CPU_SSSE3) || !(cpu & ZELK_CPU_CACHE64)))
            continue;
        if (!strcmp(e.name, "SSE4.1") && (cpu & ZELK_CPU_SSE42))
            continue;
        add(" ");
        add(e.name);
    }
}

}  // namespace zelk
