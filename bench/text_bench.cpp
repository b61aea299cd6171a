// Text node speed, single thread, ratios taken in the same run:
// - a paragraph of 1000 glyphs on a 2048 x 2048 output, the whole node's work (glyph data, layout, the
//   canvas, drawing, compositing every tile) over the font library alone rasterising the same glyphs at
//   the same sizes and places ("vs_library", at most 1.5 wanted);
// - tiles outside the canvas: the kernels filling or copying a 2048 x 2048 output whose canvas covers
//   one tile, over memcpy of the same bytes ("vs_memcpy", 1.0 = memory speed) and, for the copying
//   variants, over the engine's tile copy job ("vs_tile_copy", 1.0 = as fast);
// - tiles inside the canvas: the compositing over the scalar reference and over memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/font_fixtures.h"
#include "memcpy_ratio.h"
#include "nodes/generators/text.h"
#include "engine/registry.h"
#include "support/kernel_runner.h"

namespace morva {
namespace {

const HostCallbacks kCallbacks{};
constexpr uint32_t kLog2 = 11;

struct Font {
    std::vector<uint8_t> bytes = test::readFileBytes(test::kDejaVuSans);
    FontRegistry reg{};
    FontEntry* entry = nullptr;
    Font() {
        poolInit(reg.pool, sizeof(FontEntry), FontEntriesPerBlock, &kCallbacks);
        if (!bytes.empty()) entry = registerFont(&reg, bytes.data(), bytes.size(), false, 1, 0, kCallbacks);
    }
    static Font& get() {
        static Font f;
        return f;
    }
};

// 20 lines of 50 glyphs.
std::vector<uint32_t> paragraph() {
    const std::string words =
        "the quick brown fox jumps over a lazy dog while five boxing wizards jump quickly and sphinx of black quartz ";
    std::vector<uint32_t> cps;
    size_t at = 0;
    for (int line = 0; line < 20; ++line) {
        if (line) cps.push_back(TextLineBreak);
        for (int i = 0; i < 50; ++i) cps.push_back(uint32_t(words[at++ % words.size()]));
    }
    return cps;
}

TextLayoutParams paragraphParams() {
    return TextLayoutParams{{1, 0, 0, 1}, {-0.38f, -0.28f}, 0.025f, 0, 0, kLog2, kLog2};
}

void runTilesOf(KernelJob* job, KernelFrame* frame) {
    frame->job = job;
    frame->mode = ModePrepare;
    job->kernel(frame);
    const uint32_t tiles = 1u << (kLog2 - 4);
    frame->mode = ModeTile;
    for (uint32_t ty = 0; ty < tiles; ++ty)
        for (uint32_t tx = 0; tx < tiles; ++tx) {
            frame->tileX = tx;
            frame->tileY = ty;
            frame->targetTile = tileAddress(job->target, tx, ty);
            frame->source1Tile = job->source1->data ? tileAddress(job->source1, tx, ty) : nullptr;
            job->kernel(frame);
        }
}

// The node's own work for the paragraph over a grey output.
struct NodeRun {
    std::vector<uint32_t> cps = paragraph();
    std::vector<TextGlyph> glyphs = std::vector<TextGlyph>(cps.size());
    TextLayoutParams p = paragraphParams();
    test::TestImage out{kLog2, kLog2, FormatL16};
    std::vector<uint8_t> canvasBytes;
    ImageBuffer canvas{};
    std::unique_ptr<KernelFrame> frame = std::make_unique<KernelFrame>();
    size_t drawn = 0;

