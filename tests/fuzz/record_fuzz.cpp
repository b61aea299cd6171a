// Node records through decoding and setup: a package around one fuzzed record, with three small
// input nodes before it (a grey uniform, a colour uniform and a grey uniform of another size) and a
// float input the record may read, rendered through the exports.
//
// The package has no code section, so every routine offset a record names is refused: only the
// literal forms of the parameters are reached, and no mutated bytes are ever run.
//
// Input bytes: [type] [output format code] [mip levels] [record length L] [L record bytes, from the
// size byte on] [the rest: the package's data section, where data offsets of a record may point].
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "state/package_view.h"
#include "support/package_builder.h"

using namespace morva;
using namespace morva::fuzz;
using morva::test::PackageBuilder;

namespace {

constexpr uint32_t kInputNodes = 3;
constexpr uint32_t kMaxLog2Side = 8;

std::vector<uint8_t> literalFloat(float v) {
    uint8_t b[4];
    memcpy(b, &v, 4);
    return {0, b[0], b[1], b[2], b[3]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return -1;
    Bytes in{data, size};
    const uint8_t type = in.u8() & 0x7F;
    const uint8_t formatCode = in.u8();
    const uint8_t mips = in.u8() & 15;
    size_t length = in.u8();
    if (length > in.left) length = in.left;

    std::vector<uint8_t> record = {type};
    record.insert(record.end(), in.at, in.at + length);
    in.at += length;
    in.left -= length;
    while (record.size() < 3) record.push_back(0);
    uint32_t w = record[1] >> 4, h = record[1] & 15;
    record[1] = uint8_t(((w > kMaxLog2Side ? kMaxLog2Side : w) << 4) | (h > kMaxLog2Side ? kMaxLog2Side : h));
    // References name one of the input nodes, so the record is set up rather than refused for its
    // dependency order (the package target covers references that are out of order).
    NodeInputs refs;
    if (nodeInputRefs(record.data(), record.size(), refs)) {
        for (uint32_t i = 0; i < refs.count; ++i) {
            const uint32_t at = nodeInputOffset(refs, i);
            if (uint64_t(at) + 4 > record.size()) break;
            uint32_t ref = morva::rd32(record.data() + at) % kInputNodes;
            memcpy(record.data() + at, &ref, 4);
        }
    }

    PackageBuilder p;
    p.nodes.push_back(PackageBuilder::node(12, 0x44, 1, literalFloat(0.25f)));
    p.nodes.push_back(PackageBuilder::node(13, 0x54, 3, {0, 0x20, 0x80, 0xE0, 0xFF}));
    p.nodes.push_back(PackageBuilder::node(12, 0x35, 1, literalFloat(0.75f)));
    p.nodes.push_back(record);
    p.outputs = {{0, uint16_t((formatCode << 4) | mips), 0, kInputNodes}, {1, uint16_t(12 << 4), 0, 1}};
    p.inputs = {{0, 16, 5, {kInputNodes}}};
    p.initialValues.assign(16, 0);
    const float half = 0.5f;
    memcpy(p.initialValues.data(), &half, 4);
    p.constants.assign(in.at, in.at + in.left);
    p.inputReferenceCount = -1;

    Block pkg(p.bytes());
    MorvaHandle* handle = nullptr;
    if (morvaHandleInit(&handle, context(), pkg.data, pkg.size, fuzzHard()) != MorvaSuccess) return 0;
    readDescriptors(handle);
    renderAll(handle);
    if (morvaHandleRelease(handle) != MorvaSuccess) abort();
    return 0;
}
