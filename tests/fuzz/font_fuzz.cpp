// Fonts a host pushes for a font input, through registration (the check the engine makes before the
// font library sees a file) and a render of text drawn with them, grey and colour. The bytes are the
// font file, in an exactly sized block, so a read past its end is caught; their first byte picks the
// face of a collection. A font refused at registration must leave the text nodes drawing nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "package_writer.h"

namespace {

const char* const kGraph = R"json({
  "inputs": [{"name": "face", "id": 1, "type": "font"}],
  "nodes": [
    {"name": "ground", "type": "uniform", "size": 64, "color": [0.2, 0.3, 0.4, 1]},
    {"name": "grey", "type": "text", "format": "grey", "size": 64, "text": "Ag fi\nW%", "font": "face"},
    {"name": "colour", "type": "text", "size": 64, "inputs": ["ground"], "text": "Hello, 42", "font": "face"}
  ],
  "outputs": [{"id": 1, "node": "grey", "format": "l8", "mipmaps": 1},
              {"id": 2, "node": "colour", "format": "rgba8", "mipmaps": 1}]
})json";

struct FontRecord {
    const void* file;
    uint32_t length;
    uint32_t face;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morva::fuzz;
    static const std::vector<uint8_t> package = morva::authoring::compileGraph(kGraph, "font_fuzz.json");
    static Block pkg(package);
    if (size < 2) return 0;
    MorvaHandle* h = nullptr;
    if (morvaHandleInit(&h, context(), pkg.data, pkg.size, fuzzHard()) != MorvaSuccess) abort();
    Block font(data + 1, size - 1);
    const FontRecord record{font.data, uint32_t(font.size), uint32_t(data[0] & 3)};
    // 34 when the font is refused; the set-input is queued all the same.
    const MorvaErrorCode pushed = morvaHandlePushSetInput(h, 0, 0, 7, &record, nullptr);
    if (pushed != MorvaSuccess && pushed != MorvaInputValueRejected) abort();
    renderAll(h);
    if (morvaHandleRelease(h) != MorvaSuccess) abort();
    return 0;
}
