// Shape list kernel (family 24): coverage on small canvases against hand-counted pixels, the tile
// kernel against the per-pixel reference on random strips (edges, far and NaN points included),
// colour commands, skipped commands, lists cut short, and a tile handed in as a chain's scratch
// tile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "format/tiled.h"
#include "nodes/generators/shape_list.h"
#include "support/graph_engine.h"
#include "support/kernel_runner.h"

namespace morva {
namespace {

using test::TestImage;
using test::pixel;

// ---- lists ----------------------------------------------------------------------------------------

struct List {
    // The list under construction, as the raw bytes a kernel reads; the builder methods append to
    // it and return the object, so calls can be chained.
    std::vector<uint8_t> b;
    // Appends the word low byte first, whatever the byte order of the host: 0x00008003 becomes 03
    // 80 00 00.
    List& word(uint32_t w) {
        for (int k = 0; k < 4; ++k) b.push_back(uint8_t(w >> (8 * k)));
        return *this;
    }
    // Copies the bit pattern instead of converting the number, so NaN and infinity reach the
    // kernel unchanged.
    List& f(float v) {
        uint32_t u;
        memcpy(&u, &v, 4);
        return word(u);
    }
    // Writes the opcode, the point count and then x, y for each point. The count comes from the
    // points given, so a list whose count disagrees with its data has to be built with word() and
    // f().
    List& strip(std::initializer_list<std::pair<float, float>> pts) {
        word(ShapeStrip).word(uint32_t(pts.size()));
        for (auto p : pts) f(p.first).f(p.second);
        return *this;
    }
    // The opcode fills the low byte and red, green and blue follow in bytes 1 to 3. Channels are
    // not masked, so each must be 0..255; a larger value would spill into the next channel.
    List& colour(uint32_t r, uint32_t g, uint32_t bl) { return word(ShapeColour | r << 8 | g << 16 | bl << 24); }
    List& end() { return word(ShapeEnd); }
};

// Fills the target with `background` and paints `list` (its bytes, or `limit` of them) over it.
void paint(const KernelEntry* table, ImageBuffer* out, const std::vector<uint8_t>& list, uint32_t background,
           size_t limit = SIZE_MAX) {
    // The format decides everything below: four bytes per pixel and the colour opcode for RGBA8,
    // two bytes and the grey opcode otherwise.
    const bool colour = imageFormat(out) == FormatRGBA8;
    // Fills the storage in memory order, which works for a uniform background without knowing the
    // tile layout. A 16 x 16 RGBA8 image has 1024 bytes, and 1024 >> 2 gives its 256 pixels. For
    // grey, only the first two bytes of the background are used.
    for (size_t i = 0; i < (imageBytes(out) >> (colour ? 2 : 1)); ++i) {
        if (colour) memcpy(out->data + 4 * i, &background, 4);
        else memcpy(out->data + 2 * i, &background, 2);
    }
    const uint32_t op = colour ? OpShapeListColour : OpShapeListGrey;
    auto job = test::makeTestJob(table[opcodeVariant(op)].kernel, op, out);
    ShapeListParams* p = jobParams<ShapeListParams>(job.get());
    // The job gets a bare pointer, so the list must live until runTiles returns. A temporary
    // passed by a caller does, since it lasts to the end of the full call expression.
    p->list = list.data();
    // The default limit of SIZE_MAX selects the whole list, and the minimum keeps a limit from
    // reaching past the vector.
    p->bytes = std::min(limit, list.size());
    test::runTiles(job.get());
}

// The image as rows of '#' (painted with `value`) and '.' (anything else).
std::vector<std::string> picture(const ImageBuffer* img, uint32_t value) {
    // Pixels are fetched by coordinate, so the rows read left to right and top to bottom even
    // though the image is stored in tiles. A failed comparison then prints the shape itself.
    std::vector<std::string> rows;
    for (uint32_t y = 0; y < imageHeight(img); ++y) {
        std::string r;
        for (uint32_t x = 0; x < imageWidth(img); ++x) r += pixel(img, x, y) == value ? '#' : '.';
        rows.push_back(r);
    }
    return rows;
}
// Counts through picture(), so the count and the row comparison share one idea of a painted pixel.
// A background equal to the value would be counted too.
uint32_t countPainted(const ImageBuffer* img, uint32_t value) {
    uint32_t n = 0;
    for (const std::string& r : picture(img, value))
        for (char c : r) n += c == '#';
    return n;
}

// The top byte is alpha: painting sets it to 255, as the command tests show with colour (1, 2, 3)
// giving 0xFF030201.
constexpr uint32_t kWhite = 0xFFFFFFFFu;  // colour command (255, 255, 255) paints this

// ---- coverage --------------------------------------------------------------------------------------

// A pixel is covered when its centre lies inside by the edge rules: rows whose centre is in
// (min y, max y], columns from the rounded crossing on.
TEST(ShapeListCoverage, SmallCanvasesCountTheCoveredCentres) {
    // lw and lh are base-2 logarithms of the size, so 4, 4 is 16 x 16 and 5, 4 is 32 x 16. The
    // last field is the number of covered pixels, counted by hand.
    struct Case { const char* what; List list; uint32_t lw, lh, painted; };
    // Two counts worked out: the bar spans x 4 to 12 and y 4 to 8 in pixels, so 8 * 4 = 32. In the
    // triangle, row y covers columns 0 to y, so the rows add up to 1 + 2 + ... + 16 = 136.
    std::vector<Case> cases = {
        {"whole image from the four corners", List().colour(255, 255, 255).strip({{0, 0}, {1, 0}, {0, 1}, {1, 1}}), 4, 4, 256},
        {"whole 32 x 16 image", List().colour(255, 255, 255).strip({{0, 0}, {1, 0}, {0, 1}, {1, 1}}), 5, 4, 512},
        {"left half", List().colour(255, 255, 255).strip({{0, 0}, {0.5f, 0}, {0, 1}, {0.5f, 1}}), 4, 4, 128},
        {"a centred 8 x 4 bar", List().colour(255, 255, 255).strip({{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0.5f}, {0.75f, 0.5f}}), 4, 4, 32},
        {"rows through pixel centres: (0.5/16, 1.5/16] holds one centre", List().colour(255, 255, 255).strip({{0, 0.5f / 16}, {1, 0.5f / 16}, {0, 1.5f / 16}, {1, 1.5f / 16}}), 4, 4, 16},
        {"right half of 32 x 32 across four tiles", List().colour(255, 255, 255).strip({{0.5f, 0}, {1, 0}, {0.5f, 1}, {1, 1}}), 5, 5, 512},
        {"lower-left triangle of a square: the diagonal counts once", List().colour(255, 255, 255).strip({{0, 0}, {0, 1}, {1, 1}}), 4, 4, 136},
        {"two points draw nothing", List().colour(255, 255, 255).strip({{0, 0}, {1, 1}}), 4, 4, 0},
        {"a strip wholly outside", List().colour(255, 255, 255).strip({{1.2f, 0}, {2, 0}, {1.2f, 1}, {2, 1}}), 4, 4, 0},
        {"a strip past every edge still covers the image", List().colour(255, 255, 255).strip({{-3, -3}, {4, -3}, {-3, 4}, {4, 4}}), 5, 4, 512},
    };
    // The loop takes each case by non-const reference because the end command is appended here,
    // which keeps it out of the table rows.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestImage fast(c.lw, c.lh, FormatRGBA8), ref(c.lw, c.lh, FormatRGBA8);
        c.list.end();
        // Both images start at 0, which differs from white, so an unpainted pixel cannot be
        // mistaken for a painted one.
        paint(kFamily24, fast.get(), c.list.b, 0);
        paint(kFamily24Reference, ref.get(), c.list.b, 0);
        // The count ties the tile kernel to a number that neither kernel produced; the comparison
        // after it catches a shape of the right size in the wrong place.
        EXPECT_EQ(countPainted(fast.get(), kWhite), c.painted);
        EXPECT_EQ(picture(fast.get(), kWhite), picture(ref.get(), kWhite));
    }
}

TEST(ShapeListCoverage, TheLeftHalfCoversColumnsZeroToSeven) {
    TestImage out(4, 4, FormatL16);
    // A grey value v is painted as v << 7 | v >> 1, so 255 becomes 32640 + 127 = 32767. Green and
    // blue stay 0 because grey takes its value from the red byte alone. The count of 128 would
    // also fit the right half; this test fixes the columns.
    paint(kFamily24, out.get(), List().colour(255, 0, 0).strip({{0, 0}, {0.5f, 0}, {0, 1}, {0.5f, 1}}).end().b, 7);
    for (const std::string& row : picture(out.get(), (255 << 7) | 127)) EXPECT_EQ(row, "########........");
}

// ---- the tile kernel against the reference ---------------------------------------------------------

TEST(ShapeListKernels, MatchThePerPixelReference) {
    // The seed is fixed, so the random sequence starts from the same state on every run and a
    // failing round can be found again.
    std::mt19937 rng(24);
    // Coordinates run past 0..1 on both sides, so many strips cross the image edges and need
    // clipping.
    std::uniform_real_distribution<float> near(-0.3f, 1.3f), cell(0, 1);
    // Counts from 0 to 9 include strips of fewer than three points, which must draw nothing in
    // both kernels.
    std::uniform_int_distribution<uint32_t> byte(0, 255), count(0, 9);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Size { uint32_t lw, lh; };
    // Logarithms again: 16 x 16, 32 x 16, 16 x 64 and 64 x 32. The oblong sizes would expose
    // swapped axes or a wrong tile stride.
    const Size sizes[] = {{4, 4}, {5, 4}, {4, 6}, {6, 5}};
    for (uint32_t fmt : {uint32_t(FormatL16), uint32_t(FormatRGBA8)})
        for (const Size& s : sizes)
            for (int round = 0; round < 40; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                List l;
                // One to four strips per list, each with its own colour, so that overlaps also
                // check the painting order.
                const int strips = 1 + round % 4;
                for (int k = 0; k < strips; ++k) {
                    l.colour(byte(rng), byte(rng), byte(rng));
                    const uint32_t n = count(rng);
                    l.word(ShapeStrip).word(n);
                    for (uint32_t i = 0; i < n; ++i) {
                        float x = near(rng), y = near(rng);
                        // Picks a special form for some points, and adding the round shifts which
                        // point gets it. In round 0, points 0 to 5 take cases 0 to 5 in turn:
                        // snapped x, snapped y, diagonal, NaN, infinity and 1e9. Remainders 6 to
                        // 10 leave the point as drawn.
                        switch ((round + i) % 11) {
                        // Multiples of 1/16 fall on pixel edges at each width used here (16, 32
                        // and 64).
                        case 0: x = std::round(x * 16) / 16; break;           // on pixel edges
                        // At height 64 this gives y = k + 0.5 in pixels, exactly where the
                        // half-open row rule decides which of two touching shapes owns the row.
                        case 1: y = (std::floor(y * 64) + 0.5f) / 64; break;  // on pixel centres
                        case 2: y = x; break;                                 // diagonals
                        case 3: if (round % 5 == 0) x = nan; break;
                        case 4: if (round % 7 == 0) y = inf; break;
                        // Finite but far outside: such a value overflows a 32-bit fixed-point
                        // coordinate unless the kernel limits it first.
                        case 5: if (round % 3 == 0) x = 1e9f; break;
                        default: break;
                        }
                        l.f(x).f(y);
                    }
                }
                // True for rounds 4, 9, 14 and so on, 8 of the 40.
                if (round % 5 == 4) {
                    // past what the prepare call converts once: every tile converts the points itself
                    l.colour(byte(rng), byte(rng), byte(rng)).word(ShapeStrip).word(30);
                    for (int i = 0; i < 30; ++i) l.f(near(rng)).f(near(rng));
                }
                l.end();
                TestImage fast(s.lw, s.lh, fmt), ref(s.lw, s.lh, fmt);
                // The background is not zero and is the same for both kernels, so a difference can
                // come only from what they paint.
                paint(kFamily24, fast.get(), l.b, 0x12345678);
                paint(kFamily24Reference, ref.get(), l.b, 0x12345678);
                // Compares the stored bytes directly, so both kernels must agree bit for bit. The
                // assertion leaves the test at the first mismatch, and the trace names the round.
                ASSERT_EQ(memcmp(fast->data, ref->data, fast.bytes()), 0);
            }
}

// ---- commands ---------------------------------------------------------------------------------------

TEST(ShapeListCommands, ColoursSkipsAndOrder) {
    const std::vector<std::pair<float, float>> whole = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    // Covers every pixel, so a case can check one expected value across the image. The points are
    // passed one by one because strip() takes an initializer list, which a vector cannot become.
    auto full = [&](List& l) { return l.strip({whole[0], whole[1], whole[2], whole[3]}); };
    struct Case { const char* what; List list; uint32_t format, expected; };
    // In the grey cases only byte 1 counts: 0x00008003 holds 0x80 there, and 128 << 7 | 64 =
    // 16448. Most lists have no end command, so these cases also check that the walk stops when
    // the bytes run out.
    std::vector<Case> cases;
    { List l; l.word(0x00FF0003); full(l); cases.push_back({"colour 0x00FF0003", l, FormatRGBA8, 0xFF00FF00u}); }
    { List l; l.word(0x00008003); full(l); cases.push_back({"grey 0x00008003", l, FormatL16, 16448}); }
    { List l; l.word(0xFFFFFF03); full(l); cases.push_back({"grey takes byte 1 only", l, FormatL16, 32767}); }
    { List l; full(l); cases.push_back({"the paint starts at 0", l, FormatRGBA8, 0}); }
    { List l; l.colour(9, 9, 9).word(5).word(0xFFFFFFFF).word(ShapeStrip).word(3); full(l);
      // The four words include the opcode itself. The last two look like the start of a
      // three-point strip, so a walk that skipped too little would take them for a command and
      // misread what follows.
      cases.push_back({"opcode 5 is skipped with its 4 words", l, FormatRGBA8, 0xFF090909u}); }
    { List l; l.colour(1, 2, 3).word(2).word(3);
      // Here word 1 counts pairs: 2 + 2 * 3 = 8 words, of which the loop writes the last six. They
      // are strip opcodes, so stopping short inside them would start a false strip.
      for (int i = 0; i < 6; ++i) l.word(ShapeStrip);
      full(l); cases.push_back({"opcode 2 with word 1 = 3 skips 8 words", l, FormatRGBA8, 0xFF030201u}); }
    { List l; l.colour(10, 0, 0); full(l); l.colour(20, 0, 0); full(l);
      // The second colour is 20, or 0x14 in the red byte; 0x0A would mean that the first strip had
      // won.
      cases.push_back({"later strips paint over earlier ones", l, FormatRGBA8, 0xFF000014u}); }
    { List l; l.colour(10, 0, 0); full(l); l.end().colour(20, 0, 0); full(l);
      // The commands after the end are well formed and would paint 0x14, so a result of 0x0A shows
      // that they were not run.
      cases.push_back({"opcode 0 ends the list", l, FormatRGBA8, 0xFF00000Au}); }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestImage out(4, 4, c.format);
        // No case expects 0x5555, so a pixel that the strip missed fails the comparison.
        paint(kFamily24, out.get(), c.list.b, 0x5555);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(pixel(out.get(), x, y), c.expected);
    }
}

