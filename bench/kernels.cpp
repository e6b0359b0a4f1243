// Kernel benchmark: for every function-table slot of dsp/, the time per call of the portable
// function and of each distinct kernel the runnable CPU flag sets install (the kernel tests'
// sets, capped by ZELK_KERNEL_CPU), with the ratio. Steady clock, warm-up, median of repeats.
//
// Usage: bench_kernels [filter]   (filter: substring of the slot names to run)
// A * before the flag set marks the kernel this processor's detected flags install.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "dsp/dct.h"
#include "dsp/deblock.h"
#include "dsp/mc.h"
#include "dsp/nal_escape.h"
#include "dsp/pixel.h"
#include "dsp/pixel_layout.h"
#include "dsp/predict.h"
#include "dsp/quant.h"
#include "dsp/zigzag.h"
#include "kernel_flags.h"

using namespace zelk;

namespace {

// Keeps results alive so the calls are not optimised away.
volatile int64_t g_sink;

// Aligned heap block of random bytes.
struct Buf {
    // Owned by this object: allocated in the constructor and freed in the destructor.
    uint8_t *p;
    // Bytes asked for and filled with random values; the allocation behind p is larger, and its
    // tail is left unset.
    size_t n;
    explicit Buf(size_t bytes, unsigned seed = 1) : n(bytes) {
        // aligned_alloc wants a size that is a multiple of the alignment. The sum rounds up to 64
        // and adds one more 64-byte unit, so there are at least 64 bytes after the n requested:
        // 1024 gives 1151 / 64 = 17 units, 1088 bytes. Kernels that load whole vectors near the
        // end stay inside the block as long as they overrun by no more than that.
        p = static_cast<uint8_t *>(aligned_alloc(64, (bytes + 127) / 64 * 64));
        // The seed is fixed, so a buffer starts with the same bytes in each run and timings of
        // data-dependent code can be compared between runs.
        std::mt19937 g(seed);
        for (size_t i = 0; i < n; i++)
            p[i] = (uint8_t)g();
    }
    ~Buf() { free(p); }
    // A copy would hold the same p and free it a second time.
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
};

// Median ns per call of body(iters) over several repetitions, after a warm-up; iters grows
// until one repetition takes about 0.2 ms.
double time_ns(const std::function<void(int)> &body) {
    using clk = std::chrono::steady_clock;
    // The doubling loop is also the warm-up: its timings only choose iters and are then dropped. A
    // body of 10 ns per call takes 164 us at 16384 iterations, still too short, and 328 us at
    // 32768, so the repetitions below use 32768.
    int iters = 16;
    for (;;) {
        auto t0 = clk::now();
        // The body runs its own loop, so the cost of going through std::function is paid once per
        // repetition and not once per measured call. Setup that a body does before its loop is
        // spread over iters in the same way.
        body(iters);
        double ns = std::chrono::duration<double, std::nano>(clk::now() - t0).count();
        // The cap of 1 << 24 ends the search for bodies so short that the time limit would take
        // very many doublings to reach.
        if (ns > 200000 || iters >= (1 << 24))
            break;
        iters *= 2;
    }
    std::vector<double> reps;
    for (int r = 0; r < 11; r++) {
        auto t0 = clk::now();
        body(iters);
        // Stored per call, so that results do not depend on the iteration count that was picked.
        reps.push_back(std::chrono::duration<double, std::nano>(clk::now() - t0).count() / iters);
    }
    std::sort(reps.begin(), reps.end());
    // With 11 repetitions this is element 5 of the sorted list. A repetition disturbed by an
    // interrupt or a clock change lands at one end and does not shift the result as it would shift
    // a mean.
    return reps[reps.size() / 2];
}

// All the tables of one flag set.
struct Tables {
    zelk_pixel_ops pixel;
    zelk_dct_ops dct;
    zelk_deblock_ops deblock;
    zelk_mc_ops mc;
    zelk_quant_ops quant;
    zelk_zigzag_ops zigzag;
    zelk_bitstream_ops bs;
    zelk_predict_ops predict;
};

// Fills every table for one set of CPU flags; 0 stands for the portable functions. main compares
// the resulting pointers slot by slot to find out which kernels differ.
void fill(uint32_t cpu, Tables *t) {
    // A slot that no init function sets must read as null, because main tests for null before it
    // calls. Without the clearing it would hold stack garbage.
    memset(t, 0, sizeof(*t));
    pixel_ops_init(cpu, &t->pixel);
    dct_ops_init(cpu, &t->dct);
    deblock_ops_init(cpu, &t->deblock);
    mc_ops_init(cpu, &t->mc);
    // quant_ops_init wants an encoder as well as the table, so it gets a value-initialised one
    // that lives only until this function returns.
    std::unique_ptr<zelk_encoder> h(new zelk_encoder{});
    quant_ops_init(h.get(), cpu, &t->quant);
    zigzag_ops_init(cpu, &t->zigzag, 0);
    bitstream_ops_init(cpu, &t->bs);
    predict_16x16_ops_init(cpu, t->predict.predict_16x16);
    predict_chroma_ops_init(cpu, t->predict.predict_chroma);
    predict_8x8_ops_init(cpu, t->predict.predict_8x8, &t->predict.predict_8x8_edge_filter);
    predict_4x4_ops_init(cpu, t->predict.predict_4x4);
}

// One slot: how to find its function in a table, and a loop of calls to it.
struct Slot {
    // Printed in the first column and matched against the filter argument.
    std::string name;
    // Returns the slot's function as an untyped pointer, which lets main compare kernels of
    // different flag sets without knowing their signatures. Null means the table has no such
    // function.
    std::function<void *(const Tables &)> get;
    // Casts fn back to the slot's real type and calls it iters times. fn must therefore come from
    // get of the same slot: a pointer from another slot would be called with the wrong signature.
    std::function<void(void *fn, int iters)> run;
    // Optional: ns of the comparison this slot is judged by (e.g. three single SADs) under
    // the same tables; printed as its own column.
    std::function<double(const Tables &)> judge;
    // Read only when judge is set.
    const char *judge_name = nullptr;
};

// Erases the type of a function pointer. C++ leaves this cast to the implementation and POSIX
// systems support it. The matching run function has to cast back to exactly the same type before
// calling.
template <typename F>
void *vp(F f) {
    return reinterpret_cast<void *>(f);
}

// Shared inputs: a plane of random pixels and aligned scratch.
constexpr int REF_STRIDE = 64 + 32;
// 128 rows of 96 bytes. ref_at counts from row 32, so y = 60 is row 92 and a 16-row block there
// ends at row 107, still inside the plane.
Buf g_plane(REF_STRIDE * 128, 2);
// Source blocks with a stride of 16, so 64 rows.
Buf g_enc(16 * 64, 3);
// Stands in for the decode buffer. The inverse transform slots add into it, so its pixels change
// while the benchmark runs and carry over into later slots.
Buf g_dec(FDEC_STRIDE * 64, 4);
Buf g_out(1 << 16, 5);
const uint8_t *ref_at(int x, int y) {
    // Position (x, y) relative to row 32, column 16, which leaves a margin for small offsets and
    // for filters that look left or up. At x = 0 the byte offset is 32 * 96 + 16 = 3088 = 193 *
    // 16, and the stride is also a multiple of 16, so a position is 16-byte aligned exactly when x
    // is a multiple of 16.
    return g_plane.p + (32 + y) * REF_STRIDE + 16 + x;
}

// Indexed with the same i as the function tables, so the order must match the block size indices
// used there. Ten names also set the limit for the loops over PIXEL_SIZES and MC_BIPRED_SIZES.
const char *const size_names[] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4", "4x2", "2x4", "2x2"};

// Builds the list of slots in the order they are printed. The lambdas stored in the slots outlive
// this function, so they capture by value, and the arrays they work on are globals or statics. A
// reference to an ordinary local would dangle by the time main calls run.
std::vector<Slot> make_slots() {
    std::vector<Slot> s;
    // For slots without a judge; the multi-reference slots below fill in a Slot by hand because
    // they need one.
    auto add = [&](std::string name, std::function<void *(const Tables &)> get, std::function<void(void *, int)> run) {
        s.push_back({std::move(name), std::move(get), std::move(run), nullptr, nullptr});
    };

    // ---- pixel metrics
    auto cmp_run = [](void *f, int n) {
        auto fn = reinterpret_cast<pixel_cmp_fn>(f);
        int64_t acc = 0;
        // The reference moves through eight positions, from (0, 0) to (7, 3), so the figure is an
        // average over alignments and not the cost of one lucky address.
        for (int i = 0; i < n; i++)
            acc += fn(g_enc.p, 16, ref_at(i & 7, i & 3), REF_STRIDE);
        g_sink = acc;
    };
    auto cmp_run_aligned = [](void *f, int n) {
        auto fn = reinterpret_cast<pixel_cmp_fn>(f);
        int64_t acc = 0;
        // Only x = 0 and x = 16 are used, which keeps the reference 16-byte aligned. A kernel
        // built on aligned loads would trap on the offsets that cmp_run uses.
        for (int i = 0; i < n; i++)
            acc += fn(g_enc.p, 16, ref_at(16 * (i & 1), i & 3), REF_STRIDE);
        g_sink = acc;
    };
    for (int i = 0; i < PIXEL_SIZES; i++)
        add(std::string("sad_") + size_names[i], [i](const Tables &t) { return vp(t.pixel.sad[i]); }, cmp_run);
    for (int i = 0; i < PIXEL_SIZES; i++)
        add(std::string("sad_aligned_") + size_names[i], [i](const Tables &t) { return vp(t.pixel.sad_aligned[i]); },
            cmp_run_aligned);
    for (int i = 0; i < PIXEL_SIZES; i++)
        add(std::string("ssd_") + size_names[i], [i](const Tables &t) { return vp(t.pixel.ssd[i]); }, cmp_run);
    for (int i = 0; i < PIXEL_SIZES; i++)
        add(std::string("satd_") + size_names[i], [i](const Tables &t) { return vp(t.pixel.satd[i]); }, cmp_run);
    // Only indices 0 and 3, that is 16x16 and 8x8.
    for (int i : {0, 3})
        add(std::string("sa8d_") + size_names[i], [i](const Tables &t) { return vp(t.pixel.sa8d[i]); }, cmp_run);

    auto x3_run = [](void *f, int n) {
        auto fn = reinterpret_cast<pixel_cmp_x3_fn>(f);
        int sc[3];
        int64_t acc = 0;
        for (int i = 0; i < n; i++) {
            // The references step diagonally from o, so the three pointers have different
            // alignments in each call. With o = 3 they start at x = 3, 4 and 5.
            const int o = i & 3;
            fn(g_enc.p, ref_at(o, 0), ref_at(o + 1, 1), ref_at(o + 2, 2), REF_STRIDE, sc);
            // All scores go into the sum, so that each output of the kernel is used.
            acc += sc[0] + sc[1] + sc[2];
        }
        g_sink = acc;
    };
    auto x4_run = [](void *f, int n) {
        auto fn = reinterpret_cast<pixel_cmp_x4_fn>(f);
        int sc[4];
        int64_t acc = 0;
        for (int i = 0; i < n; i++) {
            const int o = i & 3;
            fn(g_enc.p, ref_at(o, 0), ref_at(o + 1, 1), ref_at(o + 2, 2), ref_at(o + 3, 3), REF_STRIDE, sc);
            acc += sc[0] + sc[1] + sc[2] + sc[3];
        }
        g_sink = acc;
    };
    // Judged against k single metrics of the same tables.
    auto multi = [&](const char *kind, int k) {
        for (int i = 0; i < PIXEL_SIZES; i++) {
            Slot sl;
            // Gives names such as sad_3ref_16x16 or satd_4ref_8x8.
            sl.name = std::string(kind) + (k == 3 ? "_3ref_" : "_4ref_") + size_names[i];
            // Two lambdas have two unrelated types, and a conditional expression needs a common
            // one. Wrapping the first arm in std::function supplies it and the second arm
            // converts.
            if (!strcmp(kind, "sad"))
                sl.get = k == 3 ? std::function<void *(const Tables &)>([i](const Tables &t) { return vp(t.pixel.sad_3ref[i]); })
                                : [i](const Tables &t) { return vp(t.pixel.sad_4ref[i]); };
            else
                sl.get = k == 3 ? std::function<void *(const Tables &)>([i](const Tables &t) { return vp(t.pixel.satd_3ref[i]); })
                                : [i](const Tables &t) { return vp(t.pixel.satd_4ref[i]); };
            sl.run = k == 3 ? std::function<void(void *, int)>(x3_run) : x4_run;
            const bool is_sad = !strcmp(kind, "sad");
            // Times the single-reference metric of the same tables and multiplies by k. If a
            // 3-reference kernel takes 30 ns and the single one 15 ns, main prints 30 / 45 = 0.67
            // of x3 singles; a value above 1 means three separate calls would be quicker. The
            // captures are by value because i, k and is_sad are gone when main runs the judge.
            sl.judge = [i, k, is_sad](const Tables &t) {
                void *one = is_sad ? vp(t.pixel.sad[i]) : vp(t.pixel.satd[i]);
                // This is a full measurement with its own iteration search, so a judged slot costs
                // about twice the time per kernel.
                return k * time_ns([one](int n) {
                    auto fn = reinterpret_cast<pixel_cmp_fn>(one);
                    int64_t acc = 0;
                    for (int j = 0; j < n; j++)
                        acc += fn(g_enc.p, 16, ref_at(j & 3, j & 3), REF_STRIDE);
                    g_sink = acc;
                });
            };
            sl.judge_name = k == 3 ? "x3 singles" : "x4 singles";
            s.push_back(std::move(sl));
        }
    };
    multi("sad", 3);
    multi("sad", 4);
    multi("satd", 3);
    multi("satd", 4);

    for (int i : {0, 3}) {
        add(std::string("pixel_variance_") + size_names[i], [i](const Tables &t) { return vp(t.pixel.pixel_variance[i]); },
            [](void *f, int n) {
                auto fn = reinterpret_cast<pixel_stat_fn>(f);
                uint64_t acc = 0;
                for (int j = 0; j < n; j++)
                    acc += fn(g_enc.p + (j & 1) * 16, 16);
                g_sink = (int64_t)acc;
            });
        add(std::string("hadamard_ac_energy_") + size_names[i],
            [i](const Tables &t) { return vp(t.pixel.hadamard_ac_energy[i]); }, [](void *f, int n) {
                auto fn = reinterpret_cast<pixel_stat_fn>(f);
                uint64_t acc = 0;
                for (int j = 0; j < n; j++)
                    acc += fn(g_enc.p + (j & 1) * 16, 16);
                g_sink = (int64_t)acc;
            });
    }
    add("diff_variance_8x8", [](const Tables &t) { return vp(t.pixel.diff_variance_8x8); }, [](void *f, int n) {
        auto fn = reinterpret_cast<pixel_diff_var_fn>(f);
        uint32_t ssd;
        int64_t acc = 0;
        for (int j = 0; j < n; j++)
            acc += fn(g_enc.p, 16, g_dec.p + (j & 1) * 8, FDEC_STRIDE, &ssd) + ssd;
        g_sink = acc;
    });
    add("ssd_interleaved_uv 8x8", [](const Tables &t) { return vp(t.pixel.ssd_interleaved_uv); }, [](void *f, int n) {
        auto fn = reinterpret_cast<pixel_ssd_uv_fn>(f);
        uint64_t acc = 0;
        for (int j = 0; j < n; j++)
            acc += fn(g_plane.p, REF_STRIDE, g_plane.p + 16 * REF_STRIDE + (j & 1) * 16, REF_STRIDE, 8, 8);
        g_sink = (int64_t)acc;
    });
    add("ssim_block_sums", [](const Tables &t) { return vp(t.pixel.ssim_block_sums); }, [](void *f, int n) {
        auto fn = reinterpret_cast<pixel_ssim_sums_fn>(f);
        int sums[2][4];
        int64_t acc = 0;
        for (int j = 0; j < n; j++) {
            fn(ref_at(j & 7, 0), REF_STRIDE, ref_at(0, 8), REF_STRIDE, sums);
            acc += sums[1][3];
        }
        g_sink = acc;
    });
    add("ssim_from_sums 4", [](const Tables &t) { return vp(t.pixel.ssim_from_sums); }, [](void *f, int n) {
        auto fn = reinterpret_cast<pixel_ssim_end_fn>(f);
        static int s0[5][4], s1[5][4];
        // Filled again on each call of the body, but outside the timed loop proper, so the cost
        // vanishes when divided by the iteration count.
        for (int k = 0; k < 5; k++)
            for (int c = 0; c < 4; c++)
                s0[k][c] = 100 * (k + c + 1), s1[k][c] = 97 * (k + c + 2);
        float acc = 0;
        for (int j = 0; j < n; j++)
            acc += fn(s0, s1, 4);
        g_sink = (int64_t)acc;
    });
    add("dc_sum_filter 16x16 (64)", [](const Tables &t) { return vp(t.pixel.dc_sum_filter[0]); }, [](void *f, int n) {
        auto fn = reinterpret_cast<pixel_dc_filter_fn>(f);
        static uint16_t sums[64 + 64], costs[64 + 16];
        static int16_t list[64 + 16];
        // The sums rise in steps of 37 and wrap at 4000: k = 108 gives 3996 and k = 109 gives 33.
        // The candidates thus spread from far below to far above the encode sums of 900 to 1200,
        // and some of them repeat a range.
        for (int k = 0; k < 128; k++)
            sums[k] = (uint16_t)(k * 37 % 4000);
        for (int k = 0; k < 80; k++)
            costs[k] = (uint16_t)(k * 3);
        const int enc_sums[4] = {1000, 1200, 900, 1100};
        int64_t acc = 0;
        for (int j = 0; j < n; j++)
            acc += fn(enc_sums, sums, 16, costs, list, 64, 3000);
        g_sink = acc;
    });
    struct Intra {
        const char *name;
        // The six functions share one signature, so a pointer to the table member is all that
        // tells the slots apart and one loop body serves them.
        pixel_intra_3modes_fn zelk_pixel_ops::*m;
    };
    for (auto in : {Intra{"intra_satd_3modes_16x16", &zelk_pixel_ops::intra_satd_3modes_16x16},
                    Intra{"intra_sad_3modes_16x16", &zelk_pixel_ops::intra_sad_3modes_16x16},
                    Intra{"intra_satd_3modes_chroma", &zelk_pixel_ops::intra_satd_3modes_chroma},
                    Intra{"intra_sad_3modes_chroma", &zelk_pixel_ops::intra_sad_3modes_chroma},
                    Intra{"intra_satd_3modes_4x4", &zelk_pixel_ops::intra_satd_3modes_4x4},
                    Intra{"intra_sad_3modes_4x4", &zelk_pixel_ops::intra_sad_3modes_4x4}}) {
        auto m = in.m;
        add(in.name, [m](const Tables &t) { return vp(t.pixel.*m); }, [](void *f, int n) {
            auto fn = reinterpret_cast<pixel_intra_3modes_fn>(f);
            int sc[3];
            int64_t acc = 0;
            for (int j = 0; j < n; j++) {
                // Two rows down and 16 columns in, so that the neighbours above and to the left of
                // the block lie inside g_dec.
                fn(g_enc.p, g_dec.p + FDEC_STRIDE * 2 + 16, sc);
                acc += sc[0] + sc[2];
            }
            g_sink = acc;
        });
    }
    for (auto in : {std::pair{"intra_sa8d_3modes_8x8", &zelk_pixel_ops::intra_sa8d_3modes_8x8},
                    std::pair{"intra_sad_3modes_8x8", &zelk_pixel_ops::intra_sad_3modes_8x8}}) {
        // The 8x8 forms take an array of edge pixels in place of a pointer into the decode buffer.
        // That is another function type, hence a separate loop; random bytes from g_plane serve as
        // the edge.
        auto m = in.second;
        add(in.first, [m](const Tables &t) { return vp(t.pixel.*m); }, [](void *f, int n) {
            auto fn = reinterpret_cast<pixel_intra_3modes_8x8_fn>(f);
            int sc[3];
            int64_t acc = 0;
            for (int j = 0; j < n; j++) {
                fn(g_enc.p, g_plane.p, sc);
                acc += sc[0] + sc[2];
            }
            g_sink = acc;
        });
    }

    // ---- transforms (coefficients from a real forward transform of random residuals)
    alignas(16) static int16_t coefs[16][64];
// decltype of the table member yields the exact function type, so a changed signature shows up as
// a compile error here and not as a wrong call. T casts the flat coefs array to the shape the slot
// expects. The largest outputs are 16 blocks of 16 or 4 blocks of 64, 256 values, and coefs holds
// 1024.
#define DCT_FWD(slot, T)                                                                       \
    add(#slot, [](const Tables &t) { return vp(t.dct.slot); }, [](void *f, int n) {              \
        auto fn = reinterpret_cast<decltype(zelk_dct_ops::slot)>(f);                           \
        for (int j = 0; j < n; j++)                                                              \
            fn(reinterpret_cast<T>(coefs), g_enc.p, g_dec.p);                                    \
        g_sink = coefs[0][1];                                                                    \
    })
    DCT_FWD(residual_dct4x4, int16_t *);
    DCT_FWD(residual_dct4x4_8x8, int16_t(*)[16]);
    DCT_FWD(residual_dc_8x8, int16_t *);
    DCT_FWD(residual_dct4x4_16x16, int16_t(*)[16]);
    DCT_FWD(residual_dct8x8, int16_t *);
    DCT_FWD(residual_dct8x8_16x16, int16_t(*)[64]);
#undef DCT_FWD
    // Inverse forms: small coefficients each call (copied in), so the output stays in range.
#define DCT_INV(slot, T, count)                                                                \
    add(#slot, [](const Tables &t) { return vp(t.dct.slot); }, [](void *f, int n) {              \
        auto fn = reinterpret_cast<decltype(zelk_dct_ops::slot)>(f);                           \
        alignas(16) static int16_t in[count], work[count];                                     \
        for (int k = 0; k < count; k++)                                                          \
            in[k] = (int16_t)((k * 7919) % 61 - 30);                                             \
        for (int j = 0; j < n; j++) {                                                            \
            memcpy(work, in, sizeof(work));                                                      \
            fn(g_dec.p, reinterpret_cast<T>(work));                                              \
        }                                                                                        \
        g_sink = g_dec.p[5];                                                                     \
    })
    // The memcpy hands each call the same coefficients, between -30 and 30, even if the kernel
    // changes its input. Its time is counted for the portable function and the kernel alike and
    // pulls the ratio towards 1: with 5 ns of copying, 20 ns against 5 ns prints as 25 / 10 = 2.5
    // instead of 4. The last argument must equal the number of coefficients the function reads,
    // since it sizes both arrays.
    DCT_INV(add_idct4x4, int16_t *, 16);
    DCT_INV(add_idct4x4_8x8, int16_t(*)[16], 64);
    DCT_INV(add_dc_8x8, int16_t *, 4);
    DCT_INV(add_idct4x4_16x16, int16_t(*)[16], 256);
    DCT_INV(add_dc_16x16, int16_t *, 16);
    DCT_INV(add_idct8x8, int16_t *, 64);
    DCT_INV(add_idct8x8_16x16, int16_t(*)[64], 256);
