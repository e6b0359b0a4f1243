// libFuzzer target: the two-pass statistics file through rate control's open (the reader
// with its header checks, and the second pass's curve), then a second pass over its frames
// through rate control alone: frame types, the first pass's weights and reference order,
// the per-frame steering and the fallback past the first pass. No picture is coded; the
// context of each setting is made once and reused. stats_encode_fuzz runs whole encodes.
//
// Input: the file's text, then (from the end) the frame count 0..6 (0: unknown), B-frames
// 0..2, the macroblock tree, a settings byte (B-pyramid, VBV, weightp, direct, a third pass
// that writes statistics while it reads) and a rate byte (bitrate, zones, QP limits, blurs,
// ratios, QP step and tolerance, CBR).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

#include "fuzz_encode.h"
#include "fuzz_rc.h"

namespace {

std::string stats_path, out_path;

std::string temp_dir() {
    const char *dir = getenv("TMPDIR");
    if (dir && *dir)
        return dir;
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

void write_bytes(const std::string &path, const void *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || (size && fwrite(data, 1, size, f) != size))
        abort();
    fclose(f);
}

void remove_files() {
    for (const std::string &name : {stats_path, stats_path + ".mbtree", out_path, out_path + ".temp"})
        unlink(name.c_str());
}

// The macroblock tree's records of a first pass that wrote these statistics: one per
// reference frame in the file's (coded) order, with offsets that vary across the picture.
std::string tree_records(const std::string &text, int mbs) {
    std::string out;
    size_t at = text.compare(0, 9, "#options:") ? 0 : text.find('\n');
    for (size_t end; at != std::string::npos && (end = text.find(';', at)) != std::string::npos; at = end + 1) {
        const size_t t = text.find("type:", at);
        if (t == std::string::npos || t + 5 >= end)
            continue;
        const char c = text[t + 5];
        const int type = c == 'I' || c == 'i' ? 2 : c == 'P' ? 0 : c == 'B' ? 1 : -1;
        if (type < 0)
            continue;
        out.push_back((char)type);
        for (int i = 0; i < mbs; i++) {
            const int v = (int)(out.size() * 37 + i * 101) % 1024 - 512;  // -2 .. 2 QP
            out.push_back((char)((uint16_t)v >> 8));
            out.push_back((char)(uint8_t)v);
        }
    }
    return out;
}

// The second pass's settings of a context.
void settings_of(zelk_params *p, int bframes, bool mbtree, int settings) {
    fuzz::small_params(p, 32, 32, 0);
    p->i_bframes = bframes;
    p->rc.b_mbtree = mbtree;
    p->rc.b_stat_read = 1;
    p->rc.psz_stat_in = stats_path.c_str();
    p->rc.b_stat_write = 0;
    static const int pyramid[4] = {-1, 0, 1, 2};
    if (pyramid[settings & 3] >= 0)
        p->i_b_pyramid = pyramid[settings & 3];
    if (settings & 4) {
        p->rc.i_vbv_maxrate = 150;
        p->rc.i_vbv_bufsize = 300;
    }
    if (settings & 8)
        p->analyse.i_weightp = 2;
    if (settings & 16)
        p->analyse.i_direct = 3;
    if (settings & 32) {
        p->rc.b_stat_write = 1;
        p->rc.psz_stat_out = out_path.c_str();
    }
}

// Rate settings on top (0: none).
void rate_of(zelk_params *p, int rate) {
    static const int bitrate[4] = {100, 10, 2000, 1};
    p->rc.i_bitrate = bitrate[rate & 3];
    if (rate & 4)
        p->rc.psz_zones = "1,3,b=0.3/4,5,q=40/6,9,b=3";
    if (rate & 8) {
        p->rc.i_qpmin = 24;
        p->rc.i_qpmax = 30;
    }
    if (rate & 16) {
        p->rc.f_qblur = 0;
        p->rc.f_cplxblur = 0;
    }
    if (rate & 32) {
        p->rc.f_ipratio = 4.0f;
        p->rc.f_pbratio = 0.25f;
    }
    if (rate & 64) {
        p->rc.i_qpstep = 1;
        p->rc.f_ratetol = 0.001f;
    }
    if ((rate & 128) && p->rc.i_vbv_bufsize) {
        p->rc.i_vbv_maxrate = p->rc.i_bitrate;
        p->rc.i_vbv_bufsize = p->rc.i_bitrate;
        p->rc.f_vbv_init = 0.1f;
    }
}

fuzz::rc_context *context_of(int bframes, bool mbtree, int settings) {
    // Kept for the whole run (and reachable at exit).
    static auto &contexts = *new std::map<int, fuzz::rc_context *>;
    const int key = (bframes * 2 + mbtree) * 64 + settings;
    auto it = contexts.find(key);
    if (it != contexts.end())
        return it->second;
    zelk_params p;
    settings_of(&p, bframes, mbtree, settings);
    auto *c = new fuzz::rc_context;
    if (!c->create(p)) {
        c->destroy();
        delete c;
        c = nullptr;
    }
    contexts[key] = c;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    stats_path = temp_dir() + "/zelk-fuzz-stats-" + std::to_string(getpid()) + ".stats";
    out_path = stats_path + ".out";
    atexit(remove_files);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int frames = in.ConsumeIntegralInRange(0, 6);
    const int bframes = in.ConsumeIntegralInRange(0, 2);
    const bool mbtree = in.ConsumeBool();
    const int settings = in.ConsumeIntegralInRange(0, 63);
    const int rate = in.ConsumeIntegral<uint8_t>();
    const std::string text = in.ConsumeRemainingBytesAsString();

    fuzz::rc_context *c = context_of(bframes, mbtree, settings);
    if (!c)
        return 0;
    zelk_params p;
    settings_of(&p, bframes, mbtree, settings);
    rate_of(&p, rate);
    if (c->validate(p) < 0)
        return 0;
    write_bytes(stats_path, text.data(), text.size());
    // The tree's file must exist to open; its records are given in memory below.
    write_bytes(stats_path + ".mbtree", nullptr, 0);
    c->validated.i_frame_count = frames;
    const int opened = c->open_ratecontrol();
    // Read (the tree's file is open): nothing is left behind should the input crash.
    unlink(stats_path.c_str());
    unlink((stats_path + ".mbtree").c_str());
    if (opened < 0) {
        c->close_ratecontrol();
        remove_files();
        return 0;
    }
    zelk_encoder *h = c->h;
    std::string tree;
    if (h->rc->mbtree_in) {
        tree = tree_records(text, h->mb.i_mb_count);
        if (!tree.empty()) {
            fclose(h->rc->mbtree_in);
            h->rc->mbtree_in = fmemopen(tree.data(), tree.size(), "rb");
            if (!h->rc->mbtree_in)
                abort();
        }
    }
    // An unknown count runs two frames past the first pass.
    c->second_pass(frames ? frames : h->rc->num_entries + 2);
    c->close_ratecontrol();
    remove_files();
    return 0;
}
