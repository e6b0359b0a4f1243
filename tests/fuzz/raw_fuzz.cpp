// libFuzzer target: the raw input's sizes and colour space (--input-res, --input-csp, or
// the size in the file name) and its frames.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "frontend/input/picture.h"
#include "frontend/input/raw.h"
#include "fuzz_file.h"

using namespace zelk;

// Draws the two option strings and a piece of the file name first, then writes the remaining bytes
// to a temporary file as the video. A successful open leads to at most eight frame reads into one
// picture, ending at the first failure. The picture is released before the reader is closed, and
// the file is removed on return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string res = in.ConsumeRandomLengthString(32);
    std::string csp = in.ConsumeRandomLengthString(16);
    std::string name_part = in.ConsumeRandomLengthString(24);
    bool use_res = in.ConsumeBool(), use_csp = in.ConsumeBool();
    // A slash would point into another directory and a zero byte would cut off the .yuv ending.
    for (char &c : name_part)
        if (c == '/' || c == 0)
            c = '_';
    std::string rest = in.ConsumeRemainingBytesAsString();
    fuzz::temp_file file(reinterpret_cast<const uint8_t *>(rest.data()), rest.size(),
                         ("-" + name_part + ".yuv").c_str());
    fe_input_options opt{};
    opt.psz_resolution = use_res ? res.c_str() : nullptr;
    opt.psz_colorspace = use_csp ? csp.c_str() : nullptr;
    void *handle = nullptr;
    fe_video_info info{};
    if (raw_input_open_file(file.path.c_str(), &handle, &info, &opt))
        return 0;
    // At most 65536 pixels, such as 256x256.
    if (info.i_width > 0 && info.i_height > 0 && (int64_t)info.i_width * info.i_height <= 1 << 16) {
        fe_picture pic{};
        if (!fe_picture_alloc(&pic, info.i_csp, info.i_width, info.i_height)) {
            for (int frame = 0; frame < 8 && !raw_input_read_frame(&pic, handle, frame); frame++) {
            }
            fe_picture_clean(&pic);
        }
    }
    raw_input_close_file(handle);
    return 0;
}
