// The calls of the encoder core into the macroblock layer and analysis, one slot per
// call. Open fills the slots the linked layers provide; encoding refuses to start while
// a required slot is empty.
#pragma once
#include <cstdint>

struct zelk_encoder;

namespace zelk {

struct zelk_cabac;

struct zelk_mb_layer {
    // Per slice and per picture.
    void (*mb_slice_setup)(zelk_encoder *h);
    void (*mb_frame_setup)(zelk_encoder *h);
    void (*bipred_weights_compute)(zelk_encoder *h);
    // Per macroblock, in this order.
    void (*mb_cache_fill)(zelk_encoder *h, int mb_x, int mb_y);
    void (*analyse_macroblock)(zelk_encoder *h);
    void (*mb_reconstruct)(zelk_encoder *h);
    void (*cabac_write_skip_flag)(zelk_encoder *h, int skip);
    void (*cabac_write_macroblock)(zelk_encoder *h, zelk_cabac *cb);
    void (*cavlc_write_macroblock)(zelk_encoder *h);
    void (*mb_cache_commit)(zelk_encoder *h);
    void (*deblock_cache_prepare)(zelk_encoder *h);
    // Per finished row.
    void (*deblock_mb_row)(zelk_encoder *h, int mb_y);
    // Buffers and tables of open and close.
    int (*mb_arrays_alloc)(zelk_encoder *h);
    void (*mb_arrays_free)(zelk_encoder *h);
    int (*mb_thread_buffers_alloc)(zelk_encoder *h, bool b_lookahead);
    void (*mb_thread_buffers_free)(zelk_encoder *h, bool b_lookahead);
    int (*analysis_cost_tables_init)(zelk_encoder *h, int qp);
    void (*analysis_cost_tables_free)(zelk_encoder *h);
    void (*rd_size_tables_init)();
    void (*cavlc_level_table_build)();
    // Per frame end.
    void (*denoise_offsets_update)(zelk_encoder *h);
};

// The layers linked into this build (slots they do not provide stay null).
void mb_layer_default(zelk_mb_layer *layer);
// Name of the first slot that encoding needs and is null, or nullptr when all are set.
const char *mb_layer_missing(const zelk_encoder *h);
// Replaces the table of an open encoder and of its thread contexts (tests install their
// own macroblock coders this way).
void mb_layer_install(zelk_encoder *h, const zelk_mb_layer *layer);

}  // namespace zelk
