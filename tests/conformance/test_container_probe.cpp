// FLV, Matroska and MP4 files written by their outputs from the library's own SPS, PPS and
// version SEI, with I_PCM IDR pictures, read back by ffprobe.
#include <gtest/gtest.h>

#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/util.h"
#include "encoder/level.h"
#include "encoder/nal.h"
#include "encoder/sei.h"
#include "encoder/set.h"
#include "encoder/validate.h"
#include "frontend/output/flv.h"
#include "frontend/output/matroska.h"
#include "frontend/output/mp4.h"
#include "support/ffmpeg_tools.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace zelk;
namespace ts = zelk::testsupport;

namespace {

// Stands in as the log callback, so messages from the library during a test are dropped.
void quiet_log(void *, int, const char *, va_list) {}

// Parameters, parameter sets and an output group as encoder open leaves them, with
// size-prefixed units as the front end asks for the container.
struct probe_context {
    // Released after the destructor body has run, so the three buffers freed there can still be
    // reached through it.
    std::unique_ptr<zelk_encoder> h{new zelk_encoder()};

    // Sets the parameters but builds nothing, which leaves room for a test to change h->param
    // before it calls open().
    probe_context(int width, int height, uint32_t fps_num, uint32_t fps_den, int b_dts_compress) {
        // Clears the record as raw bytes, so a field that neither the defaults nor the lines below
        // set reads as zero.
        memset(h.get(), 0, sizeof(zelk_encoder));
        zelk_params &p = h->param;
        zelk_params_init_defaults(&p);
        p.i_width = width;
        p.i_height = height;
        p.i_fps_num = fps_num;
        p.i_fps_den = fps_den;
        // The timebase is the inverse of the frame rate, so one tick is one picture: 25/1 pictures
        // a second give 1/25 of a second. Mp4Output overwrites it before open().
        p.i_timebase_num = fps_den;
        p.i_timebase_den = fps_num;
        p.b_vfr_input = 0;
        p.i_threads = 1;
        // write_pcm_idr writes Exp-Golomb codes, so the PPS built from these parameters has to
        // announce CAVLC.
        p.b_cabac = 0;
        // With start codes in place of sizes, split_units could not walk the packaged bytes.
        p.b_annexb = 0;
        p.b_repeat_headers = 0;
        p.b_dts_compress = b_dts_compress;
        p.log_callback = quiet_log;
    }
    ~probe_context() {
        // These buffers come from mem_alloc in open() and go back through its counterpart. The
        // vectors that units() returned are copies and outlive them.
        mem_free(h->out.bitstream);
        mem_free(h->out.nal);
        mem_free(h->out.nal_buffer);
    }

    // Call it once, after the last change to h->param and before units(). The parameters are
    // checked first, then the SPS is built from them and the PPS from that SPS. It returns -1 when
    // the check or an allocation fails, and buffers allocated by then are left to the destructor.
    int open() {
        if (params_check_and_fix(h.get()) < 0)
            return -1;
        zelk_params &p = h->param;
        // Both fractions are reduced before the parameter sets are built, and the tests read the
        // reduced timebase back from h->param.
        fraction_reduce(&p.i_fps_num, &p.i_fps_den);
        fraction_reduce(&p.i_timebase_num, &p.i_timebase_den);
        h->sps = h->sps_array;
        sps_build(h->sps, p.i_sps_id, &p);
        h->pps = h->pps_array;
        pps_build(h->pps, p.i_sps_id, &p, h->sps);
        level_limits_check(h.get(), 1);
        // The encoder serves as its own first thread context, matching i_threads = 1.
        h->thread[0] = h.get();
        // One mebibyte is ample: a 64x48 picture, the largest used here, holds 12 macroblocks of
        // 384 sample bytes, or 4608 bytes.
        h->out.i_bitstream = 1 << 20;
        h->out.bitstream = (uint8_t *)mem_alloc(h->out.i_bitstream);
        // The largest group written here has three units: SPS, PPS and SEI.
        h->out.i_nals_allocated = 8;
        h->out.nal = (zelk_nal *)mem_alloc(8 * sizeof(zelk_nal));
        // 1572864 bytes, 1.5 times the raw buffer. Emulation prevention can add at most one byte
        // for every two, so the packaged form may grow by that factor.
        h->out.nal_buffer_size = 3 << 19;
        h->out.nal_buffer = (uint8_t *)mem_alloc(h->out.nal_buffer_size);
        if (!h->out.bitstream || !h->out.nal || !h->out.nal_buffer)
            return -1;
        bitstream_ops_init(0, &h->bitstream_ops);
        return 0;
    }

