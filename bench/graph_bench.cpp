// Whole renders as a user of the tool or of the library sees them: every example graph rendered cold
// (a new handle), warm (the same handle, every result kept) and after one input change (the preview
// pattern: every node an output, a hint request after each request), on one, eight and all workers,
// with the outputs written to files as `morva render` writes them, and the engine alone beside it.
// Also the speed-up of one per-pixel node over the workers and the preview pattern on a 20-node graph.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "compile.h"
#include "host.h"
#include "output_writer.h"
#include "platform/platform.h"

namespace {

using namespace morva::tool;

uint32_t allWorkers() { return std::clamp(morva::physicalCoreCount(), 1u, 32u); }

MorvaHardResources workersHard(uint32_t workers) {
    MorvaHardResources hard;
    memset(&hard, 0, sizeof hard);
    for (uint32_t i = workers; i < sizeof hard.workerExcluded; ++i) hard.workerExcluded[i] = 1;
    return hard;
}

struct Compiled {
    std::vector<uint8_t> bytes;
    GraphNames names;
};

Compiled compile(const std::string& path, bool preview, uint32_t side = 0) {
    Compiled c;
    CompileOptions o;
    o.preview = preview;
    if (side) o.size = std::make_pair(side, side);
    std::string error;
    if (!compileGraphFile(path, c.bytes, error, &c.names, &o)) fprintf(stderr, "%s\n", error.c_str());
    return c;
}

std::vector<std::string> stems(const Compiled& c) {
    std::vector<std::string> s;
    for (const auto& o : c.names.outputs) s.push_back(o.second + "_" + std::to_string(o.first));
    return s;
}

// Takes every delivered output: written to `dir` through the tool's writer, or given straight back.
void collect(Host& host, const Compiled& c, const std::string* dir) {
    const std::vector<std::string> names = stems(c);
    if (dir) {
        OutputWriter writer(host, WriteSettings{*dir}, names, writerThreadsFor(uint32_t(names.size())));
        static FILE* const quiet = fopen("/dev/null", "w");
        writer.finish(quiet, stderr);
        return;
    }
    for (uint32_t i = 0; i < uint32_t(names.size()); ++i) {
        MorvaErrorCode code;
        std::string error;
        host.takeOutput(i, code, error);
    }
}

std::string scratchDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/morva_graph_bench_XXXXXX";
        return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
    }();
    return dir;
}

// Index of the first float input, the one a change alters.
int firstFloatInput(Host& host) {
    MorvaPackageDesc pd;
    std::string error;
    if (!host.packageDesc(pd, error)) return -1;
    for (uint32_t i = 0; i < pd.inputCount; ++i) {
        MorvaInputDesc d;
        if (host.inputDesc(i, d, error) && d.inputType == 0) return int(i);
    }
    return -1;
}

enum Mode { Cold = 0, Warm = 1, Change = 2 };

void BM_Example(benchmark::State& state, const std::string& path, Mode mode, bool written) {
    const uint32_t workers = std::min<uint32_t>(uint32_t(state.range(0)), allWorkers());
    const Compiled c = compile(path, mode != Cold);
    const MorvaHardResources hard = workersHard(workers);
    const std::string dir = scratchDir();
    std::string error;
    Host kept;
    int input = -1;
    float value = 0;
    if (mode != Cold) {
        if (!kept.open(nullptr, error) || !kept.load(c.bytes, &hard, error) || !kept.pushAllOutputs(error, true) ||
            !kept.renderNow(error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        collect(kept, c, nullptr);
        input = firstFloatInput(kept);
        if (input >= 0) {
            MorvaInputDesc d;
            kept.inputDesc(uint32_t(input), d, error);
            memcpy(&value, d.currentValue, 4);
        }
    }
    for (auto _ : state) {
        if (mode == Cold) {
            Host host;
            if (!host.open(nullptr, error) || !host.load(c.bytes, &hard, error) || !host.pushAllOutputs(error) ||
                !host.renderNow(error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            collect(host, c, written ? &dir : nullptr);
            continue;
        }
        if (mode == Change && input >= 0) {
            value = value == 0.5f ? 0.25f : 0.5f;
            kept.setInput(uint32_t(input), 0, &value, error);
        }
        kept.pushAllOutputs(error, true);
        kept.renderNow(error);
        collect(kept, c, written ? &dir : nullptr);
    }
    state.counters["workers"] = workers;
}

// Seconds of one cold render of every output on `workers` workers (a new handle; the engine alone).
double coldRender(const Compiled& c, uint32_t workers) {
    const MorvaHardResources hard = workersHard(workers);
    Host host;
    std::string error;
    host.open(nullptr, error);
    host.load(c.bytes, &hard, error);
    const auto t0 = std::chrono::steady_clock::now();
    host.pushAllOutputs(error);
    host.renderNow(error);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    collect(host, c, nullptr);
    return s;
}

// The cold render on one worker against the render on state.range(0) workers (the best of each).
void coldSpeedup(benchmark::State& state, const Compiled& c) {
    const uint32_t workers = std::min<uint32_t>(uint32_t(state.range(0)), allWorkers());
    double one = 1e30, many = 1e30;
    for (auto _ : state) {
        one = std::min(one, coldRender(c, 1));
        many = std::min(many, coldRender(c, workers));
    }
    state.counters["workers"] = workers;
    state.counters["one_ms"] = one * 1e3;
    state.counters["all_ms"] = many * 1e3;
    state.counters["speedup"] = one / many;
    state.counters["per_worker"] = one / many / workers;
}

// One per-pixel node of 4096 x 4096 (fbm in two channels), its render through the engine.
const char* const kPixelGraph = R"json({"nodes": [{"name": "n", "type": "pixel", "format": "colour", "size": 4096,
  "program": "vec4(fbm(x * 8, y * 8, 5), fbm(x * 9 + 3, y * 9, 5), 0.2, 1)"}],
  "outputs": [{"id": 1, "node": "n", "format": "rgba8", "mipmaps": 1}]})json";

