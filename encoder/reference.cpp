// Reference marking, list building and weighted duplicates.
#include "encoder/reference.h"

#include <algorithm>
#include <cstring>

#include "common/common.h"
#include "common/frame.h"
#include "common/frame_list.h"
#include "common/frame_pool.h"
#include "common/slice_type.h"
#include "encoder/services.h"

namespace zelk {

// Keeps the null-terminated buffer of reference frames and derives the two lists of each picture
// from it. Marking must run before list building, because it sets the drop count that list
// building turns into commands. Both queue those commands in the slice header, and
// reference_update later applies them to the buffer, so the header must still hold them then.
// Weighted duplicates live in the lists and not in the buffer. List building clears the arrays
// without releasing anything, so reference_lists_release has to run first or duplicates would be
// lost.
static int reference_count(zelk_encoder *h) { return frame_list_count(h->frames.reference); }

static void reference_remove(zelk_encoder *h, int i) {
    zelk_frame *f = h->frames.reference[i];
    int n = reference_count(h);
    // Moving n - i pointers takes the terminating null along: with n = 4 and i = 1, entries 2, 3
    // and the null at 4 each move down one.
    memmove(&h->frames.reference[i], &h->frames.reference[i + 1], (n - i) * sizeof(zelk_frame *));
    frame_release_unused(h, f);
}

void reference_mark(zelk_encoder *h) {
    zelk_slice_header &sh = h->sh;
    int b_delay = 0;
    for (zelk_frame **f = h->frames.current; *f && (*f)->i_type == ZELK_FRAME_B; f++)
        if ((*f)->i_coded != (*f)->i_frame + h->sps->vui.i_num_reorder_frames)
            b_delay = 1;
    // Nothing needs marking when the leading B-frames have the expected coding delay, the pyramid
    // mode is not 1 and no open-GOP POC is set.
    if (!b_delay && h->param.i_b_pyramid != 1 && h->frames.i_poc_last_open_gop == -1)
        return;
    for (int i = 0; h->frames.reference[i];) {
        zelk_frame *f = h->frames.reference[i];
        const int remove = (h->param.i_b_pyramid == 1 && f->i_type == ZELK_FRAME_B_REF) ||
                           (f->i_poc < h->frames.i_poc_last_open_gop && sh.i_type != ZELK_SLICE_B);
        if (!remove) {
            i++;
            // The index stays put after a removal, since the next frame has slid into this slot.
            continue;
        }
        ZELK_CHECK(sh.i_mmco_command_count < 16);
        // The distance is in frame numbers: coding frame 7 and dropping frame 5 gives 2. The POC
        // is stored beside it because reference_update finds frames by POC.
        sh.mmco[sh.i_mmco_command_count].i_difference_of_pic_nums = h->i_frame_num - f->i_frame_num;
        sh.mmco[sh.i_mmco_command_count].i_poc = f->i_poc;
        sh.i_mmco_command_count++;
        reference_remove(h, i);
        h->b_ref_reorder[0] = 1;
    }
    // This is a count for reference_build_lists, which picks the actual frames. With 4 references
    // and a DPB of 5 it is 1.
    if (h->param.i_b_pyramid)
        sh.i_mmco_drop_oldest = std::max(0, reference_count(h) - h->frames.i_max_dpb + 2);
}

// Any swap restarts the scan from the front, which is affordable for such short lists. Equal POCs
// are not swapped, so the loop ends.
static void sort_by_poc(zelk_frame **list, int n, int descending) {
    for (int i = 0; i + 1 < n;) {
        const int out_of_order = descending ? list[i]->i_poc < list[i + 1]->i_poc : list[i]->i_poc > list[i + 1]->i_poc;
        if (out_of_order) {
            std::swap(list[i], list[i + 1]);
            i = 0;
        } else {
            i++;
        }
    }
}

// Returns the duplicate's list position, so callers can store the result as a reference index.
// With fewer than two references, or no blank frame, the list stays unchanged.
int reference_add_weighted_duplicate(zelk_encoder *h, int i_ref, const zelk_weight *w) {
    if (h->i_ref0 <= 1)
        return -1;
    zelk_frame *dup = frame_get_blank(h);
    if (!dup)
        return -1;
    frame_copy_as_duplicate(dup, h->fref0[i_ref]);
    memcpy(h->fenc->weight[1], w, 3 * sizeof(zelk_weight));
    h->b_ref_reorder[0] = 1;
    if (h->i_ref0 < ZELK_REF_MAX)
        h->i_ref0++;
    // The last slot is about to be overwritten by the shift. If it holds a duplicate, the list is
    // its owner and must release it here; an ordinary frame still belongs to the buffer.
    zelk_frame *dropped = h->fref0[ZELK_REF_MAX - 1];
    h->fref0[ZELK_REF_MAX - 1] = nullptr;
    if (dropped && dropped->b_duplicate)
        frame_release_blank(h, dropped);
    memmove(&h->fref0[2], &h->fref0[1], (ZELK_REF_MAX - 2) * sizeof(zelk_frame *));
    h->fref0[1] = dup;
    return 1;
}

// Scale 1 with denominator 0 leaves samples unchanged apart from the offset.
static void weight_scale1_offset(zelk_weight *w, int offset) {
    memset(w, 0, sizeof(*w));
    w->i_scale = 1;
    w->i_denom = 0;
    w->i_offset = offset;
}

void reference_build_lists(zelk_encoder *h, int poc) {
    h->i_ref0 = h->i_ref1 = 0;
    h->mb.i_ref_count[0] = h->mb.i_ref_count[1] = 0;
    for (int i = 0; i < ZELK_REF_MAX + 3; i++)
        h->fref0[i] = h->fref1[i] = nullptr;
    if (h->sh.i_type == ZELK_SLICE_I)
        return;
    int b_corrupt = 0;
    for (zelk_frame **f = h->frames.reference; *f; f++) {
        // Corrupt frames stay in the buffer but are kept out of both lists.
        if ((*f)->b_corrupt) {
            b_corrupt = 1;
            continue;
        }
        if ((*f)->i_poc < poc)
            h->fref0[h->i_ref0++] = *f;
        else if ((*f)->i_poc > poc)
            h->fref1[h->i_ref1++] = *f;
    }
    // Both lists start with the frame nearest to the current picture: the past list runs downwards
    // in POC, the future list upwards.
    sort_by_poc(h->fref0, h->i_ref0, 1);
    sort_by_poc(h->fref1, h->i_ref1, 0);

    zelk_slice_header &sh = h->sh;
    // Walks back from the tail, where the lowest POCs sit: 4 entries and a drop count of 1 select
    // entry 3. The frame can still be used for this picture, as it leaves the buffer in
    // reference_update.
    for (int i = h->i_ref0 - 1; i >= 0 && i >= h->i_ref0 - sh.i_mmco_drop_oldest; i--) {
        ZELK_CHECK(sh.i_mmco_command_count < 16);
        sh.mmco[sh.i_mmco_command_count].i_difference_of_pic_nums = h->i_frame_num - h->fref0[i]->i_frame_num;
        sh.mmco[sh.i_mmco_command_count].i_poc = h->fref0[i]->i_poc;
        sh.i_mmco_command_count++;
    }

    // A decoder still counts the skipped frame in its default order, so the list must be signalled
    // explicitly.
    if (b_corrupt) {
        h->b_ref_reorder[0] = 1;
    } else {
        for (int i = 1; i < h->i_ref0; i++) {
            // The default order is by falling frame number for P and falling POC for B. A P list
            // sorted by POC with frame numbers 5, 6 therefore needs reordering commands.
            const int out = sh.i_type == ZELK_SLICE_P ? h->fref0[i - 1]->i_frame_num < h->fref0[i]->i_frame_num
                                                       : h->fref0[i - 1]->i_poc < h->fref0[i]->i_poc;
            if (out) {
                h->b_ref_reorder[0] = 1;
                break;
            }
        }
    }

    h->i_ref1 = std::min(h->i_ref1, h->frames.i_max_ref1);
    h->i_ref0 = std::min({h->i_ref0, h->frames.i_max_ref0, h->param.i_ref});
    // Clears what the limits cut off, so that later shifts and the release loop do not meet stale
    // pointers.
    for (int i = h->i_ref0; i < ZELK_REF_MAX + 3; i++)
        h->fref0[i] = nullptr;
    for (int i = h->i_ref1; i < ZELK_REF_MAX + 3; i++)
        h->fref1[i] = nullptr;

    if (sh.i_type == ZELK_SLICE_P) {
        const int weightp = h->param.analyse.i_weightp;
        int blind = -1;
        zelk_weight w[3];
        if (weightp == 2) {
            if (h->param.rc.b_stat_read)
                ratecontrol_apply_pass1_weights(h, h->fenc);
            zelk_weight *w0 = &h->fenc->weight[0][0];
            if (!w0->weight_functions) {
                w0->i_denom = 0;
                // All three weights are copied into the frame, so the two that are not set below
                // must be zero.
                memset(w, 0, sizeof(w));
                weight_scale1_offset(&w[0], -1);
                h->mc_ops.weight_prepare(h, &w[0]);
                blind = reference_add_weighted_duplicate(h, 0, w);
            } else {
                // A scale of 32 with denominator 5 multiplies by one, so it is reduced to 1 and 0,
                // keeping just the offset.
                if (w0->i_scale == 1 << w0->i_denom) {
                    w0->i_scale = 1;
                    w0->i_denom = 0;
                    h->mc_ops.weight_prepare(h, w0);
                }
                memset(w, 0, sizeof(w));
                // This unweighted copy goes to position 1, and the insertion below pushes it to
                // position 2.
                reference_add_weighted_duplicate(h, 0, w);
                // -128 is the lowest offset H.264 can code, so there is no room for a copy one
                // step lower, and blind stays -1.
                if (w0->i_offset > -128) {
                    memset(w, 0, sizeof(w));
                    w[0] = *w0;
                    w[0].i_offset--;
                    h->mc_ops.weight_prepare(h, &w[0]);
                    blind = reference_add_weighted_duplicate(h, 0, w);
                }
            }
            h->mb.i_duplicate_ref = blind;
        } else if (weightp == 1) {
            h->fenc->weight[0][0].i_denom = 0;
            memset(w, 0, sizeof(w));
            weight_scale1_offset(&w[0], -1);
            h->mc_ops.weight_prepare(h, &w[0]);
            blind = reference_add_weighted_duplicate(h, 0, w);
            h->mb.i_duplicate_ref = blind;
        } else {
            h->mb.i_duplicate_ref = -1;
        }
    }

    ZELK_CHECK(h->i_ref0 + h->i_ref1 <= ZELK_REF_MAX);
    h->mb.i_ref_count[0] = h->i_ref0;
    h->mb.i_ref_count[1] = h->i_ref1;
}

void reference_lists_release(zelk_encoder *h) {
    for (int i = 0; i < ZELK_REF_MAX + 3; i++) {
        // Other entries are borrowed from the reference buffer and are just forgotten.
        if (h->fref0[i] && h->fref0[i]->b_duplicate)
            frame_release_blank(h, h->fref0[i]);
        h->fref0[i] = nullptr;
        h->fref1[i] = nullptr;
    }
    h->i_ref0 = h->i_ref1 = 0;
}

int reference_update(zelk_encoder *h) {
    zelk_frame *fdec = h->fdec;
    if (fdec->b_kept_as_ref) {
        // Frames that reference_mark already took out find no match here; those chosen by
        // reference_build_lists are removed now.
        for (int c = 0; c < h->sh.i_mmco_command_count; c++) {
            for (int i = 0; h->frames.reference[i]; i++) {
                if (h->frames.reference[i]->i_poc == h->sh.mmco[c].i_poc) {
                    reference_remove(h, i);
                    break;
                }
            }
        }
        frame_list_push(h->frames.reference, fdec);
        // Follows the decoder's sliding window: with 4 frames allowed, a fifth pushes out entry 0.
        if (reference_count(h) > h->sps->i_num_ref_frames)
            reference_remove(h, 0);
        h->fdec = frame_get_unused(h, 1);
        if (!h->fdec)
            return -1;
    } else if (h->i_thread_frames > 1) {
        // With a single frame thread, a picture that is not a reference skips this branch and its
        // frame is reused directly.
        frame_release_unused(h, fdec);
        h->fdec = frame_get_unused(h, 1);
        if (!h->fdec)
            return -1;
    }
    h->fdec->i_lines_completed = -1;
    // A recycled frame must not count as a reference before it is coded.
    h->fdec->b_kept_as_ref = 0;
    return 0;
}

}  // namespace zelk
