#include "package_writer.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "expr/parser.h"
#include "format/call_block.h"
#include "format/tiled.h"

namespace morva::authoring {

using nlohmann::json;

namespace {

struct FormatName { const char* name; uint16_t code; };
// Host bitmap format codes of the formats an output may be delivered in.
const FormatName kHostFormats[] = {
    {"rgba8", 0}, {"bc1", 1}, {"bc2", 5}, {"l8", 12}, {"bc3", 13}, {"rgba16", 16}, {"bc5", 21}, {"bc4", 25},
    {"l16", 28}, {"rgba32f", 64}, {"l32f", 76}, {"rgba16f", 80}, {"l16f", 92},
};

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) { b[at] = uint8_t(v); b[at + 1] = uint8_t(v >> 8); }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
}
uint32_t rd32At(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void align(std::vector<uint8_t>& b, size_t to, uint8_t fill = 0) {
    while (b.size() % to) b.push_back(fill);
}

void collectExternals(const Expr& e, std::vector<int>& out) {
    if (e.kind == ExprKind::Name && e.source == NameSource::External) out.push_back(e.externalIndex);
    for (const auto& k : e.kids) collectExternals(*k, out);
}

}  // namespace

int hostFormatCode(const std::string& name) {
    for (const FormatName& f : kHostFormats)
        if (name == f.name) return f.code;
    return -1;
}

PackageWriter::PackageWriter(const Graph& graph) : graph_(graph) {
    // Graph inputs take package slots from 16 on, one per value word, in declaration order; they come
    // first among the names, so a name's index is its input's index.
    uint32_t slot = kVariableHeaderSlots;
    for (const GraphInput& in : graph.inputs) {
        // An image input keeps its place among the names (a name's index is its input's index) under a
        // name no expression can spell: its value is a pointer, which no routine may read.
        const bool image = in.type->code == kImageInputCode, font = in.type->code == kFontInputCode,
                   text = in.type->code == kTextInputCode;
        context_.names.push_back({image  ? in.name + " (image)"
                                  : font ? in.name + " (font)"
                                  : text ? in.name + " (text)"
                                         : in.name,
                                  in.type->type, slot});
        slot += in.type->words;
    }
    packageSlots_ = slot - kVariableHeaderSlots;
    if (slot > 0xFFFF)
        throw CompileError(graph.inputs.empty() ? SourceLoc{graph.fileName, 1, 1} : graph.inputs.back().loc,
                           "the inputs need more than 65535 value slots");
    addNodeSizeNames(context_);
    dependents_.resize(graph.inputs.size());
}

uint32_t PackageWriter::nodeIndex(const std::string& name, const SourceLoc& where) const {
    auto it = position_.find(name);
    if (it == position_.end()) throw CompileError(where, "there is no node named '" + name + "'");
    return it->second;
}

uint8_t PackageWriter::resultFormat(const std::string& name, const SourceLoc& where) const {
    const uint32_t i = nodeIndex(name, where);
    if (i >= typeByte_.size()) throw CompileError(where, "internal: node '" + name + "' is not written yet");
    // even node types make grey results, odd ones colour results
    return (typeByte_[i] & 1) ? FormatRGBA8 : FormatL16;
}

