/*
 * Checks the escaping that inserts a byte 3 into a NAL payload wherever two zeros would be
 * followed by a byte of 3 or less. run_escape places a payload at a chosen alignment, calls an
 * escape function and returns the bytes up to the end it reports. That output is compared with
 * fixed cases and with a naive model, searched for forbidden triples, and unescaped back to the
 * input. The last test holds the function chosen for each supported set of CPU flags to the output
 * of the portable one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/cpu.h"
#include "dsp/nal_escape.h"
#include "zelk.h"

using namespace zelk;

namespace {

// Naive escape rule and its inverse, as a decoder reads it.
std::vector<uint8_t> escape_oracle(const std::vector<uint8_t> &in) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < in.size(); i++) {
        size_t n = out.size();
        // Looks at the output, not the input, so an inserted 3 breaks the run of zeros. Five zeros
        // become 0 0 3 0 0 3 0. From i = 2 on, at least two bytes are already out, so the indices
        // are valid.
        if (i >= 2 && in[i] <= 3 && out[n - 1] == 0 && out[n - 2] == 0)
            out.push_back(3);
        out.push_back(in[i]);
    }
    return out;
}

std::vector<uint8_t> unescape(const std::vector<uint8_t> &in) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : in) {
        // The dropped 3 also resets the count, so in 0 0 3 3 the second 3 is kept as data.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// No start-code prefix or forbidden triple anywhere behind a non-zero header byte.
bool free_of_emulation(const std::vector<uint8_t> &escaped) {
    std::vector<uint8_t> unit = {0x65};
    unit.insert(unit.end(), escaped.begin(), escaped.end());
    // A triple ending in 3 is allowed, because that is what the escape itself produces.
    for (size_t i = 2; i < unit.size(); i++)
        if (unit[i - 2] == 0 && unit[i - 1] == 0 && unit[i] <= 2)
            return false;
    return true;
}

std::vector<uint8_t> run_escape(nal_escape_func f, const std::vector<uint8_t> &in, int src_align = 0,
                                int dst_align = 0, uint8_t **end_out = nullptr) {
    // The extra 64 bytes pay for moving the start to a 64-byte boundary. Bytes after the payload
    // are zero, so a function that took them for payload could add output and be noticed.
    std::vector<uint8_t> src(in.size() + 2 * NAL_ESCAPE_SRC_SLACK + 64, 0);
    std::vector<uint8_t> dst(nal_escape_max_size((int64_t)in.size()) + 2 * NAL_ESCAPE_DST_SLACK + 64, 0xCC);
    // Rounds up to the next multiple of 64, then adds the wanted misalignment. An address 16 past
    // a boundary moves by 48; the outer mask turns 64 into 0 for one already aligned.
    uint8_t *s = src.data() + ((64 - ((uintptr_t)src.data() & 63)) & 63) + src_align;
    uint8_t *d = dst.data() + ((64 - ((uintptr_t)dst.data() & 63)) & 63) + dst_align;
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!in.empty())
        memcpy(s, in.data(), in.size());
    uint8_t *end = f(d, s, s + in.size());
    if (end_out)
        *end_out = end;
    EXPECT_LE(end - d, nal_escape_max_size((int64_t)in.size()));
    return std::vector<uint8_t>(d, end);
}

TEST(NalEscape, EdgeCases) {
    using bytes = std::vector<uint8_t>;
    struct {
        bytes in, out;
    } cases[] = {
        {{}, {}},
        {{0}, {0}},
        {{0, 0}, {0, 0}},
        {{0, 0, 1}, {0, 0, 3, 1}},
        {{0, 0, 0}, {0, 0, 3, 0}},
        {{0, 0, 2}, {0, 0, 3, 2}},
        {{0, 0, 3}, {0, 0, 3, 3}},
        {{0, 0, 4}, {0, 0, 4}},
        {{0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0}},
        {{1, 0, 0, 2}, {1, 0, 0, 3, 2}},
        {{5, 0, 0}, {5, 0, 0}},               // zero pair at the very end: nothing appended
        {{7, 1, 0, 0, 0, 0}, {7, 1, 0, 0, 3, 0, 0}},  // trailing zeros
        {{0, 0, 0xFF, 0, 0, 0x80}, {0, 0, 0xFF, 0, 0, 0x80}},
        {{0, 3, 0, 0, 3, 0}, {0, 3, 0, 0, 3, 3, 0}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run_escape(nal_escape_payload, c.in), c.out);

    // Long runs of zeros: an escape after every two zeros, and the minimum-space bound reached.
    for (int len : {2, 3, 100, 1001, 4096}) {
        bytes zeros(len, 0);
        bytes out = run_escape(nal_escape_payload, zeros);
        // Zeros are the worst case, so the bound must be met exactly: 100 zeros take 49 escapes,
        // at every second byte from the third on, and give 149 bytes.
        EXPECT_EQ((int64_t)out.size(), nal_escape_max_size(len)) << len;
        EXPECT_EQ(unescape(out), zeros);
        EXPECT_TRUE(free_of_emulation(out));
    }
}

TEST(NalEscape, RandomPayloadsAreEscapedAndRoundTrip) {
    std::mt19937 rng(99);
    for (int round = 0; round < 3000; round++) {
        int len = (int)(rng() % 300);
        std::vector<uint8_t> in(len);
        int zero_bias = (int)(rng() % 4);
        for (auto &b : in) {
            unsigned r = rng() % 8;
            // Between one and four of the eight draws give zero, depending on the payload's bias.
            // Most other draws give 0 to 4, around the limit between 3, which is escaped after two
            // zeros, and 4, which is not.
            b = r < (unsigned)zero_bias + 1 ? 0 : r == 7 ? (uint8_t)rng() : (uint8_t)(rng() % 5);
        }
        std::vector<uint8_t> out = run_escape(nal_escape_payload, in);
        ASSERT_EQ(out, escape_oracle(in));
        ASSERT_TRUE(free_of_emulation(out));
        ASSERT_EQ(unescape(out), in);
    }
}

// Whatever the table holds for the flags this processor has, it gives the portable
// function's bytes and end at every length and alignment.
TEST(NalEscape, TableMatchesPortableForEveryFlagSet) {
    uint32_t have = cpu_detect_capabilities();
    const uint32_t sets[] = {0, ZELK_CPU_MMX | ZELK_CPU_MMX2,
                             ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2,
                             ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE2FAST};
    std::mt19937 rng(7);
    for (uint32_t flags : sets) {
        // Skips a set unless the processor has all its flags, as calling code with unsupported
        // instructions would crash the test. The empty set always runs.
        if ((flags & have) != flags)
            continue;
        zelk_bitstream_ops ops;
        // Clearing first makes the null check below show whether the fill wrote the slot.
        memset(&ops, 0, sizeof(ops));
        bitstream_ops_init(flags, &ops);
        ASSERT_NE(ops.nal_escape_payload, nullptr);
        for (int len = 0; len <= 100; len++) {
            std::vector<uint8_t> in(len);
            for (auto &b : in)
                b = rng() % 3 ? 0 : (uint8_t)(rng() % 6);
            // Sources take all 16 offsets from a boundary and destinations 0, 5, 10 and 15, so the
            // two are often misaligned differently.
            for (int sa = 0; sa < 16; sa++)
                for (int da = 0; da < 16; da += 5) {
                    uint8_t *end_a, *end_b;
                    auto a = run_escape(nal_escape_payload, in, sa, da, &end_a);
                    auto b = run_escape(ops.nal_escape_payload, in, sa, da, &end_b);
                    // Each vector is cut at the end its function returned, so equal vectors also
                    // mean equal output lengths.
                    ASSERT_EQ(a, b) << "flags " << flags << " len " << len << " align " << sa << "/" << da;
                }
        }
    }
    zelk_bitstream_ops ops;
    bitstream_ops_init(0, &ops);
    EXPECT_EQ(ops.nal_escape_payload, &nal_escape_payload);
}

}  // namespace
