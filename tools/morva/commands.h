// The tool's subcommands, callable without the command line (main.cpp only parses arguments).
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compile.h"
#include "output_files.h"

namespace morva::tool {

struct RenderOptions {
    std::string input;                  // .mpk package or .json graph
    std::string outputDir;
    std::vector<std::string> sets;      // input=value
    std::vector<std::string> images;    // input=file.png|jpg
    std::optional<std::pair<uint32_t, uint32_t>> size;
    std::optional<uint32_t> threads;
    std::optional<uint64_t> budget;
    FileKind fileKind = FileKind::Auto;
    bool allLevels = false;
    bool quiet = false;
    int pngCompression = kPngFastCompression;  // zlib level 0..9
    bool preview = false;                       // graph files: every node's result is written too
};

// Exit codes: 0 everything done, 1 a failure (described on `err`).
int runInfo(const std::string& input, FILE* out, FILE* err);
int runRender(const RenderOptions& options, FILE* out, FILE* err);
// `preview`: every node becomes an output (CompileOptions::preview).
// `cpuLevel`: the instruction set of the package's code (CompileOptions::cpuLevel).
int runBuild(const std::string& input, const std::string& output, FILE* err, bool preview = false,
             uint8_t cpuLevel = 0);

class Host;
// Takes every output's result from the handle, writes it into options.outputDir as
// <outputNames[i]>.<ext> and gives the buffer back; the number of outputs not delivered or not
// written (each described on `err`). Written paths go to `out`.
int writeDeliveredOutputs(Host& host, const RenderOptions& options, const std::vector<std::string>& outputNames,
                          FILE* out, FILE* err);

// Package bytes from a file: a graph file (.json) is compiled, anything else read as a package.
// `names` is filled for graph files and left empty for packages.
bool loadPackageFile(const std::string& path, const CompileOptions* options, std::vector<uint8_t>& bytes,
                     GraphNames& names, std::string& error);

// A file name stem for an output named `name` in a graph: safe inside the output directory.
std::string safeFileStem(const std::string& name, uint32_t id);

// Hard resources for --threads and --budget: workers from `threads` on are excluded.
MorvaHardResources hardResources(std::optional<uint32_t> threads, std::optional<uint64_t> budget);

}  // namespace morva::tool
