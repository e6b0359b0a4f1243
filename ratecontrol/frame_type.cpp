/*
 * Chooses the type of each waiting frame and hands the finished group on in coded order.
 * frame_types_decide works on the head of the pending list: it sets durations, takes types from
 * the first pass or from frame_types_analyse, corrects them against the limits on keyframes and
 * B-frames, then reorders the list. The analysis sees the window as frames[], with the previous
 * anchor at index 0, and leaves types set just for the next group; later frames go back to AUTO
 * and are decided again. Most choices compare frame_cost results, which stay in the frames, so
 * frame_types_warm_start can compute some early. The last keyframe number and the delay counters
 * carry over between calls, so groups must be decided in stream order.
 */
#include "ratecontrol/frame_type.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/common.h"
#include "ratecontrol/lookahead.h"
#include "ratecontrol/lowres_cost.h"
#include "ratecontrol/mbtree.h"
#include "ratecontrol/second_pass.h"
#include "ratecontrol/weightp.h"

namespace zelk {

// Frame durations indexed by i_pic_struct, in the unit where variable frame rate input counts 2
// for each pts step. An index outside the table is replaced by 1, giving 2.
const uint8_t delta_tfi_divisor[10] = {0, 2, 1, 1, 2, 2, 3, 3, 4, 6};

namespace {

const char *const pyramid_names[] = {"none", "strict", "normal"};

const char *pyramid_name(int pyramid) { return pyramid >= 0 && pyramid <= 2 ? pyramid_names[pyramid] : "unknown"; }

bool vbv_on(const zelk_encoder *h) { return h->param.rc.i_vbv_bufsize != 0; }

// Best path search of B-adapt 2: the cost of coding frames[1..] as the letters of path.
int64_t path_cost(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, const char *path,
                  int64_t threshold) {
    // path[k] is the type of frames[k + 1]. The path must end in 'P', since the scan for the next
    // P has no other stop. Once the threshold is reached the result is a partial sum, but it is
    // already no less than the threshold, so the caller's strict comparison rejects it.
    int64_t cost = 0;
    int cur_p = 0;
    int loc = 1;
    const bool pyramid = h->param.i_b_pyramid != 0;
    while (path[loc - 1]) {
        int next_p = loc;
        while (path[next_p - 1] != 'P')
            next_p++;
        cost += frame_cost(h, a, frames, cur_p, next_p, next_p, 0);
        if (cost > threshold)
            break;
        // With a pyramid the middle B is costed first and then serves as a reference for the Bs on
        // either side. For "BBBP" from cur_p 0, next_p is 4 and middle is 2: frame 2 uses (0,4),
        // frame 1 uses (0,2) and frame 3 uses (2,4).
        if (pyramid && next_p - cur_p > 2) {
            int middle = cur_p + (next_p - cur_p) / 2;
            cost += frame_cost(h, a, frames, cur_p, next_p, middle, 0);
            for (int b = loc; b < middle && cost < threshold; b++)
                cost += frame_cost(h, a, frames, cur_p, middle, b, 0);
            for (int b = middle + 1; b < next_p && cost < threshold; b++)
                cost += frame_cost(h, a, frames, middle, next_p, b, 0);
        } else {
            for (int b = loc; b < next_p && cost < threshold; b++)
                cost += frame_cost(h, a, frames, cur_p, next_p, b, 0);
        }
        loc = next_p + 1;
        cur_p = next_p;
    }
    return cost;
}

// The best paths live in a ring indexed by length modulo this size. A length needs the results of
// at most i_bframes + 1 shorter lengths, so older ones can be overwritten.
constexpr int PATH_SLOTS = ZELK_BFRAME_MAX + 1;

// Best path of length length from the best paths of the shorter lengths.
void best_path_build(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int length,
                     char (*best_paths)[ZELK_LOOKAHEAD_MAX + 1]) {
    // Two buffers are enough: one holds the best candidate so far, the other takes the next one,
    // and they swap roles when a candidate wins.
    char paths[2][ZELK_LOOKAHEAD_MAX + 1];
    int best = 0;
    int64_t best_cost = ZELK_COST_MAX;
    int bframes_max = std::min(h->param.i_bframes + 1, length);
    // Each candidate ends in a P after path B-frames, preceded by the best path for what remains.
    // For length 4 and path 2, len is 1, so "P" plus "BB" plus "P" gives "PBBP". Candidates with
    // fewer Bs come first and a tie does not replace the best, so equal costs favour fewer Bs.
    for (int path = 0; path < bframes_max; path++) {
        int idx = (best + 1) & 1;  // slot not holding the current best
        int len = length - path - 1;
        memcpy(paths[idx], best_paths[len % PATH_SLOTS], len);
        memset(paths[idx] + len, 'B', path);
        paths[idx][len + path] = 'P';
        paths[idx][len + path + 1] = 0;
        int64_t cost = path_cost(h, a, frames, paths[idx], best_cost);
        if (cost < best_cost) {
            best_cost = cost;
            best = idx;
        }
    }
    // Stored only after all candidates are tried: with ZELK_BFRAME_MAX B-frames the longest
    // candidate reads the very slot written here. The extra byte copies the terminator.
    memcpy(best_paths[length % PATH_SLOTS], paths[best], length + 1);
}

// Fast B-adapt: greedy choice of B-frames by pairwise cost comparisons. Each step reads
// frames up to i + bframes + 1 only; with a horizon, the steps that would read past it are
// left out (and the types are not finished).
int bframes_fast(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int num_frames,
                 int horizon = INT32_MAX) {
    const int64_t inner = lowres_inner_mb_count(h);
    const int bframes = h->param.i_bframes;
    for (int i = 0; i <= num_frames - 2;) {
        // With the horizon at num_frames, a step that passes this test has its B run limited by
        // bframes and not by the end of the window, so it comes out the same when more frames
        // arrive.
        if (i + bframes + 1 > horizon)
            return 0;
        int c2p1 = frame_cost(h, a, frames, i, i + 2, i + 2, 1);
        // Index 2 is the distance between the two frames. When over half the inner macroblocks
        // prefer intra even here, prediction across the pair is poor, so both become P and no B is
        // tried.
        if (frames[i + 2]->i_intra_mb_count[2] > inner / 2) {
            frames[i + 1]->i_type = ZELK_FRAME_P;
            frames[i + 2]->i_type = ZELK_FRAME_P;
            i += 2;
            continue;
        }
        int c1b1 = frame_cost(h, a, frames, i, i + 2, i + 1, 0);
        int c1p0 = frame_cost(h, a, frames, i, i + 1, i + 1, 0);
        int c2p0 = frame_cost(h, a, frames, i + 1, i + 2, i + 2, 0);
        // Compares coding the two frames as P P with coding them as B P. The sums are widened
        // because two int costs could overflow.
        if (int64_t{c1p0} + c2p0 < int64_t{c1b1} + c2p1) {
            frames[i + 1]->i_type = ZELK_FRAME_P;
            i += 1;
            continue;
        }
        frames[i + 1]->i_type = ZELK_FRAME_B;
        // Tries to lengthen the run: frame j becomes a B only if frame j + 1 still predicts well
        // from i. The allowed cost per macroblock falls with distance: with i_b_bias 0 it is 250
        // for j = i + 2, 200 for the next, and not below 30. Too many intra macroblocks also end
        // the run. The frame where it stops becomes the P and the next start.
        int j = i + 2;
        for (int last = std::min(i + bframes, num_frames - 1); j <= last; j++) {
            int64_t pthresh = std::max(300 - (50 - h->param.i_b_bias) * (j - i - 1), 30);
            int64_t pcost = frame_cost(h, a, frames, i, j + 1, j + 1, 1);
            if (pcost > pthresh * inner || frames[j + 1]->i_intra_mb_count[j - i + 1] > inner / 3)
                break;
            frames[j]->i_type = ZELK_FRAME_B;
        }
        frames[j]->i_type = ZELK_FRAME_P;
        i = j;
    }
    // The last frame has no later reference in the window, so it must be a P. It also ends the
    // count of leading Bs.
    frames[num_frames]->i_type = ZELK_FRAME_P;
    int n = 0;
    while (n < num_frames && frame_type_is_b(frames[n + 1]->i_type))
        n++;
    return n;
}

// The VBV plan of the window, written into one frame.
void vbv_plan(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int num_frames, int b_keyframe) {
    int cur_nonb = 1;
    while (cur_nonb < num_frames && frame_type_is_b(frames[cur_nonb]->i_type))
        cur_nonb++;
    // The plan goes to the frame about to be coded or just coded: frames[0] after a keyframe,
    // otherwise the next non-B frame.
    zelk_frame *target = b_keyframe ? frames[0] : frames[cur_nonb];
    // Windows overlap from call to call. If this frame was planned before, the counters restart
    // from the values saved then; otherwise the same durations would be added again.
    if (frames[cur_nonb]->i_lookahead_field_count >= 0) {
        h->i_coded_fields_lookahead = frames[cur_nonb]->i_lookahead_field_count;
        h->i_cpb_delay_lookahead = frames[cur_nonb]->i_lookahead_cpb_delay;
    }
    const double tick = h->sps->vui.i_time_scale
                            ? static_cast<double>(h->sps->vui.i_num_units_in_tick) / h->sps->vui.i_time_scale
                            : 0.0;
    int idx = 0;
    // Saves the counters in the frame before frame_set_delays advances them, so that a later plan
    // starting at this frame can resume from the same point.
    auto plan = [&](zelk_frame *f, int cost, int type) {
        target->planned_cost[idx] = cost;
        target->planned_type[idx] = static_cast<uint8_t>(type);
        f->i_lookahead_field_count = h->i_coded_fields_lookahead;
        f->i_lookahead_cpb_delay = h->i_cpb_delay_lookahead;
        frame_set_delays(h, f, &h->i_cpb_delay_lookahead, &h->i_coded_fields_lookahead);
        target->planned_duration[idx] = f->i_cpb_duration * tick;
        idx++;
    };
    int last_nonb = 0;
    int cur = cur_nonb;
    // Walks in coded order, each non-B frame before the Bs that precede it in display. With frames
    // 1 to 5 as B B P B P, a longer window and frame 3 as target, the entries are 1, 2, 5, 4; the
    // target's own cost is left out. Stopping at FRAME_PLANNED_MAX - 1 keeps room for the AUTO
    // entry that ends the list.
    while (cur < num_frames && idx < FRAME_PLANNED_MAX - 1) {
        zelk_frame *f = frames[cur];
        if (f != target) {
            int p0 = frame_type_is_i(f->i_type) ? cur : last_nonb;
            plan(f, frame_cost_for_vbv(h, a, frames, p0, cur, cur), f->i_type);
        }
        for (int i = last_nonb + 1; i < cur && idx < FRAME_PLANNED_MAX - 1; i++)
            plan(frames[i], frame_cost_for_vbv(h, a, frames, last_nonb, cur, i), ZELK_FRAME_B);
        last_nonb = cur;
        cur++;
        while (cur < num_frames && frame_type_is_b(frames[cur]->i_type))
            cur++;
    }
    target->planned_type[idx] = ZELK_FRAME_AUTO;
}

// Fills frames[1..] from list, at most limit frames, up to the first whose type is given;
// their count.
int window_gather(zelk_frame **frames, zelk_frame *const *list, int limit) {
    int n = 0;
    while (n < limit && list[n]->i_type == ZELK_FRAME_AUTO) {
        frames[n + 1] = list[n];
        n++;
    }
    return n;
}

// Frames of a window of framecnt inside the keyframe interval (orig), and those its B-frame
// decision looks at: the whole window where psy with the tree or the VBV plan wants it.
struct window_counts {
    int orig, analysed;
};

window_counts window_counts_of(const zelk_params &p, int framecnt, int keyint_limit) {
    // keyint_limit is the index where the next keyframe is due, so only the frames before it
    // count: a limit of 10 allows 9. A limit of 1 or less gives 0, which means the next frame is
    // already due. Intra refresh has no such bound.
    const int orig = p.b_intra_refresh ? framecnt : std::max(0, std::min(framecnt, keyint_limit - 1));
    const bool vbv_lookahead = p.rc.i_vbv_bufsize && p.rc.i_rc_lookahead;
    return {orig, ((p.analyse.b_psy && p.rc.b_mbtree) || vbv_lookahead) ? framecnt : orig};
}

}  // namespace

int scenecut_test(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int p0, int p1, int b_log) {
    zelk_frame *frame = frames[p1];
    // Called for what it leaves in the frame: the intra cost at distance 0 and the inter cost at
    // distance p1 - p0, both read below.
    frame_cost(h, a, frames, p0, p1, p1, 0);
    int icost = frame->i_frame_cost[0][0];
    int pcost = frame->i_frame_cost[p1 - p0][0];
    const zelk_params &p = h->param;
    float thresh_max = p.i_scenecut * 0.01f;
    float thresh_min = p.i_min_keyint == p.i_keyint ? thresh_max : thresh_max * 0.25f;
    int gop = frame->i_frame - h->lookahead->i_prev_keyframe;
    // The share by which the inter cost must undercut the intra cost to avoid a cut grows with
    // distance from the last keyframe, so cuts soon after one are harder to trigger. With scenecut
    // 40, min-keyint 25 and keyint 250, the bias is 0.025 up to gop 6, 0.08 at gop 20 and about
    // 0.233 at gop 125, where an inter cost of 77% of intra is a cut.
    float bias;
    if (gop <= p.i_min_keyint / 4 || p.b_intra_refresh)
        bias = thresh_min / 4;
    else if (gop <= p.i_min_keyint)
        bias = thresh_min * gop / p.i_min_keyint;
    else if (p.i_keyint > p.i_min_keyint)
        bias = thresh_min + (thresh_max - thresh_min) * (gop - p.i_min_keyint) / (p.i_keyint - p.i_min_keyint);
    else
        bias = thresh_max;  // no span between the two intervals
    int res = pcost >= (1.0f - bias) * icost;
    if (res && b_log) {
        int inner = lowres_inner_mb_count(h);
        int imb = frame->i_intra_mb_count[p1 - p0];
        library_log(h, ZELK_LOG_DEBUG,
                    "scene cut at %d Icost:%d Pcost:%d ratio:%.4f bias:%.4f gop:%d (imb:%d pmb:%d)\n",
                    frame->i_frame, icost, pcost, icost ? 1.0 - static_cast<double>(pcost) / icost : 0.0,
                    static_cast<double>(bias), gop, imb, inner - imb);
    }
    return res;
}

int scenecut_detect(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int p0, int p1, int b_real,
                    int num_frames) {
    return scenecut_detect_logged(h, a, frames, p0, p1, b_real, num_frames, b_real);
}

int scenecut_detect_logged(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int p0, int p1,
                           int b_real, int num_frames, int b_log) {
    // Before a real decision, short flashes are ruled out by clearing candidate flags. The flags
    // stay in the frames, so a cleared frame is not tested as a cut by later calls either.
    if (b_real && h->param.i_bframes) {
        int maxp1 = p0 + (h->param.i_b_adapt == 2 ? h->param.i_bframes + 1 : 2);
        maxp1 = std::min(maxp1, num_frames);
        // If frame cur still predicts well from p0, whatever lies between was only a flash. With
        // p0 = 0 and frames 1 and 2 bright but 3 like 0, the test of 0 against 3 finds no cut and
        // clears 1, 2 and 3.
        for (int cur = p1; cur <= maxp1; cur++)
            if (!scenecut_test(h, a, frames, p0, cur, 0))
                for (int f = cur; f > p0; f--)
                    frames[f]->b_scene_cut_candidate = 0;
        // If there is still a cut between cur0 and the end of the window, the scene at cur0 does
        // not last, so cur0 loses its flag. In a run of quick changes the cut is thus left to the
        // frame where the picture settles.
        for (int cur0 = p0; cur0 < maxp1; cur0++)
            if (scenecut_test(h, a, frames, cur0, maxp1, 0))
                frames[cur0]->b_scene_cut_candidate = 0;
    }
    if (!frames[p1]->b_scene_cut_candidate)
        return 0;
    return scenecut_test(h, a, frames, p0, p1, b_log);
}

// Sets one frame's delays and moves the caller's counters past it. Calls must follow coded order.
// The real coding and the VBV plan each pass their own pair of counters.
void frame_set_delays(zelk_encoder *h, zelk_frame *frame, int32_t *cpb_delay, int32_t *coded_fields) {
    frame->i_cpb_delay = *cpb_delay;
    frame->i_dpb_output_delay = 2 * h->sps->vui.i_num_reorder_frames + frame->i_field_count - *coded_fields;
    // An output delay cannot be negative, so the shortfall is taken from the removal delay: -2
    // lowers i_cpb_delay by 2 and leaves 0 here.
    if (frame->i_dpb_output_delay < 0) {
        frame->i_cpb_delay += frame->i_dpb_output_delay;
        frame->i_dpb_output_delay = 0;
    }
    // Removal delays count from the last keyframe. The reset comes after the keyframe took its own
    // value, which still counts from the keyframe before it.
    if (frame->b_keyframe)
        *cpb_delay = 0;
    *cpb_delay += frame->i_duration;
    *coded_fields += frame->i_duration;
    frame->i_cpb_duration = frame->i_duration;
}

void frame_types_analyse(zelk_encoder *h, int b_keyframe) {
    zelk_lookahead *la = h->lookahead;
    const zelk_params &p = h->param;
    zelk_frame_queue *pending = &la->pending_list;
    int limit = std::min<int>(pending->i_size, ZELK_LOOKAHEAD_MAX);
    // Bounds the window by the decision depth, so that the types do not depend on how many frames
    // happen to be queued.
    if (p.b_deterministic)
        limit = std::min(limit, la->i_decision_depth + !b_keyframe);
    const bool vbv_lookahead = p.rc.i_vbv_bufsize && p.rc.i_rc_lookahead;
    ZELK_CHECK(h->frames.b_have_lowres);
    if (!la->prev_anchor)
        return;

    zelk_frame *frames[ZELK_LOOKAHEAD_MAX + 3] = {};
    frames[0] = la->prev_anchor;
    const int framecnt = window_gather(frames, pending->list, limit);
    // With no undecided frame there are no types to choose, but the tree still runs for frames[0].
    if (!framecnt) {
        if (p.rc.b_mbtree) {
            zelk_lowres_analysis a;
            lowres_search_setup(h, &a);
            mbtree_run(h, &a, frames, 0, b_keyframe);
        }
        return;
    }

    // Index in frames[] at which the next keyframe is due. With the last keyframe at 100, a keyint
    // of 250 and frames[0] at 340, it is 10, that is, frame 350.
    int keyint_limit = la->i_prev_keyframe + p.i_keyint - frames[0]->i_frame;
    const window_counts counts = window_counts_of(p, framecnt, keyint_limit);
    const int orig_num_frames = counts.orig;
    zelk_lowres_analysis a;
    lowres_search_setup(h, &a);

    int num_frames = counts.analysed;
    if (num_frames == 0 || (p.i_scenecut && scenecut_detect(h, &a, frames, 0, 1, 1, orig_num_frames))) {
        frames[1]->i_type = ZELK_FRAME_I;
        return;
    }

    // First index whose type returns to AUTO at the end. It starts just past the next anchor, or
    // at 1 after a keyframe, when the run serves the tree and the VBV plan and no type is kept.
    int reset_start;
    if (p.i_bframes) {
        int num_bframes = 0;
        int num_analysed = num_frames;
        if (p.i_b_adapt == 2) {
            if (num_frames > 1) {
                char best_paths[PATH_SLOTS][ZELK_LOOKAHEAD_MAX + 1];
                best_paths[0][0] = 0;
                best_paths[1][0] = 'P';
                best_paths[1][1] = 0;
                // Each length builds on shorter ones, so they run in ascending order from the
                // seeds "" and "P". The last frame is left out of the search and made a P
                // afterwards.
                for (int length = 2; length < num_frames; length++)
                    best_path_build(h, &a, frames, length, best_paths);
                const char *best = best_paths[(num_frames - 1) % PATH_SLOTS];
                while (best[num_bframes] == 'B')
                    num_bframes++;
                for (int j = 1; j < num_frames; j++)
                    frames[j]->i_type = best[j - 1] == 'B' ? ZELK_FRAME_B : ZELK_FRAME_P;
            }
            frames[num_frames]->i_type = ZELK_FRAME_P;
        } else if (p.i_b_adapt == 1) {
            num_bframes = bframes_fast(h, &a, frames, num_frames);
        } else {
            num_bframes = std::min(num_frames - 1, p.i_bframes);
            for (int j = 1; j < num_frames; j++)
                frames[j]->i_type = j % (num_bframes + 1) ? ZELK_FRAME_B : ZELK_FRAME_P;
            frames[num_frames]->i_type = ZELK_FRAME_P;
        }
        // A B-frame should not predict across a scene cut. If the cut lies between j and j + 1,
        // frame j becomes the P that closes the group, and everything after it is decided anew
        // next time.
        for (int j = 1; j <= num_bframes; j++)
            if (p.i_scenecut && scenecut_detect(h, &a, frames, j, j + 1, 0, orig_num_frames)) {
                frames[j]->i_type = ZELK_FRAME_P;
                num_analysed = j;
                break;
            }
        reset_start = b_keyframe ? 1 : std::min(num_bframes + 2, num_analysed + 1);
    } else {
        for (int j = 1; j <= num_frames; j++)
            frames[j]->i_type = ZELK_FRAME_P;
        reset_start = b_keyframe ? 1 : 2;
    }

    if (p.rc.b_mbtree)
        mbtree_run(h, &a, frames, std::min(num_frames, p.i_keyint), b_keyframe);

    if (!p.b_intra_refresh)
        for (int j = std::max(keyint_limit, 1); j <= num_frames; j += p.i_keyint) {
            if (p.i_open_gop == 2)
                while (j > 1 && frame_type_is_b(frames[j - 1]->i_type))
                    j--;
            frames[j]->i_type = ZELK_FRAME_I;
            reset_start = std::min(reset_start, j + 1);
        }

    // Must come before the reset below, as the plan reads the types of the whole window.
    if (vbv_lookahead)
        vbv_plan(h, &a, frames, num_frames, b_keyframe);

    for (int j = reset_start; j <= num_frames; j++)
        frames[j]->i_type = ZELK_FRAME_AUTO;
}

void frame_types_warm_start(zelk_encoder *h) {
    zelk_lookahead *la = h->lookahead;
    const zelk_params &p = h->param;
    zelk_frame_queue *pending = &la->pending_list;
    // The stream's first analysis follows its first frame, an IDR whatever was asked; with
    // fast B-adapt each step depends only on the frames up to it.
    if (la->prev_anchor || !la->b_keyframe_reanalyse || !p.i_bframes || p.i_b_adapt != 1 || p.b_intra_refresh ||
        !h->frames.b_have_lowres || pending->i_size < 3 || pending->list[0]->i_frame != 0)
        return;
    zelk_frame *frames[ZELK_LOOKAHEAD_MAX + 3] = {};
    frames[0] = pending->list[0];
    // One less than the list size, because its first entry already serves as frames[0].
    const int limit = std::min({static_cast<int>(pending->i_size) - 1, ZELK_LOOKAHEAD_MAX, la->i_decision_depth});
    const int framecnt = window_gather(frames, pending->list + 1, limit);
    // The first frame, a keyframe, starts the interval.
    const window_counts counts = window_counts_of(p, framecnt, p.i_keyint);
    const int orig_num_frames = counts.orig, num_frames = counts.analysed;
    if (orig_num_frames < 2 || num_frames < 2)
        return;

    // As the analysis will see it: the first frame is then the last keyframe. What the steps
    // write besides their costs is put back.
    uint8_t types[ZELK_LOOKAHEAD_MAX + 3];
    uint8_t candidates[ZELK_LOOKAHEAD_MAX + 3];
    for (int i = 0; i <= framecnt; i++) {
        types[i] = static_cast<uint8_t>(frames[i]->i_type);
        candidates[i] = static_cast<uint8_t>(frames[i]->b_scene_cut_candidate);
    }
    // scenecut_test measures the distance from this number, so it must name the first frame during
    // the run for the test to reach the result the later analysis will.
    const int32_t prev_keyframe = la->i_prev_keyframe;
    la->i_prev_keyframe = frames[0]->i_frame;
    zelk_lowres_analysis a;
    lowres_search_setup(h, &a);
    // After a cut at frame 1 the analysis would stop there and need no B-frame costs, so none are
    // computed.
    if (!p.i_scenecut || !scenecut_detect_logged(h, &a, frames, 0, 1, 1, orig_num_frames, 0))
        bframes_fast(h, &a, frames, num_frames, num_frames);
    la->i_prev_keyframe = prev_keyframe;
    // Only the costs are meant to remain. A cleared candidate flag or a chosen type left behind
    // would change the real analysis, which gathers AUTO frames only.
    for (int i = 0; i <= framecnt; i++) {
        frames[i]->i_type = types[i];
        frames[i]->b_scene_cut_candidate = candidates[i];
    }
}

void frame_types_decide(zelk_encoder *h) {
    zelk_lookahead *la = h->lookahead;
    const zelk_params &p = h->param;
    zelk_frame **list = la->pending_list.list;
    const int count = la->pending_list.i_size;
    if (!count)
        return;

    const bool durations = p.rc.i_rc_method == ZELK_RC_ABR || p.rc.b_stat_write || vbv_on(h);
    if (durations) {
        int frames_left = count;
        for (int i = 0; i < count; i++) {
            zelk_frame *f = list[i];
            if (p.b_vfr_input) {
                // The duration is twice the pts step to the next frame. The last frame has no
                // successor yet, so it borrows the previous duration for now.
                if (i + 1 < count)
                    f->i_duration = static_cast<int32_t>(2 * (list[i + 1]->i_pts - f->i_pts));
                else
                    f->i_duration = h->i_prev_duration;
                frames_left--;
            } else {
                int ps = f->i_pic_struct;
                f->i_duration = delta_tfi_divisor[ps >= 0 && ps < 10 ? ps : 1];
            }
            h->i_prev_duration = f->i_duration;
            // Pending frames are seen again on later calls, so the display counter advances only
            // for frames newer than the last one counted. With variable frame rate the newest
            // frame gets its field count but does not advance it, since its duration is still a
            // guess.
            if (frames_left >= 1 && f->i_frame > h->i_disp_fields_last_frame) {
                f->i_field_count = h->i_disp_fields;
                h->i_disp_fields += f->i_duration;
                h->i_disp_fields_last_frame = f->i_frame;
            } else if (frames_left == 0) {
                f->i_field_count = h->i_disp_fields;
            }
        }
    }

    if (p.rc.b_stat_read) {
        for (int i = 0; i < count; i++)
            list[i]->i_type = ratecontrol_pass2_frame_type(h, list[i]->i_frame);
    } else if ((p.i_bframes && p.i_b_adapt) || p.i_scenecut || p.rc.b_mbtree ||
               (p.rc.i_vbv_bufsize && p.rc.i_rc_lookahead)) {
        frame_types_analyse(h, 0);
    }

    int bframes = 0;
    int brefs = 0;
    // Ends at the first frame that is not a B; bframes is then the number of Bs ahead of the
    // anchor. The loop must stop, because the last allowed or last queued frame is forced out of
    // the B types below.
    for (;; bframes++) {
        zelk_frame *frm = list[bframes];
        // Below mode 2 the pyramid value is itself the number of B-refs allowed per group: none
        // for 0, one for 1.
        if (frm->i_type == ZELK_FRAME_B_REF && p.i_b_pyramid < 2 && brefs == p.i_b_pyramid) {
            frm->i_type = ZELK_FRAME_B;
            library_log(h, ZELK_LOG_WARNING, "B-ref at frame %d incompatible with B-pyramid %s \n", frm->i_frame,
                        pyramid_name(p.i_b_pyramid));
        }
        // Each further B-ref needs another reference frame: with i_ref 4, a second one fails since
        // 4 <= 1 + 3.
        if (frm->i_type == ZELK_FRAME_B_REF && p.i_b_pyramid == 2 && brefs && p.i_ref <= brefs + 3) {
            frm->i_type = ZELK_FRAME_B;
            library_log(h, ZELK_LOG_WARNING, "B-ref at frame %d incompatible with B-pyramid %s and %d reference frames\n",
                        frm->i_frame, pyramid_name(p.i_b_pyramid), p.i_ref);
        }
        if (frm->i_type == ZELK_FRAME_KEY)
            frm->i_type = p.i_open_gop ? ZELK_FRAME_I : ZELK_FRAME_IDR;

        if ((!p.b_intra_refresh || frm->i_frame == 0) && frm->i_frame - la->i_prev_keyframe >= p.i_keyint) {
            // Before there is any keyframe i_prev_keyframe is negative, and then even open GOP
            // starts with an IDR.
            if (frm->i_type == ZELK_FRAME_AUTO || frm->i_type == ZELK_FRAME_I)
                frm->i_type = p.i_open_gop && la->i_prev_keyframe >= 0 ? ZELK_FRAME_I : ZELK_FRAME_IDR;
            bool keyframe_ok = frm->i_type == ZELK_FRAME_IDR || (p.i_open_gop && frm->i_type == ZELK_FRAME_I);
            if (!keyframe_ok) {
                library_log(h, ZELK_LOG_WARNING,
                            "specified frame type (%d) at %d is not compatible with keyframe interval\n",
                            frm->i_type, frm->i_frame);
                // The first frame has nothing to predict from: it is an IDR whatever was asked.
                if (frm->i_frame == 0)
                    frm->i_type = ZELK_FRAME_IDR;
            }
        }
        if (frm->i_type == ZELK_FRAME_I && frm->i_frame - la->i_prev_keyframe >= p.i_min_keyint) {
            if (p.i_open_gop) {
                la->i_prev_keyframe = frm->i_frame;
                if (p.i_open_gop == 2)
                    la->i_prev_keyframe -= bframes;
                frm->b_keyframe = 1;
            } else {
                frm->i_type = ZELK_FRAME_IDR;
            }
        }
        if (frm->i_type == ZELK_FRAME_IDR) {
            la->i_prev_keyframe = frm->i_frame;
            frm->b_keyframe = 1;
            // Nothing before an IDR may refer to it, so the frame before it becomes the P that
            // closes this group. For B B IDR the group is B P, and the IDR stays in the list,
            // already marked, to open the next one.
            if (bframes > 0) {
                bframes--;
                list[bframes]->i_type = ZELK_FRAME_P;
            }
        }

        if (bframes == p.i_bframes || bframes + 1 >= count) {
            if (frame_type_is_b(frm->i_type))
                library_log(h, ZELK_LOG_WARNING, "specified frame type is not compatible with max B-frames\n");
            if (frm->i_type == ZELK_FRAME_AUTO || frame_type_is_b(frm->i_type))
                frm->i_type = ZELK_FRAME_P;
        }

        if (frm->i_type == ZELK_FRAME_B_REF)
            brefs++;
        if (frm->i_type == ZELK_FRAME_AUTO)
            frm->i_type = ZELK_FRAME_B;
        else if (!frame_type_is_b(frm->i_type))
            break;
    }

    zelk_frame *anchor = list[bframes];
    if (bframes)
        list[bframes - 1]->b_last_bframe_of_group = 1;
    anchor->i_bframes_after = static_cast<uint8_t>(bframes);
    if (p.i_b_pyramid && bframes > 1) {
        bool has_bref = false;
        for (int i = 0; i < bframes; i++)
            has_bref |= list[i]->i_type == ZELK_FRAME_B_REF;
        // The middle B becomes the reference: of three Bs, list[1]. A B-ref already asked for is
        // kept instead.
        if (!has_bref)
            list[bframes / 2]->i_type = ZELK_FRAME_B_REF;
    }

    // Costs for rate control, while the half-size planes exist. A keyframe needs only its
    // intra cost, so the stream's first frame (no previous anchor) gets one too.
    if (p.rc.i_rc_method != ZELK_RC_CQP && h->frames.b_have_lowres &&
        (la->prev_anchor || (bframes == 0 && frame_type_is_i(anchor->i_type)))) {
        zelk_lowres_analysis a;
        lowres_search_setup(h, &a);
        zelk_frame *frames[ZELK_BFRAME_MAX + 3] = {};
        // May be null for the first frame. That is harmless here, since an intra anchor uses its
        // own index as p0 and there are no Bs.
        frames[0] = la->prev_anchor;
        for (int i = 0; i <= bframes; i++)
            frames[i + 1] = list[i];
        int p0 = frame_type_is_i(anchor->i_type) ? bframes + 1 : 0;
        frame_cost(h, &a, frames, p0, bframes + 1, bframes + 1, 0);
        if (vbv_on(h) && !(bframes == 0 && frame_type_is_i(anchor->i_type))) {
            frame_cost(h, &a, frames, bframes + 1, bframes + 1, bframes + 1, 0);
            // b0 follows the latest B-ref and p1 finds the next frame that is not a plain B. For
            // B, B-ref, B, P the pairs are frame 1 from (0,2), frame 2 from (0,4) and frame 3 from
            // (2,4).
            int b0 = 0;
            for (int i = 1; i <= bframes; i++) {
                int p1 = i + 1;
                if (frames[i]->i_type == ZELK_FRAME_B_REF) {
                    p1 = bframes + 1;
                } else {
                    while (frames[p1]->i_type == ZELK_FRAME_B)
                        p1++;
                }
                frame_cost(h, &a, frames, b0, p1, i, 0);
                if (frames[i]->i_type == ZELK_FRAME_B_REF)
                    b0 = i;
            }
        }
    }

    if (!p.rc.b_stat_read && anchor->i_type == ZELK_FRAME_P && p.analyse.i_weightp == 2 && la->prev_anchor)
        weightp_analyse_frame(h, anchor, la->prev_anchor, 0);

    // Coded order: the anchor, then B-refs, then plain Bs, each in display order.
    zelk_frame *order[ZELK_BFRAME_MAX + 1];
    int64_t pts[ZELK_BFRAME_MAX + 1];
    const int first_display = list[0]->i_frame;
    int n = 0;
    order[n++] = anchor;
    for (int i = 0; i < bframes; i++)
        if (list[i]->i_type == ZELK_FRAME_B_REF)
            order[n++] = list[i];
    for (int i = 0; i < bframes; i++)
        if (list[i]->i_type != ZELK_FRAME_B_REF)
            order[n++] = list[i];
    // Taken before the list is overwritten, so the timestamps stay in display order while the
    // frames change places. Frames shown at 1, 2, 3 as B B P are coded with pts 3, 1, 2 but get
    // reordered pts 1, 2, 3.
    for (int i = 0; i <= bframes; i++)
        pts[i] = list[i]->i_pts;
    for (int i = 0; i <= bframes; i++) {
        list[i] = order[i];
        list[i]->i_reordered_pts = pts[i];
    }

    const double tick = h->sps && h->sps->vui.i_time_scale
                            ? static_cast<double>(h->sps->vui.i_num_units_in_tick) / h->sps->vui.i_time_scale
                            : 0.0;
    // The group keeps the same range of numbers in coded order as in display order. The delays are
    // set only now because their counters must advance in coded order.
    for (int k = 0; k <= bframes; k++) {
        list[k]->i_coded = first_display + k;
        if (durations) {
            frame_set_delays(h, list[k], &h->i_cpb_delay, &h->i_coded_fields);
            anchor->planned_duration[k] = list[k]->i_cpb_duration * tick;
        }
    }
}

}  // namespace zelk
