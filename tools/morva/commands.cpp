#include "commands.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "arguments.h"
#include "formats.h"
#include "file_bytes.h"
#include "host.h"
#include "output_writer.h"
#include "image_readers.h"
#include "progress.h"
#include "text_values.h"

namespace morva::tool {

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool isGraphFile(const std::string& path) { return endsWith(path, ".json") || endsWith(path, ".JSON"); }

bool readBytes(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    return authoring::readRegularFile(path, authoring::kMaxPackageFileBytes, bytes, error);
}

struct Inputs {
    std::vector<MorvaInputDesc> descs;
};

bool readInputs(const Host& host, uint32_t count, Inputs& in, std::string& error) {
    for (uint32_t i = 0; i < count; ++i) {
        MorvaInputDesc d;
        if (!host.inputDesc(i, d, error)) return false;
        in.descs.push_back(d);
    }
    return true;
}

bool resolveInput(const InputRef& ref, const Inputs& in, const GraphNames& names, uint32_t& index, std::string& error) {
    const uint32_t count = uint32_t(in.descs.size());
    uint32_t id = ref.number;
    switch (ref.kind) {
        case InputRef::Index:
            if (ref.number >= count) {
                error = "there is no input " + ref.text() + " (the package has " + std::to_string(count) + " inputs)";
                return false;
            }
            index = ref.number;
            return true;
        case InputRef::Name: {
            bool found = false;
            for (const auto& n : names.inputs)
                if (n.first == ref.name) {
                    id = n.second;
                    found = true;
                }
            if (!found) {
                error = names.inputs.empty() && names.outputs.empty()
                            ? "input '" + ref.name + "': a package does not name its inputs; give its identifier (id=value) or index (#i=value)"
                            : "the graph has no input named '" + ref.name + "'";
                return false;
            }
            break;
        }
        case InputRef::Id: break;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (in.descs[i].inputId == id) {
            index = i;
            return true;
        }
    error = "there is no input with identifier " + std::to_string(id);
    return false;
}

std::string outputStem(const GraphNames& names, uint32_t id) {
    for (const auto& o : names.outputs)
        if (o.first == id) return safeFileStem(o.second, id);
    return std::to_string(id);
}

class RenderReport final : public RenderEvents {
public:
    RenderReport(Progress* progress, const std::vector<std::string>& outputNames)
        : progress_(progress), names_(outputNames) {}
    void progress(uint32_t done, uint32_t total) override {
        if (progress_) progress_->step(done, total);
    }
    void outputReady(uint32_t index) override {
        if (progress_) progress_->note("delivered " + (index < names_.size() ? names_[index] : std::to_string(index)));
        if (writer_) writer_->ready(index);
    }
    // Outputs are handed to `writer` as they are delivered.
    void writeWith(OutputWriter* writer) { writer_ = writer; }
    void budgetExceeded(uint32_t which) override {
        // Reported once: the engine calls this at every allocation it cannot fit.
        if (progress_ && !exceeded_) progress_->note("the image memory budget could not be kept; rendering goes on above it");
        exceeded_ = true;
    }

private:
    Progress* progress_;
    const std::vector<std::string>& names_;
    OutputWriter* writer_ = nullptr;
    bool exceeded_ = false;
};

bool applySet(Host& host, const Inputs& in, const GraphNames& names, const std::string& arg, std::string& error) {
    Assignment a;
    if (!parseAssignment(arg, a, error)) return false;
    uint32_t index;
    if (!resolveInput(a.target, in, names, index, error)) return false;
    const uint32_t type = in.descs[index].inputType;
    const std::string what = "--set " + arg + ": ";
    if (type == 6) {
        // A text input: the engine keeps the pointer, so the code points live as long as the handle.
        auto codes = std::make_shared<std::vector<uint32_t>>();
        if (!textCodePoints(a.value, *codes, true)) {
            error = what + "the text is not UTF-8";
            return false;
        }
        host.keep(codes);
        if (!host.setInput(index, type, codes->data(), error)) {
            error = what + error;
            return false;
        }
        return true;
    }
    if (type == 7) {
        // file[,face]: a trailing number after the last comma is the face index.
        std::string path = a.value;
        uint32_t face = 0;
        const size_t comma = path.rfind(',');
        if (comma != std::string::npos) {
            std::vector<uint32_t> w;
            std::string ignored;
            if (encodeValue(4, path.substr(comma + 1), w, ignored)) {
                face = w[0];
                path.resize(comma);
            }
        }
        auto file = std::make_shared<std::vector<uint8_t>>();
        if (!readBytes(path, *file, error)) {
            error = what + error;
            return false;
        }
        if (file->size() > UINT32_MAX) {
            error = what + "the font file is too large";
            return false;
        }
        auto record = std::make_shared<FontRecord>(FontRecord{file->data(), uint32_t(file->size()), face});
        host.keep(file);
        host.keep(record);
        if (!host.setInput(index, type, record.get(), error)) {
            error = what + error;
            return false;
        }
        return true;
    }
    std::vector<uint32_t> words;
    if (!encodeValue(type, a.value, words, error)) {
        error = what + error;
        return false;
    }
    if (!host.setInput(index, type, words.data(), error)) {
        error = what + error;
        return false;
    }
    return true;
}

bool applyImage(Host& host, const Inputs& in, const GraphNames& names, const std::string& arg, std::string& error) {
    Assignment a;
    const std::string what = "--image " + arg + ": ";
    if (!parseAssignment(arg, a, error)) {
        error = what + error;
        return false;
    }
    uint32_t index;
    if (!resolveInput(a.target, in, names, index, error)) {
        error = what + error;
        return false;
    }
    if (in.descs[index].inputType != 5) {
        error = what + "input " + a.target.text() + " is a " + inputTypeName(in.descs[index].inputType) +
                " input, not an image input";
        return false;
    }
    auto image = std::make_shared<LoadedImage>();
    if (!readImageFile(a.value, *image, error)) {
        error = what + error;
        return false;
    }
    // The pixels with their length, so the engine never reads past them.
    auto record = std::make_shared<MorvaImageInput>();
    memset(record.get(), 0, sizeof *record);
    record->data = image->pixels.data();
    record->dataSize = image->pixels.size() <= 0xFFFFFFFFu ? uint32_t(image->pixels.size()) : 0;
    record->width = image->width;
    record->height = image->height;
    record->pixelFormat = image->hostFormat;
    record->mipmapCount = 1;
    host.keep(image);
    host.keep(record);
    if (!host.setInput(index, 5, record.get(), error)) {
        error = what + error;
        return false;
    }
    return true;
}

bool ensureDirectory(const std::string& dir, std::string& error) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        error = dir + " exists and is not a directory";
        return false;
    }
    if (mkdir(dir.c_str(), 0777) != 0) {
        error = "cannot make the directory " + dir + ": " + strerror(errno);
        return false;
    }
    return true;
}

