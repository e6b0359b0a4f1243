// Rate-control zones: frame ranges with a forced QP, a bitrate factor or their own parameters.
#include "ratecontrol/zones.h"

#include <cstring>

#include "ratecontrol/core.h"

namespace zelk {

namespace {

// Frees the block alone, which matches the shallow copy made by params_copy.
void zone_param_release(zelk_params *p) {
    mem_free(p);
}

zelk_params *params_copy(const zelk_params *src) {
    auto *p = static_cast<zelk_params *>(mem_alloc(sizeof(zelk_params)));
    if (!p)
        return nullptr;
    // Strings and arrays reached through pointers stay shared with the source. The callback set
    // next is what lets zones_free recognise the copy as one to release.
    memcpy(static_cast<void *>(p), src, sizeof(zelk_params));
    p->release_callback = zone_param_release;
    return p;
}

// One piece of the zone text; 0 or -1 (with its message).
int zone_parse(zelk_encoder *h, zelk_zone *z, char *text) {
    unsigned start = 0, end = 0, qp = 0;
    float factor = 1.0f;
    int len = 0;
    z->b_force_qp = 0;
    z->i_qp = 0;
    z->f_bitrate_factor = 1.0f;
    z->param = nullptr;
    // The longer forms are tried first because the bare range would match their beginning as well.
    // %n is not counted in the result, so 3 means start, end and value were all read, and len
    // marks where the options begin.
    if (sscanf(text, "%u,%u,q=%u%n", &start, &end, &qp, &len) >= 3) {
        z->b_force_qp = 1;
        z->i_qp = (int)qp;
    } else if (sscanf(text, "%u,%u,b=%f%n", &start, &end, &factor, &len) >= 3) {
        z->f_bitrate_factor = factor;
    } else if (sscanf(text, "%u,%u%n", &start, &end, &len) >= 2) {
    } else {
        library_log(h, ZELK_LOG_ERROR, "invalid zone: \"%s\"\n", text);
        return -1;
    }
    z->i_start = (int)start;
    z->i_end = (int)end;
    char *rest = text + len;
    if (!*rest)
        return 0;
    z->param = params_copy(&h->param);
    if (!z->param)
        return -1;
    char *save = nullptr;
    // For "0,99,crf=20" len is 4 and rest is ",crf=20"; strtok_r skips the leading comma. Options
    // are applied to the zone's own copy, so h->param stays as it was.
    for (char *opt = strtok_r(rest, ",", &save); opt; opt = strtok_r(nullptr, ",", &save)) {
        char *value = strchr(opt, '=');
        if (value)
            *value++ = 0;
        if (zelk_params_set_by_key(z->param, opt, value)) {
            library_log(h, ZELK_LOG_ERROR, "invalid zone param: %s = %s\n", opt, value ? value : "");
            return -1;
        }
    }
    return 0;
}

int zones_fail(zelk_encoder *h) {
    library_log(h, ZELK_LOG_ERROR, "failed to parse zones\n");
    return -1;
}

}  // namespace

int zones_init(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    const auto &prc = h->param.rc;
    int user = prc.i_zones > 0 && prc.zones ? prc.i_zones : 0;
    char *text = nullptr;
    // The text is used only when no zone array was given, and it is copied because strtok_r writes
    // into it.
    if (!user && prc.psz_zones && *prc.psz_zones) {
        const size_t n = strlen(prc.psz_zones);
        text = static_cast<char *>(mem_alloc((int)n + 1));
        if (!text)
            return -1;
        memcpy(text, prc.psz_zones, n + 1);
        user = 1;
        // One slash separates two zones: "0,9,q=20/10,19,b=0.5" gives user = 2 and, with the
        // default zone, a list of 3.
        for (const char *p = text; *p; p++)
            user += *p == '/';
    }
    rc->zone_list = static_cast<zelk_zone *>(mem_alloc((int)((user + 1) * sizeof(zelk_zone))));
    if (!rc->zone_list) {
        mem_free(text);
        return -1;
    }
    // Cleared entries have a null param, so after a failed parse zones_free can walk the full
    // count and skip the zones not reached.
    memset(rc->zone_list, 0, (user + 1) * sizeof(zelk_zone));
    rc->i_zone_count = user + 1;
    zelk_zone *z0 = &rc->zone_list[0];
    z0->i_start = 0;
    z0->i_end = 2147483647;
    z0->f_bitrate_factor = 1.0f;
    // This snapshot of the opening parameters is what the encoder returns to when a zone with its
    // own settings ends.
    z0->param = params_copy(&h->param);
    if (!z0->param) {
        mem_free(text);
        return -1;
    }

    int ret = 0;
    if (text) {
        char *save = nullptr, *piece = strtok_r(text, "/", &save);
        // strtok_r merges neighbouring slashes, so the pieces can run out before the count does;
        // the missing ones are parsed as empty text.
        for (int i = 1; i <= user && ret == 0; i++) {
            // An empty piece ("a//b") is refused like any other bad zone.
            static char empty[] = "";
            ret = zone_parse(h, &rc->zone_list[i], piece ? piece : empty);
            piece = strtok_r(nullptr, "/", &save);
        }
        mem_free(text);
    } else {
        for (int i = 1; i <= user; i++)
            rc->zone_list[i] = prc.zones[i - 1];
    }
    if (ret < 0) {
        return zones_fail(h);
    }
    for (int i = 1; i <= user; i++) {
        zelk_zone *z = &rc->zone_list[i];
        if (z->i_start < 0 || z->i_end < z->i_start) {
            library_log(h, ZELK_LOG_ERROR, "invalid zone: start=%d end=%d\n", z->i_start, z->i_end);
            return zones_fail(h);
        }
        // Written as a negation so that a NaN factor is refused along with zero and negative ones.
        if (!z->b_force_qp && !(z->f_bitrate_factor > 0)) {
            library_log(h, ZELK_LOG_ERROR, "invalid zone: bitrate_factor=%f\n", z->f_bitrate_factor);
            return zones_fail(h);
        }
        // Sharing the pointer lets zone_frame_start see no parameter change between such zones and
        // the default one.
        if (!z->param)
            z->param = z0->param;
    }
    return 0;
}

zelk_zone *zone_of_frame(zelk_ratecontrol *rc, int frame) {
    // Searching from the end lets later zones override earlier ones, with zone 0 as the fallback
    // for every frame from 0 up. Both ends of a range are inclusive.
    for (int i = rc->i_zone_count - 1; i >= 0; i--) {
        zelk_zone *z = &rc->zone_list[i];
        if (frame >= z->i_start && frame <= z->i_end)
            return z;
    }
    return nullptr;
}

void zone_frame_start(zelk_encoder *h, zelk_zone *zone) {
    zelk_ratecontrol *rc = h->rc;
    // Pointers are compared first, as a cheap test; the values below then decide whether a
    // reconfiguration is needed at all.
    if (zone && zone->param && (!rc->zone_prev || zone->param != rc->zone_prev->param)) {
        // The rate-control settings a reconfiguration may change.
        auto &d = h->param.rc;
        const auto &s = zone->param->rc;
        const bool changed = d.f_crf != s.f_crf || d.f_crf_max != s.f_crf_max || d.i_bitrate != s.i_bitrate ||
                             d.i_vbv_maxrate != s.i_vbv_maxrate || d.i_vbv_bufsize != s.i_vbv_bufsize;
        if (changed) {
            d.f_crf = s.f_crf;
            d.f_crf_max = s.f_crf_max;
            d.i_bitrate = s.i_bitrate;
            d.i_vbv_maxrate = s.i_vbv_maxrate;
            d.i_vbv_bufsize = s.i_vbv_bufsize;
            // Kilobits become bits, 2500 giving 2500000. A second pass keeps the rate it already
            // has.
            if (!rc->b_second_pass)
                rc->bitrate = d.i_bitrate * 1000.0;
            ratecontrol_reconfigure(h, 0);
        }
    }
    rc->zone_prev = zone;
}

void zones_free(zelk_ratecontrol *rc) {
    if (!rc->zone_list)
        return;
    // Zones without their own parameters point at this block, so it is left out of the loop and
    // freed once after it.
    zelk_params *shared = rc->zone_list[0].param;
    for (int i = 1; i < rc->i_zone_count; i++) {
        zelk_params *p = rc->zone_list[i].param;
        if (p && p != shared && p->release_callback)
            p->release_callback(p);
    }
    mem_free(shared);
    mem_free(rc->zone_list);
    // With the pointer cleared a repeated call returns at once.
    rc->zone_list = nullptr;
    rc->i_zone_count = 0;
}

}  // namespace zelk
