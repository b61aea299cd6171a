// Turns a graph into a package: header word, output table, node offsets, trailer, input descriptors,
// node records, initial values, constant data and code, laid out as the engine loads them.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "expr/compiler.h"
#include "graph.h"
#include "node_writer.h"

namespace morva::authoring {

class PackageWriter {
public:
    explicit PackageWriter(const Graph& graph);

    // Orders the nodes, writes every record and returns the package bytes. Throws CompileError.
    std::vector<uint8_t> build();

    // Preview packages: every node that no output of the graph names also becomes an output (l8 for
    // grey results, rgba8 for colour ones, one mip level), with identifiers after the graph's largest,
    // so a host can keep every result cached and re-render only what an input change reaches.
    void setPreview(bool preview) { preview_ = preview; }
    // The instruction set the package's code may use; the trailer declares it, and the engine refuses
    // the package on a processor without it. SSE2 unless set.
    void setCpuLevel(CpuLevel level) { cpuLevel_ = level; }
    // After build(): the outputs preview mode added, as (identifier, node name), in node order.
    const std::vector<std::pair<uint32_t, std::string>>& previewOutputs() const { return previewOutputs_; }

    // --- for node writers ---
    const Graph& graph() const { return graph_; }
    uint32_t nodeIndex(const std::string& name, const SourceLoc& where) const;
    // Compiles a routine into the code section (16-byte aligned) and returns its offset; the graph
    // inputs its program reads are recorded as inputs the current node depends on.
    uint32_t addRoutine(const std::string& source, const SourceLoc& where, Type want, const std::string& wrap,
                        const ProgramContext* context = nullptr, ResultPlace place = ResultPlace::Result);
    uint8_t resultFormat(const std::string& name, const SourceLoc& where) const;
    const ProgramContext& context() const { return context_; }
    // Places bytes in the package's data section, 16-byte aligned; gives their offset in the section.
    uint32_t addData(const std::vector<uint8_t>& bytes);
    // The same for a blob whose words at `refs` hold positions in it (they become package offsets).
    uint32_t addLinkedData(const std::vector<uint8_t>& bytes, const std::vector<size_t>& refs);
    // Raw machine code, 16-byte aligned; and where the next code will start.
    uint32_t addCode(const std::vector<uint8_t>& bytes);
    uint32_t nextCodeOffset() const { return uint32_t((code_.size() + 15) & ~size_t(15)); }
    // Value slot of image input `name`; the node being written becomes a reader of the input.
    uint32_t bindImageInput(const std::string& name, const SourceLoc& where);
    uint32_t bindFontInput(const std::string& name, const SourceLoc& where);
    uint32_t bindTextInput(const std::string& name, const SourceLoc& where);

private:
    // The slot of the input `name` when its type code is `code` (`kind` names it in messages).
    uint32_t bindInputOf(const std::string& name, const SourceLoc& where, uint8_t code, const char* kind);
    const Graph& graph_;
    ProgramContext context_;
    std::vector<size_t> order_;                 // package position -> graph node index
    std::map<std::string, uint32_t> position_;  // node name -> package index
    ConstantTable constants_;
    std::vector<uint8_t> code_;
    std::vector<uint8_t> data_;                      // blobs node records refer to (gradient keys, bitmaps)
    std::vector<size_t> linkedRefs_;                 // words of data_ that hold data-section offsets
    std::vector<std::vector<uint32_t>> dependents_;  // per graph input: package node indices
    uint32_t currentNode_ = 0;
    uint32_t packageSlots_ = 0;
    std::vector<uint8_t> typeByte_;                  // per package node, once written
    bool preview_ = false;
    CpuLevel cpuLevel_ = CpuLevel::Sse2;
    std::vector<std::pair<uint32_t, std::string>> previewOutputs_;

    void orderNodes();
};

// Host format codes by name for outputs ("rgba8", "l16", "bc1", ...); -1 when unknown.
int hostFormatCode(const std::string& name);

// parseGraph + PackageWriter::build.
std::vector<uint8_t> compileGraph(const std::string& text, const std::string& fileName);

}  // namespace morva::authoring
