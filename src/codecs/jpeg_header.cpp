// Header parsing for the JPEG decoder: markers, tables, frame layout and the restart segments.
#include <cstring>

#include "codecs/jpeg_internal.h"

namespace morva::jpeg {

const uint8_t kZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// kZigZag with row and column swapped (natural index r * 8 + c becomes c * 8 + r).
#define MORVA_T(n) uint8_t(((n) & 7) * 8 + ((n) >> 3))
const uint8_t kZigZagColumns[64] = {
    MORVA_T(0),  MORVA_T(1),  MORVA_T(8),  MORVA_T(16), MORVA_T(9),  MORVA_T(2),  MORVA_T(3),  MORVA_T(10),
    MORVA_T(17), MORVA_T(24), MORVA_T(32), MORVA_T(25), MORVA_T(18), MORVA_T(11), MORVA_T(4),  MORVA_T(5),
    MORVA_T(12), MORVA_T(19), MORVA_T(26), MORVA_T(33), MORVA_T(40), MORVA_T(48), MORVA_T(41), MORVA_T(34),
    MORVA_T(27), MORVA_T(20), MORVA_T(13), MORVA_T(6),  MORVA_T(7),  MORVA_T(14), MORVA_T(21), MORVA_T(28),
    MORVA_T(35), MORVA_T(42), MORVA_T(49), MORVA_T(56), MORVA_T(57), MORVA_T(50), MORVA_T(43), MORVA_T(36),
    MORVA_T(29), MORVA_T(22), MORVA_T(15), MORVA_T(23), MORVA_T(30), MORVA_T(37), MORVA_T(44), MORVA_T(51),
    MORVA_T(58), MORVA_T(59), MORVA_T(52), MORVA_T(45), MORVA_T(38), MORVA_T(31), MORVA_T(39), MORVA_T(46),
    MORVA_T(53), MORVA_T(60), MORVA_T(61), MORVA_T(54), MORVA_T(47), MORVA_T(55), MORVA_T(62), MORVA_T(63),
};
#undef MORVA_T

bool buildHuffmanTable(const uint8_t counts[16], const uint8_t* symbols, uint16_t* table) {
    // Canonical codes: consecutive values within a length, doubled when the length grows. A code of
    // length L owns the 2^(16 - L) entries that start with it.
    uint32_t code = 0, entry = 0, k = 0;
    for (uint32_t len = 1; len <= 16; ++len) {
        uint32_t span = 1u << (16 - len);
        for (uint32_t i = 0; i < counts[len - 1]; ++i, ++code, ++k) {
            if (code >= (1u << len)) return false; // more codes than the length can hold
            uint16_t value = uint16_t(len | (uint32_t(symbols[k]) << 8));
            for (uint32_t e = 0; e < span; ++e) table[entry + e] = value;
            entry += span;
        }
        code <<= 1;
    }
    // Entries past the last code mark bit patterns that are no code at all.
    if (entry < 65536) memset(table + entry, 0, (65536 - entry) * sizeof(uint16_t));
    return true;
}

namespace {

constexpr uint64_t kHeaderWindow = 65536;

inline uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline bool powerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint8_t* scratchBytes(ImageBuffer* img, size_t need) {
    if (!img || !img->data || imageBytes(img) < need) return nullptr;
    return img->data;
}

// Offsets of the entropy-coded segments: the first data byte, then each marker inside the data.
// Stops at the end marker, at the table's capacity, or once the frame's intervals are all found (the
// rest of the data need not be read for that).
uint32_t findSegments(const uint8_t* d, uint64_t start, uint64_t end, uint64_t needed, bool wordScan,
                      uint32_t* seg) {
    uint64_t cap = needed < JpegMaxSegments ? needed : JpegMaxSegments;
    uint32_t count = 0;
    seg[count++] = uint32_t(start);
    uint64_t i = start;
    while (count < cap && i + 1 < end) {
        // With a known length, skip eight bytes at a time while none of them is 0xFF.
        if (wordScan) {
            while (i + 9 <= end) {
                uint64_t w;
                memcpy(&w, d + i, 8);
                uint64_t inv = ~w;
                if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) != 0) break;
                i += 8;
            }
            if (i + 1 >= end) break;
        }
        if (d[i] == 0xFF && d[i + 1] != 0) {
            if (d[i + 1] == 0xD9) break;
            seg[count++] = uint32_t(i);
        }
        ++i;
    }
    return count;
}

