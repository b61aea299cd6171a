#pragma once
#include <cstdint>

#include "morva/morva.h"

namespace morva {

// Writes the version fields; the interface-version fields only from interface version 0x10001 on.
void fillVersion(MorvaVersion* v, uint32_t apiVersion);

}  // namespace morva
