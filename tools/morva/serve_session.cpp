/*
 * Compiles a graph file, renders it on a thread of its own and hands out the latest pictures while
 * the file and the input values change. reload() builds a Loaded, with a full-size package and
 * perhaps a smaller draft, and leaves it in incoming_; setInputs() and setFile() check new values,
 * put them in values_ and raise wantedSeq_. renderLoop() picks both up, renders with mutex_
 * released, then stores the pictures in shown_ and moves doneSeq_ forward. mutex_ guards this
 * shared state, and bump() announces changes to it through generation_ and changed_. start() comes
 * first; stop() joins both threads before the graph is released.
 */
#include "serve_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "commands.h"
#include "compile.h"
#include "file_bytes.h"
#include "formats.h"
#include "host.h"
#include "image_readers.h"
#include "text_values.h"
#include "serve_pixels.h"

namespace morva::tool {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Which handle a node-step callback belongs to: the callback is the context's, the count the session's.
std::mutex gCountersMutex;
// Filled by openTarget() and emptied by ~Target(), so an entry does not outlive the counter it
// points to.
std::map<MorvaHandle*, std::atomic<uint32_t>*> gCounters;

// Counts one step per phase 0 call and ignores the other phases. The add happens under the lock:
// ~Target() needs the same lock to take its entry out, so the counter cannot vanish between the
// lookup and the add. A handle that is not registered yet is passed over.
void countComputed(MorvaHandle* h, void*, uint32_t phase, uint32_t) {
    if (phase != 0) return;
    std::lock_guard<std::mutex> lock(gCountersMutex);
    auto it = gCounters.find(h);
    if (it != gCounters.end()) it->second->fetch_add(1, std::memory_order_relaxed);
}

// When each output of the current render was delivered.
class DeliveryTimes final : public RenderEvents {
public:
    void reset(size_t outputs) {
        at.assign(outputs, Clock::time_point{});
        seen.assign(outputs, false);
    }
    // `seen` is what tells a finished render from a stopped one afterwards: an output with no call
    // here was not delivered. reset() must run before each render, or marks from the one before
    // would count.
    void outputReady(uint32_t index) override {
        if (index < at.size()) {
            at[index] = Clock::now();
            seen[index] = true;
        }
    }
    std::vector<Clock::time_point> at;
    std::vector<bool> seen;
};

// How many 32-bit words a value of this input type takes. 0 means the value is not made of words
// but handed over as a pointer, as for image (5), text (6) and font (7) inputs; callers use it as
// that test.
uint32_t valueWords(uint32_t code) {
    switch (code) {
        case 0:
        case 4: return 1;
        case 1: return 2;
        case 2: return 3;
        case 3: return 4;
        default: return 0;
    }
}

// One number that changes when the file is written: the time in nanoseconds with the size mixed
// in, so a new size shows even when the time stays the same. -1 when the file cannot be looked up.
// Stamps are compared for equality, not for order.
int64_t fileStamp(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec + int64_t(st.st_size) * 7;
}

}  // namespace

// One input value, not changed once it is shared. `pointer` leads into `block`, so whoever lets
// the engine read the pointer must keep the Value alive; `words` stays empty for such inputs.
struct PreviewSession::Value {
    uint32_t code = 0;
    std::vector<uint32_t> words;     // number and vector inputs
    json shown;                      // what the page shows
    std::shared_ptr<void> block;     // the image, code points or font file the engine reads
    const void* pointer = nullptr;   // the set-input value of image, text and font inputs
};

// All that belongs to one compiled state of the graph. It is replaced as a whole, and a render
// holds its own reference to it, so nothing in it is swapped under a running render.
struct PreviewSession::Loaded {
    struct Input {
        InputInfo info;
        uint32_t code = 0;
        // Position among the package's inputs. It is used for the draft as well, which is why
        // reload() drops a draft with another number of inputs.
        uint32_t index = 0;
    };
    struct Output {
        uint32_t id = 0;
        std::string name, node, format;
        uint32_t width = 0, height = 0;
    };
    // One compiled package on its own engine context: the full-size one or the draft.
    struct Target {
        Host host;
        DeliveryTimes events;
        std::atomic<uint32_t> computed{0};
        std::vector<MorvaInputDesc> inputs;
        std::vector<uint32_t> requested;  // package indices of the graph's outputs, in file order
        uint32_t outputCount = 0;
        uint32_t width = 0, height = 0;   // the first output's size
        bool interrupted = false;         // the last render was stopped: its request may still be queued
        // By input index: the values pushed to this engine, kept alive here because the session
        // may replace them in values_ while the engine still reads their blocks.
        std::map<uint32_t, std::vector<std::shared_ptr<const Value>>> held;
        std::map<uint32_t, const Value*> fontPushed;
        // Runs before the members are destroyed, so countComputed() can no longer find `computed`
        // when it goes away.
        ~Target() {
            std::lock_guard<std::mutex> lock(gCountersMutex);
            gCounters.erase(host.handle());
        }
    };
    GraphNames names;
    std::vector<Input> inputs;
    std::vector<Output> outputs;
    uint32_t nodes = 0;
    bool draftWarm = false;  // the draft handle has rendered once: later drafts show only what they change
    Target full;
    std::unique_ptr<Target> draft;
};

