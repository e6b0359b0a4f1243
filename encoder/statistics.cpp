// Running statistics per slice type and the summary lines printed at close.
#include "encoder/statistics.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "common/cpu.h"
#include "common/frame.h"
#include "common/slice_type.h"
#include "encoder/services.h"

namespace zelk {

namespace {

// Adds the counters of each finished picture to running totals per slice type, and turns those
// totals into a debug line per picture and a summary at close. The enums are the indices into the
// macroblock and partition counters, so their order must match the code that counts.
// stats_frame_end needs the picture's counters, average QP and distortion sums to be complete. The
// totals live in h->stat, where the direct-mode votes also steer slice_header_fill for later B
// pictures. stats_print_summary alters one of the totals while printing, so it belongs after the
// last picture and should run once.
enum {
    MB_I4X4 = 0, MB_I8X8 = 1, MB_I16X16 = 2, MB_PCM = 3, MB_P_L0 = 4, MB_P_8X8 = 5, MB_P_SKIP = 6,
    MB_B_DIRECT = 7, MB_B_L0_L0 = 8, MB_B_L0_L1 = 9, MB_B_L0_BI = 10, MB_B_L1_L0 = 11, MB_B_L1_L1 = 12,
    MB_B_L1_BI = 13, MB_B_BI_L0 = 14, MB_B_BI_L1 = 15, MB_B_BI_BI = 16, MB_B_8X8 = 17, MB_B_SKIP = 18,
};
// The first twelve indices are three groups of four block sizes, for list 0, list 1 and
// bi-prediction.
enum {
    PART_L0_4X4 = 0, PART_L0_8X4 = 1, PART_L0_4X8 = 2, PART_L0_8X8 = 3, PART_L1_4X4 = 4, PART_L1_8X4 = 5,
    PART_L1_4X8 = 6, PART_L1_8X8 = 7, PART_BI_4X4 = 8, PART_BI_8X4 = 9, PART_BI_4X8 = 10, PART_BI_8X8 = 11,
    PART_DIRECT_8X8 = 12, PART_8X8 = 13, PART_16X8 = 14, PART_8X16 = 15, PART_16X16 = 16,
};

// Indexed by slice type, so the letters must stay in the numeric order of the types.
const char slice_letter[3] = {'P', 'B', 'I'};

// Appends formatted text to buf (size bytes in all).
void append(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The end is found with strlen, so buf must already hold a terminated string, such as an empty
// one. Text that does not fit is cut off, and a full buffer is left as it is.
void append(char *buf, size_t size, const char *fmt, ...) {
    size_t used = strlen(buf);
    if (used + 1 >= size)
        return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf + used, size - used, fmt, args);
    va_end(args);
}

}  // namespace

float psnr_from_sse(int64_t sse, int64_t count) {
    const double mse = (double)sse / ((double)count * 65025.0);
    if (mse <= 1e-10)
        return 100.0f;
    return (float)(-10.0 * log10(mse));
}

// The divisor is one percent of the macroblocks concerned, so the quotients are percentages: with
// 81600 macroblocks it is 816, and a count of 408 prints as 0.5%. The text replaces whatever buf
// held.
void format_intra_stats(char *buf, size_t size, const int64_t counts[4], double divisor, int b_show_pcm) {
    snprintf(buf, size, "I16..4%s: %4.1f%% %4.1f%% %4.1f%%", b_show_pcm ? "..PCM" : "", counts[MB_I16X16] / divisor,
             counts[MB_I8X8] / divisor, counts[MB_I4X4] / divisor);
    if (b_show_pcm)
        append(buf, size, " %4.1f%%", counts[MB_PCM] / divisor);
}

void stats_totals_copy(zelk_stats *dst, const zelk_stats *src) {
    // Members declared before i_picture_count keep their value in dst, so the member order of
    // zelk_stats decides what is copied. The byte copy also requires the struct to stay trivially
    // copyable.
    constexpr size_t start = offsetof(zelk_stats, i_picture_count);
    memcpy(reinterpret_cast<char *>(dst) + start, reinterpret_cast<const char *>(src) + start,
           sizeof(zelk_stats) - start);
}

void stats_frame_end(zelk_encoder *h, int t, int size) {
    zelk_stats &st = h->stat;
    const zelk_frame_stats &f = st.frame;
    const zelk_params &p = h->param;
    st.i_picture_count[t]++;
    st.i_size_sum[t] += size;
    st.f_qp_sum[t] += h->fdec->f_qp_average_aq;
    for (int k = 0; k < STATS_MB_KINDS; k++)
        st.i_mb_kind_count[t][k] += f.i_mb_kind_count[k];
    if (t != ZELK_SLICE_I)
        for (int k = 0; k < STATS_PART_KINDS; k++)
            st.i_mb_partition_use[t][k] += f.i_mb_partition_use[k];
    for (int i = 0; i < 2; i++)
        st.i_mb_count_transform8x8[i] += f.i_mb_count_transform8x8[i];
    for (int i = 0; i < 6; i++)
        st.i_mb_coded_blocks[i] += f.i_mb_coded_blocks[i];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 13; j++)
            st.i_mb_intra_modes[i][j] += f.i_mb_intra_modes[i][j];
    if (t != ZELK_SLICE_I)
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 32; i++)
                st.i_mb_ref_use[t][l][i] += f.i_mb_ref_use[l][i];
    // The distance to the nearest list 0 reference, less one, is the number of pictures skipped
    // between them: frame 8 referring to frame 4 counts as a run of 3.
    if (t == ZELK_SLICE_P && h->fref0[0]) {
        // Reordered or open-GOP references can be further away than the table reaches.
        int run = h->fenc->i_frame - 1 - h->fref0[0]->i_frame;
        run = run < 0 ? 0 : run > 16 ? 16 : run;
        st.i_bframe_run_count[run]++;
        // A plane counts as weighted when its weight for reference 0 has a nonzero denominator.
        if (p.analyse.i_weightp == 2 && h->i_ref0 > 0)
            for (int k = 0; k < 3; k++)
                if (h->sh.weight[0][k].i_denom)
                    st.i_weighted_pictures[k]++;
    }
    if (t == ZELK_SLICE_B) {
        st.i_direct_pictures[h->sh.b_direct_spatial_mv_pred ? 1 : 0]++;
        if (h->mb.b_direct_auto_write) {
            // Once the stored votes outnumber the macroblocks of a picture they shrink by a tenth
            // before new ones are added, so older pictures fade out. With 8160 macroblocks, votes
            // of 5000 and 4000 become 4500 and 3600.
            if (h->mb.i_mb_count < st.i_direct_votes[0] + st.i_direct_votes[1]) {
                st.i_direct_votes[0] = st.i_direct_votes[0] * 9 / 10;
                st.i_direct_votes[1] = st.i_direct_votes[1] * 9 / 10;
            }
            st.i_direct_votes[0] += f.i_direct_votes[0];
            st.i_direct_votes[1] += f.i_direct_votes[1];
        }
    }

    char psz_message[160] = "";
    if (p.analyse.b_psnr) {
        // The sample counts assume 4:2:0: each chroma plane has a quarter of the luma samples, and
        // all three together one and a half times as many. Both the squared error and the
        // per-picture PSNR are summed, because the summary prints a global value and a mean.
        const int64_t ssd[3] = {f.i_plane_ssd[0], f.i_plane_ssd[1], f.i_plane_ssd[2]};
        const int64_t luma = (int64_t)p.i_width * p.i_height;
        st.i_ssd_total[t] += ssd[0] + ssd[1] + ssd[2];
        st.f_psnr_all_sum[t] += psnr_from_sse(ssd[0] + ssd[1] + ssd[2], luma * 3 / 2);
        const float y = psnr_from_sse(ssd[0], luma);
        const float u = psnr_from_sse(ssd[1], luma / 4);
        const float v = psnr_from_sse(ssd[2], luma / 4);
        st.f_psnr_y_sum[t] += y;
        st.f_psnr_u_sum[t] += u;
        st.f_psnr_v_sum[t] += v;
        snprintf(psz_message, 80, " PSNR Y:%5.2f U:%5.2f V:%5.2f", y, u, v);
    }
    if (p.analyse.b_ssim) {
        // This is the number of SSIM windows in the picture, by which the summed score is divided.
        // For 1920x1080 it is 268 * 478 = 128104. A picture too small for a window reports 0
        // instead of dividing by zero.
        const double windows = (double)(((p.i_height - 6) >> 2) * ((p.i_width - 6) >> 2));
        const double ssim = windows > 0 ? f.f_ssim_sum / windows : 0.0;
        st.f_ssim_y_sum[t] += ssim;
        append(psz_message, sizeof(psz_message), " SSIM Y:%.5f", ssim);
    }
    library_log(h, ZELK_LOG_DEBUG,
                "frame=%4d QP=%.2f NAL=%d Slice:%c Poc:%-3d I:%-4d P:%-4d SKIP:%-4d size=%d bytes%s\n",
                h->fenc->i_frame, h->fdec->f_qp_average_aq, h->i_nal_ref_idc, slice_letter[t], h->fdec->i_poc,
                f.i_mb_intra, f.i_mb_inter, f.i_mb_skipped, size, psz_message);
}

