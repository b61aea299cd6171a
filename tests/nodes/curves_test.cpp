// Curves: curve evaluation (the worked tables, Bezier segments against an independent solution, bad
// points), both kernels bit for bit against the scalar references over every input value, and whole
// nodes through the exported functions from packages the compiler writes (tables as the formula gives
// them, damaged curve data, the writer's errors).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "format/tiled.h"
#include "morva/morva.h"
#include "nodes/filters/curves.h"
#include "package_writer.h"
#include "support/graph_engine.h"
#include "support/kernel_runner.h"
#include "support/package_builder.h"

using namespace morva;
using namespace morva::test;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

CurvePoint at(float x, float y) { return CurvePoint{x, y, x, y, x, y}; }

std::vector<uint8_t> colourTable(const std::vector<std::vector<CurvePoint>>& curves) {
    CurveRef refs[5];
    for (int i = 0; i < 5; ++i) refs[i] = curveOf(curves[i].data(), uint32_t(curves[i].size()));
    std::vector<uint8_t> t(4 * CurveColourEntries);
    buildColourCurveTable(refs, t.data());
    return t;
}

std::vector<uint16_t> greyTable(const std::vector<CurvePoint>& pts) {
    std::vector<uint16_t> t(CurveGreyEntries);
    buildGreyCurveTable(curveOf(pts.data(), uint32_t(pts.size())), t.data());
    return t;
}

// ---- curve evaluation -------------------------------------------------------------------------------

TEST(CurveTables, WorkedCurves) {
    using C = std::vector<CurvePoint>;
    // No points anywhere: every channel maps each byte to itself.
    std::vector<uint8_t> t = colourTable({C{}, C{}, C{}, C{}, C{}});
    for (uint32_t i = 0; i < 256; ++i)
        for (int c = 0; c < 4; ++c) ASSERT_EQ(t[4 * i + c], i) << "entry " << i;
    // One point (0.5, 0.8) in R: level 0.8 on both sides, byte 204.
    t = colourTable({C{}, C{at(0.5f, 0.8f)}, C{}, C{}, C{}});
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(t[4 * i], 204u) << i;
        ASSERT_EQ(t[4 * i + 1], i);
    }
    // An inverting master curve inverts R, G and B after their own curves and leaves alpha.
    t = colourTable({C{at(0, 1), at(1, 0)}, C{}, C{}, C{}, C{}});
    for (uint32_t i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c) ASSERT_EQ(t[4 * i + c], 255 - i) << i;
        ASSERT_EQ(t[4 * i + 3], i);
    }
    // A straight grey segment from (0, 0) to (1, 1) stays within a unit of the line it samples.
    const std::vector<uint16_t> g = greyTable({at(0, 0), at(1, 1)});
    for (uint32_t i = 0; i < CurveGreyEntries; ++i) ASSERT_NEAR(g[i], i * 32767.0 / 1023, 1.0) << i;
}

TEST(CurveTables, BezierSegmentsFollowTheCubic) {
    // An S-curve: each sample's value is the cubic's y where its x equals the sample, found here by
    // bisection in double precision; the engine's Newton steps stop within half a sample of x.
    const std::vector<CurvePoint> pts = {
        {0, 0, 0, 0, 0.25f, 0.0f}, {0.5f, 0.5f, 0.35f, 0.15f, 0.65f, 0.85f}, {1, 1, 0.75f, 1.0f, 1, 1}};
    std::vector<float> v(256);
    evaluateCurve(curveOf(pts.data(), 3), 256, v.data());
    auto cubic = [](double a, double b, double c, double d, double t) {
        const double u = 1 - t;
        return u * u * u * a + 3 * u * u * t * b + 3 * u * t * t * c + t * t * t * d;
    };
    for (uint32_t k = 0; k < 256; ++k) {
        const double x = k / 255.0;
        const CurvePoint& s = x <= 0.5 ? pts[0] : pts[1];
        const CurvePoint& e = x <= 0.5 ? pts[1] : pts[2];
        double lo = 0, hi = 1;
        for (int i = 0; i < 60; ++i) {
            const double mid = (lo + hi) / 2;
            (cubic(s.x, s.outX, e.inX, e.x, mid) < x ? lo : hi) = mid;
        }
        const double y = cubic(s.y, s.outY, e.inY, e.y, lo);
        ASSERT_NEAR(v[k], y, 0.012) << "sample " << k;
    }
    // Monotone handles give a monotone table.
    for (uint32_t k = 1; k < 256; ++k) ASSERT_GE(v[k] + 1e-4f, v[k - 1]) << k;
}