    // Writes units into an empty output group and packages them; the bytes, or empty.
    std::vector<uint8_t> units(const std::function<bool(zelk_encoder *)> &write) {
        // Starts the group over in the same buffers. The previous group is overwritten, which is
        // harmless because its bytes were copied out.
        h->out.i_nal = 0;
        bits_init(&h->out.bs, h->out.bitstream, h->out.i_bitstream);
        if (!write(h.get()))
            return {};
        // The size covers the whole group, and the copy below starts at the first unit's payload,
        // so the units have to lie back to back there.
        int size = nal_package(h.get(), 0);
        if (size <= 0)
            return {};
        return std::vector<uint8_t>(h->out.nal[0].payload, h->out.nal[0].payload + size);
    }
};

// Writes one unit around the body that write produces. The types used are 5 for an IDR slice, 6
// for SEI, 7 for SPS and 8 for PPS. H.264 wants a nonzero ref_idc for IDR slices and parameter
// sets and zero for SEI, hence the 3 and 0 at the calls.
bool unit(zelk_encoder *h, int type, int ref_idc, const std::function<bool(zelk_bitstream *)> &write) {
    nal_open_unit(h, type, ref_idc);
    bool ok = write(&h->out.bs);
    // The close comes first in the condition, so an opened unit is closed even when its body
    // failed. Either failure makes the result false.
    return nal_close_unit(h) == 0 && ok;
}

// An IDR picture of I_PCM macroblocks (CAVLC), mid-grey.
void write_pcm_idr(zelk_bitstream *s, const zelk_sps &sps, const zelk_pps &pps, int idr_pic_id) {
    bits_align_word(s);
    bits_write_ue_wide(s, 0);  // first_mb_in_slice
    // Values 5 to 9 also promise that the other slices of the picture have the same type, which
    // holds with one slice.
    bits_write_ue_wide(s, 7);  // slice_type I
    bits_write_ue_wide(s, pps.i_id);
    // frame_num has to be zero in an IDR picture. Its width comes from the SPS, so the slice
    // header must be written against the same SPS that went into the headers.
    bits_write(s, sps.i_log2_max_frame_num, 0);
    if (!sps.b_frame_mbs_only)
        bits_write1(s, 0);  // field_pic_flag
    // Two IDR pictures in a row must differ in this value, or a decoder could take the second for
    // more of the first. The callers pass i % 2 for that.
    bits_write_ue_wide(s, idr_pic_id);
    if (sps.i_pic_order_cnt_type == 0) {
        // The picture order count is zero in each picture, as each is an IDR. Display order in the
        // reordered MP4 cases comes from the container's timestamps alone.
        bits_write(s, sps.i_log2_max_pic_order_cnt_lsb, 0);
        // This PPS flag adds the bottom field's order count difference to the slice header.
        // Leaving it out would shift the fields that follow.
        if (pps.b_pic_order_present)
            bits_write_se(s, 0);
    }
    bits_write1(s, 0);  // no_output_of_prior_pics_flag
    bits_write1(s, 0);  // long_term_reference_flag
    bits_write_se(s, 0);  // slice_qp_delta
    // The value 1 turns the loop filter off, and with it the two filter offsets are absent from
    // the header, so nothing follows here.
    if (pps.b_deblocking_filter_control_present)
        bits_write_ue_wide(s, 1);  // disable_deblocking_filter_idc
    // 64x48 gives 4 x 3 = 12 macroblocks. The count comes from the SPS, so the slice covers the
    // whole picture.
    for (int mb = 0; mb < sps.i_mb_width * sps.i_mb_height; mb++) {
        // With adaptive frame/field coding a pair of macroblocks shares one field decoding flag,
        // sent with the first of the pair.
        if (sps.b_mb_adaptive_frame_field && mb % 2 == 0)
            bits_write1(s, 0);
        bits_write_ue_wide(s, 25);  // I_PCM
        // PCM samples start on a byte boundary. The low three bits of i_left are the bits missing
        // to it: 13 left writes 5 zeros, 16 left writes none.
        bits_write(s, s->i_left & 7, 0);  // pcm_alignment_zero_bit
        // 256 luma samples and two chroma blocks of 64, at eight bits and 4:2:0.
        for (int i = 0; i < 384; i++)
            bits_write(s, 8, 0x80);
    }
    bits_write_trailing(s);
    bits_flush(s);
}

// Splits packaged size-prefixed units into zelk_nal records over the same bytes.
std::vector<zelk_nal> split_units(std::vector<uint8_t> &bytes) {
    std::vector<zelk_nal> nals;
    size_t pos = 0;
    // Walks from prefix to prefix and stops when fewer than four bytes remain, so empty input
    // gives no records. A prefix of 10 makes a record of 14 bytes and moves pos by 14.
    while (pos + 4 <= bytes.size()) {
        uint32_t len = (uint32_t)bytes[pos] << 24 | (uint32_t)bytes[pos + 1] << 16 | (uint32_t)bytes[pos + 2] << 8 |
                       bytes[pos + 3];
        zelk_nal n;
        memset(&n, 0, sizeof(n));
        // The byte after the prefix is the unit header, whose low five bits hold the type.
        n.i_type = bytes[pos + 4] & 31;
        // The size includes the prefix, and payload points at the prefix as well.
        n.i_payload_size = (int32_t)(len + 4);
        // The record borrows the caller's bytes, so the vector must stay alive and unresized while
        // the records are in use.
        n.payload = bytes.data() + pos;
        nals.push_back(n);
        pos += len + 4;
    }
    return nals;
}

// Takes the value after the first "key=" up to the end of its line, or an empty string if the key
// is absent. The match may also begin inside a longer name, so a key must not be the tail of
// another one printed before it.
std::string field(const std::string &out, const std::string &key) {
    size_t p = out.find(key + "=");
    if (p == std::string::npos)
        return "";
    p += key.size() + 1;
    // Without a final newline the length wraps to a huge count, and substr then stops at the end
    // of the text.
    return out.substr(p, out.find('\n', p) - p);
}

// One container: its output record, file name, what write_headers returns beyond the
// packaged headers, and ffprobe's name for the format.
struct container_case {
    // Also used as the file extension, in the temporary directory's name and as the test's suffix,
    // so it must keep to characters that GoogleTest accepts in names.
    const char *name;
    const fe_output *output;
    int b_dts_compress;
    // The -8 of two formats equals two four-byte size prefixes. Zero means the packaged size
    // itself is returned.
    int header_bytes_delta;
    // Compared with the whole string ffprobe prints, including the commas between its aliases.
    const char *format_name;
};

const container_case containers[] = {
    {"flv", &flv_output, 1, 0, "flv"},
    {"mkv", &mkv_output, 0, -8, "matroska,webm"},
    {"mp4", &mp4_output, 0, -8, "mov,mp4,m4a,3gp,3g2,mj2"},
};

class ContainerProbe : public testing::TestWithParam<container_case> {};

// Drives one output through open, parameters, headers, five pictures and close, then asks ffprobe
// about the stream and the file. ASSERT guards the steps that later ones depend on, and EXPECT
// lets the remaining properties be reported together.
TEST_P(ContainerProbe, FfprobeReadsSizeRateAndFrames) {
    const container_case &c = GetParam();
    const fe_output &output = *c.output;
    ts::ToolPath ffprobe = ts::find_ffprobe();
    // A missing ffprobe fails the test and does not skip it.
    ASSERT_TRUE(ffprobe) << ffprobe.error;

    // Both sides are multiples of 16, so the coded size equals the displayed one.
    const int width = 64, height = 48, frames = 5;
    probe_context ctx(width, height, 25, 1, c.b_dts_compress);
    ASSERT_EQ(ctx.open(), 0);
    zelk_encoder *h = ctx.h.get();
    // Both references point into the encoder that ctx owns.
    const zelk_sps &sps = *h->sps;
    const zelk_pps &pps = *h->pps;

    // The && chain stops at the first unit that fails. The group then comes back empty, and the
    // size check after split_units reports it.
    std::vector<uint8_t> headers = ctx.units([&](zelk_encoder *e) {
        return unit(e, ZELK_NAL_SPS, 3, [&](zelk_bitstream *s) { sps_serialize(s, &sps); return true; }) &&
               unit(e, ZELK_NAL_PPS, 3, [&](zelk_bitstream *s) { pps_serialize(s, &pps); return true; }) &&
               unit(e, 6, 0, [&](zelk_bitstream *s) { return version_sei_emit(e, s) == 0; });
    });
    std::vector<zelk_nal> nal = split_units(headers);
    // write_headers gets a bare pointer without a count, so the three records must be known to
    // exist before the call.
    ASSERT_EQ(nal.size(), 3u);
    ASSERT_EQ(nal[0].i_type, 7);
    ASSERT_EQ(nal[1].i_type, 8);
    ASSERT_EQ(nal[2].i_type, 6);

    ts::TempDir dir(std::string("zelk-") + c.name);
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file(std::string("out.") + c.name);
    void *handle = nullptr;
    ASSERT_EQ(output.open_file(path.c_str(), &handle), 0);
    ASSERT_EQ(output.set_param(handle, &h->param), 0);
    ASSERT_EQ(output.write_headers(handle, nal.data()), (int)headers.size() + c.header_bytes_delta);
    const uint32_t tb_num = h->param.i_timebase_num, tb_den = h->param.i_timebase_den;
    ASSERT_GT(tb_num, 0u);
    // A timebase of 1/25 gives 25 / 25 = 1 tick. The next check multiplies back, so a timebase
    // that cannot hold one picture in whole ticks fails here and does not drift.
    int64_t ticks = (int64_t)tb_den / (25 * tb_num);  // one picture in timebase units
    ASSERT_EQ(ticks * 25 * (int64_t)tb_num, (int64_t)tb_den);
    for (int i = 0; i < frames; i++) {
        std::vector<uint8_t> pic = ctx.units([&](zelk_encoder *e) {
            return unit(e, 5, 3, [&](zelk_bitstream *s) { write_pcm_idr(s, sps, pps, i % 2); return true; });
        });
        ASSERT_FALSE(pic.empty());
        zelk_picture out;
        memset(&out, 0, sizeof(out));
        out.b_keyframe = 1;
        // Nothing is reordered, so decoding and display times are equal.
        out.i_dts = out.i_pts = i * ticks;
        ASSERT_EQ(output.write_frame(handle, pic.data(), (int32_t)pic.size(), &out), (int)pic.size());
    }
    // The largest and second largest timestamps, 4 and 3 ticks at one tick a picture. Their gap is
    // one picture, the length the duration check expects of the last one.
    ASSERT_EQ(output.close_file(handle, (frames - 1) * ticks, (frames - 2) * ticks), 0);

    // -count_frames makes ffprobe decode the stream to fill in nb_read_frames, so damaged slices
    // show up too. The output format gives the bare key=value lines that field() looks for.
    ts::ProcessResult run = ts::run_ffprobe({"-select_streams", "v:0", "-count_frames", "-show_entries",
                                             "stream=codec_name,width,height,r_frame_rate,avg_frame_rate,nb_read_frames",
                                             "-of", "default=noprint_wrappers=1", path});
    ASSERT_TRUE(run.ok()) << ts::describe(run);
    EXPECT_EQ(field(run.out, "codec_name"), "h264") << run.out;
    EXPECT_EQ(field(run.out, "width"), std::to_string(width)) << run.out;
    EXPECT_EQ(field(run.out, "height"), std::to_string(height)) << run.out;
    EXPECT_EQ(field(run.out, "r_frame_rate"), "25/1") << run.out;
    EXPECT_EQ(field(run.out, "avg_frame_rate"), "25/1") << run.out;
    EXPECT_EQ(field(run.out, "nb_read_frames"), std::to_string(frames)) << run.out;
    // A complaint from ffprobe fails the test even when the values are right.
    EXPECT_EQ(run.err, "");

    ts::ProcessResult fmt = ts::run_ffprobe({"-show_entries", "format=format_name,duration", "-of",
                                             "default=noprint_wrappers=1", path});
    ASSERT_TRUE(fmt.ok()) << ts::describe(fmt);
    EXPECT_EQ(field(fmt.out, "format_name"), c.format_name) << fmt.out;
    // The leading zero keeps stod from throwing on a missing value: an empty string becomes "0"
    // and fails the comparison. "0.200000" becomes "00.200000", still 0.2, the expected 5 / 25.
    EXPECT_NEAR(std::stod("0" + field(fmt.out, "duration")), frames / 25.0, 1e-3) << fmt.out;
}

INSTANTIATE_TEST_SUITE_P(Containers, ContainerProbe, testing::ValuesIn(containers),
                         [](const testing::TestParamInfo<container_case> &i) { return std::string(i.param.name); });

// MP4: what the file says about brand, timescale, durations, edit list and bit rates.
struct mp4_case {
    const char *name;
    int width, height, frames;
    uint32_t tb_num, tb_den;  // timebase, reduced
    int64_t ticks;            // one picture in timebase units
    bool reorder;             // decoding order differs from display order, as with B-frames
    int sar_w, sar_h;         // sample aspect ratio, 0:0 for none (ffprobe: N/A)
    const char *display;      // ffprobe's display aspect ratio
};

// The display ratio is the picture size times the sample ratio: 64x48 at 4:3 gives 256:144, or
// 16:9. The 30 pictures of pcm_64x48 last 1.2 seconds, and the other clips stay under one, so it
// alone closes a bit rate window. 40 ticks of 1/1000 second are one picture at 25 a second.
const mp4_case mp4_cases[] = {
    {"tiny_16x16", 16, 16, 3, 1, 25, 1, false, 0, 0, "N/A"},  // under a second, SEI larger than the picture
    {"pcm_64x48", 64, 48, 30, 1, 25, 1, false, 4, 3, "16:9"},  // samples larger than width x height x 3 / 2
    {"reordered", 32, 32, 8, 1, 25, 1, true, 8, 9, "8:9"},
    {"ntsc_increment", 32, 16, 6, 1001, 30000, 1, true, 0, 0, "N/A"},  // a time increment of 1001
    {"millisecond_timebase", 16, 32, 5, 1, 1000, 40, true, 0, 0, "N/A"},
};

// The first entry of the first edit list: media time, or -1 when the file has none.
int64_t first_edit_media_time(const std::string &bytes, uint32_t *entries) {
    // Finds the box by its type in the raw bytes. Counted from there, the version is at 4, the
    // entry count at 8 and the first entry at 12. On a return of -1 from this check, entries is
    // left as it was.
    size_t at = bytes.find("elst");
    if (at == std::string::npos || at + 20 > bytes.size())
        return -1;
    auto be32 = [&](size_t p) {
        // The cast through uint8_t comes first because char may be signed: 0x80 would otherwise
        // widen to 0xFFFFFF80 and spoil the upper bytes.
        return (uint32_t)(uint8_t)bytes[p] << 24 | (uint32_t)(uint8_t)bytes[p + 1] << 16 |
               (uint32_t)(uint8_t)bytes[p + 2] << 8 | (uint8_t)bytes[p + 3];
    };
    *entries = be32(at + 8);
    // Version 1 has a 64-bit segment duration ahead of the media time, which moves it from 16 to
    // 20 and doubles its width.
    if (bytes[at + 4] == 1)
        return (int64_t)((uint64_t)be32(at + 20) << 32 | be32(at + 24));
    // Read as signed, so the media time of an empty edit, all bits set, also comes out as -1.
    return (int32_t)be32(at + 16);
}

class Mp4Output : public testing::TestWithParam<mp4_case> {};

TEST_P(Mp4Output, FileCarriesTimingEditListAndBitRates) {
    const mp4_case &c = GetParam();
    ASSERT_TRUE(ts::find_ffprobe()) << ts::find_ffprobe().error;
    probe_context ctx(c.width, c.height, 25, 1, 0);
    // These four must be set between construction and open(), which reduces the timebase and
    // builds the SPS from the parameters.
    ctx.h->param.i_timebase_num = c.tb_num;
    ctx.h->param.i_timebase_den = c.tb_den;
    ctx.h->param.vui.i_sar_width = c.sar_w;
    ctx.h->param.vui.i_sar_height = c.sar_h;
    ASSERT_EQ(ctx.open(), 0);
    zelk_encoder *h = ctx.h.get();
    // The expected values below are worked out from the table, so the parameter check must have
    // left its timebase alone.
    ASSERT_EQ(h->param.i_timebase_num, c.tb_num);
    ASSERT_EQ(h->param.i_timebase_den, c.tb_den);
    const zelk_sps &sps = *h->sps;
    const zelk_pps &pps = *h->pps;
    std::vector<uint8_t> headers = ctx.units([&](zelk_encoder *e) {
        return unit(e, ZELK_NAL_SPS, 3, [&](zelk_bitstream *s) { sps_serialize(s, &sps); return true; }) &&
               unit(e, ZELK_NAL_PPS, 3, [&](zelk_bitstream *s) { pps_serialize(s, &pps); return true; }) &&
               unit(e, 6, 0, [&](zelk_bitstream *s) { return version_sei_emit(e, s) == 0; });
    });
    std::vector<zelk_nal> nal = split_units(headers);
    ASSERT_EQ(nal.size(), 3u);
    // Prefix included. The SEI is expected in front of the first picture, so it counts toward that
    // sample and toward the total.
    const int64_t sei_size = nal[2].i_payload_size;

    ts::TempDir dir("zelk-mp4");
    const std::string path = dir.file("out.mp4");
    void *handle = nullptr;
    ASSERT_EQ(mp4_open_file(path.c_str(), &handle), 0);
    ASSERT_EQ(mp4_set_param(handle, &h->param), 0);
    ASSERT_EQ(mp4_write_headers(handle, nal.data()), (int)headers.size() - 8);
    const int64_t ticks = c.ticks;
    // The track's timescale is the timebase denominator, so one tick spans as many media units as
    // the numerator: 1001 units of 1/30000 second in ntsc_increment.
    const int64_t inc = h->param.i_timebase_num;
    // Display order of each decoded picture: 0, 2, 1, 4, 3, ... with one picture of delay.
    std::vector<int64_t> order(c.frames);
    // Eight pictures give 0, 2, 1, 4, 3, 6, 5, 7. The last odd one has no partner to swap with and
    // keeps its own place.
    for (int i = 0; i < c.frames; i++)
        order[i] = !c.reorder || i == 0 ? i : (i % 2 ? (i + 1 < c.frames ? i + 1 : i) : i - 1);
    // The -1 start lets a first timestamp of 0 count as the largest.
    int64_t bytes = sei_size, largest = -1, second = -1;
    std::vector<int64_t> sizes;
    for (int i = 0; i < c.frames; i++) {
        std::vector<uint8_t> pic = ctx.units([&](zelk_encoder *e) {
            return unit(e, 5, 3, [&](zelk_bitstream *s) { write_pcm_idr(s, sps, pps, i % 2); return true; });
        });
        ASSERT_FALSE(pic.empty());
        zelk_picture out;
        memset(&out, 0, sizeof(out));
        out.b_keyframe = 1;
        out.i_pts = order[i] * ticks;
        // With reordering, decoding times start one picture early, so none passes its display
        // time: the picture decoded third and shown second has both at 1 picture.
        out.i_dts = (i - (c.reorder ? 1 : 0)) * ticks;
        ASSERT_EQ(mp4_write_frame(handle, pic.data(), (int32_t)pic.size(), &out), (int)pic.size());
        bytes += (int64_t)pic.size();
        sizes.push_back((int64_t)pic.size() + (i ? 0 : sei_size));
        // Timestamps may arrive out of order, so both maxima are tracked. After 0, 2, 1, 4, 3, 6
        // they are 6 and 4, then 5 raises the second, and 7 leaves 7 and 6.
        if (out.i_pts > largest) {
            second = largest;
            largest = out.i_pts;
        } else if (out.i_pts > second) {
            second = out.i_pts;
        }
    }
    // The 16x16 case alone gets here, with 384 bytes of samples.
    if (c.width * c.height * 3 / 2 < 400) {
        EXPECT_GT(sizes[0], c.width * c.height * 3 / 2);  // the case the fixed buffer overran
    }
    ASSERT_EQ(mp4_close_file(handle, largest, second), 0);

    ts::ProcessResult fmt = ts::run_ffprobe({"-show_entries", "format_tags=major_brand", "-of",
                                             "default=noprint_wrappers=1", path});
    ASSERT_TRUE(fmt.ok()) << ts::describe(fmt);
    EXPECT_EQ(field(fmt.out, "TAG:major_brand"), "avc1") << fmt.out;

    // nb_frames comes from the container's tables and nb_read_frames from decoding, so the two
    // counts check the index and the data separately.
    ts::ProcessResult st = ts::run_ffprobe(
        {"-select_streams", "v:0", "-count_frames", "-show_entries",
         "stream=time_base,duration_ts,nb_frames,nb_read_frames,bit_rate,width,height,start_pts,display_aspect_ratio",
         "-of",
         "default=noprint_wrappers=1", path});
    ASSERT_TRUE(st.ok()) << ts::describe(st);
    EXPECT_EQ(field(st.out, "time_base"), "1/" + std::to_string(c.tb_den)) << st.out;
    EXPECT_EQ(field(st.out, "start_pts"), "0") << st.out;  // the edit list starts the display
    EXPECT_EQ(field(st.out, "display_aspect_ratio"), c.display) << st.out;
    // Every sample lasts one picture, the last one included.
    const int64_t media_duration = (int64_t)c.frames * ticks * inc;
    // In media units: 6 pictures of 1001 give 6006, and 5 pictures of 40 give 200.
    EXPECT_EQ(field(st.out, "duration_ts"), std::to_string(media_duration)) << st.out;
    EXPECT_EQ(field(st.out, "nb_frames"), std::to_string(c.frames)) << st.out;
    EXPECT_EQ(field(st.out, "nb_read_frames"), std::to_string(c.frames)) << st.out;
    std::string file_bytes;
    {
        // Read after mp4_close_file, so the boxes completed at close are in it.
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            file_bytes.append(buf, n);
        fclose(f);
    }
    // Bit rates: buffer size the largest sample, peak the largest one-second window, average
    // over the media duration in real arithmetic (a clip under a second has one too).
    const double seconds = (double)media_duration / c.tb_den;
    int64_t window = 0, window_start = 0, peak = 0, largest_sample = 0;
    for (int i = 0; i < c.frames; i++) {
        int64_t dts = (int64_t)i * ticks * inc;
        largest_sample = std::max(largest_sample, sizes[i]);
        window += sizes[i];
        // A window closes on the first sample more than a second past its start, and that sample
        // still belongs to it. At 1/25 this is sample 26, so the window holds 27 samples. One
        // still open at the end adds nothing to the peak, so short clips keep a peak of 0.
        if (dts > window_start + (int64_t)c.tb_den) {
            peak = std::max(peak, window);
            window_start = dts;
            window = 0;
        }
    }
    // After the type come three 32-bit values: buffer size, peak rate and average rate, at offsets
    // 4, 8 and 12.
    size_t btrt = file_bytes.find("btrt");
    ASSERT_NE(btrt, std::string::npos);
    auto be32 = [&](size_t p) {
        return (uint32_t)(uint8_t)file_bytes[p] << 24 | (uint32_t)(uint8_t)file_bytes[p + 1] << 16 |
               (uint32_t)(uint8_t)file_bytes[p + 2] << 8 | (uint8_t)file_bytes[p + 3];
    };
    EXPECT_EQ(be32(btrt + 4), (uint32_t)largest_sample);
    // The fraction is dropped by the cast. For example, 1200 bytes over 0.12 seconds give 80000
    // bits a second.
    const uint32_t average = (uint32_t)((double)bytes * 8 / seconds);
    // The average is the floor for the peak, which is what clips without a closed window end up
    // with.
    EXPECT_EQ(be32(btrt + 8), std::max((uint32_t)(peak * 8), average));
    EXPECT_EQ(be32(btrt + 12), average);
    uint32_t entries = 0;
    int64_t media_time = first_edit_media_time(file_bytes, &entries);
    if (c.reorder) {
        EXPECT_EQ(entries, 1u);
        // The first picture is shown at 0 and decoded one picture earlier, so its offset is one
        // picture: 1001 units in ntsc_increment, 40 in millisecond_timebase.
        EXPECT_EQ(media_time, ticks * inc);  // the first picture's composition offset
    } else {
        EXPECT_EQ(media_time, -1) << "an edit list without a composition offset";
    }
    // The stream decodes to the grey PCM pictures.
    ts::ToolResult dec = ts::decode_to_yuv420p(path, dir.file("out.yuv"));
    ASSERT_TRUE(dec.ok) << dec.error;
    std::string yuv;
    {
        FILE *f = fopen(dir.file("out.yuv").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            yuv.append(buf, n);
        fclose(f);
    }
    EXPECT_EQ(yuv.size(), (size_t)c.frames * c.width * c.height * 3 / 2);
    // Luma and chroma were both written as 0x80, so one search over the planes finds a wrong
    // sample in any of them.
    EXPECT_EQ(yuv.find_first_not_of('\x80'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, Mp4Output, testing::ValuesIn(mp4_cases),
                         [](const testing::TestParamInfo<mp4_case> &i) { return std::string(i.param.name); });

TEST(Mp4OutputOpen, NonRegularFilesAndBadHandles) {
    // Starts as a non-null value, so the null check below proves that a failed open clears the
    // handle.
    void *handle = reinterpret_cast<void *>(1);
    // This path opens without trouble but is no regular file, unlike the next one, which cannot be
    // created at all.
    EXPECT_EQ(mp4_open_file("/dev/null", &handle), -1);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(mp4_open_file("/nonexistent/dir/x.mp4", &handle), -1);
    // Closing without a handle counts as success.
    EXPECT_EQ(mp4_close_file(nullptr, 0, 0), 0);
    ts::TempDir dir("zelk-mp4");
    ASSERT_EQ(mp4_open_file(dir.file("a.mp4").c_str(), &handle), 0);
    EXPECT_EQ(mp4_close_file(handle, 0, 0), 0);  // never saw a parameter or header
}

}  // namespace