double stats_bitrate_kbps(const zelk_encoder *h) {
    const zelk_stats &st = h->stat;
    const zelk_params &p = h->param;
    const int n = st.i_picture_count[0] + st.i_picture_count[1] + st.i_picture_count[2];
    if (n == 0)
        return 0.0;
    const double bytes_total = (double)(st.i_size_sum[0] + st.i_size_sum[1] + st.i_size_sum[2]);
    double bytes;
    // A single picture has no second timestamp to derive a duration from, so it uses the nominal
    // frame rate even with variable frame rate input. 300 pictures at 30 fps totalling 1500000
    // bytes give 150000 bytes per second, or 1200 kb/s.
    if (n == 1 || !p.b_vfr_input) {
        bytes = bytes_total * p.i_fps_num / p.i_fps_den / n;
    } else {
        // The input pts are unscaled while the timebase carries the DTS compression factor:
        // scale the pts alike.
        const double duration = (double)(2 * h->frames.i_largest_pts - h->frames.i_second_largest_pts) *
                                h->i_dts_compress_factor * p.i_timebase_num / p.i_timebase_den;
        // The duration gives the last picture the same length as the gap before it: timestamps 0
        // to 9 make 2 * 9 - 8 = 10 ticks.
        bytes = duration > 0 ? (float)(bytes_total / duration) : 0.0;
    }
    // Bytes to kilobits: times 8, divided by 1000.
    return bytes * 0.008;
}

