/* zelk: H.264/AVC video encoder library. The one header a library user includes. */
#ifndef ZELK_H
#define ZELK_H

#include <stdarg.h>
#include <stdint.h>

#if defined(ZELK_BUILDING_LIBRARY)
#define ZELK_API __attribute__((visibility("default")))
#else
#define ZELK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ZELK_VERSION_TEXT "0.1.0"

/* CPU flags: one bit each. */
#define ZELK_CPU_CACHE32          0x000001u
#define ZELK_CPU_CACHE64          0x000002u
#define ZELK_CPU_ALTIVEC          0x000004u
#define ZELK_CPU_MMX              0x000008u
#define ZELK_CPU_MMX2             0x000010u
#define ZELK_CPU_SSE              0x000020u
#define ZELK_CPU_SSE2             0x000040u
#define ZELK_CPU_SSE2SLOW         0x000080u
#define ZELK_CPU_SSE2FAST         0x000100u
#define ZELK_CPU_SSE3             0x000200u
#define ZELK_CPU_SSSE3            0x000400u
#define ZELK_CPU_FASTSHUFFLE      0x000800u
#define ZELK_CPU_SLOW_MOD4_STACK  0x001000u
#define ZELK_CPU_SSE4             0x002000u
#define ZELK_CPU_SSE42            0x004000u
#define ZELK_CPU_SSEMISALIGN      0x008000u
#define ZELK_CPU_LZCNT            0x010000u
#define ZELK_CPU_ARMV6            0x020000u
#define ZELK_CPU_NEON             0x040000u
#define ZELK_CPU_FAST_NEON_MRC    0x080000u
#define ZELK_CPU_SLOWCTZ          0x100000u
#define ZELK_CPU_SLOWATOM         0x200000u

/* Colour spaces: the code is the low byte. */
#define ZELK_CSP_MASK   0x00ff
#define ZELK_CSP_I420   0x0001
#define ZELK_CSP_YV12   0x0002
#define ZELK_CSP_NV12   0x0003
#define ZELK_CSP_VFLIP  0x1000 /* rows are stored bottom-up */

/* Frame types. */
#define ZELK_FRAME_AUTO   0
#define ZELK_FRAME_IDR    1
#define ZELK_FRAME_I      2
#define ZELK_FRAME_P      3
#define ZELK_FRAME_B_REF  4
#define ZELK_FRAME_B      5
#define ZELK_FRAME_KEY    6

/* Log levels. */
#define ZELK_LOG_NONE     (-1)
#define ZELK_LOG_ERROR    0
#define ZELK_LOG_WARNING  1
#define ZELK_LOG_INFO     2
#define ZELK_LOG_DEBUG    3

/* Quantisation-matrix kinds. */
#define ZELK_CQM_FLAT    0
#define ZELK_CQM_JVT     1
#define ZELK_CQM_CUSTOM  2

/* Rate-control methods. */
#define ZELK_RC_CQP  0
#define ZELK_RC_CRF  1
#define ZELK_RC_ABR  2

/* NAL HRD signalling. */
#define ZELK_NAL_HRD_NONE  0
#define ZELK_NAL_HRD_VBR   1
#define ZELK_NAL_HRD_CBR   2

/* Analysis partition bits. */
#define ZELK_ANALYSE_I4x4        0x0001
#define ZELK_ANALYSE_I8x8        0x0002
#define ZELK_ANALYSE_PSUB16x16   0x0010
#define ZELK_ANALYSE_PSUB8x8     0x0020
#define ZELK_ANALYSE_BSUB16x16   0x0100

#define ZELK_KEYINT_MAX_INFINITE (1 << 30)

#define ZELK_REF_MAX     16
#define ZELK_THREAD_MAX  128

typedef struct zelk_encoder zelk_encoder;

/* NAL unit priorities (nal_ref_idc). */
#define ZELK_NAL_PRIORITY_DISPOSABLE  0
#define ZELK_NAL_PRIORITY_LOW         1
#define ZELK_NAL_PRIORITY_HIGH        2
#define ZELK_NAL_PRIORITY_HIGHEST     3

/* NAL unit types. */
#define ZELK_NAL_SLICE      1
#define ZELK_NAL_SLICE_IDR  5
#define ZELK_NAL_SEI        6
#define ZELK_NAL_SPS        7
#define ZELK_NAL_PPS        8
#define ZELK_NAL_AUD        9
#define ZELK_NAL_FILLER     12

/* One coded NAL unit. Before packaging payload/i_payload_size describe the RBSP
   (without the header byte); after packaging, the complete unit with its start
   code or 4-byte size prefix. The units of one call lie back to back. */
typedef struct zelk_nal {
    int32_t i_ref_idc;
    int32_t i_type;
    int32_t b_long_start_code;  /* Annex B start code 00 00 00 01 (else 00 00 01) */
    int32_t i_first_mb;         /* slices: first macroblock address */
    int32_t i_last_mb;          /* slices: last macroblock address */
    int32_t i_payload_size;
    uint8_t *payload;
} zelk_nal;