uint32_t PackageWriter::addRoutine(const std::string& source, const SourceLoc& where, Type want, const std::string& wrap,
                                   const ProgramContext* context, ResultPlace place) {
    const ProgramContext& ctx = context ? *context : context_;
    auto program = std::make_unique<Program>();
    parseDefinitions(kPrelude, SourceLoc{"<prelude>", 1, 1}, *program);
    parseProgram(source, where, *program);
    if (!wrap.empty()) {
        auto call = std::make_unique<Expr>();
        call->kind = ExprKind::Call;
        call->loc = program->body->loc;
        call->name = wrap;
        call->kids.push_back(std::move(program->body));
        program->body = std::move(call);
    }
    try {
        checkProgram(*program, ctx);
    } catch (const CompileError& e) {
        // An image input hides from expressions under a name they cannot spell; say what it is.
        for (const GraphInput& in : graph_.inputs)
            if (in.type->code == kImageInputCode && e.message == "unknown name '" + in.name + "'")
                throw CompileError(e.loc, "'" + in.name + "' is an image input: only bitmap nodes read it (\"image\": \"" +
                                              in.name + "\")");
            else if (in.type->code == kFontInputCode && e.message == "unknown name '" + in.name + "'")
                throw CompileError(e.loc, "'" + in.name + "' is a font input: only text nodes read it (\"font\": \"" +
                                              in.name + "\")");
            else if (in.type->code == kTextInputCode && e.message == "unknown name '" + in.name + "'")
                throw CompileError(e.loc, "'" + in.name + "' is a text input: only text nodes read it (\"text_input\": \"" +
                                              in.name + "\")");
        throw;
    }
    const Type got = wrap.empty() ? program->body->type : program->body->kids[0]->type;
    if (got != want)
        throw CompileError(where, std::string("this value must be a ") + typeName(want) + ", the expression gives a " +
                                      typeName(got));
    std::vector<int> used;
    for (const auto& f : program->funcs) collectExternals(*f->body, used);
    collectExternals(*program->body, used);
    for (int i : used)
        if (i < int(graph_.inputs.size())) {
            auto& d = dependents_[size_t(i)];
            if (std::find(d.begin(), d.end(), currentNode_) == d.end()) d.push_back(currentNode_);
        }
    CompiledRoutine r = compileProgram(*program, ctx, constants_, place, cpuLevel_);
    align(code_, 16, 0xCC);
    const uint32_t offset = uint32_t(code_.size());
    code_.insert(code_.end(), r.code.begin(), r.code.end());
    return offset;
}

uint32_t PackageWriter::addData(const std::vector<uint8_t>& bytes) {
    align(data_, 16);
    const uint32_t offset = uint32_t(data_.size());
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return offset;
}

uint32_t PackageWriter::bindInputOf(const std::string& name, const SourceLoc& where, uint8_t code, const char* kind) {
    for (size_t i = 0; i < graph_.inputs.size(); ++i) {
        const GraphInput& in = graph_.inputs[i];
        if (in.name != name) continue;
        if (in.type->code != code)
            throw CompileError(where, "input '" + name + "' is a " + in.type->name + " input, not a " + kind + " input");
        auto& d = dependents_[i];
        if (std::find(d.begin(), d.end(), currentNode_) == d.end()) d.push_back(currentNode_);
        return context_.names[i].slot;
    }
    throw CompileError(where, "there is no graph input named '" + name + "'");
}

uint32_t PackageWriter::addLinkedData(const std::vector<uint8_t>& bytes, const std::vector<size_t>& refs) {
    const uint32_t offset = addData(bytes);
    for (size_t r : refs) {
        if (r + 4 > bytes.size()) continue;  // not a word of the blob
        put32(data_, offset + r, rd32At(data_, offset + r) + offset);
        linkedRefs_.push_back(offset + r);
    }
    return offset;
}

uint32_t PackageWriter::addCode(const std::vector<uint8_t>& bytes) {
    align(code_, 16, 0xCC);
    const uint32_t offset = uint32_t(code_.size());
    code_.insert(code_.end(), bytes.begin(), bytes.end());
    return offset;
}

uint32_t PackageWriter::bindFontInput(const std::string& name, const SourceLoc& where) {
    return bindInputOf(name, where, kFontInputCode, "font");
}

uint32_t PackageWriter::bindTextInput(const std::string& name, const SourceLoc& where) {
    return bindInputOf(name, where, kTextInputCode, "text");
}

uint32_t PackageWriter::bindImageInput(const std::string& name, const SourceLoc& where) {
    for (size_t i = 0; i < graph_.inputs.size(); ++i) {
        const GraphInput& in = graph_.inputs[i];
        if (in.name != name) continue;
        if (in.type->code != kImageInputCode)
            throw CompileError(where, "input '" + name + "' is a " + in.type->name + " input, not an image input");
        auto& d = dependents_[i];
        if (std::find(d.begin(), d.end(), currentNode_) == d.end()) d.push_back(currentNode_);
        return context_.names[i].slot;
    }
    throw CompileError(where, "there is no graph input named '" + name + "'");
}

