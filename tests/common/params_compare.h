// Whole-record comparison of two parameter records for the parser, preset and profile tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "zelk.h"

namespace params_test {

// A record with the defaults and a fixed CPU set, so that tests do not depend on the processor.
inline void make_base(zelk_params *p) {
    zelk_params_init_defaults(p);
    p->cpu = 0x5a5a0000u;
}

// Equal byte for byte (both records must start from make_base or a memcpy of one).
// On a difference, names the first differing byte offset with both words there.
inline testing::AssertionResult same_record(const zelk_params &expect, const zelk_params &actual) {
    const auto *e = reinterpret_cast<const uint8_t *>(&expect);
    const auto *a = reinterpret_cast<const uint8_t *>(&actual);
    for (size_t i = 0; i < sizeof(zelk_params); i++) {
        if (e[i] == a[i])
            continue;
        size_t at = i & ~size_t(3);
        int32_t ei, ai;
        float ef, af;
        memcpy(&ei, e + at, 4);
        memcpy(&ai, a + at, 4);
        memcpy(&ef, e + at, 4);
        memcpy(&af, a + at, 4);
        return testing::AssertionFailure() << "records differ at byte offset " << at << ": expected int " << ei
                                           << " (float " << ef << "), got int " << ai << " (float " << af << ")";
    }
    return testing::AssertionSuccess();
}

}  // namespace params_test
