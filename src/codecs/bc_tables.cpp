// The single-colour endpoint tables, computed at compile time by their defining search.
#include "codecs/bc.h"

namespace morva::bc {
namespace {

// Search over all pairs e0 >= e1 (e1 outer, e0 inner, both ascending), keeping the last pair that
// reaches the smallest |index-2 colour - v|.
template <uint32_t Bits>
constexpr SingleColourTable buildSingleColourTable() {
    constexpr uint32_t top = (1u << Bits) - 1;
    SingleColourTable table{};
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t best = ~0u;
        for (uint32_t e1 = 0; e1 <= top; ++e1)
            for (uint32_t e0 = e1; e0 <= top; ++e0) {
                uint32_t x0 = Bits == 5 ? expand5(e0) : expand6(e0);
                uint32_t x1 = Bits == 5 ? expand5(e1) : expand6(e1);
                uint32_t c = (2 * x0 + x1 + 1) / 3;
                uint32_t err = c > v ? c - v : v - c;
                if (err <= best) {
                    best = err;
                    table.entry[v] = EndpointPair{uint8_t(e0), uint8_t(e1)};
                }
            }
    }
    return table;
}

}  // namespace

constexpr SingleColourTable kSingleColour5 = buildSingleColourTable<5>();
constexpr SingleColourTable kSingleColour6 = buildSingleColourTable<6>();

}  // namespace morva::bc