TEST(CurveTables, BadPointsGiveValuesInRange) {
    using C = std::vector<CurvePoint>;
    const C cases[] = {
        C{at(0.5f, 0.2f), at(0.5f, 0.9f)},                          // two points at one x
        C{at(0.8f, 0.2f), at(0.3f, 0.9f), at(0.6f, 0.1f)},           // out of order
        C{at(0.2f, 0.2f), at(0.2005f, 0.9f), at(0.2006f, 0.1f)},     // closer than one sample
        C{{kNaN, 0.5f, kNaN, kNaN, kNaN, kNaN}, at(1, 1)},           // not numbers
        C{{0.3f, kNaN, 0.3f, 0.0f, 0.7f, 2.0f}, at(0.9f, 0.1f)},
        C{{0.3f, 0.4f, -5.0f, 9.0f, 40.0f, -7.0f}, at(0.9f, 0.1f)},  // wild handles
        C{{0.3f, 0.4f, 0.3f, 0.4f, INFINITY, 0.4f}, at(0.9f, 0.1f)},
        C{at(2.0f, 3.0f), at(-1.0f, -2.0f)},                        // outside 0..1
    };
    for (const C& c : cases) {
        const std::vector<uint16_t> g = greyTable(c);
        for (uint16_t v : g) ASSERT_LE(v, 32767);
        std::vector<uint8_t> t = colourTable({c, c, C{}, C{}, c});
        EXPECT_EQ(t.size(), 1024u);
    }
    // Points closer together than one sample still reach the curve's later pieces.
    const std::vector<uint16_t> g = greyTable({at(0.2f, 0.2f), at(0.2005f, 0.9f), at(0.2006f, 0.1f), at(0.5f, 0.5f)});
    EXPECT_NEAR(g[1023 * 35 / 100], 32767 * 0.3, 40.0);
}

TEST(CurveTables, ReadsOnlyWhatThePackageHolds) {
    std::vector<uint8_t> data(4 + 2 * 24);
    const uint32_t two = 2, huge = 0x10000000;
    memcpy(data.data(), &two, 4);
    CurveRef c;
    EXPECT_EQ(readCurve(data.data(), data.size(), &c), data.size());
    EXPECT_EQ(c.count, 2u);
    EXPECT_EQ(readCurve(data.data(), data.size() - 1, &c), 0u);  // the last point is cut
    EXPECT_EQ(c.count, 0u);
    memcpy(data.data(), &huge, 4);
    EXPECT_EQ(readCurve(data.data(), data.size(), &c), 0u);
    EXPECT_EQ(c.count, 0u);
    EXPECT_EQ(readCurve(data.data(), 3, &c), 0u);
}

// ---- kernels against references ----------------------------------------------------------------------

TEST(CurvesKernel, GreyMatchesTheReferenceForEveryValue) {
    std::mt19937 rng(3);
    std::vector<uint16_t> tables[3] = {std::vector<uint16_t>(1024), greyTable({at(0.1f, 0.9f), at(0.9f, 0.05f)}),
                                       std::vector<uint16_t>(1024)};
    for (uint16_t& v : tables[0]) v = uint16_t(rng() & 0x7FFF);
    for (uint32_t i = 0; i < 1024; ++i) tables[2][i] = uint16_t(i & 1 ? 32767 : 0);
    for (const auto& table : tables) {
        uint16_t src[256], ref[256], fast[256];
        // Every value 0..65535: those above the 15-bit range count as 32767.
        for (uint32_t base = 0; base < 65536; base += 256) {
            for (uint32_t i = 0; i < 256; ++i) src[i] = uint16_t(base + i);
            curvesGreyTileRef(src, table.data(), ref);
            curvesGreyTileSse2(src, table.data(), fast);
            ASSERT_EQ(memcmp(ref, fast, sizeof ref), 0) << "values from " << base;
        }
        // The table of every value that large images use gives the same pixels.
        std::vector<uint16_t> full(CurveGreyFullEntries);
        expandGreyCurveTable(table.data(), full.data());
        for (uint32_t base = 0; base < 65536; base += 256) {
            for (uint32_t i = 0; i < 256; ++i) src[i] = uint16_t(base + i);
            curvesGreyTileRef(src, table.data(), ref);
            curvesGreyFullTile(src, full.data(), fast);
            ASSERT_EQ(memcmp(ref, fast, sizeof ref), 0) << "full table, values from " << base;
        }
        // The interpolation: entry i at f = 0, moving toward entry i + 1.
        for (uint32_t v : {0u, 32u, 33u, 63u, 32767u}) {
            src[0] = uint16_t(v);
            curvesGreyTileRef(src, table.data(), ref);
            const uint32_t i = v >> 5, j = std::min(i + 1, 1023u), f = v & 31;
            EXPECT_EQ(ref[0], (table[i] * (32 - f) + table[j] * f + 16) >> 5);
        }
    }
}

