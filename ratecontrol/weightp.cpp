/*
 * Derives a luma scale and offset from the means and spreads of two frames and keeps them only if
 * they lower a lowres prediction cost. weightp_analyse_frame drives the rest: it stops early with
 * the empty weight when the frames already match, otherwise weightp_reference_mc supplies the
 * reference once and weightp_cost measures it unweighted, then with one or two candidate offsets.
 * The motion-compensated picture and the lookahead's final weighted plane share
 * h->mb.weighted_planes[0], so that plane may be written only after the last cost is taken.
 */
#include "ratecontrol/weightp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/bitstream.h"
#include "common/common.h"
#include "common/cpu.h"
#include "ratecontrol/lowres_cost.h"

namespace zelk {

namespace {

constexpr int MV_UNSEARCHED = 0x7FFF;

void weight_clear(zelk_weight *w) {
    memset(w, 0, sizeof(*w));
    // Scale 1 over a denominator of 2^0 with offset 0 leaves samples unchanged.
    w->i_scale = 1;
}

// Bits of the Exp-Golomb code whose code number is x - 1 (x up to 0xffff): offsets reach
// -128, whose se() index 257 is past the table.
int exp_golomb_bits(int x) { return x <= 0xff ? ue_size_table[x] : ue_size_table[x >> 8] + 16; }
int ue_bits(int v) { return exp_golomb_bits(v + 1); }
// Positive values take even indices and the rest odd ones: 3 gives index 6 and 5 bits, -128 gives
// 257, which goes by its high byte: 1 + 16 = 17 bits.
int se_bits(int v) { return exp_golomb_bits(v > 0 ? 2 * v : 1 - 2 * v); }

// Rounding half away from zero in double precision, kept in single.
float round_single(double v) { return static_cast<float>(std::round(v)); }

}  // namespace

uint8_t *weightp_reference_mc(zelk_encoder *h, zelk_frame *frame, zelk_frame *ref, uint8_t *buffer) {
    const int d = frame->i_frame - ref->i_frame;
    int16_t(*mvs)[2] = d >= 1 && d < FRAME_DIST_MAX ? frame->lowres_mv[0][d - 1] : nullptr;
    // The x component of the first vector carries the not-searched mark for the whole list.
    if (!mvs || mvs[0][0] == MV_UNSEARCHED)
        return ref->lowres_planes[0];
    const int stride = frame->i_lowres_stride;
    const int mb_w = h->mb.i_mb_width;
    static const zelk_weight no_weight = [] {
        zelk_weight w{};
        w.i_scale = 1;
        return w;
    }();
    // The block position is folded into the vector in quarter samples, hence 4 * x and 4 * y,
    // because the planes are passed from their origin.
    for (int y = 0, i_mb = 0; y < frame->i_lines_lowres; y += 8, i_mb += mb_w)
        for (int x = 0, i = i_mb; x < frame->i_width_lowres; x += 8, i++)
            h->mc_ops.luma_mc(buffer + x + y * stride, stride, ref->lowres_planes, stride, 4 * x + mvs[i][0],
                              4 * y + mvs[i][1], 8, 8, &no_weight);
    mmx_state_clear();
    return buffer;
}

unsigned weightp_cost(zelk_encoder *h, zelk_frame *frame, const uint8_t *plane, const zelk_weight *w) {
    const int stride = frame->i_lowres_stride;
    const uint8_t *src = frame->lowres_planes[0];
    alignas(16) uint8_t enc[8 * 16];
    alignas(16) uint8_t pred[8 * 16];
    unsigned cost = 0;
    const int blocks_x = (frame->i_width_lowres + 7) / 8;
    for (int y = 0, row = 0; y < frame->i_lines_lowres; y += 8, row += blocks_x)
        for (int x = 0, i = row; x < frame->i_width_lowres; x += 8, i++) {
            const int pos = x + y * stride;
            h->mc_ops.block_copy[ZELK_BLOCK_8X8](enc, 16, const_cast<uint8_t *>(src + pos), stride, 8);
            if (w)
                w->weight_functions[2](pred, 16, const_cast<uint8_t *>(plane + pos), stride, w, 8);
            else
                h->mc_ops.block_copy[ZELK_BLOCK_8X8](pred, 16, const_cast<uint8_t *>(plane + pos), stride, 8);
            const int m = h->pixel_ops.mode_cmp[ZELK_BLOCK_8X8](enc, 16, pred, 16);
            // Capping at the intra cost keeps blocks that predict badly either way from deciding
            // for or against the weight.
            cost += static_cast<unsigned>(std::min<int>(m, frame->intra_cost[i]));
        }
    if (w) {
        const zelk_params &p = h->param;
        // The weight is charged twice per slice. With a macroblock limit the slice count rounds
        // up: 3600 macroblocks at 1000 each make 4 slices, so n = 8.
        int n = 2;
        if (p.i_slices)
            n = 2 * p.i_slices;
        else if (p.i_slice_max_mbs)
            n = 2 * ((h->mb.i_mb_width * h->mb.i_mb_height + p.i_slice_max_mbs - 1) / p.i_slice_max_mbs);
        cost += static_cast<unsigned>(n * (ue_bits(w->i_denom) + se_bits(w->i_scale) + se_bits(w->i_offset) + 5));
    }
    mmx_state_clear();
    return cost;
}

void weightp_analyse_frame(zelk_encoder *h, zelk_frame *frame, zelk_frame *ref, int b_lookahead) {
    zelk_weight *out = &frame->weight[0][0];
    // Square roots turn the squared sums into amplitudes, whose ratio is the contrast scale. The
    // sample count cancels in that ratio, so it is not divided out.
    const float f_spread = round_single(std::sqrt(static_cast<double>(frame->plane_ssd[0])));
    const float r_spread = round_single(std::sqrt(static_cast<double>(ref->plane_ssd[0])));
    const float n = static_cast<float>(frame->i_width[0]) * static_cast<float>(frame->i_lines[0]);
    const float mean_f = static_cast<float>(frame->plane_sum[0]) / n;
    const float mean_r = static_cast<float>(ref->plane_sum[0]) / n;

    // Same brightness and contrast: no weight, no pixel work.
    const bool spread_same = (f_spread == 0 && r_spread == 0) || std::fabs(1.0f - f_spread / r_spread) < 1.0f / 128;
    if (std::fabs(mean_r - mean_f) < 0.5f && spread_same) {
        weight_clear(out);
        return;
    }

    // Scale guess in H.264 form: the largest odd scale up to 127 with denominator <= 7.
    int scale = r_spread == 0 ? 0 : static_cast<int>(std::round(static_cast<double>(f_spread / r_spread * 128.0f)));
    int denom = 7;
    // Halving drops low bits until the scale is odd and fits: a ratio of 1.5 starts at 192 / 2^7
    // and ends at 3 / 2^1, while 0.9 stays at 115 / 2^7.
    while (denom > 0 && (scale > 127 || !(scale & 1))) {
        denom--;
        scale >>= 1;
    }
    scale = std::min(scale, 127);
    const float shifted = static_cast<float>(scale) * mean_r / static_cast<float>(1 << denom);
    // The offset makes up the brightness left after scaling. For a remainder of 3.7 the lookahead
    // rounds to 4, and the other mode takes 3 and later tries 4 too; the upper clamp of 126 leaves
    // room for that + 1.
    int offset0 = static_cast<int>(std::floor(static_cast<double>((b_lookahead * 0.5f + mean_f) - shifted)));
    offset0 = std::clamp(offset0, -128, 126);

    uint8_t *buffer = h->mb.weighted_planes[0];
    if (!buffer || !frame->lowres_planes[0] || !ref->lowres_planes[0]) {
        weight_clear(out);
        return;
    }
    // weightp_cost reads frame->intra_cost, so the frame's own intra pass has to run first.
    if (!frame->b_intra_cost_done) {
        zelk_lowres_analysis a;
        lowres_search_setup(h, &a);
        zelk_frame *frames[1] = {frame};
        frame_cost(h, &a, frames, 0, 0, 0, 0);
    }

    const uint8_t *mc = weightp_reference_mc(h, frame, ref, buffer);
    const unsigned orig = weightp_cost(h, frame, mc, nullptr);
    // A zero cost cannot be improved, and it would be the divisor of the ratio below.
    if (!orig) {
        weight_clear(out);
        return;
    }

    zelk_weight w{};
    unsigned best = orig;
    int best_offset = 0;
    bool found = false;
    const int last = b_lookahead ? offset0 : offset0 + 1;
    for (int o = offset0; o <= last; o++) {
        memset(&w, 0, sizeof(w));
        w.i_denom = denom;
        w.i_scale = scale;
        w.i_offset = o;
        h->mc_ops.weight_prepare(h, &w);
        const unsigned c = weightp_cost(h, frame, mc, &w);
        if (c < best) {
            best = c;
            best_offset = o;
            found = true;
        }
    }
    mmx_state_clear();

    const float ratio = static_cast<float>(best) / static_cast<float>(orig);
    // Gains under 0.2% are dropped: 10000 falling to 9985 gives 0.9985 and no weight, 9970 keeps
    // it.
    if (!found || (best_offset == 0 && scale == 1 << denom) || static_cast<double>(ratio) > 0.998) {
        weight_clear(out);
        return;
    }
    memset(out, 0, sizeof(*out));
    out->i_denom = denom;
    out->i_scale = scale;
    out->i_offset = best_offset;
    h->mc_ops.weight_prepare(h, out);

    const int d = frame->i_frame - ref->i_frame;
    if (h->param.analyse.i_weightp == -1 && d >= 1 && d <= FRAME_DIST_MAX)
        frame->weight_cost_ratio[d - 1] = ratio;

    if (b_lookahead) {
        const int stride = ref->i_lowres_stride;
        // The whole padded storage is weighted, borders included, so vectors pointing outside the
        // picture also read weighted samples. This overwrites the compensated picture that mc may
        // point to.
        plane_apply_weight(h, buffer, stride, ref->lowres_storage[0], stride, ref->i_width_lowres + 2 * FRAME_PAD_LOWRES,
                           ref->i_lines_lowres + 2 * FRAME_PAD_LOWRES, out);
        // Skips the top and left padding to reach the first picture sample. The frame only borrows
        // this buffer; a later analysis that compensates into it replaces the contents.
        frame->weighted_planes[0] = buffer + FRAME_PAD_LOWRES * stride + FRAME_PAD_LOWRES;
    }
}

}  // namespace zelk