#undef DCT_INV
    for (auto in : {std::pair{"hadamard_dc4x4", &zelk_dct_ops::hadamard_dc4x4},
                    std::pair{"inverse_hadamard_dc4x4", &zelk_dct_ops::inverse_hadamard_dc4x4}}) {
        auto m = in.second;
        add(in.first, [m](const Tables &t) { return vp(t.dct.*m); }, [](void *f, int n) {
            auto fn = reinterpret_cast<void (*)(int16_t *)>(f);
            alignas(16) int16_t dc[16];
            for (int j = 0; j < n; j++) {
                // The transform works in place, so without new input its own output would be
                // transformed over and over. The values run from -90 to 105.
                for (int k = 0; k < 16; k++)
                    dc[k] = (int16_t)(k * 13 - 90);
                fn(dc);
            }
            g_sink = dc[3];
        });
    }

    // ---- quantisation
    alignas(16) static uint16_t mf[64], bias[64];
    alignas(16) static int32_t dqmf[6][64];
    // The comma sequences the two assignments, so bias is taken from the new mf: mf[0] = 8000
    // gives bias[0] = 1333, a rounding offset of one sixth of the multiplier.
    for (int k = 0; k < 64; k++)
        mf[k] = (uint16_t)(8000 + k * 37), bias[k] = (uint16_t)(mf[k] / 6);
    // Six rows of 64 entries with values from 16 to 28. The dequant calls below receive the first
    // element as a flat pointer.
    for (int q = 0; q < 6; q++)
        for (int k = 0; k < 64; k++)
            dqmf[q][k] = 16 + q + (k & 7);
