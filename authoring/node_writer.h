// The interface every node type's writer implements (one file per node type in authoring/nodes/),
// and the services the package writer gives it: field places for errors, node indices, and
// compiling parameter expressions into routines of the package's code section.
#pragma once
#include <string>
#include <vector>

#include "expr/compiler.h"
#include "graph.h"

namespace morva::authoring {

// A parameter in the common encoding of node records: tag 0 = default (no word), 1 = literal words,
// 2 = one code-offset word.
struct ParamWords {
    uint8_t tag = 0;
    std::vector<uint32_t> words;
};

// A node's result size: literal (sizeByte) or computed by a routine giving the log2 sizes.
struct SizeField {
    uint8_t sizeByte = 0x88;
    bool computed = false;
    uint32_t routine = 0;
};

class PackageWriter;

class NodeWriteContext {
public:
    NodeWriteContext(PackageWriter& w, const GraphNode& n) : writer_(w), node_(n) {}
    const GraphNode& node() const { return node_; }
    const nlohmann::json& fields() const { return node_.fields; }
    bool has(const std::string& key) const { return node_.fields.contains(key); }

    // Where field `key` of this node is written (its value when it is a string), for messages.
    SourceLoc fieldLoc(const std::string& key) const;
    [[noreturn]] void fail(const std::string& key, const std::string& message) const;
    // Rejects fields the node type does not know (name, type and inputs are always allowed).
    void allowOnly(std::initializer_list<const char*> keys) const;

    // Index of a node in package order (inputs come before the nodes that read them).
    uint32_t nodeIndex(const std::string& name) const;
    // Working format of an already written node's result (FormatL16 or FormatRGBA8).
    uint8_t resultFormat(const std::string& name) const;

    // Field `key` as a parameter of `type`: absent = tag 0; a number (a list of lanes numbers for a
    // vector) = tag 1; a string = an expression compiled into a routine, tag 2.
    ParamWords param(const std::string& key, Type type);
    // The node's size: [width, height] or one number for a square, powers of two in 16..16384, or an
    // expression giving a vec2 of pixel sizes (compiled into a routine returning their log2).
    SizeField size(const std::string& key = "size");
    // Compiles `source` (the value of field `key`) into a routine whose result has type `want`.
    uint32_t compileExpression(const std::string& key, const std::string& source, Type want,
                               const std::string& wrap = "");
    // The same for a per-pixel program: it also sees x and y and samples the given input images.
    uint32_t compilePixelProgram(const std::string& key, const std::string& source, Type want,
                                 const std::vector<uint8_t>& imageFormats);
    // A routine that leaves its value (an int or a float's bits) in the call block's aux word.
    uint32_t compileAuxRoutine(const std::string& key, const std::string& source, Type want);
    // A pattern element routine: it also sees px, py, repeat, side, level, depth and seed. Errors
    // point into `source` where the node's text holds it, else at field `key`.
    uint32_t compilePatternRoutine(const std::string& key, const std::string& source, Type want);
    // Machine code placed as it is (16-byte aligned); nextCodeOffset() is where the next piece of
    // code will start, so code can call routines placed before it.
    uint32_t addCode(const std::vector<uint8_t>& bytes);
    uint32_t nextCodeOffset() const;

    // Places `bytes` in the package's data section and gives their offset inside it. A record word
    // that holds such an offset is listed in NodeRecord::dataRefs and becomes a package offset.
    uint32_t addData(const std::vector<uint8_t>& bytes);
    // addData for a blob that refers into itself: the words at byte positions `refs` hold positions
    // in `bytes` and become package offsets, like the record words listed in dataRefs.
    uint32_t addLinkedData(const std::vector<uint8_t>& bytes, const std::vector<size_t>& refs);
    // Value slot of the image input named by field `key` (its value `name`); this node becomes the
    // input's reader.
    uint32_t bindImageInput(const std::string& key, const std::string& name);
    // The same for a font input (its two slots hold the pushed font's key and face index).
    uint32_t bindFontInput(const std::string& key, const std::string& name);
    // And for a text input (its two slots hold a pointer to the host's code points).
    uint32_t bindTextInput(const std::string& key, const std::string& name);
    // The folder of the graph file ("." when it names none): files a graph names are relative to it.
    std::string graphFolder() const;

private:
    PackageWriter& writer_;
    const GraphNode& node_;
};

// What a writer produces for one node.
struct NodeRecord {
    std::vector<uint8_t> bytes;
    bool dynamicSize = false;          // the size is computed by package code
    uint32_t inputReferences = 0;      // length of the node's input list as the engine reads it
    std::vector<size_t> dataRefs;      // byte positions of words holding data-section offsets
};

class NodeWriter {
public:
    virtual ~NodeWriter() = default;
    // The readable type name used in graph files ("uniform").
    virtual const char* typeName() const = 0;
    // Names of the nodes this node reads, which must come before it.
    virtual std::vector<std::string> inputNames(const GraphNode& n) const { return n.inputs; }
    virtual void write(NodeWriteContext& ctx, NodeRecord& out) const = 0;
};

// The writer for a readable type name, or null.
const NodeWriter* findNodeWriter(const std::string& type);
// "uniform, ..." for messages.
std::string knownNodeTypes();

// Little-endian helpers for records.
inline void putWord(std::vector<uint8_t>& b, uint32_t w) {
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(w >> (8 * k)));
}

}  // namespace morva::authoring
