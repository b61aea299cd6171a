// Graph files: the JSON form people write, read into plain records with the places of their parts
// remembered for error messages.
#pragma once
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "expr/ast.h"
#include "expr/checker.h"

namespace morva::authoring {

// Value types of graph inputs and the input type code of the package's input descriptor.
struct InputTypeInfo {
    const char* name;
    uint8_t code;       // descriptor bits 12..15
    Type type;          // as the expression language sees it
    uint8_t words;      // value words in the VariableArea
};
const InputTypeInfo* findInputType(const std::string& name);
// Image inputs: bitmap nodes read them; expressions cannot.
constexpr uint8_t kImageInputCode = 5;
// Font inputs: text nodes read them (the host pushes a font file); expressions cannot.
constexpr uint8_t kFontInputCode = 7;
// Text inputs: text nodes read them (the host sets a pointer to its code points); expressions cannot.
constexpr uint8_t kTextInputCode = 6;

struct GraphInput {
    std::string name;
    uint32_t id = 0;
    const InputTypeInfo* type = nullptr;
    std::vector<uint32_t> defaultWords;
    uint32_t slot = 0;  // VariableArea slot, assigned by the compiler
    SourceLoc loc;
    // The range an editor offers for the value (every component of a vector); they change nothing
    // in the package.
    std::optional<double> min, max, step;
};

struct GraphNode {
    std::string name;
    std::string type;
    nlohmann::json fields;         // the whole object, for the node type's writer
    std::vector<std::string> inputs;
    SourceLoc loc;
    size_t textPos = 0;            // where the node's name is in the file (to find its fields)
};

struct GraphOutput {
    uint32_t id = 0;
    std::string node;
    std::string format;
    uint32_t mipmaps = 0;
    SourceLoc loc;
};

struct Graph {
    std::string fileName;
    std::string text;
    std::vector<GraphInput> inputs;
    std::vector<GraphNode> nodes;
    std::vector<GraphOutput> outputs;
    // The optional "preview" section: which output nodes a 3D view shows as the material's colour,
    // normal, roughness, metallic and height ("shape" -> "sphere" or "plane"). Not in the package.
    std::map<std::string, std::string> preview;

    // The place of `"<value>"` (a string value in the file) at or after textPos; the loc points at the
    // first character inside the quotes. Falls back to `fallback` when the text cannot be found.
    SourceLoc locateString(const std::string& value, size_t textPos, const SourceLoc& fallback) const;
    SourceLoc locateKey(const std::string& key, size_t textPos, const SourceLoc& fallback) const;
};

// Reads a graph file's text. Throws CompileError for malformed JSON and malformed entries.
Graph parseGraph(const std::string& text, const std::string& fileName);

}  // namespace morva::authoring
