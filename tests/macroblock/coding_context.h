// An encoder context for macroblock-coding tests: quantisation tables of a chosen matrix,
// every signal-processing table (portable functions, or the kernels of a CPU flag set) and
// the macroblock buffers pointed as the slice set-up points them.
#pragma once
#include <cstring>
#include <random>

#include "common/common.h"
#include "common/cqm.h"
#include "common/cpu.h"
#include "tests/common/quant_context.h"

namespace coding_test {

struct MbContext {
    quant_test::Context ctx;
    quant_test::MatrixSet m;

    explicit MbContext(quant_test::Matrix kind = quant_test::Matrix::flat, uint32_t cpu = 0)
        : m(quant_test::matrix_set(kind)) {
        zelk_encoder *e = h();
        e->param.analyse.b_8x8dct = 1;
        // The flat dequantisation kernels serve flat matrices only.
        e->param.i_cqm = kind == quant_test::Matrix::flat  ? ZELK_CQM_FLAT
                         : kind == quant_test::Matrix::jvt ? ZELK_CQM_JVT
                                                           : ZELK_CQM_CUSTOM;
        ctx.set(m);
        if (kind == quant_test::Matrix::jvt)
            e->param.rc.i_qpmin = 1;
        ctx.build();
        zelk::dct_ops_init(cpu, &e->dct_ops);
        zelk::quant_ops_init(e, cpu, &e->quant_ops);
        zelk::zigzag_ops_init(cpu, &e->zigzag_ops, 0);
        zelk::pixel_ops_init(cpu, &e->pixel_ops);
        zelk::mc_ops_init(cpu, &e->mc_ops);
        zelk::predict_16x16_ops_init(cpu, e->predict_ops.predict_16x16);
        zelk::predict_chroma_ops_init(cpu, e->predict_ops.predict_chroma);
        zelk::predict_8x8_ops_init(cpu, e->predict_ops.predict_8x8, &e->predict_ops.predict_8x8_edge_filter);
        zelk::predict_4x4_ops_init(cpu, e->predict_ops.predict_4x4);
        zelk::deblock_ops_init(cpu, &e->deblock_ops);
        zelk::zelk_mb_state &mb = e->mb;
        mb.p_fenc[0] = mb.fenc_buf;
        mb.p_fenc[1] = mb.fenc_buf + 256;
        mb.p_fenc[2] = mb.fenc_buf + 264;
        mb.p_fdec[0] = mb.fdec_buf + 64;
        mb.p_fdec[1] = mb.fdec_buf + 19 * 32;
        mb.p_fdec[2] = mb.fdec_buf + 19 * 32 + 16;
        mb.cbps = cbps;
        mb.types = types;
        mb.i_mb_stride = 4;
        mb.i_mb_width = 4;
        mb.i_mb_xy = 5;
        e->sh.i_type = zelk::ZELK_SLICE_P;
        for (auto &r : mb.cache.refs[1])
            r = -2;
    }
    zelk_encoder *h() { return ctx.h.get(); }
    zelk::zelk_mb_state &mb() { return ctx.h->mb; }

    // The standard's weightScale of scaling list `list` at row i, column j.
    int weight(int list, int i, int j) const {
        return list < 4 ? m.m4[list][4 * i + j] : m.m8[list - 4][8 * i + j];
    }

    int16_t cbps[16] = {};
    int8_t types[16] = {};
};

}  // namespace coding_test