void PackageWriter::orderNodes() {
    const size_t n = graph_.nodes.size();
    std::map<std::string, size_t> byName;
    for (size_t i = 0; i < n; ++i) byName[graph_.nodes[i].name] = i;
    std::vector<std::vector<size_t>> deps(n);
    for (size_t i = 0; i < n; ++i) {
        const GraphNode& node = graph_.nodes[i];
        const NodeWriter* w = findNodeWriter(node.type);
        if (!w)
            throw CompileError(graph_.locateString(node.type, node.textPos, node.loc),
                               "unknown node type '" + node.type + "' (known types: " + knownNodeTypes() + ")");
        for (const std::string& in : w->inputNames(node)) {
            auto it = byName.find(in);
            if (it == byName.end())
                throw CompileError(graph_.locateString(in, node.textPos, node.loc),
                                   "node '" + node.name + "' reads '" + in + "', which is not a node of the graph");
            if (it->second == i)
                throw CompileError(graph_.locateString(in, node.textPos, node.loc), "node '" + node.name + "' reads itself");
            deps[i].push_back(it->second);
        }
    }
    // Depth-first in file order: every node after its inputs; a node met again while open closes a cycle.
    std::vector<uint8_t> state(n, 0);
    std::vector<size_t> path;
    std::function<void(size_t)> visit = [&](size_t i) {
        if (state[i] == 2) return;
        if (state[i] == 1) {
            std::string cycle;
            auto from = std::find(path.begin(), path.end(), i);
            for (auto it = from; it != path.end(); ++it) cycle += graph_.nodes[*it].name + " -> ";
            cycle += graph_.nodes[i].name;
            throw CompileError(graph_.nodes[i].loc, "the graph has a cycle: " + cycle);
        }
        state[i] = 1;
        path.push_back(i);
        for (size_t d : deps[i]) visit(d);
        path.pop_back();
        state[i] = 2;
        position_[graph_.nodes[i].name] = uint32_t(order_.size());
        order_.push_back(i);
    };
    for (size_t i = 0; i < n; ++i) visit(i);
}

