#include "compile.h"

#include <exception>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "file_bytes.h"
#include "graph.h"
#include "package_writer.h"

namespace morva::tool {

namespace {

bool readText(const std::string& path, std::string& text, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!authoring::readRegularFile(path, authoring::kMaxGraphFileBytes, bytes, error)) return false;
    text.assign(bytes.begin(), bytes.end());
    return true;
}

// Replaces literal node sizes; a malformed file is left as it is for the compiler to report.
std::string withSize(const std::string& text, uint32_t width, uint32_t height) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("nodes") || !doc["nodes"].is_array()) return text;
    for (nlohmann::json& node : doc["nodes"]) {
        if (!node.is_object() || !node.contains("size")) continue;
        const nlohmann::json& s = node["size"];
        const bool literal = s.is_number() || (s.is_array() && !s.empty() && s[0].is_number());
        if (literal) node["size"] = {width, height};
    }
    return doc.dump(2);
}

}  // namespace

GraphNames namesOf(const std::vector<std::pair<std::string, uint32_t>>& inputs,
                   const std::vector<std::pair<uint32_t, std::string>>& outputNodes) {
    GraphNames n;
    n.inputs = inputs;
    std::map<std::string, int> uses;
    for (const auto& o : outputNodes) uses[o.second]++;
    for (const auto& o : outputNodes)
        n.outputs.push_back({o.first, uses[o.second] > 1 ? o.second + "_" + std::to_string(o.first) : o.second});
    return n;
}

uint8_t nativeCpuLevel() { return uint8_t(authoring::hostCpuLevel()); }

bool compileGraphFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& errors, GraphNames* names,
                      const CompileOptions* options) {
    std::string text;
    if (!readText(path, text, errors)) return false;
    std::string fileName = path;
    if (options && options->size) {
        text = withSize(text, options->size->first, options->size->second);
        fileName += " (sizes replaced by --size)";
    }
    try {
        const authoring::Graph graph = authoring::parseGraph(text, fileName);
        authoring::PackageWriter writer(graph);
        writer.setPreview(options && options->preview);
        writer.setCpuLevel(options && options->cpuLevel == 1 ? authoring::CpuLevel::Sse41 : authoring::CpuLevel::Sse2);
        bytes = writer.build();
        if (names) {
            std::vector<std::pair<std::string, uint32_t>> in;
            for (const auto& i : graph.inputs) in.push_back({i.name, i.id});
            std::vector<std::pair<uint32_t, std::string>> out;
            for (const auto& o : graph.outputs) out.push_back({o.id, o.node});
            for (const auto& o : writer.previewOutputs()) out.push_back(o);
            *names = namesOf(in, out);
        }
    } catch (const authoring::CompileError& e) {
        errors = e.what();
        return false;
    } catch (const std::exception& e) {
        errors = path + ": " + e.what();
        return false;
    }
    return true;
}

}  // namespace morva::tool
