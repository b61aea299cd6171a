#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "image_readers.h"

namespace morva::tool {

namespace {

struct PngErrorState {
    std::string message;
};

void onPngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    if (state) state->message = message ? message : "libpng error";
    png_longjmp(png, 1);
}
void onPngWarning(png_structp, png_const_charp) {}

// The largest side accepted: the engine works on images up to 16384 pixels a side, and larger
// files only cost memory before it scales them down. A header claiming more pixels than a 16384 x
// 16384 picture holds is refused before anything is allocated for it.
constexpr uint32_t kMaxSide = 65536;
constexpr uint64_t kMaxPixels = uint64_t(16384) * 16384;

}  // namespace

bool readPng(const std::string& path, LoadedImage& out, std::string& error) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    PngErrorState state;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, onPngError, onPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(file);
        error = "out of memory";
        return false;
    }
    // Objects with destructors live outside the jump: a longjmp must not skip them.
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(file);
        out = LoadedImage{};
        error = path + " is not a readable PNG: " + state.message;
        return false;
    }
    png_init_io(png, file);
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_read_info(png, info);
    const uint32_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    if (uint64_t(width) * height > kMaxPixels) png_error(png, "the image has more pixels than a 16384 x 16384 picture");
    const int depth = png_get_bit_depth(png, info);
    const int colour = png_get_color_type(png, info);
    const bool wide = depth == 16;
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    const bool grey = (colour == PNG_COLOR_TYPE_GRAY) && !png_get_valid(png, info, PNG_INFO_tRNS);
    if (!grey) {
        if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
        png_set_filler(png, wide ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
    }
    if (wide) png_set_swap(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    const size_t expect = size_t(width) * (grey ? 1 : 4) * (wide ? 2 : 1);
    if (rowBytes != expect) png_error(png, "unexpected row layout");
    out.width = width;
    out.height = height;
    out.hostFormat = grey ? (wide ? 28 : 12) : (wide ? 16 : 0);
    bool allocated = true;
    try {
        out.pixels.resize(rowBytes * height);
        rows.resize(height);
    } catch (const std::bad_alloc&) {
        allocated = false;
    }
    if (!allocated) png_error(png, "not enough memory for the image");
    for (uint32_t y = 0; y < height; ++y) rows[y] = out.pixels.data() + size_t(y) * rowBytes;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    return true;
}

bool readImageFile(const std::string& path, LoadedImage& out, std::string& error) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    uint8_t magic[8] = {};
    const size_t got = fread(magic, 1, sizeof magic, f);
    fclose(f);
    if (got >= 8 && png_sig_cmp(magic, 0, 8) == 0) return readPng(path, out, error);
    if (got >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) return readJpeg(path, out, error);
    error = path + " is neither a PNG nor a JPEG file";
    return false;
}

}  // namespace morva::tool