// Counts past the data and lists cut short end the walk: what was painted stays, nothing is read
// beyond the bytes given (the sanitizers watch the exact-size buffers).
TEST(ShapeListCommands, ListsCutShortPaintWhatCameBefore) {
    List head;
    // Paints the left half white, 8 * 16 = 128 pixels, and leaves the list open so that each tail
    // follows directly.
    head.colour(255, 255, 255).strip({{0, 0}, {0.5f, 0}, {0, 1}, {0.5f, 1}});
    struct Case { const char* what; std::vector<uint8_t> tail; uint32_t painted; };
    List bigStrip, bigSkip, halfPoint;
    // The strip promises 4294967295 points and brings two. In 32-bit arithmetic 2 + 2 * 0xFFFFFFFF
    // wraps to 0, so a length check done in that width would accept it.
    bigStrip.colour(0, 0, 0).word(ShapeStrip).word(0xFFFFFFFF).f(0.5f).f(0).f(1).f(0);
    // Doubling 0x80000000 in 32 bits gives 0, which would make this long command look short.
    bigSkip.word(0x77).word(0x80000000);
    // Three points need six floats and five are written, so the shortage is a single word at the
    // very end.
    halfPoint.word(ShapeStrip).word(3).f(0.5f).f(0).f(1).f(0).f(0.5f);  // the last point's y is missing
    const Case cases[] = {
        {"a strip whose count runs past the data", bigStrip.b, 128},
        {"a skipped command of huge length", bigSkip.b, 128},
        {"a strip one word short", halfPoint.b, 128},
        {"a lone opcode byte", {1}, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Joins bytes, not words, because the last tail is one byte long and leaves the list at a
        // length that is not a multiple of four.
        std::vector<uint8_t> joined = head.b;
        joined.insert(joined.end(), c.tail.begin(), c.tail.end());
        // built from a range: exactly the list's bytes on the heap, so a read past them is caught
        const std::vector<uint8_t> list(joined.begin(), joined.end());
        TestImage out(4, 4, FormatRGBA8);
        paint(kFamily24, out.get(), list, 0);
        EXPECT_EQ(countPainted(out.get(), kWhite), c.painted);
    }
    // and no bytes at all
    TestImage out(4, 4, FormatL16);
    // The pointer is valid but the limit is 0, so the head's strip must not be painted and all 256
    // pixels keep the background value 3.
    paint(kFamily24, out.get(), head.b, 3, 0);
    EXPECT_EQ(countPainted(out.get(), 3), 256u);
}

// A tile called with a scratch tile of a chain paints over the background the target holds.
TEST(ShapeListKernels, ScratchTilesStartFromTheTargetsPixels) {
    TestImage out(4, 4, FormatRGBA8);
    // Each pixel holds its own position in storage, so a copied pixel shows where it came from.
    // The values stay below 256 and cannot equal white.
    for (uint32_t i = 0; i < 256; ++i) memcpy(out->data + 4 * i, &i, 4);
    const std::vector<uint8_t> list = List().colour(255, 255, 255).strip({{0, 0}, {0.5f, 0}, {0, 1}, {0.5f, 1}}).end().b;
    // The kernel is called directly instead of through runTiles, because the test has to choose
    // the target tile. The table index and the opcode must name the same variant.
    auto job = test::makeTestJob(kFamily24[2].kernel, OpShapeListColour, out.get());
    ShapeListParams* p = jobParams<ShapeListParams>(job.get());
    p->list = list.data();
    p->bytes = list.size();
    auto frame = std::make_unique<KernelFrame>();
    // Clears the scratch tiles as well, so a kernel that painted without first copying the
    // background would leave zeros where the indices are expected.
    memset(frame.get(), 0, sizeof(KernelFrame));
    frame->job = job.get();
    // The prepare call has to come before the tile call, and both use the same frame and job.
    frame->mode = ModePrepare;
    job->kernel(frame.get());
    frame->mode = ModeTile;
    // Redirects the output from the image to a scratch tile inside the frame; the image then
    // serves only as the source of the background.
    frame->targetTile = frame->chainTiles[1];
    job->kernel(frame.get());
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            uint32_t v;
            memcpy(&v, frame->chainTiles[1] + 4 * pixelInTile(x, y), 4);
            // The strip covers columns 0 to 7. From column 8 on, the value must be the index that
            // the target held at the same place.
            EXPECT_EQ(v, x < 8 ? kWhite : pixelInTile(x, y));
        }
}

