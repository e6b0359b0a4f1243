// libFuzzer target: random settings on tiny pictures; every stream that encodes is decoded
// with libavcodec and must equal the encoder's own reconstruction, frame by frame.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "fuzz_file.h"
#include "zelk.h"

namespace {

// One option name with the texts it may be given. The list must not be empty, because the picker
// draws an index up to values.size() - 1.
struct setting {
    const char *key;
    std::vector<const char *> values;
};

// Entries are drawn independently and may repeat, so combinations the encoder refuses are
// expected. Adding or removing rows or values changes the ranges drawn from, and with them what a
// saved input decodes to.
const setting kSettings[] = {
    {"bframes", {"0", "1", "2", "3"}},
    {"b-pyramid", {"none", "strict", "normal"}},
    {"b-adapt", {"0", "1", "2"}},
    {"ref", {"1", "2", "3"}},
    {"cabac", {"0", "1"}},
    {"8x8dct", {"0", "1"}},
    {"partitions", {"none", "all", "p8x8,b8x8,i4x4", "i8x8,i4x4"}},
    {"me", {"dia", "hex", "umh", "esa"}},
    {"subme", {"0", "1", "2", "5", "7", "9", "10"}},
    {"trellis", {"0", "1", "2"}},
    {"weightp", {"0", "1", "2"}},
    {"weightb", {"0", "1"}},
    {"direct", {"none", "spatial", "temporal", "auto"}},
    {"aq-mode", {"0", "1", "2", "3"}},
    {"mbtree", {"0", "1"}},
    {"deblock", {"0:0", "-3:2", "6:-6"}},
    {"filter", {"0", "1"}},
    {"qp", {"0", "10", "26", "51"}},
    {"crf", {"10", "23", "40"}},
    {"bitrate", {"20", "500"}},
    {"vbv-maxrate", {"100"}},
    {"vbv-bufsize", {"100"}},
    {"keyint", {"1", "2", "5"}},
    {"scenecut", {"0", "40"}},
    {"slices", {"1", "2", "3"}},
    {"psy-rd", {"0:0", "1:0.2"}},
    {"mixed-refs", {"0", "1"}},
    {"chroma-me", {"0", "1"}},
    {"fast-pskip", {"0", "1"}},
    {"dct-decimate", {"0", "1"}},
    {"constrained-intra", {"0", "1"}},
    {"intra-refresh", {"0", "1"}},
    {"cqm", {"flat", "jvt"}},
    {"chroma-qp-offset", {"-12", "0", "12"}},
    {"nr", {"0", "100"}},
    {"rc-lookahead", {"0", "3", "10"}},
    {"open-gop", {"0", "1"}},
};

// Decodes the stream; frames appended in output order. 0 or -1.
int decode(const std::vector<std::vector<uint8_t>> &stream, std::vector<std::vector<uint8_t>> *frames, int w, int h) {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        abort();
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int ret = 0;
    // Runs one pass more than there are units. The last pass sends a null packet, which makes the
    // decoder give up the pictures it still holds for reordering; without it the final frames
    // would be missing.
    for (size_t unit = 0; unit <= stream.size() && !ret; unit++) {
        std::vector<uint8_t> padded;
        if (unit < stream.size()) {
            // libavcodec may read past the end of a packet, so the unit is copied with zeroed
            // padding behind it. pkt->size leaves the padding out, and the copy lives until the
            // end of the pass.
            padded = stream[unit];
            padded.resize(stream[unit].size() + AV_INPUT_BUFFER_PADDING_SIZE);
            pkt->data = padded.data();
            pkt->size = (int)stream[unit].size();
        }
        if (avcodec_send_packet(ctx, unit < stream.size() ? pkt : nullptr) < 0)
            ret = -1;
        // Takes out every picture that is ready before the next send, which the decoder could
        // otherwise refuse. Needing more input and reaching the end both finish this loop.
        while (!ret && avcodec_receive_frame(ctx, frame) == 0) {
            if (frame->width != w || frame->height != h || frame->format != AV_PIX_FMT_YUV420P) {
                ret = -1;
                break;
            }
            std::vector<uint8_t> f;
            for (int i = 0; i < 3; i++) {
                int pw = i ? w / 2 : w, ph = i ? h / 2 : h;
                // Copies only the visible part of each row, since linesize can be wider than the
                // picture. The result is packed Y, U, V, the layout the reconstruction dump is
                // compared in.
                for (int y = 0; y < ph; y++)
                    f.insert(f.end(), frame->data[i] + y * frame->linesize[i], frame->data[i] + y * frame->linesize[i] + pw);
            }
            frames->push_back(std::move(f));
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return ret;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Both sizes are even, from 2 to 48, so the chroma planes are exactly w / 2 by h / 2.
    const int w = 2 * in.ConsumeIntegralInRange(1, 24), h = 2 * in.ConsumeIntegralInRange(1, 24);
    const int frames = in.ConsumeIntegralInRange(1, 6);
    fuzz::temp_file dump(nullptr, 0, ".recon");

    zelk_params p;
    zelk_params_init_defaults(&p);
    const char *presets[] = {"ultrafast", "veryfast", "medium", "slower", "placebo"};
    // The preset comes before the drawn settings, so that these override it.
    zelk_params_apply_preset(&p, presets[in.ConsumeIntegralInRange(0, 4)], nullptr);
    p.i_log_level = ZELK_LOG_NONE;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = ZELK_CSP_I420;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.i_threads = 1;
    for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; n--) {
        const setting &s = kSettings[in.ConsumeIntegralInRange<size_t>(0, sizeof(kSettings) / sizeof(*kSettings) - 1)];
        zelk_params_set_by_key(&p, s.key, s.values[in.ConsumeIntegralInRange<size_t>(0, s.values.size() - 1)]);
    }
    // Set after the loop so that no drawn option can change what the checks below rely on.
    p.i_threads = 1;
    p.psz_dump_yuv = dump.path.c_str();
    // Start codes and repeated headers put all the decoder needs into the stream itself; decode
    // gives it no extradata.
    p.b_annexb = 1;
    p.b_repeat_headers = 1;

    zelk_encoder *enc = zelk_encoder_open(&p);
    // A refused combination of settings is a normal outcome and not a finding.
    if (!enc)
        return 0;
    zelk_picture pic, out;
    zelk_picture_reset(&pic);
    if (zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, w, h) < 0)
        abort();
    std::vector<std::vector<uint8_t>> stream;  // one access unit per picture
    zelk_nal *nal;
    int n;
    // Reads nal and n by reference, so it sees what the encode call in its argument has just
    // written. Zero bytes means that the encoder is still holding pictures back, and a negative
    // count is a failure.
    auto take = [&](int bytes) {
        if (bytes < 0)
            abort();
        if (!bytes)
            return;
        stream.emplace_back();
        for (int i = 0; i < n; i++)
            stream.back().insert(stream.back().end(), nal[i].payload, nal[i].payload + nal[i].i_payload_size);
    };
    std::string noise = in.ConsumeRemainingBytesAsString();
    for (int f = 0; f < frames; f++) {
        for (int i = 0; i < 3; i++) {
            int pw = i ? w / 2 : w, ph = i ? h / 2 : h;
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++) {
                    // The input bytes are reused in a circle, shifted by frame and plane, so a
                    // short input still fills the whole picture. With no bytes left, only the
                    // gradient added below remains, which moves one sample to the left per frame.
                    size_t k = (size_t)(f * 7 + i * 131 + y * pw + x);
                    uint8_t v = noise.empty() ? 0 : (uint8_t)noise[k % noise.size()];
                    pic.image.plane[i][y * pic.image.i_stride[i] + x] = (uint8_t)(v + ((x + f) * 9 + y * 5));
                }
        }
        pic.i_pts = f;
        pic.i_type = ZELK_FRAME_AUTO;
        take(zelk_encoder_encode(enc, &nal, &n, &pic, &out));
    }
    // Null input makes the encoder hand out delayed pictures, until none is pending.
    while (zelk_encoder_pending_frames(enc))
        take(zelk_encoder_encode(enc, &nal, &n, nullptr, &out));
    zelk_picture_release_planes(&pic);
    zelk_encoder_close(enc);

    std::vector<std::vector<uint8_t>> decoded;
    // Each picture put in must come out again, so a lost or extra frame fails even if the decoder
    // reports no error.
    if (decode(stream, &decoded, w, h) < 0 || (int)decoded.size() != frames) {
        if (getenv("ZELK_FUZZ_VERBOSE"))
            fprintf(stderr, "%dx%d: %d frames encoded, %zu decoded, %zu units\n", w, h, frames, decoded.size(),
                    stream.size());
        abort();
    }
    FILE *fd = fopen(dump.path.c_str(), "rb");
    if (!fd)
        abort();
    // One packed 4:2:0 frame; 48x48 gives 3456 bytes. The dump is read in the order the decoder
    // outputs frames, and a short read counts as a mismatch.
    std::vector<uint8_t> recon((size_t)w * h * 3 / 2);
    for (int f = 0; f < frames; f++)
        if (fread(recon.data(), 1, recon.size(), fd) != recon.size() || recon != decoded[f])
            abort();
    fclose(fd);
    return 0;
}
