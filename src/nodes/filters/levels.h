// Levels node (types 30 grey, 31 colour): an input range stretched to 0..1, bent by a mid-tone
// exponent and mapped onto an output range, per channel for colour. Five kernels of family 10: a
// colour lookup table, a grey piecewise-linear gamma table, grey and colour direct arithmetic, and a
// general grey form for the unclamped case.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"

namespace morva {

constexpr uint32_t OpLevelsGammaTable = 0xA01;   // grey, clamp flag set, mid-tone not neutral
constexpr uint32_t OpLevelsColourTable = 0xA02;  // colour: clamp set and not neutral, or clamp clear
constexpr uint32_t OpLevelsGreyDirect = 0xA05;   // grey, clamp set, neutral mid-tone
constexpr uint32_t OpLevelsColourDirect = 0xA06; // colour, clamp set, neutral mid-tone
constexpr uint32_t OpLevelsGreyGeneral = 0xA09;  // grey, clamp clear

// The parameter image (source 3, 256 bytes): each component clamped to 0..1 by the setup, the
// clamp flag as an integer. Grey nodes carry their one value in all four lanes.
struct LevelsValues {
    float inLow[4];
    float inHigh[4];
    float mid[4];
    float outLow[4];
    float outHigh[4];
    uint32_t clamp;
};
static_assert(sizeof(LevelsValues) == 84);
constexpr uint32_t LevelsParamImageBytes = 256;

// 0..1, NaN as 0.
float levelsUnit(float v);
// Mid-tone m to exponent: 0.5 gives 1, 1 gives 9, 0 gives 1/9.
float levelsExponent(float m);
// d, or 0.0001 when d is exactly 0 or not a number.
float levelsGuarded(float d);
// The kernel for a node: by format, clamp flag and a neutral mid-tone (every used lane 0.5).
uint32_t levelsOpcode(bool grey, const LevelsValues& v);
// Whether the opcode reads a table image (source 2) and of which shape.
bool levelsUsesTable(uint32_t opcode);

// Per-value formulas, one per kernel, written from the definitions (the references use them).
uint8_t levelsColourTableValue(const LevelsValues& v, int channel, uint32_t byte);
uint8_t levelsColourDirectValue(const LevelsValues& v, int channel, uint32_t byte);
uint16_t levelsGreyDirectValue(const LevelsValues& v, uint32_t value);
uint16_t levelsGreyGeneralValue(const LevelsValues& v, uint32_t value);
// The 65 levels of the gamma table.
void levelsGammaLevels(const LevelsValues& v, uint32_t* levels);
uint16_t levelsGammaValue(const LevelsValues& v, const uint32_t* levels, uint32_t value);

// Family 10 parameter block: working values the prepare call derives from the parameter image.
struct LevelsParams {
    uint32_t valid;        // 0: the images the kernel needs are missing; tiles copy their input
    uint32_t useLut;       // 0xA09: the table image holds the result for every 15-bit value
    // 0xA01
    uint32_t mirror;       // 32767 when the input range is reversed, else 0
    int32_t base;
    float scale;
    // 0xA05
    float a, k, b, c;
    // 0xA09
    float general[5];      // ol, oh - ol, il, 1 / guarded(ih - il), e
    uint32_t bounded;
    uint32_t pad[2];
    // 0xA06, lanes R, G, B, A
    alignas(16) int16_t lo8[8];  // two pixels' worth
    alignas(16) int16_t d8[8];
    alignas(16) float slope[4];
    alignas(16) float offset[4];
};
static_assert(sizeof(LevelsParams) <= KernelParamBytes);

// Bytes of the table image an opcode needs filled by its prepare call (0 when it reads none).
size_t levelsTableBytes(uint32_t opcode);
// Shapes of the table images: 0xA01 and 0xA09 L16, 0xA02 RGBA8; 0xA09's holds 32768 values.
void levelsTableShape(uint32_t opcode, uint32_t* log2Width, uint32_t* log2Height, uint32_t* format);

// The prepare work of each kernel: working values into `p`, tables into `table` (levelsTableBytes).
void prepareLevels(uint32_t opcode, const LevelsValues& v, LevelsParams* p, uint8_t* table);

// One 16 x 16 tile. The references compute every pixel from the formulas; the fast forms use the
// prepared values and tables. Grey values above the 15-bit range count as 32767.
void levelsTileRef(uint32_t opcode, const LevelsValues& v, const uint8_t* src, uint8_t* dst);
void levelsTileSse2(uint32_t opcode, const LevelsParams& p, const uint8_t* table, const uint8_t* src, uint8_t* dst);

void levelsKernel(KernelFrame* frame);

extern const KernelEntry kFamily10[10];

}  // namespace morva
