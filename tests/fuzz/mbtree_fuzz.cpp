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
    std::string stats_text;  // the first pass's statistics
    fuzz::rc_context context;
};
variant variants[] = {{"pass1", 2, false, {}, {}, {}},
                      {"pass1_vbv", 2, true, {}, {}, {}},
                      {"pass1_no_bframes", 0, false, {}, {}, {}}};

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

void write_bytes(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()))
        abort();
    fclose(f);
}

// Rate control opened on the first pass's statistics and an empty tree's file, both removed
// once open (nothing is left behind should an input crash): 0 or -1.
int open_second_pass(variant &v) {
    write_bytes(v.stats_path, v.stats_text);
    write_bytes(v.stats_path + ".mbtree", "");
    const int ret = v.context.open_ratecontrol();
    remove_files();
    return ret;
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
    FILE *f = fopen(v.stats_path.c_str(), "rb");
    if (!f)
        abort();
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
        v.stats_text.append(buf, n);
    fclose(f);
    remove_files();

    p.rc.b_stat_write = 0;
    p.rc.psz_stat_out = nullptr;
    p.rc.b_stat_read = 1;
    p.rc.psz_stat_in = v.stats_path.c_str();
    if (v.vbv) {
        p.rc.i_vbv_maxrate = 150;
        p.rc.i_vbv_bufsize = 300;
    }
    if (!v.context.create(p) || open_second_pass(v) < 0)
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
        if (open_second_pass(v) < 0)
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