typedef struct zelk_params zelk_params;

/* One rate-control zone. */
typedef struct zelk_zone {
    int32_t i_start;
    int32_t i_end;
    int32_t b_force_qp;
    int32_t i_qp;
    float f_bitrate_factor;
    zelk_params *param;
} zelk_zone;

struct zelk_params {
    uint32_t cpu;
    int32_t i_threads;
    int32_t b_sliced_threads;
    int32_t b_deterministic;
    int32_t i_sync_lookahead;

    int32_t i_width;
    int32_t i_height;
    int32_t i_csp;
    int32_t i_level_idc;
    int32_t i_frame_count;
    int32_t i_nal_hrd;

    struct {
        int32_t i_sar_height;
        int32_t i_sar_width;
        int32_t i_overscan;
        int32_t i_videoformat;
        int32_t b_fullrange;
        int32_t i_colorprim;
        int32_t i_transfer;
        int32_t i_colormatrix;
        int32_t i_chromaloc;
    } vui;

    int32_t i_ref;
    int32_t i_dpb_size;
    int32_t i_keyint;
    int32_t i_min_keyint;
    int32_t i_scenecut;
    int32_t b_intra_refresh;
    int32_t i_bframes;
    int32_t i_b_adapt;
    int32_t i_b_bias;
    int32_t i_b_pyramid;
    int32_t i_open_gop;

    int32_t b_deblock;
    int32_t i_deblock_alpha;
    int32_t i_deblock_beta;

    int32_t b_cabac;
    int32_t i_cabac_idc;

    int32_t b_interlaced;
    int32_t b_constrained_intra;

    int32_t i_cqm;
    const char *psz_cqm_file;
    uint8_t cqm4iy[16];
    uint8_t cqm4ic[16];
    uint8_t cqm4py[16];
    uint8_t cqm4pc[16];
    uint8_t cqm8i[64];
    uint8_t cqm8p[64];

    void (*log_callback)(void *priv, int level, const char *fmt, va_list args);
    void *log_private;
    int32_t i_log_level;
    int32_t b_visualize;
    const char *psz_dump_yuv;

    struct {
        int32_t i_intra_partitions;
        int32_t i_inter_partitions;
        int32_t b_8x8dct;
        int32_t i_weightp;
        int32_t b_weightb;
        int32_t i_direct;
        int32_t i_chroma_qp_offset;
        int32_t i_me_method;
        int32_t i_me_range;
        int32_t i_mv_range;
        int32_t i_mv_range_thread;
        int32_t i_subme;
        int32_t b_chroma_me;
        int32_t b_mixed_refs;
        int32_t i_trellis;
        int32_t b_fast_pskip;
        int32_t b_dct_decimate;
        int32_t i_nr;
        float f_psy_rd;
        float f_psy_trellis;
        int32_t b_psy;
        int32_t i_deadzone_inter;
        int32_t i_deadzone_intra;
        int32_t b_psnr;
        int32_t b_ssim;
    } analyse;

    struct {
        int32_t i_rc_method;
        int32_t i_qp;
        int32_t i_qpmin;
        int32_t i_qpmax;
        int32_t i_qpstep;
        int32_t i_bitrate;
        float f_crf;
        float f_crf_max;
        float f_ratetol;
        int32_t i_vbv_maxrate;
        int32_t i_vbv_bufsize;
        float f_vbv_init;
        float f_ipratio;
        float f_pbratio;
        int32_t i_aq_mode;
        float f_aq_strength;
        int32_t b_mbtree;
        int32_t i_rc_lookahead;
        int32_t b_stat_write;
        const char *psz_stat_out;
        int32_t b_stat_read;
        const char *psz_stat_in;
        float f_qcomp;
        float f_qblur;
        float f_cplxblur;
        zelk_zone *zones;
        int32_t i_zones;
        const char *psz_zones;
    } rc;

    int32_t b_aud;
    int32_t b_repeat_headers;
    int32_t b_annexb;
    int32_t i_sps_id;
    int32_t b_vfr_input;
    uint32_t i_fps_num;
    uint32_t i_fps_den;
    uint32_t i_timebase_num;
    uint32_t i_timebase_den;
    int32_t b_dts_compress;
    int32_t b_tff;
    int32_t b_pic_struct;
    int32_t b_fake_interlaced;

    int32_t i_slice_max_size;
    int32_t i_slice_max_mbs;
    int32_t i_slices;

    void (*release_callback)(zelk_params *param);
    void (*nal_callback)(zelk_encoder *h, zelk_nal *nal);
};

/* Picture planes. */
typedef struct zelk_image {
    int32_t i_csp;
    int32_t i_plane_count;
    int32_t i_stride[4];
    uint8_t *plane[4];
} zelk_image;