// A grey word holds the same 16-bit pixel twice, and only the first component counts: 0.5 * 32767
// + 0.5 = 16384. Colour packs red lowest and alpha highest, so 0.2 becomes 51 = 0x33 in the top
// byte. Values are clamped to 0..1 and NaN becomes 0.
TEST(ShapeListSetup, BackgroundWords) {
    struct Case { float c[4]; bool colour; uint32_t word; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{0.5f, 0, 0, 0}, false, 16384 | 16384u << 16},
        {{1.5f, 0, 0, 0}, false, 32767 | 32767u << 16},
        {{nan, 0, 0, 0}, false, 0},
        {{-1, 0, 0, 0}, false, 0},
        {{1, 0.5f, 0, 1}, true, 0xFF0080FFu},
        {{nan, 2, -3, 0.2f}, true, 0x3300FF00u},
    };
    for (const Case& c : cases) EXPECT_EQ(shapeBackgroundWord(c.c, c.colour), c.word);
}


// ---- end to end through the exports -------------------------------------------------------------

const char* kDecalGraph = R"J({
  "inputs": [{"name": "level", "id": 1, "type": "float", "default": 0.25}],
  "nodes": [
    {"name": "wall", "type": "pixel", "size": 64, "program": "vec4(fract(x * 3), 0.4, fract(y * 2), 1)"},
    {"name": "decal", "type": "shape_list", "size": 64, "inputs": ["wall"], "shapes": [
      {"color": [1, 0, 0], "strip": [[0, 0], [0.5, 0], [0, 0.5], [0.5, 0.5]]},
      {"color": [0, 0.5, 1], "strip": [[0.25, 0.2], [0.9, 0.35], [0.3, 0.8]]}]},
    {"name": "mask", "type": "shape_list", "format": "grey", "size": [32, 16], "background": "level * 2",
     "shapes": [{"color": 1, "strip": [[-0.1, 0.5], [0.5, -0.2], [1.1, 0.5], [0.5, 1.2]]}]},
    {"name": "plain", "type": "shape_list", "size": 16, "background": [0, 0, 1, 0.5], "shapes": [
      {"color": [1, 1, 1], "strip": [[0.5, 0], [1, 0], [0.5, 1]]}]}
  ],
  "outputs": [{"id": 1, "node": "wall", "format": "rgba8"}, {"id": 2, "node": "decal", "format": "rgba8"},
              {"id": 3, "node": "mask", "format": "l16"}, {"id": 4, "node": "plain", "format": "rgba8"}]
})J";

