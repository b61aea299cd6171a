// The live preview behind `morva serve`, without the HTTP layer: one graph file compiled with every
// node an output (and once more at a reduced size for drafts), the inputs' values, a render thread
// that keeps every result cached and recomputes only what a change reaches, and a watch on the file
// that recompiles it when it is saved.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace morva::tool {

struct ServeOptions {
    std::string graph;                                   // the graph file (.json)
    std::string host = "127.0.0.1";                      // the address the server binds
    int port = 8080;                                     // 0: any free port
    std::optional<std::pair<uint32_t, uint32_t>> size;   // every literal node size replaced (full renders)
    uint32_t draftDivisor = 4;                           // sides of draft renders divided by this; 1: no drafts
    std::optional<uint32_t> threads;                     // workers to use
    uint32_t watchMilliseconds = 200;                    // how often the graph file is looked at; 0: never
    std::string webDir;                                  // the page's files (index.html, app.js, node_modules)
};

// Bounds of what the page may send.
constexpr size_t kMaxRequestBytes = 256 * 1024;        // a JSON body
constexpr size_t kMaxUploadBytes = 32 * 1024 * 1024;   // an image or font file
constexpr size_t kMaxTextCodePoints = 16384;           // a text input's value

// One output's latest picture as the page draws it.
struct Picture {
    uint32_t width = 0, height = 0;
    uint64_t version = 0;
    std::vector<uint8_t> rgba;  // width x height x 4
};

class PreviewSession {
public:
    explicit PreviewSession(ServeOptions options);
    ~PreviewSession();
    PreviewSession(const PreviewSession&) = delete;
    PreviewSession& operator=(const PreviewSession&) = delete;

    // Compiles the graph and starts the render and watch threads. A graph that does not compile is
    // not a failure (the page shows the error until the file is fixed); a file that cannot be read is.
    bool start(std::string& error);
    void stop();

    // {"name": value, ...}: numbers for float and int inputs, lists for vectors and colours, a string
    // for text inputs. `draft`: rendered at the reduced size (while a slider is dragged). The change
    // cancels the render in flight; `seq` is the number of the render that will show it.
    bool setInputs(const nlohmann::json& values, bool draft, uint64_t& seq, std::string& error);
    // An image (PNG or JPEG) or font (TrueType) file for the input `name`; `fileName` is only shown.
    bool setFile(const std::string& name, const std::string& bytes, const std::string& fileName, uint64_t& seq,
                 std::string& error);

    // Everything the page shows but the pixels; "generation" grows with every change of it.
    nlohmann::json state() const;
    // Waits until the generation is above `since` (or the session stops, or the time passes).
    uint64_t waitForChange(uint64_t since, int milliseconds) const;
    // The latest picture of output `index` (the graph's outputs, in file order); null if none.
    std::shared_ptr<const Picture> picture(uint32_t index) const;
    // Waits until the render numbered `seq` (or a later one) has finished; false on timeout.
    bool waitForRender(uint64_t seq, int milliseconds) const;
    // Looks at the graph file now and reloads it when it changed (the watch thread does this too).
    void checkFile();

    // The graph file's directory, as an absolute path without symbolic links.
    const std::string& graphDirectory() const { return graphDir_; }
    const ServeOptions& options() const { return options_; }

    struct Loaded;
    struct Value;

private:
    ServeOptions options_;
    std::string graphDir_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<Loaded> loaded_;          // the graph being shown (null until one compiled)
    std::shared_ptr<Loaded> incoming_;        // a recompiled graph for the render thread to take
    std::map<std::string, std::shared_ptr<const Value>> values_;
    uint64_t wantedSeq_ = 0;                  // the newest change
    bool wantedDraft_ = false;
    uint64_t doneSeq_ = 0;                    // the newest change shown
    uint64_t generation_ = 1;
    uint64_t graphVersion_ = 0;
    uint64_t pictureVersion_ = 0;
    std::optional<nlohmann::json> error_;     // the last compile error, while the file does not compile
    nlohmann::json lastRender_ = nlohmann::json::object();
    uint64_t cancelled_ = 0;
    struct Shown {
        std::shared_ptr<const Picture> picture;    // on the page
        std::shared_ptr<const Picture> lastDraft;  // the draft handle's latest, to tell what a draft changed
        double milliseconds = 0;
        bool draft = false;
    };
    std::vector<Shown> shown_;                // per graph output
    void* rendering_ = nullptr;               // the handle rendering now, for stops
    bool renderingDraft_ = false;
    bool quit_ = false;

    // The file as last compiled.
    std::string fileText_;
    bool fileTextCompiled_ = false;  // fileText_ is the text of the graph shown
    int64_t fileStamp_ = -1;
    std::mutex reloadMutex_;

    std::thread renderThread_, watchThread_;

    void renderLoop();
    void watchLoop();
    bool reload(std::string& error);
    void bump();  // caller holds mutex_
};

// The first "file:line:column: message" of the compiler's messages, with the line's text when the
// file can be read: {"file", "line", "column", "message", "excerpt", "all"}.
nlohmann::json describeCompileError(const std::string& errors, const std::string& graphText);

}  // namespace morva::tool
