// Test fixtures for the JPEG decoder: images drawn at test time, encoded with the system's cjpeg
// tool, decoded with the system's libjpeg for comparison, and a tiny writer for hand-made streams.
#pragma once
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/jpeg.h"
#include "support/kernel_runner.h"

namespace morva::test {

using Bytes = std::vector<uint8_t>;

// A deterministic picture with smooth ramps, hard edges and noise, so that blocks carry both
// small and large coefficients. channels: 1 or 3.
inline Bytes drawPicture(uint32_t w, uint32_t h, uint32_t channels, uint32_t seed) {
    Bytes px(size_t(w) * h * channels);
    uint32_t s = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < channels; ++c) {
                s = s * 1664525u + 1013904223u;
                int v = int((x * (3 + c) + y * (5 - c)) * 255 / (w + h + 1) / 2);
                if (((x / 11) + (y / 7) + c) % 3 == 0) v = 255 - v;
                v += int(s >> 28) - 8;
                px[(size_t(y) * w + x) * channels + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    return px;
}

inline Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Encodes pixels with `cjpeg <options>`; empty on failure.
inline Bytes cjpeg(const Bytes& px, uint32_t w, uint32_t h, uint32_t channels, const std::string& options) {
    static int counter = 0;
    std::string base = ::testing::TempDir() + "morva_jpeg_" + std::to_string(getpid()) + "_" +
                       std::to_string(counter++);
    std::string in = base + (channels == 1 ? ".pgm" : ".ppm"), out = base + ".jpg";
    {
        std::ofstream f(in, std::ios::binary);
        f << (channels == 1 ? "P5\n" : "P6\n") << w << " " << h << "\n255\n";
        f.write(reinterpret_cast<const char*>(px.data()), std::streamsize(px.size()));
    }
    std::string cmd = "cjpeg " + options + " -outfile " + out + " " + in;
    Bytes result = std::system(cmd.c_str()) == 0 ? readFile(out) : Bytes{};
    std::remove(in.c_str());
    std::remove(out.c_str());
    return result;
}

// libjpeg's decode of a stream: accurate integer transform, chroma replicated (no smoothing), as
// close to the engine's decoder as the library allows.
struct Reference {
    uint32_t width = 0, height = 0, channels = 0;
    Bytes pixels;
};
inline Reference libjpegDecode(const Bytes& stream) {
    Reference r;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    r.width = cinfo.output_width;
    r.height = cinfo.output_height;
    r.channels = uint32_t(cinfo.output_components);
    r.pixels.resize(size_t(r.width) * r.height * r.channels);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = r.pixels.data() + size_t(cinfo.output_scanline) * r.width * r.channels;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return r;
}

inline uint32_t ceilLog2(uint32_t v) {
    uint32_t l = 4;
    while ((1u << l) < v) ++l;
    return l;
}

// The decoder's scratch images, as the bitmap input node makes them.
struct JpegScratch {
    TestImage huffman{8, 10, FormatL16};
    TestImage quant{8, 5, FormatL16};
    TestImage segments{8, 6, FormatL16};
};

// A decode job over `stream` into `target` with the given length (the stream's size by default).
inline std::unique_ptr<KernelJob> jpegJob(const uint8_t* data, uint64_t length, ImageBuffer* target,
                                          JpegScratch& scratch, uint32_t alphaMode = 0) {
    auto job = makeTestJob(jpegKernel, JpegOpcode, target, scratch.huffman.get(), scratch.quant.get(),
                           scratch.segments.get());
    auto* p = jobParams<JpegParams>(job.get());
    p->data = data;
    p->length = length;
    p->alphaMode = alphaMode;
    return job;
}

// Entropy-coded data writer with byte stuffing, for hand-made streams.
struct BitWriter {
    Bytes out;
    uint32_t acc = 0, n = 0;
    void put(uint32_t bits, uint32_t count) {
        for (uint32_t i = count; i-- > 0;) {
            acc = (acc << 1) | ((bits >> i) & 1);
            if (++n == 8) flushByte();
        }
    }
    void flushByte() {
        out.push_back(uint8_t(acc));
        if (uint8_t(acc) == 0xFF) out.push_back(0);
        acc = 0;
        n = 0;
    }
    Bytes finish() {
        while (n) put(1, 1); // pad with ones
        return out;
    }
};

// A one-component baseline stream: every quantisation value `q`, the given Huffman tables as
// (counts, symbols), and the entropy-coded bytes.
struct HandStream {
    uint32_t width = 16, height = 8;
    uint8_t q = 16;
    uint8_t dcCounts[16] = {1};
    Bytes dcSymbols = {0};
    uint8_t acCounts[16] = {};
    Bytes acSymbols;
    uint8_t dcClassId = 0x00, acClassId = 0x10;
    bool defineAc = true;
    Bytes data;

    Bytes build() const {
        Bytes b = {0xFF, 0xD8};
        auto segment = [&](uint8_t marker, const Bytes& payload) {
            b.push_back(0xFF);
            b.push_back(marker);
            uint32_t len = uint32_t(payload.size()) + 2;
            b.push_back(uint8_t(len >> 8));
            b.push_back(uint8_t(len));
            b.insert(b.end(), payload.begin(), payload.end());
        };
        Bytes dqt = {0x00};
        dqt.insert(dqt.end(), 64, q);
        segment(0xDB, dqt);
        segment(0xC0, {8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8), uint8_t(width), 1, 1,
                       0x11, 0});
        auto table = [&](uint8_t classId, const uint8_t* counts, const Bytes& symbols) {
            Bytes t(17 + symbols.size());
            t[0] = classId;
            std::copy(counts, counts + 16, t.begin() + 1);
            std::copy(symbols.begin(), symbols.end(), t.begin() + 17);
            segment(0xC4, t);
        };
        table(dcClassId, dcCounts, dcSymbols);
        if (defineAc) table(acClassId, acCounts, acSymbols);
        segment(0xDA, {1, 1, 0x00, 0, 63, 0});
        b.insert(b.end(), data.begin(), data.end());
        b.push_back(0xFF);
        b.push_back(0xD9);
        return b;
    }
};

}  // namespace morva::test