/* Annex C times of a coded picture, in seconds. */
typedef struct zelk_hrd_timing {
    double cpb_initial_arrival_time;
    double cpb_final_arrival_time;
    double cpb_removal_time;
    double dpb_output_time;
} zelk_hrd_timing;

typedef struct zelk_picture {
    int32_t i_type;
    int32_t i_qp_plus1;
    int32_t i_pic_struct;
    int32_t b_keyframe;
    int64_t i_pts;
    int64_t i_dts;
    zelk_params *param;
    zelk_image image;
    float *mb_qp_offsets;
    void (*mb_qp_offsets_release)(void *);
    zelk_hrd_timing hrd_timing;
    void *opaque;
} zelk_picture;

/* The limits of one level (H.264 Annex A). */
typedef struct zelk_level_limit {
    int32_t level_idc;   /* 9 stands for level 1b */
    int32_t mbps;        /* macroblocks per second */
    int32_t frame_size;  /* macroblocks per frame */
    int32_t dpb;         /* decoded picture buffer, bytes */
    int32_t bitrate;     /* kbit/s */
    int32_t cpb;         /* kbit */
    int32_t mv_range;    /* largest vertical vector component, luma samples */
    int32_t mvs_per_2mb; /* 64: no limit */
    int32_t slice_rate;  /* 0: no limit */
    int32_t mincr;
    int32_t bipred8x8;   /* 1: no bi-prediction below 8x8 */
    int32_t direct8x8;   /* 1: direct_8x8_inference required */
    int32_t frame_only;  /* 1: frame_mbs_only required */
} zelk_level_limit;

/* Every level the encoder writes, in search order (1b after 1), ended by a row whose
   level_idc is 0. */
ZELK_API extern const zelk_level_limit zelk_level_limits[17];

/* Fills the record with the defaults (and the detected CPU flags). */
ZELK_API void zelk_params_init_defaults(zelk_params *param);
/* Fills the defaults, then applies a preset and a list of tunes (either may be NULL).
   0, or -1 for an unknown preset or tune. */
ZELK_API int zelk_params_apply_preset(zelk_params *param, const char *preset, const char *tune);
/* Sets the option named by key from a text value (NULL: none given). 0, -1 for an
   unknown key, -2 for a bad or missing value. Stored texts are strdup copies; the
   texts they replace are not released. */
ZELK_API int zelk_params_set_by_key(zelk_params *param, const char *key, const char *value);
/* Lowers the analysis settings of a first pass that only writes statistics. */
ZELK_API void zelk_params_apply_fast_first_pass(zelk_params *param);
/* Removes what the profile (NULL: none) does not allow; -1 for what cannot be removed. */
ZELK_API int zelk_params_limit_to_profile(zelk_params *param, const char *profile);

/* Opens an encoder with a copy of the parameters; NULL after an error message. */
ZELK_API zelk_encoder *zelk_encoder_open(zelk_params *param);
/* SPS, PPS and the version SEI as packaged units; bytes, or -1. The units stay valid until
   the next call on the encoder. */
ZELK_API int zelk_encoder_headers(zelk_encoder *h, zelk_nal **pp_nal, int *pi_nal);
/* Takes one picture (NULL: flush), returns the units of one finished picture: bytes, 0 when
   nothing is finished yet, or -1. */
ZELK_API int zelk_encoder_encode(zelk_encoder *h, zelk_nal **pp_nal, int *pi_nal, zelk_picture *pic_in,
                                 zelk_picture *pic_out);
/* Pictures accepted and not yet returned. */
ZELK_API int zelk_encoder_pending_frames(zelk_encoder *h);
/* Changes the reconfigurable settings; 0, or negative when refused (nothing changes). */
ZELK_API int zelk_encoder_reconfigure(zelk_encoder *h, zelk_params *param);
/* Copies the active parameters. */
ZELK_API void zelk_encoder_parameters(zelk_encoder *h, zelk_params *param);
/* Restarts the periodic intra refresh at the next P picture. */
ZELK_API void zelk_encoder_intra_refresh(zelk_encoder *h);
/* Marks references with a pts at or after pts as lost; 0, or -1 when not supported. */
ZELK_API int zelk_encoder_invalidate_reference(zelk_encoder *h, int64_t pts);
/* Prints the statistics and releases the encoder. */
ZELK_API void zelk_encoder_close(zelk_encoder *h);

/* Sets every field of the picture to zero. */
ZELK_API void zelk_picture_reset(zelk_picture *pic);
/* Allocates one block holding all planes of a picture; 0 or -1. */
ZELK_API int zelk_picture_allocate_planes(zelk_picture *pic, int csp, int width, int height);
/* Releases the planes of zelk_picture_allocate_planes and resets the record. */
ZELK_API void zelk_picture_release_planes(zelk_picture *pic);

#ifdef __cplusplus
}
#endif

#endif
