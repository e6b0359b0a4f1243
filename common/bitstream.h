// The MSB-first bit writer behind every RBSP.
//
// The writer keeps up to 64 bits in a cache and stores them 32 bits at a time,
// big-endian. Between operations p is 4-byte aligned (except right after
// bits_flush, see bits_align_word) and 33..64 bits of the cache are free.
// No operation checks p_end: callers size their buffers.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>

namespace zelk {

struct zelk_bitstream {
    uint8_t *p_start;        // start of the output area (buffer start rounded down to 4 bytes)
    uint8_t *p;              // next 32-bit word to store
    uint8_t *p_end;          // end of the buffer
    uint64_t i_cache;        // pending bits, entered at the low end
    int32_t i_left;          // free bits in the cache: 64 when empty
    int32_t i_bits_counted;  // size counter of the size-only coders; never touched by the writers
};

// Length of the Exp-Golomb code whose code number plus one is the index
// (2 * floor(log2(x)) + 1); entry 0 is 1.
inline constexpr std::array<uint8_t, 256> ue_size_table = [] {
    std::array<uint8_t, 256> t{};
    t[0] = 1;
    for (int x = 1; x < 256; x++) {
        int log2 = 0;
        while ((x >> (log2 + 1)) != 0)
            log2++;
        t[x] = (uint8_t)(2 * log2 + 1);
    }
    return t;
}();

inline void bits_store_be32(uint8_t *p, uint32_t v) {
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

inline uint32_t bits_load_be32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// Sets up an empty writer on a buffer whose start need not be 4-byte aligned:
// the bytes between the word boundary and the start become pending bits.
inline void bits_init(zelk_bitstream *s, void *buffer, int size) {
    uint8_t *start = (uint8_t *)buffer;
    int a = (int)((uintptr_t)start & 3);
    s->p_start = s->p = start - a;
    s->p_end = start + size;
    s->i_left = 64 - 8 * a;
    s->i_cache = a ? bits_load_be32(s->p) >> (8 * (4 - a)) : 0;
}

// Bits written since p_start.
inline int bits_position(const zelk_bitstream *s) {
    return (int)(s->p - s->p_start) * 8 + 64 - s->i_left;
}

// Appends the n (0..32) low bits of value, most significant first; value must
// have no bits set above bit n - 1.
inline void bits_write(zelk_bitstream *s, int n, uint32_t value) {
    s->i_cache = (s->i_cache << n) | value;
    s->i_left -= n;
    if (s->i_left <= 32) {
        bits_store_be32(s->p, (uint32_t)((s->i_cache << s->i_left) >> 32));
        s->p += 4;
        s->i_left += 32;
    }
}

inline void bits_write1(zelk_bitstream *s, uint32_t bit) {
    s->i_cache = (s->i_cache << 1) | bit;
    if (--s->i_left == 32) {
        bits_store_be32(s->p, (uint32_t)s->i_cache);
        s->p += 4;
        s->i_left = 64;
    }
}

// The value in 32 bits, as two 16-bit halves.
inline void bits_write_u32(zelk_bitstream *s, uint32_t value) {
    bits_write(s, 16, value >> 16);
    bits_write(s, 16, value & 0xffff);
}

// ue(v) for 0 <= v <= 4294967294.
inline void bits_write_ue_wide(zelk_bitstream *s, uint32_t v) {
    uint32_t x = v + 1;
    uint32_t t = x;
    int size = 0;
    if (t > 0xffff) {
        t >>= 16;
        size = 32;
    }
    if (t > 0xff) {
        t >>= 8;
        size += 16;
    }
    size += ue_size_table[t];
    bits_write(s, size >> 1, 0);
    bits_write(s, (size >> 1) + 1, x);
}

// ue(v) for 0 <= v < 255: one lookup, one write.
inline void bits_write_ue(zelk_bitstream *s, uint32_t v) {
    bits_write(s, ue_size_table[v + 1], v + 1);
}

// se(v) for -32767 <= v <= 32767.
inline void bits_write_se(zelk_bitstream *s, int v) {
    uint32_t x = v > 0 ? 2u * (uint32_t)v : 1u - 2u * (uint32_t)v;
    int size = x <= 0xff ? ue_size_table[x] : ue_size_table[x >> 8] + 16;
    bits_write(s, size, x);
}

// te(v) with range >= 1 (v < 255).
inline void bits_write_te(zelk_bitstream *s, int range, uint32_t v) {
    if (range == 1)
        bits_write1(s, !v);
    else
        bits_write_ue(s, v);
}

// rbsp_trailing_bits(): a 1 bit, then 0 bits up to the byte boundary.
inline void bits_write_trailing(zelk_bitstream *s) {
    bits_write1(s, 1);
    bits_write(s, s->i_left & 7, 0);
}

// Stores the pending bits and moves p to the byte after the last written bit;
// the cache becomes empty. Bytes after that bit within the word are garbage.
inline void bits_flush(zelk_bitstream *s) {
    bits_store_be32(s->p, (uint32_t)(s->i_cache << (s->i_left & 31)));
    s->p += 8 - (s->i_left >> 3);
    s->i_left = 64;
}

// Restores the word alignment of p after a flush so that writing continues
// right after the flushed bytes. Returns 0.
inline int bits_align_word(zelk_bitstream *s) {
    int a = (int)((uintptr_t)s->p & 3);
    if (a) {
        s->p -= a;
        s->i_left = 64 - 8 * a;
        s->i_cache = bits_load_be32(s->p) >> (8 * (4 - a));
    }
    return 0;
}

}  // namespace zelk
