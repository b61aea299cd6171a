// Bitmap input nodes end to end through the exported functions: host bitmaps in every format code,
// bound through set-input and through the acquire / release callbacks, embedded raw pixels and
// embedded JPEG streams, fitting of bitmaps whose sides are not powers of two, and descriptions
// that must give a zero image. Host pixels live in buffers of exactly the size their description
// names, so a read past them is caught by the address sanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "morva/morva.h"
#include "support/package_builder.h"

using namespace morva::test;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Host side -----------------------------------------------------------------------------------

struct Desc {
    const void* data;
    uint32_t dataSize;
    uint8_t unused12;
    uint8_t channelOrder;
    uint8_t unused14[2];
    uint32_t width;
    uint32_t height;
    uint8_t pixelFormat;
    uint8_t mipmapCount;
    uint8_t unused26[6];
};
static_assert(sizeof(Desc) == 32);

Desc describe(const void* data, uint32_t w, uint32_t h, uint8_t format, uint8_t order = 0) {
    Desc d{};
    d.data = data;
    d.width = w;
    d.height = h;
    d.pixelFormat = format;
    d.channelOrder = order;
    d.mipmapCount = 1;
    return d;
}

// Exactly `bytes.size()` bytes at an address that is `misalign` past a multiple of 64.
struct HostBuffer {
    uint8_t* base = nullptr;
    uint8_t* data = nullptr;
    size_t size = 0;
    explicit HostBuffer(const Bytes& bytes, size_t misalign = 0) : size(bytes.size()) {
        void* p = nullptr;
        if (posix_memalign(&p, 64, misalign + size) != 0) abort();
        base = static_cast<uint8_t*>(p);
        data = base + misalign;
        memcpy(data, bytes.data(), size);
    }
    ~HostBuffer() { free(base); }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
};

// Deterministic bytes.
struct Rng {
    uint32_t s;
    explicit Rng(uint32_t seed) : s(seed * 2654435761u + 12345) {}
    uint32_t next() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
    uint8_t byte() { return uint8_t(next()); }
};

Bytes randomBytes(size_t n, uint32_t seed) {
    Rng r(seed);
    Bytes b(n);
    for (auto& v : b) v = r.byte();
    return b;
}

void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void putF(uint8_t* p, float v) { memcpy(p, &v, 4); }
uint16_t get16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
float getF(const uint8_t* p) {
    float v;
    memcpy(&v, p, 4);
    return v;
}

// ---- What the node must make of each pixel ---------------------------------------------------------

// A pixel of the node's image: an RGBA8 pixel (R in the low byte) or a 15-bit grey value.
uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

uint32_t f8(float x) { return x > 0.0f ? (x >= 1.0f ? 255u : uint32_t(x * 255.0f + 0.5f)) : 0u; }
uint32_t f16(float x) { return x > 0.0f ? (x >= 1.0f ? 65535u : uint32_t(x * 65535.0f + 0.5f)) : 0u; }

// Half precision read exactly (normal numbers, zero, infinity and NaN are all the tests use).
float halfValue(uint16_t h) {
    uint32_t e = (h >> 10) & 31, m = h & 1023;
    float v = e == 31 ? (m ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity())
              : e == 0 ? std::ldexp(float(m), -24)
                       : std::ldexp(float(1024 + m), int(e) - 25);
    return (h & 0x8000) ? -v : v;
}

// Full-range 16-bit grey as the node keeps it (15 bits).
uint32_t grey15(uint32_t v16) { return v16 >> 1; }

struct FormatCase {
    const char* name;
    uint8_t code;
    uint8_t order;
    uint32_t bytes;   // per pixel
    bool colour;      // the node type that takes it without a format change
};

// The pixel the node makes of source pixel `p`, written from the table of format codes.
uint32_t expectedPixel(const FormatCase& c, const uint8_t* p) {
    uint8_t order = c.order ? c.order : 0xE4;
    auto pick = [&](uint32_t channel) -> uint32_t {
        uint32_t k = (order >> (2 * channel)) & 3;
        return k < c.bytes ? p[k] : 0;
    };
    switch (c.code & 0x5F) {
    case 0: return rgba(pick(0), pick(1), pick(2), pick(3));
    case 4:
    case 8: return rgba(pick(0), pick(1), pick(2), 255);
    case 12: return grey15(p[0] * 257u);
    case 16: return rgba(p[1], p[3], p[5], p[7]);
    case 20:
    case 24: return rgba(p[1], p[3], p[5], 255);
    case 28: return grey15(get16(p));
    case 64: return rgba(f8(getF(p)), f8(getF(p + 4)), f8(getF(p + 8)), f8(getF(p + 12)));
    case 68:
    case 72: return rgba(f8(getF(p)), f8(getF(p + 4)), f8(getF(p + 8)), 255);
    case 76: return grey15(f16(getF(p)));
    case 80:
        return rgba(f8(halfValue(get16(p))), f8(halfValue(get16(p + 2))), f8(halfValue(get16(p + 4))),
                    f8(halfValue(get16(p + 6))));
    case 84:
    case 88: return rgba(f8(halfValue(get16(p))), f8(halfValue(get16(p + 2))), f8(halfValue(get16(p + 4))), 255);
    case 92: return grey15(f16(halfValue(get16(p))));
    }
    ADD_FAILURE() << "no expectation for code " << int(c.code);
    return 0;
}

// Source pixels with the edge values of each kind mixed in among random ones.
Bytes sourcePixels(const FormatCase& c, uint32_t count, uint32_t seed) {
    Bytes b = randomBytes(size_t(count) * c.bytes, seed);
    Rng r(seed + 99);
    uint32_t code = c.code & 0x5F;
    bool isFloat = code == 64 || code == 68 || code == 72 || code == 76;
    bool isHalf = code == 80 || code == 84 || code == 88 || code == 92;
    static const float kFloats[] = {-1.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 1e-8f,
                                    0.5f / 255.0f, 0.25f, 0.5f, 0.999f, 1.0f, 2.0f,
                                    std::numeric_limits<float>::infinity(), 0.5f / 65535.0f, 0.7f};
    static const uint16_t kHalves[] = {0x0000, 0x3C00, 0x3800, 0x3555, 0x3BFF, 0xBC00, 0x7C00,
                                       0x7E00, 0x1C00, 0x2000, 0x4000, 0x8000};
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = b.data() + size_t(i) * c.bytes;
        if (isFloat) {
            for (uint32_t k = 0; k < c.bytes / 4; ++k) {
                uint32_t pickEdge = r.next() % 3;
                float v = pickEdge == 0 ? kFloats[r.next() % std::size(kFloats)] : float(r.next() % 100001) / 100000.0f;
                putF(p + 4 * k, v);
            }
        } else if (isHalf) {
            for (uint32_t k = 0; k < c.bytes / 2; ++k) {
                uint32_t pickEdge = r.next() % 3;
                // Random normal halves in [2^-14, 1).
                uint16_t v = pickEdge == 0 ? kHalves[r.next() % std::size(kHalves)]
                                           : uint16_t(0x0400 + r.next() % (0x3C00 - 0x0400));
                put16(p + 2 * k, v);
            }
        }
    }
    return b;
}