    void run() {
        const FontEntry& f = *Font::get().entry;
        prepareGlyphs(f, cps.data(), uint32_t(cps.size()), glyphs.data());
        TextLayout L;
        if (!layoutText(f, glyphs.data(), uint32_t(glyphs.size()), p, L)) return;
        const size_t bytes = size_t(1) << (L.log2CanvasWidth + L.log2CanvasHeight);
        if (canvasBytes.size() < bytes) canvasBytes.resize(bytes);
        const uint32_t stride = 1u << L.log2CanvasWidth;
        memset(canvasBytes.data(), 0, size_t(stride) * size_t(L.span[3] - L.span[1]));
        drawText(f, glyphs.data(), uint32_t(glyphs.size()), p, L, canvasBytes.data(), stride);
        canvas = ImageBuffer{canvasBytes.data(), 0, uint8_t(L.log2CanvasWidth), uint8_t(L.log2CanvasHeight),
                             uint8_t(FormatL8 | HostFormFlag), 1};
        auto job = test::makeTestJob(kFamily29[TextGreyUniform].kernel, textOpcode(TextGreyUniform), out.get(),
                                     &emptyImage, &canvas, &emptyImage);
        TextJobParams* jp = jobParams<TextJobParams>(job.get());
        for (int i = 0; i < 4; ++i) jp->rect[i] = L.span[i] / 16;
        jp->background = 4000;
        jp->text = 30000;
        runTilesOf(job.get(), frame.get());
        benchmark::ClobberMemory();
    }
};

// The font library alone: the same glyphs, scales and places, each bitmap box rasterised.
struct LibraryRun {
    struct Placed {
        int glyph;
        float x, y;
    };
    std::vector<Placed> placed;
    float sx = 0, sy = 0;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(size_t(1) << (2 * kLog2));

