#include "compile.h"

#include <algorithm>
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

// Replaces literal node sizes (a given size, then each side divided by `divisor`, at least 16); a
// malformed file is left as it is for the compiler to report.
std::string withSize(const std::string& text, std::optional<std::pair<uint32_t, uint32_t>> size, uint32_t divisor) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("nodes") || !doc["nodes"].is_array()) return text;
    auto side = [&](const nlohmann::json& v, uint32_t given) -> nlohmann::json {
        if (size) return divisor <= 1 ? given : std::max<uint32_t>(16, given / divisor);
        if (!v.is_number_integer() || divisor <= 1) return v;  // anything else is the compiler's to report
        const int64_t n = v.get<int64_t>();
        return n <= 16 ? v : nlohmann::json(std::max<int64_t>(16, n / divisor));
    };
    for (nlohmann::json& node : doc["nodes"]) {
        if (!node.is_object() || !node.contains("size")) continue;
        const nlohmann::json s = node["size"];
        if (s.is_number()) {
            node["size"] = size ? nlohmann::json{side(s, size->first), side(s, size->second)} : side(s, 0);
        } else if (s.is_array() && !s.empty() && s[0].is_number()) {
            if (size || s.size() != 2) {
                if (size) node["size"] = {side(s, size->first), side(s, size->second)};
            } else {
                node["size"] = {side(s[0], 0), side(s[1], 0)};
            }
        }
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
    if (options && (options->size || options->sizeDivisor > 1)) {
        text = withSize(text, options->size, std::max<uint32_t>(1, options->sizeDivisor));
        fileName += options->size ? " (sizes replaced by --size)" : " (sizes reduced for a draft)";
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
            for (const auto& i : graph.inputs)
                names->inputInfo.push_back(InputInfo{i.name, i.id, i.type->name, i.min, i.max, i.step});
            names->preview = graph.preview;
            for (const auto& o : graph.outputs) names->outputNodes.push_back({o.id, o.node});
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