namespace {

using Loaded = PreviewSession::Loaded;

// Opens an engine context, loads the package and collects what rendering needs: the input
// descriptions and the package index of each graph output. On false `error` is set and the
// half-open target is good for nothing but destruction.
bool openTarget(Loaded::Target& t, const std::vector<uint8_t>& bytes, const GraphNames& names,
                const std::optional<uint32_t>& threads, std::string& error) {
    const MorvaHardResources hard = hardResources(threads, std::nullopt);
    if (!t.host.open(&t.events, error)) return false;
    if (MorvaErrorCode c = morvaContextSetCallback(t.host.context(), MorvaCallbackNodeStep,
                                                   reinterpret_cast<void*>(&countComputed));
        c != MorvaSuccess) {
        error = describeFailure("morvaContextSetCallback", c);
        return false;
    }
    if (!t.host.load(bytes, &hard, error)) return false;
    {
        std::lock_guard<std::mutex> lock(gCountersMutex);
        // The handle is known only after the load, so steps before this point are not counted.
        gCounters[t.host.handle()] = &t.computed;
    }
    MorvaPackageDesc pd;
    if (!t.host.packageDesc(pd, error)) return false;
    t.outputCount = pd.outputCount;
    for (uint32_t i = 0; i < pd.inputCount; ++i) {
        MorvaInputDesc d;
        if (!t.host.inputDesc(i, d, error)) return false;
        t.inputs.push_back(d);
    }
    for (const auto& o : names.outputNodes) {
        bool found = false;
        for (uint32_t i = 0; i < pd.outputCount && !found; ++i) {
            MorvaOutputDesc d;
            if (!t.host.outputDesc(i, d, error)) return false;
            if (d.outputId == o.first) {
                // requested[k] stands for names.outputNodes[k]. A missing output is therefore an
                // error below and not skipped: a gap would shift the later pictures onto the wrong
                // names.
                t.requested.push_back(i);
                if (t.requested.size() == 1) t.width = d.width, t.height = d.height;
                found = true;
            }
        }
        if (!found) {
            error = "the package has no output " + std::to_string(o.first);
            return false;
        }
    }
    return true;
}

// The value words an input's committed value area holds now.
const uint32_t* committedWords(const MorvaInputDesc& d) { return static_cast<const uint32_t*>(d.currentValue); }

// For pointer inputs the value area holds an address, which is copied out. Null when there is no
// value area.
const void* committedPointer(const MorvaInputDesc& d) {
    const void* p = nullptr;
    if (d.currentValue) memcpy(&p, d.currentValue, sizeof p);
    return p;
}

// Turns value words back into JSON: one number for codes 0 and 4, a list for vectors. JSON has no
// NaN or infinity, so those are shown as 0.
json shownWords(uint32_t code, const uint32_t* w) {
    auto f = [](uint32_t u) {
        float v;
        memcpy(&v, &u, 4);
        return std::isfinite(v) ? json(v) : json(0.0);
    };
    if (code == 4) return int32_t(w[0]);
    if (code == 0) return f(w[0]);
    json a = json::array();
    for (uint32_t i = 0; i < valueWords(code); ++i) a.push_back(f(w[i]));
    return a;
}

}  // namespace

// Splits the first line of a compiler message into place and text and adds the graph line it
// points at. When no place is found, file and excerpt stay empty, the numbers stay 0 and the
// message is the whole text.
json describeCompileError(const std::string& errors, const std::string& graphText) {
    json e{{"all", errors}, {"file", ""}, {"line", 0}, {"column", 0}, {"message", errors}, {"excerpt", ""}};
    const std::string first = errors.substr(0, errors.find('\n'));
    // "file:line:column: message"; the file name itself may hold colons, so the numbers are found
    // from the message's side.
    for (size_t p = first.find(": "); p != std::string::npos; p = first.find(": ", p + 1)) {
        const size_t c2 = first.rfind(':', p - 1);
        if (c2 == std::string::npos || c2 == 0) continue;
        const size_t c1 = first.rfind(':', c2 - 1);
        if (c1 == std::string::npos) continue;
        const std::string ls = first.substr(c1 + 1, c2 - c1 - 1), cs = first.substr(c2 + 1, p - c2 - 1);
        auto digits = [](const std::string& s) {
            // At most 8 digits, which keeps std::stoi from throwing on a number too large for int.
            return !s.empty() && s.size() < 9 && s.find_first_not_of("0123456789") == std::string::npos;
        };
        if (!digits(ls) || !digits(cs)) continue;
        const int line = std::stoi(ls), column = std::stoi(cs);
        e["file"] = first.substr(0, c1);
        e["line"] = line;
        e["column"] = column;
        e["message"] = first.substr(p + 2);
        size_t at = 0;
        // Walks to the start of the wanted line, one newline per step. If the text has fewer
        // lines, `at` becomes npos and the excerpt stays empty.
        for (int l = 1; l < line && at != std::string::npos; ++l) {
            at = graphText.find('\n', at);
            if (at != std::string::npos) ++at;
        }
        if (at != std::string::npos && at <= graphText.size()) {
            // On the last line find() gives npos, and the huge length that follows simply takes
            // the rest of the text.
            std::string text = graphText.substr(at, graphText.find('\n', at) - at);
            if (text.size() > 400) text.resize(400);
            e["excerpt"] = text;
        }
        break;
    }
    return e;
}

