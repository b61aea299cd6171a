// Image gradient lookup: the derived sampling parameters, the SSE2 kernels bit-exact against the
// scalar references on random images of several shapes, the worked positions, and whole nodes
// through the exports from packages the compiler writes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "analysis_engine.h"
#include "nodes/filters/gradient_lookup.h"

using namespace morva;
using namespace morva::test;

namespace {

// Zeroed parameters get just a direction and a position, and prepareGradientLookupParams derives
// the scale and the fixed coordinate from the gradient. The kernel tests and the node model below
// take their parameters from here, so they depend on that derivation being right; the next test
// pins it.
GradientLookupParams prepared(uint32_t direction, float position, const ImageBuffer* gradient) {
    GradientLookupParams p{};
    p.direction = direction;
    p.position = position;
    prepareGradientLookupParams(&p, gradient);
    return p;
}

TEST(GradientLookupParameters, ScaleAndFixedCoordinate) {
    // TestImage takes the base-2 logarithms of its sides: wide is 256 x 16 pixels and tall is 16 x
    // 64. The sides differ, so mixing up the two axes would change the expected numbers.
    TestImage wide(8, 4, FormatL16), tall(4, 6, FormatL16);
    struct Case { ImageBuffer* g; uint32_t d; float pos; float scale; int32_t fixed; };
    const float k = 65536.0f / 32767.0f;
    // The scale turns a coordinate of 0..32767 into a 16.16 position along the gradient, so 32767
    // reaches the last pixel, 255 in a row of 256. The fixed value is the 16.16 position on the
    // other axis: position 0.25 over the 16 columns of tall gives 15 * 0.25 = 3.75 columns, which
    // is 245760.
    const Case cases[] = {
        {wide.get(), 0, 0.0f, 255 * k, 0},
        {wide.get(), 0, 1.0f, 255 * k, 15 << 16},
        {wide.get(), 0, 0.5f, 255 * k, 491520},      // 7.5 rows
        {wide.get(), 0, 0.3f, 255 * k, int32_t(15 * 0.3f * 65536.0f + 0.5f)},
        {wide.get(), 1, 1.0f, 15 * k, 255 << 16},
        {tall.get(), 1, 0.25f, 63 * k, int32_t(15 * 0.25f * 65536.0f + 0.5f)},
        {wide.get(), 0, 7.0f, 255 * k, 15 << 16},    // positions are kept to 0..1
        {wide.get(), 0, -1.0f, 255 * k, 0},
        {wide.get(), 0, NAN, 255 * k, 0},
    };
    for (const Case& c : cases) {
        const GradientLookupParams p = prepared(c.d, c.pos, c.g);
        // The floats are compared for equality, without a tolerance, so the derivation has to
        // round exactly as the products in the table do. Reordering its multiplications or
        // divisions can fail here.
        EXPECT_EQ(p.scale, c.scale) << c.d << " " << c.pos;
        EXPECT_EQ(p.fixed, c.fixed) << c.d << " " << c.pos;
    }
    EXPECT_EQ(k, 2.000061f);
}

// Writes raw 16-bit words in memory order, which is enough because random content needs no tile
// layout. An RGBA8 pixel takes two words, so the mask 0xFFFF fills all four channels, while 0x7FFF
// keeps grey samples within 15 bits.
void randomFill(TestImage& img, std::mt19937& rng, uint32_t mask) {
    auto* w = reinterpret_cast<uint16_t*>(img->data);
    for (size_t i = 0; i < img.bytes() / 2; ++i) w[i] = uint16_t(rng() & mask);
}

TEST(GradientLookupKernel, MatchesTheReferenceOnRandomImages) {
    struct Shape { uint32_t lw, lh; };
    const Shape shapes[] = {{4, 4}, {8, 4}, {4, 8}, {6, 5}, {10, 4}};
    const float positions[] = {0.0f, 1.0f, 0.37f, 0.5f, 0.999f};
    // One fixed seed feeds all combinations in turn, so a failure repeats exactly. Adding or
    // moving a shape or position changes the data of the combinations after it.
    std::mt19937 rng(38);
    for (const Shape& s : shapes)
        for (uint32_t d = 0; d < 2; ++d)
            for (float pos : positions)
                for (uint32_t colour = 0; colour < 2; ++colour) {
                    TestImage g(s.lw, s.lh, colour ? FormatRGBA8 : FormatL16);
                    randomFill(g, rng, colour ? 0xFFFF : 0x7FFF);
                    // Half the tiles with 15-bit grey samples, some above; coordinates over all 16 bits.
                    if (!colour && pos == 0.5f) randomFill(g, rng, 0xFFFF);
                    // The scale depends on the size of the gradient, so the parameters are
                    // prepared anew for each image. The reference and the SSE2 kernel then share
                    // the same set, which leaves the sampling itself as the thing compared.
                    const GradientLookupParams p = prepared(d, pos, g.get());
                    for (int rep = 0; rep < 8; ++rep) {
                        alignas(16) uint16_t coords[256];
                        // The first four rounds keep the coordinates within 0..32767, and the last
                        // four also draw larger ones, which point past the last pixel. Both
                        // kernels have to treat those alike.
                        for (uint16_t& c : coords) c = uint16_t(rep < 4 ? rng() & 0x7FFF : rng());
                        // Random draws could miss the limits, so each tile gets the two ends of
                        // the 15-bit range and the top of the 16-bit range. The value 65535 lies
                        // at about twice the length of the gradient.
                        coords[0] = 0;
                        coords[1] = 32767;
                        coords[2] = 65535;
                        if (colour) {
                            alignas(16) uint32_t want[256], got[256];
                            gradientLookupColourTileRef(coords, reinterpret_cast<uint32_t*>(g->data), &p, want);
                            gradientLookupColourTileSse2(coords, reinterpret_cast<uint32_t*>(g->data), &p, got);
                            ASSERT_EQ(memcmp(want, got, sizeof want), 0) << s.lw << "x" << s.lh << " d" << d << " p" << pos;
                        } else {
                            alignas(16) uint16_t want[256], got[256];
                            gradientLookupGreyTileRef(coords, reinterpret_cast<uint16_t*>(g->data), &p, want);
                            gradientLookupGreyTileSse2(coords, reinterpret_cast<uint16_t*>(g->data), &p, got);
                            ASSERT_EQ(memcmp(want, got, sizeof want), 0) << s.lw << "x" << s.lh << " d" << d << " p" << pos;
                        }
                    }
                }
}

// Runs the grey kernel over one 16 x 16 coordinate tile through the kernel entry, as a job would.
std::vector<uint16_t> lookGrey(TestImage& g, uint32_t d, float pos, const std::vector<uint16_t>& values) {
    // Both images are 16 x 16, a single tile of 256 samples or 512 bytes, so values must hold at
    // least 256 entries. Copying raw bytes in and out keeps entry i of the result matched to entry
    // i of values without any tile addressing.
    TestImage coords(4, 4, FormatL16), out(4, 4, FormatL16);
    memcpy(coords->data, values.data(), 512);
    auto job = makeTestJob(gradientLookupGreyKernel, OpGradientLookupGrey, out.get(), coords.get(), g.get());
    // The job receives the direction and position alone. No scale or fixed coordinate is set here,
    // unlike in the tests that call the tile functions with prepared parameters.
    auto* jp = jobParams<GradientLookupParams>(job.get());
    jp->direction = d;
    jp->position = pos;
    runTiles(job.get());
    std::vector<uint16_t> r(256);
    memcpy(r.data(), out->data, 512);
    return r;
}

TEST(GradientLookupKernel, EndsOfTheCoordinateAndPositionSampleExactPixels) {
    TestImage g(6, 4, FormatL16);  // 64 x 16
    std::mt19937 rng(3);
    randomFill(g, rng, 0x7FFF);
    // The first half of the tile holds coordinate 0 and the second half 32767, so one run checks
    // both ends of the gradient.
    std::vector<uint16_t> ends(256, 0);
    for (int i = 128; i < 256; ++i) ends[i] = 32767;
    struct Case { uint32_t d; float pos; uint32_t atZeroX, atZeroY, atTopX, atTopY; };
    const Case cases[] = {
        {0, 0.0f, 0, 0, 63, 0},   // along the first row: first and last column
        {0, 1.0f, 0, 15, 63, 15}, // along the last row
        {1, 0.0f, 0, 0, 0, 15},   // down the first column
        {1, 1.0f, 63, 0, 63, 15}, // down the last column
    };
    for (const Case& c : cases) {
        const std::vector<uint16_t> r = lookGrey(g, c.d, c.pos, ends);
        for (int i = 0; i < 256; ++i) {
            // No tolerance is allowed, because both ends must fall on a whole pixel with nothing
            // blended in from a neighbour. With 64 columns, 32767 scales to 63 * 65536, which is
            // column 63 with a zero fraction.
            const uint16_t want = i < 128 ? getTiled<uint16_t>(g.get(), c.atZeroX, c.atZeroY)
                                          : getTiled<uint16_t>(g.get(), c.atTopX, c.atTopY);
            ASSERT_EQ(r[i], want) << c.d << " " << c.pos << " " << i;
        }
    }
}

TEST(GradientLookupKernel, BlackToWhiteGradientGivesTheCoordinateBack) {
    TestImage g(8, 4, FormatL16);
    // Each column holds its share of 32767 rounded to a whole number: column 1 holds 128 for
    // 128.498. All rows are alike, so the row that is sampled does not matter.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 256; ++x) putTiled<uint16_t>(g, x, y, uint16_t(std::lround(x * 32767.0 / 255)));
    std::vector<uint16_t> values(256);
    int worst = 0;
    // Runs through all 32768 coordinates in 128 tiles of 256 and keeps the largest error. The
    // bound of 3 leaves room for the rounded columns and for the rounding of the blend.
    for (uint32_t base = 0; base < 32768; base += 256) {
        for (uint32_t i = 0; i < 256; ++i) values[i] = uint16_t(base + i);
        const std::vector<uint16_t> r = lookGrey(g, 0, 0.0f, values);
        for (uint32_t i = 0; i < 256; ++i) worst = std::max(worst, std::abs(int(r[i]) - int(values[i])));
    }
    EXPECT_LE(worst, 3);
}

TEST(GradientLookupKernel, ColourChannelsBlendBetweenNeighbours) {
    TestImage g(4, 4, FormatRGBA8);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) putTiled<uint32_t>(g, x, y, x == 0 ? 0x00000000u : 0xFFFFFFFFu);
    TestImage coords(4, 4, FormatL16), out(4, 4, FormatRGBA8);
    // Half way between column 0 and column 1: 32767 / 15 / 2.
    auto* c = reinterpret_cast<uint16_t*>(coords->data);
    for (int i = 0; i < 256; ++i) c[i] = 1092;
    auto job = makeTestJob(gradientLookupColourKernel, OpGradientLookupColour, out.get(), coords.get(), g.get());
    // The job's parameters are left as makeTestJob made them, and the expected value is worked out
    // for direction 0 and position 0.
    runTiles(job.get());
    const GradientLookupParams p = prepared(0, 0.0f, g.get());
    // With 16 columns the scale is about 30.0009, so 1092 lands just below 32768, half a column.
    // The top eight bits of the fraction give 127, the weight becomes 127 * 257 = 32639, and 255 *
    // 32639 >> 16 gives 126.
    const int32_t t = int32_t(1092.0f * p.scale);
    const uint32_t w = uint32_t((t >> 8) & 255) * 257, v = (255 * w) >> 16;
    uint32_t px;
    memcpy(&px, out->data, 4);
    // The multiplication copies v into all four bytes, so alpha has to blend just like the colour
    // channels.
    EXPECT_EQ(px, v * 0x01010101u);
    EXPECT_GT(v, 120u);
    EXPECT_LT(v, 135u);
}

