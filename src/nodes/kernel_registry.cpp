// The kernel registry in one place: one row per family, each a table of entries indexed by variant.
// Families whose kernels are not linked in yet have a table of the right size filled with the no-op
// kernel; wiring a family in means pointing its row at that family's table.
#include "engine/registry.h"

#include <array>
#include <cstddef>

#include "codecs/bc.h"
#include "codecs/convert.h"
#include "codecs/jpeg.h"
#include "engine/resample.h"
#include "nodes/filters/analysis_nodes.h"
#include "nodes/filters/blend.h"
#include "nodes/filters/curves_tone_tables.h"
#include "nodes/filters/directional_blur.h"  // families 1, 4 and 25
#include "nodes/filters/emboss_ops.h"
#include "nodes/filters/gradient_map.h"
#include "nodes/filters/greyscale.h"
#include "nodes/generators/pattern.h"
#include "nodes/filters/slope_warp.h"
#include "nodes/filters/warp.h"
#include "nodes/generators/shape_list.h"
#include "nodes/generators/text.h"

namespace morva {

namespace {

// Gives every variant of a family a callable kernel, so lookupKernel returns a function rather
// than null for variants below N.
template <size_t N>
constexpr std::array<KernelEntry, N> noopTable() {
    std::array<KernelEntry, N> t{};
    for (auto& e : t) e.kernel = noopKernel;
    return t;
}

constexpr auto kFamily21Noop = noopTable<5>(); // no kernels of its own
constexpr auto kFamily22Noop = noopTable<1>(); // no kernels of its own

// Takes the count from the array type, so it can't drift from the table. Only the pointer is kept,
// so the array must have static storage.
template <size_t N>
constexpr KernelFamilyTable row(const std::array<KernelEntry, N>& t) {
    return KernelFamilyTable{t.data(), uint32_t(N)};
}

// lookupKernel indexes the registry with opcodeFamily directly, so the family numbers it yields
// must stay below this.
constexpr uint32_t FamilyCount = 128;

// Families not assigned here, such as 0, 3 and 18, keep a null table with count 0, which
// lookupKernel reports as no kernel. The counts are written by hand and must match the tables: one
// too large lets a lookup read past the end, one too small hides the last variants.
constexpr std::array<KernelFamilyTable, FamilyCount> buildRegistry() {
    std::array<KernelFamilyTable, FamilyCount> r{};
    r[1] = KernelFamilyTable{kFamily1, 12};
    r[2] = KernelFamilyTable{kFamily2, 4};
    r[4] = KernelFamilyTable{kFamily4, 6};
    r[5] = KernelFamilyTable{kFamily5, 22};
    r[6] = KernelFamilyTable{kFamily6, 9};
    r[7] = KernelFamilyTable{kFamily7, 4};
    r[8] = KernelFamilyTable{kFamily8, 4};
    r[9] = KernelFamilyTable{kFamily9, 2};
    r[10] = KernelFamilyTable{kFamily10, 10};
    r[11] = KernelFamilyTable{kFamily11, 49};
    r[12] = KernelFamilyTable{kFamily12, 10};
    r[13] = KernelFamilyTable{kFamily13, 1};
    r[14] = KernelFamilyTable{kFamily14, 1};
    r[15] = KernelFamilyTable{kFamily15, 26};
    r[16] = KernelFamilyTable{kFamily16, 4};
    r[17] = KernelFamilyTable{kFamily17, 4};
    r[19] = KernelFamilyTable{kFamily19, 4};
    r[20] = KernelFamilyTable{kFamily20, 4};
    r[21] = row(kFamily21Noop);
    r[22] = row(kFamily22Noop);
    r[23] = KernelFamilyTable{kFamily23, 1};
    r[24] = KernelFamilyTable{kFamily24, 4};
    r[25] = KernelFamilyTable{kFamily25, 6};
    r[26] = KernelFamilyTable{kFamily26, 4};
    r[27] = KernelFamilyTable{kFamily27, 6};
    r[28] = KernelFamilyTable{kFamily28, 2};
    r[29] = KernelFamilyTable{kFamily29, 4};
    return r;
}

constexpr std::array<KernelFamilyTable, FamilyCount> kRegistry = buildRegistry();

}  // namespace

// Unlike lookupKernel this accepts any number, and gives an empty table from 128 up.
KernelFamilyTable familyTable(uint32_t family) {
    return family < FamilyCount ? kRegistry[family] : KernelFamilyTable{nullptr, 0};
}

// Returns null both for a family without a table and for a variant past its end, so callers can't
// tell the two apart.
KernelFn lookupKernel(uint32_t opcode) {
    KernelFamilyTable t = kRegistry[opcodeFamily(opcode)];
    uint32_t v = opcodeVariant(opcode);
    if (!t.entries || v >= t.count) return nullptr;
    return t.entries[v].kernel;
}

// Chooses how a job is split up, from its opcode and target shape. Where the shape decides, a
// target wider than it is tall is split by columns and any other, square ones included, by rows:
// log2 sizes 10 by 8 give columns, 8 by 8 rows.
uint8_t dispatchFlagsFor(uint32_t opcode, uint32_t targetLog2Width, uint32_t targetLog2Height) {
    const uint8_t keep = targetLog2Height < targetLog2Width ? DispatchBandColumns : DispatchBandRows;
    const uint8_t tile = DispatchTile, chain = DispatchTile | DispatchChain;
    uint32_t v = opcodeVariant(opcode);
    switch (opcodeFamily(opcode)) {
    case 1:
    case 4:
        return DispatchBandColumns;
    case 6:
        return v == 8 ? tile : keep;
    case 7: case 8: case 9: case 10: case 28: case 29:
        return chain;
    case 11: case 14: case 17: case 18: case 19: case 24: case 25: case 26: case 27:
        return tile;
    case 15:
        // Variants 0x12 to 0x15 chain, 0x16 and those from 0x19 up go in bands, and the rest (0 to
        // 0x11, 0x17 and 0x18) go by single tiles. The order of the tests matters, as the last
        // return takes whatever is left.
        if (v >= 0x12 && v <= 0x15) return chain;
        if (v == 0x16 || v > 0x18) return keep;
        return tile;
    case 23:
        return DispatchBandRows;
    // Of the families with a registry row, 2, 5, 12, 13, 16 and 20 to 22 end up here. A new family
    // does too unless it gets a case of its own.
    default:
        return keep;
    }
}

}  // namespace morva