std::vector<uint8_t> PackageWriter::build() {
    orderNodes();
    const uint32_t nodeCount = uint32_t(order_.size());

    std::vector<NodeRecord> records(nodeCount);
    for (uint32_t p = 0; p < nodeCount; ++p) {
        currentNode_ = p;
        const GraphNode& node = graph_.nodes[order_[p]];
        NodeWriteContext ctx(*this, node);
        findNodeWriter(node.type)->write(ctx, records[p]);
        typeByte_.push_back(records[p].bytes.empty() ? 0 : records[p].bytes[0] & 0x7F);
    }

    struct Out { uint32_t id; uint16_t formatWord; uint8_t flags; uint32_t node; };
    std::vector<Out> outs;
    for (const GraphOutput& o : graph_.outputs) {
        const int code = hostFormatCode(o.format);
        if (code < 0) {
            std::string names;
            for (const FormatName& f : kHostFormats) names += (names.empty() ? "" : ", ") + std::string(f.name);
            throw CompileError(graph_.locateString(o.format, 0, o.loc), "unknown output format '" + o.format + "' (" + names + ")");
        }
        const uint32_t node = nodeIndex(o.node, o.loc);
        outs.push_back({o.id, uint16_t(o.mipmaps | uint32_t(code) << 4), uint8_t(records[node].dynamicSize ? 0x80 : 0), node});
    }
    previewOutputs_.clear();
    if (preview_) {
        std::vector<bool> named(nodeCount, false);
        uint32_t nextId = 0;
        for (const Out& o : outs) {
            named[o.node] = true;
            nextId = std::max(nextId, o.id);
        }
        for (uint32_t p = 0; p < nodeCount; ++p) {
            if (named[p]) continue;
            if (nextId == 0xFFFFFFFFu) throw CompileError(SourceLoc{graph_.fileName, 1, 1}, "no output identifiers left for the preview outputs");
            const uint32_t code = uint32_t(hostFormatCode((typeByte_[p] & 1) ? "rgba8" : "l8"));
            outs.push_back({++nextId, uint16_t(1 | code << 4), uint8_t(records[p].dynamicSize ? 0x80 : 0), p});
            previewOutputs_.push_back({nextId, graph_.nodes[order_[p]].name});
        }
    }
    std::sort(outs.begin(), outs.end(), [](const Out& a, const Out& b) { return a.id < b.id; });

    std::vector<uint8_t> b;
    const size_t c = outs.size();
    b.resize(8 + 12 * c + 4 * nodeCount + 36, 0);
    put16(b, 0, 0x4C89);  // marker bit 7, format number 9, format version 19
    put16(b, 2, uint32_t(c));
    for (size_t i = 0; i < c; ++i) {
        const size_t at = 4 + 12 * i;
        put32(b, at, outs[i].id);
        put16(b, at + 4, outs[i].formatWord);
        b[at + 6] = outs[i].flags;
        put32(b, at + 8, outs[i].node);
    }
    put32(b, 4 + 12 * c, nodeCount);
    const size_t nodeTable = 8 + 12 * c;
    const size_t trailer = nodeTable + 4 * nodeCount;

    // Input descriptors follow the trailer.
    for (size_t i = 0; i < graph_.inputs.size(); ++i) {
        const GraphInput& in = graph_.inputs[i];
        std::vector<uint32_t> deps = dependents_[i];
        std::sort(deps.begin(), deps.end());
        const bool all = deps.size() >= 0xFFF;  // the count field cannot hold more: "every node"
        const size_t at = b.size();
        b.resize(at + 8, 0);
        put16(b, at, uint32_t(in.type->code) << 12 | (all ? 0xFFFu : uint32_t(deps.size())));
        put16(b, at + 2, context_.names[i].slot);
        put32(b, at + 4, in.id);
        if (!all) for (uint32_t d : deps) putWord(b, d);
    }
    // Node records.
    uint32_t inputReferences = 0;
    for (uint32_t p = 0; p < nodeCount; ++p) {
        align(b, 4);
        put32(b, nodeTable + 4 * p, uint32_t(b.size()));
        b.insert(b.end(), records[p].bytes.begin(), records[p].bytes.end());
        inputReferences += records[p].inputReferences;
    }
    // Data: blobs the records refer to by package offset, which the records learn here.
    align(b, 16);
    const uint32_t dataOffset = uint32_t(b.size());
    b.insert(b.end(), data_.begin(), data_.end());
    for (uint32_t p = 0; p < nodeCount; ++p) {
        const size_t record = rd32At(b, nodeTable + 4 * p);
        for (size_t at : records[p].dataRefs) put32(b, record + at, rd32At(b, record + at) + dataOffset);
    }
    for (size_t at : linkedRefs_) put32(b, dataOffset + at, rd32At(b, dataOffset + at) + dataOffset);
    // Initial values: the inputs' defaults in their slots.
    align(b, 16);
    const uint32_t initialOffset = uint32_t(b.size());
    for (const GraphInput& in : graph_.inputs)
        for (uint32_t w : in.defaultWords) putWord(b, w);
    const uint32_t initialSize = uint32_t(b.size()) - initialOffset;
    // Constants, 16-byte aligned.
    align(b, 16);
    const uint32_t constantsOffset = uint32_t(b.size());
    for (const auto& row : constants_.rows())
        for (uint32_t w : row) putWord(b, w);
    const uint32_t constantsSize = uint32_t(b.size()) - constantsOffset;
    // Code.
    align(b, 16);
    const uint32_t codeOffset = code_.empty() ? 0 : uint32_t(b.size());
    b.insert(b.end(), code_.begin(), code_.end());
    align(b, 16);

    uint32_t log2Slots = 0;
    while ((1u << log2Slots) < packageSlots_) ++log2Slots;
    b[trailer + 0] = 1;  // platform
    b[trailer + 1] = uint8_t(cpuLevel_);  // 0: the code needs SSE2, 1: SSE4.1
    put16(b, trailer + 2, 3);
    put32(b, trailer + 4, initialSize);
    put32(b, trailer + 8, initialSize ? initialOffset : 0);
    put32(b, trailer + 12, uint32_t(code_.size()));
    put32(b, trailer + 16, codeOffset);
    put32(b, trailer + 20, constantsSize);
    put32(b, trailer + 24, constantsSize ? constantsOffset : 0);
    put32(b, trailer + 28, inputReferences);
    b[trailer + 32] = uint8_t(log2Slots);
    put16(b, trailer + 34, uint32_t(graph_.inputs.size()));
    return b;
}

