#include "format/constant_pool.h"

namespace morva {


#define B4(v) {v, v, v, v}

const ConstantPool kConstantPool = {{
    B4(0x00000000u), B4(0x00000000u), B4(0x00000000u),              // 0x000..0x020 zero
    B4(0xFFFFFFFFu),                                                 // 0x030 all bits
    B4(0x80000000u),                                                 // 0x040 float sign
    B4(0x3E800000u), B4(0x3F000000u), B4(0x3F800000u), B4(0x40000000u),  // 0.25 0.5 1 2
    B4(0x3EAAAAABu),                                                 // 0x090 1/3
    B4(0x3B808081u), B4(0x37800080u), B4(0x38000100u),               // 1/255 1/65535 1/32767
    {0x3F000000u, 0x3E800000u, 0x3F000000u, 0x3E800000u},            // 0x0D0 0.5 0.25 0.5 0.25
    B4(0x3E22F983u), B4(0x40C90FDBu), B4(0x3FC90FDBu),               // 1/(2pi) 2pi pi/2
    B4(0x42255DE7u), B4(0x42A335E3u), B4(0x4294463Du),               // sine series of sin(2 pi x)
    B4(0x3F805198u), B4(0xBC4ADFF8u), B4(0xBEB1D302u), B4(0x3E1206C8u),  // 0x140..0x170
    B4(0x3F317218u),                                                 // 0x180 ln 2
    B4(0x3E75FDF0u), B4(0x3D887360u),                                // exp2 polynomial
    B4(0xBFBFE521u), B4(0x4080FA05u), B4(0xC00510F5u), B4(0x3F205522u), B4(0xBDA0B7A8u),  // log2
    B4(0x3F317218u), B4(0x3FB8AA3Bu),                                // 0x200 ln 2, 0x210 log2(e)
    B4(0x807FFFFFu), B4(0x7F800000u), B4(0x33800000u),               // masks, 2^-24
    {3u, 0u, 3u, 0u}, {0u, 15u, 0u, 15u},                            // 0x250, 0x260
    {0xFFFFFFFCu, 0u, 0xFFFFFFFCu, 0u}, {0u, 0xFFFFFFF0u, 0u, 0xFFFFFFF0u},  // 0x270, 0x280
    B4(0x7FF8A3EDu), B4(0x2AA01D31u),                                // 0x290, 0x2A0
    B4(0x4937573Bu), B4(0x0000C7C1u), B4(0x4937573Bu), B4(0x0000C7C1u),  // 0x2B0..0x2E0
    B4(0x5AD7FCD1u), B4(0x0000C72Du), B4(0x3E1BD4C1u), B4(0x0000C613u),  // 0x2F0..0x320
    B4(0x4458B04Du), B4(0x0000C4EBu), B4(0x4A34F3F5u), B4(0x0000C3D3u),  // 0x330..0x360
    B4(0x5FBCF1A6u), B4(0x0000C5D7u),                                // 0x370, 0x380
    B4(0x0019660Du), B4(0x3C6EF35Fu),                                // 0x390, 0x3A0 LCG
    B4(0x5690FB9Du), B4(0x0000C59Fu), B4(0x70DCB7DCu), B4(0x0000C3BFu),  // 0x3B0..0x3E0
    B4(0x73049D1Bu), B4(0x0000C39Du),                                // 0x3F0, 0x400
}};

#undef B4

}  // namespace morva