void stats_print_summary(zelk_encoder *h) {
    zelk_stats &st = h->stat;
    const zelk_params &p = h->param;
    const int64_t pixels = (int64_t)p.i_width * p.i_height * 3 / 2;
    const int mb_count = h->mb.i_mb_count;
    // If any slice type used PCM, the column is shown for all types.
    int b_show_pcm = 0;
    for (int t = 0; t < 3; t++)
        b_show_pcm |= st.i_mb_kind_count[t][MB_PCM] != 0;
    // MMX registers overlap the x87 registers, so their state has to be cleared before the
    // floating-point work below.
    mmx_state_clear();

    static const int order[3] = {ZELK_SLICE_I, ZELK_SLICE_P, ZELK_SLICE_B};
    for (int t : order) {
        const int n = st.i_picture_count[t];
        if (n <= 0)
            continue;
        // Avg is the mean of the per-picture PSNR values, while Global is computed from the summed
        // error, so bad pictures weigh more in Global.
        if (!p.analyse.b_psnr)
            library_log(h, ZELK_LOG_INFO, "frame %c:%-5d Avg QP:%5.2f  size:%6.0f\n", slice_letter[t], n,
                        st.f_qp_sum[t] / n, (double)st.i_size_sum[t] / n);
        else
            library_log(h, ZELK_LOG_INFO,
                        "frame %c:%-5d Avg QP:%5.2f  size:%6.0f  PSNR Mean Y:%5.2f U:%5.2f V:%5.2f Avg:%5.2f "
                        "Global:%5.2f\n",
                        slice_letter[t], n, st.f_qp_sum[t] / n, (double)st.i_size_sum[t] / n,
                        st.f_psnr_y_sum[t] / n, st.f_psnr_u_sum[t] / n, st.f_psnr_v_sum[t] / n,
                        st.f_psnr_all_sum[t] / n, (double)psnr_from_sse(st.i_ssd_total[t], n * pixels));
    }
    const int n_i = st.i_picture_count[ZELK_SLICE_I];
    const int n_p = st.i_picture_count[ZELK_SLICE_P];
    const int n_b = st.i_picture_count[ZELK_SLICE_B];

    // A run of i B-frames is weighted by i + 1 to include the P-frame that ends it, giving shares
    // of pictures rather than of runs. Ten runs of 0 and five runs of 3 make 10 + 20 = 30, printed
    // as 33.3% and 66.7%.
    if (p.i_bframes && n_p) {
        int64_t total = 0;
        for (int i = 0; i <= p.i_bframes && i < 17; i++)
            total += (int64_t)st.i_bframe_run_count[i] * (i + 1);
        char buf[17 * 8 + 2] = "";
        for (int i = 0; i <= p.i_bframes && i < 17; i++)
            append(buf, sizeof(buf), " %4.1f%%",
                   total ? (double)st.i_bframe_run_count[i] * 100.0 * (i + 1) / total : 0.0);
        library_log(h, ZELK_LOG_INFO, "consecutive B-frames:%s\n", buf);
    }

    // Partition groups: 16x16, 16x8 + 8x16, 8x8, 8x4 + 4x8, 4x4.
    auto groups = [&](int t, int64_t g[5]) {
        const int64_t *u = st.i_mb_partition_use[t];
        g[0] = u[PART_16X16];
        g[1] = u[PART_16X8] + u[PART_8X16];
        g[2] = u[PART_L0_8X8] + u[PART_L1_8X8] + u[PART_BI_8X8] + u[PART_8X8];
        g[3] = u[PART_L0_8X4] + u[PART_L1_8X4] + u[PART_BI_8X4] + u[PART_L0_4X8] + u[PART_L1_4X8] + u[PART_BI_4X8];
        g[4] = u[PART_L0_4X4] + u[PART_L1_4X4] + u[PART_BI_4X4];
    };
    char intra[64];
    if (n_i > 0) {
        const double x = n_i * (double)mb_count * 0.01;
        format_intra_stats(intra, sizeof(intra), st.i_mb_kind_count[ZELK_SLICE_I], x, b_show_pcm);
        library_log(h, ZELK_LOG_INFO, "mb I  %s\n", intra);
    }
    if (n_p > 0) {
        const double x = n_p * (double)mb_count * 0.01;
        int64_t g[5];
        groups(ZELK_SLICE_P, g);
        format_intra_stats(intra, sizeof(intra), st.i_mb_kind_count[ZELK_SLICE_P], x, b_show_pcm);
        library_log(h, ZELK_LOG_INFO,
                    "mb P  %s  P16..4: %4.1f%% %4.1f%% %4.1f%% %4.1f%% %4.1f%%    skip:%4.1f%%\n", intra,
                    g[0] / (4 * x), g[1] / (4 * x), g[2] / (4 * x), g[3] / (4 * x), g[4] / (4 * x),
                    st.i_mb_kind_count[ZELK_SLICE_P][MB_P_SKIP] / x);
    }
    if (n_b > 0) {
        const double x = n_b * (double)mb_count * 0.01;
        int64_t *k = st.i_mb_kind_count[ZELK_SLICE_B];
        int64_t *u = st.i_mb_partition_use[ZELK_SLICE_B];
        int64_t list[3] = {0, 0, 0};  // L0, L1, BI
        // Prediction of the first and second partition of each two-partition kind.
        static const int8_t uses[17][2] = {
            {}, {}, {}, {}, {}, {}, {}, {}, {0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
        // Each of the two partitions covers half a macroblock, or two quarters. Ten macroblocks of
        // kind MB_B_L0_BI therefore add 20 to list 0 and 20 to bi-prediction.
        for (int kind = MB_B_L0_L0; kind <= MB_B_BI_BI; kind++)
            for (int part = 0; part < 2; part++)
                list[uses[kind][part]] += 2 * k[kind];
        // An 8x8 block is a single quarter, so it is added without a factor.
        list[0] += u[PART_L0_8X8];
        list[1] += u[PART_L1_8X8];
        list[2] += u[PART_BI_8X8];
        // Direct 8x8 blocks are converted to whole macroblocks, rounded to nearest: 10 blocks give
        // 12 / 4 = 3. As k points into h->stat, the result stays in the totals and is also part of
        // inter_mbs below.
        k[MB_B_DIRECT] += (u[PART_DIRECT_8X8] + 2) / 4;
        const int64_t direct = k[MB_B_DIRECT];
        const double sum = (double)(list[0] + list[1] + list[2]) * 0.01;
        int64_t g[5];
        groups(ZELK_SLICE_B, g);
        format_intra_stats(intra, sizeof(intra), k, x, b_show_pcm);
        library_log(h, ZELK_LOG_INFO,
                    "mb B  %s  B16..8: %4.1f%% %4.1f%% %4.1f%%  direct:%4.1f%%  skip:%4.1f%%  L0:%4.1f%% L1:%4.1f%% "
                    "BI:%4.1f%%\n",
                    intra, g[0] / (4 * x), g[1] / (4 * x), g[2] / (4 * x), direct / x, k[MB_B_SKIP] / x,
                    sum > 0 ? list[0] / sum : 0.0, sum > 0 ? list[1] / sum : 0.0, sum > 0 ? list[2] / sum : 0.0);
    }

    ratecontrol_report(h);

    const int n = n_i + n_p + n_b;
    // Everything below divides by the picture count, so an empty run ends here, after the rate
    // control report.
    if (n == 0)
        return;
    const double kbps = stats_bitrate_kbps(h);
    int64_t intra_mbs = 0, inter_mbs = 0;
    for (int t = 0; t < 3; t++) {
        // This split relies on the four intra kinds coming first in the enum. Skipped macroblocks
        // count as inter.
        for (int kind = 0; kind < 4; kind++)
            intra_mbs += st.i_mb_kind_count[t][kind];
        for (int kind = 4; kind < STATS_MB_KINDS; kind++)
            inter_mbs += st.i_mb_kind_count[t][kind];
    }
    // The intra figure is the share of I8x8 among intra macroblocks without PCM. The inter figure
    // divides counter 1 by counter 0, and is left out when counter 0 is zero.
    if (h->pps->b_transform_8x8_mode) {
        int64_t i8 = 0, intra_no_pcm = 0;
        for (int t = 0; t < 3; t++) {
            i8 += st.i_mb_kind_count[t][MB_I8X8];
            intra_no_pcm += st.i_mb_kind_count[t][MB_I4X4] + st.i_mb_kind_count[t][MB_I8X8] +
                            st.i_mb_kind_count[t][MB_I16X16];
        }
        char buf[32] = "";
        if (st.i_mb_count_transform8x8[0])
            snprintf(buf, sizeof(buf), " inter:%.1f%%",
                     st.i_mb_count_transform8x8[1] * 100.0 / st.i_mb_count_transform8x8[0]);
        library_log(h, ZELK_LOG_INFO, "8x8 transform intra:%.1f%%%s\n",
                    intra_no_pcm ? i8 * 100.0 / intra_no_pcm : 0.0, buf);
    }
    // The line appears for automatic direct mode or when both modes were used; with one fixed mode
    // it would only show 100% and 0%.
    if ((p.analyse.i_direct == 3 || (st.i_direct_pictures[0] && st.i_direct_pictures[1])) && n_b)
        library_log(h, ZELK_LOG_INFO, "direct mvs  spatial:%.1f%% temporal:%.1f%%\n",
                    st.i_direct_pictures[1] * 100.0 / n_b, st.i_direct_pictures[0] * 100.0 / n_b);
    {
        char buf[64] = "";
        // Even entries of i_mb_coded_blocks are intra and odd ones inter, in the order luma,
        // chroma DC, chroma AC. Luma is counted per 8x8 block, four to a macroblock, hence the
        // extra factor of 4.
        if (inter_mbs)
            snprintf(buf, sizeof(buf), " inter: %.1f%% %.1f%% %.1f%%", st.i_mb_coded_blocks[1] * 100.0 / (4 * inter_mbs),
                     st.i_mb_coded_blocks[3] * 100.0 / inter_mbs, st.i_mb_coded_blocks[5] * 100.0 / inter_mbs);
        // With no intra macroblocks the divisor becomes 1, so the line prints zeros.
        const double intra_d = intra_mbs ? (double)intra_mbs : 1.0;
        library_log(h, ZELK_LOG_INFO, "coded y,uvDC,uvAC intra: %.1f%% %.1f%% %.1f%%%s\n",
                    st.i_mb_coded_blocks[0] * 100.0 / (4 * intra_d), st.i_mb_coded_blocks[2] * 100.0 / intra_d,
                    st.i_mb_coded_blocks[4] * 100.0 / intra_d, buf);
    }
    {
        // The first index of i_mb_intra_modes selects the block type: 0 for 16x16, 1 for 8x8, 2
        // for 4x4 and 3 for chroma.
        const int64_t *m = st.i_mb_intra_modes[0];
        // The three DC variants (2, 4, 5 and 6 in the internal numbering) count as DC.
        const int64_t i16[4] = {m[0], m[1], m[2] + m[4] + m[5] + m[6], m[3]};
        const int64_t sum = i16[0] + i16[1] + i16[2] + i16[3];
        if (sum)
            library_log(h, ZELK_LOG_INFO, "i16 v,h,dc,p: %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n", i16[0] * 100.0 / sum,
                        i16[1] * 100.0 / sum, i16[2] * 100.0 / sum, i16[3] * 100.0 / sum);
        for (int size = 8; size >= 4; size -= 4) {
            const int64_t *a = st.i_mb_intra_modes[size == 8 ? 1 : 2];
            // DC variants (9, 10, 11) fold into DC (2).
            const int64_t v[9] = {a[0], a[1], a[2] + a[9] + a[10] + a[11], a[3], a[4], a[5], a[6], a[7], a[8]};
            int64_t s = 0;
            for (int64_t x : v)
                s += x;
            if (s)
                library_log(h, ZELK_LOG_INFO,
                            "i%d v,h,dc,ddl,ddr,vr,hd,vl,hu: %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% "
                            "%2.0f%% %2.0f%%\n",
                            size, v[0] * 100.0 / s, v[1] * 100.0 / s, v[2] * 100.0 / s, v[3] * 100.0 / s,
                            v[4] * 100.0 / s, v[5] * 100.0 / s, v[6] * 100.0 / s, v[7] * 100.0 / s, v[8] * 100.0 / s);
        }
        // Chroma modes are numbered with DC first, so the variants 4 to 6 fold into entry 0 here
        // rather than entry 2.
        const int64_t *c = st.i_mb_intra_modes[3];
        const int64_t cm[4] = {c[0] + c[4] + c[5] + c[6], c[1], c[2], c[3]};
        const int64_t cs = cm[0] + cm[1] + cm[2] + cm[3];
        if (cs)
            library_log(h, ZELK_LOG_INFO, "i8c dc,h,v,p: %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n", cm[0] * 100.0 / cs,
                        cm[1] * 100.0 / cs, cm[2] * 100.0 / cs, cm[3] * 100.0 / cs);
    }
    if (p.analyse.i_weightp == 2 && n_p)
        library_log(h, ZELK_LOG_INFO, "Weighted P-Frames: Y:%.1f%%\n", st.i_weighted_pictures[0] * 100.0 / n_p);
    for (int l = 0; l < 2; l++) {
        for (int t = 0; t < 2; t++) {
            const int64_t *r = st.i_mb_ref_use[t][l];
            int last = 0;
            int64_t total = 0;
            for (int i = 0; i < 32; i++) {
                total += r[i];
                if (r[i])
                    last = i;
            }
            // A list that never went beyond reference 0 would print 100% or nothing, so it is
            // skipped. Past this point total is nonzero, because r[last] is.
            if (last == 0)
                continue;
            char buf[32 * 7 + 1] = "";
            for (int i = 0; i <= last; i++)
                append(buf, sizeof(buf), " %4.1f%%", r[i] * 100.0 / total);
            library_log(h, ZELK_LOG_INFO, "ref %c L%d:%s\n", slice_letter[t], l, buf);
        }
    }
    if (p.analyse.b_ssim) {
        // The decibel form measures the distance from a perfect score of 1: a mean of 0.99 gives
        // 20 dB.
        const double y = (st.f_ssim_y_sum[0] + st.f_ssim_y_sum[1] + st.f_ssim_y_sum[2]) / n;
        library_log(h, ZELK_LOG_INFO, "SSIM Mean Y:%.7f (%6.3fdb)\n", y, -10.0 * log10(1.0 - y));
    }
    if (!p.analyse.b_psnr) {
        library_log(h, ZELK_LOG_INFO, "kb/s:%.2f\n", kbps);
    } else {
        // The errors of all slice types are pooled for the global PSNR, while the other columns
        // average the per-picture values over all n pictures.
        const int64_t ssd = st.i_ssd_total[0] + st.i_ssd_total[1] + st.i_ssd_total[2];
        library_log(h, ZELK_LOG_INFO, "PSNR Mean Y:%6.3f U:%6.3f V:%6.3f Avg:%6.3f Global:%6.3f kb/s:%.2f\n",
                    (st.f_psnr_y_sum[0] + st.f_psnr_y_sum[1] + st.f_psnr_y_sum[2]) / n,
                    (st.f_psnr_u_sum[0] + st.f_psnr_u_sum[1] + st.f_psnr_u_sum[2]) / n,
                    (st.f_psnr_v_sum[0] + st.f_psnr_v_sum[1] + st.f_psnr_v_sum[2]) / n,
                    (st.f_psnr_all_sum[0] + st.f_psnr_all_sum[1] + st.f_psnr_all_sum[2]) / n,
                    (double)psnr_from_sse(ssd, n * pixels), kbps);
    }
}

}  // namespace zelk
