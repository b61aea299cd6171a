// Channel shuffle node (type 7): a colour image whose four channels are picked from the eight
// channels of two inputs (R, G, B, A of the first, then of the second). A grey input offers its
// grey value in all four of its channels. One tile kernel, family 14.
#pragma once
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"

namespace morva {

constexpr uint32_t OpChannelShuffle = 0xE00;

// How the kernel reads one source, recorded by the prepare call.
enum ShuffleSourceKind : uint8_t { ShuffleColour = 0, ShuffleGrey = 1, ShuffleAbsent = 2 };

// Family 14 parameter block. The setup fills `selectors`; the prepare call fills the rest.
// A selector above 7 names no channel: that output channel is 0.
struct ChannelShuffleParams {
    uint8_t selectors[4];  // output R, G, B, A: 0..3 channels of source 1, 4..7 of source 2
    uint8_t kinds[2];      // ShuffleSourceKind of source 1 and source 2
    uint8_t reserved[10];
    // Per output channel: which source (0, 1, or 2 for none), then shift counts that move the chosen
    // byte into place: (pixel >> down) << up, masked to the channel.
    alignas(16) uint32_t from[4];
    uint32_t down[4];
    uint32_t up[4];
};
static_assert(sizeof(ChannelShuffleParams) <= KernelParamBytes);

void prepareChannelShuffle(ChannelShuffleParams* p, const ImageBuffer* source1, const ImageBuffer* source2);

// One 16 x 16 tile. A source is 256 RGBA8 pixels or 256 grey values as its kind says (null for an
// absent one). The reference follows the kinds and selectors; the SSE2 form the prepared shifts.
void channelShuffleTileRef(const ChannelShuffleParams* p, const uint8_t* s1, const uint8_t* s2, uint8_t* dst);
void channelShuffleTileSse2(const ChannelShuffleParams* p, const uint8_t* s1, const uint8_t* s2, uint8_t* dst);

void channelShuffleKernel(KernelFrame* frame);

extern const KernelEntry kFamily14[1];

// Log2 side the work is done at: the larger of the two inputs' sides, each first limited to the
// node's. An absent input (negative) does not count; with none the node's side.
uint32_t shuffleWorkingLog2(int32_t input1, int32_t input2, uint32_t node);

}  // namespace morva
