/*
 * Turns a settings struct into one line of text by running the same sequence of writes twice,
 * first without a buffer to count characters, then into an allocation of that length plus a
 * terminator. The writer carries the running length through both passes, while write_options
 * decides which items appear and in what order. Several items depend on other settings, so the
 * struct must not change between the passes.
 */
#include "common/params_text.h"

#include <cstdarg>
#include <cstdio>

#include "common/common.h"
#include "common/param_names.h"

namespace zelk {

namespace {

// Appends formatted items; without a buffer it only counts the characters.
struct text_writer {
    // Null selects counting mode, so a default-constructed writer measures.
    char *buf = nullptr;
    // cap includes the terminating null while len does not, so a full buffer ends with len equal
    // to cap - 1.
    size_t cap = 0;
    size_t len = 0;

    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...) {
        va_list args;
        va_start(args, fmt);
        // vsnprintf returns the length the whole item needs even when it stores less, so len grows
        // by the same amount in both modes. When writing, len must stay below cap, because cap -
        // len is unsigned and would wrap.
        int n = buf ? vsnprintf(buf + len, cap - len, fmt, args) : vsnprintf(nullptr, 0, fmt, args);
        va_end(args);
        // A negative result is a formatting error; the item then adds nothing to the length.
        if (n > 0)
            len += static_cast<size_t>(n);
    }

