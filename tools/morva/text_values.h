// Values of font and text inputs as the engine reads them, shared by the render command and the
// preview server.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace morva::tool {

// A font record as a set-input of a font input reads it.
struct FontRecord {
    const void* file;
    uint32_t length;
    uint32_t face;
};

// The value of a text input: UTF-8 text as zero-terminated 32-bit code points. With
// `backslashBreaks` the two characters \n stand for a line break (as a command line writes one).
// False on a malformed sequence, a zero, a surrogate or a code point above U+10FFFF.
bool textCodePoints(const std::string& s, std::vector<uint32_t>& out, bool backslashBreaks);

}  // namespace morva::tool
