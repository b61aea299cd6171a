// The emboss, directional warp and sharpen nodes as the node-type table and the kernel registry
// name them: their table entries and their kernel families (2, 17 and 19).
#pragma once
#include "nodes/filters/directional_warp.h"
#include "nodes/filters/emboss.h"
#include "nodes/filters/sharpen.h"