// ---- Block-compressed pictures ---------------------------------------------------------------------

uint32_t expand5(uint32_t e) { return (e << 3) | (e >> 2); }
uint32_t expand6(uint32_t e) { return (e << 2) | (e >> 4); }
uint32_t colour565(uint16_t c) { return rgba(expand5(c >> 11), expand6((c >> 5) & 63), expand5(c & 31), 255); }

// A colour block whose pixels use only the endpoints (indices 0 and 1), or, in three-colour mode,
// an endpoint and index 3 (transparent black). Writes 8 bytes and the 16 decoded pixels.
void colourBlock(Rng& r, bool threeColour, uint8_t* out, uint32_t* px) {
    uint16_t a = uint16_t(r.next()), b = uint16_t(r.next());
    if (a == b) b ^= 1;
    uint16_t c0 = threeColour ? std::min(a, b) : std::max(a, b), c1 = threeColour ? std::max(a, b) : std::min(a, b);
    put16(out, c0);
    put16(out + 2, c1);
    uint32_t word = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t idx = r.next() & 1;
        if (threeColour && idx == 1) idx = 3;
        word |= idx << (2 * i);
        px[i] = idx == 0 ? colour565(c0) : idx == 1 ? colour565(c1) : 0;
    }
    memcpy(out + 4, &word, 4);
}

// A value block using the endpoints (indices 0, 1), or in six-level mode the fixed 0 and 255 (6, 7).
void valueBlock(Rng& r, bool sixLevel, uint8_t* out, uint8_t* values) {
    uint8_t a = r.byte(), b = r.byte();
    if (a == b) b ^= 1;
    uint8_t a0 = sixLevel ? std::min(a, b) : std::max(a, b), a1 = sixLevel ? std::max(a, b) : std::min(a, b);
    out[0] = a0;
    out[1] = a1;
    uint64_t word = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t idx = (r.next() & 1) + (sixLevel ? 6 : 0);
        word |= uint64_t(idx) << (3 * i);
        values[i] = idx == 0 ? a0 : idx == 1 ? a1 : idx == 6 ? 0 : 255;
    }
    for (int k = 0; k < 6; ++k) out[2 + k] = uint8_t(word >> (8 * k));
}

// A tightly packed block picture of W x H pixels and its decoded pixels, row-major over the whole
// blocks (a partial block at the right or bottom edge decodes whole).
struct BlockPicture {
    Bytes blocks;
    std::vector<uint32_t> pixels;
    uint32_t w, h;  // of `pixels`: W and H rounded up to whole blocks
};

BlockPicture blockPicture(uint8_t code, uint32_t W, uint32_t H, uint32_t seed) {
    const uint32_t base = code & 0x5F;
    const uint32_t bytes = (base == 1 || base == 25) ? 8 : 16;
    const uint32_t bw = (W + 3) / 4, bh = (H + 3) / 4;
    BlockPicture pic;
    pic.blocks.resize(size_t(bw) * bh * bytes);
    pic.w = 4 * bw;
    pic.h = 4 * bh;
    pic.pixels.resize(size_t(pic.w) * pic.h);
    Rng r(seed);
    for (uint32_t by = 0; by < bh; ++by)
        for (uint32_t bx = 0; bx < bw; ++bx) {
            uint8_t* out = pic.blocks.data() + (size_t(by) * bw + bx) * bytes;
            bool odd = (bx + by) % 3 == 1;  // some blocks in the other mode
            uint32_t px[16];
            uint8_t va[16], vb[16];
            switch (base) {
            case 1: colourBlock(r, odd, out, px); break;
            case 5:
            case 9: {
                colourBlock(r, odd, out + 8, px);
                for (uint32_t i = 0; i < 16; ++i) {
                    uint32_t n = r.next() & 15;
                    out[i / 2] = uint8_t((out[i / 2] & (i & 1 ? 0x0F : 0xF0)) | (n << (i & 1 ? 4 : 0)));
                    px[i] = (px[i] & 0x00FFFFFF) | (((px[i] >> 24) & (n * 17)) << 24);
                }
                break;
            }
            case 13:
            case 17:
                valueBlock(r, odd, out, va);
                colourBlock(r, odd, out + 8, px);
                for (uint32_t i = 0; i < 16; ++i) px[i] = (px[i] & 0x00FFFFFF) | (((px[i] >> 24) & va[i]) << 24);
                break;
            case 25:
                valueBlock(r, odd, out, va);
                for (uint32_t i = 0; i < 16; ++i) px[i] = rgba(va[i], va[i], va[i], 255);
                break;
            case 21:
                valueBlock(r, odd, out, va);
                valueBlock(r, !odd, out + 8, vb);
                for (uint32_t i = 0; i < 16; ++i) px[i] = rgba(va[i], vb[i], 0, 255);
                break;
            }
            for (uint32_t i = 0; i < 16; ++i) {
                uint32_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
                pic.pixels[size_t(y) * pic.w + x] = px[i];
            }
        }
    return pic;
}

// ---- The engine's resampling arithmetic, for the fitted pictures -----------------------------------

// Pixels of one image, row-major: RGBA8 packed or 15-bit grey.
struct Picture {
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(uint32_t x, uint32_t y) const { return px[size_t(y) * w + x]; }
};

Picture padded(const std::vector<uint32_t>& pixels, uint32_t W, uint32_t H, uint32_t pw, uint32_t ph) {
    Picture p{pw, ph, std::vector<uint32_t>(size_t(pw) * ph, 0)};
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) p.px[size_t(y) * pw + x] = pixels[size_t(y) * W + x];
    return p;
}

int64_t fixed32(float v) {
    float a = std::fabs(v);
    int64_t ip = int64_t(a);
    int64_t frac = int64_t((a - float(ip)) * 2147483648.0f) * 2;
    int64_t r = (ip << 32) + frac;
    return v < 0 ? -r : r;
}

uint32_t mulhi(uint32_t a, uint32_t b) { return (a * b) >> 16; }

uint32_t blend(uint32_t p00, uint32_t p10, uint32_t p01, uint32_t p11, uint32_t fx, uint32_t fy) {
    uint32_t row0 = std::min(32767u, mulhi(p00 + 1, 65535 - fx) + mulhi(p10 + 1, fx));
    uint32_t row1 = std::min(32767u, mulhi(p01 + 1, 65535 - fx) + mulhi(p11 + 1, fx));
    return std::min(32767u, mulhi(row0 + 1, 65535 - fy) + mulhi(row1 + 1, fy));
}