std::string levelsText(uint8_t mipmapCount) {
    return mipmapCount == 0 ? "full chain" : std::to_string(mipmapCount) + (mipmapCount == 1 ? " level" : " levels");
}

const char* stateText(uint32_t state) {
    switch (state) {
        case 0: return "no result";
        case 1: return "ready";
        case 2: return "taken";
        default: return "unknown";
    }
}

}  // namespace

std::string safeFileStem(const std::string& name, uint32_t id) {
    // Names come from the graph file, so they must not reach outside the output directory or
    // name a hidden file: only letters, digits, '_', '-' and '.' are kept, never at the start a '.'.
    std::string s;
    for (char c : name) s += (isalnum(uint8_t(c)) || c == '_' || c == '-' || c == '.') ? c : '_';
    if (s.empty()) return std::to_string(id);
    if (s[0] == '.') s.insert(s.begin(), '_');
    return s;
}

MorvaHardResources hardResources(std::optional<uint32_t> threads, std::optional<uint64_t> budget) {
    MorvaHardResources hard;
    memset(&hard, 0, sizeof hard);
    if (threads)
        for (uint32_t i = *threads; i < sizeof hard.workerExcluded; ++i) hard.workerExcluded[i] = 1;
    if (budget) hard.imageMemoryBudget = *budget;
    return hard;
}