TEST(CurvesKernel, ColourMatchesTheReferenceForEveryByte) {
    std::mt19937 rng(4);
    std::vector<uint8_t> table(1024);
    for (uint8_t& b : table) b = uint8_t(rng());
    uint8_t src[1024], ref[1024], fast[1024];
    for (int round = 0; round < 4; ++round) {
        // Channel k of pixel i holds byte (i + 67 k + round) & 255: every byte in every channel.
        for (int i = 0; i < 256; ++i)
            for (int k = 0; k < 4; ++k) src[4 * i + k] = uint8_t(i + 67 * k + round * 91);
        curvesColourTileRef(src, table.data(), ref);
        curvesColourTile(src, table.data(), fast);
        ASSERT_EQ(memcmp(ref, fast, sizeof ref), 0);
        for (int i = 0; i < 256; ++i)
            for (int k = 0; k < 4; ++k) ASSERT_EQ(ref[4 * i + k], table[4 * src[4 * i + k] + k]);
    }
}

TEST(CurvesKernel, WithoutATableNothingIsRead) {
    TestImage in(4, 4, FormatL16), out(4, 4, FormatL16), small(4, 0, FormatL16);
    memset(out->data, 0xAB, out.bytes());
    for (ImageBuffer* table : {static_cast<ImageBuffer*>(nullptr), small.get()}) {
        auto job = makeTestJob(curvesGreyKernel, OpCurvesGrey, out.get(), in.get(), nullptr, table);
        runTiles(job.get());
        for (size_t i = 0; i < out.bytes(); ++i) ASSERT_EQ(out->data[i], 0xAB);
    }
}

// ---- whole nodes -----------------------------------------------------------------------------------

TEST(CurvesNode, TablesThroughTheExports) {
    // Uniform inputs 0.2, 0.4, 0.6, 0.8 (bytes 51, 102, 153, 204) and grey 0.25 (8192).
    const std::string graph = R"j({"nodes": [
      {"name": "c", "type": "uniform", "size": 32, "color": [0.2, 0.4, 0.6, 0.8]},
      {"name": "g", "type": "uniform", "format": "grey", "size": 32, "color": 0.25},
      {"name": "inv", "type": "curves", "size": 32, "inputs": ["c"], "master": [[0, 1], [1, 0]],
       "a": [[0.5, 0.1]]},
      {"name": "s", "type": "curves", "format": "grey", "size": 64, "inputs": ["g"],
       "curve": [[0, 0], [0.25, 0.75, 0.2, 0.7, 0.3, 0.8], [1, 1]]},
      {"name": "smooth", "type": "curves", "format": "grey", "size": 256, "inputs": ["g"], "smooth": true,
       "curve": [[0, 0], [0.5, 0.8], [1, 1]]},
      {"name": "smooth_small", "type": "curves", "format": "grey", "size": 32, "inputs": ["g"], "smooth": true,
       "curve": [[0, 0], [0.5, 0.8], [1, 1]]},
      {"name": "none", "type": "curves", "size": "vec2(16, 64)", "inputs": ["c"]}],
      "outputs": [{"id": 1, "node": "inv", "format": "rgba8", "mipmaps": 1},
                  {"id": 2, "node": "s", "format": "l16", "mipmaps": 1},
                  {"id": 3, "node": "smooth", "format": "l16", "mipmaps": 1},
                  {"id": 4, "node": "none", "format": "rgba8", "mipmaps": 1},
                  {"id": 5, "node": "smooth_small", "format": "l16", "mipmaps": 1}]})j";
    Engine e;
    ASSERT_TRUE(e.compile(graph));
    const Picture inv = e.render(0, false);
    for (uint32_t v : inv.px) ASSERT_EQ(v, 204u | 153u << 8 | 102u << 16 | 26u << 24);
    // The grey curve's table entry at 8192 >> 5 = 256 (f = 0), as the table builder gives it.
    const std::vector<uint16_t> t = greyTable({at(0, 0), {0.25f, 0.75f, 0.2f, 0.7f, 0.3f, 0.8f}, at(1, 1)});
    const Picture s = e.render(1, true);
    ASSERT_EQ(s.width, 64u);
    for (uint32_t v : s.px) ASSERT_EQ(v, t[256]);
    const Picture sm = e.render(2, true);
    // At 256 x 256 the table of every value is used.
    ASSERT_EQ(sm.px.size(), 65536u);
    for (uint32_t v : sm.px) ASSERT_EQ(v, sm.px[0]);
    EXPECT_GT(sm.px[0], 8192u + 4000);  // the smooth curve lifts the quarter grey
    EXPECT_EQ(e.render(4, true).px[0], sm.px[0]);  // the 1024 entries interpolated give the same
    const Picture none = e.render(3, false);  // a computed size
    EXPECT_EQ(none.width, 16u);
    EXPECT_EQ(none.height, 64u);
    for (uint32_t v : none.px) ASSERT_EQ(v, 51u | 102u << 8 | 153u << 16 | 204u << 24);
}

