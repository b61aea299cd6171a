// The engine driven through its exported functions from packages the package compiler writes: the
// pixels of a rendered output in row-major order, or its delivered bytes and the way back to a tiled
// working image; hand-made records and the compiler's errors. Shared by the node suites that check
// whole graphs.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "format/tiled.h"
#include "morva/morva.h"
#include "package_writer.h"
#include "support/kernel_runner.h"
#include "support/package_builder.h"

namespace morva::test {

// Pixel values of an image in row-major order: RGBA8 words, or 15-bit values.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> px;
    uint32_t at(uint32_t x, uint32_t y) const { return px[size_t(y) * width + x]; }
    bool operator==(const Picture& o) const { return width == o.width && height == o.height && px == o.px; }
};

// Size and the first pixels, for failure messages.
inline void PrintTo(const Picture& p, std::ostream* os) {
    *os << p.width << "x" << p.height << " {";
    for (size_t i = 0; i < p.px.size() && i < 8; ++i) *os << (i ? ", " : "") << std::hex << p.px[i] << std::dec;
    *os << (p.px.size() > 8 ? ", ...}" : "}");
}

// ---- pictures and tiled test images ----------------------------------------------------------------

inline uint32_t unitBytes(const ImageBuffer* img) { return imageFormat(img) == FormatRGBA8 ? 4 : 2; }

// A pixel of a tiled test image by position: an RGBA8 word, or a 16-bit value.
inline void setPixel(TestImage& img, uint32_t x, uint32_t y, uint32_t v) {
    const uint32_t u = unitBytes(img.get());
    memcpy(img->data + u * tiledPixelIndex(x, y, img->log2Width), &v, u);
}
inline uint32_t getPixel(TestImage& img, uint32_t x, uint32_t y) {
    uint32_t v = 0;
    const uint32_t u = unitBytes(img.get());
    memcpy(&v, img->data + u * tiledPixelIndex(x, y, img->log2Width), u);
    return v;
}

// The same on a bare image, and every pixel from f(x, y).
inline uint32_t pixel(const ImageBuffer* img, uint32_t x, uint32_t y) {
    const uint32_t unit = unitBytes(img);
    uint32_t v = 0;
    memcpy(&v, img->data + tiledPixelIndex(x, y, img->log2Width) * unit, unit);
    return v;
}
inline void setPixel(ImageBuffer* img, uint32_t x, uint32_t y, uint32_t v) {
    const uint32_t unit = unitBytes(img);
    memcpy(img->data + tiledPixelIndex(x, y, img->log2Width) * unit, &v, unit);
}
template <class F>
void fill(ImageBuffer* img, F f) {
    for (uint32_t y = 0; y < imageHeight(img); ++y)
        for (uint32_t x = 0; x < imageWidth(img); ++x) setPixel(img, x, y, f(x, y));
}

// The image row by row as a picture, and a picture back into an image of its size.
inline Picture untile(TestImage& img) {
    Picture p;
    p.width = imageWidth(img.get());
    p.height = imageHeight(img.get());
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) p.px.push_back(getPixel(img, x, y));
    return p;
}
inline void fillFrom(TestImage& img, const Picture& p) {
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) setPixel(img, x, y, p.at(x, y));
}
// A rendered picture as a tiled test image of the given format (log2 sizes from the picture).
inline std::unique_ptr<TestImage> tiledFrom(const Picture& p, uint32_t format) {
    auto img = std::make_unique<TestImage>(uint32_t(std::log2(p.width)), uint32_t(std::log2(p.height)), format);
    fillFrom(*img, p);
    return img;
}

// ---- hand-made records ------------------------------------------------------------------------------

