#include "jpeg_check.h"

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace morva::authoring {

namespace {

struct CheckError {
    jpeg_error_mgr base;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr info) {
    auto* e = reinterpret_cast<CheckError*>(info->err);
    (*info->err->format_message)(info, e->message);
    longjmp(e->jump, 1);
}

// Warnings (level -1: corrupt or premature data) count as failures; trace messages do not.
void onMessage(j_common_ptr info, int level) {
    if (level < 0) onError(info);
}

}  // namespace

std::string jpegDecodeProblem(const std::vector<uint8_t>& stream) {
    jpeg_decompress_struct info;
    CheckError err;
    info.err = jpeg_std_error(&err.base);
    err.base.error_exit = onError;
    err.base.emit_message = onMessage;
    err.message[0] = 0;
    // Locals the error path uses are not changed after setjmp.
    JSAMPLE* volatile row = nullptr;
    if (setjmp(err.jump)) {
        delete[] row;
        jpeg_destroy_decompress(&info);
        return err.message[0] ? err.message : "the stream is not a JPEG";
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    row = new JSAMPLE[size_t(info.output_width) * info.output_components];
    while (info.output_scanline < info.output_height) {
        JSAMPROW r = row;
        jpeg_read_scanlines(&info, &r, 1);
    }
    jpeg_finish_decompress(&info);
    delete[] row;
    jpeg_destroy_decompress(&info);
    return "";
}

}  // namespace morva::authoring
