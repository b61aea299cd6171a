// Host pixel formats as the engine delivers them: what one pixel (or one 4 x 4 block) holds, and how
// the levels of a mip chain lie one after another in an output buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morva::tool {

enum class Sample : uint8_t { U8, U16, Half, Float, Block };

struct HostFormat {
    uint8_t code;          // the code the engine reads (bit 5 of a delivered code cleared)
    const char* name;      // "rgba8", "l16f", "bc3" ...
    Sample sample;
    uint8_t channels;      // 1 grey, 4 RGBA; for blocks the channels the block format carries
    uint8_t unitBytes;     // bytes per pixel, or per 4 x 4 block
};

// The format the engine delivers for a host format code. Codes it does not know are delivered as
// RGBA8, so they answer with the rgba8 entry.
const HostFormat& hostFormat(uint32_t code);
// The name of a code, or "code N (delivered as rgba8)" for one the engine does not know.
std::string hostFormatName(uint32_t code);

struct LevelLayout {
    uint32_t width, height;  // pixels
    size_t pitch;            // bytes per row of pixels, or per row of blocks
    size_t rows;             // rows of pixels, or rows of blocks
    size_t offset;           // from the start of the buffer
    size_t size() const { return pitch * rows; }
};

// Levels 0 .. levels-1 of a width x height output in `format`, tightly packed, level 0 first. Every
// side halves per level and stops at 1; block formats round each side up to whole 4 x 4 blocks.
std::vector<LevelLayout> levelLayouts(const HostFormat& format, uint32_t width, uint32_t height, uint32_t levels);

// Number of levels of a full chain: down to 1 x 1.
uint32_t fullChainLevels(uint32_t width, uint32_t height);

}  // namespace morva::tool