// The stretch of the top-left corner over a (outW x outH) image: source x = ax (x + 1/2), source
// y = by (y + 1/2), bilinear, taps outside the padded image read 0.
Picture fit(const Picture& src, float ax, float by, uint32_t outW, uint32_t outH, bool colour) {
    Picture out{outW, outH, std::vector<uint32_t>(size_t(outW) * outH)};
    int64_t sx = fixed32(ax), sy = fixed32(by);
    uint64_t ox = uint64_t(sx >> 1) - 0x80000000u, oy = uint64_t(sy >> 1) - 0x80000000u;
    auto tap = [&](int32_t x, int32_t y) -> uint32_t {
        if (x < 0 || y < 0 || uint32_t(x) >= src.w || uint32_t(y) >= src.h) return 0;
        return src.at(uint32_t(x), uint32_t(y));
    };
    for (uint32_t y = 0; y < outH; ++y)
        for (uint32_t x = 0; x < outW; ++x) {
            uint64_t px = ox + uint64_t(x) * uint64_t(sx), py = oy + uint64_t(y) * uint64_t(sy);
            int32_t ix = int32_t(uint32_t(px >> 32)), iy = int32_t(uint32_t(py >> 32));
            uint32_t fx = uint32_t(px >> 16) & 0xFFFF, fy = uint32_t(py >> 16) & 0xFFFF;
            uint32_t t00 = tap(ix, iy), t10 = tap(ix + 1, iy), t01 = tap(ix, iy + 1), t11 = tap(ix + 1, iy + 1);
            uint32_t v = 0;
            if (!colour) {
                v = blend(t00, t10, t01, t11, fx, fy);
            } else {
                for (int c = 0; c < 32; c += 8) {
                    uint32_t ch = blend(t00 >> c & 255, t10 >> c & 255, t01 >> c & 255, t11 >> c & 255, fx, fy);
                    v |= std::min(ch, 255u) << c;
                }
            }
            out.px[size_t(y) * outW + x] = v;
        }
    return out;
}

// Halving horizontally: the rounding average of each pair, per channel.
Picture halveWidth(const Picture& src) {
    Picture out{src.w / 2, src.h, std::vector<uint32_t>(size_t(src.w / 2) * src.h)};
    for (uint32_t y = 0; y < src.h; ++y)
        for (uint32_t x = 0; x < out.w; ++x) {
            uint32_t a = src.at(2 * x, y), b = src.at(2 * x + 1, y), v = 0;
            for (int c = 0; c < 32; c += 8) v |= (((a >> c & 255) + (b >> c & 255) + 1) >> 1) << c;
            out.px[size_t(y) * out.w + x] = v;
        }
    return out;
}

// ---- JPEG streams made at test time ----------------------------------------------------------------

Bytes smoothPicture(uint32_t w, uint32_t h, uint32_t channels, uint32_t seed) {
    Bytes px(size_t(w) * h * channels);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < channels; ++c) {
                double v = 128 + 90 * std::sin((x * (c + 1) + seed) * 0.11) * std::cos((y + 3 * c) * 0.07);
                px[(size_t(y) * w + x) * channels + c] = uint8_t(v);
            }
    return px;
}

