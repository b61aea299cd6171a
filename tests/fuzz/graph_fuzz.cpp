// Graph files and their expressions through the package compiler, as `morva build` reads them: the
// bytes are the file's text. A refused file must come back as a located compile error; nothing may
// crash, hang or take memory without bound (the run's time and memory limits catch the last two).
// The package is only built, never loaded: its code is the compiler's, and running it is the
// package target's business.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "expr/ast.h"
#include "package_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        std::vector<uint8_t> package = morva::authoring::compileGraph(text, "fuzz.json");
        if (package.empty()) abort();  // a package has at least its header and trailer
    } catch (const morva::authoring::CompileError& e) {
        if (e.loc.line == 0) {
            fprintf(stderr, "compile error without a place: %s\n", e.what());
            abort();
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "unlocated error: %s\n", e.what());
        abort();
    }
    return 0;
}
