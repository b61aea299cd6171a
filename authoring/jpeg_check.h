// Whether a JPEG stream a graph embeds decodes completely, checked when the graph is compiled: a
// stream without a scan, without its Huffman tables or cut short would otherwise be stored and give a
// blank picture at render time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace morva::authoring {

// Empty when every scanline of `stream` decodes without an error or a warning; else what is wrong.
std::string jpegDecodeProblem(const std::vector<uint8_t>& stream);

}  // namespace morva::authoring
