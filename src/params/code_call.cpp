#include "params/code_call.h"

#include <cstring>

namespace morva {

void initVariableArea(void* area, const void* initialValues, size_t initialSize) {
    uint8_t* p = static_cast<uint8_t*>(area);
    std::memset(p, 0, kVariableHeaderBytes);
    const float one = 1.0f;
    std::memcpy(p + 4 * SlotWidth, &one, 4);
    std::memcpy(p + 4 * SlotHeight, &one, 4);
    if (initialSize) std::memcpy(p + kVariableHeaderBytes, initialValues, initialSize);
}

void publishNodeSize(void* area, uint8_t sizeByte) {
    uint8_t* p = static_cast<uint8_t*>(area);
    const uint32_t lw = sizeByte >> 4, lh = sizeByte & 15;
    const float v[4] = {float(1u << lw), float(1u << lh), float(lw), float(lh)};
    std::memcpy(p + 4 * SlotWidth, v, sizeof v);
}

void fillImageView(InputImageView& view, const uint8_t* data, const ImageBuffer* image,
                   uint32_t log2Width, uint32_t log2Height) {
    const uint32_t w = 1u << log2Width, h = 1u << log2Height;
    view.data = data;
    view.image = image;
    view.width = float(w);
    view.height = float(h);
    view.widthMask = view.widthMask2 = w - 1;
    view.heightMask = view.heightMask2 = h - 1;
    view.log2Width = log2Width;
    view.zero = 0;
}

void initCodeState(CodeState& state, const CodePackageView& package, const uint8_t* codeBase,
                   uint32_t codeSize, const void* constants, void* variables) {
    std::memset(&state, 0, sizeof state);
    state.package = package;
    state.codeBase = codeBase;
    state.codeSize = codeBase ? codeSize : 0;
    state.call.constants = constants;
    state.call.variables = variables;
}

bool callPackageCode(CodeState& state, uint32_t offset) {
    if (!state.codeBase || offset >= state.codeSize) return false;
    // The compiler supplies the home space and the stack alignment of the Microsoft convention for
    // an ms_abi call, and treats XMM6..XMM15, RSI and RDI as preserved only because the callee must.
    PackageRoutine routine = reinterpret_cast<PackageRoutine>(const_cast<uint8_t*>(state.codeBase + offset));
    routine(&kConstantPool, &state.call);
    return true;
}

}  // namespace morva