// call is used twice: as the table member whose decltype gives the function type, and pasted into
// QUANT_CALL_##call to select the arguments. A new slot therefore needs a QUANT_CALL_ macro of the
// same name. The inputs lie between -1000 and 1000 (k = 1 gives 7919 % 2001 - 1000 = 916) and are
// copied in for each call, because the functions write their results over them. The lambda
// captures nothing: mf, bias and dqmf are static.
#define QUANT_LOOP(count, call)                                                                \
    [](void *f, int n) {                                                                       \
        using F = decltype(zelk_quant_ops::call);                                              \
        auto fn = reinterpret_cast<F>(f);                                                      \
        alignas(16) static int16_t in[count], work[count];                                     \
        for (int k = 0; k < count; k++)                                                          \
            in[k] = (int16_t)(((k * 7919) % 2001) - 1000);                                       \
        int64_t acc = 0;                                                                             \
        for (int j = 0; j < n; j++) {                                                            \
            memcpy(work, in, sizeof(work));                                                      \
            acc += QUANT_CALL_##call;                                                            \
        }                                                                                        \
        g_sink = acc;                                                                            \
    }
#define QUANT_CALL_quant8x8 fn(work, mf, bias)
#define QUANT_CALL_quant4x4 fn(work, mf, bias)
// The DC forms take one multiplier and one bias for the whole block where the others take arrays.
// 1500 / 9000 keeps the ratio of one sixth used above.
#define QUANT_CALL_quant_dc4x4 fn(work, 9000, 1500)
#define QUANT_CALL_quant_dc2x2 fn(work, 9000, 1500)
// The comma expression makes the call and then yields work[1], which gives the loop a number to
// add whatever the function itself returns.
#define QUANT_CALL_dequant8x8 (fn(work, &dqmf[0][0], 30), work[1])
#define QUANT_CALL_dequant4x4 (fn(work, &dqmf[0][0], 30), work[1])
#define QUANT_CALL_dequant_dc4x4 (fn(work, &dqmf[0][0], 30), work[1])
    // The counts are the coefficients per block (64, 16 or 4) and have to agree with the function,
    // which gets no length argument.
    add("quant8x8", [](const Tables &t) { return vp(t.quant.quant8x8); }, QUANT_LOOP(64, quant8x8));
    add("quant4x4", [](const Tables &t) { return vp(t.quant.quant4x4); }, QUANT_LOOP(16, quant4x4));
    add("quant_dc4x4", [](const Tables &t) { return vp(t.quant.quant_dc4x4); }, QUANT_LOOP(16, quant_dc4x4));
    add("quant_dc2x2", [](const Tables &t) { return vp(t.quant.quant_dc2x2); }, QUANT_LOOP(4, quant_dc2x2));
    add("dequant8x8", [](const Tables &t) { return vp(t.quant.dequant8x8); }, QUANT_LOOP(64, dequant8x8));
    add("dequant4x4", [](const Tables &t) { return vp(t.quant.dequant4x4); }, QUANT_LOOP(16, dequant4x4));
    add("dequant_dc4x4", [](const Tables &t) { return vp(t.quant.dequant_dc4x4); }, QUANT_LOOP(16, dequant_dc4x4));
    add("denoise_coefs 64", [](const Tables &t) { return vp(t.quant.denoise_coefs); }, [](void *f, int n) {
        auto fn = reinterpret_cast<decltype(zelk_quant_ops::denoise_coefs)>(f);
        alignas(16) static int16_t in[64], work[64];
        alignas(16) static uint32_t sum[64];
        alignas(16) static uint16_t off[64];
        for (int k = 0; k < 64; k++)
            in[k] = (int16_t)(((k * 7919) % 201) - 100), off[k] = (uint16_t)(k & 15);
        for (int j = 0; j < n; j++) {
            // Restores the coefficients, so each call starts from the same values whatever the one
            // before left in work.
            memcpy(work, in, sizeof(work));
            fn(work, sum, off, 64);
        }
        g_sink = sum[3];
    });
    // Sparse levels, as after quantisation.
    alignas(16) static int16_t sparse[64];
    // Sets every fifth level from index 2 on: -1 at 2, +1 at 7, -1 at 12, +1 at 17. Even indices
    // get -1 and odd ones +1.
    for (int k = 0; k < 64; k++)
        sparse[k] = (k % 5 == 2) ? (int16_t)((k & 1) ? 1 : -1) : 0;
    sparse[0] = 0;
    for (auto in : {std::pair{"decimation_score_ac", &zelk_quant_ops::decimation_score_ac},
                    std::pair{"decimation_score_4x4", &zelk_quant_ops::decimation_score_4x4}}) {
        auto m = in.second;
        add(in.first, [m](const Tables &t) { return vp(t.quant.*m); }, [](void *f, int n) {
            auto fn = reinterpret_cast<int (*)(const int16_t *)>(f);
            int64_t acc = 0;
            for (int j = 0; j < n; j++)
                acc += fn(sparse + (j & 1) * 16);
            g_sink = acc;
        });
    }
    add("decimation_score_8x8", [](const Tables &t) { return vp(t.quant.decimation_score_8x8); }, [](void *f, int n) {
        auto fn = reinterpret_cast<int (*)(const int16_t *)>(f);
        int64_t acc = 0;
        for (int j = 0; j < n; j++)
            acc += fn(sparse);
        g_sink = acc;
    });
    // The level scans also run on blocks with only the first three levels non-zero (as at
    // common quantisers; two for AC blocks): the portable loops then walk down from the top.
    alignas(16) static int16_t first3[64];
    // The other entries are zero because the array is static. In a block of 16 a scan from the top
    // passes 13 zeros before it meets index 2; in sparse it passes only 3 before index 12.
    first3[0] = 5, first3[1] = -2, first3[2] = 1;
    // Indexed by the block category c that also selects the table entry, so the order must follow
    // the category numbers.
    const char *cat_names[] = {"luma_dc", "luma_ac", "luma_4x4", "chroma_dc", "chroma_ac", "luma_8x8"};
    for (bool low : {false, true}) {
        const int16_t *base = low ? first3 : sparse;
        const char *shape = low ? " first3" : "";
        // Starts at 1, so the luma DC entry is not timed here.
        for (int c = 1; c < 6; c++) {
            // The pointer for AC blocks lies 2 bytes past a 16-byte boundary, so the kernels of
            // these two categories are timed on unaligned input.
            const int16_t *lv = c == 1 || c == 4 ? base + 1 : base;  // AC blocks skip the DC level
            add(std::string("last_nonzero ") + cat_names[c] + shape,
                [c](const Tables &t) { return vp(t.quant.last_nonzero[c]); }, [lv](void *f, int n) {
                    auto fn = reinterpret_cast<int (*)(const int16_t *)>(f);
                    int64_t acc = 0;
                    for (int j = 0; j < n; j++)
                        acc += fn(lv);
                    g_sink = acc;
                });
        }
        // Stops at 4: the 8x8 category is timed for last_nonzero but not for this table.
        for (int c = 1; c < 5; c++) {
            const int16_t *lv = c == 1 || c == 4 ? base + 1 : base;
            add(std::string("levels_and_runs ") + cat_names[c] + shape,
                [c](const Tables &t) { return vp(t.quant.levels_and_runs[c]); }, [lv](void *f, int n) {
                    auto fn = reinterpret_cast<decltype(zelk_quant_ops::levels_and_runs[0])>(f);
                    zelk_level_runs out;
                    int64_t acc = 0;
                    for (int j = 0; j < n; j++)
                        acc += fn(lv, &out);
                    g_sink = acc;
                });
        }
    }

    // ---- scans
    alignas(16) static int16_t scan_in[64], scan_out[64];
    // Values from -90 to 99, all different, so a scan moves distinct levels.
    for (int k = 0; k < 64; k++)
        scan_in[k] = (int16_t)(k * 3 - 90);
    add("scan8x8", [](const Tables &t) { return vp(t.zigzag.scan8x8); }, [](void *f, int n) {
        auto fn = reinterpret_cast<decltype(zelk_zigzag_ops::scan8x8)>(f);
        for (int j = 0; j < n; j++)
            fn(scan_out, scan_in);
        g_sink = scan_out[7];
    });
    add("scan4x4", [](const Tables &t) { return vp(t.zigzag.scan4x4); }, [](void *f, int n) {
        auto fn = reinterpret_cast<decltype(zelk_zigzag_ops::scan4x4)>(f);
        for (int j = 0; j < n; j++)
            fn(scan_out, scan_in);
        g_sink = scan_out[7];
    });
    add("scan_diff8x8", [](const Tables &t) { return vp(t.zigzag.scan_diff8x8); }, [](void *f, int n) {
        auto fn = reinterpret_cast<decltype(zelk_zigzag_ops::scan_diff8x8)>(f);
        int64_t acc = 0;
        for (int j = 0; j < n; j++)
            acc += fn(scan_out, g_enc.p, g_dec.p);
        g_sink = acc;
    });
    add("scan_diff4x4", [](const Tables &t) { return vp(t.zigzag.scan_diff4x4); }, [](void *f, int n) {
        auto fn = reinterpret_cast<decltype(zelk_zigzag_ops::scan_diff4x4)>(f);
        int64_t acc = 0;
        for (int j = 0; j < n; j++)
            acc += fn(scan_out, g_enc.p, g_dec.p);
        g_sink = acc;
    });
    add("scan_diff4x4_ac", [](const Tables &t) { return vp(t.zigzag.scan_diff4x4_ac); }, [](void *f, int n) {
        auto fn = reinterpret_cast<decltype(zelk_zigzag_ops::scan_diff4x4_ac)>(f);
        int64_t acc = 0;
        // Written by the function through the pointer. time_ns calls a body with at least 16
        // iterations, so dc is set before it is read after the loop.
        int16_t dc;
        for (int j = 0; j < n; j++)
            acc += fn(scan_out, g_enc.p, g_dec.p, &dc);
        g_sink = acc + dc;
    });
    add("split8x8_for_cavlc", [](const Tables &t) { return vp(t.zigzag.split8x8_for_cavlc); }, [](void *f, int n) {
        auto fn = reinterpret_cast<decltype(zelk_zigzag_ops::split8x8_for_cavlc)>(f);
        alignas(16) int16_t dst[4][16];
        uint8_t nnz[16];
        for (int j = 0; j < n; j++)
            fn(dst, scan_in, nnz);
        g_sink = dst[1][2] + nnz[0];
    });

    // ---- deblocking: a 16x16 area with small steps across the edges, so the filters work
    static Buf dbk(64 * 64, 9);
    // Base 100, plus 6 from column 16 on and 6 from row 16 on, plus noise of 0 to 4. Across either
    // edge neighbouring pixels differ by 2 to 10, elsewhere by at most 4, which is below the 40
    // and 8 passed to the filters. Larger steps would look like real picture edges, which H.264
    // deblocking leaves alone, and the timing would cover only the early exit.
    auto dbk_reset = [] {
        std::mt19937 g(7);
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++)
                dbk.p[y * 64 + x] = (uint8_t)(100 + (x >= 16) * 6 + (y >= 16) * 6 + (int)(g() % 5));
    };
    dbk_reset();
    // One clipping value for each quarter of the edge.
    static const int8_t tc0[4] = {2, 3, 1, 4};
