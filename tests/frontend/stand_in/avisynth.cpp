// A stand-in for the Avisynth library, built for the Avisynth input's tests only: it exports
// the functions the input looks up. "Import" reads a one-line script:
//   clip <width> <height> <frames> <pixel type, hex> <image type> [<frame that fails>]
//   int <number> | error <message>
// "DSS2" opens any file as a 16x16 YV12 clip of 3 frames, "FFmpegSource2" always fails,
// "Weave" pairs fields into frames; every other function is missing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/input/avisynth_api.h"

namespace {

// Clips live on the heap behind a reference count and travel either inside an avs_value or as an
// avs_clip pointer, which is the same object cast to the API's type. avs_invoke creates a clip and
// returns a value holding one reference; avs_take_clip adds another, and the two release functions
// each give one back until the clip is deleted. Frames are computed on request from the clip's
// properties and the frame number, so a caller can predict a byte without a reference file.
// Environments carry no data and are merely counted, which lets a test see whether they were given
// back.
struct stand_in_clip {
    avs_video_info vi;
    int refcount;
    // Frame number for which avs_get_frame fails; -1 leaves the frames numbered from 0 readable.
    int bad_frame;
    // Describes the last avs_get_frame only: each call clears it first, and empty is reported as
    // null.
    std::string error;
};

// The text is duplicated because callers pass either a literal or a local buffer that is gone once
// avs_invoke returns.
avs_value error_value(const char *message) {
    avs_value v{};
    v.type = 'e';
    v.d.string = strdup(message);  // released with the value
    return v;
}

// The value counts as one holder, so a clip fresh from new_clip goes from 0 to 1 here.
avs_value clip_value(stand_in_clip *c) {
    avs_value v{};
    v.type = 'c';
    v.d.clip = c;
    c->refcount++;
    return v;
}

// The empty parentheses zero the whole object, so the count starts at 0 and the clip must be
// wrapped by clip_value to gain an owner.
stand_in_clip *new_clip(int w, int h, int frames, int pixel_type, int image_type, int bad_frame) {
    stand_in_clip *c = new stand_in_clip();
    c->vi.width = w;
    c->vi.height = h;
    c->vi.fps_numerator = 25;
    c->vi.fps_denominator = 1;
    c->vi.num_frames = frames;
    c->vi.pixel_type = pixel_type;
    c->vi.image_type = image_type;
    c->bad_frame = bad_frame;
    return c;
}

void unref(stand_in_clip *c) {
    if (c && --c->refcount == 0)
        delete c;
}

int live_environments;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int stand_in_live_environments() { return live_environments; }

__attribute__((visibility("default"))) const char *avs_clip_get_error(avs_clip *clip) {
    stand_in_clip *c = reinterpret_cast<stand_in_clip *>(clip);
    return c->error.empty() ? nullptr : c->error.c_str();
}

// Versions other than 2 get null and leave the count alone. The allocated int only serves as a
// distinct, non-null handle.
__attribute__((visibility("default"))) avs_script_environment *avs_create_script_environment(int version) {
    if (version != 2)
        return nullptr;
    live_environments++;
    return reinterpret_cast<avs_script_environment *>(new int(0));
}

__attribute__((visibility("default"))) void avs_delete_script_environment(avs_script_environment *env) {
    live_environments--;
    delete reinterpret_cast<int *>(env);
}

// AVISource and MPEG2Source are absent from this list, which is how the tests reach the "not
// found" messages.
__attribute__((visibility("default"))) int avs_function_exists(avs_script_environment *, const char *name) {
    return !strcmp(name, "Import") || !strcmp(name, "Weave") || !strcmp(name, "FFmpegSource2") ||
           !strcmp(name, "DSS2");
}

__attribute__((visibility("default"))) avs_value avs_invoke(avs_script_environment *, const char *name,
                                                             avs_value arg, const char **) {
    if (!strcmp(name, "Import")) {
        FILE *f = arg.type == 's' ? fopen(arg.d.string, "r") : nullptr;
        if (!f)
            return error_value("Import: couldn't open the script");
        char kind[32] = "", rest[256] = "";
        // The first word goes to kind and the remainder of the line to rest: "clip 32 16 5
        // A0000008 0" gives "clip" and "32 16 5 A0000008 0", with n = 2. The widths leave room for
        // the terminating zero.
        int n = fscanf(f, "%31s %255[^\n]", kind, rest);
        fclose(f);
        if (n >= 1 && !strcmp(kind, "clip")) {
            int w = 0, h = 0, frames = 0, image = 0, bad = -1;
            unsigned type = 0;
            // Five fields are required; without the sixth, bad keeps its -1. The type is read as
            // unsigned because A0000008 does not fit a positive int.
            if (sscanf(rest, "%d %d %d %x %d %d", &w, &h, &frames, &type, &image, &bad) < 5)
                return error_value("Import: bad clip line");
            stand_in_clip *c = new_clip(w, h, frames, (int)type, image, bad);
            avs_value v = clip_value(c);
            return v;
        }
        if (n == 2 && !strcmp(kind, "int")) {
            avs_value v{};
            v.type = 'i';
            v.d.integer = atoi(rest);
            return v;
        }
        return error_value(n == 2 && !strcmp(kind, "error") ? rest : "Import: unknown script");
    }
    if (!strcmp(name, "DSS2") && arg.type == 's')
        return clip_value(new_clip(16, 16, 3, (int)0xA0000008u, 0, -1));
    if (!strcmp(name, "FFmpegSource2"))
        return error_value("FFmpegSource2: no index");
    // A 32x8 clip of 10 fields becomes 32x16 with 5 frames, and image type 6 becomes 2 as bit 4 is
    // cleared. The source keeps its reference, so the caller still releases arg.
    if (!strcmp(name, "Weave") && arg.type == 'c') {
        const stand_in_clip *src = static_cast<stand_in_clip *>(arg.d.clip);
        return clip_value(new_clip(src->vi.width, src->vi.height * 2, src->vi.num_frames / 2, src->vi.pixel_type,
                                   src->vi.image_type & ~4, src->bad_frame));
    }
    return error_value("there is no function of that name");
}

// The clip gets its own reference, so the value can be released first without destroying it.
__attribute__((visibility("default"))) avs_clip *avs_take_clip(avs_value v, avs_script_environment *) {
    stand_in_clip *c = static_cast<stand_in_clip *>(v.d.clip);
    c->refcount++;
    return reinterpret_cast<avs_clip *>(c);
}

__attribute__((visibility("default"))) void avs_release_clip(avs_clip *clip) {
    unref(reinterpret_cast<stand_in_clip *>(clip));
}

__attribute__((visibility("default"))) void avs_release_value(avs_value v) {
    if (v.type == 'c')
        unref(static_cast<stand_in_clip *>(v.d.clip));
    else if (v.type == 'e')
        free(const_cast<char *>(v.d.string));
}

__attribute__((visibility("default"))) const avs_video_info *avs_get_video_info(avs_clip *clip) {
    return &reinterpret_cast<stand_in_clip *>(clip)->vi;
}

// Frame n: planar 4:2:0 with Y = x + 2y + n, U = 64 + n, V = 192 - n, rows padded to a
// pitch of width + 16; interleaved types get one plane of (x + y + n) bytes.
__attribute__((visibility("default"))) avs_video_frame *avs_get_frame(avs_clip *clip, int n) {
    stand_in_clip *c = reinterpret_cast<stand_in_clip *>(clip);
    c->error.clear();
    if (n == c->bad_frame) {
        c->error = "stand-in failure";
        return nullptr;
    }
    const int w = c->vi.width, h = c->vi.height;
    const bool planar = (c->vi.pixel_type & (int)0x80000000u) != 0;
    // For interleaved types: 50000002 has bit 2 set and takes 4 bytes, 50000001 takes 3, and
    // 60000004 falls through to 2.
    const int bytes_per_pixel = (c->vi.pixel_type & 2) ? 4 : (c->vi.pixel_type & 1) ? 3 : 2;
    avs_video_frame *f = new avs_video_frame();
    f->vfb = new avs_video_frame_buffer();
    f->pitch = planar ? w + 16 : w * bytes_per_pixel;
    f->pitch_uv = planar ? w / 2 + 8 : 0;
    // For a 32x16 planar clip the pitches are 48 and 24, so Y takes 768 bytes and each chroma
    // plane 192. V then starts at 768, U at 960, and the buffer holds 1152 bytes.
    const int y_size = f->pitch * h, uv_size = f->pitch_uv * (h / 2);
    f->vfb->data_size = y_size + 2 * uv_size;
    f->vfb->data = new uint8_t[f->vfb->data_size];
    f->offset = 0;
    f->offset_v = y_size;  // YV12 keeps V before U in memory
    f->offset_u = y_size + uv_size;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < f->pitch; x++)
            f->vfb->data[y * f->pitch + x] = (uint8_t)(planar ? x + 2 * y + n : x + y + n);
    if (planar) {
        memset(f->vfb->data + f->offset_u, 64 + n, (size_t)uv_size);
        memset(f->vfb->data + f->offset_v, 192 - n, (size_t)uv_size);
    }
    return f;
}

// Frame, buffer record and pixel data are three allocations, so the data must go before the record
// that points to it.
__attribute__((visibility("default"))) void avs_release_video_frame(avs_video_frame *f) {
    if (!f)
        return;
    delete[] f->vfb->data;
    delete f->vfb;
    delete f;
}

}
