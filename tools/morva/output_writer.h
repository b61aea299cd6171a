// Writes delivered outputs to files on threads of its own while the engine renders the others: an
// output is taken from the handle and written as soon as the engine says it is ready, so file
// compression overlaps with rendering and several files compress at once.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output_files.h"

namespace morva::tool {

class Host;

struct WriteSettings {
    std::string outputDir;
    FileKind fileKind = FileKind::Auto;
    bool allLevels = false;
    int pngCompression = kPngFastCompression;
};

class OutputWriter {
public:
    // `names[i]` is the file stem of output i; `threads` writers (at least one) are started.
    OutputWriter(Host& host, const WriteSettings& settings, const std::vector<std::string>& names, uint32_t threads);
    ~OutputWriter();
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    // Output `index` is ready: a writer takes it. Any thread; an index is handled once.
    void ready(uint32_t index);
    // After rendering: hands over every output not yet handed over (those the engine did not deliver
    // are reported as such), waits for the writers, prints the written paths in output order on
    // `out` and the failures on `err`, and gives the number of outputs not written.
    int finish(FILE* out, FILE* err);

private:
    struct Outcome {
        bool queued = false;
        bool ok = false;
        std::vector<std::string> written;
        std::string error;
    };
    void run();
    void write(uint32_t index, Outcome& outcome);

    Host& host_;
    WriteSettings settings_;
    const std::vector<std::string>& names_;
    std::vector<Outcome> outcomes_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<uint32_t> queue_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

// Writers for `outputs` outputs on this machine: enough to overlap several compressions, not more
// than there are outputs.
uint32_t writerThreadsFor(uint32_t outputs);

}  // namespace morva::tool