// The reference kernel over a background (as delivered) with the list written here.
test::Delivered expectedShapes(const test::Delivered& background, uint32_t lw, uint32_t lh, bool colour,
                               const std::vector<uint8_t>& list) {
    // lw and lh must match the size of the background, which is converted to tiles before the
    // kernel paints over it.
    TestImage out(lw, lh, colour ? FormatRGBA8 : FormatL16);
    background.toTiled(out.get());
    const uint32_t op = colour ? OpShapeListColour : OpShapeListGrey;
    auto job = test::makeTestJob(kFamily24Reference[opcodeVariant(op)].kernel, op, out.get());
    ShapeListParams* p = jobParams<ShapeListParams>(job.get());
    p->list = list.data();
    p->bytes = list.size();
    test::runTiles(job.get());
    return test::Delivered::fromTiled(out.get());
}

// Copies the low bytes of the value into each pixel, which relies on a little-endian host. The
// unit must not exceed 4, the size of the value.
test::Delivered uniformDelivered(uint32_t w, uint32_t h, uint32_t unit, uint32_t value) {
    test::Delivered d;
    d.width = w;
    d.height = h;
    d.unit = unit;
    d.bytes.resize(size_t(w) * h * unit);
    for (size_t i = 0; i < size_t(w) * h; ++i) memcpy(d.bytes.data() + i * unit, &value, unit);
    return d;
}

