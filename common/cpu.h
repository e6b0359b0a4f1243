// CPU detection, CPU flags and processor-control helpers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zelk.h"

namespace zelk {

// A flag name with the flags it implies.
struct cpu_name_entry {
    char name[16];
    uint32_t flags;
};

// 21 named rows, then a row with flags 0.
extern const cpu_name_entry cpu_capability_names[];

// Where detection reads CPUID from and how it switches on misaligned SSE: the processor
// itself, or a table in tests.
struct cpuid_source {
    // Registers of a leaf in the order eax, ebx, ecx, edx.
    void (*query)(void *ctx, uint32_t leaf, uint32_t regs[4]);
    void (*enable_misaligned_sse)(void *ctx);
    void *ctx;
};

// The CPU flags of the running processor.
uint32_t cpu_detect_capabilities();
// The CPU flags that the given CPUID source describes.
uint32_t cpu_detect_from(const cpuid_source *src);

// CPUID of the running processor for a leaf (sub-leaf not set).
void cpuid_query(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);

// EMMS: portable code calls it after MMX kernels, before floating-point arithmetic.
void mmx_state_clear();
// SFENCE after non-temporal stores.
void store_fence();
// Sets the calling thread's MXCSR misaligned-SSE bit (17), only on a processor that
// reports the mode: on others the bit faults.
void mxcsr_enable_misaligned_sse();

// "using cpu capabilities: ..." as printed at encoder open (without the line end).
void cpu_capability_line(uint32_t cpu, char *buf, size_t size);

}  // namespace zelk
