// libFuzzer target: the two-pass statistics file, read by a second pass's open and used for
// a few frames of a tiny encode (with and without B-frames and the macroblock tree): the
// whole encoder's use of the file (the lookahead's frame types, reference lists, direct
// mode). stats_fuzz drives rate control alone, far faster; its inputs carry two more bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_encode.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    int frames = in.ConsumeIntegralInRange(0, 6);
    int bframes = in.ConsumeIntegralInRange(0, 2);
    bool mbtree = in.ConsumeBool();
    std::string text = in.ConsumeRemainingBytesAsString();
    fuzz::temp_file stats(reinterpret_cast<const uint8_t *>(text.data()), text.size(), ".stats");
    // A macroblock-tree file of zero records: reads past it fail cleanly.
    fuzz::temp_file tree(nullptr, 0, ".stats.mbtree");

    zelk_params p;
    fuzz::small_params(&p, 32, 32, frames);
    p.i_bframes = bframes;
    p.rc.b_mbtree = mbtree;
    p.rc.b_stat_read = 1;
    p.rc.psz_stat_in = stats.path.c_str();
    p.rc.b_stat_write = 0;
    fuzz::encode_frames(&p, frames ? frames : 3);
    return 0;
}