TEST(ShapeListNode, PaintsTheStripsOverItsBackground) {
    test::GraphRun run(kDecalGraph);
    // The wall is also an output of its own, so the exact background under the decal can be
    // fetched and handed to the reference.
    const test::Delivered wall = run.render(1);
    const test::Delivered decal = run.render(2);
    // Repeats the graph's shapes in the same order, since later strips cover earlier ones. The
    // component 0.5 is written as 128, which is 0.5 * 255 rounded.
    const std::vector<uint8_t> decalList = List()
        .colour(255, 0, 0).strip({{0, 0}, {0.5f, 0}, {0, 0.5f}, {0.5f, 0.5f}})
        .colour(0, 128, 255).strip({{0.25f, 0.2f}, {0.9f, 0.35f}, {0.3f, 0.8f}}).end().b;
    EXPECT_EQ(decal.bytes, expectedShapes(wall, 6, 6, true, decalList).bytes);
    // Pixel (5, 5) lies in the red square, which spans 0 to 32 both ways, and outside the second
    // shape.
    EXPECT_EQ(decal.at(5, 5), 0xFF0000FFu);
    EXPECT_EQ(decal.at(60, 60), wall.at(60, 60));  // no strip there: the copied background

    // grey, background from a routine: 0.5 -> 16384, doubled on the way out
    const std::vector<uint8_t> maskList =
        List().colour(255, 0, 0).strip({{-0.1f, 0.5f}, {0.5f, -0.2f}, {1.1f, 0.5f}, {0.5f, 1.2f}}).end().b;
    // The default level gives 0.25 * 2 = 0.5. The background is passed in delivered form, already
    // doubled, to match what expectedShapes takes.
    EXPECT_EQ(run.render(3).bytes, expectedShapes(uniformDelivered(32, 16, 2, 16384 << 1), 5, 4, false, maskList).bytes);
    // Changing the input must reach the background on the next render: 0.1 * 2 = 0.2 gives 6553,
    // delivered as 13106.
    run.setFloat(0, 0.1f);
    const test::Delivered mask = run.render(3);
    EXPECT_EQ(mask.at(0, 0), uint32_t(0.2f * 32767.0f + 0.5f) << 1);
    // The centre of row 8 is at y = 8.5 / 16 = 0.53, below the first triangle, which ends at 0.5.
    // This pixel is therefore painted by the strip's second triangle.
    EXPECT_EQ(mask.at(16, 8), 32767u << 1);

    const test::Delivered plain = run.render(4);
    EXPECT_EQ(plain.at(3, 3), 0x80FF0000u);   // (0, 0, 1, 0.5) packed
    EXPECT_EQ(plain.at(12, 3), 0xFFFFFFFFu);  // inside the triangle
}

