// Delivered outputs turned into what a browser canvas draws: level 0 as 8-bit RGBA rows, whatever
// the output's format (grey spread over R, G, B; 16-bit and float samples scaled from 0..1;
// block-compressed formats decoded).
#pragma once
#include <cstdint>
#include <vector>

#include "morva/morva.h"

namespace morva::tool {

// Level 0 of `result` as width x height x 4 bytes. False when the result has no buffer.
bool displayPixels(const MorvaOutputResult& result, std::vector<uint8_t>& rgba);

}  // namespace morva::tool
