// A small host of the engine over its C interface: a context, one handle on one package, the
// callbacks routed to an object, and output buffers that give themselves back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "morva/morva.h"

namespace morva::tool {

// "PackageBadMarker" for a result code; "result N" for one the header does not name.
std::string resultName(MorvaErrorCode code);
// "<call>: <what the code means> (<name>, <code>)".
std::string describeFailure(const char* call, MorvaErrorCode code);

// What the engine reports while it renders; called on the thread that runs the render loop.
class RenderEvents {
public:
    virtual ~RenderEvents() = default;
    virtual void progress(uint32_t done, uint32_t total) {}
    virtual void outputReady(uint32_t outputIndex) {}
    virtual void budgetExceeded(uint32_t which) {}
};

// A block of package bytes at an address the engine accepts (a multiple of 16).
class PackageBytes {
public:
    PackageBytes() = default;
    explicit PackageBytes(const std::vector<uint8_t>& bytes);
    ~PackageBytes();
    PackageBytes(const PackageBytes&) = delete;
    PackageBytes& operator=(const PackageBytes&) = delete;
    const void* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return data_ == nullptr; }

private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

// One finished output; the buffer goes back to the engine when this is destroyed.
class OutputBuffer {
public:
    OutputBuffer(MorvaContext* ctx, const MorvaOutputResult& r) : ctx_(ctx), result_(r) {}
    ~OutputBuffer();
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    const MorvaOutputResult& result() const { return result_; }
    // Gives the buffer back now (once); the result of morvaContextTextureRelease.
    MorvaErrorCode release();

private:
    MorvaContext* ctx_;
    MorvaOutputResult result_;
    bool released_ = false;
};

class Host {
public:
    Host() = default;
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Makes the context and routes its callbacks to `events` (may be null). On failure `error` says why.
    bool open(RenderEvents* events, std::string& error);
    // Loads package bytes (copied; kept while the handle lives). `hard` may be null.
    bool load(const std::vector<uint8_t>& bytes, const MorvaHardResources* hard, std::string& error);

    MorvaContext* context() const { return ctx_; }
    MorvaHandle* handle() const { return handle_; }

    bool packageDesc(MorvaPackageDesc& d, std::string& error) const;
    bool outputDesc(uint32_t index, MorvaOutputDesc& d, std::string& error) const;
    bool inputDesc(uint32_t index, MorvaInputDesc& d, std::string& error) const;

    bool setInput(uint32_t index, uint32_t type, const void* value, std::string& error);
    // Requests every output. With `keepResults` a hint request for every output follows it, so the
    // results stay cached afterwards and a later input change recomputes only the nodes it reaches.
    bool pushAllOutputs(std::string& error, bool keepResults = false);
    // Requests the outputs of `indices` only; `keepResults` as above (the hint names every output).
    bool pushOutputs(const std::vector<uint32_t>& indices, std::string& error, bool keepResults = false);
    // Runs the render loop on this thread until there is no more work.
    bool renderNow(std::string& error);
    // The finished result of one output: null with `code` = 18 when it was not delivered.
    std::unique_ptr<OutputBuffer> takeOutput(uint32_t index, MorvaErrorCode& code, std::string& error);

    // Keeps a block (a bitmap, a font file) alive as long as the handle can read it.
    void keep(std::shared_ptr<void> block) { kept_.push_back(std::move(block)); }

private:
    MorvaContext* ctx_ = nullptr;
    MorvaHandle* handle_ = nullptr;
    RenderEvents* events_ = nullptr;
    std::unique_ptr<PackageBytes> package_;
    std::vector<std::shared_ptr<void>> kept_;

    bool pushHint(std::string& error);
    static Host* of(MorvaHandle* h);
    static void onProgress(MorvaHandle* h, uint32_t done, uint32_t total);
    static void onOutputReady(MorvaHandle* h, uint32_t index, void* requestUserData);
    static void onBudgetExceeded(MorvaHandle* h, uint32_t which);
};

}  // namespace morva::tool
