/*
 * Runs one encode from start to finish: pictures come from the active filter, go through the
 * encoder behind api, and the resulting bytes go to the active output. Once the input ends, the
 * encoder is called without a picture until nothing is pending; then everything is closed and the
 * totals are printed. Presentation times are made strictly increasing before encoding, while
 * decoding times come back with the output and drive the progress rate. ctrl_c_flag stops both
 * loops but not the closing steps.
 */
#include "frontend/encode_loop.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

#include "common/util.h"
#include "frontend/console_title.h"
#include "frontend/log.h"

namespace zelk {

// Indexed by pulldown mode: cycle length, pic_struct code for each picture of the cycle, and the
// factor from frame rate to timebase. In the row with 1.25 the codes last 1.5 + 1 + 1.5 + 1 = 5
// ticks over 4 pictures. Row 0 has length 0 and must not reach the modulo in encode_loop.
const fe_pulldown pulldown_table[FE_PULLDOWN_COUNT] = {
    {0, {0}, 0.0f},
    {1, {4}, 1.0f},
    {4, {6, 5, 7, 4}, 1.25f},
    {2, {8, 9}, 1.0f},
    {1, {8}, 2.0f},
    {1, {9}, 3.0f},
    {24, {6, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 7, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 25.0f / 24.0f},
};

const float pic_struct_duration[10] = {0, 1.0f, 0.5f, 0.5f, 1.0f, 1.0f, 1.5f, 1.5f, 2.0f, 3.0f};

fe_output fe_active_output;
fe_filter fe_active_filter;

// The one thing the signal handler touches; the loops look at it between pictures, so a picture in
// work is still finished.
volatile sig_atomic_t ctrl_c_flag = 0;

void on_sigint(int) { ctrl_c_flag = 1; }

namespace {

uint64_t gcd64(uint64_t a, uint64_t b) {
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

// Frame type and quantiser of input frame target from the qpfile; on a damaged line the
// qpfile is closed and no longer used.
void qpfile_read(FILE **qp_file, zelk_picture *pic, int target) {
    pic->i_type = ZELK_FRAME_AUTO;
    pic->i_qp_plus1 = 0;
    for (;;) {
        // Remembered so that a line for a later frame can be read again: with target 5, the line
        // "20 I 30" is put back and frame 5 keeps the automatic type.
        int64_t pos = ftello(*qp_file);
        int num = -1, qp = -1;
        char type = 0;
        int ret = fscanf(*qp_file, "%d %c %d\n", &num, &type, &qp);
        if (ret == EOF || (ret >= 1 && num > target)) {
            fseeko(*qp_file, pos, SEEK_SET);  // the line waits for its frame
            return;
        }
        // Only complete lines for past frames are skipped; a damaged one with a past number falls
        // through to the error below.
        if (ret == 3 && num < target)
            continue;
        int frame_type = -1;
        switch (type) {
        case 'I': frame_type = ZELK_FRAME_IDR; break;
        case 'i': frame_type = ZELK_FRAME_I; break;
        case 'P': frame_type = ZELK_FRAME_P; break;
        case 'B': frame_type = ZELK_FRAME_B_REF; break;
        case 'b': frame_type = ZELK_FRAME_B; break;
        case 'K': frame_type = ZELK_FRAME_KEY; break;
        default: break;
        }
        if (ret < 3 || frame_type < 0 || qp < -1 || qp > 51) {
            fe_log("zelk", ZELK_LOG_ERROR, "can't parse qpfile for frame %d\n", target);
            fclose(*qp_file);
            *qp_file = nullptr;
            return;
        }
        pic->i_type = frame_type;
        // A quantiser of -1 becomes 0, the same as the default set above; 30 becomes 31.
        pic->i_qp_plus1 = qp + 1;
        return;
    }
}

// Returns what the output reports as written, 0 when the encoder gave nothing back yet, negative
// on failure. A null pic drains delayed pictures. last_dts stays as it was when the encoder
// returns no data.
int encode_picture(const fe_encoder_api *api, zelk_encoder *h, void *output_handle, zelk_picture *pic,
                   int64_t *last_dts) {
    zelk_picture out;
    zelk_picture_reset(&out);
    zelk_nal *nal = nullptr;
    int nal_count = 0;
    int size = api->encode(h, &nal, &nal_count, pic, &out);
    if (size < 0) {
        fe_log("zelk", ZELK_LOG_ERROR, "zelk_encoder_encode failed\n");
        return -1;
    }
    if (!size)
        return 0;
    int written = fe_active_output.write_frame(output_handle, nal[0].payload, size, &out);
    *last_dts = out.i_dts;
    return written;
}

void progress_print(int64_t start_time, int frames, int frames_total, int64_t bytes, const zelk_params *param,
                    int64_t stream_ticks) {
    int64_t elapsed = clock_microseconds() - start_time;
    double fps = elapsed > 0 ? frames * 1000000.0 / static_cast<double>(elapsed) : 0;
    // stream_ticks is the stream length in timebase ticks: 25000 bytes over 50 ticks of 1/25 s are
    // 200 kbit in 2 s, so 100 kb/s. It is zero after the first picture and would divide by zero,
    // so one frame's duration is used instead.
    double bitrate;
    if (stream_ticks)
        bitrate = static_cast<double>(bytes) * 8 /
                  (static_cast<double>(param->i_timebase_num) * 1000 * static_cast<double>(stream_ticks)) *
                  param->i_timebase_den;
    else
        bitrate = static_cast<double>(bytes) * 8 / (static_cast<double>(param->i_fps_den) * 1000) * param->i_fps_num;
    char buf[200];
    if (frames_total && frames) {
        // Remaining seconds at the average pace so far: 250 of 1000 frames in 10 s leave 750 * 10
        // / 250 = 30.
        int64_t left = static_cast<int64_t>(frames_total - frames) * elapsed / (static_cast<int64_t>(frames) * 1000000);
        snprintf(buf, sizeof(buf), "zelk [%.1f%%] %d/%d frames, %.2f fps, %.2f kb/s, eta %d:%02d:%02d",
                 100.0 * frames / frames_total, frames, frames_total, fps, bitrate, static_cast<int>(left / 3600),
                 static_cast<int>((left / 60) % 60), static_cast<int>(left % 60));
    } else {
        snprintf(buf, sizeof(buf), "zelk %d frames: %.2f fps, %.2f kb/s", frames, fps, bitrate);
    }
    // Skips the five characters of the leading name, which only the window title shows. The
    // carriage return lets the next progress line overwrite this one.
    fprintf(stderr, "%s  \r", buf + 5);
    console_title_set(buf);
    fflush(stderr);
}

int encode_loop(const fe_encoder_api *api, zelk_params *param, fe_options *opt) {
    const uint64_t tb_gcd = gcd64(param->i_timebase_num, param->i_timebase_den);
    const uint32_t received_den = tb_gcd ? static_cast<uint32_t>(param->i_timebase_den / tb_gcd) : 0;
    int frame_count = param->i_frame_count;
    // Pictures between progress lines: 10 for an unknown length, 1 below 1000 frames, then one per
    // thousand up to 10, so 5000 gives 5.
    int interval = frame_count == 0 ? 10 : frame_count < 1000 ? 1 : (frame_count / 1000 < 10 ? frame_count / 1000 : 10);
    if (param->i_log_level > ZELK_LOG_INFO)
        opt->b_show_progress = 0;
    zelk_picture pic;
    zelk_picture_reset(&pic);

    const fe_pulldown *pulldown = &pulldown_table[0];
    const bool pulldown_active = opt->i_pulldown_mode > 0 && opt->i_pulldown_mode < FE_PULLDOWN_COUNT &&
                                 !param->b_vfr_input;
    if (pulldown_active) {
        pulldown = &pulldown_table[opt->i_pulldown_mode];
        param->b_pic_struct = 1;
        param->i_timebase_num = param->i_fps_den;
        // The timebase denominator must be whole: 24000 * 1.25 = 30000 works, 25 * 1.25 = 31.25 is
        // refused.
        float product = static_cast<float>(param->i_fps_num) * pulldown->f_factor;
        if (std::fmod(product, 1.0f) != 0.0f) {
            fe_log("zelk", ZELK_LOG_ERROR, "unsupported framerate for chosen pulldown\n");
            fe_active_filter.free(opt->input_handle);
            fe_active_output.close_file(opt->output_handle, -1, -1);
            return -1;
        }
        param->i_timebase_den = static_cast<uint32_t>(product);
    }

    zelk_encoder *h = api->open(param);
    if (!h) {
        fe_log("zelk", ZELK_LOG_ERROR, "zelk_encoder_open failed\n");
        fe_active_filter.free(opt->input_handle);
        return -1;
    }
    api->get_parameters(h, param);
    // The encoder may return a finer timebase: 1/25 sent and 1/50 returned gives 2, which converts
    // this loop's timestamps to the encoder's ticks.
    const uint32_t multiplier = received_den ? param->i_timebase_den / received_den : 1;

    if (fe_active_output.set_param(opt->output_handle, param)) {
        fe_log("zelk", ZELK_LOG_ERROR, "can't set outfile param\n");
        fe_active_filter.free(opt->input_handle);
        fe_active_output.close_file(opt->output_handle, -1, -1);
        return -1;
    }

    // After a failure the encoder's state is undefined and it stays as it is; the chain,
    // the output and the files are still closed.
    auto fail = [&]() {
        fe_active_filter.free(opt->input_handle);
        fe_active_output.close_file(opt->output_handle, -1, -1);
        if (opt->timecode_out)
            fclose(opt->timecode_out);
        if (opt->qp_file)
            fclose(opt->qp_file);
        opt->timecode_out = opt->qp_file = nullptr;
        return -1;
    };

    const int64_t start_time = clock_microseconds();
    int64_t ticks_per_frame = 0;
    // At 25 fps a 1/90000 timebase gives 3600 ticks. Below 1, the repair of repeated timestamps
    // would add nothing, so such a timebase is refused.
    if (param->i_timebase_num && param->i_fps_num)
        ticks_per_frame = static_cast<int64_t>(param->i_fps_den) * param->i_timebase_den / param->i_timebase_num /
                          param->i_fps_num;
    if (ticks_per_frame < 1) {
        fe_log("zelk", ZELK_LOG_ERROR, "ticks_per_frame invalid: %" PRId64 "\n", ticks_per_frame);
        return fail();
    }

    int64_t total_bytes = 0;
    if (!param->b_repeat_headers) {
        zelk_nal *headers = nullptr;
        int header_count = 0;
        if (api->headers(h, &headers, &header_count) < 0) {
            fe_log("zelk", ZELK_LOG_ERROR, "zelk_encoder_headers failed\n");
            return fail();
        }
        int written = fe_active_output.write_headers(opt->output_handle, headers);
        if (written < 0)
            return fail();
        total_bytes = written;
    }
    if (opt->timecode_out)
        fprintf(opt->timecode_out, "# timecode format v2\n");

    int index = 0, output_frames = 0;
    int64_t largest_pts = -1, second_largest_pts = -1;
    int64_t last_dts = 0, prev_dts = 0, first_dts = 0;
    double pulldown_pts = 0;
    int non_monotonic = 0;
    fe_picture fe_pic{};

    // Accounting after each encode call that may have written a picture.
    auto account = [&](int written) {
        total_bytes += written;
        if (written) {
            // With all three equal, 2 * last_dts - prev_dts - first_dts is 0 after the first
            // picture. Later it is the span so far plus the last step: 0, 1, 2 gives 4 - 1 - 0 = 3
            // ticks.
            if (!output_frames)
                first_dts = prev_dts = last_dts;
            output_frames++;
        }
    };
    auto progress = [&]() {
        if (opt->b_show_progress && output_frames && output_frames % interval == 0)
            progress_print(start_time, output_frames, param->i_frame_count, total_bytes, param,
                           2 * last_dts - prev_dts - first_dts);
    };

    while (!ctrl_c_flag && (frame_count == 0 || index < frame_count)) {
        const int frame = opt->i_first_frame + index;
        if (fe_active_filter.get_frame(opt->input_handle, &fe_pic, frame))
            break;
        pic.image.i_csp = fe_pic.i_csp;
        pic.image.i_plane_count = fe_pic.i_planes;
        // Only pointers are passed on, so the filter's picture must stay valid until the encode
        // call is over; it is released after that.
        for (int i = 0; i < 4; i++) {
            pic.image.i_stride[i] = fe_pic.i_stride[i];
            pic.image.plane[i] = fe_pic.plane[i];
        }
        pic.i_pts = fe_pic.i_pts;
        if (!param->b_vfr_input)
            pic.i_pts = index;
        if (pulldown_active) {
            int code = pulldown->codes[index % pulldown->i_length];
            pic.i_pic_struct = code;
            // With codes 6, 5, 7, 4 the running sum 0, 1.5, 2.5, 4 rounds to timestamps 0, 2, 3,
            // 4.
            pic.i_pts = static_cast<int64_t>(pulldown_pts + 0.5);
            pulldown_pts += pic_struct_duration[code];
        } else if (opt->pts_scale) {
            pic.i_pts = static_cast<int64_t>(static_cast<double>(pic.i_pts) * opt->pts_scale + 0.5);
        }
        // A timestamp that does not advance is replaced: 10 after 12 becomes 12 + ticks_per_frame.
        if (pic.i_pts <= largest_pts) {
            if (non_monotonic < 3 || fe_log_level > ZELK_LOG_INFO)
                fe_log("zelk", ZELK_LOG_WARNING, "non-strictly-monotonic pts at frame %d (%" PRId64 " <= %" PRId64 ")\n",
                       index, pic.i_pts * multiplier, largest_pts * multiplier);
            else if (non_monotonic == 3)
                fe_log("zelk", ZELK_LOG_WARNING, "too many nonmonotonic pts warnings, suppressing further ones\n");
            non_monotonic++;
            pic.i_pts = largest_pts + ticks_per_frame;
        }
        if (opt->timecode_out)
            fprintf(opt->timecode_out, "%.6f\n",
                    static_cast<double>(pic.i_pts * multiplier) * param->i_timebase_num / param->i_timebase_den * 1000);
        if (opt->qp_file) {
            qpfile_read(&opt->qp_file, &pic, frame);
        } else {
            pic.i_type = ZELK_FRAME_AUTO;
            pic.i_qp_plus1 = 0;
        }
        // Saved before the call, which overwrites last_dts when it writes a picture.
        prev_dts = last_dts;
        int written = encode_picture(api, h, opt->output_handle, &pic, &last_dts);
        if (written < 0)
            return fail();
        account(written);
        bool input_end = fe_active_filter.release_frame(opt->input_handle, &fe_pic, frame) != 0;
        progress();
        second_largest_pts = largest_pts;
        largest_pts = pic.i_pts;
        index++;
        if (input_end)
            break;
    }

    while (!ctrl_c_flag && api->pending_frames(h)) {
        prev_dts = last_dts;
        int written = encode_picture(api, h, opt->output_handle, nullptr, &last_dts);
        if (written < 0)
            return fail();
        account(written);
        progress();
    }

    if (non_monotonic > 2 && fe_log_level <= ZELK_LOG_INFO)
        fe_log("zelk", ZELK_LOG_WARNING, "%d suppressed nonmonotonic pts warnings\n", non_monotonic - 3);

    // Seconds of stream. The decoding timestamps come from the encoder and are already in
    // its timebase; only our own presentation timestamps need the multiplier.
    double duration;
    // One picture has no step between timestamps, so the frame rate gives its duration. After an
    // interrupt largest_pts may belong to a picture never written, so decoding times are used.
    // Otherwise the last step is counted once more: 0 to 99 gives 198 - 98 = 100 ticks.
    if (output_frames == 1)
        duration = static_cast<double>(param->i_fps_den) / param->i_fps_num;
    else if (ctrl_c_flag)
        duration = static_cast<double>(2 * last_dts - prev_dts - first_dts) * param->i_timebase_num /
                   param->i_timebase_den;
    else
        duration = static_cast<double>(2 * largest_pts - second_largest_pts) * param->i_timebase_num /
                   param->i_timebase_den * (pulldown_active ? 1 : multiplier);

    // Read before closing, so that the time spent there stays out of the fps figure.
    const int64_t end_time = clock_microseconds();
    if (opt->b_show_progress)
        fprintf(stderr, "%79s\r", "");
    api->close(h);
    fprintf(stderr, "\n");
    if (ctrl_c_flag)
        fprintf(stderr, "aborted at input frame %d, output frame %d\n", opt->i_first_frame + index, output_frames);
    int status = 0;
    // Buffered text may fail to reach the disk only at fclose, so its result counts; the run still
    // goes on to close the rest.
    if (opt->timecode_out) {
        if (fclose(opt->timecode_out)) {
            fe_log("zelk", ZELK_LOG_ERROR, "can't write the timecode file\n");
            status = -1;
        }
        opt->timecode_out = nullptr;
    }
    if (opt->qp_file) {
        fclose(opt->qp_file);
        opt->qp_file = nullptr;
    }
    fe_active_filter.free(opt->input_handle);
    if (fe_active_output.close_file(opt->output_handle, largest_pts * multiplier, second_largest_pts * multiplier)) {
        fe_log("zelk", ZELK_LOG_ERROR, "can't finish the output file\n");
        status = -1;
    }
    // Without output there is nothing to average. 500000 bytes over a duration of 10 s print 400
    // kb/s.
    if (output_frames) {
        int64_t elapsed = end_time - start_time;
        fprintf(stderr, "encoded %d frames, %.2f fps, %.2f kb/s\n", output_frames,
                elapsed > 0 ? output_frames * 1000000.0 / static_cast<double>(elapsed) : 0.0,
                static_cast<double>(total_bytes) * 8 / (duration * 1000));
    }
    return status;
}

}  // namespace zelk