// Damaged packages: a list offset past the end leaves the background alone, a strip whose count
// runs past the package paints nothing of it; neither reads outside the package.
void patchShapeRecord(std::vector<uint8_t>& b, int what) {
    // Finds the records by hand: the output count is at byte 2, the outputs take 12 bytes each
    // from byte 4, and then come the node count and one offset per node. With this graph's four
    // outputs, the node count is at byte 52 and the first offset at 56.
    const uint32_t outputs = uint32_t(b[2]) | uint32_t(b[3]) << 8;
    uint32_t nodes;
    memcpy(&nodes, b.data() + 4 + 12 * outputs, 4);
    for (uint32_t n = 0; n < nodes; ++n) {
        uint32_t at;
        memcpy(&at, b.data() + 8 + 12 * outputs + 4 * n, 4);
        if (b[at] != 11 || b[at + 1] != 0x66) continue;  // the 64 x 64 colour shape list
        uint32_t list;
        memcpy(&list, b.data() + at + 4, 4);
        if (what == 0) {
            // The offset is taken from the actual package size, so it stays out of bounds however
            // the graph changes.
            const uint32_t past = uint32_t(b.size()) + 64;
            memcpy(b.data() + at + 4, &past, 4);
        } else {
            const uint32_t huge = 0x7FFFFFFF;
            // Eight bytes in, because the colour command and the strip opcode take one word each
            // before the count.
            memcpy(b.data() + list + 8, &huge, 4);  // the count of the first strip
        }
    }
}

