#include "output_files.h"

#include <cstring>

#include "formats.h"
#include "image_writers.h"

namespace morva::tool {

bool parseFileKind(const std::string& text, FileKind& kind) {
    static const struct { const char* name; FileKind kind; } kKinds[] = {
        {"auto", FileKind::Auto}, {"png", FileKind::Png}, {"exr", FileKind::Exr}, {"dds", FileKind::Dds}};
    for (const auto& k : kKinds)
        if (text == k.name) {
            kind = k.kind;
            return true;
        }
    return false;
}

FileKind autoFileKind(uint32_t code) {
    switch (hostFormat(code).sample) {
        case Sample::U8: case Sample::U16: return FileKind::Png;
        case Sample::Half: case Sample::Float: return FileKind::Exr;
        default: return FileKind::Dds;
    }
}

const char* extensionOf(FileKind kind) {
    switch (kind) {
        case FileKind::Png: return "png";
        case FileKind::Exr: return "exr";
        default: return "dds";
    }
}

bool writeOutput(const std::string& stem, const MorvaOutputResult& result, FileKind kind, bool allLevels,
                 std::vector<std::string>& written, std::string& error, int pngCompression) {
    const HostFormat& format = hostFormat(result.outputFormat);
    if (!result.buffer || result.width == 0 || result.height == 0) {
        error = "the engine delivered an empty result";
        return false;
    }
    const uint32_t levels = result.mipmapCount ? result.mipmapCount : 1;
    const std::vector<LevelLayout> layout = levelLayouts(format, result.width, result.height, levels);
    const size_t total = layout.back().offset + layout.back().size();
    const uint8_t* data = static_cast<const uint8_t*>(result.buffer);

    // Colour outputs in another channel order are rearranged to R, G, B, A first.
    std::vector<uint8_t> reordered;
    const uint8_t order = result.channelOrder;
    if (format.sample != Sample::Block && format.channels == 4 && order != 0 && order != 0xE4) {
        const size_t sampleBytes = format.unitBytes / 4;
        reordered.assign(data, data + total);
        for (size_t p = 0; p + format.unitBytes <= total; p += format.unitBytes)
            for (uint32_t c = 0; c < 4; ++c)
                memcpy(&reordered[p + c * sampleBytes], data + p + ((order >> (2 * c)) & 3) * sampleBytes, sampleBytes);
        data = reordered.data();
    }

    if (kind == FileKind::Auto) kind = autoFileKind(result.outputFormat);
    const std::string ext = extensionOf(kind);
    if (kind == FileKind::Dds) {
        const std::string path = stem + ".dds";
        if (!writeDds(path, format, result.width, result.height, levels, data, total, error)) return false;
        written.push_back(path);
        return true;
    }
    if (format.sample == Sample::Block) {
        error = std::string("a block-compressed output (") + format.name + ") is written as DDS, not " + ext;
        return false;
    }
    if (kind == FileKind::Png && (format.sample == Sample::Half || format.sample == Sample::Float)) {
        error = std::string("PNG holds 8- and 16-bit samples; this output is ") + format.name + " (use exr or dds)";
        return false;
    }
    for (uint32_t k = 0; k < (allLevels ? levels : 1u); ++k) {
        ImageView view;
        view.data = data + layout[k].offset;
        view.width = layout[k].width;
        view.height = layout[k].height;
        view.pitch = layout[k].pitch;
        view.channels = format.channels;
        view.sample = format.sample;
        const std::string path = k == 0 ? stem + "." + ext : stem + ".mip" + std::to_string(k) + "." + ext;
        const bool ok = kind == FileKind::Png ? writePng(path, view, error, pngCompression) : writeExr(path, view, error);
        if (!ok) return false;
        written.push_back(path);
    }
    return true;
}

}  // namespace morva::tool