PreviewSession::PreviewSession(ServeOptions options) : options_(std::move(options)) {}

PreviewSession::~PreviewSession() { stop(); }

// Fails when the graph is not a readable .json file. A graph that does not compile is no failure:
// reload() records the fault for state() and returns true, and the session waits for a better
// file.
bool PreviewSession::start(std::string& error) {
    std::error_code ec;
    const std::filesystem::path graph = std::filesystem::weakly_canonical(options_.graph, ec);
    struct stat st;
    if (ec || stat(graph.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot read the graph file " + options_.graph;
        return false;
    }
    const std::string ext = graph.extension().string();
    if (ext != ".json" && ext != ".JSON") {
        error = options_.graph + " is not a graph file (.json): a compiled package has no graph to watch";
        return false;
    }
    graphDir_ = graph.parent_path().string();
    // The first compile runs on the caller's thread, before there is a render or watch thread.
    if (!reload(error)) return false;
    renderThread_ = std::thread([this] { renderLoop(); });
    // An interval of 0 means the file is not watched.
    if (options_.watchMilliseconds) watchThread_ = std::thread([this] { watchLoop(); });
    return true;
}

// May be called more than once, and the destructor calls it again: joined threads are skipped and
// the resets do nothing the second time.
void PreviewSession::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        if (rendering_) morvaHandleStop(static_cast<MorvaHandle*>(rendering_), 1);
    }
    changed_.notify_all();
    // The joins happen without mutex_, which both threads need in order to see quit_ and leave.
    if (renderThread_.joinable()) renderThread_.join();
    if (watchThread_.joinable()) watchThread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    incoming_.reset();
    loaded_.reset();
}

// The caller holds mutex_. This wakes the render loop as well as those in waitForChange() and
// waitForRender(); each tests its own condition again.
void PreviewSession::bump() {
    ++generation_;
    changed_.notify_all();
}

// Reads and compiles the file and leaves the result for the render loop. reloadMutex_ lets one
// reload run at a time and covers the file text and stamp. mutex_ is taken inside it, and only
// briefly, so rendering and state() go on during a long compile. The result is false only when the
// file cannot be read.
bool PreviewSession::reload(std::string& error) {
    std::lock_guard<std::mutex> serial(reloadMutex_);
    // Taken before the read: if the file is written in between, the next check sees another stamp
    // and reads again.
    const int64_t stamp = fileStamp(options_.graph);
    std::vector<uint8_t> raw;
    if (!authoring::readRegularFile(options_.graph, authoring::kMaxGraphFileBytes, raw, error)) return false;
    std::string text(raw.begin(), raw.end());
    bool haveGraph;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without a graph to fall back on, the same text is compiled again instead of skipped.
        haveGraph = loaded_ != nullptr || incoming_ != nullptr;
    }
    if (haveGraph && text == fileText_) {
        // The same text again (an editor that replaces the file may leave it missing for a moment).
        fileStamp_ = stamp;
        // An error left from a failed read is cleared once the compiled text is back. If this text
        // itself did not compile, its error still holds and stays.
        if (fileTextCompiled_) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (error_) {
                error_.reset();
                bump();
            }
        }
        return true;
    }
    fileText_ = text;
    // Stays false until the end of this function, so each early way out below leaves the text
    // marked as not compiled.
    fileTextCompiled_ = false;
    fileStamp_ = stamp;

    auto fail = [&](json e) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::move(e);
        bump();
        return true;  // shown in the page; the last good graph stays
    };
    CompileOptions full;
    full.size = options_.size;
    full.preview = true;
    full.cpuLevel = nativeCpuLevel();
    auto L = std::make_shared<Loaded>();
    std::vector<uint8_t> bytes;
    std::string errors;
    if (!compileGraphFile(options_.graph, bytes, errors, &L->names, &full)) {
        // Sizes replaced by --size move the text about: the file as written says where the fault is.
        if (full.size) {
            CompileOptions plain = full;
            plain.size.reset();
            std::vector<uint8_t> ignored;
            GraphNames ignoredNames;
            std::string asWritten;
            if (!compileGraphFile(options_.graph, ignored, asWritten, &ignoredNames, &plain)) errors = asWritten;
        }
        return fail(describeCompileError(errors, text));
    }
    std::string why;
    if (!openTarget(L->full, bytes, L->names, options_.threads, why))
        return fail(json{{"message", options_.graph + ": " + why}, {"all", why}, {"file", options_.graph}});
    if (options_.draftDivisor > 1) {
        CompileOptions draft = full;
        draft.sizeDivisor = options_.draftDivisor;
        std::vector<uint8_t> draftBytes;
        GraphNames draftNames;
        std::string draftErrors;
        // A draft is a bonus: if it fails to compile or open, the session goes on without one and
        // reports nothing. A package equal to the full-size one would save no time, so it is
        // dropped too.
        if (compileGraphFile(options_.graph, draftBytes, draftErrors, &draftNames, &draft) && draftBytes != bytes) {
            auto t = std::make_unique<Loaded::Target>();
            if (openTarget(*t, draftBytes, draftNames, options_.threads, draftErrors) &&
                t->inputs.size() == L->full.inputs.size())
                L->draft = std::move(t);
        }
    }
    L->nodes = L->full.outputCount;
    for (const InputInfo& info : L->names.inputInfo) {
        Loaded::Input in;
        in.info = info;
        for (uint32_t i = 0; i < L->full.inputs.size(); ++i)
            if (L->full.inputs[i].inputId == info.id) {
                in.index = i;
                in.code = L->full.inputs[i].inputType;
            }
        L->inputs.push_back(in);
    }
    for (size_t k = 0; k < L->names.outputNodes.size(); ++k) {
        Loaded::Output o;
        o.id = L->names.outputNodes[k].first;
        o.node = L->names.outputNodes[k].second;
        // The node's name serves until an output name with the same id is found.
        o.name = o.node;
        for (const auto& n : L->names.outputs)
            if (n.first == o.id) o.name = n.second;
        MorvaOutputDesc d;
        if (!L->full.host.outputDesc(L->full.requested[k], d, why)) return fail(json{{"message", why}, {"all", why}});
        o.format = hostFormatName(d.outputFormat);
        o.width = d.width;
        o.height = d.height;
        L->outputs.push_back(o);
    }
    fileTextCompiled_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    // Handed over, not put in use: the render loop swaps it in between two renders. A graph still
    // waiting here is replaced by the newer one.
    incoming_ = std::move(L);
    error_.reset();
    bump();
    return true;
}

