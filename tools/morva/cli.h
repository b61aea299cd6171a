// The command line read into what the subcommands take.
#pragma once
#include <string>

#include "commands.h"
#include "serve_session.h"

namespace morva::tool {

struct CommandLine {
    enum Which { Info, Render, Build, Serve } which = Info;
    std::string input, output;  // info: input; build: graph and package
    bool preview = false;       // build: every node an output
    uint8_t cpuLevel = 0;       // build: 0 SSE2, 1 SSE4.1 (CompileOptions::cpuLevel)
    RenderOptions render;
    ServeOptions serve;         // serve: the live preview
};

// True when a subcommand is to run; false with `exitCode` set when parsing ended the program
// (--help, or a malformed command line, reported on stderr).
bool parseCommandLine(int argc, const char* const* argv, CommandLine& line, int& exitCode);

// Runs the parsed subcommand; the program's exit code.
int runCommandLine(const CommandLine& line);

}  // namespace morva::tool
