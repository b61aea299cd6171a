#include "output_writer.h"

#include <algorithm>

#include "host.h"

namespace morva::tool {

OutputWriter::OutputWriter(Host& host, const WriteSettings& settings, const std::vector<std::string>& names,
                           uint32_t threads)
    : host_(host), settings_(settings), names_(names), outcomes_(names.size()) {
    threads = std::max(1u, threads);
    for (uint32_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

OutputWriter::~OutputWriter() {
    {
        std::lock_guard<std::mutex> g(lock_);
        closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

void OutputWriter::ready(uint32_t index) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (index >= outcomes_.size() || outcomes_[index].queued) return;
        outcomes_[index].queued = true;
        queue_.push_back(index);
    }
    wake_.notify_one();
}

void OutputWriter::run() {
    for (;;) {
        uint32_t index;
        {
            std::unique_lock<std::mutex> g(lock_);
            wake_.wait(g, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            index = queue_.front();
            queue_.pop_front();
        }
        // Each outcome is written by the one writer that took its index, and read after the join.
        write(index, outcomes_[index]);
    }
}

void OutputWriter::write(uint32_t index, Outcome& outcome) {
    MorvaErrorCode code;
    std::string error;
    std::unique_ptr<OutputBuffer> buffer = host_.takeOutput(index, code, error);
    if (!buffer) {
        outcome.error = code == MorvaOutputNotReady ? "was not delivered (OutputNotReady, 18)" : error;
        return;
    }
    outcome.ok = writeOutput(settings_.outputDir + "/" + names_[index], buffer->result(), settings_.fileKind,
                             settings_.allLevels, outcome.written, outcome.error, settings_.pngCompression);
    if (MorvaErrorCode c = buffer->release(); c != MorvaSuccess && outcome.ok) {
        outcome.ok = false;
        outcome.error = describeFailure("morvaContextTextureRelease", c);
    }
}

int OutputWriter::finish(FILE* out, FILE* err) {
    for (uint32_t i = 0; i < uint32_t(outcomes_.size()); ++i) ready(i);
    {
        std::lock_guard<std::mutex> g(lock_);
        closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    int failures = 0;
    for (uint32_t i = 0; i < uint32_t(outcomes_.size()); ++i) {
        const Outcome& o = outcomes_[i];
        for (const std::string& path : o.written) fprintf(out, "%s\n", path.c_str());
        if (o.ok) continue;
        ++failures;
        MorvaOutputDesc d{};
        std::string error;
        const std::string id = host_.outputDesc(i, d, error) ? ", id " + std::to_string(d.outputId) : "";
        const std::string sep = o.error.rfind("was not", 0) == 0 ? " " : ": ";
        fprintf(err, "morva render: output %s (#%u%s)%s%s\n", names_[i].c_str(), i, id.c_str(), sep.c_str(),
                o.error.c_str());
    }
    return failures;
}

uint32_t writerThreadsFor(uint32_t outputs) {
    const uint32_t cores = std::max(2u, std::thread::hardware_concurrency());
    return std::clamp(outputs, 1u, cores / 2);
}

}  // namespace morva::tool
