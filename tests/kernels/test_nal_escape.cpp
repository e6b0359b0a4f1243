// NAL payload escaping kernels against the portable escape and against the escape rule
// itself, for every CPU flag set this processor can run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/bitstream.h"
#include "dsp/nal_escape.h"
#include "dsp/x86/nal_escape.h"
#include "kernel_flags.h"

using namespace zelk;

namespace {

// The rule written out: an 0x03 goes in wherever the two output bytes before a byte of
// value 0..3 are zero; the first two payload bytes are never escaped.
std::vector<uint8_t> oracle(const std::vector<uint8_t> &in) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < in.size(); i++) {
        size_t n = out.size();
        if (i >= 2 && in[i] <= 3 && out[n - 1] == 0 && out[n - 2] == 0)
            out.push_back(3);
        out.push_back(in[i]);
    }
    return out;
}

struct Result {
    std::vector<uint8_t> bytes;
    bool ok;
};

// The payload sits at the given offset from a 64-byte boundary with exactly the read
// slack behind it, and the output at its offset with exactly the largest escaped size
// plus the write slack: the sanitizer build catches any access beyond them.
Result run(nal_escape_func f, const std::vector<uint8_t> &in, int src_align, int dst_align) {
    const size_t len = in.size();
    const size_t src_size = src_align + len + NAL_ESCAPE_SRC_SLACK;
    const size_t dst_size = dst_align + (size_t)nal_escape_max_size((int64_t)len) + NAL_ESCAPE_DST_SLACK;
    uint8_t *sb = static_cast<uint8_t *>(aligned_alloc(64, (src_size + 63) / 64 * 64));
    uint8_t *db = static_cast<uint8_t *>(aligned_alloc(64, (dst_size + 63) / 64 * 64));
    // The slack after the payload holds bytes that would need escaping if they were read
    // as payload.
    memset(sb, 0, src_size);
    if (len)
        memcpy(sb + src_align, in.data(), len);
    memset(db, 0xEE, dst_size);
    uint8_t *dst = db + dst_align;
    uint8_t *end = f(dst, sb + src_align, sb + src_align + len);
    Result r;
    r.ok = end >= dst && end <= dst + nal_escape_max_size((int64_t)len);
    r.bytes = r.ok ? std::vector<uint8_t>(dst, end) : std::vector<uint8_t>();
    free(sb);
    free(db);
    return r;
}

struct Kernel {
    nal_escape_func f;
    std::string name;
};

// The distinct kernels the table takes for this processor's flag sets.
std::vector<Kernel> kernels() {
    std::vector<Kernel> out;
    std::set<void *> seen;
    for (const auto &set : kernel_test::runnable_flag_sets()) {
        zelk_bitstream_ops ops;
        bitstream_ops_init(set.cpu, &ops);
        if (ops.nal_escape_payload == &nal_escape_payload)
            continue;
        if (seen.insert(reinterpret_cast<void *>(ops.nal_escape_payload)).second)
            out.push_back({ops.nal_escape_payload, set.name});
    }
    return out;
}

void expect_same(const Kernel &k, const std::vector<uint8_t> &in, int sa, int da) {
    Result a = run(nal_escape_payload, in, sa, da);
    Result b = run(k.f, in, sa, da);
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(b.ok) << "end pointer out of range, length " << in.size();
    ASSERT_EQ(b.bytes, a.bytes) << "length " << in.size() << " source offset " << sa << " output offset " << da;
}

