// A stream through the encoder core's slice writer with the macroblock layer's
// reconstruction, skip prediction and deblocking pass, decoded by FFmpeg to exactly the
// encoder's own reconstruction. The decisions are forced (PCM and P-skip macroblocks, which
// a test writer can code in CAVLC without the entropy layer); frame types come from a
// stand-in lookahead that yields to the real one once it is linked.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/frame.h"
#include "common/frame_list.h"
#include "encoder/mb_layer.h"
#include "macroblock/state.h"
#include "support/ffmpeg_tools.h"
#include "support/temp_dir.h"

namespace zelk {

// Stand-in lookahead: the first picture IDR, every later one P, in input order.
namespace {
std::deque<zelk_frame *> stand_in_queue;
int stand_in_count;
}  // namespace

__attribute__((weak)) int lookahead_create(zelk_encoder *, int) {
    stand_in_queue.clear();
    stand_in_count = 0;
    return 0;
}
__attribute__((weak)) void lookahead_destroy(zelk_encoder *) {}
__attribute__((weak)) void lookahead_push_frame(zelk_encoder *, zelk_frame *frame) {
    frame->i_type = stand_in_count++ ? ZELK_FRAME_P : ZELK_FRAME_IDR;
    frame->b_keyframe = frame->i_type == ZELK_FRAME_IDR;
    stand_in_queue.push_back(frame);
}
__attribute__((weak)) void lookahead_pull_frames(zelk_encoder *h) {
    while (!stand_in_queue.empty()) {
        frame_list_push(h->frames.current, h->param.i_sync_lookahead + h->param.i_bframes + h->i_thread_frames + 3,
                        stand_in_queue.front());
        stand_in_queue.pop_front();
    }
}
__attribute__((weak)) int lookahead_drained(zelk_encoder *) {
    return stand_in_queue.empty();
}
__attribute__((weak)) void lookahead_stop(zelk_encoder *) {}

}  // namespace zelk

namespace {

namespace ts = zelk::testsupport;
constexpr int W = 96, H = 64;

// PCM where (x + 2y + frame) % 5 == 0 in P slices, everywhere in I slices; P-skip elsewhere.
int forced_frame;
void forced_analysis(zelk_encoder *h) {
    auto &mb = h->mb;
    mb.i_qp = h->sh.i_qp;
    mb.i_chroma_qp = h->chroma_qp_table[mb.i_qp];
    mb.b_skip_mc_done = 0;
    mb.i_intra_saved = 0;
    mb.b_transform_8x8 = 0;
    mb.i_partition = zelk::ZELK_PART_16X16;
    // The first macroblock of a slice is never skipped: a skipped first pair would leave its
    // field decoding flag to inference.
    const bool pcm = h->sh.i_type == zelk::ZELK_SLICE_I || (mb.i_mb_x + 2 * mb.i_mb_y + forced_frame) % 5 == 0 ||
                     mb.i_mb_xy == h->sh.i_first_mb;
    if (mb.i_mb_x == 0 && mb.i_mb_y == 0)
        forced_frame++;
    mb.i_type = pcm ? zelk::ZELK_MB_PCM : zelk::ZELK_MB_P_SKIP;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            const int i = 12 + x + 8 * y;
            mb.cache.refs[0][i] = static_cast<int8_t>(pcm ? -1 : 0);
            mb.cache.mvs[0][i][0] = pcm ? 0 : mb.cache.pskip_mv[0];
            mb.cache.mvs[0][i][1] = pcm ? 0 : mb.cache.pskip_mv[1];
        }
}

// mb_type I_PCM (I slice 25, P slice 5 + 25), alignment, samples.
void pcm_writer(zelk_encoder *h) {
    zelk::zelk_bitstream *bs = &h->out.bs;
    if (h->sh.b_mbaff) {
        // mb_field_decoding_flag: with the top macroblock of a pair, or with the bottom one
        // when the top one was skipped.
        const bool top = !(h->mb.i_mb_y & 1);
        if (top || h->mb.types[h->mb.i_mb_xy - h->mb.i_mb_stride] == zelk::ZELK_MB_P_SKIP)
            zelk::bits_write1(bs, static_cast<uint32_t>(h->mb.b_interlaced));
    }
    zelk::bits_write_ue(bs, h->sh.i_type == zelk::ZELK_SLICE_I ? 25 : 30);
    zelk::bits_write(bs, (-zelk::bits_position(bs)) & 7, 0);
    const uint8_t *enc = h->mb.fenc_buf;
    for (int i = 0; i < 256; i++)
        zelk::bits_write(bs, 8, enc[i]);
    for (int p = 0; p < 2; p++)
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                zelk::bits_write(bs, 8, h->mb.p_fenc[1 + p][16 * y + x]);
}

void quiet(void *, int, const char *, va_list) {}