TEST(GradientLookupKernel, MissingOrMismatchedGradientGivesZeroTiles) {
    TestImage coords(4, 4, FormatL16), out(4, 4, FormatL16), colourGradient(4, 4, FormatRGBA8);
    // The output starts as 0xAB and is refilled after each run, so zeros can only come from the
    // run being checked. The colour gradient is all 0xFF, so sampling it as grey would leave bytes
    // other than zero.
    memset(out->data, 0xAB, out.bytes());
    memset(colourGradient->data, 0xFF, colourGradient.bytes());
    for (ImageBuffer* g : {static_cast<ImageBuffer*>(nullptr), &emptyImage, colourGradient.get()}) {
        auto job = makeTestJob(gradientLookupGreyKernel, OpGradientLookupGrey, out.get(), coords.get(), g);
        runTiles(job.get());
        for (size_t i = 0; i < out.bytes(); ++i) ASSERT_EQ(out->data[i], 0) << i;
        memset(out->data, 0xAB, out.bytes());
    }
}

// ---- whole nodes --------------------------------------------------------------------------------

// The node's result from the rendered coordinate and gradient images through the reference.
std::vector<uint32_t> expected(const Picture& coords, const Picture& gradient, bool colour, uint32_t d, float pos) {
    // TestImage wants logarithms, so the sides must be powers of two, and the loops below also
    // need at least 16 pixels each way to cover a whole tile.
    const uint32_t lw = uint32_t(std::log2(coords.width)), lh = uint32_t(std::log2(coords.height));
    const uint32_t gw = uint32_t(std::log2(gradient.width)), gh = uint32_t(std::log2(gradient.height));
    TestImage c(lw, lh, FormatL16), g(gw, gh, colour ? FormatRGBA8 : FormatL16), out(lw, lh, colour ? FormatRGBA8 : FormatL16);
    for (uint32_t y = 0; y < coords.height; ++y)
        for (uint32_t x = 0; x < coords.width; ++x) putTiled<uint16_t>(c, x, y, uint16_t(coords.at(x, y)));
    for (uint32_t y = 0; y < gradient.height; ++y)
        for (uint32_t x = 0; x < gradient.width; ++x) {
            if (colour) putTiled<uint32_t>(g, x, y, gradient.at(x, y));
            else putTiled<uint16_t>(g, x, y, uint16_t(gradient.at(x, y)));
        }
    const GradientLookupParams p = prepared(d, pos, g.get());
    // Coordinates and output have the same size, so each output tile is computed from the
    // coordinate tile at the same place, while the whole gradient is open to every tile.
    for (uint32_t ty = 0; ty < coords.height / 16; ++ty)
        for (uint32_t tx = 0; tx < coords.width / 16; ++tx) {
            const auto* src = reinterpret_cast<const uint16_t*>(tileAddress(c.get(), tx, ty));
            if (colour)
                gradientLookupColourTileRef(src, reinterpret_cast<uint32_t*>(g->data), &p,
                                            reinterpret_cast<uint32_t*>(tileAddress(out.get(), tx, ty)));
            else
                gradientLookupGreyTileRef(src, reinterpret_cast<uint16_t*>(g->data), &p,
                                          reinterpret_cast<uint16_t*>(tileAddress(out.get(), tx, ty)));
        }
    // Reads the tiled result back row by row, the order of Picture::px, so the caller can compare
    // the two lists directly.
    std::vector<uint32_t> r;
    for (uint32_t y = 0; y < coords.height; ++y)
        for (uint32_t x = 0; x < coords.width; ++x)
            r.push_back(colour ? getTiled<uint32_t>(out.get(), x, y) : getTiled<uint16_t>(out.get(), x, y));
    return r;
}