// Reloads when the stamp differs from the one last read. A file that cannot be read becomes an
// error in state(), while the graph in use stays.
void PreviewSession::checkFile() {
    const int64_t stamp = fileStamp(options_.graph);
    {
        std::lock_guard<std::mutex> serial(reloadMutex_);
        if (stamp == fileStamp_) return;
    }
    std::string error;
    if (!reload(error)) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = json{{"message", error}, {"all", error}, {"file", options_.graph}, {"line", 0}, {"column", 0}};
        bump();
    }
}

void PreviewSession::watchLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        // The condition is quit_ alone, so a bump() does not cut the interval short, yet stop()
        // ends it at once.
        changed_.wait_for(lock, std::chrono::milliseconds(options_.watchMilliseconds), [&] { return quit_; });
        if (quit_) break;
        // Released because reload() locks mutex_ itself, and a second lock from the same thread
        // would hang.
        lock.unlock();
        checkFile();
        lock.lock();
    }
}

// Takes new values by input name and asks for a render. `seq` receives the number to give to
// waitForRender(). An empty object changes no value but still asks for a render, which is a way to
// get the full size without a new value.
bool PreviewSession::setInputs(const json& values, bool draft, uint64_t& seq, std::string& error) {
    if (!values.is_object()) {
        error = "the values must be an object of input names";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_) {
        error = "the graph has not compiled yet";
        return false;
    }
    // Gathered first and stored after the loop, so one bad value leaves the earlier ones of the
    // same call without effect.
    std::vector<std::pair<std::string, std::shared_ptr<const Value>>> changes;
    for (auto it = values.begin(); it != values.end(); ++it) {
        const Loaded::Input* in = nullptr;
        for (const auto& i : loaded_->inputs)
            if (i.info.name == it.key()) in = &i;
        if (!in) {
            error = "the graph has no input named '" + it.key() + "'";
            return false;
        }
        auto v = std::make_shared<Value>();
        v->code = in->code;
        const json& j = *it;
        const std::string what = "input '" + it.key() + "': ";
        if (in->code == 6) {
            if (!j.is_string()) {
                error = what + "a text input takes a string";
                return false;
            }
            const std::string s = j.get<std::string>();
            auto codes = std::make_shared<std::vector<uint32_t>>();
            if (!textCodePoints(s, *codes, false)) {
                error = what + "the text is not UTF-8";
                return false;
            }
            if (codes->size() > kMaxTextCodePoints) {
                error = what + "the text is longer than " + std::to_string(kMaxTextCodePoints) + " characters";
                return false;
            }
            // An empty text is a text too (nothing drawn): once a text input has a pointer, the
            // engine takes no null for it, so the node's own text does not come back.
            v->shown = s;
            v->pointer = codes->data();
            v->block = codes;
        } else if (valueWords(in->code) == 0) {
            error = what + "a " + in->info.type + " input takes a file (upload it)";
            return false;
        } else {
            const uint32_t n = valueWords(in->code);
            std::vector<json> items;
            if (n == 1 && j.is_number()) {
                items.push_back(j);
            } else if (n > 1 && j.is_array() && j.size() == n) {
                for (const json& x : j) items.push_back(x);
            } else {
                error = what + (n == 1 ? "takes a number" : "takes a list of " + std::to_string(n) + " numbers");
                return false;
            }
            for (const json& x : items) {
                if (!x.is_number()) {
                    error = what + "the values must be numbers";
                    return false;
                }
                const double d = x.get<double>();
                if (in->code == 4) {
                    // Written with a negation so that NaN is refused as well. 3.0 passes, 2.5 does
                    // not.
                    if (!(d >= INT32_MIN && d <= INT32_MAX) || d != std::floor(d)) {
                        error = what + "takes a whole number that fits in 32 bits";
                        return false;
                    }
                    // The word keeps the bits of the signed number: -1 is stored as 0xFFFFFFFF,
                    // and shownWords() turns it back.
                    v->words.push_back(uint32_t(int32_t(d)));
                } else {
                    // A number can be finite as a double and too large for a float: 1e39 becomes
                    // infinity here and is refused.
                    const float f = float(d);
                    if (!std::isfinite(f)) {
                        error = what + "the value is not a finite number";
                        return false;
                    }
                    uint32_t u;
                    memcpy(&u, &f, 4);
                    v->words.push_back(u);
                }
            }
            v->shown = shownWords(in->code, v->words.data());
        }
        changes.push_back({it.key(), v});
    }
    for (auto& c : changes) values_[c.first] = c.second;
    seq = ++wantedSeq_;
    // The latest change decides for the whole render, even when earlier ones not yet rendered
    // asked otherwise.
    wantedDraft_ = draft;
    // A newer change stops the render in flight, except a draft behind another draft: drafts are
    // short, and stopping each one while a slider moves would show nothing until it rests.
    if (rendering_ && !(draft && renderingDraft_)) {
        morvaHandleStop(static_cast<MorvaHandle*>(rendering_), 1);
    }
    bump();
    return true;
}

