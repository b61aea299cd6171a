// Parameter readers over node records, computed sizes and the published node size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "params/node_decode.h"
#include "platform/platform.h"

using namespace morva;

namespace {

uint32_t bitsOf(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// A code section of routines that store two constant lanes: mov dword [rdx+0x20], a;
// mov dword [rdx+0x24], b; ret. Routine i starts at 15 * i.
struct Routines {
    ExecPages pages{};
    alignas(16) uint8_t area[512] = {};
    CodeState state{};
    explicit Routines(const std::vector<std::pair<float, float>>& lanes) {
        std::vector<uint8_t> code;
        for (auto [a, b] : lanes) {
            uint32_t wa = bitsOf(a), wb = bitsOf(b);
            const uint8_t r[15] = {0xC7, 0x42, 0x20, uint8_t(wa), uint8_t(wa >> 8), uint8_t(wa >> 16), uint8_t(wa >> 24),
                                   0xC7, 0x42, 0x24, uint8_t(wb), uint8_t(wb >> 8), uint8_t(wb >> 16), uint8_t(wb >> 24),
                                   0xC3};
            code.insert(code.end(), r, r + 15);
        }
        EXPECT_TRUE(execPagesCreate(pages, code.data(), code.size()));
        initCodeState(state, CodePackageView{nullptr, nullptr, 0, 16}, static_cast<const uint8_t*>(pages.base),
                      uint32_t(code.size()), nullptr, area);
    }
    ~Routines() { execPagesRelease(pages); }
    ParamCursor cursor(const std::vector<uint32_t>& words) {
        bytes.resize(words.size() * 4);
        if (!words.empty()) memcpy(bytes.data(), words.data(), bytes.size());
        return ParamCursor{bytes.data(), bytes.data() + bytes.size(), &state, false};
    }
    std::vector<uint8_t> bytes;
};

}  // namespace

TEST(NodeDecode, ComputedSizeRoundsToLog2Range) {
    struct Case { float w, h; uint8_t want; };
    const Case cases[] = {{-3.7f, 20.0f, 0x0F}, {2.5f, 2.49f, 0x32}, {NAN, 15.4f, 0x0F}, {9.0f, -0.6f, 0x90}};
    std::vector<std::pair<float, float>> lanes;
    for (const Case& c : cases) lanes.push_back({c.w, c.h});
    Routines r(lanes);
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        ParamCursor c = r.cursor({});
        EXPECT_EQ(evalOutputSize(c, 15 * i), cases[i].want) << i;
        EXPECT_FALSE(c.bad);
    }
}

TEST(NodeDecode, HeaderPublishesTheNodeSize) {
    Routines r({{1.0f, 2.0f}});
    const uint8_t record[4] = {13, 0xA8, 0x20, 0};
    ParamCursor c = r.cursor({});
    NodeParamsHeader h;
    decodeHeader(c, record, HeaderBits{false, false, 2}, h);
    EXPECT_EQ(h.sizeByte, 0xA8);
    EXPECT_EQ(h.formatByte, 2);
    EXPECT_EQ(h.flagsByte, 1);  // record byte 2 bits 5..7
    float slots[4];
    memcpy(slots, r.area + 4, 16);
    EXPECT_EQ(slots[0], 1024.0f);
    EXPECT_EQ(slots[1], 256.0f);
    EXPECT_EQ(slots[2], 10.0f);
    EXPECT_EQ(slots[3], 8.0f);
    // With a size routine and header values: the routine's word first, then two words of values.
    ParamCursor c2 = r.cursor({0, 0x00020001, 0x00040003});
    decodeHeader(c2, record, HeaderBits{true, true, 0}, h);
    EXPECT_EQ(h.sizeByte, 0x12);
    EXPECT_EQ(h.flagsByte, 0x11);
    EXPECT_EQ(h.headerValues[0], 1u);
    EXPECT_EQ(h.headerValues[3], 4u);
    EXPECT_EQ(c2.at, c2.end);
}

TEST(NodeDecode, ReadersConsumeOnlyTheirWords) {
    Routines r({{0.25f, 0.75f}});
    // Tag 0 takes no word: the next parameter reads the word that follows.
    ParamCursor c = r.cursor({bitsOf(3.0f), 0});
    EXPECT_EQ(readScalar(c, TagDefault, 0.5f), 0.5f);
    EXPECT_EQ(readScalar(c, TagLiteral, 0.0f), 3.0f);
    EXPECT_EQ(readScalar(c, TagCode, 0.0f), 0.25f);
    EXPECT_EQ(c.at, c.end);
    // readVectorParam: mode 1 four words, mode 2 one word, other modes none.
    const uint32_t defaults[4] = {9, 8, 7, 6};
    uint32_t out[4];
    ParamCursor v = r.cursor({1, 2, 3, 4, 0});
    readVectorParam(v, 1, 4, defaults, out);
    EXPECT_EQ(out[3], 4u);
    readVectorParam(v, 2, 4, defaults, out);
    EXPECT_EQ(out[1], bitsOf(0.75f));
    readVectorParam(v, 0, 4, defaults, out);
    EXPECT_EQ(out[0], 9u);
    EXPECT_EQ(v.at, v.end);
    // Packed colour: bytes R, G, B, A in memory order, each times 1/255.
    float colour[4];
    ParamCursor p = r.cursor({0xFF8000FFu});
    readColour(p, TagPacked, nullptr, colour);
    EXPECT_EQ(colour[0], 1.0f);
    EXPECT_EQ(colour[1], 0.0f);
    EXPECT_EQ(bitsOf(colour[2]), bitsOf(128.0f * 0.003921569f));
    EXPECT_EQ(colour[3], 1.0f);
}

TEST(NodeDecode, OutOfRangeReadsMarkTheCursorBad) {
    Routines r({{0.0f, 0.0f}});
    ParamCursor past = r.cursor({});
    EXPECT_EQ(readScalar(past, TagLiteral, 0.5f), 0.0f);
    EXPECT_TRUE(past.bad);
    ParamCursor badCode = r.cursor({1000});
    readScalar(badCode, TagCode, 0.5f);
    EXPECT_TRUE(badCode.bad);
    ParamCursor badSlot = r.cursor({200});
    EXPECT_EQ(readSlotRef(badSlot, 64), 0u);
    EXPECT_TRUE(badSlot.bad);
}