struct Tables {
    uint16_t* huffman;
    uint32_t* quant;
    uint32_t* segments;
    const uint8_t* huffmanSource[4] = {}; // counts then symbols of each slot's latest definition
    uint32_t quantDefined = 0;            // bit per id
};

bool parseHuffman(const uint8_t* s, uint32_t n, Tables& t) {
    while (n >= 17) {
        uint32_t tc = s[0] >> 4, th = s[0] & 15;
        if (tc > 1 || th > 1) return false;
        // The codes must fit their lengths (the same test the table fill makes).
        uint32_t total = 0, code = 0;
        for (uint32_t len = 1; len <= 16; ++len) {
            total += s[len];
            code += s[len];
            if (code > (1u << len)) return false;
            code <<= 1;
        }
        if (17 + total > n) return false;
        // Filled once the scan header is reached: a stream that redefines a slot many times costs
        // no more than one fill per slot.
        t.huffmanSource[tc * 2 + th] = s + 1;
        s += 17 + total;
        n -= 17 + total;
    }
    return true;
}

bool parseQuant(const uint8_t* s, uint32_t n, Tables& t) {
    while (n >= 65) {
        uint32_t precision = s[0] >> 4, id = s[0] & 15;
        if (precision != 0 || id > 3) return false;
        uint32_t* q = t.quant + id * 64;
        for (int k = 0; k < 64; ++k) q[kZigZag[k]] = s[1 + k];
        t.quantDefined |= 1u << id;
        s += 65;
        n -= 65;
    }
    return true;
}

struct Component {
    uint32_t h, v, tq;
};

// Frame header: size, components, sampling layout.
bool parseFrame(const uint8_t* s, uint32_t n, JpegState& st, Component comp[3]) {
    if (n < 6 || s[0] != 8) return false;
    uint32_t height = be16(s + 1), width = be16(s + 3), nc = s[5];
    if ((nc != 1 && nc != 3) || width < 8 || n < 6 + 3 * nc) return false;
    for (uint32_t i = 0; i < nc; ++i) {
        const uint8_t* c = s + 6 + 3 * i;
        comp[i] = {uint32_t(c[1] >> 4), uint32_t(c[1] & 15), c[2]};
        if (!powerOfTwo(comp[i].h) || !powerOfTwo(comp[i].v) || comp[i].tq > 3) return false;
    }
    st.width = width;
    st.height = height;
    st.components = nc;
    if (nc == 1) {
        // A single-component scan codes one block per MCU whatever its sampling factors say.
        st.subsampled = 0;
        st.mcusPerRow = (width + 7) / 8;
        st.mcuRows = (height + 7) / 8;
        return true;
    }
    auto is = [](const Component& c, uint32_t h, uint32_t v) { return c.h == h && c.v == v; };
    if (is(comp[0], 1, 1) && is(comp[1], 1, 1) && is(comp[2], 1, 1)) {
        st.subsampled = 0;
        st.mcusPerRow = (width + 7) / 8;
        st.mcuRows = (height + 7) / 8;
    } else if (is(comp[0], 2, 2) && is(comp[1], 1, 1) && is(comp[2], 1, 1)) {
        st.subsampled = 1;
        st.mcusPerRow = (width + 15) / 16;
        st.mcuRows = (height + 15) / 16;
    } else {
        return false; // the decoder only knows the two block layouts above
    }
    return true;
}