// Encodes with the system's cjpeg: baseline, quality 100, no chroma subsampling.
Bytes cjpeg(const Bytes& pixels, uint32_t w, uint32_t h, uint32_t channels) {
    char name[] = "/tmp/bitmap_node_test_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return {};
    std::string header = (channels == 3 ? "P6\n" : "P5\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    bool ok = write(fd, header.data(), header.size()) == ssize_t(header.size()) &&
              write(fd, pixels.data(), pixels.size()) == ssize_t(pixels.size());
    close(fd);
    std::string out = std::string(name) + ".jpg";
    std::string cmd = std::string("cjpeg -quality 100 ") + (channels == 3 ? "-sample 1x1 " : "-grayscale ") +
                      "-outfile " + out + " " + name;
    ok = ok && std::system(cmd.c_str()) == 0;
    Bytes stream;
    if (ok) {
        std::ifstream f(out, std::ios::binary);
        stream.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    unlink(name);
    unlink(out.c_str());
    return stream;
}

// The decoder's integer transform and colour conversion against the encoder's own rounding at
// quality 100: a few levels per colour channel, a level or two of grey (129 per level at 15 bits).
constexpr uint32_t kColourTolerance = 5;
constexpr uint32_t kGreyTolerance = 3 * 129;

// Largest per-channel difference between two pictures.
uint32_t maxDifference(const Picture& a, const Picture& b, bool colour) {
    uint32_t worst = 0;
    if (a.px.size() != b.px.size()) return ~0u;
    for (size_t i = 0; i < a.px.size(); ++i) {
        if (!colour) {
            worst = std::max(worst, uint32_t(std::abs(int(a.px[i]) - int(b.px[i]))));
            continue;
        }
        for (int c = 0; c < 32; c += 8)
            worst = std::max(worst, uint32_t(std::abs(int(a.px[i] >> c & 255) - int(b.px[i] >> c & 255))));
    }
    return worst;
}

// Samples of an 8-bit picture as the node's pixels: colour opaque, grey widened to 15 bits.
Picture fromSamples(const Bytes& s, uint32_t w, uint32_t h, uint32_t channels) {
    Picture p{w, h, std::vector<uint32_t>(size_t(w) * h)};
    for (size_t i = 0; i < p.px.size(); ++i)
        p.px[i] = channels == 3 ? rgba(s[3 * i], s[3 * i + 1], s[3 * i + 2], 255) : (s[i] << 7 | s[i]);
    return p;
}

// ---- Callbacks ---------------------------------------------------------------------------------------

struct HostLog {
    int acquires = 0, releases = 0;
    void* acquireUserData = nullptr;
    void* releaseUserData = nullptr;
    uint32_t acquireIndex = ~0u, releaseIndex = ~0u;
    void* startDescription = nullptr;  // what acquire was given
    void* releasedDescription = nullptr;
    // What acquire answers: a replacement description, or (replaceWithNull) null plus `pixels`.
    Desc* replacement = nullptr;
    bool replaceWithNull = false;
    void* pixels = nullptr;
    // Overwritten by the release call: the jobs must have finished reading it by then.
    HostBuffer* scribble = nullptr;
};
HostLog* gLog = nullptr;

void onAcquire(MorvaHandle*, void* ud, uint32_t index, void** record, void** pixels) {
    gLog->acquires++;
    gLog->acquireUserData = ud;
    gLog->acquireIndex = index;
    gLog->startDescription = *record;
    if (gLog->replacement) *record = gLog->replacement;
    if (gLog->replaceWithNull) {
        *record = nullptr;
        *pixels = gLog->pixels;
    }
}

void onRelease(MorvaHandle*, void* ud, uint32_t index, void* record) {
    gLog->releases++;
    gLog->releaseUserData = ud;
    gLog->releaseIndex = index;
    gLog->releasedDescription = record;
    if (gLog->scribble) memset(gLog->scribble->data, 0x5A, gLog->scribble->size);
}

// ---- Packages --------------------------------------------------------------------------------------

constexpr uint8_t Bound = 8, TwoStreams = 2;
constexpr uint16_t ImageSlot = 16;

Bytes bitmapRecord(uint8_t type, uint8_t size, uint8_t byte2, uint8_t byte3, uint32_t source) {
    Bytes r = {type, size, byte2, byte3, 0, 0, 0, 0};
    PackageBuilder::put32(r, 4, source);
    return r;
}

uint16_t outputWord(uint8_t type) { return uint16_t(((type & 1) ? 0 : 28) << 4 | 1); }  // one level

struct BitmapNode : ::testing::Test {
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    std::unique_ptr<AlignedBytes> pkg;
    HostLog log;
    uint8_t type = 33;

    void SetUp() override {
        gLog = &log;
        ASSERT_EQ(morvaContextInit(&ctx), MorvaSuccess);
    }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
        gLog = nullptr;
    }
    void callbacks(bool acquire, bool release) {
        void* a = acquire ? reinterpret_cast<void*>(&onAcquire) : nullptr;
        void* r = release ? reinterpret_cast<void*>(&onRelease) : nullptr;
        morvaContextSetCallback(ctx, MorvaCallbackImageInputAcquire, a);
        morvaContextSetCallback(ctx, MorvaCallbackImageInputRelease, r);
    }
    const MorvaHardResources* hard = nullptr;
    void load(const PackageBuilder& b) {
        if (h) {
            ASSERT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        h = nullptr;
        pkg = std::make_unique<AlignedBytes>(b.bytes());
        ASSERT_EQ(morvaHandleInit(&h, ctx, pkg->data, pkg->size, hard), MorvaSuccess);
    }
    // One bound node of `nodeType` reading the image input at slot 16 (declared with `inputType`).
    void loadBound(uint8_t nodeType, uint8_t size, uint8_t depth = 0, uint32_t inputType = 5,
                   uint32_t nodeSlot = ImageSlot) {
        type = nodeType;
        PackageBuilder b;
        b.nodes.push_back(bitmapRecord(nodeType, size, Bound, uint8_t(depth << 6), nodeSlot));
        b.inputs.push_back({inputType, ImageSlot, 7, {0}});
        b.outputs.push_back({0, outputWord(nodeType), 0, 0});
        b.inputReferenceCount = 0;
        load(b);
    }
    // One embedded node whose blob is `blob` (placed in the package's constant data). The source
    // field is the blob's offset moved by `at`, or `at` itself, or `at` bytes from the package end.
    enum Where { FromBlob, Absolute, FromEnd };
    void loadEmbedded(uint8_t nodeType, uint8_t size, uint8_t byte2, uint8_t byte3, const Bytes& blob,
                      int64_t at = 0, Where where = FromBlob, const std::function<void(PackageBuilder&)>& more = {}) {
        type = nodeType;
        PackageBuilder b;
        b.constants = blob;
        b.nodes.push_back(bitmapRecord(nodeType, size, byte2, byte3, 0));
        if (more) more(b);
        b.outputs.push_back({0, outputWord(nodeType), 0, 0});
        b.inputReferenceCount = 0;
        // The blob's offset is known once the layout is: the trailer's constant data offset.
        Bytes first = b.bytes();
        size_t trailer = 4 + 12 * b.outputs.size() + 4 + 4 * b.nodes.size();
        uint32_t constantsAt;
        memcpy(&constantsAt, first.data() + trailer + 24, 4);
        int64_t origin = where == FromBlob ? constantsAt : where == FromEnd ? int64_t(first.size()) : 0;
        PackageBuilder::put32(b.nodes[0], 4, uint32_t(origin + at));
        load(b);
    }
    void setImage(const Desc* d, void* ud = nullptr) {
        ASSERT_EQ(morvaHandlePushSetInput(h, 0, 0, 5, d, ud), MorvaSuccess);
    }
    Picture render() {
        Picture p;
        uint32_t output = 0;
        EXPECT_EQ(morvaHandlePushOutputs(h, 0, &output, 1, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, output, 1, &r), MorvaSuccess);
        if (!r.buffer) {
            ADD_FAILURE() << "no result";
            return p;
        }
        p.w = r.width;
        p.h = r.height;
        p.px.resize(size_t(p.w) * p.h);
        const uint8_t* at = static_cast<const uint8_t*>(r.buffer);
        for (size_t i = 0; i < p.px.size(); ++i)
            p.px[i] = (type & 1) ? rgba(at[4 * i], at[4 * i + 1], at[4 * i + 2], at[4 * i + 3])
                                 : uint32_t(get16(at + 2 * i)) >> 1;  // host L16 is the 15-bit value doubled
        EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
        return p;
    }
};

void expectPicture(const Picture& got, const Picture& want, const char* what) {
    ASSERT_EQ(got.w, want.w) << what;
    ASSERT_EQ(got.h, want.h) << what;
    for (uint32_t y = 0; y < want.h; ++y)
        for (uint32_t x = 0; x < want.w; ++x)
            ASSERT_EQ(got.at(x, y), want.at(x, y)) << what << " at (" << x << ", " << y << ")";
}

bool allZero(const Picture& p) {
    for (uint32_t v : p.px)
        if (v) return false;
    return !p.px.empty();
}

}  // namespace

// Every uncompressed format code, in place (64-byte aligned) and copied (misaligned), at the
// node's own size: the pixels are exactly those of the format table.
TEST_F(BitmapNode, EveryUncompressedFormatCode) {
    const std::vector<FormatCase> cases = {
        {"RGBA8", 0, 0, 4, true},           {"RGBA8 identity 0xE4", 0, 0xE4, 4, true},
        {"RGBA8 reversed", 0, 0x1B, 4, true}, {"RGBA8 alpha from red", 0, 0x24, 4, true},
        {"RGBX8", 4, 0, 4, true},           {"RGBX8 swapped", 4, 0xC6, 4, true},
        {"RGB8", 8, 0, 3, true},            {"RGB8 BGR", 8, 0x06, 3, true},
        {"RGB8 naming byte 3", 8, 0x03, 3, true},
        {"L8", 12, 0, 1, false},            {"L8, bits 5 and 7 set", 0xAC, 0, 1, false},
        {"RGBA16", 16, 0, 8, true},         {"RGBX16", 20, 0, 8, true},
        {"RGB16", 24, 0, 6, true},          {"L16", 28, 0, 2, false},
        {"RGBA32F", 64, 0, 16, true},       {"RGBX32F", 68, 0, 16, true},
        {"RGB32F", 72, 0, 12, true},        {"L32F", 76, 0, 4, false},
        {"RGBA16F", 80, 0, 8, true},        {"RGBX16F", 84, 0, 8, true},
        {"RGB16F", 88, 0, 6, true},         {"L16F", 92, 0, 2, false},
    };
    const uint32_t W = 32, H = 16;
    for (bool colour : {true, false}) {
        loadBound(colour ? 33 : 32, 0x54);
        uint32_t seed = 1;
        for (const FormatCase& c : cases) {
            if (c.colour != colour) continue;
            Bytes src = sourcePixels(c, W * H, seed++);
            Picture want{W, H, std::vector<uint32_t>(W * H)};
            for (uint32_t i = 0; i < W * H; ++i) want.px[i] = expectedPixel(c, src.data() + size_t(i) * c.bytes);
            for (size_t misalign : {0, 16}) {
                SCOPED_TRACE(std::string(c.name) + (misalign ? " copied" : " in place"));
                HostBuffer host(src, misalign);
                Desc d = describe(host.data, W, H, c.code, c.order);
                setImage(&d);
                expectPicture(render(), want, c.name);
            }
        }
    }
}

// Block-compressed codes decode to the colours of their endpoints; sides that are not multiples of
// four still read only whole blocks of the tightly packed source.
TEST_F(BitmapNode, BlockCompressedCodes) {
    const uint8_t codes[] = {1, 5, 9, 13, 17, 21, 25};
    loadBound(33, 0x54);
    for (uint8_t code : codes) {
        BlockPicture pic = blockPicture(code, 32, 16, code);
        for (size_t misalign : {0, 8}) {
            SCOPED_TRACE("code " + std::to_string(code) + (misalign ? " copied" : " in place"));
            HostBuffer host(pic.blocks, misalign);
            Desc d = describe(host.data, 32, 16, code);
            setImage(&d);
            expectPicture(render(), Picture{32, 16, pic.pixels}, "decoded");
        }
    }
    // 18 x 10: five blocks by three, padded into 32 x 16 and stretched over it.
    for (uint8_t code : {uint8_t(1), uint8_t(13)}) {
        SCOPED_TRACE("padded code " + std::to_string(code));
        BlockPicture pic = blockPicture(code, 18, 10, 40 + code);
        HostBuffer host(pic.blocks);
        Desc d = describe(host.data, 18, 10, code);
        setImage(&d);
        expectPicture(render(), fit(padded(pic.pixels, pic.w, pic.h, 32, 16), 18.0f / 32, 10.0f / 16, 32, 16, true),
                      "fitted");
    }
}

// A grey node turns colour into grey with a third of each channel; a colour node turns grey into
// opaque grey colour.
TEST_F(BitmapNode, FormatChangeToTheNodeFormat) {
    Bytes colourPixels = randomBytes(16 * 16 * 4, 5);
    colourPixels[0] = colourPixels[1] = colourPixels[2] = 255;  // white stays at the top
    colourPixels[4] = colourPixels[5] = colourPixels[6] = 0;
    loadBound(32, 0x44);
    {
        HostBuffer host(colourPixels);
        Desc d = describe(host.data, 16, 16, 0);
        setImage(&d);
        Picture want{16, 16, std::vector<uint32_t>(256)};
        auto t = [](uint32_t x, uint32_t w) { return ((x * 257) * w) >> 16; };
        for (uint32_t i = 0; i < 256; ++i) {
            const uint8_t* p = &colourPixels[4 * i];
            want.px[i] = std::min(32767u, t(p[0], 10923) + t(p[1], 10923) + t(p[2], 10922));
        }
        Picture got = render();
        expectPicture(got, want, "colour to grey");
        EXPECT_EQ(got.px[0], 10922u + 10922u + 10921u);  // white: each third truncated
        EXPECT_EQ(got.px[1], 0u);
    }
    Bytes greyPixels = randomBytes(16 * 16, 6);
    loadBound(33, 0x44);
    {
        HostBuffer host(greyPixels);
        Desc d = describe(host.data, 16, 16, 12);
        setImage(&d);
        Picture want{16, 16, std::vector<uint32_t>(256)};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = ((greyPixels[i] * 257u) >> 1) >> 7;
            want.px[i] = rgba(c, c, c, 255);
        }
        expectPicture(render(), want, "grey to colour");
    }
}