void BM_PixelNodeSpeedup(benchmark::State& state) {
    const std::string path = scratchDir() + "/pixel.json";
    if (FILE* f = fopen(path.c_str(), "w")) {
        fputs(kPixelGraph, f);
        fclose(f);
    }
    coldSpeedup(state, compile(path, false));
}

// An example at 4096 x 4096, cold, engine only.
void BM_ExampleSpeedup(benchmark::State& state, const std::string& path) { coldSpeedup(state, compile(path, false, 4096)); }

// 20 per-pixel leaves folded by 19 blends at 1024 x 1024: one leaf's input changed, with the preview
// pattern, against the cold render.
void BM_PreviewAfterOneChange(benchmark::State& state) {
    std::string inputs, nodes, last = "leaf0";
    for (int i = 0; i < 20; ++i) {
        inputs += std::string(i ? "," : "") + "{\"name\": \"v" + std::to_string(i) + "\", \"id\": " + std::to_string(i + 1) +
                  ", \"type\": \"float\", \"default\": 0.5}";
        nodes += "{\"name\": \"leaf" + std::to_string(i) + "\", \"type\": \"pixel\", \"format\": \"colour\", \"size\": 1024, "
                 "\"program\": \"vec4(fbm(x * 4 + v" + std::to_string(i) + ", y * 4, 4), y, v" + std::to_string(i) + ", 1)\"},";
    }
    for (int i = 1; i < 20; ++i) {
        const std::string name = "mix" + std::to_string(i);
        nodes += "{\"name\": \"" + name + "\", \"type\": \"blend\", \"size\": 1024, \"inputs\": [\"" + last + "\", \"leaf" +
                 std::to_string(i) + "\"], \"mode\": \"add\", \"opacity\": 0.1}" + (i < 19 ? "," : "");
        last = name;
    }
    const std::string path = scratchDir() + "/chain.json";
    if (FILE* f = fopen(path.c_str(), "w")) {
        fprintf(f, "{\"inputs\": [%s], \"nodes\": [%s], \"outputs\": [{\"id\": 1, \"node\": \"%s\", \"format\": \"rgba8\", \"mipmaps\": 1}]}",
                inputs.c_str(), nodes.c_str(), last.c_str());
        fclose(f);
    }
    const Compiled plain = compile(path, false), preview = compile(path, true);
    const MorvaHardResources hard = workersHard(allWorkers());
    std::string error;
    double cold = 1e30, change = 1e30;
    Host kept;
    kept.open(nullptr, error);
    kept.load(preview.bytes, &hard, error);
    kept.pushAllOutputs(error, true);
    kept.renderNow(error);
    collect(kept, preview, nullptr);
    float v = 0.5f;
    for (auto _ : state) {
        {
            Host host;
            host.open(nullptr, error);
            host.load(plain.bytes, &hard, error);
            const auto t0 = std::chrono::steady_clock::now();
            host.pushAllOutputs(error);
            host.renderNow(error);
            cold = std::min(cold, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            collect(host, plain, nullptr);
        }
        v = v == 0.5f ? 0.75f : 0.5f;
        const auto t0 = std::chrono::steady_clock::now();
        kept.setInput(19, 0, &v, error);
        kept.pushOutputs({0}, error, true);  // the material itself; every other result stays cached
        kept.renderNow(error);
        change = std::min(change, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        MorvaErrorCode code;
        kept.takeOutput(0, code, error);
    }
    state.counters["cold_ms"] = cold * 1e3;
    state.counters["change_ms"] = change * 1e3;
    state.counters["cold_over_change"] = cold / change;
}

void registerAll() {
    std::vector<std::filesystem::path> graphs;
    for (const auto& e : std::filesystem::directory_iterator(MORVA_SOURCE_DIR "/examples"))
        if (e.path().extension() == ".json") graphs.push_back(e.path());
    std::sort(graphs.begin(), graphs.end());
    const int64_t all = allWorkers();
    for (const auto& g : graphs) {
        const std::string name = g.stem().string(), path = g.string();
        auto add = [&](const char* what, Mode mode, bool written) {
            benchmark::RegisterBenchmark(("Example/" + name + "/" + what).c_str(),
                                         [=](benchmark::State& s) { BM_Example(s, path, mode, written); })
                ->Arg(1)->Arg(8)->Arg(all)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
        };
        add("cold_engine", Cold, false);
        add("cold_written", Cold, true);
        add("warm", Warm, false);
        add("one_change", Change, false);
        benchmark::RegisterBenchmark(("Example4096/" + name + "/speedup").c_str(),
                                     [=](benchmark::State& s) { BM_ExampleSpeedup(s, path); })
            ->Arg(all)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    benchmark::RegisterBenchmark("PixelNode4096/speedup", BM_PixelNodeSpeedup)
        ->Arg(8)->Arg(all)->Iterations(2)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Chain20/preview_after_one_change", BM_PreviewAfterOneChange)
        ->Iterations(3)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(scratchDir(), ec);
    return 0;
}
