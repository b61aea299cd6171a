#include "host.h"

#include <cstdlib>
#include <cstring>

namespace morva::tool {

namespace {

struct CodeText {
    MorvaErrorCode code;
    const char* name;
    const char* meaning;
};

const CodeText kCodes[] = {
    {MorvaSuccess, "Success", "done"},
    {MorvaIndexOutOfRange, "IndexOutOfRange", "an input or output index is out of range"},
    {MorvaPackageBadMarker, "PackageBadMarker", "the file is not a package (its first word is wrong)"},
    {MorvaPackageBadVersion, "PackageBadVersion", "the package has a format version this engine does not read"},
    {MorvaPackageBadFormat, "PackageBadFormat", "the package has a format number this engine does not read"},
    {MorvaPackageMisaligned, "PackageMisaligned", "the package bytes are not 16-byte aligned"},
    {MorvaInvalidContext, "InvalidContext", "the context is not valid"},
    {MorvaInvalidHandle, "InvalidHandle", "the handle is not valid"},
    {MorvaHandleBusy, "HandleBusy", "the handle is rendering"},
    {MorvaInputTypeMismatch, "InputTypeMismatch", "the value's type differs from the input's type"},
    {MorvaNoFreeContext, "NoFreeContext", "all engine contexts of this process are in use"},
    {MorvaInvalidArgument, "InvalidArgument", "an argument is missing or out of range"},
    {MorvaOutputNotReady, "OutputNotReady", "the output was not delivered"},
    {MorvaProcessorUnsupported, "ProcessorUnsupported", "this processor lacks SSE2"},
    {MorvaSyncPending, "SyncPending", "a blocking stop or switch is already waiting"},
    {MorvaNoOutputs, "NoOutputs", "the output list is empty"},
    {MorvaOutputIdNotFound, "OutputIdNotFound", "no output has this identifier"},
    {MorvaContextLost, "ContextLost", "the context is lost"},
    {MorvaNotImageInput, "NotImageInput", "the input is not an image input"},
    {MorvaImageInputUnbound, "ImageInputUnbound", "no node reads the image input"},
    {MorvaCacheRecordInvalid, "CacheRecordInvalid", "the cache-transfer record is invalid"},
    {MorvaCacheRecordEmpty, "CacheRecordEmpty", "the cache-transfer record is empty"},
    {MorvaApiVersionUnsupported, "ApiVersionUnsupported", "the interface version is not supported"},
    {MorvaInvalidReserved, "InvalidReserved", "a reserved argument is not 0 or -1"},
    {MorvaPackagePlatformMismatch, "PackagePlatformMismatch", "the package was made for another platform"},
    {MorvaPackageTargetMismatch, "PackageTargetMismatch",
     "the package was made for another target, or its code needs instructions this processor lacks"},
    {MorvaInputValueRejected, "InputValueRejected", "the input rejected the value"},
    {MorvaPackageMalformed, "PackageMalformed", "the package is damaged or truncated"},
    {MorvaOutOfMemory, "OutOfMemory", "out of memory"},
};

const CodeText* findCode(MorvaErrorCode code) {
    for (const CodeText& c : kCodes)
        if (c.code == code) return &c;
    return nullptr;
}

}  // namespace

std::string resultName(MorvaErrorCode code) {
    const CodeText* c = findCode(code);
    return c ? c->name : "result " + std::to_string(code);
}

std::string describeFailure(const char* call, MorvaErrorCode code) {
    const CodeText* c = findCode(code);
    return std::string(call) + ": " + (c ? c->meaning : "unknown failure") + " (" +
           (c ? c->name : "result") + ", " + std::to_string(code) + ")";
}

PackageBytes::PackageBytes(const std::vector<uint8_t>& bytes) {
    // At least one byte, so an empty file still gets an address (the engine rejects it by size).
    const size_t n = bytes.empty() ? 1 : bytes.size();
    void* p = nullptr;
    if (posix_memalign(&p, 64, n) != 0) return;
    memset(p, 0, n);
    if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
    data_ = p;
    size_ = bytes.size();
}

PackageBytes::~PackageBytes() { free(data_); }

OutputBuffer::~OutputBuffer() { release(); }

MorvaErrorCode OutputBuffer::release() {
    if (released_ || !result_.buffer) return MorvaSuccess;
    released_ = true;
    return morvaContextTextureRelease(ctx_, &result_);
}

Host::~Host() {
    // The handle reads the package and the kept blocks, so it goes first, then the context.
    if (handle_) morvaHandleRelease(handle_);
    if (ctx_) morvaContextRelease(ctx_);
}

Host* Host::of(MorvaHandle* h) {
    void* self = nullptr;
    if (morvaHandleGetUserData(h, &self) != MorvaSuccess) return nullptr;
    return static_cast<Host*>(self);
}

void Host::onProgress(MorvaHandle* h, uint32_t done, uint32_t total) {
    if (Host* host = of(h); host && host->events_) host->events_->progress(done, total);
}
void Host::onOutputReady(MorvaHandle* h, uint32_t index, void*) {
    if (Host* host = of(h); host && host->events_) host->events_->outputReady(index);
}
void Host::onBudgetExceeded(MorvaHandle* h, uint32_t which) {
    if (Host* host = of(h); host && host->events_) host->events_->budgetExceeded(which);
}

bool Host::open(RenderEvents* events, std::string& error) {
    events_ = events;
    if (MorvaErrorCode c = morvaContextInit(&ctx_); c != MorvaSuccess) {
        ctx_ = nullptr;
        error = describeFailure("morvaContextInit", c);
        return false;
    }
    const struct { int32_t slot; void* fn; } callbacks[] = {
        {MorvaCallbackProgress, reinterpret_cast<void*>(&Host::onProgress)},
        {MorvaCallbackOutputReady, reinterpret_cast<void*>(&Host::onOutputReady)},
        {MorvaCallbackBudgetExceeded, reinterpret_cast<void*>(&Host::onBudgetExceeded)},
    };
    for (const auto& cb : callbacks) {
        if (MorvaErrorCode c = morvaContextSetCallback(ctx_, cb.slot, cb.fn); c != MorvaSuccess) {
            error = describeFailure("morvaContextSetCallback", c);
            return false;
        }
    }
    return true;
}

bool Host::load(const std::vector<uint8_t>& bytes, const MorvaHardResources* hard, std::string& error) {
    if (!ctx_ || handle_) {
        error = "internal: load needs an open host without a package";
        return false;
    }
    package_ = std::make_unique<PackageBytes>(bytes);
    if (package_->empty()) {
        error = "out of memory for the package";
        return false;
    }
    if (MorvaErrorCode c = morvaHandleInit(&handle_, ctx_, package_->data(), package_->size(), hard);
        c != MorvaSuccess) {
        handle_ = nullptr;
        error = describeFailure("morvaHandleInit", c);
        return false;
    }
    if (MorvaErrorCode c = morvaHandleSetUserData(handle_, this); c != MorvaSuccess) {
        error = describeFailure("morvaHandleSetUserData", c);
        return false;
    }
    return true;
}

bool Host::packageDesc(MorvaPackageDesc& d, std::string& error) const {
    memset(&d, 0, sizeof d);
    if (MorvaErrorCode c = morvaHandleGetDesc(handle_, &d); c != MorvaSuccess) {
        error = describeFailure("morvaHandleGetDesc", c);
        return false;
    }
    return true;
}

bool Host::outputDesc(uint32_t index, MorvaOutputDesc& d, std::string& error) const {
    memset(&d, 0, sizeof d);
    if (MorvaErrorCode c = morvaHandleGetOutputDesc(handle_, index, &d); c != MorvaSuccess) {
        error = describeFailure("morvaHandleGetOutputDesc", c);
        return false;
    }
    return true;
}

bool Host::inputDesc(uint32_t index, MorvaInputDesc& d, std::string& error) const {
    memset(&d, 0, sizeof d);
    if (MorvaErrorCode c = morvaHandleGetInputDesc(handle_, index, &d); c != MorvaSuccess) {
        error = describeFailure("morvaHandleGetInputDesc", c);
        return false;
    }
    return true;
}

bool Host::setInput(uint32_t index, uint32_t type, const void* value, std::string& error) {
    if (MorvaErrorCode c = morvaHandlePushSetInput(handle_, 0, index, type, value, nullptr); c != MorvaSuccess) {
        error = describeFailure("morvaHandlePushSetInput", c);
        return false;
    }
    return true;
}

bool Host::pushAllOutputs(std::string& error, bool keepResults) {
    if (MorvaErrorCode c = morvaHandlePushOutputs(handle_, 0, nullptr, 0, nullptr); c != MorvaSuccess) {
        error = describeFailure("morvaHandlePushOutputs", c);
        return false;
    }
    return !keepResults || pushHint(error);
}

bool Host::pushOutputs(const std::vector<uint32_t>& indices, std::string& error, bool keepResults) {
    if (indices.empty()) return !keepResults || pushHint(error);
    const MorvaErrorCode c = morvaHandlePushOutputs(handle_, 0, indices.data(), uint32_t(indices.size()), nullptr);
    if (c != MorvaSuccess) {
        error = describeFailure("morvaHandlePushOutputs", c);
        return false;
    }
    return !keepResults || pushHint(error);
}

bool Host::pushHint(std::string& error) {
    if (MorvaErrorCode c = morvaHandlePushOutputs(handle_, MorvaOutputsHint, nullptr, 0, nullptr); c != MorvaSuccess) {
        error = describeFailure("morvaHandlePushOutputs", c);
        return false;
    }
    return true;
}

bool Host::renderNow(std::string& error) {
    if (MorvaErrorCode c = morvaHandleStart(handle_, 0); c != MorvaSuccess) {
        error = describeFailure("morvaHandleStart", c);
        return false;
    }
    return true;
}

std::unique_ptr<OutputBuffer> Host::takeOutput(uint32_t index, MorvaErrorCode& code, std::string& error) {
    MorvaOutputResult r{};
    code = morvaHandleGetOutputs(handle_, 0, index, 1, &r);
    if (code != MorvaSuccess) {
        error = describeFailure("morvaHandleGetOutputs", code);
        return nullptr;
    }
    return std::make_unique<OutputBuffer>(ctx_, r);
}

}  // namespace morva::tool
