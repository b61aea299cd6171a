// Entropy decoding of JPEG restart segments and the family-23 kernel.
#include <emmintrin.h>

#include <cstring>

#include "codecs/jpeg_internal.h"

namespace morva::jpeg {

namespace {

// The bit reader. Valid bits sit at the top of a 64-bit buffer; below them lie zeros or the stream's
// own next bits. Byte rules: a byte other than 0xFF gives 8 bits; 0xFF 0x00 gives the 8 bits of
// 0xFF; 0xFF and any other byte (a marker) give both bytes as 16 bits. Nothing is read once fewer
// than 2 bytes remain, and past that the reader yields zeros. When bytes are taken does not change
// the bit sequence, only how far ahead the reader has looked.
//
// Eager readers (stream length known) take up to 56 bits at once. Bytes after a marker are taken only
// once fewer than 16 bits are left, so a valid stream is never read beyond its end marker. Lazy
// readers (no length known) take a byte only when a code or value needs some of its bits, so a
// stream without an end marker is read no further than its last block.
template <bool Lazy>
struct BitReader {
    const uint8_t* p;
    const uint8_t* end;
    const uint8_t* hold = nullptr; // just behind the last marker taken in
    uint64_t buf = 0;
    int bits = 0;

    bool more() const { return end - p >= 2; }
    bool exhausted() const { return bits == 0 && !more(); }

    // Appends one byte (or a marker's two); false when no data remains.
    bool takeByte() {
        if (!more()) return false;
        uint32_t b = p[0];
        if (b != 0xFF) {
            buf |= uint64_t(b) << (56 - bits);
            bits += 8;
            p += 1;
        } else if (p[1] == 0) {
            buf |= uint64_t(0xFF) << (56 - bits);
            bits += 8;
            p += 2;
        } else {
            buf |= uint64_t(0xFF00u | p[1]) << (48 - bits);
            bits += 16;
            p += 2;
            hold = p;
        }
        return true;
    }

    void fill() {
        if (Lazy) return;
        if (p == hold && bits >= 16) return;
        // Eight bytes without 0xFF among them (all takeable: two bytes stay behind the last) are taken
        // in one step. The bits of a byte only partly taken land below the valid bits; they are that
        // byte's own bits, which taking it later ORs in again.
        if (end - p >= 9) {
            uint64_t w;
            memcpy(&w, p, 8);
            uint64_t inv = ~w;
            if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) == 0) {
                int n = (63 - bits) >> 3;
                buf |= __builtin_bswap64(w) >> bits;
                bits += n * 8;
                p += n;
                return;
            }
        }
        while (bits <= 48 && more()) {
            uint32_t b = p[0];
            if (b != 0xFF) {
                buf |= uint64_t(b) << (56 - bits);
                bits += 8;
                p += 1;
                continue;
            }
            if (p[1] != 0 && bits >= 16) return; // a marker waits until the buffer runs low
            takeByte();
            if (p == hold) return;
        }
    }

    void skip(int n) {
        buf <<= n;
        bits = bits > n ? bits - n : 0;
    }

    // Next Huffman symbol through a 16-bit lookup table; -1 for a bit pattern that is no code.
    // `fast` answers codes of up to 10 bits from their 10-bit prefix (0: look in the full table);
    // it holds the full table's own entries, so the result is the same.
    int symbol(const uint16_t* fast, const uint16_t* table) {
        if (Lazy) {
            uint32_t f = fast[buf >> 54];
            if (f != 0 && int(f & 0xFF) <= bits) {
                skip(int(f & 0xFF));
                return int(f >> 8);
            }
            for (;;) {
                uint32_t e = table[buf >> 48], len = e & 0xFF;
                // With zeros below the valid bits the lookup is right whenever the code fits in them.
                if ((len != 0 && int(len) <= bits) || bits >= 16 || !takeByte()) {
                    if (len == 0) return -1;
                    skip(int(len));
                    return int(e >> 8);
                }
            }
        }
        if (bits < 16) fill();
        uint32_t e = fast[buf >> 54];
        if (e == 0) e = table[buf >> 48];
        uint32_t len = e & 0xFF;
        if (len == 0) return -1;
        skip(int(len));
        return int(e >> 8);
    }

    // s bits as a signed value: v below 2^(s-1) stands for v + 1 - 2^s.
    int32_t value(uint32_t s) {
        if (s == 0) return 0;
        if (bits < int(s)) {
            if (Lazy) {
                while (bits < int(s) && takeByte()) {
                }
            } else {
                fill();
            }
        }
        int32_t v = int32_t(buf >> (64 - s));
        skip(int(s));
        return v < (1 << (s - 1)) ? v + 1 - (1 << s) : v;
    }

    // At a restart: drop to the byte boundary, then the 16 bits of the marker.
    void restart() {
        skip(bits & 7);
        if (Lazy) {
            while (bits < 16 && takeByte()) {
            }
        } else {
            fill();
        }
        skip(16);
    }
};

