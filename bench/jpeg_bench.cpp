// The engine's JPEG decoder against libjpeg on the same streams: one thread each, and the engine's
// band split over eight threads on a stream with one restart interval per MCU row.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "codecs/jpeg.h"
#include "engine/job.h"

namespace {

using namespace morva;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSize = 2048;

// A photo-like picture: smooth gradients, edges and noise.
Bytes picture() {
    Bytes px(size_t(kSize) * kSize * 3);
    uint32_t s = 12345;
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                s = s * 1664525u + 1013904223u;
                int v = int((x * (2 + c) + y * (3 - c)) / 24 % 256);
                if (((x >> 6) ^ (y >> 5)) & 1) v = 255 - v;
                v += int(s >> 28) - 8;
                px[(size_t(y) * kSize + x) * 3 + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    return px;
}

Bytes encode(const Bytes& px, bool restartPerRow) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = kSize;
    cinfo.image_height = kSize;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    if (restartPerRow) cinfo.restart_in_rows = 1;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(px.data()) + size_t(cinfo.next_scanline) * kSize * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes stream(out, out + outSize);
    free(out);
    jpeg_destroy_compress(&cinfo);
    return stream;
}

const Bytes& stream(bool restart) {
    static const Bytes px = picture();
    static const Bytes plain = encode(px, false), rows = encode(px, true);
    return restart ? rows : plain;
}

// Images with plain aligned heap memory, as the engine's image memory would give them.
struct Image {
    ImageBuffer img{};
    Image(uint32_t log2W, uint32_t log2H, uint32_t format) {
        img.log2Width = uint8_t(log2W);
        img.log2Height = uint8_t(log2H);
        img.formatByte = uint8_t(format);
        img.refCount = 1;
        img.data = static_cast<uint8_t*>(aligned_alloc(64, imageBytes(&img)));
        memset(img.data, 0, imageBytes(&img));
    }
    ~Image() { free(img.data); }
};

struct Decoder {
    Image target{11, 11, FormatRGBA8};
    Image huffman{8, 10, FormatL16}, quant{8, 5, FormatL16}, segments{8, 6, FormatL16};
    std::unique_ptr<KernelJob> job = std::make_unique<KernelJob>();

    explicit Decoder(const Bytes& s) {
        memset(job.get(), 0, sizeof(KernelJob));
        job->kernel = jpegKernel;
        job->opcode = JpegOpcode;
        job->target = &target.img;
        job->source1 = &huffman.img;
        job->source2 = &quant.img;
        job->source3 = &segments.img;
        auto* p = jobParams<JpegParams>(job.get());
        p->data = s.data();
        p->length = s.size();
    }
    void call(uint32_t mode, uint32_t y0 = 0, uint32_t y1 = 0) {
        auto frame = std::make_unique<KernelFrame>();
        frame->job = job.get();
        frame->mode = mode;
        frame->x1 = kSize / 16;
        frame->y0 = y0;
        frame->y1 = y1;
        jpegKernel(frame.get());
    }
};

void libjpegDecode(const Bytes& s, uint8_t* out) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, s.data(), static_cast<unsigned long>(s.size()));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out + size_t(cinfo.output_scanline) * kSize * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
}

void BM_LibjpegSingleThread(benchmark::State& state) {
    const Bytes& s = stream(state.range(0) != 0);
    std::vector<uint8_t> out(size_t(kSize) * kSize * 3);
    for (auto _ : state) {
        libjpegDecode(s, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
}
BENCHMARK(BM_LibjpegSingleThread)->Arg(0)->Arg(1)->ArgName("restart")->Unit(benchmark::kMillisecond);

void BM_MorvaSingleThread(benchmark::State& state) {
    const Bytes& s = stream(state.range(0) != 0);
    Decoder d(s);
    for (auto _ : state) {
        d.call(ModePrepare);
        d.call(ModeBand, 0, kSize / 16);
        benchmark::DoNotOptimize(d.target.img.data);
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
}
BENCHMARK(BM_MorvaSingleThread)->Arg(0)->Arg(1)->ArgName("restart")->Unit(benchmark::kMillisecond);

// A host stream: no length given, so the reader takes each byte only when a code needs it.
void BM_MorvaUnknownLength(benchmark::State& state) {
    Decoder d(stream(false));
    jobParams<JpegParams>(d.job.get())->length = JpegUnknownLength;
    for (auto _ : state) {
        d.call(ModePrepare);
        d.call(ModeBand, 0, kSize / 16);
        benchmark::DoNotOptimize(d.target.img.data);
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
}
BENCHMARK(BM_MorvaUnknownLength)->Unit(benchmark::kMillisecond);

// The serial part of a parallel decode: headers, tables, segment scan.
void BM_MorvaPrepare(benchmark::State& state) {
    Decoder d(stream(true));
    for (auto _ : state) d.call(ModePrepare);
}
BENCHMARK(BM_MorvaPrepare)->Unit(benchmark::kMicrosecond);

// Prepare on the calling thread, then n threads each decode one n-th of the tile rows (8 is the
// case that matters; fewer show the scaling).
void BM_MorvaThreads(benchmark::State& state) {
    const Bytes& s = stream(true);
    Decoder d(s);
    const uint32_t threads = uint32_t(state.range(0)), rows = kSize / 16;
    for (auto _ : state) {
        d.call(ModePrepare);
        std::vector<std::thread> pool;
        for (uint32_t t = 0; t < threads; ++t)
            pool.emplace_back([&, t] { d.call(ModeBand, rows * t / threads, rows * (t + 1) / threads); });
        for (auto& t : pool) t.join();
        benchmark::DoNotOptimize(d.target.img.data);
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
}
BENCHMARK(BM_MorvaThreads)->Arg(8)->Arg(1)->Arg(2)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