TEST(ShapeListNode, DamagedListsLeaveTheBackground) {
    void (*patches[])(std::vector<uint8_t>&) = {[](std::vector<uint8_t>& b) { patchShapeRecord(b, 0); },
                                                [](std::vector<uint8_t>& b) { patchShapeRecord(b, 1); }};
    for (auto patch : patches) {
        test::GraphRun run(kDecalGraph, patch);
        const test::Delivered wall = run.render(1);
        // The whole image must equal the wall. In the second case this also means that the intact
        // second strip is not reached, because the walk ends at the damaged count.
        EXPECT_EQ(run.render(2).bytes, wall.bytes);
    }
}


// Sets bits of byte `at` of every record of type `type` (the format selector, to ask for 8 bits).
void setRecordBits(std::vector<uint8_t>& b, uint8_t type, size_t at, uint8_t bits) {
    // Walks the node records as patchShapeRecord does, but matches on type alone. Bits are only
    // set, so any already set in that byte remain.
    const uint32_t outputs = uint32_t(b[2]) | uint32_t(b[3]) << 8;
    uint32_t nodes;
    memcpy(&nodes, b.data() + 4 + 12 * outputs, 4);
    for (uint32_t n = 0; n < nodes; ++n) {
        uint32_t rec;
        memcpy(&rec, b.data() + 8 + 12 * outputs + 4 * n, 4);
        if (b[rec] == type) b[rec + at] |= bits;
    }
}