// The first-level table of codes up to 10 bits, taken from the full table: a code of length L fills
// every entry that starts with it, so entry (prefix << 6) holds it.
void buildFastTable(const uint16_t* table, uint16_t* fast) {
    for (uint32_t i = 0; i < 1024; ++i) {
        uint16_t e = table[i << 6];
        uint32_t len = e & 0xFF;
        fast[i] = len != 0 && len <= 10 ? e : 0;
    }
}

// AC codes whose code and value bits together fit in 10 bits, decoded in one lookup: bits 0..7 the
// bits to consume, 8..15 the position advance (run + 1; 0 for end of block), 16..31 the value.
// 0: not covered, decode the symbol and value one after the other.
void buildAcValueTable(const uint16_t* fast, uint32_t* out) {
    for (uint32_t i = 0; i < 1024; ++i) {
        uint32_t e = fast[i], len = e & 0xFF, sym = e >> 8, size = sym & 15;
        out[i] = 0;
        if (len == 0 || len + size > 10) continue;
        int32_t v = 0;
        if (size) {
            v = int32_t((i >> (10 - len - size)) & ((1u << size) - 1));
            if (v < (1 << (size - 1))) v += 1 - (1 << size);
        }
        uint32_t advance = sym == 0 ? 0 : (sym >> 4) + 1;
        out[i] = (len + size) | (advance << 8) | (uint32_t(v) << 16);
    }
}

struct Component {
    const uint16_t* dc;
    const uint16_t* ac;
    const uint16_t* dcFast;
    const uint16_t* acFast;
    const uint32_t* acValue;
    const uint32_t* quant;
    int32_t predictor;
};

// Coefficients of one block in column-major order, dequantised; false for corrupt data.
template <bool Lazy>
inline bool decodeBlock(BitReader<Lazy>& br, Component& c, int32_t* coef, uint32_t& last) {
    int sym = br.symbol(c.dcFast, c.dc);
    if (sym < 0 || sym > 16) return false;
    c.predictor = int32_t(uint32_t(c.predictor) + uint32_t(br.value(uint32_t(sym))));
    coef[0] = int32_t(uint32_t(c.predictor) * c.quant[0]);
    last = 0;
    uint32_t pos = 0;
    for (;;) {
        if (!Lazy && br.bits < 32) br.fill();
        uint32_t f = c.acValue[br.buf >> 54];
        if (f != 0 && (!Lazy || int(f & 0xFF) <= br.bits)) {
            br.skip(int(f & 0xFF));
            uint32_t advance = (f >> 8) & 0xFF;
            if (advance == 0) break; // end of block
            pos += advance;
            if (pos > 63) break;
            coef[kZigZagColumns[pos]] = (int32_t(f) >> 16) * int32_t(c.quant[kZigZag[pos]]);
            last = pos;
            if (pos == 63) break;
            continue;
        }
        sym = br.symbol(c.acFast, c.ac);
        if (sym <= 0) {
            if (sym < 0) return false;
            break; // end of block
        }
        pos += uint32_t(sym >> 4) + 1;
        int32_t v = br.value(uint32_t(sym) & 15);
        if (pos > 63) break; // a run past the last position ends the block, nothing stored
        coef[kZigZagColumns[pos]] = int32_t(uint32_t(v) * c.quant[kZigZag[pos]]);
        last = pos;
        if (pos == 63) break;
    }
    return true;
}

// Back to all zeros for the next block; a flat block only touched its first coefficient.
inline void clearBlock(int32_t* coef, uint32_t last) {
    if (last == 0) {
        coef[0] = 0;
        return;
    }
    const __m128i z = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 4) _mm_store_si128(reinterpret_cast<__m128i*>(coef + i), z);
}

struct BandContext {
    const JpegState* st;
    ImageBuffer* target;
    bool alpha;
    Component comp[3];
};