// Bitmaps that do not fill their power-of-two image are stretched over it; a bitmap larger than
// the node is then halved to the node's size, and one wider than 16384 is halved first.
TEST_F(BitmapNode, NonPowerOfTwoBitmapsAreFitted) {
    {
        SCOPED_TRACE("24 x 20 RGBA8 into 16 x 16");
        Bytes src = randomBytes(24 * 20 * 4, 11);
        HostBuffer host(src);
        std::vector<uint32_t> px(24 * 20);
        memcpy(px.data(), src.data(), src.size());
        loadBound(33, 0x44);
        Desc d = describe(host.data, 24, 20, 0);
        setImage(&d);
        expectPicture(render(), fit(padded(px, 24, 20, 32, 32), 24.0f / 16, 20.0f / 16, 16, 16, true), "fit");
    }
    {
        SCOPED_TRACE("20 x 36 L8 into 16 x 32");
        Bytes src = randomBytes(20 * 36, 12);
        HostBuffer host(src);
        std::vector<uint32_t> px(20 * 36);
        for (size_t i = 0; i < px.size(); ++i) px[i] = (src[i] * 257u) >> 1;
        loadBound(32, 0x45);
        Desc d = describe(host.data, 20, 36, 12);
        setImage(&d);
        expectPicture(render(), fit(padded(px, 20, 36, 32, 64), 20.0f / 16, 36.0f / 32, 16, 32, false), "fit");
    }
    {
        SCOPED_TRACE("300 x 200 into 256 x 128");
        Bytes src = randomBytes(300 * 200 * 4, 13);
        HostBuffer host(src);
        std::vector<uint32_t> px(300 * 200);
        memcpy(px.data(), src.data(), src.size());
        loadBound(33, 0x87);
        Desc d = describe(host.data, 300, 200, 0);
        setImage(&d);
        expectPicture(render(), fit(padded(px, 300, 200, 512, 256), 300.0f / 256, 200.0f / 128, 256, 128, true),
                      "fit");
    }
    {
        SCOPED_TRACE("16400 x 16 into 16384 x 16");
        const uint32_t W = 16400;
        Bytes src = randomBytes(size_t(W) * 16 * 4, 14);
        HostBuffer host(src);
        std::vector<uint32_t> px(size_t(W) * 16);
        memcpy(px.data(), src.data(), src.size());
        loadBound(33, 0xE4);
        Desc d = describe(host.data, W, 16, 0);
        setImage(&d);
        Picture half = halveWidth(padded(px, W, 16, 32768, 16));
        expectPicture(render(), fit(half, (W / 2.0f) / 16384, 1.0f, 16384, 16, true), "fit");
    }
}