TEST(ShapeListNode, AnEightBitResultIsZeroFilled) {
    const char* graph = R"J({
      "nodes": [{"name": "x", "type": "shape_list", "size": 32, "background": [1, 1, 1, 1],
                 "shapes": [{"color": [1, 0, 0], "strip": [[0, 0], [1, 0], [0, 1]]}]}],
      "outputs": [{"id": 1, "node": "x", "format": "l8"}]
    })J";
    // Type 11 is the shape list, and 0x08 sets the lower of the two selector bits. The change is
    // made in the package bytes, after the graph has been compiled.
    test::GraphRun run(graph, [](std::vector<uint8_t>& b) { setRecordBits(b, 11, 2, 0x08); });  // byte 2 bits 3..4
    const test::Delivered d = run.render(1);
    ASSERT_EQ(d.width, 32u);
    // The background is all ones and the shape is red, so bytes written from either would not be
    // zero.
    EXPECT_EQ(std::count(d.bytes.begin(), d.bytes.end(), 0), std::ptrdiff_t(d.bytes.size()));
}

// ---- the compiler's writer --------------------------------------------------------------------------

using test::compileError;
using test::expectWriterErrors;
using test::graphAround;

TEST(ShapeListWriter, RejectsWhatTheEngineWouldMisread) {
    // A valid strip shared by the cases that test another field, so that field is the only thing
    // wrong. It comes last in each shape because the text after it closes the braces.
    const std::string tri = R"("strip": [[0, 0], [1, 0], [0, 1]])";
    // Each entry gives a label, the node's JSON and a piece of the message it must cause. The
    // piece names the reason, so a node rejected for something else does not pass. The value 1e39
    // is a valid double but exceeds the largest float, about 3.4e38.
    expectWriterErrors({
        {"no shapes", R"({"name": "x", "type": "shape_list"})", "needs \"shapes\""},
        {"a strip of two points", R"({"name": "x", "type": "shape_list", "shapes": [{"color": [1, 1, 1], "strip": [[0, 0], [1, 1]]}]})",
         "three or more"},
        {"a point of three numbers", R"({"name": "x", "type": "shape_list", "shapes": [{"color": [1, 1, 1], "strip": [[0, 0, 0], [1, 0], [0, 1]]}]})",
         "two numbers"},
        {"a point beyond a float", R"({"name": "x", "type": "shape_list", "shapes": [{"color": [1, 1, 1], "strip": [[1e39, 0], [1, 0], [0, 1]]}]})",
         "beyond the range"},
        {"a colour above 1", std::string(R"({"name": "x", "type": "shape_list", "shapes": [{"color": [1, 2, 1], )" + tri + "}]}"),
         "in 0..1"},
        {"a colour with alpha", std::string(R"({"name": "x", "type": "shape_list", "shapes": [{"color": [1, 1, 1, 0.5], )" + tri + "}]}"),
         "painted opaque"},
        {"a list for a grey colour", std::string(R"({"name": "x", "type": "shape_list", "format": "grey", "shapes": [{"color": [1, 1, 1], )" + tri + "}]}"),
         "one number"},
        {"a shape without colour", std::string(R"({"name": "x", "type": "shape_list", "shapes": [{)" + tri + "}]}"), "\"color\""},
        {"a shape with another field", std::string(R"({"name": "x", "type": "shape_list", "shapes": [{"color": [1, 1, 1], "width": 2, )" + tri + "}]}"),
         "no field 'width'"},
        {"input and background", std::string(R"({"name": "x", "type": "shape_list", "inputs": ["c"], "background": [0, 0, 0, 1], "shapes": [{"color": [1, 1, 1], )" + tri + "}]}"),
         "exclude each other"},
        {"two inputs", std::string(R"({"name": "x", "type": "shape_list", "inputs": ["c", "g"], "shapes": [{"color": [1, 1, 1], )" + tri + "}]}"),
         "at most one image"},
        {"grey node over a colour image", std::string(R"({"name": "x", "type": "shape_list", "format": "grey", "inputs": ["c"], "shapes": [{"color": 1, )" + tri + "}]}"),
         "cannot read colour node"},
    });
}

}  // namespace
}  // namespace morva