template <bool Lazy>
void decodeRange(BandContext& ctx, const uint8_t* start, const uint8_t* end, uint32_t firstMcu,
                 uint32_t endMcu) {
    const JpegState& st = *ctx.st;
    BitReader<Lazy> br;
    br.p = start;
    br.end = end;
    alignas(16) int32_t coef[64];
    alignas(16) uint8_t samples[6][64];
    memset(coef, 0, sizeof(coef));
    const uint32_t blocks = st.subsampled ? 6 : st.components;
    // Block order inside an MCU: four luma blocks then Cb and Cr, or one block per component.
    static const uint8_t kOwner[2][6] = {{0, 1, 2, 0, 0, 0}, {0, 0, 0, 0, 1, 2}};
    const uint8_t* owner = kOwner[st.subsampled];
    const uint32_t mcuSize = st.subsampled ? 16 : 8;
    uint32_t mx = firstMcu % st.mcusPerRow, my = firstMcu / st.mcusPerRow;
    uint32_t untilRestart = st.restartInterval;
    ImageBuffer* target = ctx.target;

    for (uint32_t mcu = firstMcu; mcu < endMcu; ++mcu) {
        if (br.exhausted()) return; // nothing left: the rest would be made of padding zeros
        for (uint32_t b = 0; b < blocks; ++b) {
            Component& c = ctx.comp[owner[b]];
            uint32_t last;
            if (!decodeBlock(br, c, coef, last)) return; // corrupt: stop this run of segments
            idctBlock(coef, last, samples[b]);
            clearBlock(coef, last);
        }
        uint32_t ox = (mx * mcuSize) & st.xMask, oy = (my * mcuSize) & st.yMask;
        uint8_t* tile = tileAddress(target, ox >> 4, oy >> 4);
        uint32_t qx = ox & 15, qy = oy & 15;
        if (st.components == 3) {
            if (st.subsampled)
                writeColour16Sse2(samples[0], samples[4], samples[5], tile);
            else
                writeColour8Sse2(samples[0], samples[1], samples[2], tile, qx, qy);
        } else if (ctx.alpha) {
            writeAlpha8Sse2(samples[0], tile, qx, qy);
        } else {
            writeGrey8Sse2(samples[0], tile, qx, qy);
        }
        if (++mx == st.mcusPerRow) {
            mx = 0;
            ++my;
        }
        if (st.restartInterval && --untilRestart == 0 && mcu + 1 < endMcu) {
            br.restart();
            for (auto& c : ctx.comp) c.predictor = 0;
            untilRestart = st.restartInterval;
        }
    }
}

}  // namespace

void decodeBand(KernelJob* job, uint32_t y0, uint32_t y1) {
    const auto* p = jobParams<JpegParams>(job);
    const JpegState& st = p->state;
    if (st.mcusPerRow == 0 || st.mcuRows == 0) return; // rejected in the prepare call
    ImageBuffer* target = job->target;
    uint32_t tileRows = imageHeight(target) >> 4;
    if (y1 > tileRows) y1 = tileRows;
    if (y0 >= y1) return;

    const auto* huffman = reinterpret_cast<const uint16_t*>(job->source1->data);
    const auto* quant = reinterpret_cast<const uint32_t*>(job->source2->data);
    const auto* segments = reinterpret_cast<const uint32_t*>(job->source3->data);
    uint32_t total = st.mcusPerRow * st.mcuRows;

    // Bands take whole segments: y0 * S / T up to y1 * S / T. Without restart markers the whole image
    // is one segment, decoded by the first band.
    uint32_t first = 0, endMcu = total, seg0 = 0;
    if (st.restartInterval == 0) {
        if (y0 != 0) return;
    } else {
        uint64_t s = st.segmentCount;
        seg0 = uint32_t(y0 * s / tileRows);
        uint32_t seg1 = uint32_t(y1 * s / tileRows);
        if (seg0 >= seg1) return;
        uint64_t a = uint64_t(seg0) * st.restartInterval, b = uint64_t(seg1) * st.restartInterval;
        if (a >= total) return;
        first = uint32_t(a);
        // The last recorded segment runs to the end of the frame, across any intervals past the table.
        endMcu = seg1 == st.segmentCount || b > total ? total : uint32_t(b);
    }
    uint64_t offset = segments[seg0] + (seg0 > 0 ? 2 : 0); // behind the restart marker
    if (offset > st.entropyEnd) offset = st.entropyEnd;

    // The full tables are 128 KiB each; the small first-level tables keep the common short codes in
    // the first-level cache.
    alignas(64) uint16_t fast[4][1024];
    alignas(64) uint32_t acValue[2][1024];
    uint32_t used = 0;
    for (uint32_t i = 0; i < st.components; ++i) used |= (1u << st.dcSlot[i]) | (1u << st.acSlot[i]);
    for (uint32_t slot = 0; slot < 4; ++slot)
        if (used >> slot & 1) {
            buildFastTable(huffman + size_t(slot) * 65536, fast[slot]);
            if (slot >= 2) buildAcValueTable(fast[slot], acValue[slot - 2]);
        }

    BandContext ctx{&st, target, p->alphaMode != 0, {}};
    for (uint32_t i = 0; i < st.components; ++i)
        ctx.comp[i] = {huffman + size_t(st.dcSlot[i]) * 65536, huffman + size_t(st.acSlot[i]) * 65536,
                       fast[st.dcSlot[i]], fast[st.acSlot[i]], acValue[st.acSlot[i] - 2],
                       quant + size_t(st.quantId[i]) * 64, 0};
    const uint8_t* start = p->data + offset;
    const uint8_t* end = p->data + st.entropyEnd;
    if (st.lengthKnown)
        decodeRange<false>(ctx, start, end, first, endMcu);
    else
        decodeRange<true>(ctx, start, end, first, endMcu);
}

}  // namespace morva::jpeg

namespace morva {

// Prepare and band calls only; every other mode returns at once.
void jpegKernel(KernelFrame* frame) {
    if (frame->mode == ModePrepare)
        jpeg::prepareDecode(frame->job);
    else if (frame->mode == ModeBand)
        jpeg::decodeBand(frame->job, frame->y0, frame->y1);
}

const KernelEntry kFamily23[1] = {{jpegKernel}};

}  // namespace morva
