// morva: render texture graphs and packages from the command line.
//   morva info graph.mpk
//   morva render graph.json -o out --set scale=8 --set tint=0.8,0.2,0.1,1 --image photo=a.jpg
//   morva build graph.json -o graph.mpk
#include "cli.h"

int main(int argc, char** argv) {
    morva::tool::CommandLine line;
    int exitCode = 0;
    if (!morva::tool::parseCommandLine(argc, argv, line, exitCode)) return exitCode;
    return morva::tool::runCommandLine(line);
}
