#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "image_writers.h"

namespace morva::tool {

namespace {

struct PngErrorState {
    std::string message;
};

// libpng reports failures by calling this and expects it not to return.
void onPngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    if (state) state->message = message ? message : "libpng error";
    png_longjmp(png, 1);
}
void onPngWarning(png_structp, png_const_charp) {}

struct FileCloser {
    void operator()(FILE* f) const { if (f) fclose(f); }
};

}  // namespace

bool writePng(const std::string& path, const ImageView& image, std::string& error, int compression) {
    if (image.sample != Sample::U8 && image.sample != Sample::U16) {
        error = "PNG holds 8- or 16-bit samples only";
        return false;
    }
    if (image.channels != 1 && image.channels != 4) {
        error = "PNG output needs grey or RGBA pixels";
        return false;
    }
    if (image.width == 0 || image.height == 0 || !image.data) {
        error = "the image is empty";
        return false;
    }
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "wb"));
    if (!file) {
        error = "cannot open " + path + " for writing: " + strerror(errno);
        return false;
    }
    PngErrorState state;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, onPngError, onPngWarning);
    if (!png) {
        error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // No local that the error path reads is changed after setjmp, so longjmp leaves them valid.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "cannot write " + path + ": " + (state.message.empty() ? "out of memory" : state.message);
        return false;
    }
    png_init_io(png, file.get());
    const int depth = image.sample == Sample::U16 ? 16 : 8;
    const int colour = image.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(png, info, image.width, image.height, depth, colour, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, compression < 0 ? 0 : compression > 9 ? 9 : compression);
    // At the fast levels one cheap filter does about as well as trying all five on every row.
    if (compression <= 3) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_write_info(png, info);
    // PNG stores 16-bit samples big-endian; ours are little-endian.
    if (depth == 16) png_set_swap(png);
    for (uint32_t y = 0; y < image.height; ++y)
        png_write_row(png, const_cast<png_bytep>(image.data + size_t(y) * image.pitch));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    const bool failed = ferror(file.get()) != 0;
    if (fclose(file.release()) != 0 || failed) {
        error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace morva::tool