// A bitmap of another power-of-two size than the node is brought to it by halving steps.
TEST_F(BitmapNode, SizeStepsToTheNodeSize) {
    Bytes src = randomBytes(64 * 64 * 4, 15);
    HostBuffer host(src);
    Picture pic{64, 64, std::vector<uint32_t>(64 * 64)};
    memcpy(pic.px.data(), src.data(), src.size());
    // Both axes at once: the pairs of each row first, then the two row results.
    auto halve = [](const Picture& p) {
        Picture out{p.w / 2, p.h / 2, std::vector<uint32_t>(size_t(p.w / 2) * (p.h / 2))};
        for (uint32_t y = 0; y < out.h; ++y)
            for (uint32_t x = 0; x < out.w; ++x) {
                uint32_t v = 0;
                for (int c = 0; c < 32; c += 8) {
                    auto ch = [&](uint32_t px, uint32_t py) { return p.at(px, py) >> c & 255; };
                    uint32_t top = (ch(2 * x, 2 * y) + ch(2 * x + 1, 2 * y) + 1) >> 1;
                    uint32_t bottom = (ch(2 * x, 2 * y + 1) + ch(2 * x + 1, 2 * y + 1) + 1) >> 1;
                    v |= ((top + bottom + 1) >> 1) << c;
                }
                out.px[size_t(y) * out.w + x] = v;
            }
        return out;
    };
    loadBound(33, 0x55);
    Desc d = describe(host.data, 64, 64, 0);
    setImage(&d);
    expectPicture(render(), halve(pic), "one step");
    loadBound(33, 0x44);
    setImage(&d);
    expectPicture(render(), halve(halve(pic)), "two steps");
}

// A host image bound through set-input alone: the value is the description's address; a null
// value unbinds it.
TEST_F(BitmapNode, HostImageThroughSetInput) {
    Bytes src = randomBytes(64 * 32 * 4, 21);
    HostBuffer host(src);
    Picture want{64, 32, std::vector<uint32_t>(64 * 32)};
    memcpy(want.px.data(), src.data(), src.size());
    loadBound(33, 0x65);
    Desc d = describe(host.data, 64, 32, 0);
    setImage(&d);
    expectPicture(render(), want, "bound");
    setImage(nullptr);
    EXPECT_TRUE(allZero(render()));
    EXPECT_EQ(log.acquires + log.releases, 0);
}

// With the callbacks the host may keep, replace or withdraw the description; the release comes
// once per node setup, after every job that read the pixels has finished, with the user data of
// the set-input and the description as it stood after the acquire call.
TEST_F(BitmapNode, HostImageThroughAcquireAndRelease) {
    Bytes src = randomBytes(256 * 256 * 4, 22);
    Picture want{256, 256, std::vector<uint32_t>(256 * 256)};
    memcpy(want.px.data(), src.data(), src.size());
    char tag[] = "user data";
    callbacks(true, true);
    // With worker 0 alone, a job dispatched during the setup runs only when the render thread next
    // waits for its workers: a release before that wait would come before the pixels are read.
    MorvaHardResources workerZeroOnly{};
    memset(workerZeroOnly.workerExcluded + 1, 1, sizeof workerZeroOnly.workerExcluded - 1);
    const MorvaHardResources* const limitSets[] = {nullptr, &workerZeroOnly};
    for (const MorvaHardResources* limits : limitSets) {
        SCOPED_TRACE(limits ? "worker 0 alone" : "every worker");
        SCOPED_TRACE("kept, used in place, scribbled over on release");
        hard = limits;
        loadBound(33, 0x88);
        HostBuffer host(src);
        log = HostLog{};
        log.scribble = &host;
        Desc d = describe(host.data, 256, 256, 0);
        setImage(&d, tag);
        expectPicture(render(), want, "kept");
        EXPECT_EQ(log.acquires, 1);
        EXPECT_EQ(log.releases, 1);
        EXPECT_EQ(log.acquireUserData, tag);
        EXPECT_EQ(log.releaseUserData, tag);
        EXPECT_EQ(log.acquireIndex, 0u);
        EXPECT_EQ(log.releaseIndex, 0u);
        EXPECT_EQ(log.startDescription, &d);
        EXPECT_EQ(log.releasedDescription, &d);
        log.scribble = nullptr;
    }
    {
        SCOPED_TRACE("replaced");
        HostBuffer host(src);
        Bytes grey = randomBytes(256 * 256, 23);
        HostBuffer other(grey);
        Desc d = describe(host.data, 256, 256, 0);
        Desc replacement = describe(other.data, 256, 256, 12);
        log = HostLog{};
        log.replacement = &replacement;
        setImage(&d, tag);
        Picture got = render();
        ASSERT_EQ(got.px.size(), grey.size());
        for (size_t i = 0; i < grey.size(); ++i) {
            uint32_t c = ((grey[i] * 257u) >> 1) >> 7;
            ASSERT_EQ(got.px[i], rgba(c, c, c, 255)) << i;
        }
        EXPECT_EQ(log.startDescription, &d);
        EXPECT_EQ(log.releasedDescription, &replacement);
        EXPECT_EQ(log.releases, 1);
    }
    {
        SCOPED_TRACE("withdrawn, pixels in the node's default format");
        HostBuffer host(src);
        log = HostLog{};
        log.replaceWithNull = true;
        log.pixels = host.data;
        log.scribble = &host;
        setImage(nullptr, tag);
        expectPicture(render(), want, "pixels");
        EXPECT_EQ(log.acquires, 1);
        EXPECT_EQ(log.releases, 1);
        EXPECT_EQ(log.releasedDescription, nullptr);
    }
    {
        SCOPED_TRACE("withdrawn, nothing given");
        log = HostLog{};
        log.replaceWithNull = true;
        setImage(nullptr, tag);
        EXPECT_TRUE(allZero(render()));
        EXPECT_EQ(log.acquires, 1);
        EXPECT_EQ(log.releases, 0);
    }
    {
        SCOPED_TRACE("release only");
        callbacks(false, true);
        HostBuffer host(src);
        log = HostLog{};
        log.scribble = &host;
        Desc d = describe(host.data, 256, 256, 0);
        setImage(&d, tag);
        expectPicture(render(), want, "release only");
        EXPECT_EQ(log.acquires, 0);
        EXPECT_EQ(log.releases, 1);
        EXPECT_EQ(log.releasedDescription, &d);
    }
}

