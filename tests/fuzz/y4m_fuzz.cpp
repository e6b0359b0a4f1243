// libFuzzer target: the YUV4MPEG2 reader, stream header, frame headers and frames.
#include "frontend/input/picture.h"
#include "frontend/input/y4m.h"
#include "fuzz_file.h"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::temp_file file(data, size, ".y4m");
    void *handle = nullptr;
    fe_video_info info{};
    if (y4m_open_file(file.path.c_str(), &handle, &info, nullptr))
        return 0;
    // Small pictures only: a large size in the header would just be a slow allocation.
    if (info.i_width > 0 && info.i_height > 0 && (int64_t)info.i_width * info.i_height <= 1 << 16) {
        fe_picture pic{};
        if (!fe_picture_alloc(&pic, info.i_csp, info.i_width, info.i_height)) {
            for (int frame = 0; frame < 8 && !y4m_read_frame(&pic, handle, frame); frame++) {
            }
            fe_picture_clean(&pic);
        }
    }
    y4m_close_file(handle);
    return 0;
}
