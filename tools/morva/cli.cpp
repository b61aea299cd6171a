#include "cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>

#include "arguments.h"
#include "serve.h"

namespace morva::tool {

bool parseCommandLine(int argc, const char* const* argv, CommandLine& line, int& exitCode) {
    CLI::App app{"Renders texture graphs (.json) and compiled packages (.mpk) on the CPU."};
    app.require_subcommand(1);

    CLI::App* info = app.add_subcommand("info", "Shows the engine version and a package's inputs and outputs.");
    info->add_option("package", line.input, "package (.mpk) or graph file (.json)")->required();

    RenderOptions& render = line.render;
    std::string sizeText, budgetText, formatText = "auto";
    uint32_t threads = 0;
    CLI::App* rend = app.add_subcommand("render", "Renders every output of a package or graph file into a directory.");
    rend->add_option("input", render.input, "package (.mpk) or graph file (.json)")->required();
    rend->add_option("-o,--output", render.outputDir, "directory for the images (made if missing)")->required();
    // One value per --set or --image, so a file name after them stays the input.
    rend->add_option("--set", render.sets,
                     "input=value: by graph name, identifier (17=...) or index (#0=...); values 1.5, 0.8,0.2,0.1,1 or 3; "
                     "a font input takes file.ttf[,face], a text input a string (\\n for a line break)")
        ->allow_extra_args(false);
    rend->add_option("--image", render.images, "input=file.png|file.jpg for an image input")->allow_extra_args(false);
    CLI::Option* sizeOpt =
        rend->add_option("--size", sizeText, "WxH: graph files only, every node written with a literal size gets this size");
    CLI::Option* threadsOpt = rend->add_option("--threads", threads, "number of workers to use (1 or more)");
    CLI::Option* budgetOpt = rend->add_option("--budget", budgetText, "image memory budget in bytes (K, M, G suffixes)");
    rend->add_option("--format", formatText,
                     "file kind: auto (PNG 8/16-bit, EXR half/float, DDS block-compressed), png, exr, dds");
    rend->add_flag("--all-levels", render.allLevels, "PNG and EXR: also write every mip level as <name>.mip<k>.<ext>");
    rend->add_option("--png-compression", render.pngCompression,
                     "zlib level of PNG files, 0..9 (default 1: fast; 9: smallest files)")
        ->check(CLI::Range(0, 9));
    rend->add_flag("-q,--quiet", render.quiet, "no progress");
    rend->add_flag("--preview", render.preview, "graph files: also write the result of every node, named after it");

    CLI::App* build = app.add_subcommand("build", "Compiles a graph file into a package.");
    build->add_option("graph", line.input, "graph file (.json)")->required();
    build->add_option("-o,--output", line.output, "package file to write")->required();
    build->add_flag("--preview", line.preview,
                    "every node also becomes an output, so a host that keeps results re-renders only what a change reaches");
    std::string cpuText = "sse2";
    build->add_option("--cpu", cpuText,
                      "instruction set of the package's code: sse2 (the default, any x86-64), sse4.1, or native "
                      "(sse4.1 when this processor has it); the results are the same")
        ->check(CLI::IsMember({"sse2", "sse4.1", "native"}));

    ServeOptions& serve = line.serve;
    std::string serveSize;
    uint32_t serveThreads = 0;
    CLI::App* srv = app.add_subcommand("serve", "Shows a graph file live in the browser: inputs, outputs and the material in 3D.");
    srv->add_option("graph", serve.graph, "graph file (.json)")->required();
    srv->add_option("--port", serve.port, "port to listen on (default 8080; 0 picks a free one)")->check(CLI::Range(0, 65535));
    srv->add_option("--host", serve.host, "address to listen on (default 127.0.0.1: this machine only)");
    CLI::Option* serveSizeOpt = srv->add_option("--size", serveSize, "WxH: every node written with a literal size gets this size");
    srv->add_option("--draft", serve.draftDivisor, "while a slider moves, render at 1/N of each side (default 4; 1: always full size)")
        ->check(CLI::Range(1, 64));
    CLI::Option* serveThreadsOpt = srv->add_option("--threads", serveThreads, "number of workers to use (1 or more)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        exitCode = app.exit(e);
        return false;
    }
    if (*info) {
        line.which = CommandLine::Info;
        return true;
    }
    if (*build) {
        line.which = CommandLine::Build;
        line.cpuLevel = cpuText == "sse4.1" || (cpuText == "native" && nativeCpuLevel() == 1) ? 1 : 0;
        return true;
    }
    exitCode = 1;
    std::string error;
    if (*srv) {
        line.which = CommandLine::Serve;
        if (*serveSizeOpt) {
            uint32_t w, h;
            if (!parseSize(serveSize, w, h, error)) {
                fprintf(stderr, "morva serve: --size %s\n", error.c_str());
                return false;
            }
            serve.size = std::make_pair(w, h);
        }
        if (*serveThreadsOpt) {
            if (serveThreads < 1 || serveThreads > 64) {
                fprintf(stderr, "morva serve: --threads takes 1 to 64 workers\n");
                return false;
            }
            serve.threads = serveThreads;
        }
        return true;
    }
    line.which = CommandLine::Render;
    if (*sizeOpt) {
        uint32_t w, h;
        if (!parseSize(sizeText, w, h, error)) {
            fprintf(stderr, "morva render: --size %s\n", error.c_str());
            return false;
        }
        render.size = std::make_pair(w, h);
    }
    if (*threadsOpt) {
        if (threads < 1 || threads > 64) {
            fprintf(stderr, "morva render: --threads takes 1 to 64 workers\n");
            return false;
        }
        render.threads = threads;
    }
    if (*budgetOpt) {
        uint64_t bytes;
        if (!parseBytes(budgetText, bytes, error)) {
            fprintf(stderr, "morva render: --budget %s\n", error.c_str());
            return false;
        }
        render.budget = bytes;
    }
    if (!parseFileKind(formatText, render.fileKind)) {
        fprintf(stderr, "morva render: --format takes auto, png, exr or dds, not '%s'\n", formatText.c_str());
        return false;
    }
    return true;
}

int runCommandLine(const CommandLine& line) {
    switch (line.which) {
        case CommandLine::Info: return runInfo(line.input, stdout, stderr);
        case CommandLine::Build: return runBuild(line.input, line.output, stderr, line.preview, line.cpuLevel);
        case CommandLine::Serve: return runServe(line.serve, stdout, stderr);
        default: return runRender(line.render, stdout, stderr);
    }
}

}  // namespace morva::tool