// Everything up to the start of the entropy-coded data; false for a stream the decoder rejects.
bool parseHeaders(const JpegParams& p, Tables& t, JpegState& st) {
    const uint8_t* d = p.data;
    // Without a length the frame header must come within the first 64 KiB.
    bool known = p.length != JpegUnknownLength;
    uint64_t limit = known ? p.length : kHeaderWindow;
    if (limit < 2 || d[0] != 0xFF || d[1] != 0xD8) return false;
    Component comp[3] = {};
    bool haveFrame = false;
    uint64_t pos = 2;
    for (;;) {
        if (pos + 4 > limit || d[pos] != 0xFF) return false;
        uint32_t marker = d[pos + 1];
        uint32_t segLen = be16(d + pos + 2);
        if (segLen < 2 || pos + 2 + segLen > limit) return false;
        const uint8_t* s = d + pos + 4;
        uint32_t n = segLen - 2;
        pos += 2 + segLen;
        switch (marker) {
        case 0xC0:
            if (!parseFrame(s, n, st, comp)) return false;
            haveFrame = true;
            // Without a length, tables and the scan header must follow within another 64 KiB.
            if (!known) limit = pos + kHeaderWindow;
            break;
        case 0xC4:
            if (!parseHuffman(s, n, t)) return false;
            break;
        case 0xDB:
            if (!parseQuant(s, n, t)) return false;
            break;
        case 0xDD:
            if (n < 2) return false;
            st.restartInterval = be16(s);
            break;
        case 0xDA: {
            if (!haveFrame || n < 1) return false;
            uint32_t ns = s[0];
            if (ns != st.components || n < 1 + 2 * ns + 3) return false;
            for (uint32_t i = 0; i < ns; ++i) {
                uint32_t sel = s[2 + 2 * i];
                uint32_t dc = sel >> 4, ac = sel & 1;
                if (dc > 1) return false;
                st.dcSlot[i] = uint8_t(dc);
                st.acSlot[i] = uint8_t(2 + ac);
                st.quantId[i] = uint8_t(comp[i].tq);
                // Tables the stream never defined would leave the scratch memory's old content in play.
                if (!t.huffmanSource[st.dcSlot[i]] || !t.huffmanSource[st.acSlot[i]] ||
                    !(t.quantDefined >> comp[i].tq & 1))
                    return false;
            }
            const uint8_t* tail = s + 1 + 2 * ns;
            if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return false;
            for (uint32_t slot = 0; slot < 4; ++slot) {
                const uint8_t* src = t.huffmanSource[slot];
                if (src && !buildHuffmanTable(src, src + 16, t.huffman + size_t(slot) * 65536)) return false;
            }
            st.entropyStart = pos;
            return true;
        }
        default:
            if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) break;
            return false;
        }
    }
}

bool targetFits(const ImageBuffer* t, const JpegState& st, bool alpha) {
    if (!t || !t->data || isHostForm(t) || t->log2Width < 4 || t->log2Height < 4) return false;
    uint32_t f = imageFormat(t);
    if (alpha) return st.components == 1 && f == FormatRGBA8;
    return f == (st.components == 3 ? FormatRGBA8 : FormatL16);
}

}  // namespace

void prepareDecode(KernelJob* job) {
    auto* p = jobParams<JpegParams>(job);
    p->state = JpegState{};
    if (!p->data) return;
    Tables t;
    t.huffman = reinterpret_cast<uint16_t*>(scratchBytes(job->source1, JpegHuffmanBytes));
    t.quant = reinterpret_cast<uint32_t*>(scratchBytes(job->source2, JpegQuantBytes));
    t.segments = reinterpret_cast<uint32_t*>(scratchBytes(job->source3, JpegSegmentBytes));
    if (!t.huffman || !t.quant || !t.segments) return;

    JpegState st{};
    if (!parseHeaders(*p, t, st) || !targetFits(job->target, st, p->alphaMode != 0)) return;
    if (st.entropyStart >= 0xFFFFFFF0ull) return; // segment offsets are 32-bit

    // The most entropy-coded data a frame can need: no block codes more than 64 codes of up to 16 + 16
    // bits, every byte may be stuffed, and every interval ends in a two-byte marker. Streams without
    // a length are never read past this; offsets are kept in 32 bits.
    uint64_t mcus = uint64_t(st.mcusPerRow) * st.mcuRows;
    uint64_t blocks = mcus * (st.subsampled ? 6 : st.components);
    uint64_t bound = st.entropyStart + blocks * 512 + mcus * 2 + 64;
    uint64_t end = p->length < bound ? p->length : bound;
    if (end > 0xFFFFFFF0ull) end = 0xFFFFFFF0ull;
    st.entropyEnd = end;
    st.lengthKnown = p->length != JpegUnknownLength;

    if (st.restartInterval) {
        uint64_t needed = (mcus + st.restartInterval - 1) / st.restartInterval;
        st.segmentCount = findSegments(p->data, st.entropyStart, end, needed ? needed : 1,
                                       st.lengthKnown != 0, t.segments);
    } else {
        st.segmentCount = 1;
        t.segments[0] = uint32_t(st.entropyStart);
    }
    const ImageBuffer* target = job->target;
    st.xMask = imageWidth(target) - 1;
    st.yMask = imageHeight(target) - 1;
    p->state = st;
}

}  // namespace morva::jpeg
