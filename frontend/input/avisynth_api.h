// The part of Avisynth's plain function interface that the Avisynth input uses: its records
// as the input reads them and the functions it looks up by name.
#pragma once
#include <cstdint>

extern "C" {

struct avs_clip;
struct avs_script_environment;

// A script value: type 'c' clip, 'b' boolean, 'i' integer, 's' text, 'e' error (the text
// is the message), 'v' void.
struct avs_value {
    int16_t type;
    int16_t array_size;
    union {
        void *clip;
        char boolean;
        int32_t integer;
        float floating_pt;
        const char *string;
        const avs_value *array;
    } d;
};

struct avs_video_info {
    int32_t width, height;
    uint32_t fps_numerator, fps_denominator;
    int32_t num_frames;
    int32_t pixel_type;
    int32_t audio_samples_per_second;
    int32_t sample_type;
    int64_t num_audio_samples;
    int32_t nchannels;
    int32_t image_type;  // 2: top field first, 4: field-based
};

struct avs_video_frame_buffer {
    uint8_t *data;
    int32_t data_size;
    long sequence_number;
    long refcount;
};

struct avs_video_frame {
    long refcount;
    avs_video_frame_buffer *vfb;
    int32_t offset, pitch, row_size, height;
    int32_t offset_u, offset_v, pitch_uv;
};

typedef const char *(*avs_clip_get_error_func)(avs_clip *);
typedef avs_script_environment *(*avs_create_script_environment_func)(int version);
typedef void (*avs_delete_script_environment_func)(avs_script_environment *);
typedef avs_video_frame *(*avs_get_frame_func)(avs_clip *, int n);
typedef const avs_video_info *(*avs_get_video_info_func)(avs_clip *);
typedef int (*avs_function_exists_func)(avs_script_environment *, const char *name);
typedef avs_value (*avs_invoke_func)(avs_script_environment *, const char *name, avs_value args,
                                     const char **arg_names);
typedef void (*avs_release_clip_func)(avs_clip *);
typedef void (*avs_release_value_func)(avs_value);
typedef void (*avs_release_video_frame_func)(avs_video_frame *);
typedef avs_clip *(*avs_take_clip_func)(avs_value, avs_script_environment *);

}