#define DBK_EDGE(slot, off)                                                                    \
    add(#slot, [](const Tables &t) { return vp(t.deblock.slot); }, [](void *f, int n) {          \
        auto fn = reinterpret_cast<deblock_edge_fn>(f);                                        \
        for (int j = 0; j < n; j++)                                                              \
            fn(dbk.p + (off), 64, 40, 8, tc0);                                                   \
        g_sink = dbk.p[16 * 64 + 16];                                                            \
    })
// The intra filters take no tc0: in H.264 the strongest filter does not clip with that table. This
// gives them another function type and a macro of their own.
#define DBK_INTRA(slot, off)                                                                   \
    add(#slot, [](const Tables &t) { return vp(t.deblock.slot); }, [](void *f, int n) {          \
        auto fn = reinterpret_cast<deblock_intra_fn>(f);                                       \
        for (int j = 0; j < n; j++)                                                              \
            fn(dbk.p + (off), 64, 40, 8);                                                        \
        g_sink = dbk.p[16 * 64 + 16];                                                            \
    })
    // Row 16, column 16 is the first pixel beyond both steps, so the same offset serves the
    // vertical edge to its left and the horizontal edge above it.
    DBK_EDGE(deblock_luma_vedge, 16 * 64 + 16);
    DBK_EDGE(deblock_luma_hedge, 16 * 64 + 16);
    DBK_EDGE(deblock_chroma_vedge, 16 * 64 + 16);
    DBK_EDGE(deblock_chroma_hedge, 16 * 64 + 16);
    DBK_INTRA(deblock_luma_intra_vedge, 16 * 64 + 16);
    DBK_INTRA(deblock_luma_intra_hedge, 16 * 64 + 16);
    DBK_INTRA(deblock_chroma_intra_vedge, 16 * 64 + 16);
    DBK_INTRA(deblock_chroma_intra_hedge, 16 * 64 + 16);