TEST(CurvesNode, DamagedCurveDataGivesDefinedImages) {
    // type 44, size, byte 2, byte 3, input at 4 and 8, curve data offset at 12
    auto curves = [](uint32_t offset) {
        std::vector<uint8_t> r = {44, 0x55, 0, 0};
        PackageBuilder::put32(r, 4, 0);
        PackageBuilder::put32(r, 8, 0);
        PackageBuilder::put32(r, 12, offset);
        return r;
    };
    struct Case { const char* name; std::vector<uint8_t> record; bool identity; };
    const Case cases[] = {
        {"offset past the package", curves(0x7FFFFFF0), true},
        {"offset at the header", curves(0), true},  // a count there is far too large for the package
    };
    for (const Case& c : cases) {
        PackageBuilder p;
        p.nodes = {uniformGreyNode(0x55, 0.5f), c.record};
        p.outputs = {{1, 28 << 4 | 1, 0, 1}};
        p.inputReferenceCount = 1;
        Engine e;
        ASSERT_TRUE(e.load(p.bytes())) << c.name;
        const Picture pic = e.render(0, true);
        ASSERT_EQ(pic.width, 32u);
        for (uint32_t v : pic.px) ASSERT_EQ(v, pic.px[0]) << c.name;
        // Without curve data the curve is the identity line (0.5 is 16384, entry 512 of the table).
        if (c.identity) EXPECT_EQ(pic.px[0], greyTable({})[512]) << c.name;
        else EXPECT_EQ(pic.px[0], 0u) << c.name;
    }
}

TEST(CurvesWriter, RefusesWhatTheEngineWouldMisread) {
    struct Case { const char* fields; const char* message; };
    const Case cases[] = {
        {R"("format": "grey", "curve": [[0.5, 0.2], [0.5, 0.4]])", "increasing x"},
        {R"("format": "grey", "curve": [[0.6, 0.2], [0.3, 0.4]])", "increasing x"},
        {R"("format": "grey", "curve": [[1.5, 0.2]])", "0..1"},
        {R"("format": "grey", "curve": [[0.5]])", "every point"},
        {R"("format": "grey", "curve": [[0.2, 0.2], [0.5, 0.5, 0.1, 0.5, 0.6, 0.5]])", "between its neighbours"},
        {R"("format": "grey", "curve": [[0.2, 0.2, 0.1, 0.2, 0.1, 0.2]])", "between its neighbours"},
        {R"("format": "grey", "r": [])", "r"},
        {R"("curve": [])", "curve"},
        {R"("r": "x")", "list of points"},
    };
    for (const Case& c : cases) {
        const std::string g = R"({"nodes": [{"name": "a", "type": "uniform"},
          {"name": "k", "type": "curves", "inputs": ["a"], )" + std::string(c.fields) +
                              R"(}], "outputs": [{"id": 1, "node": "k"}]})";
        try {
            morva::authoring::compileGraph(g, "t.json");
            ADD_FAILURE() << "accepted: " << c.fields;
        } catch (const std::exception& ex) {
            EXPECT_NE(std::string(ex.what()).find(c.message), std::string::npos) << ex.what();
        }
    }
}

}  // namespace
