// An encoder context with the macroblock layer's arrays, buffers and frames, for the cache
// and state tests.
#pragma once
#include <cstring>
#include <memory>

#include "common/common.h"
#include "common/frame.h"
#include "macroblock/state.h"

namespace mb_test {

// Builds a small encoder context on which the cache and state tests can run without opening a full
// encoder. The settings are written into the parameters and macroblock dimensions first, then the
// arrays and thread buffers are allocated, and frames are created on request. A test must check ok
// before using the context, because a failed step leaves the constructor early. After that,
// slice() sets the type and first macroblock and runs the slice set-up.
struct Settings {
    int width = 48;
    int height = 48;
    bool cabac = true;
    bool interlaced = false;
    bool constrained_intra = false;
    bool transform_8x8 = false;
    int bframes = 0;
    int weightp = 0;
    int ref = 3;
};

struct FrameDeleter {
    void operator()(zelk::zelk_frame *f) const { zelk::frame_destroy(f); }
};
using FramePtr = std::unique_ptr<zelk::zelk_frame, FrameDeleter>;

inline void apply(zelk_encoder *h, const Settings &s) {
    zelk_params_init_defaults(&h->param);
    h->param.i_width = s.width;
    h->param.i_height = s.height;
    h->param.b_cabac = s.cabac;
    h->param.b_interlaced = s.interlaced;
    h->param.b_constrained_intra = s.constrained_intra;
    h->param.i_bframes = s.bframes;
    h->param.analyse.i_weightp = s.weightp;
    h->param.i_ref = s.ref;
    h->param.rc.b_mbtree = 0;
    h->param.analyse.b_ssim = 0;
    h->param.i_threads = 1;
    h->param.i_sync_lookahead = 0;
    h->mb.i_mb_width = (s.width + 15) / 16;
    // Interlaced coding works on macroblock pairs, so the height is rounded up to 32 lines and
    // counted double. A height of 48 gives 3 rows when progressive but 79 / 32 * 2 = 4 when
    // interlaced.
    h->mb.i_mb_height = s.interlaced ? (s.height + 31) / 32 * 2 : (s.height + 15) / 16;
    h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;
    // The pointer has to be set before the next line writes through it.
    h->pps = h->pps_array;
    h->pps->b_transform_8x8_mode = s.transform_8x8;
    h->frames.b_have_lowres = 0;
    zelk::mc_ops_init(0, &h->mc_ops);
}

// A context whose arrays and thread buffers are allocated, with frames for coding.
struct Context {
    std::unique_ptr<zelk_encoder> owner = std::make_unique<zelk_encoder>();
    zelk_encoder *h = owner.get();
    // Declared after owner, so the frames are destroyed before the encoder structure they were
    // created with.
    FramePtr fdec, fenc;
    bool ok = false;

    explicit Context(const Settings &s, bool frames = true) {
        apply(h, s);
        if (zelk::mb_arrays_alloc(h) < 0)
            return;
        if (zelk::mb_thread_buffers_alloc(h, false) < 0)
            return;
        if (frames) {
            fdec.reset(zelk::frame_create(h, 1));
            fenc.reset(zelk::frame_create(h, 0));
            if (!fdec || !fenc)
                return;
            h->fdec = fdec.get();
            h->fenc = fenc.get();
            const size_t mbs = h->mb.i_mb_count;
            memset(fdec->mb_type, 0, mbs);
            memset(fdec->mb_partition, 0, mbs);
        }
        ok = true;
    }
    ~Context() {
        zelk::mb_thread_buffers_free(h, false);
        zelk::mb_arrays_free(h);
    }
    void slice(int type, int first_mb) {
        h->sh.i_type = type;
        h->sh.i_first_mb = first_mb;
        zelk::mb_slice_setup(h);
    }
};

}  // namespace mb_test