// Takes an uploaded image or font for an input and asks for a full-size render. mutex_ is held for
// the lookup and again for the store but not while the file is decoded, so a large upload does not
// hold up the session.
bool PreviewSession::setFile(const std::string& name, const std::string& bytes, const std::string& fileName,
                             uint64_t& seq, std::string& error) {
    uint32_t code = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!loaded_) {
            error = "the graph has not compiled yet";
            return false;
        }
        // The code is copied out because the graph may be replaced once the lock is released. If
        // the input has become another kind by then, the render passes the value over.
        bool found = false;
        for (const auto& i : loaded_->inputs)
            if (i.info.name == name) {
                code = i.code;
                found = true;
            }
        if (!found) {
            error = "the graph has no input named '" + name + "'";
            return false;
        }
    }
    if (code != 5 && code != 7) {
        error = "input '" + name + "' is not an image or font input";
        return false;
    }
    if (bytes.empty() || bytes.size() > kMaxUploadBytes) {
        error = "the file must hold 1 byte to " + std::to_string(kMaxUploadBytes >> 20) + " MiB";
        return false;
    }
    auto v = std::make_shared<Value>();
    v->code = code;
    v->shown = json{{"file", fileName.substr(0, 200)}, {"bytes", bytes.size()}};
    if (code == 7) {
        // File bytes and record share one allocation, as the record points into the bytes. The
        // Value owns both through `block`.
        struct Font {
            std::vector<uint8_t> file;
            FontRecord record;
        };
        auto font = std::make_shared<Font>();
        font->file.assign(bytes.begin(), bytes.end());
        font->record = FontRecord{font->file.data(), uint32_t(font->file.size()), 0};
        v->pointer = &font->record;
        v->block = font;
    } else {
        // The readers take files: the upload goes through a private temporary one.
        char path[] = "/tmp/morva-serve-upload-XXXXXX";
        // mkstemp creates the file under a new name, open to this user alone, so two uploads at
        // once do not meet.
        const int fd = mkstemp(path);
        if (fd < 0) {
            error = "cannot make a temporary file for the upload";
            return false;
        }
        size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
            // write() may take less than asked, hence the loop. An error or a full disk ends it
            // early, and the length test below then refuses the upload.
            if (n <= 0) break;
            written += size_t(n);
        }
        close(fd);
        struct Image {
            LoadedImage pixels;
            MorvaImageInput record;
        };
        auto image = std::make_shared<Image>();
        const bool read = written == bytes.size() && readImageFile(path, image->pixels, error);
        // Removed whether or not the read worked; the pixels are in memory by now.
        unlink(path);
        if (!read) {
            if (error.empty()) error = "cannot write the upload";
            error = "input '" + name + "': " + error;
            return false;
        }
        memset(&image->record, 0, sizeof image->record);
        // Points into the LoadedImage of the same block, which must stay alive and unchanged as
        // long as the engine may read the record.
        image->record.data = image->pixels.pixels.data();
        image->record.dataSize = uint32_t(std::min<size_t>(image->pixels.pixels.size(), UINT32_MAX));
        image->record.width = image->pixels.width;
        image->record.height = image->pixels.height;
        image->record.pixelFormat = image->pixels.hostFormat;
        image->record.mipmapCount = 1;
        v->shown["width"] = image->pixels.width;
        v->shown["height"] = image->pixels.height;
        v->pointer = &image->record;
        v->block = image;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again because the lock was released in between.
    if (!loaded_) {
        error = "the graph is being reloaded";
        return false;
    }
    values_[name] = v;
    seq = ++wantedSeq_;
    wantedDraft_ = false;
    // An upload stops a draft too, unlike a draft change in setInputs().
    if (rendering_) morvaHandleStop(static_cast<MorvaHandle*>(rendering_), 1);
    bump();
    return true;
}