std::vector<uint8_t> compileGraph(const std::string& text, const std::string& fileName) {
    const Graph g = parseGraph(text, fileName);
    PackageWriter w(g);
    return w.build();
}

// ---- NodeWriteContext ----

SourceLoc NodeWriteContext::fieldLoc(const std::string& key) const {
    const Graph& g = writer_.graph();
    if (node_.fields.contains(key) && node_.fields[key].is_string())
        return g.locateString(node_.fields[key].get<std::string>(), node_.textPos, node_.loc);
    return g.locateKey(key, node_.textPos, node_.loc);
}

void NodeWriteContext::fail(const std::string& key, const std::string& message) const {
    throw CompileError(key.empty() ? node_.loc : fieldLoc(key), message);
}

void NodeWriteContext::allowOnly(std::initializer_list<const char*> keys) const {
    for (auto it = node_.fields.begin(); it != node_.fields.end(); ++it) {
        const std::string& k = it.key();
        if (k == "name" || k == "type" || k == "inputs") continue;
        bool ok = false;
        for (const char* a : keys) ok |= k == a;
        if (!ok) {
            std::string list;
            for (const char* a : keys) list += (list.empty() ? "" : ", ") + std::string(a);
            fail(k, "node '" + node_.name + "' of type " + node_.type + " has no field '" + k + "' (its fields: " + list + ")");
        }
    }
}

uint32_t NodeWriteContext::addData(const std::vector<uint8_t>& bytes) { return writer_.addData(bytes); }

uint32_t NodeWriteContext::bindImageInput(const std::string& key, const std::string& name) {
    return writer_.bindImageInput(name, fieldLoc(key));
}

uint32_t NodeWriteContext::bindFontInput(const std::string& key, const std::string& name) {
    return writer_.bindFontInput(name, fieldLoc(key));
}

uint32_t NodeWriteContext::bindTextInput(const std::string& key, const std::string& name) {
    return writer_.bindTextInput(name, fieldLoc(key));
}

std::string NodeWriteContext::graphFolder() const {
    const std::string& f = writer_.graph().fileName;
    const size_t slash = f.rfind('/');
    return slash == std::string::npos ? std::string(".") : f.substr(0, slash == 0 ? 1 : slash);
}

uint32_t NodeWriteContext::nodeIndex(const std::string& name) const { return writer_.nodeIndex(name, node_.loc); }

uint8_t NodeWriteContext::resultFormat(const std::string& name) const { return writer_.resultFormat(name, node_.loc); }

uint32_t NodeWriteContext::compilePixelProgram(const std::string& key, const std::string& source, Type want,
                                               const std::vector<uint8_t>& imageFormats) {
    ProgramContext ctx = writer_.context();
    addPixelNames(ctx);
    ctx.imageFormats = imageFormats;
    return writer_.addRoutine(source, fieldLoc(key), want, "", &ctx);
}

