// libFuzzer target: timecode files (v1 and v2) with a timebase option, wrapped around a
// small source, and the timestamps of the frames read through them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <string>

#include "frontend/input/picture.h"
#include "frontend/input/timecode.h"
#include "fuzz_file.h"

using namespace zelk;

namespace {

int source_frames;
int source_read(fe_picture *, void *, int frame) { return frame < source_frames ? 0 : -1; }
int source_close(void *) { return 0; }
const fe_input source = {nullptr, fe_picture_alloc, source_read, nullptr, fe_picture_clean, source_close};

const uint32_t kRates[][2] = {{25, 1}, {30000, 1001}, {24000, 1001}, {1, 1}, {60, 1}, {4294967295u, 1}};

// A v1 file's table holds one entry per frame its ranges name, so a short file can ask
// for gigabytes; such files are valid but only slow the search, and are skipped. The
// version line is read as the reader reads it (any spacing, "v01"), so only files the
// reader takes for v2 keep their long numbers.
bool names_huge_frame_count(const std::string &text) {
    int version = 0;
    if (sscanf(text.c_str(), "# timecode format v%d", &version) == 1 && version == 2)
        return false;
    int run = 0;
    for (char c : text)
        if ((run = (c >= '0' && c <= '9') ? run + 1 : 0) >= 8)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    bool use_timebase = in.ConsumeBool();
    std::string timebase = use_timebase ? in.ConsumeRandomLengthString(24) : std::string();
    int rate = in.ConsumeIntegralInRange<int>(0, 5);
    source_frames = in.ConsumeIntegralInRange<int>(0, 40);
    std::string text = in.ConsumeRemainingBytesAsString();
    if (names_huge_frame_count(text))
        return 0;
    fuzz::temp_file file(reinterpret_cast<const uint8_t *>(text.data()), text.size(), ".tc");

    fe_active_input = source;
    int wrapped = 0;
    void *handle = &wrapped;
    fe_video_info info{};
    info.i_csp = FE_CSP_I420;
    info.i_width = 16;
    info.i_height = 8;
    info.i_fps_num = kRates[rate][0];
    info.i_fps_den = kRates[rate][1];
    fe_input_options opt{};
    opt.psz_timebase = use_timebase ? timebase.c_str() : nullptr;
    if (timecode_open_file(file.path.c_str(), &handle, &info, &opt) == 0) {
        fe_picture pic{};
        if (!timecode_input.picture_alloc(&pic, info.i_csp, info.i_width, info.i_height)) {
            for (int frame = 0; frame < 48 && !timecode_read_frame(&pic, handle, frame); frame++)
                timecode_release_frame(&pic, handle);
            timecode_input.picture_clean(&pic);
        }
        timecode_close_file(handle);
    }
    timecode_input.picture_alloc = nullptr;
    timecode_input.picture_clean = nullptr;
    return 0;
}
