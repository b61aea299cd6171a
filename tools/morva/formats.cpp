#include "formats.h"

#include <algorithm>

namespace morva::tool {

namespace {

const HostFormat kFormats[] = {
    {0, "rgba8", Sample::U8, 4, 4},
    {1, "bc1", Sample::Block, 4, 8},
    {5, "bc2", Sample::Block, 4, 16},
    {9, "bc2", Sample::Block, 4, 16},
    {13, "bc3", Sample::Block, 4, 16},
    {17, "bc3", Sample::Block, 4, 16},
    {25, "bc4", Sample::Block, 1, 8},
    {21, "bc5", Sample::Block, 2, 16},
    {12, "l8", Sample::U8, 1, 1},
    {28, "l16", Sample::U16, 1, 2},
    {92, "l16f", Sample::Half, 1, 2},
    {76, "l32f", Sample::Float, 1, 4},
    {16, "rgba16", Sample::U16, 4, 8},
    {80, "rgba16f", Sample::Half, 4, 8},
    {64, "rgba32f", Sample::Float, 4, 16},
};

const HostFormat* find(uint32_t code) {
    const uint32_t c = code & ~0x20u;
    for (const HostFormat& f : kFormats)
        if (f.code == c) return &f;
    return nullptr;
}

}  // namespace

const HostFormat& hostFormat(uint32_t code) {
    const HostFormat* f = find(code);
    return f ? *f : kFormats[0];
}

std::string hostFormatName(uint32_t code) {
    if (const HostFormat* f = find(code)) return f->name;
    return "code " + std::to_string(code) + " (delivered as rgba8)";
}

uint32_t fullChainLevels(uint32_t width, uint32_t height) {
    uint32_t n = 1;
    for (uint32_t s = std::max(width, height); s > 1; s >>= 1) ++n;
    return n;
}

std::vector<LevelLayout> levelLayouts(const HostFormat& format, uint32_t width, uint32_t height, uint32_t levels) {
    std::vector<LevelLayout> out;
    size_t offset = 0;
    const bool block = format.sample == Sample::Block;
    for (uint32_t k = 0; k < levels; ++k) {
        LevelLayout l;
        l.width = std::max(width >> std::min(k, 31u), 1u);
        l.height = std::max(height >> std::min(k, 31u), 1u);
        const size_t across = block ? (l.width + 3) / 4 : l.width;
        l.rows = block ? (l.height + 3) / 4 : l.height;
        l.pitch = across * format.unitBytes;
        l.offset = offset;
        offset += l.size();
        out.push_back(l);
    }
    return out;
}

}  // namespace morva::tool