uint32_t NodeWriteContext::compilePatternRoutine(const std::string& key, const std::string& source, Type want) {
    ProgramContext ctx = writer_.context();
    const SourceLoc where = writer_.graph().locateString(source, node_.textPos, fieldLoc(key));
    // A graph input of the same name would be read instead of the element's value.
    ProgramContext names;
    addPatternNames(names);
    for (const ExternalName& p : names.names)
        for (const ExternalName& n : ctx.names)
            if (n.name == p.name)
                throw CompileError(where, "the graph input '" + n.name + "' hides the pattern element's '" + n.name +
                                              "' from pattern routines; rename the input");
    addPatternNames(ctx);
    return writer_.addRoutine(source, where, want, "", &ctx);
}

uint32_t NodeWriteContext::addCode(const std::vector<uint8_t>& bytes) { return writer_.addCode(bytes); }

uint32_t NodeWriteContext::nextCodeOffset() const { return writer_.nextCodeOffset(); }

uint32_t NodeWriteContext::addLinkedData(const std::vector<uint8_t>& bytes, const std::vector<size_t>& refs) {
    return writer_.addLinkedData(bytes, refs);
}

uint32_t NodeWriteContext::compileAuxRoutine(const std::string& key, const std::string& source, Type want) {
    return writer_.addRoutine(source, fieldLoc(key), want, "", nullptr, ResultPlace::AuxWord);
}

uint32_t NodeWriteContext::compileExpression(const std::string& key, const std::string& source, Type want,
                                             const std::string& wrap) {
    return writer_.addRoutine(source, fieldLoc(key), want, wrap);
}

ParamWords NodeWriteContext::param(const std::string& key, Type type) {
    ParamWords p;
    if (!has(key)) return p;
    const json& v = node_.fields[key];
    const int lanes = laneCount(type);
    if (v.is_string()) {
        p.tag = 2;
        p.words.push_back(compileExpression(key, v.get<std::string>(), type));
        return p;
    }
    auto word = [&](const json& x) {
        if (!x.is_number()) fail(key, "'" + key + "' of node '" + node_.name + "' must be numbers or an expression");
        if (type == Type::Int) {
            if (!x.is_number_integer()) fail(key, "'" + key + "' of node '" + node_.name + "' must be an integer");
            return uint32_t(x.get<int64_t>());
        }
        const float f = x.get<float>();
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    };
    if (lanes == 1 && !v.is_array()) {
        p.tag = 1;
        p.words.push_back(word(v));
        return p;
    }
    if (!v.is_array() || int(v.size()) != lanes)
        fail(key, "'" + key + "' of node '" + node_.name + "' must be " +
                      (lanes == 1 ? std::string("a number") : "a list of " + std::to_string(lanes) + " numbers") +
                      " or an expression");
    p.tag = 1;
    for (const json& x : v) p.words.push_back(word(x));
    return p;
}

SizeField NodeWriteContext::size(const std::string& key) {
    SizeField s;
    if (!has(key)) return s;  // 256 x 256
    const json& v = node_.fields[key];
    if (v.is_string()) {
        s.computed = true;
        s.routine = compileExpression(key, v.get<std::string>(), Type::Vec2, "log2");
        return s;
    }
    auto log2Of = [&](const json& x) {
        if (!x.is_number_integer()) fail(key, "the size of node '" + node_.name + "' must be integers");
        const int64_t n = x.get<int64_t>();
        int l = 0;
        while (l < 15 && (int64_t(1) << l) < n) ++l;
        if (n < 16 || n > 16384 || (int64_t(1) << l) != n)
            fail(key, "the size of node '" + node_.name + "' must be a power of two from 16 to 16384, not " + std::to_string(n));
        return uint8_t(l);
    };
    if (v.is_array()) {
        if (v.size() != 2) fail(key, "the size of node '" + node_.name + "' is [width, height]");
        s.sizeByte = uint8_t(log2Of(v[0]) << 4 | log2Of(v[1]));
    } else {
        const uint8_t l = log2Of(v);
        s.sizeByte = uint8_t(l << 4 | l);
    }
    return s;
}

}  // namespace morva::authoring
