// Accepting a package: the header checks, the target checks and the validation of every table,
// section and record a handle relies on.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "state/package_view.h"

namespace morva {

// Header checks (marker 2, format number 4) and the view. When the package is too short for the
// tables its header announces, the view's trailer is null.
ErrorCode parsePackage(const void* package, size_t size, PackageView& view);
// Version 3, then tables that fit (PackageMalformed), platform 32, target 33 and the processor
// features the code needs (33).
ErrorCode checkPackageTarget(const PackageView& view, uint32_t cpuFeatureWord);
// Everything else a handle relies on: input descriptors, data sections, node records and their input
// references (in range and earlier in node order). PackageMalformed when anything does not fit.
// The reference count kept in the view becomes the number of references the records hold (at most
// what the trailer declares), so the handle's lists are sized by what is really there.
ErrorCode validatePackage(PackageView& view);

}  // namespace morva
