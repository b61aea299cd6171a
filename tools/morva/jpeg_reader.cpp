#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>

#include "image_readers.h"

namespace morva::tool {

namespace {

struct JpegError {
    jpeg_error_mgr base;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onJpegError(j_common_ptr info) {
    auto* e = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, e->message);
    longjmp(e->jump, 1);
}
void onJpegMessage(j_common_ptr, int) {}

// As for PNG files: sides up to 65536, and no more pixels than a 16384 x 16384 picture holds (the
// engine scales larger pictures down to that), checked before anything is allocated or decoded.
constexpr uint32_t kMaxSide = 65536;
constexpr uint64_t kMaxPixels = uint64_t(16384) * 16384;

}  // namespace

bool readJpeg(const std::string& path, LoadedImage& out, std::string& error) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    jpeg_decompress_struct info;
    JpegError err;
    info.err = jpeg_std_error(&err.base);
    err.base.error_exit = onJpegError;
    err.base.emit_message = onJpegMessage;
    err.message[0] = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        fclose(file);
        out = LoadedImage{};
        error = path + " is not a readable JPEG: " + err.message;
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    if (info.image_width > kMaxSide || info.image_height > kMaxSide) {
        strcpy(err.message, "the image is larger than 65536 pixels a side");
        longjmp(err.jump, 1);
    }
    if (uint64_t(info.image_width) * info.image_height > kMaxPixels) {
        strcpy(err.message, "the image has more pixels than a 16384 x 16384 picture");
        longjmp(err.jump, 1);
    }
    const bool grey = info.num_components == 1;
    info.out_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    const size_t rowBytes = size_t(info.output_width) * info.output_components;
    if (info.output_components != (grey ? 1 : 4)) {
        strcpy(err.message, "unexpected output layout");
        longjmp(err.jump, 1);
    }
    out.width = info.output_width;
    out.height = info.output_height;
    out.hostFormat = grey ? 12 : 0;
    bool allocated = true;
    try {
        out.pixels.resize(rowBytes * info.output_height);
    } catch (const std::bad_alloc&) {
        allocated = false;
    }
    if (!allocated) {
        strcpy(err.message, "not enough memory for the image");
        longjmp(err.jump, 1);
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.pixels.data() + size_t(info.output_scanline) * rowBytes;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    fclose(file);
    return true;
}

}  // namespace morva::tool
