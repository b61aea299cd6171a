// BC1 and BC3 encoding speed and quality against stb_dxt on the same tiled images, single thread.
//
// Every 4 x 4 block of a tiled RGBA8 image is 64 contiguous bytes, so stb_dxt reads the blocks in
// place and neither side pays for gathering pixels. Counters: speedup = stb_dxt time / our time for
// the whole image (both measured in this run), and the PSNR of each encoding decoded with exact
// thirds, the palette a display's decoder uses.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#define STB_DXT_IMPLEMENTATION
#include <stb_dxt.h>

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

#include "codecs/bc.h"
#include "engine/image.h"
#include "engine/job.h"

namespace morva {
namespace {

constexpr uint32_t kLog2Size = 11;  // 2048 x 2048
constexpr uint32_t kSize = 1u << kLog2Size;

struct Image {
    ImageBuffer img{};
    Image(uint32_t format) {
        img.log2Width = img.log2Height = uint8_t(kLog2Size);
        img.formatByte = uint8_t(format);
        img.refCount = 1;
        size_t bytes = imageBytes(&img);
        img.data = static_cast<uint8_t*>(aligned_alloc(64, bytes));
        memset(img.data, 0, bytes);
    }
    ~Image() { free(img.data); }
    size_t bytes() const { return imageBytes(&img); }
};

uint8_t clampByte(float v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Smooth shading, soft and hard edges, texture and a little sensor-like noise.
void fillPhotoLike(Image& im) {
    std::mt19937 rng(42);
    std::normal_distribution<float> grain(0.0f, 3.0f);
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            float fx = float(x) / kSize, fy = float(y) / kSize;
            float sky = 1.0f - fy;
            float hills = 0.5f + 0.25f * std::sin(fx * 9.0f + std::sin(fy * 5.0f) * 2.0f);
            bool ground = fy > hills * 0.8f + 0.1f;
            float tex = std::sin(x * 0.21f) * std::sin(y * 0.17f) * 18.0f;
            float dx = fx - 0.7f, dy = fy - 0.3f;
            bool disc = dx * dx + dy * dy < 0.01f;
            float r, g, b;
            if (disc) { r = 250; g = 220; b = 120; }
            else if (ground) { r = 70 + 60 * fx + tex; g = 110 + 50 * hills + tex; b = 40 + tex * 0.5f; }
            else { r = 90 + 80 * sky; g = 140 + 70 * sky; b = 200 + 50 * sky; }
            uint8_t* p = im.img.data + 4 * tiledPixelIndex(x, y, kLog2Size);
            p[0] = clampByte(r + grain(rng));
            p[1] = clampByte(g + grain(rng));
            p[2] = clampByte(b + grain(rng));
            p[3] = clampByte(255.0f * (0.5f + 0.5f * std::sin(fx * 6.0f + fy * 3.0f)));
        }
}

void fillNoise(Image& im) {
    std::mt19937 rng(7);
    for (size_t i = 0; i < im.bytes(); i += 4) {
        uint32_t v = rng();
        memcpy(im.img.data + i, &v, 4);
    }
}

const Image& source(int which) {
    static Image* images[2] = {nullptr, nullptr};
    if (!images[which]) {
        images[which] = new Image(FormatRGBA8);
        if (which == 0) fillPhotoLike(*images[which]);
        else fillNoise(*images[which]);
    }
    return *images[which];
}

// Our kernel over the whole image as one band.
void encodeOurs(uint32_t variant, const Image& src, Image& dst) {
    static KernelJob job;
    static KernelFrame frame;
    job.opcode = 0x500 + variant;
    job.kernel = kFamily5[variant].kernel;
    job.target = const_cast<ImageBuffer*>(&dst.img);
    job.source1 = const_cast<ImageBuffer*>(&src.img);
    frame.job = &job;
    frame.mode = ModeBand;
    frame.x0 = frame.y0 = 0;
    frame.x1 = frame.y1 = kSize / 16;
    job.kernel(&frame);
}

// stb_dxt over the same blocks, written in the same host block order.
void encodeStb(bool alpha, const Image& src, Image& dst) {
    const uint32_t bytes = alpha ? 16 : 8, blocksAcross = kSize / 4;
    for (uint32_t by = 0; by < blocksAcross; ++by)
        for (uint32_t bx = 0; bx < blocksAcross; ++bx) {
            const uint8_t* block = src.img.data + 4 * tiledPixelIndex(4 * bx, 4 * by, kLog2Size);
            stb_compress_dxt_block(dst.img.data + (size_t(by) * blocksAcross + bx) * bytes, block, alpha ? 1 : 0,
                                   STB_DXT_NORMAL);
        }
}

// Display-style decoding: inner colours at exact thirds, alpha levels at exact sevenths.
void decodeThirds(const uint8_t* in, bool alpha, uint8_t* px) {
    const uint8_t* c = in + (alpha ? 8 : 0);
    uint32_t c0 = c[0] | (c[1] << 8), c1 = c[2] | (c[3] << 8);
    int e[2][3] = {{int(bc::expand5(c0 >> 11)), int(bc::expand6((c0 >> 5) & 63)), int(bc::expand5(c0 & 31))},
                   {int(bc::expand5(c1 >> 11)), int(bc::expand6((c1 >> 5) & 63)), int(bc::expand5(c1 & 31))}};
    int pal[4][4];
    for (int ch = 0; ch < 3; ++ch) {
        pal[0][ch] = e[0][ch];
        pal[1][ch] = e[1][ch];
        if (c0 > c1 || alpha) {
            pal[2][ch] = (2 * e[0][ch] + e[1][ch] + 1) / 3;
            pal[3][ch] = (e[0][ch] + 2 * e[1][ch] + 1) / 3;
        } else {
            pal[2][ch] = (e[0][ch] + e[1][ch] + 1) / 2;
            pal[3][ch] = 0;
        }
    }
    for (int k = 0; k < 4; ++k) pal[k][3] = 255;
    if (!(c0 > c1) && !alpha) pal[3][3] = 0;
    uint32_t idx = c[4] | (c[5] << 8) | (c[6] << 16) | (uint32_t(c[7]) << 24);
    for (int i = 0; i < 16; ++i)
        for (int ch = 0; ch < 4; ++ch) px[4 * i + ch] = uint8_t(pal[(idx >> (2 * i)) & 3][ch]);
    if (alpha) {
        int a0 = in[0], a1 = in[1], lv[8] = {a0, a1};
        for (int i = 2; i < 8; ++i)
            lv[i] = a0 > a1 ? ((8 - i) * a0 + (i - 1) * a1 + 3) / 7 : i < 6 ? ((6 - i) * a0 + (i - 1) * a1 + 2) / 5 : (i == 6 ? 0 : 255);
        uint64_t bits = 0;
        for (int i = 0; i < 6; ++i) bits |= uint64_t(in[2 + i]) << (8 * i);
        for (int i = 0; i < 16; ++i) px[4 * i + 3] = uint8_t(lv[(bits >> (3 * i)) & 7]);
    }
}

double psnrOf(const Image& src, const Image& enc, bool alpha) {
    const uint32_t bytes = alpha ? 16 : 8, blocksAcross = kSize / 4, channels = alpha ? 4 : 3;
    double se = 0;
    for (uint32_t by = 0; by < blocksAcross; ++by)
        for (uint32_t bx = 0; bx < blocksAcross; ++bx) {
            const uint8_t* block = src.img.data + 4 * tiledPixelIndex(4 * bx, 4 * by, kLog2Size);
            uint8_t px[64];
            decodeThirds(enc.img.data + (size_t(by) * blocksAcross + bx) * bytes, alpha, px);
            for (int i = 0; i < 16; ++i)
                for (uint32_t ch = 0; ch < channels; ++ch) {
                    double d = double(px[4 * i + ch]) - double(block[4 * i + ch]);
                    se += d * d;
                }
        }
    double mse = se / (double(kSize) * kSize * channels);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

template <class F>
double secondsPerRun(F&& f, int runs) {
    f();  // warm the caches and the page tables
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / runs;
}

// Our encoder in the timed loop; stb_dxt timed on the same image right after, for the ratio.
void BM_Encode(benchmark::State& state) {
    const int which = int(state.range(0));
    const bool alpha = state.range(1) != 0;
    const uint32_t variant = alpha ? bc::BC3 : bc::BC1;
    const Image& src = source(which);
    Image ours(alpha ? FormatBC3 : FormatBC1), theirs(alpha ? FormatBC3 : FormatBC1);
    for (auto _ : state) {
        encodeOurs(variant, src, ours);
        benchmark::DoNotOptimize(ours.img.data);
        benchmark::ClobberMemory();
    }
    const double oursSec = secondsPerRun([&] { encodeOurs(variant, src, ours); }, 10);
    const double stbSec = secondsPerRun([&] { encodeStb(alpha, src, theirs); }, 3);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSize * kSize);
    state.SetLabel(std::string(which == 0 ? "photo-like " : "noise ") + (alpha ? "BC3" : "BC1"));
    state.counters["ours_Mpix_s"] = double(kSize) * kSize / oursSec / 1e6;
    state.counters["stb_Mpix_s"] = double(kSize) * kSize / stbSec / 1e6;
    state.counters["speedup"] = stbSec / oursSec;
    state.counters["psnr_ours"] = psnrOf(src, ours, alpha);
    state.counters["psnr_stb"] = psnrOf(src, theirs, alpha);
}
BENCHMARK(BM_Encode)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);

// stb_dxt alone, for its own throughput line.
void BM_EncodeStb(benchmark::State& state) {
    const int which = int(state.range(0));
    const bool alpha = state.range(1) != 0;
    const Image& src = source(which);
    Image out(alpha ? FormatBC3 : FormatBC1);
    for (auto _ : state) {
        encodeStb(alpha, src, out);
        benchmark::DoNotOptimize(out.img.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSize * kSize);
    state.SetLabel(std::string(which == 0 ? "photo-like " : "noise ") + (alpha ? "BC3" : "BC1"));
}
BENCHMARK(BM_EncodeStb)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond);

// Decoding with the engine's decoder.
void BM_Decode(benchmark::State& state) {
    const uint32_t variant = uint32_t(state.range(0));
    const Image& src = source(0);
    Image blocks(FormatBC1 + variant), back(FormatRGBA8);
    encodeOurs(variant, src, blocks);
    static KernelJob job;
    static KernelFrame frame;
    job.kernel = kFamily5[11 + variant].kernel;
    job.target = &back.img;
    job.source1 = &blocks.img;
    frame.job = &job;
    frame.mode = ModeBand;
    frame.x1 = frame.y1 = kSize / 16;
    for (auto _ : state) {
        job.kernel(&frame);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSize * kSize);
}
BENCHMARK(BM_Decode)->Arg(bc::BC1)->Arg(bc::BC3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

BENCHMARK_MAIN();