TEST(NalEscapeKernels, SpecialPayloads) {
    const std::vector<std::vector<uint8_t>> cases[] = {
        {{}, {}},
        {{0x00}, {0x00}},
        {{0x00, 0x00}, {0x00, 0x00}},
        {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
        {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
        {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
        {{0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}},
        {{0x01, 0x00, 0x00, 0x02}, {0x01, 0x00, 0x00, 0x03, 0x02}},
        {{0x05, 0x00, 0x00}, {0x05, 0x00, 0x00}},
    };
    for (const auto &k : kernels()) {
        SCOPED_TRACE(k.name);
        for (const auto &c : cases)
            for (int sa : {0, 1, 7, 15, 31})
                for (int da : {0, 3, 16}) {
                    Result r = run(k.f, c[0], sa, da);
                    ASSERT_TRUE(r.ok);
                    ASSERT_EQ(r.bytes, c[1]) << "length " << c[0].size() << " offsets " << sa << "/" << da;
                }
    }
}

// Every length 0..100 at every source and output alignment within a block, with
// payloads dense in zeros and small values.
TEST(NalEscapeKernels, EveryLengthAndAlignmentMatchesPortable) {
    std::mt19937 g(99);
    for (const auto &k : kernels()) {
        SCOPED_TRACE(k.name);
        for (int len = 0; len <= 100; len++) {
            std::vector<uint8_t> in(len);
            for (auto &b : in)
                b = g() % 3 ? 0 : (uint8_t)(g() % 6);
            for (int sa = 0; sa < 32; sa++)
                for (int da = 0; da < 16; da++) {
                    expect_same(k, in, sa, da);
                    if (HasFatalFailure())
                        return;
                }
        }
    }
}

// A zero pair placed at every position relative to the blocks: across a block boundary,
// with its second zero last in a block, followed by every byte 0..4; in an otherwise
// non-zero payload and in one of long zero runs.
TEST(NalEscapeKernels, ZeroPairsAtEveryPositionAroundBlocks) {
    for (const auto &k : kernels()) {
        SCOPED_TRACE(k.name);
        for (int len : {40, 70, 97})
            for (int pos = 0; pos + 2 < len; pos++)
                for (int next = 0; next <= 4; next++)
                    for (int sa : {0, 5, 16}) {
                        std::vector<uint8_t> in(len, 0x55);
                        in[pos] = in[pos + 1] = 0;
                        in[pos + 2] = (uint8_t)next;
                        expect_same(k, in, sa, 0);
                        ASSERT_EQ(run(k.f, in, sa, 0).bytes, oracle(in));
                        std::vector<uint8_t> zeros(len, 0);
                        zeros[pos] = 0x80;
                        expect_same(k, zeros, sa, 1);
                        if (HasFatalFailure())
                            return;
                    }
    }
}

// Long payloads with sparse, dense and clustered zeros, against the rule itself.
TEST(NalEscapeKernels, LongPayloadsFollowTheRule) {
    std::mt19937 g(2024);
    for (const auto &k : kernels()) {
        SCOPED_TRACE(k.name);
        for (int density = 0; density < 6; density++)
            for (int rep = 0; rep < 6; rep++) {
                const int len = 1000 + (int)(g() % 3000);
                std::vector<uint8_t> in(len);
                for (int i = 0; i < len; i++) {
                    unsigned r = g() % 64;
                    in[i] = r < (unsigned)(density * density) ? 0 : r < 40 ? (uint8_t)(g() % 4) : (uint8_t)g();
                }
                if (density == 5)
                    for (int i = 0; i < len; i += 50 + (int)(g() % 100))
                        for (int j = i; j < std::min(len, i + (int)(g() % 40)); j++)
                            in[j] = 0;
                Result r = run(k.f, in, (int)(g() % 32), (int)(g() % 16));
                ASSERT_TRUE(r.ok);
                ASSERT_EQ(r.bytes, oracle(in)) << "density " << density << " length " << len;
            }
    }
}

// All-zero payloads reach the largest escaped size; all-0xFF ones stay unchanged.
TEST(NalEscapeKernels, ExtremePayloads) {
    for (const auto &k : kernels()) {
        SCOPED_TRACE(k.name);
        for (int len : {1, 2, 3, 31, 32, 33, 64, 255, 1024}) {
            std::vector<uint8_t> zeros(len, 0), ones(len, 0xFF), threes(len, 3);
            Result z = run(k.f, zeros, 3, 0);
            ASSERT_EQ(z.bytes, oracle(zeros));
            ASSERT_EQ((int64_t)z.bytes.size(), nal_escape_max_size(len));
            ASSERT_EQ(run(k.f, ones, 0, 7).bytes, ones);
            ASSERT_EQ(run(k.f, threes, 1, 1).bytes, threes);
        }
    }
}

TEST(NalEscapeKernels, FillInstallsKernelsByFlags) {
    const uint32_t mmx2 = ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE, sse2 = mmx2 | ZELK_CPU_SSE2;
    zelk_bitstream_ops ops;
    memset(&ops, 0x5A, sizeof(ops));
    bitstream_ops_init(0, &ops);
    EXPECT_EQ(ops.nal_escape_payload, &nal_escape_payload);
    bitstream_ops_init(ZELK_CPU_MMX, &ops);
    EXPECT_EQ(ops.nal_escape_payload, &nal_escape_payload);
    bitstream_ops_init(mmx2, &ops);
    EXPECT_EQ(ops.nal_escape_payload, &nal_escape_payload_mmx2);
    bitstream_ops_init(sse2, &ops);
    EXPECT_EQ(ops.nal_escape_payload, &nal_escape_payload_mmx2);
    bitstream_ops_init(sse2 | ZELK_CPU_SSE2SLOW, &ops);
    EXPECT_EQ(ops.nal_escape_payload, &nal_escape_payload_mmx2);
    bitstream_ops_init(sse2 | ZELK_CPU_SSE2FAST, &ops);
    EXPECT_EQ(ops.nal_escape_payload, &nal_escape_payload_sse2);
    bitstream_ops_init(sse2 | ZELK_CPU_SSE2FAST | ZELK_CPU_SSSE3 | ZELK_CPU_SSE4, &ops);
    EXPECT_EQ(ops.nal_escape_payload, &nal_escape_payload_sse2);
}

}  // namespace