bool loadPackageFile(const std::string& path, const CompileOptions* options, std::vector<uint8_t>& bytes,
                     GraphNames& names, std::string& error) {
    names = GraphNames{};
    if (isGraphFile(path)) return compileGraphFile(path, bytes, error, &names, options);
    if (options && options->size) {
        error = "--size rewrites the node sizes of a graph file; " + path + " is a compiled package";
        return false;
    }
    if (options && options->preview) {
        error = "--preview compiles a graph file with every node an output; " + path + " is a compiled package";
        return false;
    }
    return readBytes(path, bytes, error);
}

int runInfo(const std::string& input, FILE* out, FILE* err) {
    std::string error;
    std::vector<uint8_t> bytes;
    GraphNames names;
    if (!loadPackageFile(input, nullptr, bytes, names, error)) {
        fprintf(err, "morva info: %s\n", error.c_str());
        return 1;
    }
    Host host;
    MorvaPackageDesc pd;
    if (!host.open(nullptr, error) || !host.load(bytes, nullptr, error) || !host.packageDesc(pd, error)) {
        fprintf(err, "morva info: %s: %s\n", input.c_str(), error.c_str());
        return 1;
    }
    MorvaVersion v;
    memset(&v, 0, sizeof v);
    morvaGetCurrentVersionImpl(&v, 0x10001);
    fprintf(out, "engine: %s %u.%u.%u%s, build %u (%s), interface 0x%X, package version %u\n",
            v.platformName ? v.platformName : "?", v.versionMajor, v.versionMinor, v.versionPatch,
            v.versionSuffix ? v.versionSuffix : "", v.buildNumber, v.buildDate ? v.buildDate : "?", v.apiVersion,
            v.packageVersion);
    fprintf(out, "package: %s, format %u version %u, %u inputs, %u outputs\n", input.c_str(), pd.formatNumber,
            pd.formatVersion, pd.inputCount, pd.outputCount);
    fprintf(out, "inputs:\n");
    for (uint32_t i = 0; i < pd.inputCount; ++i) {
        MorvaInputDesc d;
        if (!host.inputDesc(i, d, error)) {
            fprintf(err, "morva info: input #%u: %s\n", i, error.c_str());
            return 1;
        }
        std::string name;
        for (const auto& n : names.inputs)
            if (n.second == d.inputId) name = " " + n.first;
        std::string value;
        if (valueWordCount(d.inputType) && d.currentValue)
            value = " = " + formatValue(d.inputType, static_cast<const uint32_t*>(d.currentValue));
        fprintf(out, "  #%u id %u%s %s%s\n", i, d.inputId, name.c_str(), inputTypeName(d.inputType).c_str(),
                value.c_str());
    }
    fprintf(out, "outputs:\n");
    for (uint32_t i = 0; i < pd.outputCount; ++i) {
        MorvaOutputDesc d;
        if (!host.outputDesc(i, d, error)) {
            fprintf(err, "morva info: output #%u: %s\n", i, error.c_str());
            return 1;
        }
        const std::string size =
            d.width == 0 && d.height == 0 ? "dynamic" : std::to_string(d.width) + "x" + std::to_string(d.height);
        std::string name;
        for (const auto& n : names.outputs)
            if (n.first == d.outputId) name = " " + n.second;
        fprintf(out, "  #%u id %u%s %s %s %s, %s\n", i, d.outputId, name.c_str(), size.c_str(),
                hostFormatName(d.outputFormat).c_str(), levelsText(d.mipmapCount).c_str(), stateText(d.outputState));
    }
    return 0;
}

