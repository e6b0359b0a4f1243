// A small encoder context with frame pools, for the tests of lists, pools, queues, row
// progress and the worker pool: frames of 2x2 macroblocks that cost little to create.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "common/common.h"
#include "common/frame.h"
#include "common/frame_pool.h"

namespace zelk_test {

struct pool_context {
    std::unique_ptr<zelk_encoder> h = std::make_unique<zelk_encoder>();

    explicit pool_context(int input_frames = 8, int fdec_frames = 8, int blank_records = 8) {
        zelk_params_init_defaults(&h->param);
        h->param.cpu = 0;
        h->param.i_width = h->param.i_height = 32;
        h->param.i_log_level = ZELK_LOG_NONE;
        h->mb.i_mb_width = h->mb.i_mb_height = 2;
        h->mb.i_mb_count = 4;
        h->frames.unused[0] = zelk::frame_pool_create(input_frames);
        h->frames.unused[1] = zelk::frame_pool_create(fdec_frames);
        h->frames.blank_unused = zelk::frame_pool_create(blank_records);
        EXPECT_TRUE(h->frames.unused[0] && h->frames.unused[1] && h->frames.blank_unused);
    }
    ~pool_context() {
        zelk::frame_pool_delete(h->frames.unused[0]);
        zelk::frame_pool_delete(h->frames.unused[1]);
        zelk::frame_pool_delete(h->frames.blank_unused);
    }
    pool_context(const pool_context &) = delete;
    pool_context &operator=(const pool_context &) = delete;

    zelk_encoder *get() { return h.get(); }
    // A frame of its own (not from a pool), destroyed with the returned holder.
    std::unique_ptr<zelk::zelk_frame, void (*)(zelk::zelk_frame *)> make_frame(int b_fdec = 1) {
        return {zelk::frame_create(h.get(), b_fdec), zelk::frame_destroy};
    }
};

}  // namespace zelk_test