// A float as the word a record holds.
inline uint32_t bitsOf(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}
// A uniform colour node of size byte `size` filled with the RGBA8 word `word`.
inline std::vector<uint8_t> uniformColourNode(uint8_t size, uint32_t word) {
    std::vector<uint8_t> r = PackageBuilder::node(13, size, 3, {0});
    PackageBuilder::put32(r, r.size(), word);
    return r;
}
// A uniform grey node of size byte `size` at level `v`.
inline std::vector<uint8_t> uniformGreyNode(uint8_t size, float v) {
    std::vector<uint8_t> r = PackageBuilder::node(12, size, 1, {0});
    PackageBuilder::put32(r, r.size(), bitsOf(v));
    return r;
}

// ---- the engine through its exports -----------------------------------------------------------------

struct Engine {
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    std::unique_ptr<AlignedBytes> pkg;
    Engine() { EXPECT_EQ(morvaContextInit(&ctx), MorvaSuccess); }
    ~Engine() {
        if (h) {
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    bool load(const std::vector<uint8_t>& bytes) {
        if (h) {
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        h = nullptr;
        pkg = std::make_unique<AlignedBytes>(bytes);
        return morvaHandleInit(&h, ctx, pkg->data, pkg->size, nullptr) == MorvaSuccess;
    }
    bool compile(const std::string& graph) { return load(morva::authoring::compileGraph(graph, "t.json")); }
    // Level 0 of the output at position `index`: RGBA8 words, or the 15-bit values of an l16 output.
    Picture render(uint32_t index, bool grey) {
        Picture p;
        EXPECT_EQ(morvaHandlePushOutputs(h, 0, &index, 1, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, index, 1, &r), MorvaSuccess);
        if (!r.buffer) {
            ADD_FAILURE() << "output " << index << " not delivered";
            return p;
        }
        p.width = r.width;
        p.height = r.height;
        p.px.resize(size_t(r.width) * r.height);
        for (size_t i = 0; i < p.px.size(); ++i) {
            if (!grey) memcpy(&p.px[i], static_cast<uint8_t*>(r.buffer) + 4 * i, 4);
            else p.px[i] = uint32_t(static_cast<uint16_t*>(r.buffer)[i]) >> 1;
        }
        EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
        return p;
    }
    // Sets the float input at position `index`.
    void setFloat(uint32_t index, float v) { ASSERT_EQ(morvaHandlePushSetInput(h, 0, index, 0, &v, nullptr), MorvaSuccess); }
};

// ---- one output by identifier, as delivered -------------------------------------------------------

// A delivered level 0: RGBA8 (unit 4), 16-bit grey (unit 2, the 15-bit values doubled) or 8-bit grey.
struct Delivered {
    uint32_t width = 0, height = 0, unit = 0;
    std::vector<uint8_t> bytes;
    uint32_t at(uint32_t x, uint32_t y) const {
        uint32_t v = 0;
        memcpy(&v, bytes.data() + (size_t(y) * width + x) * unit, unit);
        return v;
    }
    // Back to a tiled working image (grey halved to 15 bits); RGBA8 and 16-bit grey only.
    void toTiled(ImageBuffer* img) const {
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                uint32_t v = at(x, y);
                if (unit == 2) v >>= 1;
                memcpy(img->data + tiledPixelIndex(x, y, img->log2Width) * unit, &v, unit);
            }
    }
    // From a tiled working image, as the engine would deliver it.
    static Delivered fromTiled(const ImageBuffer* img) {
        Delivered d;
        d.width = imageWidth(img);
        d.height = imageHeight(img);
        d.unit = imageFormat(img) == FormatRGBA8 ? 4 : 2;
        d.bytes.resize(size_t(d.width) * d.height * d.unit);
        for (uint32_t y = 0; y < d.height; ++y)
            for (uint32_t x = 0; x < d.width; ++x) {
                uint32_t v = 0;
                memcpy(&v, img->data + tiledPixelIndex(x, y, img->log2Width) * d.unit, d.unit);
                if (d.unit == 2) v <<= 1;
                memcpy(d.bytes.data() + (size_t(y) * d.width + x) * d.unit, &v, d.unit);
            }
        return d;
    }
};

class GraphRun {
public:
    // Compiles `graph` and loads it; `patch` may change the package bytes first.
    explicit GraphRun(const std::string& graph, void (*patch)(std::vector<uint8_t>&) = nullptr) {
        std::vector<uint8_t> bytes = authoring::compileGraph(graph, "test.json");
        if (patch) patch(bytes);
        pkg_ = std::make_unique<AlignedBytes>(bytes);
        EXPECT_EQ(morvaContextInit(&ctx_), MorvaSuccess);
        EXPECT_EQ(morvaHandleInit(&h_, ctx_, pkg_->data, pkg_->size, nullptr), MorvaSuccess);
    }
    ~GraphRun() {
        if (h_) {
            EXPECT_EQ(morvaHandleRelease(h_), MorvaSuccess);
        }
        if (ctx_) {
            EXPECT_EQ(morvaContextRelease(ctx_), MorvaSuccess);
        }
    }
    GraphRun(const GraphRun&) = delete;
    GraphRun& operator=(const GraphRun&) = delete;

    // Renders the output with identifier `id` and returns its level 0.
    Delivered render(uint32_t id) {
        Delivered d;
        if (!h_) return d;
        EXPECT_EQ(morvaHandlePushOutputs(h_, MorvaOutputsById, &id, 1, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h_, 0), MorvaSuccess);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h_, MorvaGetOutputById, id, 1, &r), MorvaSuccess);
        if (!r.buffer) {
            ADD_FAILURE() << "output " << id << " not delivered";
            return d;
        }
        d.width = r.width;
        d.height = r.height;
        d.unit = r.outputFormat == 28 ? 2 : r.outputFormat == 12 ? 1 : 4;  // l16, l8, rgba8
        const uint8_t* p = static_cast<const uint8_t*>(r.buffer);
        d.bytes.assign(p, p + size_t(d.width) * d.height * d.unit);
        EXPECT_EQ(morvaContextTextureRelease(ctx_, &r), MorvaSuccess);
        return d;
    }
    // Sets the float input at `index` (inputs in the order the graph declares them).
    void setFloat(uint32_t index, float v) {
        EXPECT_EQ(morvaHandlePushSetInput(h_, 0, index, 0, &v, nullptr), MorvaSuccess);
    }

private:
    std::unique_ptr<AlignedBytes> pkg_;
    MorvaContext* ctx_ = nullptr;
    MorvaHandle* h_ = nullptr;
};

