// libFuzzer target: the macroblock-tree statistics file of a second pass, read record by
// record as the encoder reads it on input (with the read-ahead of a B-pyramid), and the
// offsets it gives used by rate control over every picture. Each input is the tree's file,
// read from memory by rate control opened on contexts made once, in three settings: two
// B-frames with a pyramid, the same with VBV (the offsets' weights), and no B-frames. The
// statistics file in front of it comes from a real first pass of each setting encoded once
// at start-up.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_encode.h"
#include "fuzz_rc.h"

namespace {

constexpr int kFrames = 6;

struct variant {
    const char *name;
    int bframes;
    bool vbv;
    std::string stats_path;
    fuzz::rc_context context;
};
variant variants[] = {{"pass1", 2, false, {}, {}}, {"pass1_vbv", 2, true, {}, {}}, {"pass1_no_bframes", 0, false, {}, {}}};

std::string temp_dir() {
    const char *dir = getenv("TMPDIR");
    if (dir && *dir)
        return dir;
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

void remove_files() {
    for (const variant &v : variants) {
        unlink(v.stats_path.c_str());
        unlink((v.stats_path + ".mbtree").c_str());
    }
}

// The first pass of a setting, and the second pass's context on its statistics.
void prepare(variant &v) {
    v.stats_path = temp_dir() + "/zelk-fuzz-mbtree-" + std::to_string(getpid()) + "-" + v.name + ".stats";
    zelk_params p;
    fuzz::small_params(&p, 32, 32, kFrames);
    p.i_bframes = v.bframes;
    p.rc.b_mbtree = 1;
    p.rc.b_stat_write = 1;
    p.rc.psz_stat_out = v.stats_path.c_str();
    if (fuzz::encode_frames(&p, kFrames) < 0)
        abort();
    // With ZELK_FUZZ_SEED_DIR set, copies of the first pass's files are kept there as seeds.
    if (const char *dir = getenv("ZELK_FUZZ_SEED_DIR")) {
        const std::string cp = "cp '" + v.stats_path + "' '" + dir + "/" + v.name + ".stats' && cp '" + v.stats_path +
                               ".mbtree' '" + dir + "/" + v.name + ".mbtree'";
        if (system(cp.c_str()))
            abort();
    }
    // Each input replaces the tree's records; the file stays for the open.
    FILE *f = fopen((v.stats_path + ".mbtree").c_str(), "wb");
    if (!f)
        abort();
    fclose(f);

    p.rc.b_stat_write = 0;
    p.rc.psz_stat_out = nullptr;
    p.rc.b_stat_read = 1;
    p.rc.psz_stat_in = v.stats_path.c_str();
    if (v.vbv) {
        p.rc.i_vbv_maxrate = 150;
        p.rc.i_vbv_bufsize = 300;
    }
    if (!v.context.create(p) || v.context.open_ratecontrol() < 0)
        abort();
    v.context.close_ratecontrol();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    atexit(remove_files);
    for (variant &v : variants)
        prepare(v);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    for (variant &v : variants) {
        fuzz::rc_context &c = v.context;
        if (c.open_ratecontrol() < 0)
            abort();
        zelk_encoder *h = c.h;
        if (size) {
            fclose(h->rc->mbtree_in);
            h->rc->mbtree_in = fmemopen(bytes.data(), bytes.size(), "rb");
            if (!h->rc->mbtree_in)
                abort();
        }
        c.second_pass(kFrames);
        c.close_ratecontrol();
    }
    return 0;
}