#undef DBK_EDGE
#undef DBK_INTRA
    add("deblock_strength", [](const Tables &t) { return vp(t.deblock.deblock_strength); }, [](void *f, int n) {
        auto fn = reinterpret_cast<deblock_strength_fn>(f);
        alignas(16) static uint8_t nnz[48];
        alignas(16) static int8_t ref[2][40];
        alignas(16) static int16_t mv[2][40][2];
        alignas(16) uint8_t bs[2][4][4];
        // Mixed input: every third block has coefficients, list 0 references alternate between 0
        // and 1, and list 1 is -1 throughout with zero vectors. Horizontal neighbours differ by 3
        // in their first vector component, so the strengths cannot be settled by one test for the
        // whole macroblock.
        for (int k = 0; k < 40; k++) {
            nnz[k] = (uint8_t)(k % 3 == 0);
            ref[0][k] = (int8_t)(k & 1), ref[1][k] = -1;
            mv[0][k][0] = (int16_t)(k * 3), mv[0][k][1] = (int16_t)(k % 7);
        }
        int64_t acc = 0;
        for (int j = 0; j < n; j++) {
            fn(nnz, ref, mv, bs, 4, 0);
            acc += bs[0][1][2];
        }
        g_sink = acc;
    });

    // ---- motion compensation
    static Buf mcdst(64 * 64, 11);
    for (int i = 0; i < MC_BIPRED_SIZES; i++) {
        add(std::string("bipred_avg_") + size_names[i], [i](const Tables &t) { return vp(t.mc.bipred_avg[i]); },
            [](void *f, int n) {
                auto fn = reinterpret_cast<mc_bipred_fn>(f);
                // The casts here and below are needed because the mc function types take a
                // non-const source while ref_at returns const. The last argument cycles through 20
                // to 27.
                for (int j = 0; j < n; j++)
                    fn(mcdst.p, 64, const_cast<uint8_t *>(ref_at(j & 3, 0)), REF_STRIDE,
                       const_cast<uint8_t *>(ref_at(1, 2)), REF_STRIDE, 20 + (j & 7));
                g_sink = mcdst.p[3];
            });
    }
    for (int i : {0, 3, 6})
        add(std::string("block_copy_") + size_names[i], [i](const Tables &t) { return vp(t.mc.block_copy[i]); },
            [i](void *f, int n) {
                auto fn = reinterpret_cast<mc_copy_fn>(f);
                // The copy functions are chosen by width but get the height as an argument.
                // Indices 0, 3 and 6 are the square sizes, so the height equals the width of 16, 8
                // or 4.
                const int h = i == 0 ? 16 : i == 3 ? 8 : 4;
                for (int j = 0; j < n; j++)
                    fn(mcdst.p, 64, const_cast<uint8_t *>(ref_at(16 * (j & 1), 0)), REF_STRIDE, h);
                g_sink = mcdst.p[3];
            });
    add("block_copy_16x16_unaligned", [](const Tables &t) { return vp(t.mc.block_copy_16x16_unaligned); },
        [](void *f, int n) {
            auto fn = reinterpret_cast<mc_copy_fn>(f);
            for (int j = 0; j < n; j++)
                fn(mcdst.p, 64, const_cast<uint8_t *>(ref_at(1 + (j & 3), 0)), REF_STRIDE, 16);
            g_sink = mcdst.p[3];
        });
    // Quarter-pel luma from four half-pel planes (here four offsets of one random plane).
    struct Mv {
        const char *name;
        // Vector in units of the slot's function: quarter pixels for luma, eighths for chroma. 8,
        // 4 is a whole-pixel move of (2, 1), while 5, 7 has the fractions 1/4 and 3/4 and needs
        // interpolation.
        int mvx, mvy, w, h;
    };
    for (Mv mv : {Mv{"luma_mc 16x16 fullpel", 8, 4, 16, 16}, Mv{"luma_mc 16x16 qpel", 5, 7, 16, 16},
                  Mv{"luma_mc 8x8 qpel", 5, 7, 8, 8}, Mv{"luma_mc 4x4 qpel", 5, 7, 4, 4}}) {
        add(mv.name, [](const Tables &t) { return vp(t.mc.luma_mc); }, [mv](void *f, int n) {
            auto fn = reinterpret_cast<decltype(zelk_mc_ops::luma_mc)>(f);
            // The four planes start 20 rows apart. A 16-row block with the small vectors used here
            // stays within the first 18 rows of its plane, and the last plane, from row 92 of
            // g_plane, ends well before row 128.
            uint8_t *src[4] = {const_cast<uint8_t *>(ref_at(0, 0)), const_cast<uint8_t *>(ref_at(0, 20)),
                               const_cast<uint8_t *>(ref_at(0, 40)), const_cast<uint8_t *>(ref_at(0, 60))};
            zelk_weight none{};
            for (int j = 0; j < n; j++)
                fn(mcdst.p, 64, src, REF_STRIDE, mv.mvx + 4 * (j & 1), mv.mvy, mv.w, mv.h, &none);
            g_sink = mcdst.p[3];
        });
    }
    for (Mv mv : {Mv{"chroma_mc 8x8", 3, 5, 8, 8}, Mv{"chroma_mc 4x4", 3, 5, 4, 4}, Mv{"chroma_mc 2x2", 3, 5, 2, 2}}) {
        add(mv.name, [](const Tables &t) { return vp(t.mc.chroma_mc); }, [mv](void *f, int n) {
            auto fn = reinterpret_cast<decltype(zelk_mc_ops::chroma_mc)>(f);
            for (int j = 0; j < n; j++)
                fn(mcdst.p, mcdst.p + 32, 64, const_cast<uint8_t *>(ref_at(0, 0)), REF_STRIDE, mv.mvx + 8 * (j & 1),
                   mv.mvy, mv.w, mv.h);
            g_sink = mcdst.p[3];
        });
    }
    add("chroma_store_interleaved", [](const Tables &t) { return vp(t.mc.chroma_store_interleaved); },
        [](void *f, int n) {
            auto fn = reinterpret_cast<decltype(zelk_mc_ops::chroma_store_interleaved)>(f);
            for (int j = 0; j < n; j++)
                fn(mcdst.p, 64, g_dec.p, g_dec.p + 16);
            g_sink = mcdst.p[3];
        });
    add("chroma_load_deinterleaved_enc", [](const Tables &t) { return vp(t.mc.chroma_load_deinterleaved_enc); },
        [](void *f, int n) {
            auto fn = reinterpret_cast<decltype(zelk_mc_ops::chroma_load_deinterleaved_enc)>(f);
            for (int j = 0; j < n; j++)
                fn(mcdst.p, g_plane.p, REF_STRIDE);
            g_sink = mcdst.p[3];
        });
    add("chroma_load_deinterleaved_dec", [](const Tables &t) { return vp(t.mc.chroma_load_deinterleaved_dec); },
        [](void *f, int n) {
            auto fn = reinterpret_cast<decltype(zelk_mc_ops::chroma_load_deinterleaved_dec)>(f);
            for (int j = 0; j < n; j++)
                fn(mcdst.p, g_plane.p, REF_STRIDE);
            g_sink = mcdst.p[3];
        });
    add("copy_aligned_bytes 1024", [](const Tables &t) { return vp(t.mc.copy_aligned_bytes); }, [](void *f, int n) {
        auto fn = reinterpret_cast<decltype(zelk_mc_ops::copy_aligned_bytes)>(f);
        for (int j = 0; j < n; j++)
            fn(mcdst.p, g_plane.p, 1024);
        g_sink = mcdst.p[3];
    });
    add("zero_aligned_bytes 1024", [](const Tables &t) { return vp(t.mc.zero_aligned_bytes); }, [](void *f, int n) {
        auto fn = reinterpret_cast<decltype(zelk_mc_ops::zero_aligned_bytes)>(f);
        for (int j = 0; j < n; j++)
            fn(mcdst.p, 1024);
        g_sink = mcdst.p[3];
    });
    add("prefetch_enc_rows", [](const Tables &t) { return vp(t.mc.prefetch_enc_rows); }, [](void *f, int n) {
        // No result is read back from the prefetch functions, so nothing is stored in g_sink here
        // or in the next slot.
        auto fn = reinterpret_cast<decltype(zelk_mc_ops::prefetch_enc_rows)>(f);
        for (int j = 0; j < n; j++)
            fn(g_plane.p, REF_STRIDE, g_plane.p + 32 * REF_STRIDE, REF_STRIDE, 0);
    });
    add("prefetch_ref_rows", [](const Tables &t) { return vp(t.mc.prefetch_ref_rows); }, [](void *f, int n) {
        auto fn = reinterpret_cast<decltype(zelk_mc_ops::prefetch_ref_rows)>(f);
        for (int j = 0; j < n; j++)
            fn(g_plane.p + 16 * REF_STRIDE, REF_STRIDE, 0);
    });
    add("integral_row_h4 (1920)", [](const Tables &t) { return vp(t.mc.integral_row_h4); }, [](void *f, int n) {
        auto fn = reinterpret_cast<decltype(zelk_mc_ops::integral_row_h4)>(f);
        static std::vector<uint16_t> sum(2 * 2048 + 64);
        static Buf pix(2048 + 64, 12);
        for (int j = 0; j < n; j++)
            fn(sum.data() + 2048 + 32, pix.p, 1920);
        g_sink = sum[2100];
    });
    add("integral_row_h8 (1920)", [](const Tables &t) { return vp(t.mc.integral_row_h8); }, [](void *f, int n) {
        auto fn = reinterpret_cast<decltype(zelk_mc_ops::integral_row_h8)>(f);
        static std::vector<uint16_t> sum(2 * 2048 + 64);
        static Buf pix(2048 + 64, 12);
        for (int j = 0; j < n; j++)
            fn(sum.data() + 2048 + 32, pix.p, 1920);
        g_sink = sum[2100];
    });
    add("integral_sums_v4 (1920)", [](const Tables &t) { return vp(t.mc.integral_sums_v4); }, [](void *f, int n) {
        auto fn = reinterpret_cast<decltype(zelk_mc_ops::integral_sums_v4)>(f);
        // s8 has 18496 entries, enough for nine rows of 1920 (17280), so sums that reach eight
        // rows down stay inside. s4 receives a single row.
        static std::vector<uint16_t> s8(9 * 2048 + 64), s4(2048 + 64);
        for (int j = 0; j < n; j++)
            fn(s8.data(), s4.data(), 1920);
        g_sink = s4[5];
    });
    add("integral_sums_v8 (1920)", [](const Tables &t) { return vp(t.mc.integral_sums_v8); }, [](void *f, int n) {
        auto fn = reinterpret_cast<decltype(zelk_mc_ops::integral_sums_v8)>(f);
        static std::vector<uint16_t> s8(9 * 2048 + 64);
        for (int j = 0; j < n; j++)
            fn(s8.data(), 1920);
        g_sink = s8[5];
    });
    add("mbtree_propagate_amount (120)", [](const Tables &t) { return vp(t.mc.mbtree_propagate_amount); },
        [](void *f, int n) {
            auto fn = reinterpret_cast<decltype(zelk_mc_ops::mbtree_propagate_amount)>(f);
            alignas(16) static int32_t dst[128];
            alignas(16) static uint16_t in[128], intra[128], inter[128], q[128];
            // The inter cost is below the intra cost up to k = 99, equal at k = 100 (600 each) and
            // above it from k = 101 (603 against 601), so both orders of the two costs occur. 120
            // entries are the macroblocks of a 1920-pixel row.
            for (int k = 0; k < 128; k++)
                in[k] = (uint16_t)(k * 11), intra[k] = (uint16_t)(500 + k), inter[k] = (uint16_t)(300 + k * 3 % 400),
                q[k] = (uint16_t)(256 + k);
            for (int j = 0; j < n; j++)
                fn(dst, in, intra, inter, q, 120);
            g_sink = dst[7];
        });

    // ---- plane kernels: a 1920x64 area, planes laid out apart (staggered) and 4 KiB apart
    struct PlaneLayout {
        const char *name;
        size_t gap;  // distance from one plane's start to the next's
    };
    // Rows have 48 bytes of padding on each side, which makes the stride 2016.
    static const int PW = 1920, PH = 64, PSTRIDE = 1920 + 2 * 48;
    // Eight rows more than the picture, which the half-pel slot uses as four above and four below.
    static const size_t PSIZE = (size_t)PSTRIDE * (PH + 8);
    // 2016 * 72 = 145152 bytes, rounded up to 36 pages, 147456.
    static const size_t PSIZE_4K = (PSIZE + 4095) / 4096 * 4096;
    static Buf planes(8 * (PSIZE_4K + 4096), 13);
    // In the first layout each plane starts 320 bytes further into its page than the one before.
    // In the second all planes share the same page offset, and on x86 a load can then be held up
    // by an earlier store whose address has the same low 12 bits. Comparing the two rows shows how
    // much a kernel suffers from that. Both gaps are multiples of 64, so alignment is the same.
    for (PlaneLayout pl : {PlaneLayout{"", PSIZE_4K + 64 * 5}, PlaneLayout{" 4KiB apart", PSIZE_4K}}) {
        const size_t gap = pl.gap;
        // Holds gap by value, and the run lambdas copy this one, since both are local to the loop
        // pass. The highest plane used is 4, within the eight that the buffer has room for.
        auto plane = [gap](int k) { return planes.p + k * gap; };
        add(std::string("halfpel_interpolate 1920x64") + pl.name, [](const Tables &t) { return vp(t.mc.halfpel_interpolate); },
            [plane](void *f, int n) {
                auto fn = reinterpret_cast<decltype(zelk_mc_ops::halfpel_interpolate)>(f);
                static std::vector<int16_t> scratch(PW + 48 + 16);
                // Four rows down and 48 columns in. The six-tap H.264 filter reads two samples
                // before and three after each position, so the rows and columns around the picture
                // must exist.
                const size_t origin = 4 * PSTRIDE + 48;
                for (int j = 0; j < n; j++)
                    fn(plane(1) + origin, plane(2) + origin, plane(3) + origin, plane(0) + origin, PSTRIDE, PW, PH,
                       scratch.data());
                g_sink = plane(1)[origin + 5];
            });
        add(std::string("lowres_downscale 960x32") + pl.name, [](const Tables &t) { return vp(t.mc.lowres_downscale); },
            [plane](void *f, int n) {
                auto fn = reinterpret_cast<decltype(zelk_mc_ops::lowres_downscale)>(f);
                for (int j = 0; j < n; j++)
                    fn(plane(0) + 4 * PSTRIDE, plane(1), plane(2), plane(3), plane(4), PSTRIDE, PSTRIDE, PW / 2, PH / 2);
                g_sink = plane(1)[5];
            });
        add(std::string("plane_copy 1920x64") + pl.name, [](const Tables &t) { return vp(t.mc.plane_copy); },
            [plane](void *f, int n) {
                auto fn = reinterpret_cast<decltype(zelk_mc_ops::plane_copy)>(f);
                for (int j = 0; j < n; j++)
                    fn(plane(1), PSTRIDE, plane(0), PSTRIDE, PW, PH);
                g_sink = plane(1)[5];
            });
        add(std::string("plane_interleave_uv 960x32") + pl.name, [](const Tables &t) { return vp(t.mc.plane_interleave_uv); },
            [plane](void *f, int n) {
                auto fn = reinterpret_cast<decltype(zelk_mc_ops::plane_interleave_uv)>(f);
                for (int j = 0; j < n; j++)
                    fn(plane(2), PSTRIDE, plane(0), PSTRIDE / 2, plane(1), PSTRIDE / 2, PW / 2, PH / 2);
                g_sink = plane(2)[5];
            });
        add(std::string("plane_deinterleave_uv 960x32") + pl.name,
            [](const Tables &t) { return vp(t.mc.plane_deinterleave_uv); }, [plane](void *f, int n) {
                auto fn = reinterpret_cast<decltype(zelk_mc_ops::plane_deinterleave_uv)>(f);
                for (int j = 0; j < n; j++)
                    fn(plane(1), PSTRIDE / 2, plane(2), PSTRIDE / 2, plane(0), PSTRIDE, PW / 2, PH / 2);
                g_sink = plane(1)[5];
            });
    }

    // ---- intra prediction (into the decode buffer, neighbours from random pixels)
    static Buf pdec(FDEC_STRIDE * 40, 14);
    // Eight rows down and 16 columns in, so the neighbours above, left and above-left of the block
    // lie inside the buffer. The prediction slots share this position.
    uint8_t *pdst = pdec.p + FDEC_STRIDE * 8 + 16;
    // Names by mode index. The first entries follow the H.264 mode numbers, which differ between
    // block types: vertical is 0 for 16x16 luma, but DC is 0 for chroma. Swapping the lists would
    // mislabel the results without any error.
    const char *p16[] = {"v", "h", "dc", "plane", "dc_left", "dc_top", "dc_128"};
    const char *pc[] = {"dc", "h", "v", "plane", "dc_left", "dc_top", "dc_128"};
    // Shared by the 4x4 and 8x8 slots, which number their modes alike.
    const char *p4[] = {"v", "h", "dc", "ddl", "ddr", "vr", "hd", "vl", "hu", "dc_left", "dc_top", "dc_128"};
    for (int m = 0; m < 7; m++)
        add(std::string("predict_16x16_") + p16[m], [m](const Tables &t) { return vp(t.predict.predict_16x16[m]); },
            [pdst](void *f, int n) {
                auto fn = reinterpret_cast<predict_fn>(f);
                for (int j = 0; j < n; j++)
                    fn(pdst);
                g_sink = pdst[40];
            });
    for (int m = 0; m < 7; m++)
        add(std::string("predict_chroma_") + pc[m], [m](const Tables &t) { return vp(t.predict.predict_chroma[m]); },
            [pdst](void *f, int n) {
                auto fn = reinterpret_cast<predict_fn>(f);
                for (int j = 0; j < n; j++)
                    fn(pdst);
                g_sink = pdst[40];
            });
    for (int m = 0; m < 12; m++)
        add(std::string("predict_8x8_") + p4[m], [m](const Tables &t) { return vp(t.predict.predict_8x8[m]); },
            [pdst](void *f, int n) {
                auto fn = reinterpret_cast<predict_8x8_fn>(f);
                for (int j = 0; j < n; j++)
                    fn(pdst, g_plane.p);
                g_sink = pdst[40];
            });
    add("predict_8x8_edge_filter", [](const Tables &t) { return vp(t.predict.predict_8x8_edge_filter); },
        [pdst](void *f, int n) {
            auto fn = reinterpret_cast<predict_8x8_filter_fn>(f);
            alignas(16) uint8_t edge[48];
            for (int j = 0; j < n; j++)
                fn(pdst, edge, ZELK_MB_LEFT | ZELK_MB_TOP | ZELK_MB_TOPLEFT | ZELK_MB_TOPRIGHT,
                   ZELK_EDGE_LEFT | ZELK_EDGE_TOP | ZELK_EDGE_TOPRIGHT);
            g_sink = edge[20];
        });
    for (int m = 0; m < 12; m++)
        add(std::string("predict_4x4_") + p4[m], [m](const Tables &t) { return vp(t.predict.predict_4x4[m]); },
            [pdst](void *f, int n) {
                auto fn = reinterpret_cast<predict_fn>(f);
                for (int j = 0; j < n; j++)
                    fn(pdst);
                g_sink = pdst[40];
            });

    // ---- NAL escaping of 4 KiB of random payload (few escapes)
    add("nal_escape_payload 4096", [](const Tables &t) { return vp(t.bs.nal_escape_payload); }, [](void *f, int n) {
        auto fn = reinterpret_cast<nal_escape_func>(f);
        static Buf src(4096 + NAL_ESCAPE_SRC_SLACK, 15);
        // An escape adds one byte for at most every two payload bytes, so 4096 bytes grow to 6144
        // at worst and 6200 is enough before the slack.
        static Buf dst(6200 + NAL_ESCAPE_DST_SLACK, 16);
        // Set by the first call; time_ns never asks for fewer than 16, so the subtraction below
        // does not see null.
        uint8_t *end = nullptr;
        for (int j = 0; j < n; j++)
            end = fn(dst.p, src.p, src.p + 4096);
        g_sink = end - dst.p;
    });
    return s;
}


