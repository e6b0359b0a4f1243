/*
 * Looks up the row of limits for a level and tests the encoder's sequence parameters and settings
 * against it. The lookup walks a table closed by a row of zeros, so it hands back a usable row
 * even for an unknown level. The check takes picture and buffer sizes from the SPS, and rates,
 * motion range and interlacing from the parameters. It changes nothing in the encoder, so it can
 * be run silently while a level is being searched or with warnings once one is chosen.
 */
#include "encoder/level.h"

#include "common/common.h"

// DPB sizes are in bytes: 152064 for the first level is 396 macroblocks of 384 bytes. The zero
// level_idc of the last row is what stops the search.
extern "C" const zelk_level_limit zelk_level_limits[17] = {
    {10, 1485, 99, 152064, 64, 175, 64, 64, 0, 2, 0, 0, 1},
    {9, 1485, 99, 152064, 128, 350, 64, 64, 0, 2, 0, 0, 1},
    {11, 3000, 396, 345600, 192, 500, 128, 64, 0, 2, 0, 0, 1},
    {12, 6000, 396, 912384, 384, 1000, 128, 64, 0, 2, 0, 0, 1},
    {13, 11880, 396, 912384, 768, 2000, 128, 64, 0, 2, 0, 0, 1},
    {20, 11880, 396, 912384, 2000, 2000, 128, 64, 0, 2, 0, 0, 1},
    {21, 19800, 792, 1824768, 4000, 4000, 256, 64, 0, 2, 0, 0, 0},
    {22, 20250, 1620, 3110400, 4000, 4000, 256, 64, 0, 2, 0, 0, 0},
    {30, 40500, 1620, 3110400, 10000, 10000, 256, 32, 22, 2, 0, 1, 0},
    {31, 108000, 3600, 6912000, 14000, 14000, 512, 16, 60, 4, 1, 1, 0},
    {32, 216000, 5120, 7864320, 20000, 20000, 512, 16, 60, 4, 1, 1, 0},
    {40, 245760, 8192, 12582912, 20000, 25000, 512, 16, 60, 4, 1, 1, 0},
    {41, 245760, 8192, 12582912, 50000, 62500, 512, 16, 24, 2, 1, 1, 0},
    {42, 522240, 8704, 13369344, 50000, 62500, 512, 16, 24, 2, 1, 1, 1},
    {50, 589824, 22080, 42393600, 135000, 135000, 512, 16, 24, 2, 1, 1, 1},
    {51, 983040, 36864, 70778880, 240000, 240000, 512, 16, 24, 2, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

namespace zelk {

// Never returns null. An unknown level gives limits of zero, which any non-empty picture exceeds.
const zelk_level_limit *level_limit_find(int level_idc) {
    const zelk_level_limit *l = level_limit_table;
    while (l->level_idc && l->level_idc != level_idc)
        l++;
    return l;
}

int level_limits_check(zelk_encoder *h, int warn) {
    const zelk_params &p = h->param;
    const zelk_sps &sps = *h->sps;
    const zelk_level_limit &l = *level_limit_find(p.i_level_idc);
    int ret = 0;
// Sets the result even when warn is 0 and does not return, so one call reports every limit that is
// exceeded.
#define fail(...)                                           \
    do {                                                    \
        ret = 1;                                            \
        if (warn)                                           \
            library_log(h, ZELK_LOG_WARNING, __VA_ARGS__); \
    } while (0)

    // Products in 64 bits: huge pictures must not wrap past a limit.
    const int64_t mb_w = sps.i_mb_width, mb_h = sps.i_mb_height;
    const int64_t mbs = mb_w * mb_h;
    // A macroblock has 256 luma and 128 chroma bytes in 8-bit 4:2:0.
    const int64_t frame_bytes = mbs * 384;
    // The factor is in quarters: 4 leaves the table value, 5 gives High 1.25 times and 12 gives
    // High 10 three times as much. At level 3.1, High may use 5 * 14000 / 4 = 17500.
    const int64_t cpb_factor = sps.i_profile_idc == 110 ? 12 : sps.i_profile_idc == 100 ? 5 : 4;

    // Besides the area, each side may be at most the square root of 8 times the frame size. With a
    // limit of 99 macroblocks that is 28 per side, as 28 * 28 = 784 fits in 792 and 29 * 29 = 841
    // does not.
    if (l.frame_size < mbs || 8 * (int64_t)l.frame_size < mb_w * mb_w || 8 * (int64_t)l.frame_size < mb_h * mb_h)
        fail("frame MB size (%dx%d) > level limit (%d)\n", (int)mb_w, (int)mb_h, l.frame_size);
    const int64_t dpb_frames = sps.vui.i_max_dec_frame_buffering;
    // A 1280x720 picture takes 3600 * 384 = 1382400 bytes, so level 3.1 with 6912000 holds five.
    // The message guards its division against an empty picture.
    if (l.dpb < dpb_frames * frame_bytes)
        fail("DPB size (%d frames, %d bytes) > level limit (%d frames, %d bytes)\n", (int)dpb_frames,
             (int)(dpb_frames * frame_bytes), frame_bytes ? (int)(l.dpb / frame_bytes) : 0, l.dpb);
    const int64_t max_bitrate = cpb_factor * l.bitrate / 4;
    if (p.rc.i_vbv_maxrate > max_bitrate)
        fail("VBV bitrate (%d) > level limit (%d)\n", p.rc.i_vbv_maxrate, (int)max_bitrate);
    const int64_t max_buffer = cpb_factor * l.cpb / 4;
    if (p.rc.i_vbv_bufsize > max_buffer)
        fail("VBV buffer (%d) > level limit (%d)\n", p.rc.i_vbv_bufsize, (int)max_buffer);
    if (p.analyse.i_mv_range > l.mv_range)
        fail("MV range (%d) > level limit (%d)\n", p.analyse.i_mv_range, l.mv_range);
    // Flags count as 0 or 1: validation searches the level before it normalises them.
    const int interlaced = p.b_interlaced != 0, fake_interlaced = p.b_fake_interlaced != 0;
    // A frame_only level leaves a limit of 0, so a set flag fails; other levels leave 1.
    if (interlaced > 1 - l.frame_only)
        fail("interlaced (%d) > level limit (%d)\n", interlaced, 1 - l.frame_only);
    if (fake_interlaced > 1 - l.frame_only)
        fail("fake interlaced (%d) > level limit (%d)\n", fake_interlaced, 1 - l.frame_only);
    // A zero denominator skips the rate test. At 30000/1001 with 3600 macroblocks the rate
    // truncates to 107892, just inside the 108000 of level 3.1.
    if (p.i_fps_den) {
        const int64_t rate = (int64_t)p.i_fps_num * mbs / p.i_fps_den;
        if (rate > l.mbps)
            fail("MB rate (%d) > level limit (%d)\n", (int)rate, l.mbps);
    }
#undef fail
    return ret;
}

}  // namespace zelk
