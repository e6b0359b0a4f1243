// The macroblock-layer call table.
#include "encoder/mb_layer.h"

#include <cstring>

#include "analysis/analyse.h"
#include "analysis/cabac_size.h"
#include "analysis/cost_tables.h"
#include "analysis/partitions.h"
#include "common/common.h"
#include "macroblock/cabac_writer.h"
#include "macroblock/cavlc.h"
#include "macroblock/deblock_pass.h"
#include "macroblock/mc.h"
#include "macroblock/reconstruct.h"
#include "macroblock/state.h"

namespace zelk {

// Clearing first leaves every slot not assigned below null, which callers use to tell that a step
// is absent.
void mb_layer_default(zelk_mb_layer *layer) {
    // The macroblock layer and analysis fill their slots here as they join the build.
    memset(layer, 0, sizeof(*layer));
    layer->mb_slice_setup = mb_slice_setup;
    layer->mb_frame_setup = mb_frame_setup;
    layer->mb_cache_fill = mb_cache_fill;
    layer->mb_cache_commit = mb_cache_commit;
    layer->deblock_cache_prepare = deblock_cache_prepare;
    layer->mb_arrays_alloc = mb_arrays_alloc;
    layer->mb_arrays_free = mb_arrays_free;
    layer->mb_thread_buffers_alloc = mb_thread_buffers_alloc;
    layer->mb_thread_buffers_free = mb_thread_buffers_free;
    layer->bipred_weights_compute = bipred_weights_compute;
    layer->mb_reconstruct = mb_reconstruct;
    layer->deblock_mb_row = deblock_mb_row;
    layer->denoise_offsets_update = denoise_offsets_update;
    layer->cabac_write_skip_flag = cabac_write_skip_flag;
    layer->cabac_write_macroblock = cabac_write_macroblock;
    layer->cavlc_write_macroblock = cavlc_write_macroblock;
    layer->cavlc_level_table_build = cavlc_level_table_build;
    layer->analyse_macroblock = analyse_macroblock;
    // Unlike its neighbours this call fills the shared analysis_steps table at once; it sets no
    // slot in layer.
    analysis_partition_steps_fill(&analysis_steps);
    layer->analysis_cost_tables_init = analysis_cost_tables_init;
    layer->analysis_cost_tables_free = analysis_cost_tables_free;
    layer->rd_size_tables_init = rd_size_tables_init;
}

// Slots are tested one by one and the first gap is named. Slots whose absence encoding can
// tolerate, such as deblock_mb_row or denoise_offsets_update, are not tested.
const char *mb_layer_missing(const zelk_encoder *h) {
    const zelk_mb_layer &l = h->mb_layer;
    if (!l.mb_slice_setup) return "mb_slice_setup";
    if (!l.mb_frame_setup) return "mb_frame_setup";
    if (!l.mb_cache_fill) return "mb_cache_fill";
    if (!l.analyse_macroblock) return "analyse_macroblock";
    if (!l.mb_reconstruct) return "mb_reconstruct";
    if (!l.mb_cache_commit) return "mb_cache_commit";
    // Just the entropy coder in use is required: with CABAC both of its writers, otherwise the
    // CAVLC one. A table that lacks the other coder is still accepted.
    if (h->param.b_cabac) {
        if (!l.cabac_write_skip_flag) return "cabac_write_skip_flag";
        if (!l.cabac_write_macroblock) return "cabac_write_macroblock";
    } else if (!l.cavlc_write_macroblock) {
        return "cavlc_write_macroblock";
    }
    // Bi-prediction weights matter only when B-frames are enabled.
    if (h->param.i_bframes && !l.bipred_weights_compute) return "bipred_weights_compute";
    return nullptr;
}

// The caller's table is copied and left unchanged. Its allocation and release slots are ignored in
// favour of the installed ones, so buffers made at open are later freed by the matching function.
void mb_layer_install(zelk_encoder *h, const zelk_mb_layer *layer) {
    // What open allocated is released by the functions that allocated it.
    zelk_mb_layer merged = *layer;
    // This is a reference, and thread[0] can be h itself, so the loop below may overwrite what it
    // refers to. All old slots must be read into merged before that loop.
    const zelk_mb_layer &old = h->mb_layer;
    merged.mb_arrays_alloc = old.mb_arrays_alloc;
    merged.mb_arrays_free = old.mb_arrays_free;
    merged.mb_thread_buffers_alloc = old.mb_thread_buffers_alloc;
    merged.mb_thread_buffers_free = old.mb_thread_buffers_free;
    merged.analysis_cost_tables_init = old.analysis_cost_tables_init;
    merged.analysis_cost_tables_free = old.analysis_cost_tables_free;
    // The bound is inclusive because the thread array has an entry at ZELK_THREAD_MAX too; entries
    // without a context are null and are skipped.
    for (int i = 0; i <= ZELK_THREAD_MAX; i++)
        if (h->thread[i])
            h->thread[i]->mb_layer = merged;
    // Covers h when it is not listed in its own thread array; otherwise it stores the same table
    // again.
    h->mb_layer = merged;
}

}  // namespace zelk
