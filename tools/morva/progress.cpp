#include "progress.h"

#include <unistd.h>

namespace morva::tool {

bool Progress::stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::string Progress::bar(uint32_t done, uint32_t total, uint32_t width) {
    if (done > total) done = total;
    const uint64_t filled = total ? uint64_t(done) * width / total : width;
    const uint32_t percent = total ? uint32_t(uint64_t(done) * 100 / total) : 100;
    std::string s = "[";
    for (uint32_t i = 0; i < width; ++i) s += i < filled ? '#' : ' ';
    char tail[48];
    snprintf(tail, sizeof tail, "] %3u%% %u/%u", percent, done, total);
    return s + tail;
}

void Progress::step(uint32_t done, uint32_t total) {
    lastDone_ = done;
    if (terminal_) {
        lastTotal_ = total;
        fprintf(out_, "\r%s", bar(done, total, 30).c_str());
        fflush(out_);
        drawn_ = true;
        return;
    }
    // A new request starts its own count.
    if (total != lastTotal_) {
        lastTotal_ = total;
        lastTenth_ = -1;
    }
    const int tenth = total ? int(uint64_t(done > total ? total : done) * 10 / total) : 10;
    if (tenth == lastTenth_) return;
    lastTenth_ = tenth;
    fprintf(out_, "progress %u/%u\n", done, total);
}

void Progress::note(const std::string& line) {
    if (drawn_) {
        fprintf(out_, "\r\033[K");
        drawn_ = false;
    }
    fprintf(out_, "%s\n", line.c_str());
}

void Progress::finish() {
    // The engine reports before each step, so the last report is one short of the total.
    if (lastTotal_ && lastDone_ < lastTotal_) {
        if (terminal_) {
            fprintf(out_, "\r%s", bar(lastTotal_, lastTotal_, 30).c_str());
            drawn_ = true;
        } else {
            fprintf(out_, "progress %u/%u\n", lastTotal_, lastTotal_);
        }
    }
    lastTotal_ = lastDone_ = 0;
    lastTenth_ = -1;
    if (drawn_) fprintf(out_, "\n");
    drawn_ = false;
    fflush(out_);
}

}  // namespace morva::tool
