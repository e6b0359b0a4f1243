// Macroblock-tree propagation amount against its exact integer definition, over the whole
// range of the uint16 inputs (inverse quantiser scales of adaptive quantisation reach 65535).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp/mc.h"

using namespace zelk;

namespace {

// amount = propagate_in + round(intra * inv_qscale / 256); the result is
// amount * (intra - masked inter) / intra, truncated toward zero.
int64_t exact_amount(uint32_t propagate_in, uint32_t intra, uint32_t inter, uint32_t inv_qscale) {
    uint64_t scaled = ((uint64_t)intra * inv_qscale + 128) / 256;
    int64_t amount = (int64_t)propagate_in + (int64_t)scaled;
    int64_t num = (int64_t)intra - (int64_t)(inter % 16384);
    int64_t product = amount * num;
    int64_t q = (product < 0 ? -product : product) / (int64_t)intra;
    return product < 0 ? -q : q;
}

struct Row {
    std::vector<uint16_t> propagate, intra, inter, inv_qscale;
    void add(uint16_t p, uint16_t i, uint16_t e, uint16_t q) {
        propagate.push_back(p);
        intra.push_back(i);
        inter.push_back(e);
        inv_qscale.push_back(q);
    }
    size_t size() const { return intra.size(); }
};

void expect_exact(Row &r) {
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    std::vector<int32_t> dst(r.size() + 3, 0x5A5A5A5A);
    mc.mbtree_propagate_amount(dst.data(), r.propagate.data(), r.intra.data(), r.inter.data(), r.inv_qscale.data(),
                               (int)r.size());
    for (size_t i = 0; i < r.size(); i++) {
        if (!r.intra[i]) {
            ASSERT_EQ(dst[i], 0);
            continue;
        }
        int64_t want = exact_amount(r.propagate[i], r.intra[i], r.inter[i], r.inv_qscale[i]);
        ASSERT_GE(want, INT32_MIN);
        ASSERT_LE(want, INT32_MAX);
        ASSERT_EQ(dst[i], want) << "propagate " << r.propagate[i] << " intra " << r.intra[i] << " inter "
                                << r.inter[i] << " inv_qscale " << r.inv_qscale[i];
    }
    ASSERT_EQ(dst[r.size()], 0x5A5A5A5A);
}

}  // namespace

TEST(McPropagate, ExactOverTheWholeInputRange) {
    std::mt19937 rng(41);
    Row r;
    for (int i = 0; i < 200000; i++) {
        auto any = [&] { return (uint16_t)rng(); };
        // Bias some inputs to their extremes.
        auto edge = [&] {
            uint32_t k = rng() % 6;
            return (uint16_t)(k == 0 ? 0 : k == 1 ? 65535 : k == 2 ? 32767 : k == 3 ? 32768 : rng());
        };
        r.add(i % 3 ? any() : edge(), i % 5 ? any() : edge(), i % 7 ? any() : edge(), i % 2 ? any() : edge());
    }
    expect_exact(r);
}

TEST(McPropagate, WeightsAboveTheSixteenBitSignedRange) {
    Row r;
    // intra * inv_qscale beyond 2^31: a 32-bit signed product would overflow here.
    const uint16_t big[] = {32767, 32768, 40000, 50000, 65534, 65535};
    for (uint16_t intra : big)
        for (uint16_t q : big)
            for (uint16_t inter : {(uint16_t)0, (uint16_t)1, (uint16_t)16383, (uint16_t)0xC000, (uint16_t)0xFFFF})
                for (uint16_t p : {(uint16_t)0, (uint16_t)65535})
                    r.add(p, intra, inter, q);
    // Every intra cost with the largest scale and the smallest and largest cost difference.
    for (uint32_t intra = 0; intra <= 65535; intra++) {
        r.add(65535, (uint16_t)intra, 0, 65535);
        r.add(65535, (uint16_t)intra, 16383, 65535);
    }
    expect_exact(r);
}

TEST(McPropagate, PartEdgeCases) {
    Row r;
    r.add(500, 300, 300, 256);                   // inter = intra: nothing propagates
    r.add(500, 300, 0, 256);                     // inter = 0: the whole amount
    r.add(0, 100, 50, 256);                      // 50
    r.add(0, 100, 50 | 0xC000, 256);             // direction bits are ignored
    r.add(1000, 1, 16383, 0);                    // a large cost difference gives a negative amount
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    int32_t dst[8];
    mc.mbtree_propagate_amount(dst, r.propagate.data(), r.intra.data(), r.inter.data(), r.inv_qscale.data(), 5);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[1], 800);
    EXPECT_EQ(dst[2], 50);
    EXPECT_EQ(dst[3], 50);
    EXPECT_EQ(dst[4], -1000 * 16382);
    expect_exact(r);
}
