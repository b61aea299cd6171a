// Every example graph renders the same bytes whatever the number of workers, from one to all the
// engine has: how a batch or a per-pixel node is cut into parts must never show in the pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "compile.h"
#include "formats.h"
#include "host.h"
#include "platform/platform.h"

using namespace morva::tool;

namespace {

using Outputs = std::map<uint32_t, std::vector<uint8_t>>;

// Renders every output of `bytes` with `workers` workers in use; false (with a message) on failure.
bool renderAll(const std::vector<uint8_t>& bytes, uint32_t workers, Outputs& out, std::string& error) {
    Host host;
    if (!host.open(nullptr, error)) return false;
    MorvaHardResources hard;
    memset(&hard, 0, sizeof hard);
    for (uint32_t i = workers; i < sizeof hard.workerExcluded; ++i) hard.workerExcluded[i] = 1;
    if (!host.load(bytes, &hard, error) || !host.pushAllOutputs(error) || !host.renderNow(error)) return false;
    MorvaPackageDesc desc;
    if (!host.packageDesc(desc, error)) return false;
    for (uint32_t i = 0; i < desc.outputCount; ++i) {
        MorvaErrorCode code;
        auto buffer = host.takeOutput(i, code, error);
        if (!buffer) return false;
        const MorvaOutputResult& r = buffer->result();
        const auto levels = levelLayouts(hostFormat(r.outputFormat & ~0x20u), r.width, r.height, r.mipmapCount);
        const size_t size = levels.back().offset + levels.back().size();
        const auto* p = static_cast<const uint8_t*>(r.buffer);
        out[i].assign(p, p + size);
    }
    return true;
}

// The engine runs one worker per physical core, 32 at most.
uint32_t engineWorkers() { return std::clamp(morva::physicalCoreCount(), 1u, 32u); }

TEST(WorkerCounts, ExamplesRenderTheSameBytesOnEveryWorkerCount) {
    const uint32_t most = engineWorkers();
    std::vector<std::filesystem::path> graphs;
    for (const auto& e : std::filesystem::directory_iterator(MORVA_SOURCE_DIR "/examples"))
        if (e.path().extension() == ".json") graphs.push_back(e.path());
    std::sort(graphs.begin(), graphs.end());
    ASSERT_FALSE(graphs.empty());
    CompileOptions options;
    options.size = std::make_pair(256u, 256u);  // 16 tile lines: uneven runs on 15 workers
    for (const auto& graph : graphs) {
        SCOPED_TRACE(graph.filename().string());
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(compileGraphFile(graph.string(), bytes, error, nullptr, &options)) << error;
        Outputs one;
        ASSERT_TRUE(renderAll(bytes, 1, one, error)) << error;
        for (uint32_t w = 2; w <= most; ++w) {
            Outputs many;
            ASSERT_TRUE(renderAll(bytes, w, many, error)) << w << " workers: " << error;
            for (const auto& [index, pixels] : one)
                EXPECT_TRUE(many[index] == pixels) << "output " << index << " differs on " << w << " workers";
        }
    }
}

}  // namespace
