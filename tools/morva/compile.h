// Graph files (JSON) turned into package bytes by the package compiler, with the names the graph
// gives its inputs and outputs (a package itself only knows their identifiers).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::tool {

// What an editor shows for one input of a graph file: its type as written and its optional range.
struct InputInfo {
    std::string name;
    uint32_t id = 0;
    std::string type;  // "float", "vec3", "color", "int", "image", "font", "text", ...
    std::optional<double> min, max, step;
};

struct GraphNames {
    std::vector<std::pair<std::string, uint32_t>> inputs;   // input name -> identifier
    std::vector<std::pair<uint32_t, std::string>> outputs;  // output identifier -> file name stem
    // Graph files only: every input in file order, and the graph's "preview" section (role -> node).
    std::vector<InputInfo> inputInfo;
    std::map<std::string, std::string> preview;
    // output identifier -> the node it shows (the graph's outputs only)
    std::vector<std::pair<uint32_t, std::string>> outputNodes;
};

struct CompileOptions {
    // Every node whose size is written as numbers gets this size instead (sizes given by
    // expressions are left alone).
    std::optional<std::pair<uint32_t, uint32_t>> size;
    // Every side written as numbers (after `size`) is divided by this, down to 16 at the least: a
    // quicker draft of the same graph.
    uint32_t sizeDivisor = 1;
    // Every node that no output names becomes an output too (see PackageWriter::setPreview).
    bool preview = false;
    // Instruction set of the package's code: 0 SSE2 (runs everywhere), 1 SSE4.1 (fewer instructions,
    // the same results; the engine refuses the package on a processor without it).
    uint8_t cpuLevel = 0;
};

// The cpuLevel of the processor the tool runs on.
uint8_t nativeCpuLevel();

// Reads and compiles the graph file at `path`. On failure `errors` holds the compiler's messages
// ("file:line:column: what"). `names` and `options` may be null.
bool compileGraphFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& errors,
                      GraphNames* names = nullptr, const CompileOptions* options = nullptr);

// The names of outputs for files: the node's name, or name_id when several outputs share a node.
GraphNames namesOf(const std::vector<std::pair<std::string, uint32_t>>& inputs,
                   const std::vector<std::pair<uint32_t, std::string>>& outputNodes);

}  // namespace morva::tool