WriteSettings writeSettings(const RenderOptions& o) {
    return WriteSettings{o.outputDir, o.fileKind, o.allLevels, o.pngCompression};
}

int writeDeliveredOutputs(Host& host, const RenderOptions& o, const std::vector<std::string>& outputNames, FILE* out,
                          FILE* err) {
    OutputWriter writer(host, writeSettings(o), outputNames, writerThreadsFor(uint32_t(outputNames.size())));
    return writer.finish(out, err);
}

int runRender(const RenderOptions& o, FILE* out, FILE* err) {
    std::string error;
    std::vector<uint8_t> bytes;
    GraphNames names;
    CompileOptions compile;
    compile.size = o.size;
    compile.preview = o.preview;
    // graph files compiled here run only here: the processor's own level is always right
    compile.cpuLevel = nativeCpuLevel();
    auto fail = [&](const std::string& message) {
        fprintf(err, "morva render: %s\n", message.c_str());
        return 1;
    };
    if (!loadPackageFile(o.input, &compile, bytes, names, error)) return fail(error);
    if (!ensureDirectory(o.outputDir, error)) return fail(error);

    Progress progress(err, Progress::stderrIsTerminal());
    std::vector<std::string> outputNames;
    RenderReport report(o.quiet ? nullptr : &progress, outputNames);
    Host host;
    const MorvaHardResources hard = hardResources(o.threads, o.budget);
    MorvaPackageDesc pd;
    if (!host.open(&report, error) || !host.load(bytes, &hard, error) || !host.packageDesc(pd, error))
        return fail(o.input + ": " + error);

    for (uint32_t i = 0; i < pd.outputCount; ++i) {
        MorvaOutputDesc d;
        if (!host.outputDesc(i, d, error)) return fail(error);
        std::string stem = outputStem(names, d.outputId);
        // two names may come out alike once cleaned; the identifier keeps the files apart
        for (const std::string& used : outputNames)
            if (used == stem) stem.append("_").append(std::to_string(d.outputId));
        outputNames.push_back(stem);
    }
    Inputs in;
    if (!readInputs(host, pd.inputCount, in, error)) return fail(error);
    for (const std::string& s : o.sets)
        if (!applySet(host, in, names, s, error)) return fail(error);
    for (const std::string& s : o.images)
        if (!applyImage(host, in, names, s, error)) return fail(error);
    if (pd.outputCount == 0) return fail(o.input + " has no outputs");

    // Files are written while the engine renders the outputs after them.
    OutputWriter writer(host, writeSettings(o), outputNames, writerThreadsFor(pd.outputCount));
    report.writeWith(&writer);
    const bool rendered = host.pushAllOutputs(error) && host.renderNow(error);
    report.writeWith(nullptr);
    progress.finish();
    if (!rendered) return fail(error);

    const int failures = writer.finish(out, err);
    if (failures) fprintf(err, "morva render: %d of %u outputs not written\n", failures, pd.outputCount);
    return failures ? 1 : 0;
}

int runBuild(const std::string& input, const std::string& output, FILE* err, bool preview, uint8_t cpuLevel) {
    std::vector<uint8_t> bytes;
    std::string errors;
    CompileOptions options;
    options.preview = preview;
    options.cpuLevel = cpuLevel;
    if (!compileGraphFile(input, bytes, errors, nullptr, &options)) {
        fprintf(err, "%s\n", errors.c_str());
        return 1;
    }
    FILE* f = fopen(output.c_str(), "wb");
    if (!f) {
        fprintf(err, "morva build: cannot open %s for writing: %s\n", output.c_str(), strerror(errno));
        return 1;
    }
    const bool wrote = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (fclose(f) != 0 || !wrote) {
        fprintf(err, "morva build: cannot write %s: %s\n", output.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace morva::tool