TEST(GradientLookupNode, SamplesTheGradientAsTheReference) {
    std::mt19937 rng(39);
    std::vector<uint32_t> coords(32 * 16), palette(64 * 16), greys(64 * 16);
    for (uint32_t& v : coords) v = rng() & 0xFFFF;
    for (uint32_t& v : palette) v = rng();
    for (uint32_t& v : greys) v = rng() & 0xFFFF;
    struct Case { const char* format; const char* gradient; const char* fields; bool colour; uint32_t d; float pos; };
    const Case cases[] = {
        {"colour", "pal", "\"position\":0.5", true, 0, 0.5f},
        {"colour", "pal", "\"direction\":\"y\",\"position\":\"0.2 + 0.05\"", true, 1, 0.25f},
        {"colour", "pal", "", true, 0, 0.0f},
        {"grey", "grey_pal", "\"position\":1", false, 0, 1.0f},
        {"grey", "grey_pal", "\"direction\":\"y\",\"position\":0.7", false, 1, 0.7f},
    };
    for (const Case& c : cases) {
        Engine e;
        // The optional fields bring their own comma only when they are not empty, which keeps the
        // JSON valid for the case that relies on the default direction and position.
        const std::string nodes = greyBitmap("coords", 32, 16, coords) + "," + colourBitmap("pal", 64, 16, palette) + "," +
                                  greyBitmap("grey_pal", 64, 16, greys) +
                                  ",{\"name\":\"look\",\"type\":\"gradient_lookup\",\"format\":\"" + c.format +
                                  "\",\"size\":[32,16],\"inputs\":[\"coords\",\"" + c.gradient + "\"]" + (*c.fields ? "," : "") +
                                  c.fields + "}";
        const std::string out = c.colour ? "rgba8" : "l16";
        ASSERT_TRUE(e.compile("{\"nodes\":[" + nodes + "],\"outputs\":[{\"id\":1,\"node\":\"look\",\"format\":\"" + out +
                              "\",\"mipmaps\":1},{\"id\":2,\"node\":\"coords\",\"format\":\"l16\",\"mipmaps\":1},"
                              "{\"id\":3,\"node\":\"" + c.gradient + "\",\"format\":\"" + out + "\",\"mipmaps\":1}]}"));
        const Picture got = e.render(0, !c.colour);
        // The coordinates and the gradient are outputs too, so the model starts from the images as
        // the engine renders them, and any change made while loading the bitmaps affects both
        // sides alike.
        const Picture cp = e.render(1, true), gp = e.render(2, !c.colour);
        EXPECT_EQ(got.px, expected(cp, gp, c.colour, c.d, c.pos)) << c.format << " " << c.fields;
    }
}