namespace {

// Stopped means a newer request or the end of the session cut the render short, and nothing is
// shown for it. Failed counts as an answer: its error is reported and it is not tried again by
// itself.
enum class Outcome { Done, Stopped, Failed };

struct RenderResult {
    Outcome outcome = Outcome::Done;
    std::string error;
    std::vector<std::shared_ptr<Picture>> pictures;  // per graph output
    std::vector<double> milliseconds;
    double total = 0;
    uint32_t computed = 0;
};

}  // namespace

void PreviewSession::renderLoop() {
    using Target = Loaded::Target;
    // One render on one target, run without mutex_. It pushes the inputs that differ from what the
    // engine holds, renders, and turns the delivered outputs into pictures. It works on the values
    // given to it, not on values_, which may change meanwhile.
    auto render = [](Loaded& L, Target& t, const std::map<std::string, std::shared_ptr<const Value>>& values) {
        RenderResult r;
        std::string error;
        Host& h = t.host;
        if (t.interrupted) {
            // The stopped request (and any set-input it had not reached) is dropped: the committed
            // values are read again below, and fonts pushed again.
            morvaHandleFlush(h.handle());
            t.fontPushed.clear();
            t.interrupted = false;
        }
        bool ok = true;
        for (const Loaded::Input& in : L.inputs) {
            auto it = values.find(in.info.name);
            // An input without a stored value keeps the one the package came with.
            if (it == values.end() || in.index >= t.inputs.size()) continue;
            const Value& v = *it->second;
            if (v.code != in.code) continue;  // a file posted for an input the reloaded graph made another kind
            const MorvaInputDesc& d = t.inputs[in.index];
            bool push = false;
            if (valueWords(v.code)) {
                push = !d.currentValue || memcmp(committedWords(d), v.words.data(), v.words.size() * 4) != 0;
            } else if (v.code == 7) {
                // Fonts are compared with the last one pushed, not with the committed pointer. A
                // font the engine rejected is remembered in the same way and so is not pushed
                // again at each render.
                push = t.fontPushed[in.index] != &v;
            } else {
                push = committedPointer(d) != v.pointer;
            }
            if (!push) continue;
            // Held before the push, so the block is owned here from the moment the engine knows
            // its address.
            t.held[in.index].push_back(it->second);
            MorvaErrorCode c;
            if (valueWords(v.code)) {
                c = morvaHandlePushSetInput(h.handle(), 0, in.index, v.code, v.words.data(), nullptr);
            } else {
                c = morvaHandlePushSetInput(h.handle(), 0, in.index, v.code, v.pointer, nullptr);
            }
            if (v.code == 7) t.fontPushed[in.index] = &v;
            // A font the engine cannot register is still queued (34): the text node keeps its own.
            if (c != MorvaSuccess && !(v.code == 7 && c == MorvaInputValueRejected)) {
                r.error = "input '" + in.info.name + "': " + describeFailure("morvaHandlePushSetInput", c);
                ok = false;
            }
        }
        // The clock starts after the inputs are pushed; the times shown cover the render and not
        // the pushes.
        const auto t0 = Clock::now();
        t.events.reset(t.outputCount);
        t.computed = 0;
        if (!ok || !h.pushOutputs(t.requested, error, true) || !h.renderNow(error)) {
            if (r.error.empty()) r.error = error;
            r.outcome = Outcome::Failed;
            // After a failure, too, requests may be left in the queue, so the next render on this
            // target begins with a flush.
            t.interrupted = true;
            return r;
        }
        r.total = msSince(t0);
        r.computed = t.computed.load();
        bool all = true;
        // A stopped render is recognised by its missing outputs, since renderNow() reports no
        // error for it.
        for (uint32_t idx : t.requested) all = all && t.events.seen[idx];
        for (size_t k = 0; k < t.requested.size(); ++k) {
            MorvaErrorCode code;
            std::unique_ptr<OutputBuffer> out;
            // What did arrive is taken even when others are missing; it is then dropped unused,
            // and the buffer goes with `out`.
            if (t.events.seen[t.requested[k]]) out = h.takeOutput(t.requested[k], code, error);
            if (!all) continue;
            auto pic = std::make_shared<Picture>();
            if (!out || !displayPixels(out->result(), pic->rgba)) {
                r.outcome = Outcome::Failed;
                r.error = "output " + L.outputs[k].name + " was not delivered";
                return r;
            }
            pic->width = out->result().width;
            pic->height = out->result().height;
            r.pictures.push_back(pic);
            r.milliseconds.push_back(std::chrono::duration<double, std::milli>(t.events.at[t.requested[k]] - t0).count());
        }
        if (!all) {
            r.outcome = Outcome::Stopped;
            t.interrupted = true;
            return r;
        }
        // Blocks the engine no longer reads go: only the committed one of each input stays held.
        for (auto& [index, list] : t.held) {
            const MorvaInputDesc& d = t.inputs[index];
            std::vector<std::shared_ptr<const Value>> keep;
            for (auto& v : list)
                if (v->code == 7 ? v.get() == t.fontPushed[index] : v->pointer == committedPointer(d)) keep.push_back(v);
            // A value pushed again after a flush can stand in the list twice; one reference is
            // enough.
            if (keep.size() > 1) keep.erase(keep.begin(), keep.end() - 1);
            list = std::move(keep);
        }
        return r;
    };

    std::unique_lock<std::mutex> lock(mutex_);
    Clock::time_point draftShownAt{};
    bool draftShown = false;
    while (true) {
        // A draft left standing is followed by the full size once nothing newer has come for a while.
        const auto fullAfterDraft = std::chrono::milliseconds(400);
        // True once per graph with a draft, when no request is waiting: the draft is then rendered
        // in advance.
        auto warmDraft = [&] { return loaded_ && loaded_->draft && !loaded_->draftWarm && doneSeq_ >= wantedSeq_; };
        auto ready = [&] {
            // A new graph, a new request, a draft to warm or a draft left standing: each is
            // handled in one pass of the loop below, one at a time.
            return quit_ || incoming_ || (loaded_ && wantedSeq_ > doneSeq_) || warmDraft() ||
                   (loaded_ && draftShown && Clock::now() - draftShownAt >= fullAfterDraft);
        };
        if (draftShown)
            changed_.wait_until(lock, draftShownAt + fullAfterDraft, ready);
        else
            changed_.wait(lock, ready);
        if (quit_) break;
        if (!ready()) continue;
        if (incoming_) {
            // A recompiled graph: values carry over where an input of the same name and kind remains.
            std::shared_ptr<Loaded> old = std::move(loaded_);
            // Pointer and words alike are shared with the old graph's values, so uploads survive
            // an edit of the graph without being sent again.
            loaded_ = std::move(incoming_);
            std::map<std::string, std::shared_ptr<const Value>> carried;
            for (const Loaded::Input& in : loaded_->inputs) {
                auto it = values_.find(in.info.name);
                if (it != values_.end() && it->second->code == in.code) {
                    carried[in.info.name] = it->second;
                } else if (valueWords(in.code) && in.index < loaded_->full.inputs.size()) {
                    auto v = std::make_shared<Value>();
                    v->code = in.code;
                    // Number and vector inputs without a value to carry start from the package's
                    // own, so the page has something to show. Other kinds stay out of values_ and
                    // appear as null in state().
                    const uint32_t* w = committedWords(loaded_->full.inputs[in.index]);
                    if (w) v->words.assign(w, w + valueWords(in.code));
                    else v->words.assign(valueWords(in.code), 0);
                    v->shown = shownWords(in.code, v->words.data());
                    carried[in.info.name] = v;
                }
            }
            values_ = std::move(carried);
            // Pictures of the old graph are dropped, since output k may now be another output.
            // Raising wantedSeq_ below makes the next pass render the new graph at full size.
            shown_.assign(loaded_->outputs.size(), Shown{});
            ++graphVersion_;
            wantedSeq_++;
            wantedDraft_ = false;
            draftShown = false;
            bump();
            // Tearing down an engine context may take a while, so it happens without the lock.
            lock.unlock();
            old.reset();  // its handles are not rendering: only this thread renders
            lock.lock();
            continue;
        }
        // Nothing new: the full size of what a draft showed, or the draft handle's first render
        // (kept, not shown: what later drafts are compared with).
        const bool idle = wantedSeq_ <= doneSeq_;
        const bool warming = idle && warmDraft();
        const uint64_t seq = wantedSeq_;
        // A draft request on a graph without a draft target is rendered at full size.
        const bool draft = warming || (!idle && wantedDraft_ && loaded_->draft != nullptr);
        // Own references to the graph and the values: both may be replaced in the session while
        // this render reads them.
        std::shared_ptr<Loaded> L = loaded_;
        const auto values = values_;
        Target& t = draft ? *L->draft : L->full;
        // Set and cleared under mutex_, and the others stop the handle under it too, so they
        // cannot stop one that is already gone.
        rendering_ = t.host.handle();
        renderingDraft_ = draft;
        lock.unlock();
        RenderResult r = render(*L, t, values);
        lock.lock();
        rendering_ = nullptr;
        // doneSeq_ stays as it was. Whoever stopped the render has raised wantedSeq_ or set quit_
        // first, so the next pass starts at once.
        if (r.outcome == Outcome::Stopped) {
            ++cancelled_;
            continue;
        }
        if (L != loaded_) continue;
        auto same = [](const std::shared_ptr<const Picture>& a, const Picture& b) {
            return a && a->width == b.width && a->height == b.height && a->rgba == b.rgba;
        };
        if (warming) {
            // Set after a failure as well; otherwise warmDraft() would stay true and the loop
            // would try again without pause.
            L->draftWarm = true;
            if (r.outcome == Outcome::Done)
                for (size_t k = 0; k < r.pictures.size() && k < shown_.size(); ++k) shown_[k].lastDraft = r.pictures[k];
            bump();
            continue;
        }
        draftShown = r.outcome == Outcome::Done && draft;
        // The wait for the full size counts from the latest draft, so it does not start while
        // drafts keep coming.
        draftShownAt = Clock::now();
        if (r.outcome == Outcome::Done) {
            // Only pictures that changed get a new version (the page fetches those): a draft is
            // compared with the draft before it, so outputs it does not reach keep their full size.
            for (size_t k = 0; k < r.pictures.size() && k < shown_.size(); ++k) {
                Shown& s = shown_[k];
                const bool unchanged = draft ? (L->draftWarm && same(s.lastDraft, *r.pictures[k]))
                                             : (!s.draft && same(s.picture, *r.pictures[k]));
                if (draft) s.lastDraft = r.pictures[k];
                if (unchanged) continue;
                // The version is set before the picture is stored in shown_. From then on others
                // may hold it, and it is not changed again.
                r.pictures[k]->version = ++pictureVersion_;
                s.picture = r.pictures[k];
                s.milliseconds = r.milliseconds[k];
                s.draft = draft;
            }
        }
        // One render answers all requests up to its number: if 5, 6 and 7 came during the last
        // render, the next one takes 7 and ends the waits for 5 and 6 too.
        doneSeq_ = std::max(doneSeq_, seq);
        lastRender_ = json{{"seq", seq},
                           {"draft", draft},
                           {"milliseconds", r.total},
                           {"recomputed", r.computed},
                           {"nodes", L->nodes},
                           {"width", t.width},
                           {"height", t.height},
                           {"error", r.outcome == Outcome::Failed ? json(r.error) : json()}};
        bump();
    }
}

