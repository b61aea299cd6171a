// Files the tool writes: PNG for 8- and 16-bit outputs, OpenEXR for half and float outputs, DDS for
// block-compressed outputs (and any other output when asked) with every mip level.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats.h"

namespace morva::tool {

// One level of pixels: grey (1 channel) or RGBA (4 channels) in R, G, B, A order, little-endian
// samples as the engine delivers them.
struct ImageView {
    const uint8_t* data = nullptr;
    uint32_t width = 0, height = 0;
    size_t pitch = 0;  // bytes from one row to the next
    uint8_t channels = 4;
    Sample sample = Sample::U8;
};

// zlib levels for PNG files: the tool's default favours speed (files about a fifth larger than at
// the best level, written several times faster); `--png-compression 9` asks for the smallest.
constexpr int kPngFastCompression = 1;

// 8- or 16-bit grey or RGBA at zlib level `compression` (0..9). False with a message for other
// samples or when the file cannot be written.
bool writePng(const std::string& path, const ImageView& image, std::string& error,
              int compression = kPngFastCompression);

// Half or float samples are written as they are; 8- and 16-bit ones become half floats in 0..1.
bool writeExr(const std::string& path, const ImageView& image, std::string& error);

// The 128 bytes that open a DDS file ("DDS " and the header) for an output of `levels` levels.
std::vector<uint8_t> ddsHeader(const HostFormat& format, uint32_t width, uint32_t height, uint32_t levels);

// Header and then every level as laid out by levelLayouts(); `data` holds at least that many bytes.
bool writeDds(const std::string& path, const HostFormat& format, uint32_t width, uint32_t height, uint32_t levels,
              const uint8_t* data, size_t size, std::string& error);

}  // namespace morva::tool