// ---- the compiler's errors ----------------------------------------------------------------------------

// The message compiling `graph` gives, or "" when it compiles.
inline std::string compileError(const std::string& graph) {
    try {
        authoring::compileGraph(graph, "g.json");
    } catch (const authoring::CompileError& e) {
        return e.what();
    }
    return "";
}

// A graph of a colour image "c", grey images "g" and "h", and `node` named "x".
inline std::string graphAround(const std::string& node) {
    return R"J({"nodes": [
      {"name": "c", "type": "uniform", "size": 32, "color": [1, 0, 0, 1]},
      {"name": "g", "type": "uniform", "format": "grey", "size": 32, "color": 0.5},
      {"name": "h", "type": "uniform", "format": "grey", "size": 32, "color": 0.25},
      )J" + node + R"J(],
      "outputs": [{"id": 1, "node": "x", "format": "rgba8"}]})J";
}

struct WriterError {
    const char* what;
    std::string node;
    const char* message;  // a part of the message
};

// Each case's node in graphAround must fail to compile with its message, which names the place.
inline void expectWriterErrors(const std::vector<WriterError>& cases) {
    for (const WriterError& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string e = compileError(graphAround(c.node));
        EXPECT_NE(e.find(c.message), std::string::npos) << e;
        EXPECT_EQ(e.rfind("g.json:", 0), 0u) << e;  // the message names the place
    }
}

}  // namespace morva::test
