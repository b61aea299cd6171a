// Writing one delivered output to files: the kind of file chosen by the output's format (or by the
// user), the channel order made R, G, B, A, and the mip levels the file kind can hold.
#pragma once
#include <string>
#include <vector>

#include "image_writers.h"
#include "morva/morva.h"

namespace morva::tool {

enum class FileKind { Auto, Png, Exr, Dds };

// "auto", "png", "exr", "dds".
bool parseFileKind(const std::string& text, FileKind& kind);
// The kind Auto picks for a host format code: PNG for 8- and 16-bit, EXR for half and float, DDS
// for block-compressed formats.
FileKind autoFileKind(uint32_t hostFormatCode);
const char* extensionOf(FileKind kind);

// Writes `result` as <stem>.<ext> (DDS: every level in one file; PNG and EXR: level 0, and with
// allLevels also <stem>.mip<k>.<ext> for the others). `written` gets the paths.
bool writeOutput(const std::string& stem, const MorvaOutputResult& result, FileKind kind, bool allLevels,
                 std::vector<std::string>& written, std::string& error, int pngCompression = kPngFastCompression);

}  // namespace morva::tool