// ---- Core clock and issue rates (bench_kernels --cycles)

// Core cycles per ns: a chain of dependent one-cycle integer adds.
double core_ghz() {
    // One pass is ten adds that each wait for the one before, so it takes ten cycles. The clock is
    // 10 divided by the time of a pass: 2.5 ns gives 4 GHz. Measuring it this way gives the actual
    // speed under load, which the nominal frequency does not.
    return 1.0 / time_ns([](int n) {
        uint64_t x = 0;
        for (int i = 0; i < n; i++)
            asm volatile("add $1,%0\n\tadd $1,%0\n\tadd $1,%0\n\tadd $1,%0\n\tadd $1,%0\n\t"
                         "add $1,%0\n\tadd $1,%0\n\tadd $1,%0\n\tadd $1,%0\n\tadd $1,%0"
                         : "+r"(x));
        g_sink = (int64_t)x;
    }) * 10.0;
}

// Twelve independent chains of one instruction form (36 instructions a pass, each chain a
// dependency of at most 3 a pass), so the figure is the issue rate, not a latency.
#define ZELK_R12S(op, src)                                                                              \
    op " " src ",%%xmm1\n\t" op " " src ",%%xmm2\n\t" op " " src ",%%xmm3\n\t" op " " src ",%%xmm4\n\t"         \
    op " " src ",%%xmm5\n\t" op " " src ",%%xmm6\n\t" op " " src ",%%xmm7\n\t" op " " src ",%%xmm8\n\t"      \
    op " " src ",%%xmm9\n\t" op " " src ",%%xmm10\n\t" op " " src ",%%xmm11\n\t" op " " src ",%%xmm12\n\t"
