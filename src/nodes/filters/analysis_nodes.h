// The hue/saturation/lightness, image gradient lookup and distance node types in one include: their
// node-type entries and kernel families.
#pragma once
#include "nodes/filters/distance.h"
#include "nodes/filters/gradient_lookup.h"
#include "nodes/filters/hsl.h"
