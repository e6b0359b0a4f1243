// zelk_params defaults.
#include <cstring>

#include "common/common.h"
#include "common/cpu.h"

using namespace zelk;

// Zeroing comes first, so a field with no assignment below ends up 0 or null. Whatever the struct
// held before is overwritten without being freed, so a caller has to release any pointers it owns
// before this call.
extern "C" ZELK_API void zelk_params_init_defaults(zelk_params *param) {
    memset(param, 0, sizeof(*param));

    // Detected at run time, so this default can differ from one machine to another.
    param->cpu = cpu_detect_capabilities();
    param->b_deterministic = 1;
    param->i_sync_lookahead = -1;

    param->i_csp = ZELK_CSP_I420;
    param->i_level_idc = -1;

    param->vui.i_videoformat = 5;
    param->vui.i_colorprim = 2;
    param->vui.i_transfer = 2;
    param->vui.i_colormatrix = 2;

    param->i_ref = 3;
    // This group is the baseline the presets override; tune_animation adds to i_bframes, so 3
    // becomes 5 when no preset changed it.
    param->i_keyint = 250;
    param->i_scenecut = 40;
    param->i_bframes = 3;
    param->i_b_adapt = 1;
    param->i_b_pyramid = 2;

    param->b_deblock = 1;
    param->b_cabac = 1;

    param->i_cqm = ZELK_CQM_FLAT;
    // memset fills bytes, so an entry reads as 16 only while the matrix elements are one byte
    // wide.
    memset(param->cqm4iy, 16, sizeof(param->cqm4iy));
    memset(param->cqm4ic, 16, sizeof(param->cqm4ic));
    memset(param->cqm4py, 16, sizeof(param->cqm4py));
    memset(param->cqm4pc, 16, sizeof(param->cqm4pc));
    memset(param->cqm8i, 16, sizeof(param->cqm8i));
    memset(param->cqm8p, 16, sizeof(param->cqm8p));

    param->log_callback = library_log_default_sink;
    param->i_log_level = ZELK_LOG_INFO;

    // ZELK_ANALYSE_PSUB8x8 is left out of both masks; the slower presets OR it into the inter
    // mask.
    param->analyse.i_intra_partitions = ZELK_ANALYSE_I4x4 | ZELK_ANALYSE_I8x8;
    param->analyse.i_inter_partitions = ZELK_ANALYSE_I4x4 | ZELK_ANALYSE_I8x8 | ZELK_ANALYSE_PSUB16x16 |
                                        ZELK_ANALYSE_BSUB16x16;
    param->analyse.b_8x8dct = 1;
    param->analyse.i_weightp = 2;
    param->analyse.b_weightb = 1;
    param->analyse.i_direct = 1;
    param->analyse.i_me_method = 1;
    param->analyse.i_me_range = 16;
    param->analyse.i_mv_range = -1;
    param->analyse.i_mv_range_thread = -1;
    param->analyse.i_subme = 7;
    param->analyse.b_chroma_me = 1;
    param->analyse.b_mixed_refs = 1;
    param->analyse.i_trellis = 1;
    param->analyse.b_fast_pskip = 1;
    param->analyse.b_dct_decimate = 1;
    param->analyse.f_psy_rd = 1.0f;
    param->analyse.f_psy_trellis = 0.0f;
    param->analyse.b_psy = 1;
    param->analyse.i_deadzone_inter = 21;
    param->analyse.i_deadzone_intra = 11;

    // With this method params_to_text prints f_crf; i_qp appears in the text only for a method
    // that is neither CRF nor ABR.
    param->rc.i_rc_method = ZELK_RC_CRF;
    param->rc.i_qp = 23;
    param->rc.i_qpmin = 10;
    param->rc.i_qpmax = 51;
    param->rc.i_qpstep = 4;
    param->rc.f_crf = 23.0f;
    param->rc.f_ratetol = 1.0f;
    param->rc.f_vbv_init = 0.9f;
    param->rc.f_ipratio = 1.4f;
    param->rc.f_pbratio = 1.3f;
    param->rc.i_aq_mode = 1;
    param->rc.f_aq_strength = 1.0f;
    param->rc.b_mbtree = 1;
    param->rc.i_rc_lookahead = 40;
    // Both names point to string literals, so they must not be freed or written through.
    param->rc.psz_stat_out = "zelk_2pass.log";
    param->rc.psz_stat_in = "zelk_2pass.log";
    param->rc.f_qcomp = 0.6f;
    param->rc.f_qblur = 0.5f;
    param->rc.f_cplxblur = 20.0f;

    param->b_repeat_headers = 1;
    param->b_annexb = 1;
    param->b_vfr_input = 1;
    // 25/1 gives 25 frames per second, while the timebase fields stay 0/0 from the memset.
    param->i_fps_num = 25;
    param->i_fps_den = 1;
    param->b_tff = 1;
}