// A value slot shared with an input that is not an image input gives nothing, even when its words
// happen to hold the address of a good description; so does a slot no input has, or one outside
// the variable area. The host is not called for any of them.
TEST_F(BitmapNode, OnlyImageInputsAreRead) {
    Bytes src = randomBytes(16 * 16 * 4, 24);
    HostBuffer host(src);
    Desc d = describe(host.data, 16, 16, 0);
    callbacks(true, true);
    loadBound(33, 0x44, 0, 1);
    uint64_t words = reinterpret_cast<uintptr_t>(&d);
    ASSERT_EQ(morvaHandlePushSetInput(h, 0, 0, 1, &words, nullptr), MorvaSuccess);
    EXPECT_TRUE(allZero(render()));
    for (uint32_t slot : {18u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("node slot " + std::to_string(slot));
        loadBound(33, 0x44, 0, 5, slot);
        setImage(&d);
        EXPECT_TRUE(allZero(render()));
    }
    EXPECT_EQ(log.acquires + log.releases, 0);
}

// Raw pixels stored in the package, in the node's default format for its type and depth.
TEST_F(BitmapNode, EmbeddedRawPixels) {
    struct Case {
        const char* name;
        uint8_t type, depth;
        FormatCase format;
    };
    const Case cases[] = {
        {"colour, 8-bit", 33, 0, {"RGBA8", 0, 0, 4, true}},
        {"colour, 16-bit", 33, 1, {"RGBA16", 16, 0, 8, true}},
        {"colour, float depth", 33, 3, {"RGBA16", 16, 0, 8, true}},
        {"grey, 8-bit", 32, 0, {"L8", 12, 0, 1, false}},
        {"grey, 16-bit", 32, 1, {"L16", 28, 0, 2, false}},
        {"grey, half depth", 32, 2, {"L16", 28, 0, 2, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes blob = randomBytes(32 * 16 * c.format.bytes, c.type + c.depth);
        loadEmbedded(c.type, 0x54, 0, uint8_t(c.depth << 6), blob);
        Picture want{32, 16, std::vector<uint32_t>(32 * 16)};
        for (uint32_t i = 0; i < 32 * 16; ++i) want.px[i] = expectedPixel(c.format, blob.data() + i * c.format.bytes);
        expectPicture(render(), want, c.name);
    }
    {
        SCOPED_TRACE("size byte 0x22: 4 x 4 pixels stretched over 16 x 16");
        Bytes blob = randomBytes(16, 31);
        loadEmbedded(32, 0x22, 0, 0, blob);
        std::vector<uint32_t> px(16);
        for (int i = 0; i < 16; ++i) px[i] = (blob[i] * 257u) >> 1;
        expectPicture(render(), fit(padded(px, 4, 4, 16, 16), 4.0f / 16, 4.0f / 16, 16, 16, false), "0x22");
    }
}

// A size computed by package code sets the node's size and the size of its embedded pixels; the
// computed-size word and the header values follow the source field.
TEST_F(BitmapNode, ComputedSizeAndHeaderValues) {
    // mov rax,[rdx+8]; movups xmm0,[rax+64]; movups [rdx+0x20],xmm0; ret: the result is slots 16..19.
    const Bytes copySlots = {0x48, 0x8B, 0x42, 0x08, 0x0F, 0x10, 0x40, 0x40, 0x0F, 0x11, 0x42, 0x20, 0xC3};
    Bytes blob = randomBytes(32 * 16, 61);
    for (uint8_t headerValues : {uint8_t(0), uint8_t(0x10)}) {
        SCOPED_TRACE(headerValues ? "with header values" : "size only");
        loadEmbedded(32, 0x00, uint8_t(4 | headerValues), 0, blob, 0, FromBlob, [&](PackageBuilder& b) {
            b.code = copySlots;
            b.initialValues.resize(16);
            const float lanes[4] = {5.0f, 4.0f, 0.0f, 0.0f};
            memcpy(b.initialValues.data(), lanes, 16);
            PackageBuilder::put32(b.nodes[0], 8, 0);  // the routine's offset
            if (headerValues) {
                PackageBuilder::put32(b.nodes[0], 12, 0x00020001);
                PackageBuilder::put32(b.nodes[0], 16, 0x00040003);
            }
        });
        Picture want{32, 16, std::vector<uint32_t>(32 * 16)};
        for (size_t i = 0; i < want.px.size(); ++i) want.px[i] = (blob[i] * 257u) >> 1;
        expectPicture(render(), want, "computed size");
    }
}

// Embedded JPEG streams decode into the node: colour, colour with an alpha stream, grey.
TEST_F(BitmapNode, EmbeddedJpeg) {
    const uint32_t W = 32, H = 32;
    Bytes colour = smoothPicture(W, H, 3, 1), alpha = smoothPicture(W, H, 1, 2);
    Bytes colourStream = cjpeg(colour, W, H, 3), alphaStream = cjpeg(alpha, W, H, 1);
    ASSERT_FALSE(colourStream.empty());
    ASSERT_FALSE(alphaStream.empty());
    auto blobOf = [](const std::vector<const Bytes*>& streams) {
        Bytes b;
        for (const Bytes* s : streams) {
            b.resize(b.size() + 4);
            uint32_t n = uint32_t(s->size());
            memcpy(b.data() + b.size() - 4, &n, 4);
        }
        for (const Bytes* s : streams) b.insert(b.end(), s->begin(), s->end());
        return b;
    };
    {
        SCOPED_TRACE("colour");
        loadEmbedded(33, 0x55, 1, 4, blobOf({&colourStream}));
        EXPECT_LE(maxDifference(render(), fromSamples(colour, W, H, 3), true), kColourTolerance);
    }
    {
        SCOPED_TRACE("colour with alpha");
        loadEmbedded(33, 0x55, TwoStreams, 4, blobOf({&colourStream, &alphaStream}));
        Picture want = fromSamples(colour, W, H, 3);
        for (size_t i = 0; i < want.px.size(); ++i) want.px[i] = (want.px[i] & 0x00FFFFFF) | uint32_t(alpha[i]) << 24;
        EXPECT_LE(maxDifference(render(), want, true), kColourTolerance);
    }
    {
        SCOPED_TRACE("grey");
        loadEmbedded(32, 0x55, 1, 4, blobOf({&alphaStream}));
        EXPECT_LE(maxDifference(render(), fromSamples(alpha, W, H, 1), false), kGreyTolerance);
    }
    {
        SCOPED_TRACE("grey with a second stream: the alpha stream has nothing to go into");
        loadEmbedded(32, 0x55, TwoStreams, 4, blobOf({&alphaStream, &alphaStream}));
        EXPECT_LE(maxDifference(render(), fromSamples(alpha, W, H, 1), false), kGreyTolerance);
    }
    {
        SCOPED_TRACE("a stream longer than the package");
        Bytes blob = blobOf({&colourStream});
        uint32_t n = uint32_t(colourStream.size() + 4096);
        memcpy(blob.data(), &n, 4);
        loadEmbedded(33, 0x55, 1, 4, blob);
        EXPECT_TRUE(allZero(render()));
    }
}

// A host JPEG (code 2) takes its size from its frame header, not from the description, and is
// fitted like any bitmap whose sides are not powers of two.
TEST_F(BitmapNode, HostJpeg) {
    {
        Bytes colour = smoothPicture(64, 32, 3, 3);
        Bytes stream = cjpeg(colour, 64, 32, 3);
        ASSERT_FALSE(stream.empty());
        HostBuffer host(stream);
        loadBound(33, 0x65);
        Desc d = describe(host.data, 1, 1, 2);  // sizes in the description are not looked at
        setImage(&d);
        EXPECT_LE(maxDifference(render(), fromSamples(colour, 64, 32, 3), true), kColourTolerance);
    }
    {
        Bytes grey = smoothPicture(40, 24, 1, 4);
        Bytes stream = cjpeg(grey, 40, 24, 1);
        ASSERT_FALSE(stream.empty());
        HostBuffer host(stream);
        loadBound(32, 0x55);
        Desc d = describe(host.data, 0, 0, 2);
        setImage(&d);
        Picture want = fit(padded(fromSamples(grey, 40, 24, 1).px, 40, 24, 64, 32), 40.0f / 32, 24.0f / 32, 32, 32,
                           false);
        EXPECT_LE(maxDifference(render(), want, false), kGreyTolerance);
    }
}

// A host stream with its length is read no further than that: a stream cut short decodes what it
// holds, and pixels that do not fit the length give no picture; with the whole length, as before.
TEST_F(BitmapNode, HostDataLengthBoundsEveryRead) {
    Bytes colour = smoothPicture(64, 32, 3, 3);
    Bytes stream = cjpeg(colour, 64, 32, 3);
    ASSERT_FALSE(stream.empty());
    loadBound(33, 0x65);
    {
        HostBuffer whole(stream);
        Desc d = describe(whole.data, 0, 0, 2);
        d.dataSize = uint32_t(stream.size());
        setImage(&d);
        EXPECT_LE(maxDifference(render(), fromSamples(colour, 64, 32, 3), true), kColourTolerance);
    }
    for (size_t cut : {stream.size() / 2, stream.size() / 8, size_t(200)}) {
        SCOPED_TRACE(cut);
        // Exactly `cut` bytes of host memory: a read past them is caught under the sanitizers.
        HostBuffer part(Bytes(stream.begin(), stream.begin() + cut));
        Desc d = describe(part.data, 0, 0, 2);
        d.dataSize = uint32_t(cut);
        setImage(&d);
        Picture got = render();
        EXPECT_EQ(got.w, 64u);
    }
    Bytes pixels = randomBytes(16 * 16 * 4, 9);
    HostBuffer host(pixels);
    Desc short_ = describe(host.data, 16, 16, 0);
    short_.dataSize = uint32_t(pixels.size() - 1);
    setImage(&short_);
    EXPECT_TRUE(allZero(render()));
    Desc exact = describe(host.data, 16, 16, 0);
    exact.dataSize = uint32_t(pixels.size());
    setImage(&exact);
    EXPECT_FALSE(allZero(render()));
}

// Descriptions and embedded records that cannot give a picture give a zero image of the node's
// size; a bound input still hears the release of a description that was looked at.
TEST_F(BitmapNode, MalformedInputGivesZeroImage) {
    Bytes pixels = randomBytes(16 * 16 * 4, 51);
    HostBuffer host(pixels);
    Bytes notJpeg = {0xFF, 0xD9, 0, 0, 0, 0, 0, 0};
    HostBuffer notJpegHost(notJpeg);
    // Start of image, then a progressive frame header the decoder does not take.
    Bytes progressive = {0xFF, 0xD8, 0xFF, 0xC2, 0, 11, 8, 0, 16, 0, 16, 1, 1, 0x11, 0, 0xFF, 0xD9};
    HostBuffer progressiveHost(progressive);
    struct Case {
        const char* name;
        Desc d;
    };
    const Case cases[] = {
        {"null data", describe(nullptr, 16, 16, 0)},
        {"zero width", describe(host.data, 0, 16, 0)},
        {"zero height", describe(host.data, 16, 0, 0)},
        {"code 3", describe(host.data, 16, 16, 3)},
        {"code 31", describe(host.data, 16, 16, 31)},
        {"code 65", describe(host.data, 16, 16, 65)},
        {"code 95", describe(host.data, 16, 16, 95)},
        {"wider than 65536", describe(host.data, 65537, 1, 12)},
        {"taller than 65536", describe(host.data, 1, 0xFFFFFFFFu, 12)},
        {"JPEG without start of image", describe(notJpegHost.data, 16, 16, 2)},
        {"progressive JPEG", describe(progressiveHost.data, 16, 16, 2)},
    };
    callbacks(true, true);
    loadBound(33, 0x44);
    Desc good = describe(host.data, 16, 16, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setImage(&good);
        ASSERT_FALSE(allZero(render()));
        log = HostLog{};
        setImage(&c.d);
        Picture got = render();
        EXPECT_EQ(got.w, 16u);
        EXPECT_EQ(got.h, 16u);
        EXPECT_TRUE(allZero(got));
        EXPECT_EQ(log.acquires, 1);
        EXPECT_EQ(log.releases, 1);
        EXPECT_EQ(log.releasedDescription, &c.d);
    }
    callbacks(false, false);
    struct EmbeddedCase {
        const char* name;
        uint8_t type, size, byte2, byte3;
        Bytes blob;
        int64_t at;
        Where where;
    };
    const EmbeddedCase embedded[] = {
        {"encoding 1", 33, 0x44, 0, 1, randomBytes(1024, 1), 0, FromBlob},
        {"encoding 63", 33, 0x44, 0, 63, randomBytes(1024, 1), 0, FromBlob},
        {"no blob", 33, 0x44, 0, 0, randomBytes(1024, 1), 0, Absolute},
        {"blob outside the package", 33, 0x44, 0, 0, randomBytes(1024, 1), 1 << 30, Absolute},
        {"blob just past the package", 33, 0x44, 0, 0, randomBytes(1024, 1), 0, FromEnd},
        {"raw pixels running past the package", 32, 0x88, 0, 0, randomBytes(1024, 1), 0, FromBlob},
        {"raw pixels at the package's last bytes", 32, 0x44, 0, 0, randomBytes(1024, 1), -8, FromEnd},
        {"JPEG lengths past the package", 33, 0x44, TwoStreams, 4, Bytes{8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}, 0,
         FromBlob},
        {"JPEG blob without its second length", 33, 0x44, TwoStreams, 4, randomBytes(64, 2), -6, FromEnd},
    };
    for (const EmbeddedCase& c : embedded) {
        SCOPED_TRACE(c.name);
        loadEmbedded(c.type, c.size, c.byte2, c.byte3, c.blob, c.at, c.where);
        Picture got = render();
        EXPECT_TRUE(allZero(got));
        EXPECT_EQ(got.w, 1u << (c.size >> 4));
    }
}