// A copy of the whole state taken under one lock, so the values, versions and sequence numbers in
// it belong together.
json PreviewSession::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    json s;
    s["generation"] = generation_;
    s["graphVersion"] = graphVersion_;
    s["file"] = std::filesystem::path(options_.graph).filename().string();
    s["error"] = error_ ? *error_ : json();
    s["wanted"] = wantedSeq_;
    s["done"] = doneSeq_;
    // True during the draft's advance render as well, although no request is waiting then.
    s["busy"] = rendering_ != nullptr;
    s["cancelled"] = cancelled_;
    s["render"] = lastRender_;
    json inputs = json::array(), outputs = json::array(), preview = json::object();
    if (loaded_) {
        for (const Loaded::Input& in : loaded_->inputs) {
            json i{{"name", in.info.name}, {"id", in.info.id}, {"type", in.info.type}};
            if (in.info.min) i["min"] = *in.info.min;
            if (in.info.max) i["max"] = *in.info.max;
            if (in.info.step) i["step"] = *in.info.step;
            auto it = values_.find(in.info.name);
            i["value"] = it != values_.end() ? it->second->shown : json();
            inputs.push_back(i);
        }
        for (size_t k = 0; k < loaded_->outputs.size(); ++k) {
            const Loaded::Output& o = loaded_->outputs[k];
            json j{{"index", k}, {"id", o.id}, {"name", o.name}, {"node", o.node}, {"format", o.format}};
            const Shown* sh = k < shown_.size() ? &shown_[k] : nullptr;
            if (sh && sh->picture) {
                // The size of the picture on show, which for a draft differs from the output's
                // full size.
                j["width"] = sh->picture->width;
                j["height"] = sh->picture->height;
                j["version"] = sh->picture->version;
                j["milliseconds"] = sh->milliseconds;
                j["draft"] = sh->draft;
            } else {
                // Before the first picture the package's own sizes are given, with version 0.
                j["width"] = o.width;
                j["height"] = o.height;
                j["version"] = 0;
            }
            outputs.push_back(j);
        }
        for (const auto& [role, node] : loaded_->names.preview) preview[role] = node;
    }
    s["inputs"] = inputs;
    s["outputs"] = outputs;
    s["preview"] = preview;
    return s;
}

// Returns at once when something changed after `since`, so a change between two calls is not
// missed. On a timeout the number returned is not above `since`, which is how the caller tells the
// two apart.
uint64_t PreviewSession::waitForChange(uint64_t since, int milliseconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return quit_ || generation_ > since; });
    return generation_;
}

// True once a render has answered request `seq`, be it a draft or one that failed; the outcome is
// under "render" in state(). The second test is needed because stop() ends the wait too, without
// the render.
bool PreviewSession::waitForRender(uint64_t seq, int milliseconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return quit_ || doneSeq_ >= seq; }) &&
           doneSeq_ >= seq;
}

// Null for an index out of range or before the first picture. The caller's reference keeps the
// pixels alive after a newer picture takes the place.
std::shared_ptr<const Picture> PreviewSession::picture(uint32_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < shown_.size() ? shown_[index].picture : nullptr;
}

}  // namespace morva::tool
