// Profile limits and the fast first pass, applied to the caller's record before open.
#include <strings.h>

#include "common/log.h"

using namespace zelk;

namespace {

// Whether validation will make this record lossless: it clips the QP to 0..51 and, under
// CRF, takes the QP from the rate factor truncated after clipping it to 0..51, so every
// QP up to 0 and every rate factor below 1 ends as QP 0. A rate factor that is not a number
// has no quantiser to give and is refused as well.
bool requests_lossless(const zelk_params *p) {
    if (p->rc.i_rc_method == ZELK_RC_CQP)
        return p->rc.i_qp <= 0;
    if (p->rc.i_rc_method == ZELK_RC_CRF)
        return !(p->rc.f_crf >= 1.0f);
    return false;
}

}  // namespace

extern "C" ZELK_API void zelk_params_apply_fast_first_pass(zelk_params *p) {
    if (!p->rc.b_stat_write || p->rc.b_stat_read)
        return;
    p->i_ref = 1;
    p->analyse.b_8x8dct = 0;
    p->analyse.i_inter_partitions = 0;
    p->analyse.i_me_method = 0;
    p->analyse.i_trellis = 0;
    p->analyse.b_fast_pskip = 1;
    if (p->analyse.i_subme > 2)
        p->analyse.i_subme = 2;
}

extern "C" ZELK_API int zelk_params_limit_to_profile(zelk_params *p, const char *profile) {
    if (!profile)
        return 0;
    if (!strcasecmp(profile, "baseline")) {
        p->analyse.b_8x8dct = 0;
        p->b_cabac = 0;
        p->i_cqm = ZELK_CQM_FLAT;
        p->i_bframes = 0;
        p->analyse.i_weightp = 0;
        if (p->b_interlaced) {
            library_log(nullptr, ZELK_LOG_ERROR, "baseline profile doesn't support interlacing\n");
            return -1;
        }
        if (p->b_fake_interlaced) {
            library_log(nullptr, ZELK_LOG_ERROR, "baseline profile doesn't support fake interlacing\n");
            return -1;
        }
    } else if (!strcasecmp(profile, "main")) {
        p->analyse.b_8x8dct = 0;
        p->i_cqm = ZELK_CQM_FLAT;
    } else if (strcasecmp(profile, "high") && strcasecmp(profile, "high10")) {
        library_log(nullptr, ZELK_LOG_ERROR, "invalid profile: %s\n", profile);
        return -1;
    }
    if (requests_lossless(p)) {
        library_log(nullptr, ZELK_LOG_ERROR, "%s profile doesn't support lossless\n", profile);
        return -1;
    }
    return 0;
}
