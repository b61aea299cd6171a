// Result codes of the exported functions, under the engine's own names.
#pragma once
#include <cstdint>

#include "morva/morva.h"

namespace morva {

enum ErrorCode : uint32_t {
    Success = MorvaSuccess,
    IndexOutOfRange = MorvaIndexOutOfRange,
    PackageBadMarker = MorvaPackageBadMarker,
    PackageBadVersion = MorvaPackageBadVersion,
    PackageBadFormat = MorvaPackageBadFormat,
    PackageMisaligned = MorvaPackageMisaligned,
    InvalidContext = MorvaInvalidContext,
    InvalidHandle = MorvaInvalidHandle,
    HandleBusy = MorvaHandleBusy,
    InputTypeMismatch = MorvaInputTypeMismatch,
    NoFreeContext = MorvaNoFreeContext,
    InvalidArgument = MorvaInvalidArgument,
    OutputNotReady = MorvaOutputNotReady,
    ProcessorUnsupported = MorvaProcessorUnsupported,
    SyncPending = MorvaSyncPending,
    NoOutputs = MorvaNoOutputs,
    OutputIdNotFound = MorvaOutputIdNotFound,
    ContextLost = MorvaContextLost,
    NotImageInput = MorvaNotImageInput,
    ImageInputUnbound = MorvaImageInputUnbound,
    CacheRecordInvalid = MorvaCacheRecordInvalid,
    CacheRecordEmpty = MorvaCacheRecordEmpty,
    ApiVersionUnsupported = MorvaApiVersionUnsupported,
    InvalidReserved = MorvaInvalidReserved,
    PackagePlatformMismatch = MorvaPackagePlatformMismatch,
    PackageTargetMismatch = MorvaPackageTargetMismatch,
    InputValueRejected = MorvaInputValueRejected,
    PackageMalformed = MorvaPackageMalformed,
    OutOfMemory = MorvaOutOfMemory,
};

}  // namespace morva
