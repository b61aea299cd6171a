#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfThreading.h>
#include <half.h>

#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "image_writers.h"

namespace morva::tool {

bool writeExr(const std::string& path, const ImageView& image, std::string& error) {
    if (image.channels != 1 && image.channels != 4) {
        error = "EXR output needs grey or RGBA pixels";
        return false;
    }
    if (image.width == 0 || image.height == 0 || !image.data) {
        error = "the image is empty";
        return false;
    }
    if (image.sample == Sample::Block) {
        error = "a block-compressed output cannot be written as EXR";
        return false;
    }
    const uint32_t n = image.channels;
    const uint8_t* base = image.data;
    size_t pitch = image.pitch;
    size_t sampleBytes = image.sample == Sample::Float ? 4 : 2;
    Imf::PixelType type = image.sample == Sample::Float ? Imf::FLOAT : Imf::HALF;
    // Integer samples go through half floats in 0..1, the form EXR readers expect.
    std::vector<half> widened;
    if (image.sample == Sample::U8 || image.sample == Sample::U16) {
        widened.resize(size_t(image.width) * image.height * n);
        const float top = image.sample == Sample::U8 ? 255.0f : 65535.0f;
        for (uint32_t y = 0; y < image.height; ++y) {
            const uint8_t* row = image.data + size_t(y) * image.pitch;
            for (uint32_t i = 0; i < image.width * n; ++i) {
                float v;
                if (image.sample == Sample::U8) {
                    v = row[i] / top;
                } else {
                    uint16_t u;
                    memcpy(&u, row + 2 * i, 2);
                    v = u / top;
                }
                widened[size_t(y) * image.width * n + i] = half(v);
            }
        }
        base = reinterpret_cast<const uint8_t*>(widened.data());
        pitch = size_t(image.width) * n * 2;
        sampleBytes = 2;
        type = Imf::HALF;
    }
    static const char* const kGrey[] = {"Y"};
    static const char* const kRgba[] = {"R", "G", "B", "A"};
    const char* const* names = n == 1 ? kGrey : kRgba;
    try {
        Imf::Header header(int(image.width), int(image.height));
        Imf::FrameBuffer frame;
        for (uint32_t c = 0; c < n; ++c) {
            header.channels().insert(names[c], Imf::Channel(type));
            char* at = const_cast<char*>(reinterpret_cast<const char*>(base + c * sampleBytes));
            frame.insert(names[c], Imf::Slice(type, at, sampleBytes * n, pitch));
        }
        // OpenEXR compresses a file's line blocks on threads of its own; several files written at once
        // share them.
        static const int threads = [] {
            const int n = int(std::thread::hardware_concurrency());
            Imf::setGlobalThreadCount(n > 1 ? n : 1);
            return n;
        }();
        (void)threads;
        Imf::OutputFile file(path.c_str(), header, Imf::globalThreadCount());
        file.setFrameBuffer(frame);
        file.writePixels(int(image.height));
    } catch (const std::exception& e) {
        error = "cannot write " + path + ": " + e.what();
        return false;
    }
    return true;
}

}  // namespace morva::tool
