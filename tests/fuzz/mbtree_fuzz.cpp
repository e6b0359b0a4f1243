// libFuzzer target: the macroblock-tree statistics file of a second pass, behind a valid
// statistics file that a first pass writes once at start-up.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "fuzz_encode.h"
#include "fuzz_file.h"

namespace {
constexpr int kFrames = 6;
std::string stats_text;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string name = "/tmp/zelk-fuzz-pass1-" + std::to_string(getpid()) + ".stats";
    zelk_params p;
    fuzz::small_params(&p, 32, 32, kFrames);
    p.i_bframes = 2;
    p.rc.b_mbtree = 1;
    p.rc.b_stat_write = 1;
    p.rc.psz_stat_out = name.c_str();
    if (fuzz::encode_frames(&p, kFrames) < 0)
        abort();
    FILE *f = fopen(name.c_str(), "rb");
    if (!f)
        abort();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        stats_text.append(buf, n);
    fclose(f);
    // With ZELK_FUZZ_SEED_DIR set, the first pass's files are kept there as seeds.
    if (const char *dir = getenv("ZELK_FUZZ_SEED_DIR")) {
        rename(name.c_str(), (std::string(dir) + "/pass1.stats").c_str());
        rename((name + ".mbtree").c_str(), (std::string(dir) + "/pass1.stats.mbtree").c_str());
    }
    unlink(name.c_str());
    unlink((name + ".mbtree").c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::temp_file stats(reinterpret_cast<const uint8_t *>(stats_text.data()), stats_text.size(), ".stats");
    fuzz::temp_file tree(data, size, ".stats.mbtree");
    zelk_params p;
    fuzz::small_params(&p, 32, 32, kFrames);
    p.i_bframes = 2;
    p.rc.b_mbtree = 1;
    p.rc.b_stat_read = 1;
    p.rc.psz_stat_in = stats.path.c_str();
    p.rc.b_stat_write = 0;
    fuzz::encode_frames(&p, kFrames);
    return 0;
}