// xmm0 is the common source and no probe writes it, so the twelve destinations depend only on
// their own earlier values.
#define ZELK_R12(op) ZELK_R12S(op, "%%xmm0")
// Must list every register that ZELK_R12S writes; otherwise the compiler could keep a live value
// in one of them. xmm0 is only read and is not listed.
#define ZELK_CLOBBER12 "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12"
// Expands to the braces that initialise one Probe. Operand 0 is the address of g_plane, which only
// the load probe uses, as 16(%0) and so on. Each body must contain exactly 36 instructions,
// because print_cycles divides by that number.
#define ZELK_RATE(name, body)                                                          \
    {                                                                                  \
        name, [](int n) {                                                              \
            for (int i = 0; i < n; i++)                                                \
                asm volatile(body ::"r"(g_plane.p) : ZELK_CLOBBER12, "memory");         \
        }                                                                              \
    }

void print_cycles() {
    struct Probe {
        const char *name;
        // A plain function pointer is enough, since the probe lambdas capture nothing.
        void (*run)(int);
    };
    // 36 instructions a pass.
    const Probe probes[] = {
        ZELK_RATE("paddw (add, sub, max, logic class)", ZELK_R12("paddw") ZELK_R12("psubw") ZELK_R12("pmaxsw")),
        ZELK_RATE("pabsw", ZELK_R12("pabsw") ZELK_R12("pabsw") ZELK_R12("pabsw")),
        ZELK_RATE("pmaddubsw (multiply class)", ZELK_R12("pmaddubsw") ZELK_R12("pmaddubsw") ZELK_R12("pmaddubsw")),
        ZELK_RATE("psrld (shift class)", ZELK_R12S("psrld", "$1") ZELK_R12S("psrld", "$1") ZELK_R12S("psrld", "$1")),
        ZELK_RATE("movdqu load", ZELK_R12S("movdqu", "16(%0)") ZELK_R12S("movdqu", "32(%0)") ZELK_R12S("movdqu", "48(%0)")),
        ZELK_RATE("mixed: pmaddubsw, psrld, paddw",
                  ZELK_R12("pmaddubsw") ZELK_R12S("psrld", "$1") ZELK_R12("paddw")),
    };
    const double ghz = core_ghz();
    std::printf("core clock %.2f GHz (dependent integer adds)\n", ghz);
    for (const Probe &p : probes) {
        const double ns = time_ns(p.run);
        // ns * ghz is the number of cycles per pass: 3 ns at 4 GHz is 12 cycles, and 36 / 12
        // prints as 3.00 per cycle.
        std::printf("%-40s %5.2f per cycle\n", p.name, 36.0 / (ns * ghz));
    }
    Tables detected;
    // Uses the flags of this processor, so the two SATD figures are for the kernels it would
    // really run.
    fill(zelk::cpu_detect_capabilities(), &detected);
    for (int i : {0, 3}) {
        void *f = vp(detected.pixel.satd[i]);
        const double ns = time_ns([f](int n) {
            auto fn = reinterpret_cast<pixel_cmp_fn>(f);
            int64_t acc = 0;
            for (int j = 0; j < n; j++)
                acc += fn(g_enc.p, 16, ref_at(j & 7, j & 3), REF_STRIDE);
            g_sink = acc;
        });
        // The clock is measured again right after each kernel, so the conversion uses the speed
        // the core has at that moment: 10 ns at 4 GHz is 40 cycles.
        std::printf("satd_%s (installed kernel): %.1f ns, %.0f cycles per call\n", size_names[i], ns, ns * core_ghz());
    }
}

}  // namespace