TEST(MacroblockStream, PcmAndSkipDecodeToTheReconstruction) {
    ts::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string stream = dir.file("out.264"), recon = dir.file("recon.yuv"), decoded = dir.file("dec.yuv");
    for (int interlaced : {0, 1}) {
    std::vector<char> unfiltered;
    for (int filter : {0, 1}) {
        SCOPED_TRACE(testing::Message() << (filter ? "deblocking" : "no deblocking") << " interlaced " << interlaced);
        zelk_params p;
        zelk_params_init_defaults(&p);
        p.i_width = W;
        p.i_height = H;
        p.i_threads = 1;
        p.b_cabac = 0;
        p.b_interlaced = interlaced;
        p.i_bframes = 0;
        p.i_keyint = 250;
        p.i_scenecut = 0;
        p.i_b_adapt = 0;
        p.rc.i_rc_method = ZELK_RC_CQP;
        p.rc.i_qp = 51;
        p.rc.b_mbtree = 0;
        p.rc.i_rc_lookahead = 0;
        p.i_sync_lookahead = 0;
        p.analyse.i_weightp = 0;
        p.analyse.b_8x8dct = 0;
        p.b_deblock = filter;
        p.i_deblock_alpha = 6;
        p.i_deblock_beta = 6;
        p.psz_dump_yuv = recon.c_str();
        p.log_callback = quiet;
        zelk_encoder *h = zelk_encoder_open(&p);
        ASSERT_NE(h, nullptr);
        zelk::zelk_mb_layer layer = h->mb_layer;
        layer.analyse_macroblock = forced_analysis;
        layer.cavlc_write_macroblock = pcm_writer;
        zelk::mb_layer_install(h, &layer);
        forced_frame = 0;

        std::ofstream out(stream, std::ios::binary);
        auto write = [&](zelk_nal *nal, int n) {
            for (int i = 0; i < n; i++)
                out.write(reinterpret_cast<const char *>(nal[i].payload), nal[i].i_payload_size);
        };
        zelk_nal *nal;
        int n;
        ASSERT_GE(zelk_encoder_headers(h, &nal, &n), 0);
        write(nal, n);
        zelk_picture pic, pic_out;
        zelk_picture_reset(&pic);
        ASSERT_EQ(zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, W, H), 0);
        const int frames = 6;
        for (int f = 0; f < frames; f++) {
            // Smooth content that moves a little: filtered edges between PCM and skipped
            // macroblocks.
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++)
                    pic.image.plane[0][y * pic.image.i_stride[0] + x] =
                        static_cast<uint8_t>(80 + x + (y * (3 + f)) / 4 + ((x + f) / 8 % 2) * 3);
            for (int c = 1; c < 3; c++)
                for (int y = 0; y < H / 2; y++)
                    for (int x = 0; x < W / 2; x++)
                        pic.image.plane[c][y * pic.image.i_stride[c] + x] = static_cast<uint8_t>(100 + c * 20 + x / 2 + f + y / 3);
            pic.i_pts = f;
            ASSERT_GE(zelk_encoder_encode(h, &nal, &n, &pic, &pic_out), 0) << f;
            write(nal, n);
        }
        while (zelk_encoder_pending_frames(h) > 0) {
            ASSERT_GE(zelk_encoder_encode(h, &nal, &n, nullptr, &pic_out), 0);
            write(nal, n);
        }
        zelk_picture_release_planes(&pic);
        zelk_encoder_close(h);
        out.close();

        ts::ToolResult r = ts::decode_to_yuv420p(stream, decoded, {"h264", true});
        if (!ts::find_ffmpeg())
            GTEST_SKIP() << "ffmpeg not found";
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.messages, "");
        std::ifstream a(recon, std::ios::binary), b(decoded, std::ios::binary);
        std::vector<char> ra((std::istreambuf_iterator<char>(a)), {}), rb((std::istreambuf_iterator<char>(b)), {});
        ASSERT_EQ(ra.size(), static_cast<size_t>(frames * W * H * 3 / 2));
        ASSERT_EQ(ra.size(), rb.size());
        size_t first = 0;
        while (first < ra.size() && ra[first] == rb[first])
            first++;
        EXPECT_EQ(first, ra.size()) << "first difference in frame " << first / (W * H * 3 / 2);
        // The filter changed the P pictures (edges between PCM and skipped macroblocks),
        // and not the PCM-only IDR picture.
        if (!filter) {
            unfiltered = ra;
        } else {
            size_t changed_idr = 0, changed = 0;
            for (size_t i = 0; i < ra.size(); i++)
                (i < static_cast<size_t>(W * H * 3 / 2) ? changed_idr : changed) += ra[i] != unfiltered[i];
            EXPECT_EQ(changed_idr, 0u);
            EXPECT_GT(changed, 100u);
        }
    }
    }
}

}  // namespace
