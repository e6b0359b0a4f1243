// Statistics: per-picture counters filled while a picture is coded, running totals per
// slice type updated at each frame end, and the lines printed at close.
#pragma once
#include <cstddef>
#include <cstdint>

struct zelk_encoder;

namespace zelk {

constexpr int STATS_MB_KINDS = 19;  // macroblock kinds
constexpr int STATS_PART_KINDS = 17;

struct zelk_frame_stats {
    int32_t i_bits_mv;
    int32_t i_bits_texture;
    int32_t i_bits_misc;
    int32_t i_mb_kind_count[STATS_MB_KINDS];
    int32_t i_mb_intra;
    int32_t i_mb_inter;
    int32_t i_mb_skipped;
    int32_t i_mb_count_transform8x8[2];
    int32_t i_mb_ref_use[2][32];
    int32_t i_mb_partition_use[STATS_PART_KINDS];
    int32_t i_mb_coded_blocks[6];
    int32_t i_mb_intra_modes[4][13];
    int32_t i_direct_votes[2];
    int64_t i_plane_ssd[3];
    double f_ssim_sum;
};

struct zelk_stats {
    zelk_frame_stats frame;
    int32_t i_picture_count[5];
    int64_t i_size_sum[5];
    double f_qp_sum[5];
    int32_t i_bframe_run_count[17];
    int64_t i_ssd_total[5];
    double f_psnr_all_sum[5];
    double f_psnr_y_sum[5];
    double f_psnr_u_sum[5];
    double f_psnr_v_sum[5];
    double f_ssim_y_sum[5];
    int64_t i_mb_kind_count[5][STATS_MB_KINDS];
    int64_t i_mb_partition_use[2][STATS_PART_KINDS];
    int64_t i_mb_count_transform8x8[2];
    int64_t i_mb_ref_use[2][2][32];
    int64_t i_mb_coded_blocks[6];
    int64_t i_mb_intra_modes[4][13];
    int32_t i_direct_votes[2];
    int32_t i_direct_pictures[2];
    int32_t i_weighted_pictures[3];
};

// PSNR in dB of a sum of squared errors over count pixels; 100 for (nearly) no error.
float psnr_from_sse(int64_t sse, int64_t count);
// "I16..4[..PCM]: a% b% c%[ d%]" from the I4x4, I8x8, I16x16 and PCM counts.
void format_intra_stats(char *buf, size_t size, const int64_t counts[4], double divisor, int b_show_pcm);
// Adds the finished picture (slice type t, packaged size bytes) to the running totals and
// logs its debug line.
void stats_frame_end(zelk_encoder *h, int slice_type, int size);
// Copies the running totals (everything but the per-picture counters) from src to dst.
void stats_totals_copy(zelk_stats *dst, const zelk_stats *src);
// The lines printed at close (everything but rate control's report).
void stats_print_summary(zelk_encoder *h);
// The kb/s line's rate from the running totals.
double stats_bitrate_kbps(const zelk_encoder *h);

}  // namespace zelk
