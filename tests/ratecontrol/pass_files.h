// First passes that write statistics files into a temporary folder, and second passes
// opened on them (or on damaged copies).
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rc_context.h"

namespace rc_test {

struct temp_dir {
    std::string path;
    temp_dir() {
        char t[] = "/tmp/zelk_rc_XXXXXX";
        path = mkdtemp(t) ? t : "/tmp";
    }
    ~temp_dir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (path != "/tmp" && system(cmd.c_str())) {
        }
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

inline std::string read_file(const std::string &name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
inline void write_file(const std::string &name, const std::string &text) {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f << text;
}

inline bool log_has(const log_lines &log, const std::string &text) {
    for (const auto &l : log)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// One coded frame of a first pass: display number, type, the QP offsets it carries.
struct pass1_frame {
    int display;
    int type;
    float offset;  // every macroblock's qp_offset
};

// Codes the frames in the order given (coded order) at constant QP with statistics written.
inline void code_first_pass(rc_context &c, const std::vector<pass1_frame> &frames, int base_bits = 20000) {
    zelk_encoder *e = c.h.get();
    zelk::zelk_frame *f = c.fenc.get();
    for (size_t n = 0; n < frames.size(); n++) {
        const pass1_frame &pf = frames[n];
        e->i_frame = (int)n;
        f->i_type = pf.type;
        f->i_frame = pf.display;
        f->i_poc = 2 * pf.display;
        f->i_duration = f->i_cpb_duration = 2;
        c.fdec->i_type = pf.type;
        c.fdec->b_kept_as_ref = pf.type != ZELK_FRAME_B;
        for (int i = 0; f->qp_offset && i < e->mb.i_mb_count; i++)
            f->qp_offset[i] = pf.offset;
        zelk::ratecontrol_frame_start(e, 0, 0);
        const int bits = pf.type == ZELK_FRAME_I || pf.type == ZELK_FRAME_IDR ? 4 * base_bits
                         : pf.type == ZELK_FRAME_P                           ? base_bits
                                                                              : base_bits / 2;
        auto &st = e->stat.frame;
        st.i_bits_texture = bits * 8 / 10;
        st.i_bits_mv = bits / 10;
        st.i_bits_misc = bits - st.i_bits_texture - st.i_bits_mv;
        // Kinds counted: intra 16x16 (2) and P 16x16 (4).
        const bool intra = pf.type == ZELK_FRAME_I || pf.type == ZELK_FRAME_IDR;
        for (int &k : st.i_mb_kind_count)
            k = 0;
        st.i_mb_kind_count[2] = intra ? e->mb.i_mb_count : 1;
        st.i_mb_kind_count[4] = intra ? 0 : e->mb.i_mb_count - 1;
        for (int i = 0; i < e->mb.i_mb_count; i++) {
            e->mb.i_mb_x = i % e->mb.i_mb_width;
            e->mb.i_mb_y = i / e->mb.i_mb_width;
            e->mb.i_mb_xy = i;
            e->mb.i_qp = zelk::ratecontrol_get_mb_qp(e);
            zelk::ratecontrol_mb_update(e, bits / e->mb.i_mb_count);
        }
        e->i_ref0 = pf.type == ZELK_FRAME_I || pf.type == ZELK_FRAME_IDR ? 0 : 1;
        st.i_mb_ref_use[0][0] = e->i_ref0 ? e->mb.i_mb_count : 0;
        int filler;
        c.last_end = zelk::ratecontrol_end(e, bits, &filler);
        e->stat.i_size_sum[zelk::slice_type_of_frame(pf.type)] += bits / 8;
    }
}

// A finished first pass: name.log (and name.log.mbtree with the macroblock tree).
inline bool write_first_pass(const std::string &name, const std::vector<pass1_frame> &frames, int mbtree,
                             int pyramid = 0, int bframes = 0) {
    rc_context c(64, 48);
    auto &p = c.p();
    p.rc.i_rc_method = ZELK_RC_CQP;
    p.rc.i_qp = 26;
    p.rc.b_mbtree = mbtree;
    // The tree's offsets live in the adaptive-quantisation arrays.
    p.rc.i_aq_mode = mbtree ? 1 : 0;
    p.rc.f_aq_strength = 1.0f;
    p.i_bframes = bframes;
    p.i_b_pyramid = pyramid;
    p.rc.b_stat_write = 1;
    p.rc.psz_stat_out = name.c_str();
    if (!c.open(false))
        return false;
    // Validation turns the tree off at constant QP; this pass only carries its offsets.
    p.rc.b_mbtree = mbtree;
    if (mbtree && !c.fenc->qp_offset) {
        const int bytes = c.h->mb.i_mb_count * (int)sizeof(float);
        c.fenc->qp_offset = static_cast<float *>(zelk::mem_alloc(bytes));
        c.fenc->qp_offset_aq = static_cast<float *>(zelk::mem_alloc(bytes));
        memset(c.fenc->qp_offset_aq, 0, bytes);
    }
    p.i_bframes = bframes;
    p.i_b_pyramid = pyramid;
    c.rc_open = zelk::ratecontrol_init(c.h.get()) == 0;
    if (!c.rc_open)
        return false;
    code_first_pass(c, frames);
    c.h->i_frame++;  // close counts the frames coded
    return c.last_end == 0;
}

// Settings of the second pass; open as the encoder would (validation, then rate control).
inline void second_pass_settings(rc_context &c, const std::string &name, int mbtree, int pyramid = 0,
                                 int bframes = 0) {
    auto &p = c.p();
    p.rc.i_rc_method = ZELK_RC_ABR;
    p.rc.i_bitrate = 500;
    p.rc.b_mbtree = mbtree;
    p.rc.i_aq_mode = mbtree ? 1 : 0;
    p.rc.f_aq_strength = 0.0f;
    p.i_bframes = bframes;
    p.i_b_pyramid = pyramid;
    p.rc.b_stat_read = 1;
    p.rc.psz_stat_in = name.c_str();
}

// Validation, then rate control with the settings as given.
inline bool open_second_pass(rc_context &c, const std::string &name, int mbtree, int pyramid = 0, int bframes = 0) {
    second_pass_settings(c, name, mbtree, pyramid, bframes);
    if (!c.open(false))
        return false;
    second_pass_settings(c, name, mbtree, pyramid, bframes);
    c.rc_open = zelk::ratecontrol_init(c.h.get()) == 0;
    return c.rc_open;
}

}  // namespace rc_test
