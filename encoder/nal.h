// NAL units: opening and closing records around the bit writer, growing the
// record array, and packaging records into start-coded or size-prefixed units.
#pragma once
#include <cstdint>

#include "common/common.h"

namespace zelk {

// Opens record out.i_nal at the writer's current (byte-aligned) position.
void nal_open_unit(zelk_encoder *h, int type, int ref_idc);
// Records the unit's RBSP length, calls the per-NAL callback, counts the record
// and makes room for the next one. 0, or -1 when the array cannot grow.
int nal_close_unit(zelk_encoder *h);
// Doubles the record array once it is full. 0, or -1 on allocation failure
// (the array and its records stay as they were).
int nal_grow_array(zelk_encoder *h);
// Packages records first .. out.i_nal - 1 behind the bytes already packaged for
// records 0 .. first - 1. Returns the bytes written by this call, or -1.
int nal_package(zelk_encoder *h, int first);
// Packages one record at dst and points it at the result. Returns the unit's size.
int nal_unit_serialize(zelk_encoder *h, uint8_t *dst, zelk_nal *nal);

// Largest packaged size of units with raw RBSP bytes in all, count units in all,
// including the escape slot's output slack.
int64_t nal_packaged_bound(int64_t raw, int count);

}  // namespace zelk
