/*
 * Replaces the timestamps of a wrapped input with those of a timecode file. Opening parses the
 * file into a table of seconds, settles the timebase and converts the table to whole ticks. A
 * timebase part that the options leave out is derived by growing a common denominator that fits
 * each rate; if this fails and the numerator is free too, nanosecond durations are tried. Reading
 * passes the call on, then looks the frame up in the table. Past the table's end, times are
 * extrapolated from state in the handle, so those frames must be read once each and in order.
 */
#include "frontend/input/timecode.h"

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/file.h"
#include "frontend/log.h"

namespace zelk {

fe_input timecode_input = {timecode_open_file, nullptr, timecode_read_frame,
                           timecode_release_frame, nullptr, timecode_close_file};

namespace {

constexpr uint64_t kMax32 = 4294967295u;
// Limits for turning doubles into integers, where an out-of-range value is undefined behaviour.
// Powers of two are exact as doubles, while the largest 64-bit integers are not, so the tests
// compare with "less than" these.
constexpr double kTwo32 = 4294967296.0;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr int kLineSize = 256;
// Denominators tried for one rate before giving up; ordinary rates need far fewer
// (at most about 2e6 for rates down to 0.1 fps), this bounds absurd ones.
constexpr int kCorrectTries = 1 << 24;

__attribute__((format(printf, 1, 2))) void tc_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    fe_vlog("timecode", ZELK_LOG_ERROR, fmt, args);
    va_end(args);
}

// Euclid's method: 48000 and 30000 leave 18000, 12000, 6000 and then 0, so the result is 6000. If
// one argument is 0 the other is returned.
uint64_t gcd(uint64_t a, uint64_t b) {
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// A rate a file may give: positive and finite.
bool valid_rate(double rate) { return rate > 0 && std::isfinite(rate); }

// One line into a 256-byte buffer; the rest of a longer line is dropped. False at the end.
bool read_line(FILE *f, char *buf) {
    int c = EOF, n = 0;
    while ((c = getc(f)) != EOF) {
        // One byte is kept for the terminator. Reading goes on to the line end even when the
        // buffer is full, so the next call starts on a fresh line.
        if (n < kLineSize - 1)
            buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    // A last line without a line end still counts, because n is then above 0.
    buf[n] = 0;
    return n > 0 || c != EOF;
}

// Comments and blank (or all-blank) lines carry no data.
bool is_skipped(const char *line) {
    if (line[0] == '#')
        return true;
    for (const char *p = line; *p; p++)
        if (!isspace(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// The line without its line end, for messages.
const char *printable(const char *line, char *out) {
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        n--;
    memcpy(out, line, n);
    out[n] = 0;
    return out;
}

void fail_line(int lineno, const char *line) {
    char text[kLineSize];
    tc_error("invalid input tcfile at line %d: %s\n", lineno, printable(line, text));
}

// Seconds to timebase units, rounded; false when the result does not fit 64 bits.
bool to_ticks(const timecode_hnd *h, double t, int64_t *out) {
    // Adding 0.5 before the truncating cast rounds times from 0 up to the nearest tick. With
    // timebase 1001/30000, 0.033367 s is about 1.00001 ticks, plus 0.5 and cut off gives 1.
    double v = t * (static_cast<double>(h->timebase_den) / static_cast<double>(h->timebase_num)) + 0.5;
    // Written as a negation so that NaN, which fails every comparison, is refused too.
    if (!(v < kTwo63 && v > -kTwo63))
        return false;
    *out = static_cast<int64_t>(v);
    return true;
}

// Takes num into an automatic denominator (lcm); past 32 bits it stops being automatic.
void fold_den(timecode_hnd *h, uint64_t num) {
    // The lcm lets one denominator serve each rate so far: 30 and then 24 give q = 30 / 6 = 5 and
    // 24 * 5 = 120. Dividing before multiplying delays overflow, and an overflow is pinned to the
    // largest value so that the test below catches it.
    if (!h->timebase_den) {
        h->timebase_den = num;
    } else {
        uint64_t q = h->timebase_den / gcd(h->timebase_den, num);
        h->timebase_den = num && q > UINT64_MAX / num ? UINT64_MAX : num * q;
    }
    // The oversized value stays in place. Unless a fallback replaces it, read_timecodes refuses it
    // at the end.
    if (h->timebase_den > kMax32)
        h->b_auto_timebase_den = 0;
}

// The first den, a multiple of the timebase numerator, for which num/den matches the rate.
// 0 found; 1 num would exceed 32 bits; 2 no match within the search.
int correct_search(double rate, const timecode_hnd *h, uint64_t *num_out, uint64_t *den_out) {
    // For 23.976 and numerator 1001, s is 2.3976 and p is 10. den = 1001 gives round(2399.9976) *
    // 10 = 24000, and 24000 / 10010 differs from s by 2.4e-6, so 24000/1001 is found at once.
    // Comparing significands makes the tolerance relative to the rate's size.
    double p;
    double s = decimal_split(rate, &p);
    uint64_t step = h->timebase_num;
    uint64_t den = step;
    for (int i = 0; step && i < kCorrectTries; i++, den += step) {
        double v = std::round(static_cast<double>(den) * s) * p;
        // v does not fall as den grows, so once it passes 32 bits no later den can help.
        if (!(v < kTwo32))
            return 1;
        // Below 1 fps the product can be a fraction, which the cast drops. For 0.5, den = 1 gives
        // 0 and fails the test; den = 2 gives 1, and 1/2 matches.
        uint64_t num = static_cast<uint64_t>(v);
        if (std::fabs(static_cast<double>(num) / (static_cast<double>(den) * p) - s) < 5e-6) {
            *num_out = num;
            *den_out = den;
            return 0;
        }
    }
    return 2;
}

// The rate whose frame duration is a whole number of nanoseconds.
double exact_rate(double rate) {
    // For 23.976, round(1e9 / 2.3976) is 417083750, so a frame lasts 0.041708375 s.
    // timecode_timebase_from_rates rounds in the same way, which puts times built from this rate
    // on its ticks.
    double p;
    double s = decimal_split(rate, &p);
    return 1e9 / std::round(1e9 / s) * p;
}

// Times of v1 frames from the ranges after pos: a range's frames at its rate, every other
// frame at the assumed rate. With exact, rates are taken in whole nanoseconds instead of
// corrected; otherwise the written rates are appended to list when it is given.
int v1_times(FILE *f, long pos, timecode_hnd *h, int count, double *times, double *list, int list_size,
             int *list_count, bool exact) {
    if (fseek(f, pos, SEEK_SET) != 0) {
        tc_error("invalid input tcfile\n");
        return -1;
    }
    char buf[kLineSize];
    times[0] = 0;
    int frame = 0;
    // A frame's rate sets the gap to the next frame, so count times need only count - 1 gaps. With
    // assumed rate 25, the range "2,3,50" and count 5, the times are 0, 0.04, 0.08, 0.10 and 0.12.
    while (frame < count - 1) {
        int first = 0, last = 0;
        double rate = 0;
        if (!read_line(f, buf)) {
            // Both ends at the last frame make the loop below fill the rest at the assumed rate,
            // after which no range is left to apply.
            first = last = count - 1;
        } else if (is_skipped(buf)) {
            continue;
        } else if (sscanf(buf, "%d,%d,%lf", &first, &last, &rate) != 3 || !valid_rate(rate) || first < frame) {
            // Only a file changed since the first pass gets here: treat it as the end.
            first = last = count - 1;
        }
        while (frame < first && frame < count - 1) {
            times[frame + 1] = times[frame] + 1 / h->assume_fps;
            frame++;
        }
        if (frame < count - 1) {
            // The list keeps the rate as written, since the nanosecond fallback does its own
            // rounding. list_size is the number of ranges counted by parse_v1, which bounds the
            // writes.
            if (list && *list_count < list_size)
                list[(*list_count)++] = rate;
            // Besides returning the rate, timecode_correct_fps grows an automatic denominator, so
            // this pass builds the timebase along with the times. The exact form leaves the
            // timebase alone.
            double r = exact ? exact_rate(rate) : timecode_correct_fps(rate, h);
            if (r < 0)
                return -1;
            for (frame = first; frame <= last && frame < count - 1; frame++)
                times[frame + 1] = times[frame] + 1 / r;
        }
    }
    return 0;
}

int parse_v1(FILE *f, timecode_hnd *h, double **times_out) {
    char buf[kLineSize];
    int lineno = 1;  // the format line
    double assume = 0;
    bool found = false;
    while (read_line(f, buf)) {
        lineno++;
        if (is_skipped(buf))
            continue;
        // The first line that carries data must be the assumed rate; a range in its place ends the
        // parse with an error.
        found = sscanf(buf, "assume %lf", &assume) == 1 || sscanf(buf, "Assume %lf", &assume) == 1;
        break;
    }
    if (!found) {
        tc_error("tcfile parsing error: assumed fps not found\n");
        return -1;
    }
    if (!valid_rate(assume)) {
        tc_error("invalid assumed fps %.6f\n", assume);
        return -1;
    }

    // The ranges are read twice: here to check and count them, so the arrays can be sized, and
    // again from this position in v1_times.
    long pos = ftell(f);
    if (pos < 0) {
        tc_error("invalid input tcfile\n");
        return -1;
    }
    const bool automatic = h->b_auto_timebase_num || h->b_auto_timebase_den;
    int prev_last = -1;
    int64_t count = 0;
    int rates = 0;
    while (read_line(f, buf)) {
        lineno++;
        if (is_skipped(buf)) {
            int last;
            // The one comment line that carries data: it gives the number of the last frame and so
            // the length of the table. The largest int is refused because the count is one more
            // and must fit an int.
            if (sscanf(buf, "# TDecimate Mode 3:  Last Frame = %d", &last) == 1) {
                if (last < 0 || last == INT_MAX) {
                    fail_line(lineno, buf);
                    return -1;
                }
                count = static_cast<int64_t>(last) + 1;
            }
            continue;
        }
        int first, last;
        double rate;
        if (sscanf(buf, "%d,%d,%lf", &first, &last, &rate) != 3) {
            tc_error("invalid input tcfile\n");
            return -1;
        }
        // Ranges must be in order and must not overlap.
        if (first > last || first <= prev_last || !valid_rate(rate) || last == INT_MAX) {
            fail_line(lineno, buf);
            return -1;
        }
        prev_last = last;
        if (automatic)
            rates++;
    }
    // Without a stated last frame the table ends with the last range: a range ending at 999 gives
    // 1000 frames.
    if (!count)
        count = static_cast<int64_t>(prev_last) + 1;
    if (count <= 0) {
        tc_error("tcfile parsing error: no frame ranges or frame count found\n");
        return -1;
    }

    double *times = static_cast<double *>(malloc(static_cast<size_t>(count) * sizeof(double)));
    // One slot more than the ranges, for the assumed rate added after them. It also keeps the size
    // above 0 when there are no ranges.
    double *list = automatic ? static_cast<double *>(malloc((static_cast<size_t>(rates) + 1) * sizeof(double))) : nullptr;
    int listed = 0;
    int ret = -1;
    if (!times || (automatic && !list)) {
        tc_error("malloc failed\n");
        goto done;
    }
    // Must come before v1_times, which divides by it for frames outside the ranges.
    h->assume_fps = timecode_correct_fps(assume, h);
    if (h->assume_fps < 0)
        goto done;
    if (v1_times(f, pos, h, static_cast<int>(count), times, list, rates, &listed, false) < 0)
        goto done;
    if (automatic)
        list[listed++] = assume;
    if (h->b_auto_timebase_num && !h->b_auto_timebase_den) {
        // The exact denominator overflowed: fall back to nanosecond durations.
        if (timecode_timebase_from_rates(list, h, listed) < 0)
            goto done;
        // The first times were built from corrected rates and don't fit the new timebase. Both the
        // assumed rate and the table are redone in nanosecond steps, the rate first because
        // v1_times uses it.
        h->assume_fps = exact_rate(assume);
        if (v1_times(f, pos, h, static_cast<int>(count), times, nullptr, 0, nullptr, true) < 0)
            goto done;
    }
    // Extrapolation in timecode_frame_pts goes on from this last stored time.
    h->i_stored_pts = static_cast<int32_t>(count);
    h->last_timecode = times[count - 1];
    ret = 0;
done:
    free(list);
    if (ret < 0) {
        free(times);
        times = nullptr;
    }
    *times_out = times;
    return ret;
}

int parse_v2(FILE *f, timecode_hnd *h, const fe_video_info *info, double **times_out) {
    char buf[kLineSize];
    long pos = -1;
    int64_t count = 0;
    for (;;) {
        // Taken before the line is read, so that pos can point at the start of the first data line
        // and the second pass can return to it.
        long here = ftell(f);
        if (!read_line(f, buf))
            break;
        if (is_skipped(buf))
            continue;
        if (!count)
            pos = here;
        count++;
    }
    if (!count) {
        tc_error("input tcfile doesn't have any timecodes!\n");
        return -1;
    }
    if (count > INT_MAX || pos < 0 || fseek(f, pos, SEEK_SET) != 0) {
        tc_error("invalid input tcfile\n");
        return -1;
    }

    const int n = static_cast<int>(count);
    double *times = static_cast<double *>(malloc(static_cast<size_t>(n) * sizeof(double)));
    double *list = nullptr;
    int ret = -1;
    if (!times) {
        tc_error("malloc failed\n");
        goto done;
    }
    for (int i = 0; i < n;) {
        bool more = read_line(f, buf);
        if (more && is_skipped(buf))
            continue;
        double ms;
        // Times must strictly rise: the code below takes 1 / (difference) as a rate, and equal
        // times would divide by zero. The first time has nothing to be compared with.
        if (!more || sscanf(buf, "%lf", &ms) != 1 || !std::isfinite(ms) || (i && !(ms * 0.001 > times[i - 1]))) {
            tc_error("invalid input tcfile for frame %d\n", i);
            goto done;
        }
        times[i++] = ms * 0.001;
    }

    if (n == 1) {
        // Every frame after the first at the input's rate; the table starts at 0.
        if (!info->i_fps_num || !info->i_fps_den) {
            tc_error("invalid input frame rate %u/%u\n", info->i_fps_num, info->i_fps_den);
            goto done;
        }
        times[0] = 0;
        h->assume_fps = static_cast<double>(info->i_fps_num) / info->i_fps_den;
        // For 30000/1001 with the derived numerator 1001, scaled / 1001 is 30000, so a frame is
        // one tick of 1001/30000. With a given numerator of 1 the division leaves 971, and the
        // search finds a denominator instead.
        if (h->b_auto_timebase_den) {
            // One tick per frame when the numerator allows it (always for a derived one).
            uint64_t scaled = static_cast<uint64_t>(info->i_fps_num) * h->timebase_num;
            if (scaled % info->i_fps_den == 0) {
                h->timebase_den = scaled / info->i_fps_den;
            } else if (timecode_correct_fps(h->assume_fps, h) < 0) {
                goto done;
            }
        }
    } else {
        if (h->b_auto_timebase_den) {
            list = static_cast<double *>(malloc(static_cast<size_t>(n - 1) * sizeof(double)));
            if (!list) {
                tc_error("malloc failed\n");
                goto done;
            }
            // Each gap becomes a rate, 0.04 s giving 25. Once the denominator has stopped being
            // automatic the search is skipped, but the list is still completed, because the
            // fallback needs every rate.
            for (int i = 0; i < n - 1; i++) {
                list[i] = 1 / (times[i + 1] - times[i]);
                if (!h->b_auto_timebase_den)
                    continue;
                uint64_t num = 0, den = 0;
                if (correct_search(list[i], h, &num, &den) == 0) {
                    fold_den(h, num);
                } else {
                    // A failed search is not yet an error here. A value past the limit makes
                    // read_timecodes refuse the timebase, unless the fallback replaces it.
                    h->timebase_den = kMax32 + 1;
                    h->b_auto_timebase_den = 0;
                }
            }
            // Only possible when the numerator may change too; a numerator given by the user is
            // kept, and the oversized denominator then fails later.
            if (h->b_auto_timebase_num && !h->b_auto_timebase_den &&
                timecode_timebase_from_rates(list, h, n - 1) < 0)
                goto done;
        }
        // Frames past the table continue with the last gap.
        h->assume_fps = 1 / (times[n - 1] - times[n - 2]);
    }
    h->i_stored_pts = n;
    h->last_timecode = times[n - 1];
    ret = 0;
done:
    free(list);
    if (ret < 0) {
        free(times);
        times = nullptr;
    }
    *times_out = times;
    return ret;
}

// Reads the file into the handle's table and timebase. 0 or -1.
int read_timecodes(FILE *f, timecode_hnd *h, const fe_video_info *info) {
    char buf[kLineSize];
    int version = 0;
    if (!read_line(f, buf) || sscanf(buf, "# timecode format v%d", &version) != 1 ||
        (version != 1 && version != 2)) {
        tc_error("unsupported timecode format\n");
        return -1;
    }
    double *times = nullptr;
    if ((version == 1 ? parse_v1(f, h, &times) : parse_v2(f, h, info, &times)) < 0)
        return -1;

    int ret = -1;
    if (h->b_auto_timebase_num) {
        // Done only for a derived numerator, so a given one stays as written. The nanosecond
        // result 40000000/1000000000 becomes 1/25.
        uint64_t g = gcd(h->timebase_num, h->timebase_den);
        if (g) {
            h->timebase_num /= g;
            h->timebase_den /= g;
        }
        fe_log("timecode", ZELK_LOG_INFO, "automatic timebase generation %" PRIu64 "/%" PRIu64 "\n",
               h->timebase_num, h->timebase_den);
    }
    // The common check for each way a timebase comes about, a given denominator of 0 included.
    // timecode_open_file relies on it when it narrows both parts to 32 bits.
    if (!h->timebase_den || h->timebase_den > kMax32 || !h->timebase_num || h->timebase_num > kMax32) {
        tc_error("automatic timebase generation failed.\n"
                 "                  Specify an appropriate timebase manually.\n");
        goto done;
    }
    h->pts = static_cast<int64_t *>(malloc(static_cast<size_t>(h->i_stored_pts) * sizeof(int64_t)));
    if (!h->pts) {
        tc_error("malloc failed\n");
        goto done;
    }
    h->pts[0] = 0;
    // Distinct times can fall on one tick when the timebase is coarse: at 1/10, 0.04 s rounds to
    // 0, the same as frame 0, and the file is refused. Timestamps therefore strictly rise through
    // the table.
    for (int i = 1; i < h->i_stored_pts; i++) {
        if (!to_ticks(h, times[i], &h->pts[i]) || h->pts[i] <= h->pts[i - 1]) {
            tc_error("invalid timebase or timecode for frame %d\n", i);
            goto done;
        }
    }
    ret = 0;
done:
    free(times);
    return ret;
}

}  // namespace

// 23.976 has a logarithm of about 1.38, so the power is 10 and the significand 2.3976. x must be
// above 0, as the logarithm of 0 is not finite.
double decimal_split(double x, double *power) {
    *power = std::pow(10.0, std::floor(std::log10(x)));
    return x / *power;
}

// Returns the matched fraction rather than the written rate, 24000/1001 for 23.976, so that sums
// of frame durations stay on the ticks. Valid rates are positive, which leaves -1 free to mean
// failure.
double timecode_correct_fps(double rate, timecode_hnd *h) {
    uint64_t num = 0, den = 0;
    if (correct_search(rate, h, &num, &den) != 0) {
        tc_error("tcfile fps correction failed.\n"
                 "                  Specify an appropriate timebase manually or remake tcfile.\n");
        return -1;
    }
    // Once the denominator is fixed or has overflowed, further rates are still corrected but no
    // longer change it.
    if (h->b_auto_timebase_den)
        fold_den(h, num);
    return static_cast<double>(num) / static_cast<double>(den);
}

// The numerator becomes the greatest common divisor of the durations over a denominator of 1e9.
// Rates 25 and 50 last 40000000 and 20000000 ns, so the numerator is 20000000. Whatever timebase
// the handle held before is overwritten.
int timecode_timebase_from_rates(const double *rates, timecode_hnd *h, int count) {
    h->timebase_num = 0;
    h->timebase_den = 1000000000;
    // The extra condition runs the body once even without rates; the duration is then 0 and the
    // call fails with the message.
    for (int i = 0; i < count || i == 0; i++) {
        uint64_t dur = 0;  // frame duration in nanoseconds; none without rates
        if (i < count) {
            double p;
            double s = decimal_split(rates[i], &p);
            double d = std::round(1e9 / s) / p;
            if (d >= 0 && d < kTwo64)
                dur = static_cast<uint64_t>(d);
        }
        // The first duration is taken as it is. A later duration of 0 makes the numerator 0, which
        // the next test turns into a failure.
        h->timebase_num = h->timebase_num && dur ? gcd(h->timebase_num, dur) : dur;
        // A first rate of 0.2 fps lasts 5000000000 ns, which is past 32 bits and fails here.
        if (!h->timebase_num || h->timebase_num > kMax32) {
            tc_error("automatic timebase generation failed.\n"
                     "                  Specify timebase manually.\n");
            return -1;
        }
    }
    return 0;
}

int64_t timecode_frame_pts(timecode_hnd *h, int frame, int real) {
    if (frame >= 0 && frame < h->i_stored_pts)
        return h->pts[frame];
    if (real && !h->b_missing_reported) {
        fe_log("timecode", ZELK_LOG_INFO,
               "input timecode file missing data for frame %d and later\n"
               "                 assuming constant fps %.6f\n",
               frame, h->assume_fps);
        h->b_missing_reported = 1;
    }
    // With the last time at 1.0 s and 25 fps, a real call returns 1.04 and stores it; a call with
    // real 0 then gives 1.08 and stores nothing. The frame number plays no part in this, so a
    // repeated real call would move time on again.
    double t = h->last_timecode + 1 / h->assume_fps;
    if (real)
        h->last_timecode = t;
    int64_t pts;
    // A time too large for 64-bit ticks is pinned to the nearer end of the range.
    return to_ticks(h, t, &pts) ? pts : (t > 0 ? INT64_MAX : INT64_MIN);
}

int timecode_open_file(const char *name, void **handle, fe_video_info *info, const fe_input_options *opt) {
    timecode_hnd *h = static_cast<timecode_hnd *>(calloc(1, sizeof(timecode_hnd)));
    if (!h) {
        tc_error("malloc failed\n");
        return -1;
    }
    h->input = fe_active_input;
    h->p_handle = *handle;

    int given = 0;
    uint64_t tb[2] = {0, 0};
    if (opt && opt->psz_timebase) {
        // given counts the parts read: "1001" gives 1 and leaves the denominator to be derived,
        // "1001/30000" gives 2 and fixes both.
        given = sscanf(opt->psz_timebase, "%" SCNu64 "/%" SCNu64, &tb[0], &tb[1]);
        if (given < 1) {
            tc_error("invalid argument: timebase = %s\n", opt->psz_timebase);
            free(h);
            return -1;
        }
        if (tb[0] > kMax32 || (given == 2 && tb[1] > kMax32)) {
            tc_error("timebase you specified exceeds H.264 maximum\n");
            free(h);
            return -1;
        }
        if (!tb[0]) {
            tc_error("timebase numerator must not be 0\n");
            free(h);
            return -1;
        }
    }
    h->b_auto_timebase_num = given == 0;
    h->b_auto_timebase_den = given < 2;
    // Without an option the numerator starts as the denominator of the input's frame rate, such as
    // 1001 for 30000/1001, because the search tries multiples of it as rate denominators.
    h->timebase_num = given ? tb[0] : info->i_fps_den;
    h->timebase_den = given == 2 ? tb[1] : 0;
    if (!h->timebase_num) {
        tc_error("invalid input frame rate %u/%u\n", info->i_fps_num, info->i_fps_den);
        free(h);
        return -1;
    }

    // One record serves every handle, so these pointers are those of the input wrapped last.
    timecode_input.picture_alloc = h->input.picture_alloc;
    timecode_input.picture_clean = h->input.picture_clean;

    FILE *f = fopen(name, "rb");
    if (!f) {
        tc_error("can't open `%s'\n", name);
        free(h);
        return -1;
    }
    // The parsers go back with fseek for a second pass, which a pipe can't do.
    if (!fe_is_regular_file(f)) {
        tc_error("tcfile input incompatible with non-regular file `%s'\n", name);
        fclose(f);
        free(h);
        return -1;
    }
    int ret = read_timecodes(f, h, info);
    fclose(f);
    // The table may already exist when a later step fails; otherwise pts is still null and free
    // ignores it. The wrapped input stays open and remains the caller's.
    if (ret < 0) {
        free(h->pts);
        free(h);
        return -1;
    }
    info->i_timebase_num = static_cast<uint32_t>(h->timebase_num);
    info->i_timebase_den = static_cast<uint32_t>(h->timebase_den);
    info->b_vfr = 1;
    *handle = h;
    return 0;
}

int timecode_read_frame(fe_picture *pic, void *handle, int frame) {
    timecode_hnd *h = static_cast<timecode_hnd *>(handle);
    int ret = h->input.read_frame(pic, h->p_handle, frame);
    // The real call must come first. It stores this frame's time, from which the next call looks
    // one frame ahead; the other way round, both would give the same time past the table and the
    // duration would be 0.
    pic->i_pts = timecode_frame_pts(h, frame, 1);
    // The largest frame number has no successor in an int, so the frame itself is used again.
    int64_t next = timecode_frame_pts(h, frame < INT_MAX ? frame + 1 : frame, 0);
    // The distance to the next frame is the duration: 40 ticks between 1000 and 1040. When the
    // next time isn't later, as after pinning, it is 0.
    pic->i_duration = next > pic->i_pts ? next - pic->i_pts : 0;
    return ret;
}

// The wrapped result is dropped, so callers see 0 in each case.
int timecode_release_frame(fe_picture *pic, void *handle) {
    timecode_hnd *h = static_cast<timecode_hnd *>(handle);
    if (h->input.release_frame)
        h->input.release_frame(pic, h->p_handle);
    return 0;
}

int timecode_close_file(void *handle) {
    timecode_hnd *h = static_cast<timecode_hnd *>(handle);
    if (!h)
        return 0;
    free(h->pts);
    // The wrapped record lives inside the handle, so it is used before the handle is freed.
    if (h->input.close_file)
        h->input.close_file(h->p_handle);
    free(h);
    return 0;
}

}  // namespace zelk
