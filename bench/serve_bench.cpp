// `morva serve` from a slider change to the new picture in the client's hands, over HTTP on the
// loopback address: post the change, wait (long poll) for the render that shows it, fetch the raw
// RGBA bytes. On the 20-node chain (20 per-pixel leaves folded by 19 blends) at 1024 x 1024, against
// the cold render of the same graph and the server's first picture after it starts.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "compile.h"
#include "host.h"
#include "serve.h"

using namespace morva::tool;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLeaves = 20;

std::string chainGraph() {
    std::string inputs, nodes, last = "leaf0";
    for (int i = 0; i < kLeaves; ++i) {
        inputs += std::string(i ? "," : "") + "{\"name\": \"v" + std::to_string(i) + "\", \"id\": " + std::to_string(i + 1) +
                  ", \"type\": \"float\", \"default\": 0.5, \"min\": 0, \"max\": 1}";
        nodes += "{\"name\": \"leaf" + std::to_string(i) + "\", \"type\": \"pixel\", \"format\": \"colour\", \"size\": 1024, "
                 "\"program\": \"vec4(fbm(x * 4 + v" + std::to_string(i) + ", y * 4, 4), y, v" + std::to_string(i) + ", 1)\"},";
    }
    for (int i = 1; i < kLeaves; ++i) {
        const std::string name = "mix" + std::to_string(i);
        nodes += "{\"name\": \"" + name + "\", \"type\": \"blend\", \"size\": 1024, \"inputs\": [\"" + last + "\", \"leaf" +
                 std::to_string(i) + "\"], \"mode\": \"add\", \"opacity\": 0.1}" + (i < kLeaves - 1 ? "," : "");
        last = name;
    }
    return "{\"inputs\": [" + inputs + "], \"nodes\": [" + nodes + "], \"outputs\": [{\"id\": 1, \"node\": \"" + last +
           "\", \"format\": \"rgba8\", \"mipmaps\": 1}]}";
}

std::string graphFile() {
    static const std::string path = [] {
        const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("morva_serve_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const std::string p = (dir / "chain.json").string();
        if (FILE* f = fopen(p.c_str(), "w")) {
            const std::string text = chainGraph();
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        return p;
    }();
    return path;
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Waits for the render `seq` as the page does (long polls), then fetches output 0.
bool waitAndFetch(httplib::Client& c, uint64_t seq, uint64_t& generation) {
    for (int k = 0; k < 200; ++k) {
        auto r = c.Get(("/api/state?since=" + std::to_string(generation) + "&wait=5000").c_str());
        if (!r || r->status != 200) return false;
        const json s = json::parse(r->body);
        generation = s["generation"];
        if (s["done"].get<uint64_t>() >= seq) {
            auto p = c.Get("/api/output/0");
            return p && p->status == 200 && p->body.size() == size_t(1024) * 1024 * 4;
        }
    }
    return false;
}

// The cold render of the graph as compiled without the preview (the engine alone).
double coldRenderMs() {
    std::vector<uint8_t> bytes;
    std::string error;
    CompileOptions o;
    o.cpuLevel = nativeCpuLevel();
    if (!compileGraphFile(graphFile(), bytes, error, nullptr, &o)) return -1;
    double best = 1e30;
    for (int k = 0; k < 3; ++k) {
        Host h;
        h.open(nullptr, error);
        h.load(bytes, nullptr, error);
        const auto t0 = Clock::now();
        h.pushAllOutputs(error);
        h.renderNow(error);
        best = std::min(best, ms(t0, Clock::now()));
        MorvaErrorCode code;
        h.takeOutput(0, code, error);
    }
    return best;
}

// `which`: the leaf whose input changes each time: -1 every leaf in turn, else that one.
void BM_SliderToPicture(benchmark::State& state, int which) {
    ServeOptions o;
    o.graph = graphFile();
    o.port = 0;
    o.watchMilliseconds = 0;
    o.draftDivisor = 1;  // full-size renders only: the figure is the full picture's
    o.webDir = MORVA_SOURCE_DIR "/web";
    const auto start = Clock::now();
    ServeServer server(o);
    std::string error;
    if (!server.start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(30, 0);
    uint64_t generation = 0;
    if (!waitAndFetch(c, 1, generation)) {
        state.SkipWithError("no first picture");
        return;
    }
    const double firstPicture = ms(start, Clock::now());
    std::vector<double> latencies;
    int turn = 0;
    std::vector<float> values(kLeaves, 0.5f);  // each change moves its leaf's value: never a no-op
    for (auto _ : state) {
        for (int k = 0; k < 60; ++k, ++turn) {
            const int leaf = which >= 0 ? which : turn % kLeaves;
            float& value = values[size_t(leaf)];
            value = value == 0.5f ? 0.75f : 0.5f;
            const auto t0 = Clock::now();
            const json body{{"values", {{"v" + std::to_string(leaf), value}}}};
            auto r = c.Post("/api/inputs", body.dump(), "application/json");
            if (!r || r->status != 200) {
                state.SkipWithError("change refused");
                return;
            }
            if (!waitAndFetch(c, json::parse(r->body)["seq"], generation)) {
                state.SkipWithError("no picture");
                return;
            }
            latencies.push_back(ms(t0, Clock::now()));
        }
    }
    const double cold = coldRenderMs();
    const double median = percentile(latencies, 0.5), p95 = percentile(latencies, 0.95);
    state.counters["median_ms"] = median;
    state.counters["p95_ms"] = p95;
    state.counters["cold_render_ms"] = cold;
    state.counters["first_picture_ms"] = firstPicture;
    state.counters["cold_over_median"] = cold / median;
    state.counters["changes"] = double(latencies.size());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("Serve/Chain20_1024/slider_to_picture/every_leaf_in_turn",
                                 [](benchmark::State& s) { BM_SliderToPicture(s, -1); })
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Serve/Chain20_1024/slider_to_picture/last_leaf",
                                 [](benchmark::State& s) { BM_SliderToPicture(s, kLeaves - 1); })
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Serve/Chain20_1024/slider_to_picture/first_leaf",
                                 [](benchmark::State& s) { BM_SliderToPicture(s, 0); })
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(graphFile()).parent_path(), ec);
    return 0;
}
