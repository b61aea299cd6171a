/*
 * What the morva tool does around the engine, for hosts in other languages: compiling graph files
 * into packages (with the names the graph gives its inputs and outputs) and writing delivered
 * outputs as PNG, OpenEXR or DDS files exactly as `morva render` writes them.
 *
 * Every function returns 0 on success and 1 on failure, with *error (when error is not null) set to
 * a message. Strings and blocks handed out are allocated here and freed with morvaToolFree; on
 * failure no output pointer is set except *error. No function keeps a pointer it was given.
 */
#ifndef MORVA_MORVA_TOOL_H
#define MORVA_MORVA_TOOL_H

#include <stddef.h>
#include <stdint.h>

#include "morva/morva.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(MORVA_BUILDING_TOOL_LIBRARY)
#define MORVA_TOOL_API __attribute__((visibility("default")))
#else
#define MORVA_TOOL_API
#endif

typedef struct MorvaToolCompileOptions {
    uint32_t width;     /* with height: every node whose size is written as numbers gets this size; */
    uint32_t height;    /* 0, 0 leaves the sizes as written. Each side a power of two in 16..16384. */
    uint8_t preview;    /* 1: every node that no output names becomes an output too */
    uint8_t cpuLevel;   /* 0 SSE2, 1 SSE4.1, 255 the level of this processor */
    uint8_t pad[6];
} MorvaToolCompileOptions;

/* Compiles the graph file at `path` (options may be null: sizes as written, SSE2). *bytes gets the
 * package (*size bytes), *description a JSON object:
 *   {"inputs": [{"name": "planks", "id": 1}, ...],
 *    "outputs": [{"id": 1, "name": "albedo", "stem": "albedo"}, ...]}
 * where "stem" is the file name stem `morva render` gives the output. description may be null. */
MORVA_TOOL_API int morvaToolCompileGraph(const char* path, const MorvaToolCompileOptions* options, void** bytes,
                                         size_t* size, char** description, char** error);

/* Writes one delivered output as <stem>.<ext>: kind "auto" (PNG for 8- and 16-bit formats, EXR for
 * half and float, DDS for block formats), "png", "exr" or "dds"; allLevels also writes
 * <stem>.mip<k>.<ext> for PNG and EXR (DDS always holds every level); pngCompression 0..9. *written
 * gets the paths written, one per line. The result is only read. */
MORVA_TOOL_API int morvaToolWriteOutput(const char* stem, const MorvaOutputResult* result, const char* kind,
                                        int allLevels, int pngCompression, char** written, char** error);

/* Reads a PNG or JPEG file (chosen by its first bytes) as `morva render --image` does: *pixels gets
 * tightly packed rows (*size bytes) in host format *format (0 RGBA8, 12 L8, 16 RGBA16, 28 L16). */
MORVA_TOOL_API int morvaToolReadImage(const char* path, void** pixels, size_t* size, uint32_t* width,
                                      uint32_t* height, uint8_t* format, char** error);

/* Frees what the functions above handed out; null is ignored. */
MORVA_TOOL_API void morvaToolFree(void* p);

#ifdef __cplusplus
}
#endif

#endif /* MORVA_MORVA_TOOL_H */
