// The pixel-metric table: filler by CPU flags and the comparison selector.
#include "dsp/pixel.h"

#include <cstring>

#include "common/common.h"
#include "dsp/x86/pixel_metric.h"
#include "dsp/x86/pixel_sad.h"

namespace zelk {

namespace {

// Builds the table of pixel metrics and then derives the encoder's comparison functions from it.
// pixel_ops_init clears the table, stores portable functions and overwrites them with kernels the
// CPU flags allow, so the order of the blocks decides which kernel a slot ends up with.
// pixel_cmp_select then copies finished SAD, SATD or SA8D entries into the comparison slots; it
// has to run after the filler, and again whenever the table is refilled or the settings it reads
// change. The macros paste size and suffix into kernel names, so a misspelt combination fails to
// build.
#define PIXEL_ALL_SIZES(prefix) \
    { prefix##_16x16, prefix##_16x8, prefix##_8x16, prefix##_8x8, prefix##_8x4, prefix##_4x8, prefix##_4x4 }

// Integer-pel search method "tesa": exhaustive search scored by SATD.
constexpr int ME_METHOD_TESA = 4;

// The source is taken by reference to an array, so its length is checked at compile time; the
// destination decays to a pointer and must have room for PIXEL_SIZES entries.
template <typename T>
void copy_sizes(T dst[PIXEL_SIZES], const T (&src)[PIXEL_SIZES]) {
    for (int i = 0; i < PIXEL_SIZES; i++) dst[i] = src[i];
}

// Stores the kernels prefix_<size>_suffix of the first 5, 6 or 7 sizes into a per-size array.
#define METRIC_SIZES5(arr, prefix, suffix)                                                        \
    do {                                                                                          \
        (arr)[ZELK_BLOCK_16X16] = prefix##_16x16_##suffix;                                        \
        (arr)[ZELK_BLOCK_16X8] = prefix##_16x8_##suffix;                                          \
        (arr)[ZELK_BLOCK_8X16] = prefix##_8x16_##suffix;                                          \
        (arr)[ZELK_BLOCK_8X8] = prefix##_8x8_##suffix;                                            \
        (arr)[ZELK_BLOCK_8X4] = prefix##_8x4_##suffix;                                            \
    } while (0)
// Each larger macro expands the smaller one and adds one size. Prefix and suffix pass through the
// nested call, so neither may itself be the name of a macro, or it would be expanded before it is
// pasted.
#define METRIC_SIZES6(arr, prefix, suffix)                                                        \
    do {                                                                                          \
        METRIC_SIZES5(arr, prefix, suffix);                                                       \
        (arr)[ZELK_BLOCK_4X8] = prefix##_4x8_##suffix;                                            \
    } while (0)
// Covers all of the sizes in PIXEL_ALL_SIZES; METRIC_SATD picks between these macros by pasting
// its literal N.
#define METRIC_SIZES7(arr, prefix, suffix)                                                        \
    do {                                                                                          \
        METRIC_SIZES6(arr, prefix, suffix);                                                       \
        (arr)[ZELK_BLOCK_4X4] = prefix##_4x4_##suffix;                                            \
    } while (0)
// ssd of 8X16, 8X8, 8X4.
#define METRIC_SSD_8WIDE(suffix)                                                                  \
    do {                                                                                          \
        ops->ssd[ZELK_BLOCK_8X16] = ssd_8x16_##suffix;                                            \
        ops->ssd[ZELK_BLOCK_8X8] = ssd_8x8_##suffix;                                              \
        ops->ssd[ZELK_BLOCK_8X4] = ssd_8x4_##suffix;                                              \
    } while (0)
// satd, satd_3ref and satd_4ref of the first N sizes.
#define METRIC_SATD(N, suffix)                                                                    \
    do {                                                                                          \
        METRIC_SIZES##N(ops->satd, satd, suffix);                                                 \
        METRIC_SIZES##N(ops->satd_3ref, satd_3ref, suffix);                                       \
        METRIC_SIZES##N(ops->satd_4ref, satd_4ref, suffix);                                       \
    } while (0)
// Like the other metric macros without an array argument, this one writes through a variable named
// ops, which must be in scope where it is used. Only the four sizes from 8X8 up have this metric.
#define METRIC_HADAMARD_AC(suffix)                                                                \
    do {                                                                                          \
        ops->hadamard_ac_energy[ZELK_BLOCK_16X16] = hadamard_ac_energy_16x16_##suffix;            \
        ops->hadamard_ac_energy[ZELK_BLOCK_16X8] = hadamard_ac_energy_16x8_##suffix;              \
        ops->hadamard_ac_energy[ZELK_BLOCK_8X16] = hadamard_ac_energy_8x16_##suffix;              \
        ops->hadamard_ac_energy[ZELK_BLOCK_8X8] = hadamard_ac_energy_8x8_##suffix;                \
    } while (0)
// SA8D is filled for the two square sizes only; the other entries of the array stay null.
#define METRIC_SA8D(suffix)                                                                       \
    do {                                                                                          \
        ops->sa8d[ZELK_BLOCK_16X16] = sa8d_16x16_##suffix;                                        \
        ops->sa8d[ZELK_BLOCK_8X8] = sa8d_8x8_##suffix;                                            \
    } while (0)

}  // namespace

// Each flag block is tested separately and no flag implies another, so cpu must carry the lower
// instruction sets along with the higher ones. With SSE4 set but SSE2 missing, for instance,
// ssim_block_sums would stay portable.
void pixel_ops_init(uint32_t cpu, zelk_pixel_ops *ops) {
    // Clearing first leaves a null pointer in every slot that gets no function, such as sa8d at
    // 8X4. It also wipes the comparison slots, which stay null until pixel_cmp_select runs.
    std::memset(ops, 0, sizeof(*ops));

    // Portable functions.
    static const pixel_cmp_fn sad[PIXEL_SIZES] = PIXEL_ALL_SIZES(sad);
    // The macro pastes its argument as a bare token, giving ssd_16x16 and so on, so it does not
    // clash with the array of the same name. The order of the initialisers must match the
    // ZELK_BLOCK numbering, because copy_sizes copies by index.
    static const pixel_cmp_fn ssd[PIXEL_SIZES] = PIXEL_ALL_SIZES(ssd);
    static const pixel_cmp_fn satd[PIXEL_SIZES] = PIXEL_ALL_SIZES(satd);
    static const pixel_cmp_x3_fn sad_3ref[PIXEL_SIZES] = PIXEL_ALL_SIZES(sad_3ref);
    static const pixel_cmp_x4_fn sad_4ref[PIXEL_SIZES] = PIXEL_ALL_SIZES(sad_4ref);
    static const pixel_cmp_x3_fn satd_3ref[PIXEL_SIZES] = PIXEL_ALL_SIZES(satd_3ref);
    static const pixel_cmp_x4_fn satd_4ref[PIXEL_SIZES] = PIXEL_ALL_SIZES(satd_4ref);
    copy_sizes(ops->sad, sad);
    // The aligned array starts as a copy of sad, and later stores change both together, so the two
    // hold the same functions on every CPU.
    copy_sizes(ops->sad_aligned, sad);
    copy_sizes(ops->ssd, ssd);
    copy_sizes(ops->satd, satd);
    ops->sa8d[ZELK_BLOCK_16X16] = sa8d_16x16;
    ops->sa8d[ZELK_BLOCK_8X8] = sa8d_8x8;
    ops->diff_variance_8x8 = diff_variance_8x8;
    ops->pixel_variance[ZELK_BLOCK_16X16] = pixel_variance_16x16;
    ops->pixel_variance[ZELK_BLOCK_8X8] = pixel_variance_8x8;
    ops->hadamard_ac_energy[ZELK_BLOCK_16X16] = hadamard_ac_energy_16x16;
    ops->hadamard_ac_energy[ZELK_BLOCK_16X8] = hadamard_ac_energy_16x8;
    ops->hadamard_ac_energy[ZELK_BLOCK_8X16] = hadamard_ac_energy_8x16;
    ops->hadamard_ac_energy[ZELK_BLOCK_8X8] = hadamard_ac_energy_8x8;
    ops->ssd_interleaved_uv = ssd_interleaved_uv;
    ops->ssim_block_sums = ssim_block_sums;
    ops->ssim_from_sums = ssim_from_sums;
    copy_sizes(ops->sad_3ref, sad_3ref);
    copy_sizes(ops->sad_4ref, sad_4ref);
    copy_sizes(ops->satd_3ref, satd_3ref);
    copy_sizes(ops->satd_4ref, satd_4ref);
    // Only three entries are seeded here and updated by the CPU blocks; the remaining four are
    // copied from them at the end of the function.
    ops->dc_sum_filter[ZELK_BLOCK_16X16] = dc_sum_filter_4sums;
    ops->dc_sum_filter[ZELK_BLOCK_16X8] = dc_sum_filter_2sums;
    ops->dc_sum_filter[ZELK_BLOCK_8X8] = dc_sum_filter_1sum;
    ops->intra_satd_3modes_16x16 = intra_satd_3modes_16x16;
    ops->intra_sad_3modes_16x16 = intra_sad_3modes_16x16;
    ops->intra_satd_3modes_chroma = intra_satd_3modes_chroma;
    ops->intra_sad_3modes_chroma = intra_sad_3modes_chroma;
    ops->intra_satd_3modes_4x4 = intra_satd_3modes_4x4;
    ops->intra_sad_3modes_4x4 = intra_sad_3modes_4x4;
    // For 8x8 blocks the transform-based intra metric is SA8D, where the other block sizes use
    // SATD.
    ops->intra_sa8d_3modes_8x8 = intra_sa8d_3modes_8x8;
    ops->intra_sad_3modes_8x8 = intra_sad_3modes_8x8;

    // SIMD kernels, in increasing instruction-set order; a later store wins. The MMX-class
    // metric kernels use SSE2 registers only, so no EMMS is needed after them.
    // 16-wide SSD stays portable at every level: the compiler vectorises it, and with 128-bit
    // registers no kernel gains 2x over it (bench/README.md).
    // Single-candidate SAD 16X16 to 8X4 (sad and sad_aligned) stays portable at every level:
    // the compiler vectorises it (one psadbw a row), and no kernel reached 2x over it
    // reliably (bench/README.md). The 4-wide ones and the multi-candidate SADs have kernels.
    if (cpu & ZELK_CPU_MMX) {
        // ssd: 8X16 to 4X4.
        METRIC_SSD_8WIDE(mmx);
        // The 8-wide macro leaves out the 4-wide sizes. These two kernels survive the SSE2 block
        // and give way only to the SSSE3 versions on CPUs without the SLOWATOM flag.
        ops->ssd[ZELK_BLOCK_4X8] = ssd_4x8_mmx;
        ops->ssd[ZELK_BLOCK_4X4] = ssd_4x4_mmx;
    }
    if (cpu & ZELK_CPU_MMX2) {
        // sad and sad_aligned: 4X8, 4X4; sad_3ref, sad_4ref, satd, satd_3ref, satd_4ref: all
        // sizes; hadamard_ac_energy: all four; dc_sum_filter: 16X16, 16X8, 8X8;
        // pixel_variance: 16X16, 8X8; ssd_interleaved_uv.
        METRIC_SATD(7, mmx2);
        METRIC_HADAMARD_AC(mmx2);
        ops->pixel_variance[ZELK_BLOCK_16X16] = pixel_variance_16x16_mmx2;
        ops->pixel_variance[ZELK_BLOCK_8X8] = pixel_variance_8x8_mmx2;
        ops->ssd_interleaved_uv = ssd_interleaved_uv_mmx2;
        // Both arrays are set in one statement to keep them equal. No later block replaces the
        // 4-wide SAD kernels.
        ops->sad[ZELK_BLOCK_4X8] = ops->sad_aligned[ZELK_BLOCK_4X8] = sad_4x8_mmx2;
        ops->sad[ZELK_BLOCK_4X4] = ops->sad_aligned[ZELK_BLOCK_4X4] = sad_4x4_mmx2;
        METRIC_SIZES7(ops->sad_3ref, sad_3ref, mmx2);
        METRIC_SIZES7(ops->sad_4ref, sad_4ref, mmx2);
        ops->dc_sum_filter[ZELK_BLOCK_16X16] = dc_sum_filter_4sums_mmx2;
        ops->dc_sum_filter[ZELK_BLOCK_16X8] = dc_sum_filter_2sums_mmx2;
        ops->dc_sum_filter[ZELK_BLOCK_8X8] = dc_sum_filter_1sum_mmx2;
        // Must come after the general MMX2 stores, which it overrides for two sizes. On CACHE64
        // CPUs the 8X8 choice is final, because the later 8X8 stores require that flag to be
        // clear.
        if (cpu & ZELK_CPU_CACHE64) {
            // Line-split sad_3ref and sad_4ref at 8X16, 8X8.
            ops->sad_3ref[ZELK_BLOCK_8X16] = sad_3ref_8x16_cache64_mmx2;
            ops->sad_3ref[ZELK_BLOCK_8X8] = sad_3ref_8x8_cache64_mmx2;
            ops->sad_4ref[ZELK_BLOCK_8X16] = sad_4ref_8x16_cache64_mmx2;
            ops->sad_4ref[ZELK_BLOCK_8X8] = sad_4ref_8x8_cache64_mmx2;
        }
        ops->intra_sad_3modes_16x16 = intra_sad_3modes_16x16_mmx2;
        ops->intra_sad_3modes_chroma = intra_sad_3modes_chroma_mmx2;
        // These 4x4 and 8x8 SAD kernels remain in place up to the SSE4 block; the SSE2 and SSSE3
        // blocks replace only the 16x16 and chroma ones.
        ops->intra_sad_3modes_4x4 = intra_sad_3modes_4x4_mmx2;
        ops->intra_sad_3modes_8x8 = intra_sad_3modes_8x8_mmx2;
        // intra_satd_3modes: 16x16, chroma, 4x4; intra_sad_3modes: 16x16, chroma, 4x4, 8x8.
        ops->intra_satd_3modes_16x16 = intra_satd_3modes_16x16_mmx2;
        ops->intra_satd_3modes_chroma = intra_satd_3modes_chroma_mmx2;
        ops->intra_satd_3modes_4x4 = intra_satd_3modes_4x4_mmx2;
    }
    if (cpu & ZELK_CPU_SSE2) {
        // ssd: 8X16 to 8X4; pixel_variance: 16X16;
        // ssd_interleaved_uv, ssim_block_sums, ssim_from_sums; sa8d: 16X16, 8X8;
        // intra_sa8d_3modes_8x8; diff_variance_8x8.
        METRIC_SSD_8WIDE(sse2);
        // Only 16X16 is replaced for every SSE2 CPU; the 8X8 variance kernel waits for the next
        // block, which leaves out CPUs flagged SSE2SLOW.
        ops->pixel_variance[ZELK_BLOCK_16X16] = pixel_variance_16x16_sse2;
        ops->ssd_interleaved_uv = ssd_interleaved_uv_sse2;
        ops->ssim_block_sums = ssim_block_sums_sse2;
        ops->ssim_from_sums = ssim_from_sums_sse2;
        METRIC_SA8D(sse2);
        ops->intra_sa8d_3modes_8x8 = intra_sa8d_3modes_8x8_sse2;
        ops->diff_variance_8x8 = diff_variance_8x8_sse2;
    }
    // CPUs flagged SSE2SLOW skip this whole block and keep the MMX2 kernels for these slots,
    // unless a higher instruction set replaces them. SATD covers six sizes here, so 4X4 also keeps
    // its MMX2 kernel.
    if ((cpu & ZELK_CPU_SSE2) && !(cpu & ZELK_CPU_SSE2SLOW)) {
        // sad_3ref, sad_4ref: 16X16, 16X8; satd, satd_3ref, satd_4ref: 16X16 to 4X8;
        // dc_sum_filter: 16X16, 16X8, 8X8; pixel_variance: 8X8; intra_sad_3modes_16x16.
        METRIC_SATD(6, sse2);
        ops->pixel_variance[ZELK_BLOCK_8X8] = pixel_variance_8x8_sse2;
        ops->sad_3ref[ZELK_BLOCK_16X16] = sad_3ref_16x16_sse2;
        ops->sad_3ref[ZELK_BLOCK_16X8] = sad_3ref_16x8_sse2;
        ops->sad_4ref[ZELK_BLOCK_16X16] = sad_4ref_16x16_sse2;
        ops->sad_4ref[ZELK_BLOCK_16X8] = sad_4ref_16x8_sse2;
        ops->dc_sum_filter[ZELK_BLOCK_16X16] = dc_sum_filter_4sums_sse2;
        ops->dc_sum_filter[ZELK_BLOCK_16X8] = dc_sum_filter_2sums_sse2;
        ops->dc_sum_filter[ZELK_BLOCK_8X8] = dc_sum_filter_1sum_sse2;
        ops->intra_sad_3modes_16x16 = intra_sad_3modes_16x16_sse2;
        // The same test guards the SSSE3 and SSE4 versions, so a CPU with this flag ends up with
        // the MMX2 kernels for hadamard_ac_energy whatever else it supports.
        if (!(cpu & ZELK_CPU_SLOW_MOD4_STACK)) {
            // hadamard_ac_energy: all four.
            METRIC_HADAMARD_AC(sse2);
        }
        // Replaces the MMX2 line-split kernels at 8X16 only; 8X8 keeps the MMX2 one.
        if ((cpu & ZELK_CPU_CACHE64) && (cpu & ZELK_CPU_SSE2FAST)) {
            // Line-split sad_3ref and sad_4ref at 8X16.
            ops->sad_3ref[ZELK_BLOCK_8X16] = sad_3ref_8x16_cache64_sse2;
            ops->sad_4ref[ZELK_BLOCK_8X16] = sad_4ref_8x16_cache64_sse2;
        }
        // Overrides the 16-wide kernels stored just above, so it has to stay below them. The SSE3
        // and SSSE3 stores for CACHE64 CPUs can still replace these four entries.
        if (cpu & ZELK_CPU_SSEMISALIGN) {
            // Misaligned-operand sad_3ref and sad_4ref: 16X16, 16X8.
            ops->sad_3ref[ZELK_BLOCK_16X16] = sad_3ref_16x16_sse2_misalign;
            ops->sad_3ref[ZELK_BLOCK_16X8] = sad_3ref_16x8_sse2_misalign;
            ops->sad_4ref[ZELK_BLOCK_16X16] = sad_4ref_16x16_sse2_misalign;
            ops->sad_4ref[ZELK_BLOCK_16X8] = sad_4ref_16x8_sse2_misalign;
        }
    }
    // The counterpart of the line-split choices: without CACHE64 there is nothing to split for, so
    // the plain SSE2 kernels take the 8-wide sizes. It stands outside the SSE2SLOW test and
    // depends on SSE2FAST alone.
    if ((cpu & ZELK_CPU_SSE2FAST) && !(cpu & ZELK_CPU_CACHE64)) {
        // sad_3ref and sad_4ref: 8X16, 8X8, 8X4.
        ops->sad_3ref[ZELK_BLOCK_8X16] = sad_3ref_8x16_sse2;
        ops->sad_3ref[ZELK_BLOCK_8X8] = sad_3ref_8x8_sse2;
        ops->sad_3ref[ZELK_BLOCK_8X4] = sad_3ref_8x4_sse2;
        ops->sad_4ref[ZELK_BLOCK_8X16] = sad_4ref_8x16_sse2;
        ops->sad_4ref[ZELK_BLOCK_8X8] = sad_4ref_8x8_sse2;
        ops->sad_4ref[ZELK_BLOCK_8X4] = sad_4ref_8x4_sse2;
    }
    // These four entries last only on CPUs without SSSE3, since the SSSE3 block stores to the same
    // slots under the same CACHE64 flag.
    if ((cpu & ZELK_CPU_SSE3) && (cpu & ZELK_CPU_CACHE64)) {
        // sad_3ref, sad_4ref: 16X16, 16X8.
        ops->sad_3ref[ZELK_BLOCK_16X16] = sad_3ref_16x16_sse3;
        ops->sad_3ref[ZELK_BLOCK_16X8] = sad_3ref_16x8_sse3;
        ops->sad_4ref[ZELK_BLOCK_16X16] = sad_4ref_16x16_sse3;
        ops->sad_4ref[ZELK_BLOCK_16X8] = sad_4ref_16x8_sse3;
    }
    if (cpu & ZELK_CPU_SSSE3) {
        if (!(cpu & ZELK_CPU_SLOW_MOD4_STACK)) {
            // hadamard_ac_energy: all four.
            METRIC_HADAMARD_AC(ssse3);
        }
        // dc_sum_filter: 16X16, 16X8, 8X8.
        ops->dc_sum_filter[ZELK_BLOCK_16X16] = dc_sum_filter_4sums_ssse3;
        ops->dc_sum_filter[ZELK_BLOCK_16X8] = dc_sum_filter_2sums_ssse3;
        ops->dc_sum_filter[ZELK_BLOCK_8X8] = dc_sum_filter_1sum_ssse3;
        // A SLOWATOM CPU keeps its earlier SATD and SA8D kernels past this block. The SSE4 block
        // does not repeat the test, so SSE4 would replace them regardless.
        if (!(cpu & ZELK_CPU_SLOWATOM)) {
            // ssd: 8X16 to 4X4; sa8d: 16X16, 8X8; satd, satd_3ref, satd_4ref: all sizes.
            METRIC_SSD_8WIDE(ssse3);
            ops->ssd[ZELK_BLOCK_4X8] = ssd_4x8_ssse3;
            ops->ssd[ZELK_BLOCK_4X4] = ssd_4x4_ssse3;
            METRIC_SA8D(ssse3);
            METRIC_SATD(7, ssse3);
        }
        // intra_satd_3modes and intra_sad_3modes: 16x16, chroma; intra_satd_3modes_4x4;
        // intra_sa8d_3modes_8x8; diff_variance_8x8.
        ops->intra_satd_3modes_16x16 = intra_satd_3modes_16x16_ssse3;
        ops->intra_satd_3modes_chroma = intra_satd_3modes_chroma_ssse3;
        ops->intra_satd_3modes_4x4 = intra_satd_3modes_4x4_ssse3;
        ops->intra_sa8d_3modes_8x8 = intra_sa8d_3modes_8x8_ssse3;
        ops->diff_variance_8x8 = diff_variance_8x8_ssse3;
        ops->intra_sad_3modes_16x16 = intra_sad_3modes_16x16_ssse3;
        ops->intra_sad_3modes_chroma = intra_sad_3modes_chroma_ssse3;
        // Comes last among the writers of the 16-wide multi-candidate SADs, so on a CPU with SSSE3
        // and CACHE64 it overrides the plain SSE2, misaligned and SSE3 choices.
        if (cpu & ZELK_CPU_CACHE64) {
            // Line-split sad_3ref, sad_4ref: 16X16, 16X8.
            ops->sad_3ref[ZELK_BLOCK_16X16] = sad_3ref_16x16_cache64_ssse3;
            ops->sad_3ref[ZELK_BLOCK_16X8] = sad_3ref_16x8_cache64_ssse3;
            ops->sad_4ref[ZELK_BLOCK_16X16] = sad_4ref_16x16_cache64_ssse3;
            ops->sad_4ref[ZELK_BLOCK_16X8] = sad_4ref_16x8_cache64_ssse3;
        }
        // Runs after the SSSE3 SSD stores so that it can undo part of them. A SLOWATOM CPU gets
        // byte-split kernels over its earlier ones; a CPU with neither flag swaps its new SSSE3
        // 8-wide kernels for byte-split ones but keeps the SSSE3 4-wide pair; a CPU with
        // FASTSHUFFLE alone keeps the SSSE3 kernels throughout.
        if ((cpu & ZELK_CPU_SLOWATOM) || !(cpu & ZELK_CPU_FASTSHUFFLE)) {
            // Byte-split ssd: 8X16 to 8X4.
            METRIC_SSD_8WIDE(sse2_bytesplit);
        }
    }
    if (cpu & ZELK_CPU_SSE4) {
        // satd, satd_3ref, satd_4ref: all sizes; sa8d: 16X16, 8X8;
        // intra_sad_3modes: 4x4, 8x8.
        METRIC_SATD(7, sse4);
        METRIC_SA8D(sse4);
        // The last stores for the 4x4 and 8x8 SAD slots; 16x16 and chroma keep what the earlier
        // blocks chose.
        ops->intra_sad_3modes_4x4 = intra_sad_3modes_4x4_sse4;
        ops->intra_sad_3modes_8x8 = intra_sad_3modes_8x8_sse4;
        if (!(cpu & ZELK_CPU_SLOW_MOD4_STACK)) {
            // hadamard_ac_energy: all four.
            METRIC_HADAMARD_AC(sse4);
        }
    }

    // The two-sum filter serves every size with two sub-blocks, the one-sum filter 4X4.
    ops->dc_sum_filter[ZELK_BLOCK_8X16] = ops->dc_sum_filter[ZELK_BLOCK_16X8];
    // These copies take the pointer as it stands now, so they must follow all the CPU blocks;
    // placed earlier they would hold on to a slower function. On an SSSE3 CPU, 8X4 and 4X8 both
    // receive dc_sum_filter_2sums_ssse3.
    ops->dc_sum_filter[ZELK_BLOCK_8X4] = ops->dc_sum_filter[ZELK_BLOCK_16X8];
    ops->dc_sum_filter[ZELK_BLOCK_4X8] = ops->dc_sum_filter[ZELK_BLOCK_16X8];
    ops->dc_sum_filter[ZELK_BLOCK_4X4] = ops->dc_sum_filter[ZELK_BLOCK_8X8];
}

// Chooses one metric family for mode decisions and one for full-pel search by copying pointers, so
// later changes to the source slots do not carry over. Lossless coding or i_subme below 2 puts SAD
// everywhere, even with the tesa method. From i_subme 2 up, mode decisions use SATD, and full-pel
// search uses SAD unless the method is tesa.
void pixel_cmp_select(zelk_pixel_ops *ops, bool b_lossless, int i_subme, int i_me_method) {
    if (b_lossless || i_subme < 2) {
        // The aligned and unaligned mode slots draw on separate SAD arrays, so a caller of
        // mode_cmp must meet whatever alignment the sad_aligned kernels need.
        copy_sizes(ops->mode_cmp, ops->sad_aligned);
        copy_sizes(ops->mode_cmp_unaligned, ops->sad);
        ops->intra_cmp_3modes_16x16 = ops->intra_sad_3modes_16x16;
        ops->intra_cmp_3modes_chroma = ops->intra_sad_3modes_chroma;
        ops->intra_cmp_3modes_4x4 = ops->intra_sad_3modes_4x4;
        ops->intra_cmp_3modes_8x8 = ops->intra_sad_3modes_8x8;
        copy_sizes(ops->fullpel_cmp, ops->sad);
        copy_sizes(ops->fullpel_cmp_3ref, ops->sad_3ref);
        copy_sizes(ops->fullpel_cmp_4ref, ops->sad_4ref);
        // Leaving here keeps the SATD assignments below from overwriting the SAD choices.
        return;
    }
    copy_sizes(ops->mode_cmp, ops->satd);
    // SATD has a single array with no aligned variant, so both mode slots get the same functions.
    copy_sizes(ops->mode_cmp_unaligned, ops->satd);
    ops->intra_cmp_3modes_16x16 = ops->intra_satd_3modes_16x16;
    ops->intra_cmp_3modes_chroma = ops->intra_satd_3modes_chroma;
    ops->intra_cmp_3modes_4x4 = ops->intra_satd_3modes_4x4;
    // The table has no SATD entry for 8x8 intra prediction; SA8D fills that role.
    ops->intra_cmp_3modes_8x8 = ops->intra_sa8d_3modes_8x8;
    // The single, three- and four-candidate slots switch together, here and in the other branch,
    // because a search compares scores from all of them and values of different metrics are not on
    // the same scale.
    if (i_me_method == ME_METHOD_TESA) {
        copy_sizes(ops->fullpel_cmp, ops->satd);
        copy_sizes(ops->fullpel_cmp_3ref, ops->satd_3ref);
        copy_sizes(ops->fullpel_cmp_4ref, ops->satd_4ref);
    } else {
        // SAD in the search alongside SATD in mode decisions means that full-pel scores cannot be
        // compared directly with mode_cmp scores.
        copy_sizes(ops->fullpel_cmp, ops->sad);
        copy_sizes(ops->fullpel_cmp_3ref, ops->sad_3ref);
        copy_sizes(ops->fullpel_cmp_4ref, ops->sad_4ref);
    }
}

// Reads the settings from the encoder and updates its own table, so h->pixel_ops must have been
// through pixel_ops_init, and the lossless flag and analysis parameters must be final by this
// call.
void pixel_cmp_select(zelk_encoder *h) {
    pixel_cmp_select(&h->pixel_ops, h->mb.b_lossless != 0, h->param.analyse.i_subme, h->param.analyse.i_me_method);
}

}  // namespace zelk
