/*
 * Checks the bitstream writer against a slow model that keeps one vector element per bit. The
 * random test sends the same operations to both, compares bit positions after every operation and
 * the whole byte output at the end of each round. The remaining tests use outputs worked out by
 * hand for Exp-Golomb codes, word completion, trailing bits, flushing and realignment. Every
 * sequence starts with bits_init, and a flush must come before the buffer is read, because up to
 * 31 bits may still be pending in the writer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/bitstream.h"
#include "zelk.h"

using namespace zelk;

namespace {

// Reference writer: a plain vector of bits, codes built straight from the
// Exp-Golomb definition (leading zeros, a 1, then the info bits).
struct naive_writer {
    std::vector<int> bits;

    // Appends the low n bits of v, most significant first; n of 0 appends nothing, which ue(0)
    // relies on for its empty zero prefix.
    void put(int n, uint64_t v) {
        for (int i = n - 1; i >= 0; i--)
            bits.push_back((int)((v >> i) & 1));
    }
    void ue(uint64_t code_num) {
        // Held in 64 bits so that adding one cannot wrap. For code number 7, x is 8 (binary 1000)
        // and leading becomes 3, giving 000 then 1000; the top bit of x is itself the separating
        // 1.
        uint64_t x = code_num + 1;
        int leading = 0;
        while ((x >> (leading + 1)) != 0)
            leading++;
        put(leading, 0);
        put(leading + 1, x);
    }
    // Maps signed values to code numbers: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
    void se(int64_t v) { ue(v > 0 ? 2 * v - 1 : -2 * v); }
    void trailing() {
        bits.push_back(1);
        while (bits.size() % 8)
            bits.push_back(0);
    }
    void pad() {
        while (bits.size() % 8)
            bits.push_back(0);
    }
    // Packs the first bit into the top of each byte. The division drops an incomplete last byte,
    // so pad() or trailing() has to run first.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(bits.size() / 8);
        for (size_t i = 0; i < out.size() * 8; i++)
            out[i / 8] |= (uint8_t)(bits[i] << (7 - i % 8));
        return out;
    }
};

std::string bit_string(const uint8_t *p, int nbits) {
    std::string s;
    for (int i = 0; i < nbits; i++)
        s += (char)('0' + ((p[i / 8] >> (7 - i % 8)) & 1));
    return s;
}

// The writer's whole output, as bits (flushed first).
std::string written_bits(zelk_bitstream *s) {
    // The position is read before the flush, which pads to a whole byte; reading it afterwards
    // would count the padding as output.
    int n = bits_position(s);
    bits_flush(s);
    return bit_string(s->p_start, n);
}

// Between operations fewer than 32 bits are pending: i_left counts free bits out of 64, and a word
// is stored as soon as 32 are gathered, so p stays on a 4-byte boundary.
void expect_between_operations(const zelk_bitstream &s) {
    EXPECT_GE(s.i_left, 33);
    EXPECT_LE(s.i_left, 64);
    EXPECT_EQ((uintptr_t)s.p % 4, 0u);
}

// Random operations against the reference, on buffers starting at every offset
// modulo 4 whose leading bytes must survive unchanged.
TEST(BitWriter, AgreesWithNaiveWriterOverRandomOperations) {
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 400; round++) {
        int offset = round % 4;
        std::vector<uint8_t> storage(1 << 16, 0xA5);
        // Moves forward 1 to 64 bytes to a 64-byte boundary, so offset alone decides the start
        // modulo 4. At least 65472 bytes remain, enough for the 60000 given to bits_init plus the
        // offset.
        uint8_t *base = storage.data() + (64 - ((uintptr_t)storage.data() & 63));
        uint8_t *buf = base + offset;
        naive_writer ref;
        for (int i = 0; i < offset; i++)
            ref.put(8, base[i]);

        zelk_bitstream s;
        bits_init(&s, buf, 60000);
        // For an unaligned start, the writer backs up to the word boundary and counts the skipped
        // bytes as already written; the model was given the same bytes above.
        ASSERT_EQ(s.p_start, base);
        ASSERT_EQ(bits_position(&s), 8 * offset);
        // An arbitrary marker: no writer operation may change this field, which is checked at the
        // end of the round.
        s.i_bits_counted = 777;

        int ops = 1 + (int)(rng() % 300);
        for (int op = 0; op < ops; op++) {
            switch (rng() % 9) {
            case 0:
            case 1: {
                int n = 1 + (int)(rng() % 32);
                uint32_t v = (uint32_t)(rng() & ((n == 32) ? 0xffffffffull : ((1ull << n) - 1)));
                bits_write(&s, n, v);
                ref.put(n, v);
                break;
            }
            case 2: {
                uint32_t b = (uint32_t)(rng() & 1);
                bits_write1(&s, b);
                ref.put(1, b);
                break;
            }
            case 3: {
                // Code numbers of every length up to the largest, 4294967294.
                int len = (int)(rng() % 33);
                // Setting bit len - 1 makes each bit length equally likely; a plain random value
                // would nearly always have about 32 bits. The cap matters because 4294967295 plus
                // one does not fit in 32 bits.
                uint64_t v = len == 0 ? 0 : (rng() & ((1ull << len) - 1)) | (1ull << (len - 1));
                if (v > 4294967294ull)
                    v = 4294967294ull;
                if (rng() % 16 == 0)
                    v = 4294967294ull;
                bits_write_ue_wide(&s, (uint32_t)v);
                ref.ue(v);
                break;
            }
            case 4: {
                // Covers -32767 to 32767, with a quarter of the draws replaced by -4 to 4 to
                // exercise the short codes.
                int v = (int)(rng() % 65535) - 32767;
                if (rng() % 4 == 0)
                    v = (int)(rng() % 9) - 4;
                bits_write_se(&s, v);
                ref.se(v);
                break;
            }
            case 5: {
                uint32_t v = (uint32_t)(rng() % 254);
                bits_write_ue(&s, v);
                ref.ue(v);
                break;
            }
            case 6: {
                uint32_t v = (uint32_t)rng();
                bits_write_u32(&s, v);
                ref.put(32, v);
                break;
            }
            case 7:
                bits_write_trailing(&s);
                ref.trailing();
                break;
            case 8:
                // A flush always pads the last byte; writing resumes after re-alignment.
                bits_flush(&s);
                ref.pad();
                ASSERT_EQ(bits_position(&s) % 8, 0);
                ASSERT_EQ(bits_align_word(&s), 0);
                break;
            }
            ASSERT_EQ(bits_position(&s), (int)ref.bits.size()) << "round " << round << " op " << op;
            expect_between_operations(s);
            if (rng() % 8 == 0) {
                EXPECT_EQ(bits_align_word(&s), 0);  // a no-op between operations
                ASSERT_EQ(bits_position(&s), (int)ref.bits.size());
            }
        }
        bits_flush(&s);
        ref.pad();
        std::vector<uint8_t> want = ref.bytes();
        ASSERT_EQ(bits_position(&s), (int)want.size() * 8);
        // The comparison starts at base rather than buf, so it also proves that the bytes before
        // an unaligned start survived.
        ASSERT_EQ(memcmp(base, want.data(), want.size()), 0) << "round " << round;
        EXPECT_EQ(s.i_bits_counted, 777);
    }
}

// Exp-Golomb codes written out by hand.
TEST(BitWriter, ExpGolombCodes) {
    struct {
        int64_t v;
        bool is_signed;
        const char *bits;
    } cases[] = {
        {0, false, "1"},
        {1, false, "010"},
        {2, false, "011"},
        {3, false, "00100"},
        {7, false, "0001000"},
        {254, false, "000000011111111"},
        {255, false, "00000000100000000"},
        {65535, false, "0000000000000000" "10000000000000000"},
        {0, true, "1"},
        {1, true, "010"},
        {-1, true, "011"},
        {2, true, "00100"},
        {-2, true, "00101"},
        {127, true, "000000011111110"},
        {-128, true, "00000000100000001"},
        {32767, true, "000000000000000" "1111111111111110"},
        {-32767, true, "000000000000000" "1111111111111111"},
    };
    for (const auto &c : cases) {
        alignas(4) uint8_t buf[64] = {};
        zelk_bitstream s;
        bits_init(&s, buf, sizeof(buf));
        if (c.is_signed)
            bits_write_se(&s, (int)c.v);
        else
            bits_write_ue_wide(&s, (uint32_t)c.v);
        EXPECT_EQ(written_bits(&s), c.bits) << c.v << (c.is_signed ? " se" : " ue");
    }
}

// The code number plus one is 4294967295, 32 one bits, so 31 zeros precede it and the code takes
// 63 bits.
TEST(BitWriter, LargestUeIs31ZerosThen32Ones) {
    alignas(4) uint8_t buf[64] = {};
    zelk_bitstream s;
    bits_init(&s, buf, sizeof(buf));
    bits_write_ue_wide(&s, 4294967294u);
    EXPECT_EQ(bits_position(&s), 63);
    EXPECT_EQ(written_bits(&s), std::string(31, '0') + std::string(32, '1'));
}

TEST(BitWriter, ThirtyTwoBitsIntoEmptyWriterStoreOneWord) {
    alignas(4) uint8_t buf[16] = {};
    zelk_bitstream s;
    bits_init(&s, buf, sizeof(buf));
    EXPECT_EQ(s.i_left, 64);
    bits_write(&s, 32, 0xDEADBEEF);
    EXPECT_EQ(s.i_left, 64);
    EXPECT_EQ(s.p, buf + 4);
    EXPECT_EQ(buf[0], 0xDE);
    EXPECT_EQ(buf[3], 0xEF);
    // bits_write1 completes a word exactly at 32 free bits.
    bits_write(&s, 31, 0);
    // The 31 zeros leave 33 bits free; this bit brings that to 32, which triggers the store and
    // empties the writer.
    bits_write1(&s, 1);
    EXPECT_EQ(s.i_left, 64);
    EXPECT_EQ(s.p, buf + 8);
    EXPECT_EQ(buf[7], 0x01);
}

TEST(BitWriter, TrailingBits) {
    struct {
        int pending;
        const char *bits;
    } cases[] = {
        {0, "10000000"},
        {3, "00010000"},
        {7, "00000001"},
        {8, "00000000" "10000000"},
    };
    for (const auto &c : cases) {
        alignas(4) uint8_t buf[16];
        // Filled with ones so that the zero padding has to be really written. With 8 bits pending
        // the output is already aligned, yet a whole extra byte 10000000 is still due.
        memset(buf, 0xFF, sizeof(buf));
        zelk_bitstream s;
        bits_init(&s, buf, sizeof(buf));
        bits_write(&s, c.pending, 0);
        bits_write_trailing(&s);
        EXPECT_EQ(bits_position(&s) % 8, 0);
        EXPECT_EQ(written_bits(&s), c.bits) << c.pending;
    }
}

TEST(BitWriter, FlushWithNothingPendingKeepsPosition) {
    alignas(4) uint8_t buf[16] = {};
    zelk_bitstream s;
    bits_init(&s, buf, sizeof(buf));
    bits_write(&s, 32, 0x01020304);
    uint8_t *p = s.p;
    bits_flush(&s);
    EXPECT_EQ(s.p, p);
    EXPECT_EQ(s.i_left, 64);
    EXPECT_EQ(bits_position(&s), 32);
}

// A flush ending 3 bytes into a word, then more fields: the output is the plain
// concatenation of both runs.
TEST(BitWriter, AlignAfterFlushContinuesAfterFlushedBytes) {
    alignas(4) uint8_t buf[32];
    memset(buf, 0xEE, sizeof(buf));
    zelk_bitstream s;
    bits_init(&s, buf, sizeof(buf));
    bits_write(&s, 32, 0x11223344);
    bits_write(&s, 24, 0x556677);
    bits_flush(&s);
    EXPECT_EQ(s.p, buf + 7);
    // The flush left p at buf + 7, inside a word. Realigning steps back to buf + 4 and takes the
    // three flushed bytes in again as 24 pending bits, hence 40 free and an unchanged position of
    // 56.
    bits_align_word(&s);
    EXPECT_EQ(s.p, buf + 4);
    EXPECT_EQ(s.i_left, 40);
    EXPECT_EQ(bits_position(&s), 56);
    bits_write(&s, 16, 0x8899);
    bits_write(&s, 8, 0xAA);
    bits_flush(&s);
    const uint8_t want[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
    EXPECT_EQ(bits_position(&s), 80);
    EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);
}

}  // namespace
