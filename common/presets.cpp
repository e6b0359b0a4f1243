// zelk_params_apply_preset: the speed presets and the content tunes.
#include <cstring>
#include <strings.h>

#include "common/log.h"
#include "common/mem.h"

using namespace zelk;

namespace {

// Presets assume fresh defaults, since a field they do not assign keeps its value from
// zelk_params_init_defaults.
void preset_ultrafast(zelk_params *p) {
    p->i_ref = 1;
    p->i_scenecut = 0;
    p->b_deblock = 0;
    p->b_cabac = 0;
    p->i_bframes = 0;
    p->analyse.i_intra_partitions = 0;
    p->analyse.i_inter_partitions = 0;
    p->analyse.b_8x8dct = 0;
    p->analyse.i_me_method = 0;
    p->analyse.i_subme = 0;
    p->rc.i_aq_mode = 0;
    p->analyse.b_mixed_refs = 0;
    p->analyse.i_trellis = 0;
    p->i_b_adapt = 0;
    p->rc.b_mbtree = 0;
    p->analyse.i_weightp = 0;
    p->analyse.b_weightb = 0;
    p->rc.i_rc_lookahead = 0;
}

void preset_superfast(zelk_params *p) {
    // Plain assignment drops the PSUB16x16 and BSUB16x16 bits that the defaults had set; the intra
    // mask is untouched.
    p->analyse.i_inter_partitions = ZELK_ANALYSE_I4x4 | ZELK_ANALYSE_I8x8;
    p->analyse.i_me_method = 0;
    p->analyse.i_subme = 1;
    p->i_ref = 1;
    p->analyse.b_mixed_refs = 0;
    p->analyse.i_trellis = 0;
    p->rc.b_mbtree = 0;
    p->analyse.i_weightp = 0;
    p->rc.i_rc_lookahead = 0;
}

void preset_veryfast(zelk_params *p) {
    p->analyse.i_me_method = 1;
    p->analyse.i_subme = 2;
    p->i_ref = 1;
    p->analyse.b_mixed_refs = 0;
    p->analyse.i_trellis = 0;
    p->analyse.i_weightp = 0;
    // mbtree stays on here, unlike in the two faster presets, so the lookahead is shortened and
    // not set to 0.
    p->rc.i_rc_lookahead = 10;
}

void preset_faster(zelk_params *p) {
    p->analyse.b_mixed_refs = 0;
    p->i_ref = 2;
    p->analyse.i_subme = 4;
    p->analyse.i_weightp = 1;
    p->rc.i_rc_lookahead = 20;
}

void preset_fast(zelk_params *p) {
    p->i_ref = 2;
    p->analyse.i_subme = 6;
    p->rc.i_rc_lookahead = 30;
}

// The defaults already are the medium settings; the empty function lets the table accept the name.
void preset_medium(zelk_params *) {}

void preset_slow(zelk_params *p) {
    p->analyse.i_me_method = 2;
    p->analyse.i_subme = 8;
    p->i_ref = 5;
    p->i_b_adapt = 2;
    p->analyse.i_direct = 3;
    p->rc.i_rc_lookahead = 50;
}

void preset_slower(zelk_params *p) {
    p->analyse.i_me_method = 2;
    p->analyse.i_subme = 9;
    p->i_ref = 8;
    p->i_b_adapt = 2;
    p->analyse.i_direct = 3;
    // OR keeps the default partition bits and adds the smaller P partitions to them.
    p->analyse.i_inter_partitions |= ZELK_ANALYSE_PSUB8x8;
    p->analyse.i_trellis = 2;
    p->rc.i_rc_lookahead = 60;
}

void preset_veryslow(zelk_params *p) {
    p->analyse.i_me_method = 2;
    p->analyse.i_subme = 10;
    p->analyse.i_me_range = 24;
    p->i_ref = 16;
    p->i_b_adapt = 2;
    p->analyse.i_direct = 3;
    p->analyse.i_inter_partitions |= ZELK_ANALYSE_PSUB8x8;
    p->analyse.i_trellis = 2;
    p->i_bframes = 8;
    p->rc.i_rc_lookahead = 60;
}

// Goes beyond veryslow in three fields: motion search method 4 instead of 2, fast P-skip off, and
// 16 B-frames instead of 8.
void preset_placebo(zelk_params *p) {
    p->analyse.i_me_method = 4;
    p->analyse.i_subme = 10;
    p->analyse.i_me_range = 24;
    p->i_ref = 16;
    p->i_b_adapt = 2;
    p->analyse.i_direct = 3;
    p->analyse.i_inter_partitions |= ZELK_ANALYSE_PSUB8x8;
    p->analyse.b_fast_pskip = 0;
    p->analyse.i_trellis = 2;
    p->i_bframes = 16;
    p->rc.i_rc_lookahead = 60;
}

struct preset_entry {
    const char *name;
    void (*apply)(zelk_params *);
};

// Names are compared whole and without regard to case, so the order of entries has no effect on
// the lookup.
constexpr preset_entry presets[] = {
    {"ultrafast", preset_ultrafast}, {"superfast", preset_superfast}, {"veryfast", preset_veryfast},
    {"faster", preset_faster},       {"fast", preset_fast},           {"medium", preset_medium},
    {"slow", preset_slow},           {"slower", preset_slower},       {"veryslow", preset_veryslow},
    {"placebo", preset_placebo},
};

// 2 * ref when above 1, else 1.
int32_t ref_doubled(int32_t ref) {
    // A preset's 5 references become 10, while a preset limited to 1 stays at 1.
    return ref > 1 ? ref * 2 : 1;
}

void tune_film(zelk_params *p) {
    p->i_deblock_alpha = -1;
    p->i_deblock_beta = -1;
    p->analyse.f_psy_trellis = 0.15f;
}

void tune_animation(zelk_params *p) {
    p->i_deblock_alpha = 1;
    p->i_deblock_beta = 1;
    p->analyse.f_psy_rd = 0.4f;
    p->rc.f_aq_strength = 0.6f;
    // Relative to what the preset chose: ultrafast goes from 0 to 2 and veryslow from 8 to 10. The
    // tune must therefore run after the preset.
    p->i_bframes += 2;
    p->i_ref = ref_doubled(p->i_ref);
}

void tune_grain(zelk_params *p) {
    p->i_deblock_alpha = -2;
    p->i_deblock_beta = -2;
    p->analyse.f_psy_trellis = 0.25f;
    p->analyse.b_dct_decimate = 0;
    p->rc.f_pbratio = 1.1f;
    p->rc.f_ipratio = 1.1f;
    p->rc.f_aq_strength = 0.5f;
    // Both dead zones shrink from the defaults of 21 for inter and 11 for intra.
    p->analyse.i_deadzone_inter = 6;
    p->analyse.i_deadzone_intra = 6;
    p->rc.f_qcomp = 0.8f;
}

void tune_stillimage(zelk_params *p) {
    p->i_deblock_alpha = -3;
    p->i_deblock_beta = -3;
    p->analyse.f_psy_rd = 2.0f;
    p->analyse.f_psy_trellis = 0.7f;
    p->rc.f_aq_strength = 1.2f;
}

void tune_psnr(zelk_params *p) {
    p->rc.i_aq_mode = 0;
    p->analyse.b_psy = 0;
}

void tune_ssim(zelk_params *p) {
    p->rc.i_aq_mode = 2;
    p->analyse.b_psy = 0;
}

void tune_fastdecode(zelk_params *p) {
    p->b_deblock = 0;
    p->b_cabac = 0;
    p->analyse.b_weightb = 0;
    p->analyse.i_weightp = 0;
}

// Tunes run in the order given, so "animation,zerolatency" ends with 0 B-frames but
// "zerolatency,animation" ends with 2.
void tune_zerolatency(zelk_params *p) {
    p->rc.i_rc_lookahead = 0;
    p->i_sync_lookahead = 0;
    p->i_bframes = 0;
    p->b_sliced_threads = 1;
    p->b_vfr_input = 0;
    p->rc.b_mbtree = 0;
}

void tune_touhou(zelk_params *p) {
    p->i_deblock_alpha = -1;
    p->i_deblock_beta = -1;
    p->analyse.f_psy_trellis = 0.2f;
    p->rc.f_aq_strength = 1.3f;
    p->i_ref = ref_doubled(p->i_ref);
    // Smaller P partitions are added only where the 16x16 split is already on, so the ultrafast
    // and superfast choices are respected.
    if (p->analyse.i_inter_partitions & ZELK_ANALYSE_PSUB16x16)
        p->analyse.i_inter_partitions |= ZELK_ANALYSE_PSUB8x8;
}

struct tune_entry {
    const char *name;
    // With 5 for stillimage, "still" is enough. Characters past the prefix are not compared, so
    // "filmed" selects film.
    size_t prefix;  // a token matches when it starts with this many characters of the name
    bool psy;       // at most one psychovisual tune applies
    void (*apply)(zelk_params *);
};

// The first matching entry wins, so a new name must not begin with the compared prefix of an
// earlier one.
constexpr tune_entry tunes[] = {
    {"film", 4, true, tune_film},
    {"animation", 9, true, tune_animation},
    {"grain", 5, true, tune_grain},
    {"stillimage", 5, true, tune_stillimage},
    {"psnr", 4, true, tune_psnr},
    {"ssim", 4, true, tune_ssim},
    {"fastdecode", 10, false, tune_fastdecode},
    {"zerolatency", 11, false, tune_zerolatency},
    {"touhou", 6, true, tune_touhou},
};

// Returns 0, or -1 when the copy cannot be allocated or a token is unknown. Tunes applied before
// the bad token stay in p.
int apply_tunes(zelk_params *p, const char *tune) {
    size_t len = strlen(tune);
    char *copy = static_cast<char *>(mem_alloc(static_cast<int64_t>(len) + 1));
    if (!copy)
        return -1;
    // strtok_r overwrites separators with nulls, so it works on a private copy; len + 1 brings the
    // terminator along.
    memcpy(copy, tune, len + 1);

    bool psy_done = false;
    char *state = nullptr;
    // Runs of separators count as one, so "film,,fastdecode" gives two tokens. An empty string
    // gives none and succeeds without changing anything.
    for (char *tok = strtok_r(copy, ",./-+", &state); tok; tok = strtok_r(nullptr, ",./-+", &state)) {
        const tune_entry *t = nullptr;
        for (const tune_entry &e : tunes) {
            // A token shorter than the prefix fails, because its terminator differs from the
            // name's next letter: "fil" is not film.
            if (!strncasecmp(tok, e.name, e.prefix)) {
                t = &e;
                break;
            }
        }
        if (!t) {
            library_log(nullptr, ZELK_LOG_ERROR, "invalid tune '%s'\n", tok);
            mem_free(copy);
            return -1;
        }
        if (t->psy) {
            // A second psychovisual tune is skipped with a warning, not an error:
            // "film,grain,fastdecode" applies film and fastdecode and still returns 0.
            if (psy_done) {
                library_log(nullptr, ZELK_LOG_WARNING, "only 1 psy tuning can be used: ignoring tune %s\n", tok);
                continue;
            }
            psy_done = true;
        }
        t->apply(p);
    }
    mem_free(copy);
    return 0;
}

}  // namespace

// The order is defaults, preset, then tunes, each building on the one before. Everything in p is
// reset first, so a caller's own settings belong after this call.
extern "C" ZELK_API int zelk_params_apply_preset(zelk_params *p, const char *preset, const char *tune) {
    zelk_params_init_defaults(p);
    // A null preset keeps the defaults, which equals asking for medium.
    if (preset) {
        const preset_entry *found = nullptr;
        for (const preset_entry &e : presets) {
            if (!strcasecmp(preset, e.name)) {
                found = &e;
                break;
            }
        }
        // p already holds the defaults when an unknown name is refused, not its earlier contents.
        if (!found) {
            library_log(nullptr, ZELK_LOG_ERROR, "invalid preset '%s'\n", preset);
            return -1;
        }
        found->apply(p);
    }
    if (tune)
        return apply_tunes(p, tune);
    return 0;
}