    // The name of v in names; a value outside the list prints as its number.
    void add_name(const char *item, const char *const *names, int v) {
        // The caller's item carries its own blank and equals sign, so an unlisted value 9 after "
        // me=" comes out as " me=9".
        if (const char *name = param_name_of(names, v))
            add("%s%s", item, name);
        else
            add("%s%d", item, v);
    }
};

void write_options(text_writer &w, const zelk_params *p, int b_full) {
    // These items end in a blank instead of starting with one, so cabac follows them directly and
    // also opens the short form cleanly.
    if (b_full) {
        w.add("%dx%d ", p->i_width, p->i_height);
        w.add("fps=%u/%u ", p->i_fps_num, p->i_fps_den);
        w.add("timebase=%u/%u ", p->i_timebase_num, p->i_timebase_den);
    }

    w.add("cabac=%d", p->b_cabac);
    w.add(" ref=%d", p->i_ref);
    w.add(" deblock=%d:%d:%d", p->b_deblock, p->i_deblock_alpha, p->i_deblock_beta);
    w.add(" analyse=%#x:%#x", static_cast<unsigned>(p->analyse.i_intra_partitions),
          static_cast<unsigned>(p->analyse.i_inter_partitions));
    w.add_name(" me=", param_me_method_names, p->analyse.i_me_method);
    w.add(" subme=%d", p->analyse.i_subme);
    w.add(" psy=%d", p->analyse.b_psy);
    // The two strengths are printed only while psy is on, so tune_psnr and tune_ssim make this
    // item vanish.
    if (p->analyse.b_psy)
        w.add(" psy_rd=%.2f:%.2f", p->analyse.f_psy_rd, p->analyse.f_psy_trellis);
    w.add(" mixed_ref=%d", p->analyse.b_mixed_refs);
    w.add(" me_range=%d", p->analyse.i_me_range);
    w.add(" chroma_me=%d", p->analyse.b_chroma_me);
    w.add(" trellis=%d", p->analyse.i_trellis);
    w.add(" 8x8dct=%d", p->analyse.b_8x8dct);
    w.add(" cqm=%d", p->i_cqm);
    w.add(" deadzone=%d,%d", p->analyse.i_deadzone_inter, p->analyse.i_deadzone_intra);
    w.add(" fast_pskip=%d", p->analyse.b_fast_pskip);
    w.add(" chroma_qp_offset=%d", p->analyse.i_chroma_qp_offset);
    w.add(" threads=%d", p->i_threads);
    w.add(" sliced_threads=%d", p->b_sliced_threads);
    if (p->i_slices)
        w.add(" slices=%d", p->i_slices);
    if (p->i_slice_max_size)
        w.add(" slice_max_size=%d", p->i_slice_max_size);
    if (p->i_slice_max_mbs)
        w.add(" slice_max_mbs=%d", p->i_slice_max_mbs);
    w.add(" nr=%d", p->analyse.i_nr);
    w.add(" decimate=%d", p->analyse.b_dct_decimate);
    // Real interlacing wins over the fake flag, and b_tff is read only when b_interlaced is set,
    // so its default of 1 does not show for progressive input.
    w.add(" interlaced=%s", p->b_interlaced ? (p->b_tff ? "tff" : "bff") : p->b_fake_interlaced ? "fake" : "0");
    w.add(" constrained_intra=%d", p->b_constrained_intra);
    w.add(" bframes=%d", p->i_bframes);
    if (p->i_bframes)
        w.add(" b_pyramid=%d b_adapt=%d b_bias=%d direct=%d weightb=%d open_gop=%d", p->i_b_pyramid, p->i_b_adapt,
              p->i_b_bias, p->analyse.i_direct, p->analyse.b_weightb, p->i_open_gop);
    // A negative weightp is written as 0.
    w.add(" weightp=%d", p->analyse.i_weightp > 0 ? p->analyse.i_weightp : 0);
    if (p->i_keyint == ZELK_KEYINT_MAX_INFINITE)
        w.add(" keyint=infinite");
    else
        w.add(" keyint=%d", p->i_keyint);
    w.add(" keyint_min=%d scenecut=%d intra_refresh=%d", p->i_min_keyint, p->i_scenecut, p->b_intra_refresh);

    const int method = p->rc.i_rc_method;
    const bool vbv = p->rc.i_vbv_bufsize != 0;
    if (p->rc.b_mbtree || vbv)
        w.add(" rc_lookahead=%d", p->rc.i_rc_lookahead);

    const char *rc_name = "cqp";
    // Reading statistics is tested first, so such a run is 2pass even when maxrate equals bitrate.
    // Otherwise 2000 against 2000 gives cbr, and maxrate 0 against bitrate 2000 gives abr.
    if (method == ZELK_RC_ABR)
        rc_name = p->rc.b_stat_read ? "2pass" : p->rc.i_vbv_maxrate == p->rc.i_bitrate ? "cbr" : "abr";
    else if (method == ZELK_RC_CRF)
        rc_name = "crf";
    w.add(" rc=%s mbtree=%d", rc_name, p->rc.b_mbtree);

    if (method == ZELK_RC_CRF || method == ZELK_RC_ABR) {
        if (method == ZELK_RC_CRF)
            w.add(" crf=%.1f", p->rc.f_crf);
        else
            w.add(" bitrate=%d ratetol=%.1f", p->rc.i_bitrate, p->rc.f_ratetol);
        w.add(" qcomp=%.2f qpmin=%d qpmax=%d qpstep=%d", p->rc.f_qcomp, p->rc.i_qpmin, p->rc.i_qpmax,
              p->rc.i_qpstep);
        if (p->rc.b_stat_read)
            w.add(" cplxblur=%.1f qblur=%.1f", p->rc.f_cplxblur, p->rc.f_qblur);
        // The VBV items hang on the buffer size alone; a maxrate without a bufsize is not printed
        // here.
        if (vbv) {
            w.add(" vbv_maxrate=%d vbv_bufsize=%d", p->rc.i_vbv_maxrate, p->rc.i_vbv_bufsize);
            if (method == ZELK_RC_CRF)
                w.add(" crf_max=%.1f", p->rc.f_crf_max);
        }
    } else {
        w.add(" qp=%d", p->rc.i_qp);
    }

    // Constant QP 0 skips the ratio, aq and zones items altogether.
    if (!(method == ZELK_RC_CQP && p->rc.i_qp == 0)) {
        w.add(" ip_ratio=%.2f", p->rc.f_ipratio);
        if (p->i_bframes && !p->rc.b_mbtree)
            w.add(" pb_ratio=%.2f", p->rc.f_pbratio);
        w.add(" aq=%d", p->rc.i_aq_mode);
        // The strength is joined to the item before it, so the defaults read " aq=1:1.00" and mode
        // 0 reads just " aq=0".
        if (p->rc.i_aq_mode)
            w.add(":%.2f", p->rc.f_aq_strength);
        // Zones given as text take precedence; zones known only by their count leave a bare marker
        // with no value.
        if (p->rc.psz_zones)
            w.add(" zones=%s", p->rc.psz_zones);
        else if (p->rc.i_zones)
            w.add(" zones");
    }

    if (vbv)
        w.add_name(" nal_hrd=", param_nal_hrd_names, p->i_nal_hrd);
}

}  // namespace

char *params_to_text(const zelk_params *p, int b_full) {
    // Measure first, then write into a buffer of exactly that size.
    text_writer measure;
    write_options(measure, p, b_full);
    text_writer w;
    // The extra byte holds the terminator: 300 measured characters need a cap of 301.
    w.cap = measure.len + 1;
    w.buf = static_cast<char *>(mem_alloc(static_cast<int64_t>(w.cap)));
    if (!w.buf)
        return nullptr;
    // Makes the buffer a valid empty string before the first item is appended.
    w.buf[0] = '\0';
    write_options(w, p, b_full);
    // Different lengths mean the two passes did not produce the same items, so the measured size
    // no longer describes the text.
    ZELK_CHECK(w.len == measure.len);
    return w.buf;
}

}  // namespace zelk
