// The C interface of libmorva_tool (include/morva/morva_tool.h): the tool's compiler front end and
// file writers behind plain functions. Nothing thrown inside crosses it.
#define MORVA_BUILDING_TOOL_LIBRARY
#include "morva/morva_tool.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "compile.h"
#include "image_readers.h"
#include "output_files.h"

using namespace morva::tool;

namespace {

// Allocates with malloc, terminator included, because the caller releases the text through
// morvaToolFree. Returns null when memory runs out.
char* copyText(const std::string& s) {
    char* p = static_cast<char*>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Returns the failure code 1, so a caller can report and leave in one statement. A null `error`
// drops the message.
int fail(char** error, const std::string& message) {
    if (error) *error = copyText(message);
    return 1;
}

// `s & (s - 1)` clears the lowest set bit, so only a power of two leaves zero: 64 & 63 is 0, but
// 48 & 47 is 32. Zero would pass that test too; the lower bound keeps it out.
bool validSide(uint32_t s) { return s >= 16 && s <= 16384 && (s & (s - 1)) == 0; }

}  // namespace

extern "C" {

MORVA_TOOL_API int morvaToolCompileGraph(const char* path, const MorvaToolCompileOptions* options, void** bytes,
                                         size_t* size, char** description, char** error) {
    // Cleared before anything can fail, so after a success the caller reads null and not an old
    // pointer. A previous message is not freed here.
    if (error) *error = nullptr;
    if (!path || !bytes || !size) return fail(error, "morvaToolCompileGraph: path, bytes and size are required");
    try {
        CompileOptions compile;
        if (options) {
            // One nonzero side means a size was asked for, and then both must be valid: 512x0 is
            // refused, while 0x0 leaves the size unset.
            if (options->width || options->height) {
                if (!validSide(options->width) || !validSide(options->height))
                    return fail(error, "size " + std::to_string(options->width) + "x" + std::to_string(options->height) +
                                           ": every side must be a power of two from 16 to 16384");
                compile.size = std::make_pair(options->width, options->height);
            }
            compile.preview = options->preview != 0;
            // 255 asks for this machine's own level; otherwise just 0 and 1 are accepted.
            if (options->cpuLevel == 255)
                compile.cpuLevel = nativeCpuLevel();
            else if (options->cpuLevel <= 1)
                compile.cpuLevel = options->cpuLevel;
            else
                return fail(error, "cpuLevel " + std::to_string(options->cpuLevel) + " is not 0, 1 or 255");
        }
        std::vector<uint8_t> package;
        std::string errors;
        GraphNames names;
        if (!compileGraphFile(path, package, errors, &names, &compile)) return fail(error, errors);

        std::string text;
        if (description) {
            nlohmann::json doc = {{"inputs", nlohmann::json::array()}, {"outputs", nlohmann::json::array()}};
            // The pairs are ordered differently: inputs hold name then id, outputs id then name.
            for (const auto& in : names.inputs) doc["inputs"].push_back({{"name", in.first}, {"id", in.second}});
            for (const auto& out : names.outputs)
                doc["outputs"].push_back(
                    {{"id", out.first}, {"name", out.second}, {"stem", safeFileStem(out.second, out.first)}});
            // With `replace`, a name that is not valid UTF-8 gets replacement characters; the
            // default handler would throw and lose a finished compile.
            text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        // malloc(0) may return null, which would look like running out of memory, so an empty
        // package still gets one byte and a reported size of 0.
        void* block = malloc(package.empty() ? 1 : package.size());
        char* desc = description ? copyText(text) : nullptr;
        // Both blocks must exist before any result pointer is set, so a failure hands the caller
        // nothing to release. free accepts null, so it doesn't matter which allocation failed.
        if (!block || (description && !desc)) {
            free(block);
            free(desc);
            return fail(error, "out of memory");
        }
        if (!package.empty()) memcpy(block, package.data(), package.size());
        *bytes = block;
        *size = package.size();
        if (description) *description = desc;
        return 0;
    } catch (const std::exception& e) {
        return fail(error, std::string(path) + ": " + e.what());
    } catch (...) {
        return fail(error, std::string(path) + ": compilation failed");
    }
}

MORVA_TOOL_API int morvaToolWriteOutput(const char* stem, const MorvaOutputResult* result, const char* kind,
                                        int allLevels, int pngCompression, char** written, char** error) {
    if (error) *error = nullptr;
    if (!stem || !result) return fail(error, "morvaToolWriteOutput: stem and result are required");
    try {
        FileKind fileKind = FileKind::Auto;
        // A null `kind` keeps Auto.
        if (kind && !parseFileKind(kind, fileKind))
            return fail(error, std::string("file kind '") + kind + "' is not auto, png, exr or dds");
        if (pngCompression < 0 || pngCompression > 9)
            return fail(error, "PNG compression " + std::to_string(pngCompression) + " is not in 0..9");
        std::vector<std::string> paths;
        std::string message;
        if (!writeOutput(stem, *result, fileKind, allLevels != 0, paths, message, pngCompression))
            return fail(error, message);
        if (written) {
            std::string lines;
            // Each path ends with a newline, the last one included; no paths give an empty string,
            // not null.
            for (const std::string& p : paths) lines += p + "\n";
            *written = copyText(lines);
            // The files have been written by now, so this failure concerns just the list of their
            // paths.
            if (!*written) return fail(error, "out of memory");
        }
        return 0;
    } catch (const std::exception& e) {
        return fail(error, std::string(stem) + ": " + e.what());
    } catch (...) {
        return fail(error, std::string(stem) + ": writing failed");
    }
}

MORVA_TOOL_API int morvaToolReadImage(const char* path, void** pixels, size_t* size, uint32_t* width,
                                      uint32_t* height, uint8_t* format, char** error) {
    if (error) *error = nullptr;
    if (!path || !pixels || !size || !width || !height || !format)
        return fail(error, "morvaToolReadImage: every pointer is required");
    try {
        LoadedImage image;
        std::string message;
        if (!readImageFile(path, image, message)) return fail(error, message);
        // As with the package, at least one byte is requested so that null can only mean out of
        // memory. The five results are set after the copy, so a failure leaves them untouched.
        void* block = malloc(image.pixels.empty() ? 1 : image.pixels.size());
        if (!block) return fail(error, "out of memory");
        if (!image.pixels.empty()) memcpy(block, image.pixels.data(), image.pixels.size());
        *pixels = block;
        *size = image.pixels.size();
        *width = image.width;
        *height = image.height;
        *format = image.hostFormat;
        return 0;
    } catch (const std::exception& e) {
        return fail(error, std::string(path) + ": " + e.what());
    } catch (...) {
        return fail(error, std::string(path) + ": reading failed");
    }
}

// Releases the blocks and texts returned above, error messages included, with the same C runtime
// that allocated them. Null is allowed.
MORVA_TOOL_API void morvaToolFree(void* p) { free(p); }

}  // extern "C"