    LibraryRun() {
        const FontEntry& f = *Font::get().entry;
        std::vector<uint32_t> cps = paragraph();
        std::vector<TextGlyph> g(cps.size());
        prepareGlyphs(f, cps.data(), uint32_t(cps.size()), g.data());
        TextLayout L;
        layoutText(f, g.data(), uint32_t(g.size()), paragraphParams(), L);
        sx = L.s * L.m00;
        sy = L.s * L.m11;
        float x = L.tx + float(L.span[0]), y = L.ty + float(L.span[1]);
        int line = 0;
        for (size_t i = 0; i < g.size(); ++i) {
            if (g[i].glyph == ~0u) {
                ++line;
                x = L.tx + float(L.span[0]);
                y = L.ty + float(L.span[1]) + sy * float(line * L.lineAdvance);
                continue;
            }
            placed.push_back({int(g[i].glyph), x, y});
            x += sx * float(g[i].advance);
        }
    }
    void run() {
        const stbtt_fontinfo* info = &Font::get().entry->info;
        const int stride = 1 << kLog2;
        for (const Placed& p : placed) {
            int x0, y0, x1, y1;
            stbtt_GetGlyphBitmapBoxSubpixel(info, p.glyph, sx, sy, p.x, p.y, &x0, &y0, &x1, &y1);
            if (x1 <= x0 || y1 <= y0) continue;
            stbtt_MakeGlyphBitmapSubpixel(info, buffer.data() + size_t(y0) * stride + size_t(x0), x1 - x0, y1 - y0,
                                          stride, sx, sy, p.x, p.y, p.glyph);
        }
        benchmark::ClobberMemory();
    }
};

void BM_Paragraph(benchmark::State& state) {
    if (!Font::get().entry) {
        state.SkipWithError("no DejaVuSans (fonts-dejavu-core)");
        return;
    }
    NodeRun node;
    LibraryRun library;
    for (auto _ : state) node.run();
    double bestNode = 1e30, bestLibrary = 1e30;
    for (int round = 0; round < 7; ++round) {
        bestNode = std::min(bestNode, bench::secondsOf([&] { node.run(); }, 1));
        bestLibrary = std::min(bestLibrary, bench::secondsOf([&] { library.run(); }, 1));
    }
    state.counters["glyphs"] = double(library.placed.size());
    state.counters["vs_library"] = bestNode / bestLibrary;
}
BENCHMARK(BM_Paragraph)->Unit(benchmark::kMillisecond);

// A 2048 x 2048 output whose canvas is one tile: every other tile is a fill or a copy.
void BM_OutsideTiles(benchmark::State& state) {
    const uint32_t variant = uint32_t(state.range(0));
    const bool grey = variant == TextGreyUniform || variant == TextGreyImage;
    const bool image = variant == TextColourImage || variant == TextGreyImage;
    const uint32_t format = grey ? FormatL16 : FormatRGBA8;
    test::TestImage out(kLog2, kLog2, format), bg(kLog2, kLog2, format), canvas(4, 4, FormatL8 | HostFormFlag),
        lut(4, 4, FormatRGBA8);
    memset(bg->data, 0x35, bg.bytes());
    memset(canvas->data, 0x80, canvas.bytes());
    auto job = test::makeTestJob(kFamily29[variant].kernel, textOpcode(variant), out.get(),
                                 image ? bg.get() : &emptyImage, canvas.get(), lut.get());
    TextJobParams* jp = jobParams<TextJobParams>(job.get());
    jp->rect[0] = 5, jp->rect[1] = 5, jp->rect[2] = 6, jp->rect[3] = 6;
    jp->background = grey ? 1234 : 0xFF102030;
    jp->text = grey ? 30000 : 0xFFFFFFFF;
    auto frame = std::make_unique<KernelFrame>();
    for (auto _ : state) runTilesOf(job.get(), frame.get());
    // A fill writes the image; a copy reads one and writes one; memcpy of one image moves both.
    state.counters["vs_memcpy"] =
        bench::ratioToMemcpy([&] { runTilesOf(job.get(), frame.get()); benchmark::ClobberMemory(); }, 2 * out.bytes());
    if (image) {
        // The engine's own tile copy of the same image, for the copying variants.
        auto copy = test::makeTestJob(lookupKernel(grey ? 0x0F13 : 0x0F14), grey ? 0x0F13 : 0x0F14, out.get(), bg.get());
        double t = 1e30, c = 1e30;
        for (int round = 0; round < 9; ++round) {
            t = std::min(t, bench::secondsOf([&] { runTilesOf(job.get(), frame.get()); }, 1));
            c = std::min(c, bench::secondsOf([&] { runTilesOf(copy.get(), frame.get()); }, 1));
        }
        state.counters["vs_tile_copy"] = c / t;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.bytes()) * (image ? 2 : 1));
}
BENCHMARK(BM_OutsideTiles)->Arg(TextColourUniform)->Arg(TextGreyUniform)->Arg(TextColourImage)->Arg(TextGreyImage);

// Every tile inside the canvas: the compositing itself, SSE2 over the scalar reference.
void BM_InsideTiles(benchmark::State& state) {
    const uint32_t variant = uint32_t(state.range(0));
    const bool grey = variant == TextGreyUniform || variant == TextGreyImage;
    const bool image = variant == TextColourImage || variant == TextGreyImage;
    const uint32_t format = grey ? FormatL16 : FormatRGBA8;
    test::TestImage out(kLog2, kLog2, format), bg(kLog2, kLog2, format), canvas(kLog2, kLog2, FormatL8 | HostFormFlag),
        lut(4, 4, FormatRGBA8);
    for (size_t i = 0; i < bg.bytes(); ++i) bg->data[i] = uint8_t(i * 7 + (i >> 9));
    for (size_t i = 0; i < canvas.bytes(); ++i) canvas->data[i] = uint8_t(i * 13 + (i >> 11));
    if (grey)
        for (size_t i = 0; i < bg.bytes() / 2; ++i) reinterpret_cast<uint16_t*>(bg->data)[i] &= 0x7FFF;
    auto make = [&](const KernelEntry* table) {
        auto job = test::makeTestJob(table[variant].kernel, textOpcode(variant), out.get(), image ? bg.get() : &emptyImage,
                                     canvas.get(), lut.get());
        TextJobParams* jp = jobParams<TextJobParams>(job.get());
        jp->rect[0] = 0, jp->rect[1] = 0, jp->rect[2] = 1 << (kLog2 - 4), jp->rect[3] = 1 << (kLog2 - 4);
        jp->background = grey ? 1234 : 0xFF102030;
        jp->text = grey ? 30000 : 0xC0F0E0D0;
        return job;
    };
    auto fast = make(kFamily29), slow = make(kFamily29Reference);
    auto frame = std::make_unique<KernelFrame>();
    for (auto _ : state) runTilesOf(fast.get(), frame.get());
    double f = 1e30, s = 1e30;
    for (int round = 0; round < 3; ++round) {
        f = std::min(f, bench::secondsOf([&] { runTilesOf(fast.get(), frame.get()); }, 1));
        s = std::min(s, bench::secondsOf([&] { runTilesOf(slow.get(), frame.get()); }, 1));
    }
    state.counters["vs_reference"] = s / f;
    state.counters["vs_memcpy"] =
        bench::ratioToMemcpy([&] { runTilesOf(fast.get(), frame.get()); benchmark::ClobberMemory(); }, 2 * out.bytes());
}
BENCHMARK(BM_InsideTiles)->Arg(TextColourUniform)->Arg(TextGreyUniform)->Arg(TextColourImage)->Arg(TextGreyImage);

}  // namespace
}  // namespace morva

BENCHMARK_MAIN();
