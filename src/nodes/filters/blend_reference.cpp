// The blend kernels one pixel at a time, written straight from the formulas. The vector kernels must
// agree with these bit for bit.
#include <algorithm>
#include <cstring>

#include "nodes/filters/blend_internal.h"

namespace morva::blend {
namespace {

inline int mulhi(int a, int b) { return int((uint32_t(a & 0xFFFF) * uint32_t(b & 0xFFFF)) >> 16); }
inline int scale(int v, int w) { return (v * (w + 1)) >> 15; }
inline int sat16(int v) { return std::clamp(v, -32768, 32767); }
inline int clampi(int v, int lo, int hi) { return std::clamp(v, lo, hi); }
inline int sgn(int v) { return v < 0 ? -1 : 1; }
inline int widen(int c) { return c * 257; }
inline int prod(int x, int y) { return mulhi(widen(x), widen(y)) >> 8; }
inline int lerp8(int b, int t, int w) {
    int u = (t - b) & 0xFF;
    int q = mulhi(widen(u), w);
    if (t < b)
        q -= w;
    return (b + ((q & 0x7FFF) >> 7)) & 0xFF;
}
// Byte-channel union of coverages: b + (1 - b) * f.
inline int unionAlpha(int ab, int af) {
    return std::min(255, ab + int((int64_t(255 - ab) * 257 * af * 257) >> 24));
}
inline int toward(int b, int r, int w) { return b + sgn(r - b) * scale(std::abs(r - b), w); }

// ----- greyscale ---------------------------------------------------------------------------------

int greySoftLightFull(int b, int f) {
    float m = float(b) * kInv32767;
    float s = f > 16383 ? rcpEstimate(rsqrtEstimate(m)) : m * m;
    int g = int(32767.0f * s + 0.5f);
    int v = f <= 16383 ? f : 32767 - f;
    int o = ((v << 2) | (v >> 12)) & 0xFFFF;
    return std::min(32767, mulhi(g + 1, 65535 - o) + mulhi(b + 1, o));
}

int greyOverlayFull(int b, int f) {
    int k = b > 16383 ? 32767 : 0;
    int v = b ^ k;
    int e = ((v << 2) | (v >> 12)) & 0xFFFF;
    return k ^ mulhi((f ^ k) + 1, e);
}

int greyFull(uint32_t mode, int b, int f) {
    switch (mode) {
    case BlendCopy: return f;
    case BlendAdd: return std::min(b + f, 32767);
    case BlendSubtract: return std::max(b - f, 0);
    case BlendMultiply: return ((b + 1) * f) >> 15;
    case BlendAddSub: return clampi(b + 2 * f - 32767, 0, 32767);
    case BlendMax: return std::max(b, f);
    case BlendMin: return std::min(b, f);
    case BlendDivide: {
        if (f == 0)
            return 32767;
        int q = int(float(b) * rcpEstimate(float(f) * kInv32767) + 0.5f);
        return std::min(q, 32767);
    }
    case BlendOverlay: return greyOverlayFull(b, f);
    case BlendScreen: return b + (((32768 - b) * f) >> 15);
    case BlendSoftLight: return greySoftLightFull(b, f);
    }
    return b;
}

int greyWeighted(uint32_t mode, int b, int f, int w) {
    switch (mode) {
    case BlendCopy: return toward(b, f, w);
    case BlendAdd: return std::min(b + scale(f, w), 32767);
    case BlendSubtract: return std::max(b - scale(f, w), 0);
    case BlendMultiply: return sat16(b - scale(((32768 - f) * b) >> 15, w));
    case BlendAddSub: {
        int s = 2 * f - 32767;
        int t = (((s & 0x7FFF) * (w + 1)) >> 15) - (s < 0 ? w : 0);
        return clampi(b + t, 0, 32767);
    }
    case BlendMax: return sat16(b + scale(std::max(b, f) - b, w));
    case BlendMin: return b - scale(b - std::min(b, f), w);
    case BlendDivide: {
        int fp = f, n = b;
        if (f == 0)
            fp = n = 65535;
        int q = std::min(int(rcpEstimate(float(fp)) * float(n) * float(w) + 0.5f), 32767);
        return sat16(q + (((32768 - w) * b) >> 15));
    }
    case BlendOverlay: return toward(b, greyOverlayFull(b, f), w);
    case BlendScreen: {
        int x = ((32768 - b) * f) >> 15;
        return b + (((x + 1) * w) >> 15);
    }
    case BlendSoftLight: return toward(b, greySoftLightFull(b, f), w);
    }
    return b;
}

// ----- colour ------------------------------------------------------------------------------------

int colourFull(uint32_t mode, int b, int f) {
    switch (mode) {
    case BlendCopy: return f;
    case BlendAdd: return std::min(b + f, 255);
    case BlendSubtract: return std::max(b - f, 0);
    case BlendMultiply: return prod(f, b);
    case BlendAddSub: return clampi(b + 2 * f - 255, 0, 255);
    case BlendMax: return std::max(b, f);
    case BlendMin: return std::min(b, f);
    case BlendDivide: {
        if (f == 0)
            return 255;
        return std::min(255, int(rcpEstimate(float(f) * kInv255) * float(b) + 0.5f));
    }
    case BlendOverlay: {
        bool low = b < 128;
        int v = low ? b : 255 - b;
        int h = 2 * v + (2 * v >= 128 ? 1 : 0);
        int t = low ? f : 255 - f;
        int p = prod(t, h);
        return low ? p : 255 - p;
    }
    case BlendScreen: return std::min(255, b + prod(255 - b, f));
    case BlendSoftLight: {
        int g = f > 127 ? kSqrtTable.v[b] : mulhi(widen(b), widen(b));
        int v = f <= 127 ? f : 255 - f;
        int o = 2 * widen(v);
        return (mulhi(g, 65535 - o) + mulhi(widen(b), o)) >> 8;
    }
    }
    return b;
}

int colourWeighted(uint32_t mode, int b, int f, int w) {
    switch (mode) {
    case BlendAdd: return std::min(255, b + (mulhi(w, widen(f)) >> 7));
    case BlendSubtract: return std::max(0, b - (mulhi(w, widen(f)) >> 7));
    case BlendMultiply: {
        int p = (255 - f) * b;
        return std::max(0, b - (mulhi(p + (p >> 7), w) >> 7));
    }
    case BlendScreen: return std::min(255, b + (mulhi(mulhi(w, widen(f)), widen(255 - b)) >> 7));
    case BlendAddSub: {
        int t = mulhi(w, widen(std::abs(2 * f - 255))) >> 7;
        return f >= 128 ? std::min(255, b + t) : std::max(0, b - t);
    }
    case BlendDivide: {
        int fp = f, n = b;
        if (f == 0)
            fp = n = 65535;
        int q = std::min(int(rcpEstimate(float(fp)) * float(n) * float(w) + 0.5f), 32767);
        return std::min(32767, q + mulhi(widen(b), 32768 - w)) >> 7;
    }
    default: return lerp8(b, colourFull(mode, b, f), w); // Copy, Max, Min, Overlay, SoftLight
    }
}

// Q15 source-over of one pixel; d is the full-weight blend result (unused for Copy), w the weight.
void compositePixel(uint32_t mode, const uint8_t* b, const uint8_t* f, const int* d, int w, uint8_t* out) {
    int wb = widen(b[3]);
    int a = mulhi(widen(f[3]), w + 1);
    int ao = std::min(32767, mulhi(65535 - wb, a + 1) + (wb >> 1));
    int ab15 = wb >> 1;
    float r = ao ? rcpEstimate(float(ao)) : 0.0f;
    auto ratio = [&](int num) {
        if (ao == 0)
            return 0;
        return std::min(32767, int(float(num) * r * 32767.0f + 0.5f));
    };
    if (mode == BlendCopy) {
        int k = ratio(a);
        for (int c = 0; c < 3; ++c)
            out[c] = uint8_t(std::min(32767, mulhi(32768 - k, widen(b[c])) + mulhi(k + 1, widen(f[c]))) >> 7);
    } else {
        int kf = ratio(ao - ab15);
        int kb = ratio(mulhi(wb, a + 1));
        // Estimated ratios can sum past one; the background keeps no negative share.
        int kw = std::max(0, 32768 - kf - kb);
        for (int c = 0; c < 3; ++c) {
            int s = mulhi(kw, widen(b[c])) + mulhi(kf + 1, widen(f[c])) + mulhi(kb + 1, widen(d[c]));
            out[c] = uint8_t(std::min(32767, s) >> 7);
        }
    }
    out[3] = uint8_t(ao >> 7);
}

// ----- tiles -------------------------------------------------------------------------------------

struct Tile {
    uint8_t* dst;
    const uint8_t* bg;
    const uint8_t* fg;
    const uint16_t* mask;
};

inline int pixelX(int i) { return ((i >> 6) & 3) * 4 + (i & 3); }
inline int pixelY(int i) { return (i >> 2) & 15; }

uint32_t classify(const BlendParams* p, Kind kind, uint32_t mode, const KernelFrame* fr, const Tile& t,
                  int32_t rel[4]) {
    uint32_t cls = p->preparedFlags;
    if (cls & TileCopyBackground)
        return TileCopyBackground;
    rel[0] = p->preparedRegion[0] - int32_t(fr->tileX * 16);
    rel[1] = p->preparedRegion[1] - int32_t(fr->tileY * 16);
    rel[2] = p->preparedRegion[2] - int32_t(fr->tileX * 16);
    rel[3] = p->preparedRegion[3] - int32_t(fr->tileY * 16);
    if (cls & TileRegion) {
        if (rel[0] > 15 || rel[1] > 15 || rel[2] <= 0 || rel[3] <= 0)
            return TileCopyBackground;
        if (rel[0] <= 0 && rel[1] <= 0 && rel[2] >= 16 && rel[3] >= 16)
            cls &= ~TileRegion;
    }
    if (cls & TileMaskWeight) {
        bool full = true, zero = true;
        for (int i = 0; i < 256; ++i) {
            full = full && (t.mask[i] & 0x7FFF) == 0x7FFF;
            zero = zero && t.mask[i] == 0;
        }
        if (full)
            cls &= ~TileMaskWeight;
        else if (zero)
            return TileCopyBackground;
    }
    if (kind == Kind::Colour || kind == Kind::Premultiplied) {
        bool opaque = true, clear = true;
        for (int i = 0; i < 256; ++i) {
            opaque = opaque && t.fg[4 * i + 3] == 255;
            clear = clear && t.fg[4 * i + 3] == 0;
        }
        if (opaque)
            cls &= ~BlendAlphaStraight;
        else if (clear && (cls & (BlendAlphaStraight | BlendAlphaComposite)))
            return TileCopyBackground;
        else
            cls |= TileForegroundTranslucent;
    }
    if (mode == BlendCopy || kind == Kind::CopyRgba) {
        if (kind == Kind::Grey) {
            if (cls < 2)
                cls |= TileCopyForeground;
        } else if ((cls & ~(TileRegion | BlendKeepBackgroundAlpha | BlendAlphaComposite)) == 0) {
            cls |= TileCopyForeground;
        }
    }
    return cls;
}

// Weight of pixel i, or -1 when the tile has none (full weight).
inline int pixelWeight(uint32_t cls, const Tile& t, int i, int a) {
    switch (cls & 6) {
    case 2: return t.mask[i];
    case 4: return a;
    case 6: return mulhi(t.mask[i] + 1, 2 * a);
    }
    return -1;
}

void greyTile(uint32_t mode, uint32_t cls, const Tile& t, int a) {
    const uint16_t* b = reinterpret_cast<const uint16_t*>(t.bg);
    const uint16_t* f = reinterpret_cast<const uint16_t*>(t.fg);
    uint16_t* d = reinterpret_cast<uint16_t*>(t.dst);
    for (int i = 0; i < 256; ++i) {
        int w = pixelWeight(cls, t, i, a);
        d[i] = uint16_t(w < 0 ? greyFull(mode, b[i], f[i]) : greyWeighted(mode, b[i], f[i], w));
    }
}

void colourTile(uint32_t mode, uint32_t cls, const Tile& t, int a) {
    const bool translucent = cls & TileForegroundTranslucent;
    const bool straight = cls & BlendAlphaStraight;
    const bool composite = cls & BlendAlphaComposite;
    for (int i = 0; i < 256; ++i) {
        const uint8_t* b = t.bg + 4 * i;
        const uint8_t* f = t.fg + 4 * i;
        uint8_t* o = t.dst + 4 * i;
        int w = pixelWeight(cls, t, i, a);
        const int wq = w < 0 ? 32767 : w; // "no weight" is the full Q15 weight in coverage terms
        if (composite) {
            int dfull[3];
            for (int c = 0; c < 3; ++c)
                dfull[c] = colourFull(mode, b[c], f[c]);
            compositePixel(mode, b, f, dfull, wq, o);
            continue;
        }
        if (!translucent) {
            for (int c = 0; c < 3; ++c)
                o[c] = uint8_t(w < 0 ? colourFull(mode, b[c], f[c]) : colourWeighted(mode, b[c], f[c], w));
            o[3] = uint8_t(w < 0 ? 255 : lerp8(b[3], 255, w));
            continue;
        }
        int wa = mulhi(widen(f[3]), wq + 1);
        for (int c = 0; c < 3; ++c) {
            int r;
            if (straight)
                r = colourWeighted(mode, b[c], f[c], wa);
            else
                r = w < 0 ? colourFull(mode, b[c], f[c]) : colourWeighted(mode, b[c], f[c], w);
            o[c] = uint8_t(r);
        }
        o[3] = uint8_t(w < 0 ? unionAlpha(b[3], f[3]) : lerp8(b[3], 255, wa));
    }
}

void copyRgbaTile(uint32_t cls, const Tile& t, int a) {
    for (int i = 0; i < 256; ++i) {
        int w = pixelWeight(cls, t, i, a);
        for (int c = 0; c < 4; ++c)
            t.dst[4 * i + c] = uint8_t(w < 0 ? t.fg[4 * i + c] : lerp8(t.bg[4 * i + c], t.fg[4 * i + c], w));
    }
}

void premultipliedTile(uint32_t cls, const Tile& t, int a) {
    const bool translucent = cls & TileForegroundTranslucent;
    for (int i = 0; i < 256; ++i) {
        const uint8_t* b = t.bg + 4 * i;
        const uint8_t* f = t.fg + 4 * i;
        uint8_t* o = t.dst + 4 * i;
        int w = pixelWeight(cls, t, i, a);
        if (w < 0) {
            for (int c = 0; c < 3; ++c)
                o[c] = uint8_t(std::min(255, f[c] + prod(255 - f[3], b[c])));
            o[3] = uint8_t(unionAlpha(b[3], f[3]));
            continue;
        }
        int cover = translucent ? mulhi(widen(f[3]), w + 1) : w;
        for (int c = 0; c < 4; ++c) {
            int s = (((32768 - cover) * widen(b[c])) >> 16) + (((w + 1) * widen(f[c])) >> 16);
            o[c] = uint8_t(std::min(32767, s) >> 7);
        }
    }
}

void postSteps(uint32_t cls, Kind kind, const Tile& t, const int32_t rel[4]) {
    const int bpp = kind == Kind::Grey ? 2 : 4;
    if (cls & BlendKeepBackgroundAlpha)
        for (int i = 0; i < 256; ++i)
            t.dst[4 * i + 3] = t.bg[4 * i + 3];
    if (cls & TileRegion)
        for (int i = 0; i < 256; ++i) {
            int x = pixelX(i), y = pixelY(i);
            if (!(x >= rel[0] && x < rel[2] && y >= rel[1] && y < rel[3]))
                memcpy(t.dst + bpp * i, t.bg + bpp * i, bpp);
        }
}

}  // namespace

void referenceKernel(KernelFrame* fr) {
    KernelJob* job = fr->job;
    BlendParams* p = jobParams<BlendParams>(job);
    const uint32_t variant = opcodeVariant(job->opcode);
    const Kind kind = kindOfVariant(variant);
    const uint32_t mode = modeOfVariant(variant);
    if (kind == Kind::None)
        return;
    if (fr->mode == ModePrepare) {
        prepare(p, kind == Kind::Grey);
        return;
    }
    if (fr->mode != ModeTile)
        return;
    Tile t{fr->targetTile, fr->source1Tile, fr->source2Tile, reinterpret_cast<const uint16_t*>(fr->source3Tile)};
    const size_t tileBytes = kind == Kind::Grey ? 512 : 1024;
    int32_t rel[4];
    uint32_t cls = classify(p, kind, mode, fr, t, rel);
    if (cls & TileCopyBackground) {
        memcpy(t.dst, t.bg, tileBytes);
        return;
    }
    const int a = p->preparedWeight[0];
    if (cls & TileCopyForeground) {
        memcpy(t.dst, t.fg, tileBytes);
    } else {
        switch (kind) {
        case Kind::Grey: greyTile(mode, cls, t, a); break;
        case Kind::Colour: colourTile(mode, cls, t, a); break;
        case Kind::CopyRgba: copyRgbaTile(cls, t, a); break;
        case Kind::Premultiplied: premultipliedTile(cls, t, a); break;
        case Kind::None: break;
        }
    }
    postSteps(cls, kind, t, rel);
}

}  // namespace morva::blend
