// The render loop: executes commands, applies set-input batches and computes graph steps until there
// is no more work, on the caller's thread or on the handle's render thread.
#pragma once
#include "core/errors.h"

struct MorvaHandle;

namespace morva {

ErrorCode runRenderLoop(MorvaHandle* h);
void* renderThreadMain(void* handle);

}  // namespace morva