TEST(GradientLookupNode, GradientOfTheOtherFormatIsConverted) {
    std::vector<uint32_t> ramp(16 * 16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) ramp[y * 16 + x] = x * 4369;  // 0 .. 65535
    // Every coordinate is at the top of its range and the ramp varies along x alone, so each pixel
    // must come from the white last column.
    std::vector<uint32_t> coords(16 * 16, 65535);
    Engine e;
    ASSERT_TRUE(e.compile("{\"nodes\":[" + greyBitmap("c", 16, 16, coords) + "," + greyBitmap("ramp", 16, 16, ramp) +
                          ",{\"name\":\"look\",\"type\":\"gradient_lookup\",\"size\":16,\"inputs\":[\"c\",\"ramp\"]}],"
                          "\"outputs\":[{\"id\":1,\"node\":\"look\",\"format\":\"rgba8\",\"mipmaps\":1}]}"));
    // The last column of the grey ramp, widened to opaque grey colour.
    for (uint32_t v : e.render(0, false).px) ASSERT_EQ(v, 0xFFFFFFFFu);
}

TEST(GradientLookupWriter, RefusesWhatTheEngineWouldMisread) {
    const std::string bm = greyBitmap("c", 16, 16, std::vector<uint32_t>(256, 0)) + "," + greyBitmap("g", 16, 16, std::vector<uint32_t>(256, 0));
    // Each entry has one fault: a missing gradient input, a position above 1, an unknown
    // direction, and a field the node does not have. The bitmaps c and g are both present, so the
    // inputs can be resolved.
    const char* bad[] = {"\"inputs\":[\"c\"]", "\"inputs\":[\"c\",\"g\"],\"position\":1.5",
                         "\"inputs\":[\"c\",\"g\"],\"direction\":\"z\"", "\"inputs\":[\"c\",\"g\"],\"row\":0"};
    for (const char* f : bad)
        EXPECT_ANY_THROW(morva::authoring::compileGraph(
            "{\"nodes\":[" + bm + ",{\"name\":\"l\",\"type\":\"gradient_lookup\"," + f + "}],\"outputs\":[{\"id\":1,\"node\":\"l\"}]}", "t.json"))
            << f;
}

}  // namespace