// Times each slot's portable function once, then each different kernel found in the flag sets, and
// prints a row per kernel. With --cycles it prints the clock and issue rates instead and ignores
// further arguments.
int main(int argc, char **argv) {
    if (argc > 1 && !strcmp(argv[1], "--cycles")) {
        print_cycles();
        return 0;
    }
    const char *filter = argc > 1 ? argv[1] : nullptr;
    const auto sets = kernel_test::runnable_flag_sets();
    // One filled table per flag set, with the same index as sets.
    std::vector<Tables> tables(sets.size());
    for (size_t i = 0; i < sets.size(); i++)
        fill(sets[i].cpu, &tables[i]);
    Tables portable, detected;
    fill(0, &portable);
    // What encoder open would install here: marked with * in the table.
    fill(zelk::cpu_detect_capabilities(), &detected);

    std::printf("%-36s %-24s %10s %10s %7s %12s\n", "slot", "kernel (first flag set)", "C ns", "kernel ns", "ratio",
                "judge");
    for (const Slot &sl : make_slots()) {
        // A plain, case-sensitive substring test: sad_ selects sad_16x16 and also
        // intra_sad_3modes_4x4.
        if (filter && sl.name.find(filter) == std::string::npos)
            continue;
        // Without a portable function there is nothing to compare with, so the slot is left out of
        // the output.
        void *ref = sl.get(portable);
        if (!ref)
            continue;
        const double c_ns = time_ns([&](int n) { sl.run(ref, n); });
        // Starts with the portable function, so a flag set that installs nothing better is not
        // timed again. Each kernel is listed under the first set that brings it: if sets 1 and 2
        // give the same function and set 3 another, there are two rows, labelled 1 and 3. The
        // order of sets therefore decides the labels.
        std::vector<void *> seen{ref};
        bool any = false;
        for (size_t i = 0; i < sets.size(); i++) {
            void *f = sl.get(tables[i]);
            if (!f || std::find(seen.begin(), seen.end(), f) != seen.end())
                continue;
            seen.push_back(f);
            any = true;
            const double k_ns = time_ns([&](int n) { sl.run(f, n); });
            std::string judge;
            if (sl.judge) {
                char buf[64];
                // Takes the tables of the set being timed, so a multi-reference kernel is measured
                // against the single metric installed next to it.
                const double j = sl.judge(tables[i]);
                std::snprintf(buf, sizeof(buf), "%.2f of %s", k_ns / j, sl.judge_name);
                judge = buf;
            }
            // The star compares function pointers, not flag sets, so it marks the right row even
            // if the detected flags match none of the sets by name. A slot for which this
            // processor gets the portable function has no star.
            const std::string name = (f == sl.get(detected) ? "*" : " ") + sets[i].name;
            // The ratio is portable time over kernel time: 120 ns against 15 ns prints 8.00x, and
            // a value below 1 means the kernel is slower.
            std::printf("%-36s %-24s %10.1f %10.1f %6.2fx %s\n", sl.name.c_str(), name.c_str(), c_ns, k_ns,
                        c_ns / k_ns, judge.c_str());
        }
        // Keeps a slot without kernels visible, so that a gap in the optimised code can be seen in
        // the table.
        if (!any)
            std::printf("%-36s %-24s %10.1f %10s %7s\n", sl.name.c_str(), "(portable only)", c_ns, "-", "-");
        // A slot takes a while to measure; flushing shows its rows at once, also when the output
        // goes to a pipe or a file.
        std::fflush(stdout);
    }
    return 0;
}
