// Bitmaps given on the command line for image inputs (--image name=file): PNG and JPEG files read
// into one of the host formats the engine accepts for a bitmap input.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace morva::tool {

struct LoadedImage {
    std::vector<uint8_t> pixels;  // tightly packed rows
    uint32_t width = 0, height = 0;
    uint8_t hostFormat = 0;       // 0 RGBA8, 12 L8, 16 RGBA16, 28 L16 (16-bit samples little-endian)
};

// Palette, grey-with-alpha and RGB PNGs become RGBA; grey stays grey; 16-bit stays 16-bit.
bool readPng(const std::string& path, LoadedImage& out, std::string& error);
// Colour JPEGs become RGBA8 (alpha 255), greyscale ones L8.
bool readJpeg(const std::string& path, LoadedImage& out, std::string& error);
// Chooses the reader by the file's first bytes, not by its name.
bool readImageFile(const std::string& path, LoadedImage& out, std::string& error);

}  // namespace morva::tool
