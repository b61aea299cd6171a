// Progress of a render on stderr: a bar that redraws itself on a terminal, a few plain lines when
// the stream goes to a file or a pipe.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace morva::tool {

class Progress {
public:
    // `terminal`: redraw one line in place; otherwise print a line every tenth of the way.
    Progress(FILE* out, bool terminal) : out_(out), terminal_(terminal) {}
    // Whether stderr is a terminal.
    static bool stderrIsTerminal();

    void step(uint32_t done, uint32_t total);   // from the progress callback
    void note(const std::string& line);         // a message that must not be drawn over
    void finish();                              // shows the end and ends the bar's line

    // The bar as drawn for done of total (for tests): "[#####     ]  50% 5/10".
    static std::string bar(uint32_t done, uint32_t total, uint32_t width);

private:
    FILE* out_;
    bool terminal_;
    bool drawn_ = false;
    int lastTenth_ = -1;
    uint32_t lastTotal_ = 0;
    uint32_t lastDone_ = 0;
};

}  // namespace morva::tool
